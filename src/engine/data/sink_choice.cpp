#include "engine/data/sink_choice.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/data/file_sink.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_sink.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// What tells apart the sets a folder target receives: one at a time, whatever they hold.
constexpr std::string_view kFolderTargetSet = "folder";

// The part folder of the set `set` inside the open folder `dir`, where no name made beside the
// folder stops the copy.
Result<Place> set_staging(std::shared_ptr<const File> dir, const std::filesystem::path& shown, std::string_view set) {
    return own_part_place(Place{std::move(dir), ".", shown, true},
                          [set](unsigned round) { return set_part_leaf(set, round); });
}

// What tells apart the sets of several sources offered into one folder: the same set offered
// again finds its part folder, and two sets at once do not meet.
std::string offered_set(std::uint64_t size, std::optional<std::int64_t> mtime, std::uint64_t L) {
    return fmt::format("{} {} {}", size, mtime ? std::to_string(*mtime) : "-", L);
}

bool is_dir(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The checks here decide from the offer and the destination alone: the same offer is refused the
// same way on every try.
std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error::final_refusal(std::move(text))); }

Result<void> check_tree_offer(std::optional<std::uint64_t> size, std::uint64_t L) {
    if (!size) return refuse("directory copy needs a known size");
    if (L == 0 || L > *size) return refuse(fmt::format("bad tree index length {}", L));
    return {};
}

Result<void> create_all(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return std::unexpected(Error::os(ec.value()));
    return {};
}

// The offered name, one plain name through the peer-name gate, before it is known where it is
// made, and an offered size a file can hold.
Result<std::string> offered_file_name(const std::string& N, std::optional<std::uint64_t> size) {
    OST_TRY(check_peer_name(N));
    OST_TRY(check_offer_size(N, size));
    return N;
}

Result<std::unique_ptr<Sink>> open_sink_at(const Place& T, std::optional<std::uint64_t> size,
                                           std::optional<std::int64_t> mtime, bool resume, bool tree, std::uint64_t L,
                                           bool verify) {
    if (!tree) {
        // A folder where the file goes would take every byte and then refuse the rename.
        struct stat st {};
        const int follow = T.refuse_link ? AT_SYMLINK_NOFOLLOW : 0;
        if (::fstatat(T.dir->fd(), T.name.c_str(), &st, follow) == 0 && S_ISDIR(st.st_mode))
            return refuse(fmt::format("{} is a directory; a file cannot be copied onto a folder", T.shown.string()));
        auto s = OST_TRY(open_receive_writer(T, size, verify, mtime, resume));
        return std::unique_ptr<Sink>(std::move(s));
    }
    // A file where the folder would be merged refuses it before any byte moves, as on every try.
    struct stat st {};
    const int follow = T.refuse_link ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(T.dir->fd(), T.name.c_str(), &st, follow) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return refuse(fmt::format("{} is not a directory; a folder cannot be copied onto a file", T.shown.string()));
    Place R = OST_TRY(part_place_of(T));
    auto s = OST_TRY(open_tree_sink(T, R, *size, L, verify, mtime, resume));
    return std::unique_ptr<Sink>(std::move(s));
}

std::string shown_folder(const std::filesystem::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
}

std::unexpected<Error> refuse_set_folder(const std::filesystem::path& shown, bool exists) {
    return refuse(fmt::format("{} {}: several sources go into a folder", shown_folder(shown),
                              exists ? "is not a folder" : "does not exist"));
}

// The set's sink in the open folder `dir`: its part folder inside it, its top names placed in it.
Result<std::unique_ptr<Sink>> open_set_sink_in(std::shared_ptr<const File> dir, const std::filesystem::path& shown,
                                               std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime,
                                               bool resume, bool tree, std::uint64_t L, bool verify) {
    if (!tree) return refuse("several sources were offered as one file");
    OST_TRY(check_tree_offer(size, L));
    Place dest{dir, ".", shown, false};
    Place part = OST_TRY(set_staging(dir, shown, offered_set(*size, mtime, L)));
    auto s = OST_TRY(open_tree_sink(dest, part, *size, L, verify, mtime, resume));
    s->place_top_names_in_folder();
    return std::unique_ptr<Sink>(std::move(s));
}

}  // namespace

Result<void> check_set_destination(const std::filesystem::path& dest) {
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return refuse_set_folder(dest, true);
    }
    const int e = errno;
    if (e == ENOENT) return refuse_set_folder(dest, false);
    if (e == ENOTDIR) return refuse_set_folder(dest, true);
    return fail_os(fmt::format("cannot use {}", shown_folder(dest)), e, Retry::Local);
}

