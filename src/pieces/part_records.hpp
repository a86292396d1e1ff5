#pragma once
// The records a ranged fetch keeps beside a part file, from which a later run learns which of its
// bytes are there: the engine's resume record (the ticket road's), and the done marker (the package
// road's) with its reading. The roads choose the record and name its file; how it is written and
// read is here.
//
// Done marker lines, in any order: "file " and the part file's identity, "validator " and the
// server's ETag or Last-Modified, "stream" when a single stream wrote it, and the number of each
// finished part of kPartBytes. A marker of an older version holds part numbers only. The part file
// and its marker are opened as the engine opens its part files (take_part), and the resume record
// written by the engine's rule for records (write_record): never through a link, never one another
// user owns or others can write; the part file and marker are held while open.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/part_file.hpp"
#include "pieces/fetch_part.hpp"
#include "pieces/piece_size.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// The engine's resume record as a part file's record: the held ranges, tied to the file's size and
// time as the server lists them, replaced whole after every piece.
class ResumeRecordFile final : public PartRecord {
public:
    ResumeRecordFile(std::uint64_t size, std::optional<std::int64_t> mtime, std::filesystem::path path)
        : size_(size), mtime_(mtime), path_(std::move(path)) {}

    // Refuses a record name in `dir` that another user holds, or others can write, before the run
    // writes anything beside it (refuse_foreign_entry): such an entry is never replaced or removed.
    Result<void> claim(const File& dir) const;
    // The record of `held`, written in `dir`.
    Result<void> write(const File& dir, const ByteRanges& held) const;
    Result<void> note(const File& dir, const ByteRanges& held, std::uint64_t, std::uint64_t) override {
        return write(dir, held);
    }

private:
    const std::uint64_t size_;
    const std::optional<std::int64_t> mtime_;
    const std::filesystem::path path_;
};

// The part numbers a done marker lists, in order, each once: lines of an optional '+' and digits
// below `parts`; other lines are skipped. As many as the marker holds, whatever `parts` says.
std::vector<std::uint64_t> parts_done_from_marker(std::string_view marker, std::uint64_t parts);

struct DoneMarker {
    std::optional<std::string> file;       // none in a marker of an older version
    std::optional<std::string> validator;  // none when the server gave none
    bool stream = false;
    std::vector<std::uint64_t> done;  // part numbers, as parts_done_from_marker gives them
};
DoneMarker read_done_marker(std::string_view marker, std::uint64_t parts);

// The bytes of a file of `size` that the parts `done` (in order) hold.
ByteRanges parts_held(const std::vector<std::uint64_t>& done, std::uint64_t size);

// A part file an earlier run left, and its marker: the part file's length (regular, ours, reached
// by no other name) and what the marker says; none without either.
struct MarkedPart {
    std::uint64_t length = 0;
    DoneMarker marker;
};
std::optional<MarkedPart> read_marked_part(const File& dir, const std::filesystem::path& part,
                                           const std::filesystem::path& marker, std::uint64_t parts);

// The part file `part` of `dest` in `dir` opened (made when absent, owner-only) and held for the
// run, before anything of it or its marker is read or changed; fails with another_copy_writing(dest)
// while another copy holds it. The hold lasts while the file stays open.
Result<File> hold_part_file(const File& dir, const std::filesystem::path& part, const std::filesystem::path& dest);

// The part file `part` of `dir`, which this run holds, cut or grown to `length`.
Result<void> size_part_file(const File& dir, const std::filesystem::path& part, std::uint64_t length);

// The version of the file every part of a run must come from, since parts of two versions would
// make a file that never was: the marker's, else that of the first answer. The marker names it
// with the first part recorded.
class PartsVersion {
public:
    explicit PartsVersion(std::optional<std::string> from_marker)
        : validator_(std::move(from_marker)), written_(validator_.has_value()) {}

    std::optional<std::string> pinned() const;
    // Whether an answer of `version` belongs to the run; the first answer pins it.
    bool agrees(const std::string& version);
    // A single stream's answer names the version its bytes come from.
    void replace(std::string version);
    // The marker line that names the version, the first time it is asked for.
    std::string first_line();

private:
    mutable std::mutex mu_;
    std::optional<std::string> validator_;
    bool written_;
};

// Replaces the marker `marker` of `dir` with one that names the file `identity`, the version
// `validator` and the parts `done`; gives its length.
Result<std::uint64_t> start_done_marker(const File& dir, const std::filesystem::path& marker, std::string_view identity,
                                        const std::optional<std::string>& validator,
                                        const std::vector<std::uint64_t>& done);

// The done marker of parallel parts as a part file's record: the number of each finished part,
// appended after its bytes are on disk, the version first.
class DoneMarkerRecord final : public PartRecord {
public:
    // `length`: what start_done_marker wrote.
    DoneMarkerRecord(std::filesystem::path path, std::uint64_t length, std::uint64_t file_size, PartsVersion& version)
        : path_(std::move(path)), length_(length), file_size_(file_size), version_(version) {}

    Result<void> note(const File& dir, const ByteRanges&, std::uint64_t start, std::uint64_t end) override;
    // A rerun after a failed rename finds every part listed.
    bool notes_whole() const override { return true; }

private:
    const std::filesystem::path path_;
    std::uint64_t length_;  // of the marker so far
    const std::uint64_t file_size_;
    PartsVersion& version_;
};

// The done marker of a single stream: the part file's length is the record, and the marker, written
// before the first byte, names the file and the version its bytes come from and says that one
// stream wrote them.
class StreamMarkerRecord final : public PartRecord {
public:
    StreamMarkerRecord(std::filesystem::path part, std::filesystem::path marker, std::string identity,
                       const PartsVersion& version)
        : part_(std::move(part)), marker_(std::move(marker)), identity_(std::move(identity)), version_(version) {}

    Result<void> note(const File&, const ByteRanges&, std::uint64_t, std::uint64_t) override { return {}; }
    Result<void> begin(const File& dir, std::uint64_t from) override;
    // What came is not the file the package names: nothing of it is kept.
    bool drops_overrun() const override { return true; }

private:
    const std::filesystem::path part_;
    const std::filesystem::path marker_;
    const std::string identity_;
    const PartsVersion& version_;
};

}  // namespace ostrand
