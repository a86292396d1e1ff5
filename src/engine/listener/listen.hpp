#pragma once
// The lab listener: one port number (UDP lanes and TCP fallback streams), a shared key, and one
// client session after another, each saved into --dir, dropped with --sink, or sent from --dir.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "engine/transport/accept_core.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/notices.hpp"
#include "platform/udp.hpp"
#include "proto/secret.hpp"

namespace ostrand {

struct ListenSettings {
    std::string bind = "0.0.0.0:47700";
    std::filesystem::path key_file;
    bool sink = false;
    std::optional<std::filesystem::path> dir;
    bool once = false;
    bool quiet = false;
    std::uint64_t lanes = 16;
    // Where the listener's lines go: each session's outcome (unless quiet) and failure, as rows of
    // their own, and its warnings.
    NoticeSink notices;
};

// The listener's lines about hellos it refused (a clock off, another key, busy), each with the
// asker's address: one a kind and address a minute, and a few a second in all, so a client that
// keeps asking, or a flood from anywhere, fills no log. Safe on any thread; `say` is the line's
// writer, called with the log's lock held.
class RefusalLog {
public:
    explicit RefusalLog(std::function<void(const std::string&)> say) : say_(std::move(say)) {}
    void note(const AcceptNote& n, std::uint64_t now_ns);

private:
    std::function<void(const std::string&)> say_;
    std::mutex mu_;
    std::deque<std::tuple<AcceptRefusal, SockAddr, std::uint64_t>> told_;  // the last minute's, oldest first
    std::uint64_t second_ = 0;
    std::uint32_t in_second_ = 0;
};

// 1 for 0, else at most 16.
std::uint64_t listener_lane_limit(std::uint64_t lanes);

// Returns only with --once (success) or on an error that ends the listener.
Result<void> run_listener(const ListenSettings& settings);

// The listener's one port number, held for its whole run: the TCP listening socket and the UDP
// socket whose port each session's lanes share. Between sessions nothing else can take it.
struct ListenerSockets {
    Fd tcp;
    Fd udp;
    SockAddr addr;  // with the port actually bound
};

// Binds TCP and then UDP on `addr`; with port 0 the system picks a number free for both (tried
// again when UDP finds the TCP number taken). "cannot listen on TCP {}" over the system's error,
// or the UDP bind's error.
Result<ListenerSockets> open_listener_sockets(const SockAddr& addr);

// run_listener once the key is read, the settings checked and the sockets open.
Result<void> run_listener_on(const ListenSettings& settings, const Key32& key, ListenerSockets sockets);

}  // namespace ostrand