Result<std::unique_ptr<Sink>> open_set_receive_sink(const std::filesystem::path& folder,
                                                    std::optional<std::uint64_t> size,
                                                    std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                    std::uint64_t L, bool verify) {
    OST_TRY(check_set_destination(folder));
    // The folder the user named is reached as named, links and all; below it nothing is followed.
    auto dir = open_dir(folder);
    if (!dir) return fail(std::move(dir).error().context(fmt::format("cannot use {}", shown_folder(folder)), Retry::Local));
    return open_set_sink_in(std::make_shared<const File>(std::move(*dir)), shown_folder(folder), size, mtime, resume,
                            tree, L, verify);
}

Result<std::unique_ptr<Sink>> open_receive_sink(const std::filesystem::path& D, const std::string& N,
                                                std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime,
                                                bool resume, bool tree, std::uint64_t L, bool verify) {
    const std::string F = OST_TRY(offered_file_name(N, size));
    const std::string dtext = D.native();
    std::filesystem::path T;
    // A name the user gave is used as given; one the offer added below their folder never leads
    // through a link, whoever put it there and whenever.
    bool offered = true;
    if (!is_dir(D) && !dtext.empty() && !dtext.ends_with('/')) {
        T = D;
        offered = false;
    } else if (dtext.empty()) {
        OST_TRY(check_peer_name(F, name_max_at(".")));
        T = std::filesystem::path(".") / F;
    } else if (!is_dir(D)) {
        return refuse(fmt::format("{} is not a directory", D.string()));
    } else {
        OST_TRY(check_peer_name(F, name_max_at(D)));
        T = D / F;
    }
    if (tree) {
        OST_TRY(check_tree_offer(size, L));
        if (!final_component(T)) return refuse(fmt::format("bad tree name {}", clean_peer_text(T.string())));
        std::filesystem::path P = T.parent_path();
        if (P.empty()) P = ".";
        OST_TRY(create_all(P));
    } else if (!final_component(T)) {
        return refuse(fmt::format("bad file name {}", clean_peer_text(T.string())));
    } else {
        // Only a folder's copy makes the folders on its way: a file's must be there, and is named.
        std::filesystem::path P = T.parent_path();
        if (P.empty()) P = ".";
        struct stat st {};
        if (::stat(P.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return refuse(fmt::format("cannot use {}: the folder {} does not exist", T.string(), P.string()));
        if (::stat(P.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return refuse(fmt::format("cannot use {}: {} is not a directory", T.string(), P.string()));
    }
    // The folder the user named is reached as named, links and all; below it nothing is followed.
    auto place = place_of_path(T);
    if (!place) return fail(std::move(place).error().context(fmt::format("cannot use {}", T.string()), Retry::Local));
    place->refuse_link = offered;
    return open_sink_at(*place, size, mtime, resume, tree, L, verify);
}

Result<std::unique_ptr<Sink>> open_confined_receive_sink(const ConfinedTarget& t, const std::string& N,
                                                         std::optional<std::uint64_t> size,
                                                         std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                         std::uint64_t L, bool verify, bool into) {
    // A set's own name is not used: its top names go into the folder the client named.
    std::string leaf;
    if (!into) leaf = OST_TRY(offered_file_name(N, size));
    else OST_TRY(check_offer_size(N, size));
    if (tree) OST_TRY(check_tree_offer(size, L));
    auto parts = plain_components(t.below);
    if (!parts) return refuse(fmt::format("{} cannot be written", clean_peer_text((t.shown / t.below).string())));
    // Every name the client gives below the folder passes the gate the offered name passes.
    for (const auto& part : *parts) OST_TRY(check_peer_name(part));
    const bool names_folder = !t.below.empty() && !t.below.has_filename();
    std::shared_ptr<const File> dir = t.folder;
    std::filesystem::path shown = t.shown;
    auto enter = [&](const std::string& name) -> Result<void> {
        Place at{dir, name, shown / name, true};
        auto next = open_dir_at(*dir, name);
        if (!next) {
            OST_TRY(refuse_link_at(at));
            return fail_os(fmt::format("cannot open the folder {}", at.shown.string()), next.error().os_errno(),
                           Retry::Local);
        }
        dir = std::make_shared<const File>(std::move(*next));
        shown = at.shown;
        return {};
    };
    if (into) {
        // Every name the client gave is a folder that must be there: the set goes into the last.
        for (const auto& name : *parts) {
            Place at{dir, name, shown / name, true};
            OST_TRY(refuse_link_at(at));
            struct stat st {};
            if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return refuse_set_folder(at.shown, false);
                return fail_os(fmt::format("cannot use {}", at.shown.string()), errno, Retry::Local);
            }
            if (!S_ISDIR(st.st_mode)) return refuse_set_folder(at.shown, true);
            OST_TRY(enter(name));
        }
        return open_set_sink_in(dir, shown, size, mtime, resume, tree, L, verify);
    }
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) OST_TRY(enter((*parts)[i]));
    if (!parts->empty()) {
        // The last name the client gave is a folder to receive into, or the name to receive under.
        const std::string& last = parts->back();
        Place at{dir, last, shown / last, true};
        OST_TRY(refuse_link_at(at));
        struct stat st {};
        if (::fstatat(dir->fd(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            OST_TRY(enter(last));
        } else if (names_folder) {
            return refuse(fmt::format("{}/ is not a directory", at.shown.string()));
        } else {
            leaf = last;
        }
    }
    OST_TRY(check_peer_name(leaf, name_max_of(*dir)));
    return open_sink_at(Place{dir, leaf, shown / leaf, true}, size, mtime, resume, tree, L, verify);
}

namespace {

// The part folder at `p` when this run may take it over from an earlier one: held while the
// caller moves or removes it; another copy's, or one not fit to take over, is left alone.
std::optional<File> held_staging(const std::filesystem::path& p) {
    auto dir = open_dir_nofollow(p);
    if (!dir || !hold_part(*dir)) return std::nullopt;
    auto m = file_meta(*dir);
    if (!m || !fit_to_take_over(*m) || !still_names(p, *m)) return std::nullopt;
    return std::move(*dir);
}

}  // namespace

void discard_folder_staging(const std::filesystem::path& folder) {
    for (unsigned round = 0; round < kPartRounds; ++round) {
        const auto part = folder / set_part_leaf(kFolderTargetSet, round);
        if (!held_staging(part)) continue;
        remove_tree_nofollow(part);
        (void)remove_record(resume_path_of(part));
    }
}

Result<std::unique_ptr<Sink>> open_folder_receive_sink(const FolderTarget& ft, std::optional<std::uint64_t> size,
                                                       std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                       std::uint64_t L, bool verify) {
    if (!tree) return refuse("the server sent one file where a set of files was expected");
    OST_TRY(check_tree_offer(size, L));
    const auto& D = ft.destination;
    OST_TRY(check_offer_size(D.native(), size));
    OST_TRY(create_all(D));
    auto dir = open_dir(D);
    if (!dir) return fail(std::move(dir).error().context(fmt::format("cannot use {}", D.string()), Retry::Local));
    const Place staging = OST_TRY(set_staging(std::make_shared<const File>(std::move(*dir)), D, kFolderTargetSet));
    auto R = D / staging.name;
    struct stat st {};
    if (::lstat(R.c_str(), &st) != 0) {
        // The same destination named as a target keeps its part folder beside it; take it along.
        auto fc = final_component(D);
        auto parent = D.parent_path();
        if (fc && !parent.empty()) {
            auto O = parent / part_leaf(*fc);
            if (held_staging(O) && ::rename(O.c_str(), R.c_str()) == 0) {
                // Its record comes along only when it is ours to move.
                auto record = place_of_path(resume_path_of(O));
                if (record && refuse_foreign_entry(*record))
                    (void)::rename(resume_path_of(O).c_str(), resume_path_of(R).c_str());
            }
        }
    }
    auto s = OST_TRY(open_tree_sink(D, R, *size, L, verify, mtime, resume));
    s->set_hold_folder(ft.hold);
    return std::unique_ptr<Sink>(std::move(s));
}

Result<std::unique_ptr<Sink>> ClientSinkFactory::open(const std::string& offered_name, std::optional<std::uint64_t> size,
                                                      std::optional<std::int64_t> mtime, bool offer_resume, bool tree,
                                                      std::uint64_t index_len) {
    const bool resume = offer_resume && resume_;
    if (auto* named = std::get_if<NamedTarget>(&target_)) {
        // A fetched path without a name of its own ("." of a listener) is received under the name it
        // is offered with, below the destination given.
        const std::string& name = named->name.empty() ? offered_name : named->name;
        return open_receive_sink(named->destination, name, size, mtime, resume, tree, index_len, verify_);
    }
    if (auto* confined = std::get_if<ConfinedTarget>(&target_))
        return open_confined_receive_sink(*confined, offered_name, size, mtime, resume, tree, index_len, verify_);
    // The client asked for several paths: their top names go into its folder, whatever the offer says.
    if (auto* set = std::get_if<SetTarget>(&target_))
        return open_set_receive_sink(set->destination, size, mtime, resume, tree, index_len, verify_);
    return open_folder_receive_sink(std::get<FolderTarget>(target_), size, mtime, resume, tree, index_len, verify_);
}

Result<std::filesystem::path> local_copy_folder(const std::filesystem::path& folder) {
    if (final_component(folder)) return folder;
    std::error_code ec;
    auto c = std::filesystem::canonical(folder, ec);
    if (ec) return fail_os(fmt::format("cannot use {}", folder.string()), ec.value());
    return c;
}

}  // namespace ostrand
