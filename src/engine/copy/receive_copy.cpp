#include "engine/copy/receive_copy.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "engine/copy/copy_end.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/session/path_memory.hpp"
#include "engine/session/session.hpp"
#include "engine/session/status_line.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/poll.hpp"
#include "platform/term.hpp"
#include "platform/trace.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

Result<std::string> fetch_display_name(const std::string& remote_path) {
    std::filesystem::path p(remote_path);
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    if (name == "." || name == "..") return std::string();
    OST_TRY(check_peer_name(name));
    return clean_peer_text(name);
}

double received_wire_rate(std::uint64_t bytes, std::uint64_t resumed, double seconds, std::size_t payload) {
    if (!(seconds > 0) || payload <= 48) return 0;
    double fresh = bytes > resumed ? static_cast<double>(bytes - resumed) : 0.0;
    return fresh / seconds * static_cast<double>(payload + 28) / static_cast<double>(payload - 48);
}

namespace {

// What the far side's offer told: whether it offered a single file (a folder's files are counted
// by its sink alone) and what it left out of a folder for its names, cleaned for showing.
struct OfferSeen {
    std::mutex lock;
    bool one_file = false;
    std::vector<std::string> left_out;

    bool offered_one_file() {
        std::lock_guard lk(lock);
        return one_file;
    }
};

// The sink for an offer, as the factory opens it, noting what the offer told.
std::function<Result<std::unique_ptr<Sink>>(const msg::Offer&)> offer_sink(std::shared_ptr<ClientSinkFactory> factory,
                                                                         std::shared_ptr<OfferSeen> seen,
                                                                         const NoticeSink& notices) {
    return [factory, seen, notices](const msg::Offer& o) {
        {
            std::lock_guard lk(seen->lock);
            seen->one_file = !o.tree;
            seen->left_out.clear();
            for (const auto& l : o.left_out) seen->left_out.push_back(clean_peer_text(l));
        }
        HeldPartWait wait(kHeldPartWait, notices);
        return factory->open(o.name, o.size, o.mtime, o.resume, o.tree, o.index_len);
    };
}

// A copy that ended well, with the rest in place, fails naming what the far side left out.
Result<void> with_far_names_left_out(Result<void> copied, OfferSeen& seen) {
    std::lock_guard lk(seen.lock);
    return with_names_left_out(std::move(copied), seen.left_out);
}

Result<void> receive_on_lanes(Session& session, std::vector<Conn>& lanes, const RemoteSpec& remote,
                              const XferOpts& opts, std::shared_ptr<ClientSinkFactory> factory,
                              const std::shared_ptr<OfferSeen>& seen, RunReport& report) {
    note_small_udp_buffers(lanes.front(), opts);
    RecvParams rp;
    rp.make_sink = offer_sink(std::move(factory), seen, opts.notices);
    rp.base_window = kReceiveBaseWindow;
    rp.verify = opts.verify;
    rp.fsync = opts.fsync;
    rp.observer = status_line_observer(opts.interactive, opts.notices);
    auto progress = std::make_shared<TransferProgress>();
    rp.progress = progress;
    rp.other_route = opts.tail_share;
    rp.far_end = far_end_check(session);
    const std::size_t payload = lanes.front().datagram_size;
    auto [result, lane0] = run_receive_side(std::move(lanes), std::move(rp));
    report.cpu_s = process_cpu_seconds();
    fill_report_transport(report, lane0);
    if (!result) {
        fill_report_from_failed(report, *progress);
        Error e = explained_by_far_end(session, std::move(result).error());
        if (session.child) session.child->kill();
        return std::unexpected(std::move(e));
    }
    const ReceiverReport& r = *result;
    if (r.seconds >= 5.0)
        save_path_history(remote, received_wire_rate(r.bytes, r.resumed_bytes, r.seconds, payload), 0, r.lanes);
    fill_report_from_receiver(report, r);
    report.lanes = r.lanes;
    if (seen->offered_one_file()) report.files = 1;
    return with_far_names_left_out(session.child ? finish_remote(session, r.verified) : Result<void>(), *seen);
}

Result<void> receive_on_streams(Session& session, const XferOpts& opts, std::shared_ptr<ClientSinkFactory> factory,
                                const std::shared_ptr<OfferSeen>& seen, RunReport& report) {
    auto& st = std::get<StreamTransport>(session.transport);
    StreamReceiveOptions so;
    so.verify = opts.verify;
    so.fsync = opts.fsync;
    so.observer = status_line_observer(opts.interactive, opts.notices);
    so.progress = std::make_shared<TransferProgress>();
    auto outcome = stream_receive_file(std::move(st.streams), offer_sink(std::move(factory), seen, opts.notices), so);
    if (outcome && seen->offered_one_file()) report.files = 1;
    auto ended = finish_stream_copy(session, st, streams_report(std::move(outcome)), *so.progress, report);
    return with_far_names_left_out(std::move(ended), *seen);
}

// One try of a fetch: the target given, or chosen from the matches the far side named.
Result<void> fetch(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                   const std::variant<ClientTarget, MatchedTarget>& given_target, const XferOpts& given,
                   RunReport& report, AskpassServer* askpass) {
    if (remote_paths.empty()) return fail("no remote path");
    XferOpts opts = seed_from_path_history(remote, given);
    std::vector<std::string> extra(remote_paths.begin() + 1, remote_paths.end());
    const auto* target_of = std::get_if<MatchedTarget>(&given_target);
    Session session =
        OST_TRY(open_session(remote, "send", remote_paths.front(), extra, false, opts, askpass, target_of != nullptr));
    ClientTarget target;
    if (target_of) {
        auto chosen = (*target_of)(session.far_paths);
        if (!chosen) {
            if (session.child) session.child->kill();
            return std::unexpected(std::move(chosen).error());
        }
        target = std::move(*chosen);
    } else {
        target = std::get<ClientTarget>(given_target);
    }
    auto factory = std::make_shared<ClientSinkFactory>(target, opts.resume, opts.verify);
    auto seen = std::make_shared<OfferSeen>();
    if (auto* lanes = std::get_if<std::vector<Conn>>(&session.transport))
        return receive_on_lanes(session, *lanes, remote, opts, std::move(factory), seen, report);
    return receive_on_streams(session, opts, std::move(factory), seen, report);
}

}  // namespace

