#pragma once
// One file's part file while a ranged fetch fills it: the folder it lives in (walked again from the
// destination for every use, never through a link), the hold on it against another copy while the
// run lasts, the byte ranges already on disk, the record beside it from which a later run learns
// them, the read-back of the whole against the server's checksum, and the rename into place. The
// roads differ only in names, in how the record is kept (part_records.hpp) and in wording, which they
// hand in; everything written beside a destination goes through here and those records.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/data/part_file.hpp"
#include "engine/data/treehash.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// The largest file a server may list for a fetch: 64 TiB, beyond any single file a sharing server
// hands out and within what a file system here can size. A fetch's bookkeeping grows with the
// size it is given, so a larger size is refused before anything is allocated or made for it.
inline constexpr std::uint64_t kLargestListedFile = 1ull << 46;

// A file the server lists as `path` at `size` bytes, refused when no file could be that large:
// "the server lists PATH at N bytes, more than a file here can be; nothing was written", final.
Result<void> check_listed_size(std::string_view path, std::uint64_t size);

// `ranges` with [start, end) added, sorted, touching and overlapping ones merged.
ByteRanges merge_held(ByteRanges ranges, std::uint64_t start, std::uint64_t end);

// The bytes `ranges` cover.
std::uint64_t covered(const ByteRanges& ranges);

// What a road keeps beside a part file so that a later run knows which of its bytes are there.
class PartRecord {
public:
    virtual ~PartRecord() = default;
    // [start, end) is on disk and `held` (everything on disk now) includes it. Called with the
    // part's lock held, so one note is written at a time and always from the merged ranges; `dir`
    // is the part file's folder, walked again for this note.
    virtual Result<void> note(const File& dir, const ByteRanges& held, std::uint64_t start, std::uint64_t end) = 0;
    // Whether the note that makes the file whole is written too (the rename that follows removes
    // the record either way; one that fails leaves it).
    virtual bool notes_whole() const { return false; }
    // Before the first byte of a body lands at `from` (everything from there on is to be written
    // again): a record that is the part file's length cuts the file there and says whose bytes
    // follow.
    virtual Result<void> begin(const File& dir, std::uint64_t from) {
        (void)dir;
        (void)from;
        return {};
    }
    // Whether a body that runs past its end leaves nothing of the part file: a record that is the
    // part file's length has no way to disown the bytes that came before the overrun showed.
    virtual bool drops_overrun() const { return false; }
};

// Where a part file lives. Every name is a leaf of `folder`; the full paths name them in messages.
struct PartPlace {
    // The folder, made first when `make` is set; walked from the destination for every use, so that
    // a link planted while the fetch runs is met, not gone round.
    std::function<Result<File>(bool make)> folder;
    std::filesystem::path part;
    std::filesystem::path record;
    std::filesystem::path dest;
    // "cannot" or "could not": how the road words a part file it cannot write, read or move.
    std::string_view cannot = "cannot";
    // The mode the finished file takes before its rename (what a new file would get); none: it
    // keeps the mode it was made with.
    std::optional<std::uint32_t> placed_mode;
};

// How the read-back of a whole part file came out.
enum class WholeCheck : std::uint8_t { Same, Differs, Stopped };

class FetchPart {
public:
    // The server's BLAKE3 of the file, asked for once the part file is whole; none checks nothing.
    // A failure (the server could not be asked for now) fails the check: the part file stays for
    // the next try, and the file is never placed unchecked for a fault that passes.
    using Checksum = std::function<Result<std::optional<Blake3Digest>>()>;

    // `hold`: the part file as the road opened it and holds it (hold_part) for the run; let go when
    // this goes, so that a second copy of the same destination waits for the end of this one.
    FetchPart(PartPlace place, std::uint64_t size, ByteRanges held, std::unique_ptr<PartRecord> record,
              Checksum checksum, File hold);

    const PartPlace& place() const { return place_; }
    std::uint64_t size() const { return size_; }
    // What is on disk now.
    ByteRanges held() const;
    // The whole file matched the server's checksum before it took its name.
    bool verified() const { return verified_.load(); }

    // "{cannot} write {part}" and the like, marked as a local failure.
    Error local_failure(std::string_view verb, Error cause) const;

    // A body is about to be written from `from` on (the record's begin).
    Result<void> begin(std::uint64_t from);
    // Nothing held counts any more (a body of the whole file follows); gives the bytes it held.
    std::uint64_t forget();
    bool drops_overrun() const { return record_ && record_->drops_overrun(); }

    // The part file opened for writing in its folder; never created here, never through a link.
    Result<File> open_for_writing() const;
    // [start, end) is on disk (synced): it joins the held ranges and the record, or, when the
    // file is now whole, true comes back and nothing is recorded (the caller checks and places it).
    Result<bool> note(std::uint64_t start, std::uint64_t end);
    // Reads the whole part file back against the server's checksum (Same without one). One that
    // differs is dropped with its record, since no byte of it can be trusted. A set `stop` ends the
    // reading early.
    Result<WholeCheck> check_whole(const std::atomic<bool>* stop);
    // The part file checked by check_whole takes the destination's name; its record goes, and so
    // does the hold.
    Result<void> place_whole();
    // The part file and its record removed (failures ignored).
    void drop() const;
    // The hold let go before the file is placed (a run of more part files than it may keep open).
    void let_go() { hold_ = File{}; }

private:
    PartPlace place_;
    std::uint64_t size_;
    Checksum checksum_;
    mutable std::mutex mu_;
    ByteRanges held_;                     // guarded by mu_
    std::unique_ptr<PartRecord> record_;  // written under mu_
    std::atomic<bool> verified_{false};
    std::optional<FileMeta> checked_;  // the part file as check_whole saw it
    File hold_;  // open, and so held, until the file is placed
};

}  // namespace ostrand
