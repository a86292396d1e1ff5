#pragma once
// The data port of one ticket: UDP lanes and TCP streams on one port number, keyed from the
// ticket's token, accepting only the ticket's lane ids. One session after another: an upload is
// received into the ticket's target in storage, a download is sent from it; route probes are
// answered while no session runs. The bytes each session moved are counted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/ticket.hpp"
#include "engine/listener/listen.hpp"
#include "engine/stream/stream_frames.hpp"
#include "engine/transport/conn.hpp"
#include "engine/transport/transfer.hpp"
#include "proto/secret.hpp"

namespace testserver {

struct PortCounters {
    std::uint64_t sessions = 0;
    std::uint64_t failed = 0;
    std::uint64_t moved = 0;    // bytes that crossed the data port (resumed and reused left out)
    std::uint64_t resumed = 0;  // bytes the receiving side already held or reused
    std::uint64_t probes = 0;   // probes answered
    std::string last_error;
};

class DataPort {
public:
    // Binds `host` (UDP and TCP on one number). Silent: bound, but nothing is ever answered.
    // `rate`: bytes per second the port sends at most (0: no limit of its own).
    static std::unique_ptr<DataPort> open(const ostrand::Ticket& ticket, std::filesystem::path target, bool silent,
                                          double rate, const std::string& host);
    ~DataPort();

    std::uint16_t port() const { return sockets_.addr.port(); }
    PortCounters counters() const;
    // A muted port drops every datagram between sessions (no probe answers, no hellos) until it
    // is let through again; a session already running goes on.
    void set_muted(bool muted) { muted_ = muted; }
    // The running UDP session's client is gone (a test killed it): the session ends at its next
    // look, as one whose far end is known to have ended, rather than after its whole silence
    // limit. What it leaves is what that limit would have left; a session that starts later
    // is not touched.
    void end_session_of_gone_client() { client_gone_ = true; }
    // The gate through which range uploads write beside an upload session, with the session's
    // held prefix and whether it receives.
    std::shared_ptr<ostrand::OtherRouteRanges> tail() const { return tail_; }
    // Notes a range written beside the session; the start of the run that reaches `size` is where
    // the sender may stop.
    void add_tail_range(std::uint64_t start, std::uint64_t end, std::uint64_t size);
    // Waits (up to `limit`) until no upload session runs. An upload handed over to HTTPS takes
    // the part file only once the session has written its last record: a session that ends
    // later would leave a record of a file already placed, and one read earlier counts too little.
    void wait_for_uploads_to_end(std::chrono::milliseconds limit);

private:
    DataPort() = default;
    void run();
    void session_over_lanes(std::vector<ostrand::Conn> lanes);
    void session_over_streams(std::vector<ostrand::SealedStream> streams);
    void count(bool ok, std::uint64_t bytes, std::uint64_t resumed, const std::string& error);
    // Holds `uploads_running_` up for one upload session.
    struct UploadRunning {
        explicit UploadRunning(DataPort& p);
        ~UploadRunning();
        DataPort& port;
    };

    ostrand::Ticket ticket_;
    ostrand::Key32 key_;
    std::filesystem::path target_;
    double rate_ = 0;
    ostrand::ListenerSockets sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> muted_{false};
    std::atomic<bool> client_gone_{false};
    std::shared_ptr<ostrand::OtherRouteRanges> tail_ = std::make_shared<ostrand::OtherRouteRanges>();
    std::mutex tail_mu_;
    ostrand::HeldList tail_ranges_;  // merged; under tail_mu_
    mutable std::mutex mu_;
    PortCounters counters_;
    std::condition_variable uploads_ended_;
    int uploads_running_ = 0;  // under mu_
    std::jthread accept_;
    std::thread loop_;
};

}  // namespace testserver
