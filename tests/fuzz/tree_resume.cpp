// The resume record of a folder and the saved tree index, read back by open_tree_sink on the next
// run. Input: flags (u8), the record (u16 length, bytes), then the saved index's bytes. The offer's
// size and mtime are the record's own when it parses (so the fuzzer gets past those tests), and its
// index length is the saved index's, unless the flags change them; flags bits 5 and 6 leave the
// record or the saved index a sparse file of 1 TiB (its bytes, then zeros).
//
// What must hold: a damaged record or index gives a fresh start, never a crash or a huge
// allocation; what the sink
// takes over are ranges that ascend without overlap inside the payload and are the record's own;
// with verify on, the read-back of those ranges ends in a digest or an error, never a crash; the
// record the sink leaves behind reads back to what it held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/data/part_record.hpp"
#include "engine/data/tree_sink.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
using namespace ostrand;
using ostrand::fuzz::Input;

namespace {

ByteRanges merged(const ByteRanges& r) {
    ByteRanges out;
    for (auto [s, e] : r) {
        if (!out.empty() && out.back().second >= s) out.back().second = std::max(out.back().second, e);
        else out.emplace_back(s, e);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    const std::uint8_t flags = in.u8();
    const std::string_view record_text = fuzz::as_text(in.take(in.u16()));
    const std::string_view index = fuzz::as_text(in.rest());

    std::uint64_t offer_size = index.size() + 100;
    std::optional<std::int64_t> mtime = 7;
    auto parsed = json::from_json<ResumeState>(record_text);
    if (parsed && !(flags & 1)) {
        offer_size = parsed->size;
        mtime = parsed->mtime;
    }
    if (flags & 2) mtime.reset();
    const std::uint64_t L = (flags & 4) ? index.size() + 1 : index.size();
    const bool verify = flags & 8;
    const bool resume = !(flags & 16);

    const fs::path dir = fuzz::fresh_dir("s");
    const fs::path dest = dir / "tree";
    const fs::path part = dir / ".tree.ostrand-part";
    const fs::path record = part.string() + ".resume";
    fs::create_directory(part);
    fuzz::write_file(part / std::string(kTreeIndexFileName), index);
    fuzz::write_file(record, record_text);
    if (flags & 32) fuzz::grow_sparse(record);
    if (flags & 64) fuzz::grow_sparse(part / std::string(kTreeIndexFileName));

    auto opened = open_tree_sink(dest, part, offer_size, L, verify, mtime, resume);
    if (!opened) return 0;
    auto& sink = **opened;
    FUZZ_CHECK(!fs::exists(record));
    FUZZ_CHECK(fs::is_directory(fs::symlink_status(part)));

    const HeldList held = sink.held_ranges();
    std::uint64_t sum = 0, prev = 0;
    for (auto [s, e] : held) {
        FUZZ_CHECK(s < e && s >= prev && e <= offer_size);
        sum += e - s;
        prev = e;
    }
    FUZZ_CHECK(sink.progress() == sum);
    if (!held.empty()) {
        // Only a record that matches the offer and a saved index that reads are taken over.
        FUZZ_CHECK(resume && parsed && parsed->v == 1 && parsed->size == offer_size && parsed->index_len == L);
        FUZZ_CHECK(mtime && parsed->mtime == mtime);
        FUZZ_CHECK(index.size() == L);
        FUZZ_CHECK(held == merged(parsed->ranges));
    }

    if (verify) {
        FUZZ_CHECK(sink.finish(true, false).has_value());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        FinishOutcome out;
        while ((out = sink.poll_finish()).kind == FinishOutcome::Kind::not_ready) {
            FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        FUZZ_CHECK(out.kind == FinishOutcome::Kind::digest || out.kind == FinishOutcome::Kind::failed);
    } else {
        // The record a checkpoint writes reads back to what the sink holds.
        auto wrote = sink.write_tree_resume();
        FUZZ_CHECK(wrote.has_value());
        if (held.empty()) {
            FUZZ_CHECK(!fs::exists(record));
        } else {
            auto text = fuzz::read_text(record);
            auto back = json::from_json<ResumeState>(text);
            FUZZ_CHECK(back && back->v == 1 && back->size == offer_size && back->mtime == mtime &&
                       back->index_len == L && back->ranges == held);
        }
    }
    opened->reset();
    return 0;
}
