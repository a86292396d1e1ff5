/*
 * Lets a second route write into the file a receiver is filling. A write enters the gate under
 * `mu_`, claims blocks in the shared held set, parks pieces of blocks until they join up, and
 * hands the claimed runs to the sink with no lock held. Opening and closing bracket one try:
 * closing shuts the gate first and then waits for the writer count to reach zero, so the pointers
 * a writer copied stay in place until it leaves. Written ranges and the first error are kept under
 * `mu_` for the receiver to collect.
 */
#include "engine/transport/other_route.hpp"

#include <algorithm>

#include "engine/transport/lane_receiver.hpp"
#include "engine/transport/sink.hpp"
#include "platform/trace.hpp"

namespace ostrand {

void merge_range(HeldList& list, std::uint64_t s, std::uint64_t e) {
    // Searches by range end, so a range that stops exactly at `s` is still found. With [0,4) and
    // [8,12) held, adding [4,8) absorbs both and leaves [0,12).
    auto it = std::ranges::lower_bound(list, s, {}, [](const auto& r) { return r.second; });
    while (it != list.end() && it->first <= e) {
        s = std::min(s, it->first);
        e = std::max(e, it->second);
        it = list.erase(it);
    }
    list.insert(it, {s, e});
}

std::optional<std::vector<std::uint8_t>> OtherRouteRanges::keep_partial(std::uint64_t block, std::uint64_t s,
                                                                        std::span<const std::uint8_t> d,
                                                                        std::uint64_t block_len) {
    std::lock_guard lock(partial_mu_);
    Partial& p = partial_[block];
    // A new entry is empty and gets its full length here; for later pieces the length already
    // matches, so the bytes kept earlier survive.
    if (p.bytes.size() != block_len) p.bytes.assign(block_len, 0);
    std::copy(d.begin(), d.end(), p.bytes.begin() + static_cast<std::ptrdiff_t>(s));
    merge_range(p.have, s, s + d.size());
    // Complete only as one range over the block: of 10 bytes, [0,4) and [6,10) stay two ranges
    // until [4,6) joins them.
    if (p.have.size() != 1 || p.have.front() != std::pair<std::uint64_t, std::uint64_t>(0, block_len)) return std::nullopt;
    std::vector<std::uint8_t> whole = std::move(p.bytes);
    partial_.erase(block);
    return whole;
}

Result<std::optional<std::uint64_t>> OtherRouteRanges::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    RecvShared* shared = nullptr;
    Sink* sink = nullptr;
    {
        std::lock_guard lock(mu_);
        if (!open_) return std::optional<std::uint64_t>();
        // Counted under the same lock as the `open_` test, so `close` cannot see zero writers
        // between the two.
        ++writers_;
        shared = shared_;
        sink = sink_;
    }
    struct Leave {
        OtherRouteRanges& g;
        ~Leave() {
            {
                std::lock_guard lock(g.mu_);
                --g.writers_;
            }
            g.idle_.notify_all();
        }
    } leave{*this};

