#include "engine/data/part_file.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/dirfs.hpp"
#include "platform/text.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRehashJob = 16ull << 20;

Error reparse_refusal() { return Error::msg("refusing a reparse point as a part file"); }

// O_NOFOLLOW reports a link at the last component as ELOOP.
Error open_error(int err) {
    if (err == ELOOP) return reparse_refusal();
    return Error::os(err);
}

// A part file just made: a link at its name refused, and anything but a regular file.
Result<File> as_fresh_part(Result<File> f) {
    if (!f) return std::unexpected(open_error(f.error().os_errno()));
    auto m = OST_TRY(file_meta(*f));
    if (!m.regular) return std::unexpected(reparse_refusal());
    return f;
}

// An existing part file just opened: the same, a file of another user refused, and one that
// another name reaches too: writing it in place would change that other file.
Result<File> as_own_part(Result<File> f) {
    File part = OST_TRY(as_fresh_part(std::move(f)));
    auto m = OST_TRY(file_meta(part));
    if (!owned_by_current_user(m)) return fail("refusing a part file owned by another user");
    if (m.links > 1) return fail("refusing a part file with more than one link");
    return part;
}

}  // namespace

Result<fs::path> part_file_name(const fs::path& dest) {
    fs::path last = dest.filename();
    if (last.empty() || last == "." || last == "..") return failf("bad file name {}", dest.string());
    fs::path parent = dest.parent_path();
    if (parent.empty()) parent = ".";
    std::string name = ".";
    name += lossy_utf8(last.native());
    name += kPartSuffix;
    return parent / name;
}

fs::path destination_of_part(const fs::path& part) {
    const std::string name = part.filename().native();
    if (name.size() <= 1 + kPartSuffix.size() || name[0] != '.' || !name.ends_with(kPartSuffix))
        return {};
    return part.parent_path() / name.substr(1, name.size() - 1 - kPartSuffix.size());
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

Result<File> create_fresh_file(const fs::path& path) {
    remove_quietly(path);
    return as_fresh_part(create_new_nofollow(path, 0600));
}

Result<File> create_fresh_file_at(const File& dir, const std::string& name) {
    remove_at(dir, name);
    return as_fresh_part(create_new_at(dir, name, 0600));
}

Result<File> refuse_reparse_part(const fs::path& path) { return as_own_part(open_rw_nofollow(path)); }

Result<File> refuse_reparse_part_at(const File& dir, const std::string& name) { return as_own_part(open_rw_at(dir, name)); }

Result<PartOpen> open_existing_part(const fs::path& part, bool reuse) {
    if (reuse) {
        auto f = refuse_reparse_part(part);
        if (f) {
            auto m = OST_TRY(file_meta(*f));
            if (m.regular) return PartOpen{std::move(*f), false};
        }
    }
    auto f = OST_TRY(create_fresh_file(part));
    return PartOpen{std::move(f), true};
}

namespace {

Result<std::string> read_own_part(const File& f, std::uint64_t limit) {
    auto m = OST_TRY(file_meta(f));
    if (!m.regular || !owned_by_current_user(m) || m.links > 1)
        return fail("refusing to read a linked or foreign part file");
    return read_whole(f, limit);
}

}  // namespace

Result<std::string> refuse_foreign_part(const fs::path& path, std::uint64_t limit) {
    auto f = open_read_nofollow(path);
    if (!f) return std::unexpected(open_error(f.error().os_errno()));
    return read_own_part(*f, limit);
}

Result<std::string> refuse_foreign_part_at(const File& dir, const std::string& name, std::uint64_t limit) {
    File f = OST_TRY(open_file_below(dir, name, false, false));
    return read_own_part(f, limit);
}

bool still_names(const fs::path& path, const FileMeta& held) {
    auto now = path_meta_nofollow(path);
    return now && now->dev == held.dev && now->ino == held.ino;
}

ByteRanges split_rehash_jobs(const ByteRanges& ranges) {
    ByteRanges jobs;
    for (auto [a, b] : ranges) {
        while (a < b) {
            std::uint64_t room = kRehashJob - a % kRehashJob;
            std::uint64_t end = b - a <= room ? b : a + room;
            jobs.emplace_back(a, end);
            a = end;
        }
    }
    std::reverse(jobs.begin(), jobs.end());
    return jobs;
}

}  // namespace ostrand
