/*
 * Turns named files and folders into the listing and index that a packed send is built from, and
 * holds smaller scans that only gather names. A listing starts in list_tree, which works by path,
 * or list_opened_tree, which works by handle. Both feed each named path to add_entry, which calls
 * walk_dir for folders, and end in finish_listing. One Builder passes through all of it, so name
 * clashes and payload offsets are tracked across the whole send. finish_listing must come last,
 * because it fixes the offsets and writes the index from the gathered entries.
 */
#include "engine/data/tree_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/text.hpp"
#include "proto/own_names.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// Takes off slashes and "/." endings in turn until neither is left: "data/./" becomes "data/.",
// then "data". The size limits keep "/" from becoming empty and leave "/." as it is.
std::string strip_trailing(std::string s) {
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        if (s.size() > 2 && s.ends_with("/.")) {
            s.resize(s.size() - 2);
            continue;
        }
        return s;
    }
}

// Works on the stripped text, since a trailing slash would otherwise make the folder its own
// parent: "a/b/" gives "a", "b" gives "." and "/b" gives "/".
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
    std::string s = strip_trailing(p.native());
    auto slash = s.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return s.substr(0, slash);
}

// Whole seconds only; a time before 1970 is carried as 0.
std::int64_t mtime_of(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

// On the far side of a download these lines, with its file names, go straight to the user's
// terminal, which shows them unless --quiet, as it shows this side's.
void skip_line(const NoticeSink& notices, const std::string& text) { notices.notice(clean_peer_text(text)); }

// What the listing refuses follows from the named paths alone: no new try, and no other route,
// would list them otherwise. On the far side of a download the words, with their file names, go
// straight to the user's terminal.
std::unexpected<Error> refuse_listing(const std::string& text) { return fail(clean_peer_text(text), Retry::LocalFinal); }

std::unexpected<Error> own_name_refusal(const std::filesystem::path& full, const std::string& name) {
    return refuse_listing(
        fmt::format("cannot send {}: the name {} is reserved for ostrand's own files", full.string(), name));
}

// The state of one listing, shared by all its named paths. Each folder or file sent adds an entry
// under its wire name and, in step with it, a folder record or slot under its disk path.
// `listing.total` is the running sum of file sizes and so the start of the next slot.
struct Builder {
    const NoticeSink& notices;
    std::vector<IndexEnt> entries;
    TreeListing listing;
    // Wire names taken so far, across all named paths; a second use of one ends the listing.
    std::set<std::string> seen;
    NameClashes clashes = NameClashes::Refuse;
};

void say_renamed(const NoticeSink& notices, const std::filesystem::path& full, std::string_view name) {
    if (valid_utf8(name)) return;
    skip_line(notices, fmt::format("{}: the name is not UTF-8, so it is sent as {}", escaped_name(full.native()),
                                   lossy_utf8(name)));
}

// Siblings whose names become one once made UTF-8 ("bad\xff" and "bad\xfe" both "bad\uFFFD"):
// by that one name, each group of two or more, in byte order.
std::map<std::string, std::vector<std::string>> clashing_names(const std::vector<std::string>& names) {
    std::map<std::string, std::vector<std::string>> by_wire;
    // The first pass finds only the wire names that some non-UTF-8 name turns into. In a folder
    // with valid names alone the map stays empty and the second pass is skipped.
    for (const auto& n : names)
        if (!valid_utf8(n)) by_wire[lossy_utf8(n)];
    if (by_wire.empty()) return by_wire;
    for (const auto& n : names)
        if (auto it = by_wire.find(lossy_utf8(n)); it != by_wire.end()) it->second.push_back(n);
    // A group of one is a plain rename with no rival, so it is no clash.
    std::erase_if(by_wire, [](const auto& kv) { return kv.second.size() < 2; });
    return by_wire;
}

// Each group of clashing names is named; where the listing may leave them out, neither is sent
// (which of them would be is nobody's choice), the rest is, and the copy's end names them.
Result<std::set<std::string>> left_out_names(const std::vector<std::string>& names, const std::filesystem::path& shown,
                                             const std::filesystem::path& wire, Builder& b) {
    // Holds the names as they are on disk, because walk_dir compares them with the raw names it
    // read.
    std::set<std::string> out;
    for (const auto& [one, group] : clashing_names(names)) {
        std::string listed;
        for (const auto& n : group) listed += fmt::format("{}{}", listed.empty() ? "" : " and ", escaped_name((shown / n).native()));
        const std::string why = fmt::format("{} {} become {} where names are sent as UTF-8", listed,
                                            group.size() == 2 ? "both" : "all", wire_path_string(wire / one));
        // Under Refuse the first group ends the listing, so later groups go unmentioned; otherwise
        // the loop goes through every group.
        if (b.clashes == NameClashes::Refuse) return refuse_listing("cannot send them: " + why);
        for (const auto& n : group) {
            skip_line(b.notices, fmt::format("skip {}: its name becomes {}, as another's does",
                                             escaped_name((shown / n).native()), wire_path_string(wire / one)));
            out.insert(n);
        }
        b.listing.left_out.push_back(why);
    }
    return out;
}

// lstat does not follow a link in the last component, so a root that is itself a link to a folder
// is answered with ENOTDIR.
Result<void> require_real_folder(const std::filesystem::path& r) {
    struct stat st {};
    if (::lstat(r.c_str(), &st) != 0) return std::unexpected(Error::os(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::os(ENOTDIR));
    return {};
}

// A file of the folder that cannot be opened ends the send before anything travels, by its name:
// found only when its bytes are due, it would fail the copy after a receiver had set up for it.
Result<void> check_readable(const File& dir, const std::string& name, const std::filesystem::path& full) {
    // The file was looked at a moment earlier and may have been replaced since: O_NOFOLLOW refuses
    // a link put there, and O_NONBLOCK keeps a FIFO from hanging the open until a writer comes.
    const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail_os(fmt::format("cannot read {}", full.string()), errno, Retry::Local);
    ::close(fd);
    return {};
}

// Walks the open folder `dir` (shown as `shown`), which lies at `disk` below root r and enters the
// index as `wire` (empty for the root folder itself). Sub-folders are opened below it, never by path.
Result<void> walk_dir(std::size_t r, const File& dir, const std::filesystem::path& shown,
                      const std::filesystem::path& disk, const std::filesystem::path& wire, Builder& b) {
    auto names = OST_TRY(list_dir_fd(dir));
    // Sorting makes the order of entries and slots, and so the offsets, depend on the names and
    // not on the order in which the system returns them.
    std::sort(names.begin(), names.end());  // byte order
    const std::set<std::string> left_out = OST_TRY(left_out_names(names, shown, wire, b));
    for (const auto& n : names) {
        if (left_out.contains(n)) continue;
        std::filesystem::path full = shown / n;
        struct stat st {};
        // An entry that is gone or cannot be looked at by now costs only itself. A path named by
        // the caller that fails this way ends the listing instead.
        if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            skip_line(b.notices, fmt::format("skip {}: {}", full.string(), Error::os(errno).chain_text()));
            continue;
        }
        std::filesystem::path rel = disk / n;
        std::string wire_text = wire_path_string(wire / n);
        // Checked on the name as it would be sent, and before the type is looked at, so a link
        // with a reserved name also ends the listing.
        if (is_own_name(lossy_utf8(n))) return own_name_refusal(full, lossy_utf8(n));
        if (!b.seen.insert(wire_text).second)
            return refuse_listing(fmt::format("duplicate path {} in the transfer", wire_text));
        if (S_ISLNK(st.st_mode)) {
            skip_line(b.notices, fmt::format("skip symlink {}", full.string()));
            continue;
        }
        // Only what is sent gets the rename line; a link or device has its skip line alone.
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) say_renamed(b.notices, full, n);
        if (S_ISDIR(st.st_mode)) {
            // The folder's entry goes in before the walk below it, so a folder precedes its
            // contents in the index and an empty folder is still carried.
            b.entries.push_back(IndexEnt{wire_text, 0, carried_mode(st.st_mode), mtime_of(st), true});
            b.listing.folders.push_back(FolderRec{rel, r, carried_mode(st.st_mode), mtime_of(st)});
            // Opened relative to the descriptor in hand, so a rename higher up cannot lead the
            // walk elsewhere. One folder stays open for each level of depth.
            auto sub = open_dir_at(dir, n);
            if (!sub)
                return std::unexpected(
                    std::move(sub).error().context(fmt::format("cannot read {}", full.string()), Retry::Local));
            OST_TRY(walk_dir(r, *sub, full, rel, wire / n, b));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            skip_line(b.notices, fmt::format("skip {}: not a regular file", full.string()));
            continue;
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        // An empty file has no bytes to be read later, so one without read permission does not
        // stop the send.
        if (size != 0) OST_TRY(check_readable(dir, n, full));
        b.entries.push_back(IndexEnt{wire_text, size, carried_mode(st.st_mode), mtime_of(st), false});
        // The slot starts at the total before its own size is added: files of 10 and 5 bytes start
        // at 0 and 10 and leave 15. Starts count from the end of the index, not from the start of
        // the payload.
        b.listing.slots.push_back(
            FileSlot{rel, r, size, mtime_of(st), b.listing.total, carried_mode(st.st_mode), stamp_of(st)});
        b.listing.total += size;
    }
    return {};
}

// Where one named path is read from: below a root folder's path, or through a handle the caller
// opened (the path then only names it).
struct EntryRoot {
    std::filesystem::path root;
    std::shared_ptr<const File> handle;
    std::filesystem::path disk;  // the entry below the root; empty: the root (or handle) itself
};

Result<File> open_entry_folder(const EntryRoot& at) {
    if (!at.handle) return open_dir_nofollow(at.disk.empty() ? at.root : at.root / at.disk);
    // The walk needs a File of its own to close, while the caller's handle must stay open for
    // reading later. The duplicate gives that, and is closed on exec.
    int fd = ::fcntl(at.handle->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

// Named path i of the send, with its metadata (links not followed).
Result<void> add_entry(std::size_t i, const std::filesystem::path& p, const struct stat& st, bool top,
                       const EntryRoot& at, Builder& b) {
    auto fc = final_component(p);
    std::string own = fc ? lossy_utf8(*fc) : p.string();
    if (fc) say_renamed(b.notices, p, *fc);
    // One root is added for each named path, in order, so that the index `i` kept in slots and
    // folder records finds its root here.
    b.listing.roots.push_back(at.root);
    if (at.handle) b.listing.root_handles.push_back(at.handle);
    auto walk = [&](const std::filesystem::path& wire) -> Result<void> {
        auto dir = open_entry_folder(at);
        if (!dir)
            return std::unexpected(
                std::move(dir).error().context(fmt::format("cannot read {}", p.string()), Retry::Local));
        return walk_dir(i, *dir, p, at.disk, wire, b);
    };
    // A single folder sent without its top name gets no entry: its mode is kept apart in
    // `root_mode`, and its contents are listed with an empty wire prefix.
    if (S_ISDIR(st.st_mode) && !top) {
        b.listing.root_mode = carried_mode(st.st_mode);
        return walk({});
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a file or directory", p.string()), Retry::Final);
    // Its entry would be "." or "/", which no receiver accepts: refuse before anything travels.
    if (!fc) return refuse_listing(fmt::format("{} has no name to send it under; name the folder itself", p.string()));
    if (is_own_name(own)) return own_name_refusal(p, own);
    // Top names lose their parents, so "a/x" and "b/x" would both arrive as "x"; that is refused.
    if (!b.seen.insert(own).second) return refuse_listing(fmt::format("duplicate name {} in the transfer", own));
    if (S_ISDIR(st.st_mode)) {
        b.entries.push_back(IndexEnt{own, 0, carried_mode(st.st_mode), mtime_of(st), true});
        b.listing.folders.push_back(FolderRec{at.disk, i, carried_mode(st.st_mode), mtime_of(st)});
        return walk(std::filesystem::path(*fc));
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    b.entries.push_back(IndexEnt{own, size, carried_mode(st.st_mode), mtime_of(st), false});
    b.listing.slots.push_back(
        FileSlot{at.disk, i, size, mtime_of(st), b.listing.total, carried_mode(st.st_mode), stamp_of(st)});
    b.listing.total += size;
    return {};
}

void finish_listing(Builder& b, std::string name, const std::set<std::string>& skip_paths) {
    if (!skip_paths.empty()) {
        // Folders stay even when all their files are skipped; only file entries are matched.
        std::erase_if(b.entries, [&](const IndexEnt& e) { return !e.d && skip_paths.contains(e.p); });
        std::erase_if(b.listing.slots,
                      [&](const FileSlot& s) { return skip_paths.contains(wire_path_string(s.path)); });
        // The slots left must lie end to end again. With sizes 10, 5 and 7 and the second skipped,
        // the starts become 0 and 10 and the total 17.
        b.listing.total = 0;
        for (auto& s : b.listing.slots) {
            s.start = b.listing.total;
            b.listing.total += s.size;
        }
    }
    b.listing.name = std::move(name);
    b.listing.offers_left_out = b.clashes == NameClashes::LeaveOutNamedInOffer;
    // The entries are moved out here, so the Builder cannot take more or be finished twice.
    b.listing.index = write_tree_index(TreeIndex{1, b.listing.name, std::move(b.entries)});
}

}  // namespace

void say_if_renamed(const NoticeSink& notices, const std::filesystem::path& path) {
    if (auto fc = final_component(path)) say_renamed(notices, path, *fc);
}

std::optional<std::string> final_component(const std::filesystem::path& p) {
    std::string s = strip_trailing(p.native());
    auto slash = s.rfind('/');
    std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
    // An offered name comes here: it must pass the peer-name gate like every other.
    if (!is_plain_peer_name(last)) return std::nullopt;
    return last;
}

// "data/" gives "data", "." gives "tree", and no path or several give "files".
std::string tree_root_name(const std::vector<std::filesystem::path>& paths) {
    if (paths.size() != 1) return "files";
    auto f = final_component(paths[0]);
    return f ? lossy_utf8(*f) : "tree";
}

Result<TreeListing> list_tree(const std::vector<std::filesystem::path>& paths, std::string name, bool keep_top_names,
                              const NoticeSink& notices, const std::set<std::string>& skip_paths, NameClashes clashes) {
    // Contents can go without a top name only when there is one path; with several, the top names
    // keep them apart.
    const bool top = keep_top_names || paths.size() != 1;
    Builder b{notices, {}, {}, {}, clashes};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& p = paths[i];
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            return fail_os(fmt::format("cannot read {}", p.string()), errno, Retry::Local);
        if (S_ISLNK(st.st_mode))
            return fail(fmt::format("{} is a symlink; copy the target by name", p.string()), Retry::LocalFinal);
        EntryRoot at;
        if (S_ISDIR(st.st_mode) && !top) {
            // Here the folder is its own root and `disk` stays empty, so slots hold paths relative
            // to it. Otherwise the root is the parent and the paths begin with the entry's own
            // name.
            at.root = p;
        } else {
            at.root = parent_or_dot(p);
            if (auto fc = final_component(p)) at.disk = *fc;
        }
        // Other types pass by this check, so that add_entry can refuse them in its own words.
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) OST_TRY(require_real_folder(at.root));
        OST_TRY(add_entry(i, p, st, top, at, b));
    }
    finish_listing(b, std::move(name), skip_paths);
    // A member is not moved on return by itself; without std::move the whole listing would be
    // copied.
    return std::move(b.listing);
}

Result<TreeListing> list_opened_tree(const std::vector<OpenedPath>& entries, std::string name, bool keep_top_names,
                                     const NoticeSink& notices, NameClashes clashes) {
    const bool top = keep_top_names || entries.size() != 1;
    Builder b{notices, {}, {}, {}, clashes};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        struct stat st {};
        // Every handle must be non-null. The metadata comes from the open descriptor, whatever the
        // path reaches by now.
        if (::fstat(e.handle->fd(), &st) != 0)
            return fail_os(fmt::format("cannot read {}", e.path.string()), errno, Retry::Local);
        // The handle is the root itself, so `disk` is empty even when top names are kept: file "a"
        // of folder "data" is read as "a" but sent as "data/a".
        OST_TRY(add_entry(i, e.path, st, top, EntryRoot{e.path, e.handle, {}}, b));
    }
    finish_listing(b, std::move(name), {});
    return std::move(b.listing);
}

Result<SendFileList> list_send_files_into(const std::vector<std::filesystem::path>& paths,
                                          const std::set<std::string>& skip_paths, const NoticeSink& notices) {
    if (paths.empty()) return fail("no paths to send");
    // Top names are kept, so each slot's disk path below its root matches its wire path and can be
    // reported as the file's name. The listing is made in full because the byte count includes the
    // index.
    auto l = OST_TRY(list_tree(paths, tree_root_name(paths), true, notices, skip_paths));
    SendFileList out;
    for (const auto& s : l.slots) out.files.emplace_back(wire_path_string(s.path), s.size);
    out.folders = l.folders.size();
    out.bytes = l.index_len() + l.total;
    return out;
}

Result<SendFileList> list_send_files(const std::vector<std::filesystem::path>& paths, const NoticeSink& notices) {
    return list_send_files_into(paths, {}, notices);
}

Result<std::vector<std::filesystem::path>> scan_tree(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> out;
    for (const auto& p : paths) {
        // This text serves only to recognise the "contents" form, with either kind of slash; the
        // path itself is passed on unchanged.
        std::string s = lossy_utf8(p.native());
        while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
        bool contents = s == "." || s.ends_with("/.") || s.ends_with("\\.");
        if (!contents) {
            out.push_back(p);
            continue;
        }
        auto dir = open_dir_nofollow(p);
        std::vector<std::string> names;
        if (dir) {
            auto got = list_dir_fd(*dir);
            if (!got)
                return std::unexpected(
                    std::move(got).error().context(fmt::format("cannot read {}", p.string()), Retry::Local));
            names = std::move(*got);
        } else {
            // The named folder itself may be reached through a link; only its entries are checked.
            int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return fail_os(fmt::format("cannot read {}", p.string()), errno, Retry::Local);
            File f(fd);
            auto got = list_dir_fd(f);
            if (!got)
                return std::unexpected(
                    std::move(got).error().context(fmt::format("cannot read {}", p.string()), Retry::Local));
            names = std::move(*got);
        }
        // Sorted within each argument; the arguments keep the order they were given in.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            struct stat st {};
            // Links, and entries that vanished since the folder was read, are left out without a
            // notice.
            if (::lstat((p / n).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            out.push_back(p / n);
        }
    }
    return out;
}

// Folders that cannot be opened or read add nothing and raise no error, and folders themselves get
// no line, so an empty one leaves no trace in `out`.
void scan_dir_recursive(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                        std::vector<std::string>& out) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    File dir(fd);
    auto names = list_dir_fd(dir);
    if (!names) return;
    for (const auto& n : *names) {
        struct stat st {};
        if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        std::string name = lossy_utf8(n);
        // No prefix gives bare names. An empty string is not the same: it would put a slash before
        // each name.
        std::string rel = prefix ? *prefix + "/" + name : name;
        // The descent uses the raw name `n`, since the UTF-8 form in `rel` may not exist on disk.
        if (S_ISDIR(st.st_mode))
            scan_dir_recursive(folder / n, rel, out);
        else
            out.push_back(rel);
    }
}

}  // namespace ostrand