    const std::uint64_t B = shared->block_size, total = shared->total_bytes.load();
    // Zero, not an empty optional, which would tell the writer that the gate is closed.
    if (B == 0 || total == UINT64_MAX || offset >= total) return std::optional<std::uint64_t>(0);
    bytes = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), total - offset)));
    const std::uint64_t end = offset + bytes.size();

    // Runs of blocks claimed here, contiguous in the file and in memory.
    struct Run {
        std::uint64_t at;
        std::span<const std::uint8_t> d;
    };
    std::vector<Run> runs;
    std::uint64_t blocks = 0;
    auto claim = [&](std::uint64_t k, std::span<const std::uint8_t> d) {
        if (shared->held.set(k)) return;  // the receiver has it, or is writing it
        ++blocks;
        // Joined only when adjacent in memory too, since a run is a single span; a block completed
        // from pieces has its own buffer.
        if (!runs.empty() && runs.back().at + runs.back().d.size() == k * B &&
            runs.back().d.data() + runs.back().d.size() == d.data()) {
            runs.back().d = std::span(runs.back().d.data(), runs.back().d.size() + d.size());
            return;
        }
        runs.push_back({k * B, d});
    };
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> completed;
    // With B = 100 and total = 250, a write of [50,250) parks [50,100) of block 0 and claims block
    // 1 and the short last block, [200,250), as whole.
    for (std::uint64_t k = offset / B; k * B < end; ++k) {
        const std::uint64_t kb = k * B, ke = std::min(kb + B, total);
        const std::uint64_t s = std::max(offset, kb), e = std::min(end, ke);
        auto d = bytes.subspan(s - offset, e - s);
        if (s == kb && e == ke) {
            claim(k, d);
        } else if (!shared->held.test(k)) {
            if (auto whole = keep_partial(k, s - kb, d, ke - kb)) completed.emplace_back(k, std::move(*whole));
        }
    }
    // The runs point into these buffers, so `completed` has to outlive the writes below.
    for (auto& [k, whole] : completed) claim(k, whole);
    if (runs.empty()) return std::optional<std::uint64_t>(0);

    std::uint64_t wrote = 0;
    auto w = sink->writer();
    Result<void> r;
    for (const Run& run : runs) {
        r = w->write(run.at, run.d);
        if (!r) break;
        wrote += run.d.size();
    }
    if (r) r = w->flush();
    if (!r) {
        // The claimed blocks stay marked as held although their bytes may be missing, so the error
        // must reach the receiver through `failure`.
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = r.error();
        return std::unexpected(std::move(r).error());
    }
    // Counted only once the bytes are on their way to the sink: a receiver that then finds every
    // block held finishes the sink after them.
    shared->bytes_held += wrote;
    shared->blocks_held += blocks;
    std::lock_guard lock(mu_);
    for (const Run& run : runs) fresh_.emplace_back(run.at, run.at + run.d.size());
    return std::optional<std::uint64_t>(wrote);
}

namespace {

// Indexed by the enum's value: a new state needs its name added at the same position.
std::string_view share_name(ShareState s) {
    constexpr std::string_view names[] = {"waiting", "receiving", "closed"};  // by the states' values
    return names[static_cast<std::size_t>(s)];
}

}  // namespace

void OtherRouteRanges::enter(ShareState next) {
    const ShareState was = state.exchange(next);
    trace("other route: {} => {}", share_name(was), share_name(next));
}

void OtherRouteRanges::open(RecvShared& shared, Sink& sink) {
    std::lock_guard lock(mu_);
    shared_ = &shared;
    sink_ = &sink;
    fresh_.clear();
    failure_.reset();
    {
        // Taken inside `mu_`, as in `close`; `keep_partial` takes it without `mu_`, so the two
        // locks have one order.
        std::lock_guard p(partial_mu_);
        partial_.clear();
    }
    // Stored before the state turns to Receiving, so a reader that sees that state finds this
    // try's prefix.
    held_prefix = sink.held_prefix();
    open_ = true;
    enter(ShareState::Receiving);
}

void OtherRouteRanges::close() {
    std::unique_lock lock(mu_);
    if (!open_) return;
    open_ = false;
    enter(ShareState::Closed);
    // The wait releases `mu_`, which writers need in order to leave; `open_` is already false, so
    // no new one enters. `fresh_` and `failure_` stay readable until the next `open`.
    idle_.wait(lock, [this] { return writers_ == 0; });
    shared_ = nullptr;
    sink_ = nullptr;
    std::lock_guard p(partial_mu_);
    partial_.clear();
}

HeldList OtherRouteRanges::take_fresh() {
    std::lock_guard lock(mu_);
    return std::exchange(fresh_, {});
}

std::optional<Error> OtherRouteRanges::failure() {
    std::lock_guard lock(mu_);
    return failure_;
}

}  // namespace ostrand
