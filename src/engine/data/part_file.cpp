#include "engine/data/part_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "engine/data/treehash.hpp"
#include "platform/decimal.hpp"
#include "platform/dirfs.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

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

Result<File> as_fresh_part_kind(Result<File> f, PartKind kind) {
    if (kind == PartKind::file) return as_fresh_part(std::move(f));
    if (!f) return std::unexpected(open_error(f.error().os_errno()));
    return f;
}

// Bits by which users other than the owner may write.
constexpr std::uint32_t kOthersWrite = S_IWGRP | S_IWOTH;

// An existing part file just opened: the same, a file of another user refused, one others may
// write, and one that another name reaches too: writing it in place would change that other file.
Result<File> as_own_part(Result<File> f) {
    File part = OST_TRY(as_fresh_part(std::move(f)));
    auto m = OST_TRY(file_meta(part));
    if (!owned_by_current_user(m)) return fail("refusing a part file owned by another user");
    if ((m.mode & kOthersWrite) != 0) return fail("refusing a part file others can write");
    if (m.links > 1) return fail("refusing a part file with more than one link");
    return part;
}

// The longest name a record adds to a part name: ".resume" and a state file's temporary while it
// is replaced (".PID.TAG.tmp": a pid of up to 7 digits and 16 hex digits).
constexpr std::size_t kLongestAddition = 7 + 1 + 7 + 1 + 16 + 4;

}  // namespace

namespace {

// 32 hex digits of the BLAKE3 of `text`.
std::string hex_of_hash(std::string_view text) {
    const Blake3Digest d = blake3_oneshot(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return hex_encode(std::span(d).first(kHashedPartHex / 2));
}

// A name of this user's own for round `round` of what `what` names, or one no one can foresee
// from round kPartRounds on.
std::string own_tag(std::string_view what, unsigned round) {
    if (round < kPartRounds) return hex_of_hash(fmt::format("{}\n{}\n{}", ::geteuid(), round, what));
    std::array<std::uint8_t, kHashedPartHex / 2> tag{};
    random_bytes(tag);
    return hex_encode(tag);
}

}  // namespace

std::string part_leaf(std::string_view name, PartForm form, unsigned round) {
    const std::string_view lead = form == PartForm::hidden ? "." : "";
    // The "/" no name holds keeps these apart from every long name's own short form.
    if (round > 0) return std::string(lead) + std::string(kHashedPartStem) + own_tag("/" + std::string(name), round);
    std::string leaf = std::string(lead) + lossy_utf8(std::string(name)) + std::string(kPartSuffix);
    if (leaf.size() + kLongestAddition <= NAME_MAX) return leaf;
    return std::string(lead) + std::string(kHashedPartStem) + hex_of_hash(name);
}

bool is_part_leaf_of(std::string_view name, std::string_view leaf, PartForm form) {
    for (unsigned round = 0; round < kPartRounds; ++round)
        if (part_leaf(name, form, round) == leaf) return true;
    return false;
}

std::string set_part_leaf(std::string_view set, unsigned round) {
    return std::string(kSetPartStem) + own_tag(set, round);
}

std::string hold_folder_leaf(unsigned round) {
    if (round == 0) return std::string(kHoldFolderName);
    return std::string(kHoldStem) + own_tag(kHoldFolderName, round);
}

Result<fs::path> part_file_name(const fs::path& dest) {
    fs::path last = dest.filename();
    if (last.empty() || last == "." || last == "..") return fail(fmt::format("bad file name {}", dest.string()), Retry::Final);
    fs::path parent = dest.parent_path();
    if (parent.empty()) parent = ".";
    return parent / part_leaf(last.native());
}

Result<fs::path> part_file_name(const File& dir, const fs::path& dest, PartForm form) {
    OST_TRY(part_file_name(dest));
    const Place at = Place::borrowed(dir, entry_name(dest), dest);
    OST_TRY(refuse_unreplaceable(at));
    return OST_TRY(part_place_of(at, form)).shown;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

bool hold_part(const File& part) {
    if (::flock(part.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    return errno != EWOULDBLOCK;
}

void let_part_go(const File& part) { (void)::flock(part.fd(), LOCK_UN); }

std::optional<std::int64_t> part_holder(const File& part) {
    auto m = file_meta(part);
    if (!m) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->" after the number.
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(m->dev), minor(m->dev), m->ino);
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number, type, advisory, access, pid, id;
        words >> number >> type;
        if (type != "FLOCK") continue;
        words >> advisory >> access >> pid >> id;
        if (id != file) continue;
        if (auto n = parse_decimal(pid); n && *n > 0 && *n <= INT64_MAX) return static_cast<std::int64_t>(*n);
    }
    return std::nullopt;
}

Error another_copy_writing(const fs::path& dest, std::optional<std::int64_t> holder) {
    const std::string by = holder ? fmt::format(" (process {})", *holder) : "";
    return Error::msg(fmt::format("another copy is writing {}{}", dest.string(), by)).retry(Retry::Local);
}

Error another_copy_writing(const fs::path& dest, const File& held) {
    return another_copy_writing(dest, part_holder(held));
}

namespace {

thread_local HeldPartWait* held_part_wait = nullptr;

// How often a waiting copy asks for the hold again.
constexpr std::chrono::milliseconds kHoldPoll{100};

// Holds `part`, waiting for another copy to let go of it as long as this thread's HeldPartWait
// allows. False: it is still held.
bool hold_or_wait(const File& part, const fs::path& dest) {
    if (hold_part(part)) return true;
    const HeldPartWait* wait = held_part_wait;
    if (!wait || wait->limit.count() <= 0) return false;
    const auto holder = part_holder(part);
    wait->notices.notice(fmt::format("{}; waiting up to {} s for it to end",
                                     another_copy_writing(dest, holder).message(),
                                     std::chrono::ceil<std::chrono::seconds>(wait->limit).count()));
    const auto deadline = std::chrono::steady_clock::now() + wait->limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kHoldPoll);
        if (hold_part(part)) return true;
    }
    return false;
}

}  // namespace

