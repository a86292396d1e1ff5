#include "pieces/part_records.hpp"

#include <utility>

#include "engine/data/place.hpp"
#include "pieces/piece_size.hpp"
#include "platform/dirfs.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// The whole parts (of kPartBytes, the last one shorter) that `held` covers: a package file's record
// lists parts, never bytes of one that broke off.
ByteRanges whole_parts(const ByteRanges& held, std::uint64_t size) {
    ByteRanges parts;
    for (auto [s, e] : held) {
        const std::uint64_t from = (s + kPartBytes - 1) / kPartBytes * kPartBytes;
        const std::uint64_t to = e == size ? e : e / kPartBytes * kPartBytes;
        if (from < to) parts.emplace_back(from, to);
    }
    return parts;
}

// A package file's record, with a version when the server gave one.
ResumeState package_record(std::uint64_t size, const std::string& identity, const PartsVersion& version) {
    ResumeState st{.size = size, .file = identity};
    if (auto v = version.pinned(); v && !v->empty()) st.validator = std::move(*v);
    return st;
}

// The record `st` written at `path` in `dir`; a package file's road words a failure as its own.
Result<void> write_part_record(const File& dir, const fs::path& path, const ResumeState& st) {
    auto written = write_record(Place::borrowed(dir, entry_name(path), path), write_resume_record(st));
    if (!written && st.file) return std::unexpected(std::move(written).error().context("could not write " + path.string()));
    return written;
}

}  // namespace

Result<void> ResumeRecordFile::claim(const File& dir) const {
    return refuse_foreign_entry(Place::borrowed(dir, entry_name(path_), path_));
}

Result<void> ResumeRecordFile::write(const File& dir, const ByteRanges& held) const {
    ResumeState st = version_ ? package_record(size_, *identity_, *version_) : ResumeState{.size = size_, .mtime = mtime_};
    st.ranges = version_ ? whole_parts(held, size_) : held;
    return write_part_record(dir, path_, st);
}

std::optional<MarkedPart> read_marked_part(const File& dir, const fs::path& part_path, const fs::path& record_path) {
    auto part = open_file_below(dir, entry_name(part_path), OpenFor::reading);
    if (!part) return std::nullopt;
    auto part_meta = file_meta(*part);
    // One that another name reaches too is set aside when opened for writing: nothing to build on.
    if (!part_meta || !part_meta->regular || !owned_by_current_user(*part_meta) || part_meta->links > 1)
        return std::nullopt;
    auto text = refuse_foreign_part_at(dir, entry_name(record_path));
    if (!text) return std::nullopt;
    auto record = read_part_record(*text);
    if (!record) return std::nullopt;
    // It goes back to the server as a header.
    if (record->validator && !valid_header_value(*record->validator)) record->validator.reset();
    return MarkedPart{part_meta->size, std::move(*record)};
}

Result<File> hold_part_file(const File& dir, const fs::path& part_path, const fs::path& dest) {
    // Taking over what of ours is there; another user's file, or one others can write, is refused;
    // a link of ours at the name, or a file another name reaches too, loses our name for a new file.
    auto opened = take_part(Place::borrowed(dir, entry_name(part_path), part_path), dest, PartKind::file,
                            [](const File&) { return true; });
    if (!opened) return std::unexpected(std::move(opened).error().context("could not write " + part_path.string()));
    return std::move(opened->file);
}

Result<void> size_part_file(const File& dir, const fs::path& part_path, std::uint64_t length) {
    const std::string where = "could not write " + part_path.string();
    File part = OST_TRY_CTX(refuse_reparse_part_at(dir, entry_name(part_path)), where);
    OST_TRY_CTX(set_file_length(part, length), where);
    return {};
}

std::optional<std::string> PartsVersion::pinned() const {
    std::lock_guard lock(mu_);
    return validator_;
}

bool PartsVersion::agrees(const std::string& version) {
    std::lock_guard lock(mu_);
    if (!validator_) validator_ = version;
    return *validator_ == version;
}

void PartsVersion::replace(std::string version) {
    std::lock_guard lock(mu_);
    validator_ = std::move(version);
}

Result<void> StreamRecordFile::begin(const File& dir, std::uint64_t from) {
    OST_TRY(size_part_file(dir, part_, from));
    ResumeState st = package_record(size_, identity_, version_);
    st.stream = true;
    return write_part_record(dir, record_, st);
}

}  // namespace ostrand
