#include "pieces/part_records.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include <unistd.h>

#include <fmt/format.h>

#include "engine/data/resume.hpp"
#include "platform/decimal.hpp"
#include "platform/dirfs.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileLine = "file ";
constexpr std::string_view kValidatorLine = "validator ";
constexpr std::string_view kStreamLine = "stream";

std::string path_text(const fs::path& p) { return p.string(); }
std::string leaf(const fs::path& p) { return p.filename().string(); }

std::uint64_t part_end(std::uint64_t k, std::uint64_t size) { return std::min(size, (k + 1) * kPartBytes); }

// Opens (creating when absent) file `path` of `dir` through the engine's part opener, taking over
// what of ours is there, and holds it while it stays open (another copy's hold fails with
// another_copy_writing(dest)). So another user's file, or one others can write, is refused; a link
// of ours at the name, or a file another name reaches too, loses our name and a new file is made.
Result<File> open_beside_part(const File& dir, const fs::path& path, const fs::path& dest) {
    auto opened = OST_TRY(take_part(Place::borrowed(dir, leaf(path), path), dest, PartKind::file,
                                    [](const File&) { return true; }));
    return std::move(opened.file);
}

Result<void> write_text_at(const File& f, std::string_view text, std::uint64_t at) {
    return pwrite_all(f, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), at);
}

// The marker's own lines, before any part number.
std::string marker_head(std::string_view identity, const std::optional<std::string>& validator) {
    std::string head = std::string(kFileLine) + std::string(identity) + "\n";
    if (validator && !validator->empty()) head += std::string(kValidatorLine) + *validator + "\n";
    return head;
}

// Opens the marker and replaces what it holds with `text`; gives the length written.
Result<std::uint64_t> rewrite_marker(const File& dir, const fs::path& marker_path, const std::string& text) {
    const std::string where = "could not write " + path_text(marker_path);
    auto marker = open_beside_part(dir, marker_path, marker_path);
    if (!marker) return std::unexpected(std::move(marker).error().context(where));
    if (::ftruncate(marker->fd(), 0) != 0) return fail_os(where, errno);
    OST_TRY_CTX(write_text_at(*marker, text, 0), where);
    return text.size();
}

}  // namespace

Result<void> ResumeRecordFile::claim(const File& dir) const {
    return refuse_foreign_entry(Place::borrowed(dir, leaf(path_), path_));
}

Result<void> ResumeRecordFile::write(const File& dir, const ByteRanges& held) const {
    return write_record(Place::borrowed(dir, leaf(path_), path_),
                        write_resume_record(ResumeState{1, size_, mtime_, held}));
}

std::vector<std::uint64_t> parts_done_from_marker(std::string_view marker, std::uint64_t parts) {
    std::vector<std::uint64_t> done;
    std::size_t start = 0;
    while (start < marker.size()) {
        std::size_t end = marker.find('\n', start);
        if (end == std::string_view::npos) end = marker.size();
        std::string_view line = trim_unicode(marker.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('+')) line.remove_prefix(1);
        if (auto v = parse_decimal(line); v && *v < parts) done.push_back(*v);
    }
    std::sort(done.begin(), done.end());
    done.erase(std::unique(done.begin(), done.end()), done.end());
    return done;
}

DoneMarker read_done_marker(std::string_view text, std::uint64_t parts) {
    DoneMarker m;
    m.done = parts_done_from_marker(text, parts);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = trim_unicode(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with(kFileLine)) m.file = std::string(trim_unicode(line.substr(kFileLine.size())));
        else if (line.starts_with(kValidatorLine)) {
            std::string_view v = trim_unicode(line.substr(kValidatorLine.size()));
            // It goes back to the server as a header.
            if (valid_header_value(v)) m.validator = std::string(v);
        }
        else if (line == kStreamLine) m.stream = true;
    }
    return m;
}

ByteRanges parts_held(const std::vector<std::uint64_t>& done, std::uint64_t size) {
    ByteRanges held;
    for (const std::uint64_t k : done) {
        if (!held.empty() && held.back().second == k * kPartBytes) held.back().second = part_end(k, size);
        else held.emplace_back(k * kPartBytes, part_end(k, size));
    }
    return held;
}

std::optional<MarkedPart> read_marked_part(const File& dir, const fs::path& part_path, const fs::path& marker_path,
                                           std::uint64_t parts) {
    auto part = open_file_below(dir, leaf(part_path), false, false);
    if (!part) return std::nullopt;
    auto part_meta = file_meta(*part);
    // One that another name reaches too is set aside when opened for writing: nothing to build on.
    if (!part_meta || !part_meta->regular || !owned_by_current_user(*part_meta) || part_meta->links > 1)
        return std::nullopt;
    auto text = refuse_foreign_part_at(dir, leaf(marker_path));
    if (!text) return std::nullopt;
    return MarkedPart{part_meta->size, read_done_marker(*text, parts)};
}

Result<File> hold_part_file(const File& dir, const fs::path& part_path, const fs::path& dest) {
    auto part = open_beside_part(dir, part_path, dest);
    if (!part) return std::unexpected(std::move(part).error().context("could not write " + path_text(part_path)));
    return part;
}

Result<void> size_part_file(const File& dir, const fs::path& part_path, std::uint64_t length) {
    const std::string where = "could not write " + path_text(part_path);
    File part = OST_TRY_CTX(refuse_reparse_part_at(dir, leaf(part_path)), where);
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

std::string PartsVersion::first_line() {
    std::lock_guard lock(mu_);
    if (written_) return {};
    written_ = true;
    return validator_ && !validator_->empty() ? std::string(kValidatorLine) + *validator_ + "\n" : std::string();
}

Result<std::uint64_t> start_done_marker(const File& dir, const fs::path& marker, std::string_view identity,
                                        const std::optional<std::string>& validator,
                                        const std::vector<std::uint64_t>& done) {
    std::string text = marker_head(identity, validator);
    for (const std::uint64_t k : done) text += fmt::format("{}\n", k);
    return rewrite_marker(dir, marker, text);
}

Result<void> DoneMarkerRecord::note(const File& dir, const ByteRanges&, std::uint64_t start, std::uint64_t end) {
    std::string lines = version_.first_line();
    for (std::uint64_t k = (start + kPartBytes - 1) / kPartBytes; k * kPartBytes < end && part_end(k, file_size_) <= end; ++k)
        lines += fmt::format("{}\n", k);
    const std::string where = "could not write " + path_text(path_);
    File marker = OST_TRY_CTX(open_beside_part(dir, path_, path_), where);
    OST_TRY_CTX(write_text_at(marker, lines, length_), where);
    length_ += lines.size();
    return {};
}

Result<void> StreamMarkerRecord::begin(const File& dir, std::uint64_t from) {
    OST_TRY(size_part_file(dir, part_, from));
    OST_TRY(rewrite_marker(dir, marker_, marker_head(identity_, version_.pinned()) + std::string(kStreamLine) + "\n"));
    return {};
}

}  // namespace ostrand
