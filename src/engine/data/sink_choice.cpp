#include "engine/data/sink_choice.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "engine/data/file_sink.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_sink.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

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

}  // namespace

Result<std::unique_ptr<Sink>> open_receive_sink(const std::filesystem::path& D, const std::string& N,
                                                std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime,
                                                bool resume, bool tree, std::uint64_t L, bool verify) {
    // Only the last component of the offered name is used; it comes from the peer.
    auto fc = final_component(std::filesystem::path(N));
    if (N.empty() || !fc) return refuse(fmt::format("bad file name '{}'", clean_peer_text(N)));
    const std::string F = *fc;
    const std::string dtext = D.native();
    std::filesystem::path T;
    if (!is_dir(D) && !dtext.empty() && !dtext.ends_with('/')) {
        T = D;
    } else if (dtext.empty()) {
        T = std::filesystem::path(".") / F;
    } else if (!is_dir(D)) {
        return refuse(fmt::format("{} is not a directory", D.string()));
    } else {
        T = D / F;
    }
    if (!tree) {
        auto s = OST_TRY(open_receive_writer(T, size, verify, mtime, resume));
        return std::unique_ptr<Sink>(std::move(s));
    }
    OST_TRY(check_tree_offer(size, L));
    auto tname = final_component(T);
    if (!tname) return refuse(fmt::format("bad tree name {}", clean_peer_text(T.string())));
    std::filesystem::path P = T.parent_path();
    if (P.empty()) P = ".";
    OST_TRY(create_all(P));
    auto R = P / ("." + lossy_utf8(*tname) + ".ostrand-part");
    auto s = OST_TRY(open_tree_sink(T, R, *size, L, verify, mtime, resume));
    return std::unique_ptr<Sink>(std::move(s));
}

namespace {
constexpr std::string_view kFolderStaging = ".ostrand-part";
}  // namespace

void discard_folder_staging(const std::filesystem::path& folder) {
    const auto part = folder / std::string(kFolderStaging);
    remove_tree_nofollow(part);
    remove_quietly(resume_path_of(part));
}

Result<std::unique_ptr<Sink>> open_client_receive_sink(const ClientTarget& target, std::optional<std::uint64_t> size,
                                                       std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                       std::uint64_t L, bool verify) {
    if (auto* named = std::get_if<NamedTarget>(&target))
        return open_receive_sink(named->destination, named->name, size, mtime, resume, tree, L, verify);
    const auto& ft = std::get<FolderTarget>(target);
    if (!tree) return refuse("the server sent one file where a set of files was expected");
    OST_TRY(check_tree_offer(size, L));
    const auto& D = ft.destination;
    OST_TRY(create_all(D));
    auto R = D / std::string(kFolderStaging);
    struct stat st {};
    if (::lstat(R.c_str(), &st) != 0) {
        // The same destination named as a target keeps its part folder beside it; take it along.
        auto fc = final_component(D);
        auto parent = D.parent_path();
        if (fc && !parent.empty()) {
            auto O = parent / ("." + *fc + ".ostrand-part");
            struct stat os {};
            if (::lstat(O.c_str(), &os) == 0 && S_ISDIR(os.st_mode) && ::rename(O.c_str(), R.c_str()) == 0)
                (void)::rename((O.native() + ".resume").c_str(), (R.native() + ".resume").c_str());
        }
    }
    auto s = OST_TRY(open_tree_sink(D, R, *size, L, verify, mtime, resume));
    s->set_hold_folder(ft.hold);
    return std::unique_ptr<Sink>(std::move(s));
}

Result<std::unique_ptr<Sink>> ClientSinkFactory::open(const std::string& offered_name, std::optional<std::uint64_t> size,
                                                      std::optional<std::int64_t> mtime, bool offer_resume, bool tree,
                                                      std::uint64_t index_len) {
    // A fetched path without a name of its own ("." of a listener) is received under the name it
    // is offered with, below the destination given.
    if (auto* named = std::get_if<NamedTarget>(&target_); named && named->name.empty())
        return open_receive_sink(named->destination, offered_name, size, mtime, offer_resume && resume_, tree, index_len,
                                 verify_);
    return open_client_receive_sink(target_, size, mtime, offer_resume && resume_, tree, index_len, verify_);
}

Result<std::filesystem::path> local_copy_folder(const std::filesystem::path& folder) {
    if (final_component(folder)) return folder;
    std::error_code ec;
    auto c = std::filesystem::canonical(folder, ec);
    if (ec) return fail_os(fmt::format("cannot use {}", folder.string()), ec.value());
    return c;
}

}  // namespace ostrand