HeldPartWait::HeldPartWait(std::chrono::milliseconds limit_, NoticeSink notices_)
    : limit(limit_), notices(std::move(notices_)), outer_(held_part_wait) {
    held_part_wait = this;
}

HeldPartWait::~HeldPartWait() { held_part_wait = outer_; }

bool fit_to_take_over(const FileMeta& m) {
    if (!owned_by_current_user(m) || (m.mode & kOthersWrite) != 0) return false;
    return m.directory || (m.regular && m.links == 1);
}

namespace {

// What is at `name`, opened without following a link and without blocking on a FIFO: for writing
// when it is a file of a kind that may be written, else for reading, which is enough to hold it.
Result<File> open_what_is_there(const File& dir, const std::string& name, bool write) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = write ? ::openat(dir.fd(), name.c_str(), O_RDWR | kFlags) : -1;
    if (!write || (fd < 0 && (errno == EISDIR || errno == EACCES || errno == EPERM || errno == ETXTBSY)))
        fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | kFlags);
    if (fd < 0) return std::unexpected(Error::os(errno));
    File f(fd);
    // A regular file's writes never wait; the flag was only for the open.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return f;
}

// The user name of `uid`, or the number where the system has none.
std::string user_shown(std::uint32_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// What is at our part name and may not be touched at all, by root either: another user's (a link
// included) or one others can write. Emptying or replacing it would delete what they made.
std::optional<Error> not_ours(const Place& part, const FileMeta& m) {
    const std::string shown = part.shown.string();
    if (!owned_by_current_user(m))
        return Error::msg(fmt::format("cannot use {}: it was made by another user ({})", shown, user_shown(m.uid)))
            .retry(Retry::LocalFinal);
    // A link's own mode bits are meaningless.
    if (!m.link && (m.mode & kOthersWrite) != 0)
        return Error::msg(fmt::format("cannot use {}: others can write it", shown)).retry(Retry::LocalFinal);
    return std::nullopt;
}

// What is at our part name now, a link not followed; nothing when nothing is there.
Result<std::optional<FileMeta>> meta_at(const Place& part) {
    auto m = path_meta_nofollow(part.path());
    if (m) return std::optional<FileMeta>(*m);
    if (m.error().os_errno() == ENOENT) return std::optional<FileMeta>();
    return std::unexpected(std::move(m).error());
}

// Removes our name for what is at `name` (described by `m`, this user's and no one else's to
// write): it is not fit to be taken over.
Result<void> set_aside(const Place& part, const FileMeta& m) {
    if (auto refused = not_ours(part, m)) return std::unexpected(std::move(*refused));
    const File& dir = *part.dir;
    if (m.directory) remove_tree_at(dir, part.name);
    else if (::unlinkat(dir.fd(), part.name.c_str(), 0) != 0 && errno != ENOENT) remove_tree_at(dir, part.name);
    if (!still_names_at(dir, part.name, m)) return {};
    const int err = ::unlinkat(dir.fd(), part.name.c_str(), m.directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
    if (err == 0 || err == ENOENT) return {};
    return fail_os(fmt::format("cannot set aside {}", part.shown.string()), err, Retry::LocalFinal);
}

// A new part file or folder at `name`, owner-only; EEXIST when something is there.
Result<File> make_fresh(const File& dir, const std::string& name, PartKind kind) {
    if (kind == PartKind::file) return create_new_at(dir, name, 0600);
    if (::mkdirat(dir.fd(), name.c_str(), 0700) != 0) return std::unexpected(Error::os(errno));
    return open_dir_at(dir, name);
}

}  // namespace

Result<PartOpen> take_part(const Place& part, const fs::path& dest, PartKind kind,
                           const std::function<bool(const File&)>& take_over) {
    const File& dir = *part.dir;
    const bool file = kind == PartKind::file;
    // Each round meets what is there, or makes it; one that finds it changed under it starts again.
    for (int round = 0; round < 8; ++round) {
        // Whose it is decides before anything is held or removed: another user's is never touched.
        auto seen = OST_TRY(meta_at(part));
        if (seen)
            if (auto refused = not_ours(part, *seen)) return std::unexpected(std::move(*refused));
        auto there = open_what_is_there(dir, part.name, file);
        if (!there && there.error().os_errno() == ELOOP) {
            // Our own link: our name for it goes, never what it names.
            if (seen && seen->link) OST_TRY(set_aside(part, *seen));
            continue;
        } else if (there) {
            if (!hold_or_wait(*there, dest)) return std::unexpected(another_copy_writing(dest, *there));
            auto m = OST_TRY(file_meta(*there));
            if (!still_names_at(dir, part.name, m)) continue;
            const bool writable = !file || (::fcntl(there->fd(), F_GETFL) & O_ACCMODE) == O_RDWR;
            const bool kind_fits = file ? m.regular : m.directory;
            if (kind_fits && writable && fit_to_take_over(m) && take_over && take_over(*there))
                return PartOpen{std::move(*there), false};
            OST_TRY(set_aside(part, m));
        } else if (there.error().os_errno() != ENOENT) {
            // Something of ours we may not even open: set aside by its name.
            auto m = OST_TRY(meta_at(part));
            if (m) OST_TRY(set_aside(part, *m));
        }
        auto made = make_fresh(dir, part.name, kind);
        if (!made && made.error().os_errno() == EEXIST) continue;
        File f = OST_TRY(as_fresh_part_kind(std::move(made), kind));
        if (!hold_or_wait(f, dest)) return std::unexpected(another_copy_writing(dest, f));
        auto m = OST_TRY(file_meta(f));
        // Swapped between its making and its opening, or made by someone else under our name.
        if (!still_names_at(dir, part.name, m) || !fit_to_take_over(m)) continue;
        return PartOpen{std::move(f), true};
    }
    return std::unexpected(another_copy_writing(dest));
}

namespace {

// What refuses `place` as a name of ours, when something there does (a link not followed).
Result<std::optional<Error>> foreign_at(const Place& place) {
    auto seen = OST_TRY(meta_at(place));
    if (!seen) return std::optional<Error>();
    return not_ours(place, *seen);
}

}  // namespace

Result<void> refuse_foreign_entry(const Place& record) {
    if (auto refused = OST_TRY(foreign_at(record))) return std::unexpected(std::move(*refused));
    return {};
}

Result<Place> own_part_place(const Place& beside, const std::function<std::string(unsigned round)>& leaf) {
    // A few names no one can foresee after this user's own: only a name held by chance stops here.
    constexpr unsigned kLastRound = 2 * kPartRounds;
    for (unsigned round = 0;; ++round) {
        Place part = beside.sibling(leaf(round));
        std::optional<Error> refused = OST_TRY(foreign_at(part));
        for (const std::string_view record : {kResumeSuffix, kSeedSuffix, kDoneSuffix})
            if (!refused) refused = OST_TRY(foreign_at(part.sibling(part.name + std::string(record))));
        if (!refused) return part;
        if (round >= kLastRound) return std::unexpected(std::move(*refused));
    }
}

Result<Place> part_place_of(const Place& dest, PartForm form) {
    return own_part_place(dest, [&](unsigned round) { return part_leaf(dest.name, form, round); });
}

Result<void> refuse_unreplaceable(const Place& dest) {
    if (dest.name == "." || ::geteuid() == 0) return {};
    struct stat st {};
    struct stat folder {};
    if (::fstatat(dest.dir->fd(), dest.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid())
        return {};
    if (::fstat(dest.dir->fd(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 || folder.st_uid == ::geteuid())
        return {};
    return std::unexpected(Error::msg(fmt::format("cannot replace {}: it was made by another user ({})",
                                                  dest.shown.string(), user_shown(st.st_uid)))
                               .retry(Retry::LocalFinal));
}

Result<void> write_record(const Place& record, std::string_view bytes) {
    OST_TRY(refuse_foreign_entry(record));
    return write_state_file_at(*record.dir, record.name, bytes, record.shown);
}

Result<void> remove_record(const Place& record) {
    OST_TRY(refuse_foreign_entry(record));
    if (::unlinkat(record.dir->fd(), record.name.c_str(), 0) != 0 && errno != ENOENT)
        return fail_os(fmt::format("cannot remove {}", record.shown.string()), errno, Retry::Local);
    return {};
}

Result<void> write_record(const fs::path& path, std::string_view bytes) {
    return write_record(OST_TRY(place_of_path(path)), bytes);
}

Result<void> remove_record(const fs::path& path) {
    auto place = place_of_path(path);
    if (!place && place.error().os_errno() == ENOENT) return {};
    if (!place) return std::unexpected(std::move(place).error());
    return remove_record(*place);
}

Result<File> create_fresh_file_at(const File& dir, const std::string& name) {
    auto p = OST_TRY(take_part(Place::borrowed(dir, name, name), name, PartKind::file));
    return std::move(p.file);
}

Result<File> refuse_reparse_part_at(const File& dir, const std::string& name) { return as_own_part(open_rw_at(dir, name)); }

namespace {

Result<std::string> read_own_part(const File& f, std::uint64_t limit) {
    auto m = OST_TRY(file_meta(f));
    if (!m.regular || !owned_by_current_user(m) || (m.mode & kOthersWrite) != 0 || m.links > 1)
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
    File f = OST_TRY(open_file_below(dir, name, OpenFor::reading));
    return read_own_part(f, limit);
}

bool still_names_at(const File& dir, const std::string& name, const FileMeta& held) {
    struct stat st {};
    return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           static_cast<std::uint64_t>(st.st_dev) == held.dev && static_cast<std::uint64_t>(st.st_ino) == held.ino;
}

bool still_names(const fs::path& path, const FileMeta& held) {
    auto now = path_meta_nofollow(path);
    return now && now->dev == held.dev && now->ino == held.ino;
}

}  // namespace ostrand
