#pragma once
// How a ranged fetch keeps its part file's record (engine/data/part_record.hpp, the one layout every
// road writes and reads) as its pieces land: replaced whole with what is on disk after every piece,
// or, for a single stream, written once before its first byte, the part file's length then being
// what it holds. A ticket's record names the file's size and time as the server lists them; a
// package file's names the file (its identity) and the version its bytes came under. The part file
// and its record are opened as the engine opens its part files (take_part, write_record): never
// through a link, never one another user owns or others can write; the part file is held while open.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "pieces/fetch_part.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// The version of the file every part of a run must come from, since parts of two versions would
// make a file that never was: the record's, else that of the first answer. Every record written
// after it is pinned names it.
class PartsVersion {
public:
    explicit PartsVersion(std::optional<std::string> from_record) : validator_(std::move(from_record)) {}

    std::optional<std::string> pinned() const;
    // Whether an answer of `version` belongs to the run; the first answer pins it.
    bool agrees(const std::string& version);
    // A single stream's answer names the version its bytes come from.
    void replace(std::string version);

private:
    mutable std::mutex mu_;
    std::optional<std::string> validator_;
};

// The record of a ranged fetch's part file: the ranges on disk (a package file's: its whole parts),
// replaced whole after every piece.
class ResumeRecordFile final : public PartRecord {
public:
    // A ticket's file: its size and time as the server lists them.
    ResumeRecordFile(std::uint64_t size, std::optional<std::int64_t> mtime, std::filesystem::path path)
        : size_(size), mtime_(mtime), path_(std::move(path)) {}
    // A package file of `size` that `identity` names, under the version `version` pins; it notes the
    // whole file too.
    ResumeRecordFile(std::uint64_t size, std::string identity, const PartsVersion& version, std::filesystem::path path)
        : size_(size), path_(std::move(path)), identity_(std::move(identity)), version_(&version) {}

    // Refuses a record name in `dir` that another user holds, or others can write, before the run
    // writes anything beside it (refuse_foreign_entry): such an entry is never replaced or removed.
    Result<void> claim(const File& dir) const;
    // The record of `held`, written in `dir`.
    Result<void> write(const File& dir, const ByteRanges& held) const;
    Result<void> note(const File& dir, const ByteRanges& held, std::uint64_t, std::uint64_t) override {
        return write(dir, held);
    }
    // A rerun after a failed rename of a package file finds it whole.
    bool notes_whole() const override { return version_ != nullptr; }

private:
    const std::uint64_t size_;
    const std::optional<std::int64_t> mtime_;
    const std::filesystem::path path_;
    const std::optional<std::string> identity_;
    const PartsVersion* const version_ = nullptr;
};

// A part file an earlier run left, and its record: the part file's length (regular, ours, reached
// by no other name) and the record (read_part_record; a validator that could not go back to the
// server as a header is dropped); none without either.
struct MarkedPart {
    std::uint64_t length = 0;
    ResumeState record;
};
std::optional<MarkedPart> read_marked_part(const File& dir, const std::filesystem::path& part,
                                           const std::filesystem::path& record);

// The part file `part` of `dest` in `dir` opened (made when absent, owner-only) and held for the
// run, before anything of it or its record is read or changed; fails with another_copy_writing(dest)
// while another copy holds it. The hold lasts while the file stays open.
Result<File> hold_part_file(const File& dir, const std::filesystem::path& part, const std::filesystem::path& dest);

// The part file `part` of `dir`, which this run holds, cut or grown to `length`.
Result<void> size_part_file(const File& dir, const std::filesystem::path& part, std::uint64_t length);

// The record of a package file fetched by a single stream: written before the first byte, naming
// the file and the version its bytes come from; the part file's length is what it holds.
class StreamRecordFile final : public PartRecord {
public:
    StreamRecordFile(std::filesystem::path part, std::filesystem::path record, std::uint64_t size, std::string identity,
                     const PartsVersion& version)
        : part_(std::move(part)), record_(std::move(record)), size_(size), identity_(std::move(identity)),
          version_(version) {}

    Result<void> note(const File&, const ByteRanges&, std::uint64_t, std::uint64_t) override { return {}; }
    Result<void> begin(const File& dir, std::uint64_t from) override;
    // What came is not the file the package names: nothing of it is kept.
    bool drops_overrun() const override { return true; }

private:
    const std::filesystem::path part_;
    const std::filesystem::path record_;
    const std::uint64_t size_;
    const std::string identity_;
    const PartsVersion& version_;
};

}  // namespace ostrand
