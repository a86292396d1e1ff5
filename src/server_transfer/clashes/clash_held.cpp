#include "server_transfer/clashes/clash_held.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/data/part_file.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_sink.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "server_transfer/clashes/local_digests.hpp"

namespace ostrand {

namespace {

// Moves `rel` from the hold folder over the destination's copy, through folders opened without
// following a link, so that neither end can lead outside its folder.
Result<void> move_held(const std::filesystem::path& hold, const std::filesystem::path& dest, const std::string& rel) {
    std::filesystem::path r(rel);
    if (auto link = link_on_the_way(dest, r)) return std::unexpected(link_in_destination(*link));
    File hold_root = OST_TRY(open_dir_nofollow(hold));
    File dest_root = OST_TRY(open_dir(dest));
    File from = OST_TRY(open_dirs_beneath(hold_root, r.parent_path(), false));
    File to = OST_TRY(open_dirs_beneath(dest_root, r.parent_path(), true));
    const std::string name = r.filename().string();
    // The destination's folder may be another file system than the hold folder (a disk mounted
    // inside it): the file is then copied over.
    return move_into_place(from, name, to, name, hold / r, dest / r);
}

// A part file of a download that did not finish, or one of its records: no copy to settle.
bool working_file(const std::string& rel) {
    std::string_view name(rel);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name.starts_with('.') && name.find(kPartSuffix) != std::string_view::npos;
}

// Both copies' metadata can be read, and their sizes and BLAKE3 digests are equal.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ma = path_meta_nofollow(a), mb = path_meta_nofollow(b);
    if (!ma || !mb || !ma->regular || !mb->regular || ma->size != mb->size) return false;
    auto ha = hash_file_blake3(a, {}), hb = hash_file_blake3(b, {});
    return ha && hb && *ha == *hb;
}

}  // namespace

Result<std::filesystem::path> prepare_hold_folder(const std::filesystem::path& dest) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dest, ec);
    if (ec) return fail_os(fmt::format("cannot use {}", dest.string()), ec.value());
    // A name of this user's own, where what another user made stands at the first.
    auto dir = open_dir(canonical);
    if (!dir) return fail(std::move(dir).error().context(fmt::format("cannot use {}", dest.string()), Retry::Local));
    const Place beside{std::make_shared<const File>(std::move(*dir)), ".", canonical, true};
    const Place chosen = OST_TRY(own_part_place(beside, hold_folder_leaf));
    auto hold = canonical / chosen.name;
    // Copies that an earlier run held and never settled (stopped at the question, say) may be the
    // only ones there are: they stay, to be settled with this run's. Anything else of ours there goes.
    auto meta = path_meta_nofollow(hold);
    if (meta && !meta->directory) remove_tree_nofollow(hold);
    return hold;
}

Result<void> settle_held_files(const std::filesystem::path& dest, const std::filesystem::path& hold, bool quiet,
                               std::optional<IfExists> option, const ReplaceAsker& ask, const NoticeSink& notice) {
    std::vector<std::string> held;
    scan_dir_recursive(hold, std::nullopt, held);
    std::erase_if(held, working_file);
    std::sort(held.begin(), held.end());
    if (held.empty()) {
        remove_tree_nofollow(hold);
        return {};
    }
    const IfExists mode = OST_TRY(resolve_if_exists_mode(option));
    ReplaceAnswer choice = ReplaceAnswer::Compare;
    if (mode == IfExists::ask) {
        notice.notice(fmt::format("{} of these file{} already in that folder:", held.size(),
                                        one_or_many(held.size(), " was", "s were")));
        for (std::size_t i = 0; i < held.size() && i < kClashesShown; ++i) {
            notice.row("  " + held[i]);
            notice.row(clash_row("here", describe_local_file(dest / held[i]), true));
            notice.row(clash_row("new", describe_local_file(hold / held[i]), true));
        }
        if (held.size() > kClashesShown) notice.row(fmt::format("  and {} more", held.size() - kClashesShown));
        choice = ask(held.size() == 1 ? "Replace it?" : "Replace them?");
    } else if (mode == IfExists::replace) {
        choice = ReplaceAnswer::Replace;
    }
    std::size_t replaced = 0, identical = 0, kept = 0;
    for (const auto& rel : held) {
        if (choice == ReplaceAnswer::Keep) {
            ++kept;
            continue;
        }
        if (choice == ReplaceAnswer::Compare && same_file(dest / rel, hold / rel)) {
            ++identical;
            continue;
        }
        if (auto r = move_held(hold, dest, rel); !r)
            return std::unexpected(std::move(r).error().context(fmt::format("could not replace {}", (dest / rel).string())));
        ++replaced;
    }
    remove_tree_nofollow(hold);
    if (!quiet)
        notice.notice(fmt::format("{} replaced, {} identical, {} kept as they were", replaced, identical, kept));
    return {};
}

}  // namespace ostrand
