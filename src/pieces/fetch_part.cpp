#include "pieces/fetch_part.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/data/part_file.hpp"
#include "engine/data/place.hpp"
#include "engine/data/put_in_place.hpp"
#include "platform/dirfs.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// The part's record goes by the engine's rule: another user's entry at its name is left alone.
void drop_record(const File& dir, const std::filesystem::path& record) {
    (void)remove_record(Place::borrowed(dir, entry_name(record), record));
}

}  // namespace

Result<void> check_listed_size(std::string_view path, std::uint64_t size) {
    if (size <= kLargestListedFile) return {};
    return fail(fmt::format("the server lists {} at {} bytes, more than a file here can be; nothing was written",
                            clean_peer_text(path), size),
                Retry::Final);
}

ByteRanges merge_held(ByteRanges ranges, std::uint64_t start, std::uint64_t end) {
    ranges.emplace_back(start, end);
    std::sort(ranges.begin(), ranges.end());
    ByteRanges out;
    for (auto [s, e] : ranges) {
        if (!out.empty() && s <= out.back().second) out.back().second = std::max(out.back().second, e);
        else out.emplace_back(s, e);
    }
    return out;
}

std::uint64_t covered(const ByteRanges& ranges) {
    std::uint64_t n = 0;
    for (auto [s, e] : ranges) n += e - s;
    return n;
}

FetchPart::FetchPart(PartPlace place, std::uint64_t size, ByteRanges held, std::unique_ptr<PartRecord> record,
                     Checksum checksum, File hold)
    : place_(std::move(place)), size_(size), checksum_(std::move(checksum)), held_(std::move(held)),
      record_(std::move(record)), hold_(std::move(hold)) {}

ByteRanges FetchPart::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

Result<void> FetchPart::begin(std::uint64_t from) {
    std::lock_guard lock(mu_);
    if (!record_) return {};
    auto dir = place_.folder(false);
    if (!dir) return std::unexpected(local_failure("write", std::move(dir).error()));
    return record_->begin(*dir, from);
}

std::uint64_t FetchPart::forget() {
    std::lock_guard lock(mu_);
    return covered(std::exchange(held_, {}));
}

Error FetchPart::local_failure(std::string_view verb, Error cause) const {
    return std::move(cause).context(fmt::format("{} {} {}", place_.cannot, verb, place_.part.string()), Retry::Local);
}

Result<File> FetchPart::open_for_writing() const {
    auto dir = place_.folder(false);
    if (!dir) return std::unexpected(local_failure("write", std::move(dir).error()));
    auto part = refuse_reparse_part_at(*dir, entry_name(place_.part));
    if (!part) return std::unexpected(local_failure("write", std::move(part).error()));
    return part;
}

Result<bool> FetchPart::note(std::uint64_t start, std::uint64_t end) {
    std::lock_guard lock(mu_);
    held_ = merge_held(std::move(held_), start, end);
    const bool whole = covered(held_) == size_;
    if (!record_ || (whole && !record_->notes_whole())) return whole;
    const std::string where = fmt::format("{} write {}", place_.cannot, place_.record.string());
    File dir = OST_TRY_CTX(place_.folder(false), where, Retry::Local);
    OST_TRY(record_->note(dir, held_, start, end));
    return whole;
}

Result<WholeCheck> FetchPart::check_whole(const std::atomic<bool>* stop) {
    const std::optional<Blake3Digest> want = checksum_ ? OST_TRY(checksum_()) : std::nullopt;
    auto dir = place_.folder(false);
    if (!dir) return std::unexpected(local_failure("read", std::move(dir).error()));
    auto part = refuse_reparse_part_at(*dir, entry_name(place_.part));
    if (!part) return std::unexpected(local_failure("read", std::move(part).error()));
    // What is put in place must be this very file, whatever takes the part file's name meanwhile.
    checked_ = OST_TRY_CTX(file_meta(*part), fmt::format("{} read {}", place_.cannot, place_.part.string()),
                           Retry::Local);
    if (!want) return WholeCheck::Same;
    auto digest = hash_file_tree(part->fd(), size_, 0, stop);
    if (!digest) {
        if (stop && stop->load()) return WholeCheck::Stopped;
        return std::unexpected(local_failure("read", std::move(digest).error()));
    }
    if (*digest != *want) {
        checked_.reset();
        part->reset();
        remove_at(*dir, entry_name(place_.part));
        drop_record(*dir, place_.record);
        return WholeCheck::Differs;
    }
    verified_ = true;
    return WholeCheck::Same;
}

Result<void> FetchPart::place_whole() {
    const std::string where = fmt::format("{} move {} into place", place_.cannot, place_.part.string());
    if (!checked_) return std::unexpected(Error::msg("the part file was not checked").context(where));
    auto dir = std::make_shared<const File>(OST_TRY_CTX(place_.folder(false), where, Retry::Local));
    // Owner-only while it filled, where the road makes it so; the finished file gets what a new
    // file would.
    if (place_.placed_mode) {
        if (auto part = refuse_reparse_part_at(*dir, entry_name(place_.part))) (void)set_file_mode(*part, *place_.placed_mode);
    }
    const Place part{dir, entry_name(place_.part), place_.part};
    const Place dest{dir, entry_name(place_.dest), place_.dest};
    if (auto placed = put_in_place(part, dest, *checked_, [&] { drop_record(*dir, place_.record); }); !placed) {
        // Another user's file came to stand at the destination: no later try gets past it, so
        // nothing of this copy stays beside it.
        if (auto refused = refuse_unreplaceable(dest); !refused) {
            drop();
            return refused;
        }
        return std::unexpected(std::move(placed).error().context(where, Retry::Local));
    }
    hold_.reset();  // a road of many files keeps open only those still to come
    return {};
}

void FetchPart::drop() const {
    auto dir = place_.folder(false);
    if (!dir) return;
    remove_at(*dir, entry_name(place_.part));
    drop_record(*dir, place_.record);
}

}  // namespace ostrand