Result<void> run_copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                                  const ClientTarget& target, const XferOpts& opts, RunReport& report,
                                  AskpassServer* askpass) {
    return fetch(remote, remote_paths, target, opts, report, askpass);
}

Result<void> run_copy_of_matches(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                                 const MatchedTarget& target_of, const XferOpts& opts, RunReport& report) {
    return fetch(remote, remote_paths, target_of, opts, report, nullptr);
}

Result<void> copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                              const std::string& local_dest, const XferOpts& opts, RunReport& report) {
    ClientTarget target = OST_TRY(fetch_target(remote_paths, local_dest));
    return run_copy_from_remote(remote, remote_paths, target, opts, report);
}

Result<ClientTarget> fetch_target(const std::vector<std::string>& remote_paths, const std::string& local_dest) {
    if (remote_paths.empty()) return fail("no remote path");
    if (remote_paths.size() == 1)
        return NamedTarget{std::filesystem::path(local_dest), OST_TRY(fetch_display_name(remote_paths.front()))};
    OST_TRY(check_set_destination(local_dest));
    return SetTarget{std::filesystem::path(local_dest)};
}

Result<void> copy_local_path(const RemoteSpec& remote, std::string remote_path, const std::filesystem::path& local,
                             const std::optional<std::string>& hold, const XferOpts& opts, RunReport& report) {
    auto folder = OST_TRY(local_copy_folder(local));
    FolderTarget target{std::move(folder), std::nullopt};
    if (hold) target.hold = std::filesystem::path(*hold);
    std::vector<std::string> paths{std::move(remote_path)};
    return run_copy_from_remote(remote, paths, ClientTarget(std::move(target)), opts, report);
}

}  // namespace ostrand
