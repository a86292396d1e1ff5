#pragma once
// The counters and facts of one transfer: fed to the summary line and, with --json, written as a
// pretty-printed JSON file whose keys, order and null rules are fixed here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "proto/json.hpp"

namespace ostrand {

// What the UDP send side reports at the end of a transfer.
struct SenderReport {
    std::string name;
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::uint64_t lanes = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_retransmitted = 0;
    std::uint64_t packets_lost = 0;
    std::uint64_t packets_spurious = 0;
    std::uint64_t bytes_on_wire = 0;
    double rtt_min_ms = 0;
    double rtt_avg_ms = 0;
    double peak_rate_mbps = 0;
    double end_rate = 0;    // bytes per second
    double end_btl_bw = 0;  // bytes per second
    double cpu_limited_s = 0;
    double cwnd_limited_s = 0;
    std::uint64_t local_send_drops = 0;
    std::uint64_t delay_cuts = 0;
    std::uint64_t loss_cuts = 0;
    std::optional<bool> verified;
    std::optional<std::string> source_blake3;
    std::optional<std::string> peer_blake3;
    std::uint64_t receiver_rcvbuf_drops = 0;
    double receiver_cpu_s = 0;
    std::uint64_t receiver_stalls = 0;
    double receiver_stall_ms = 0;
    std::uint64_t resumed_bytes = 0;
    bool close_confirmed = false;

    static auto json_members() {
        using namespace json;
        using S = SenderReport;
        return record<S>(
            "SenderReport", field("name", &S::name), field("bytes", &S::bytes),
            field("seconds", &S::seconds), field("lanes", &S::lanes),
            field("packets_sent", &S::packets_sent),
            field("packets_retransmitted", &S::packets_retransmitted),
            field("packets_lost", &S::packets_lost), field("packets_spurious", &S::packets_spurious),
            field("bytes_on_wire", &S::bytes_on_wire), field("rtt_min_ms", &S::rtt_min_ms),
            field("rtt_avg_ms", &S::rtt_avg_ms), field("peak_rate_mbps", &S::peak_rate_mbps),
            field("end_rate", &S::end_rate), field("end_btl_bw", &S::end_btl_bw),
            field("cpu_limited_s", &S::cpu_limited_s), field("cwnd_limited_s", &S::cwnd_limited_s),
            field("local_send_drops", &S::local_send_drops), field("delay_cuts", &S::delay_cuts),
            field("loss_cuts", &S::loss_cuts), field("verified", &S::verified),
            field("source_blake3", &S::source_blake3), field("peer_blake3", &S::peer_blake3),
            field("receiver_rcvbuf_drops", &S::receiver_rcvbuf_drops),
            field("receiver_cpu_s", &S::receiver_cpu_s),
            field("receiver_stalls", &S::receiver_stalls),
            field("receiver_stall_ms", &S::receiver_stall_ms),
            field("resumed_bytes", &S::resumed_bytes),
            field("close_confirmed", &S::close_confirmed));
    }
};

// What the UDP receive side reports at the end of a transfer.
struct ReceiverReport {
    std::string name;
    std::string dest;
    std::uint64_t bytes = 0;
    std::uint64_t resumed_bytes = 0;
    double seconds = 0;
    std::uint64_t lanes = 0;
    std::uint64_t packets = 0;
    std::uint64_t duplicate_packets = 0;
    std::uint64_t duplicate_blocks = 0;
    std::uint64_t bad_packets = 0;
    std::uint64_t acks_sent = 0;
    std::optional<std::string> blake3;
    std::optional<bool> sender_ok;
    bool verified = false;
    std::uint64_t rcvbuf_drops = 0;
    double cpu_s = 0;
    std::uint64_t stalls = 0;
    double stall_ms = 0;

    static auto json_members() {
        using namespace json;
        using R = ReceiverReport;
        return record<R>(
            "ReceiverReport", field("name", &R::name), field("dest", &R::dest),
            field("bytes", &R::bytes), field("resumed_bytes", &R::resumed_bytes),
            field("seconds", &R::seconds), field("lanes", &R::lanes),
            field("packets", &R::packets), field("duplicate_packets", &R::duplicate_packets),
            field("duplicate_blocks", &R::duplicate_blocks), field("bad_packets", &R::bad_packets),
            field("acks_sent", &R::acks_sent), field("blake3", &R::blake3),
            field("sender_ok", &R::sender_ok), field("verified", &R::verified),
            field("rcvbuf_drops", &R::rcvbuf_drops), field("cpu_s", &R::cpu_s),
            field("stalls", &R::stalls), field("stall_ms", &R::stall_ms));
    }
};

// What a stream (TCP or SSH-carried) transfer reports.
struct StreamsReport {
    std::uint64_t streams = 0;
    std::uint64_t bytes = 0;
    std::uint64_t resumed_bytes = 0;
    double seconds = 0;
    std::optional<bool> verified;

    static auto json_members() {
        using namespace json;
        using T = StreamsReport;
        return record<T>("StreamsReport", field("streams", &T::streams), field("bytes", &T::bytes),
                         field("resumed_bytes", &T::resumed_bytes), field("seconds", &T::seconds),
                         field("verified", &T::verified));
    }
};

// One try of the retry loop.
struct AttemptReport {
    std::uint32_t n = 0;
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> error;  // left out when the try succeeded
    double waited_s = 0;               // left out when exactly 0
};

struct RunReport {
    std::string tool;
    std::string version;
    std::string mode;
    std::string direction;
    std::string transport;
    std::string transport_label;  // left out when empty
    bool ostrand_protocol = false;
    std::optional<std::uint8_t> protocol_version;  // left out when absent
    std::optional<std::string> policy;             // "auto", "fixed" or "background"
    std::string cc;                                // left out when empty
    std::string peer;
    std::uint64_t mtu = 0;
    std::uint64_t block_size = 0;
    std::uint64_t gso_segments = 0;
    bool recv_coalescing = false;                  // left out when false
    std::uint64_t recv_coalescing_bad_batches = 0; // left out when 0
    std::uint64_t bytes = 0;
    std::uint64_t resumed_bytes = 0;
    double seconds = 0;
    double goodput_mbps = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_retransmitted = 0;
    double retransmit_ratio = 0;
    double loss_rate_est = 0;
    double rtt_min_ms = 0;
    double rtt_avg_ms = 0;
    double peak_rate_mbps = 0;
    double cpu_s = 0;
    double cpu_limited_s = 0;
    std::uint64_t lanes = 0;  // left out when 0
    bool gso_failed = false;
    std::uint64_t sock_snd_buf = 0;
    std::uint64_t sock_rcv_buf = 0;
    std::optional<bool> verified;
    std::optional<std::string> error;
    std::optional<SenderReport> sender;
    std::optional<ReceiverReport> receiver;
    std::optional<StreamsReport> streams;
    std::vector<AttemptReport> attempts;  // left out when empty
    std::vector<std::string> routes;      // left out when empty
};

// A fresh report of this program's version for `mode` ("cp", "get", "send", "bench") and
// `direction` ("upload", "download").
RunReport new_run_report(std::string_view mode, std::string_view direction);

// The report as its JSON text: pretty-printed, two-space indentation, a final newline.
std::string run_report_json(const RunReport& report);

// Writes the JSON file at `path`, replacing one that is there. Creation failure: "cannot write
// {path}" over the system's error; a failed write gives the system's error alone.
Result<void> write_run_summary(const RunReport& report, const std::filesystem::path& path);

// ---- Filling rules shared by the copy drivers ----

// (bytes - resumed, at least 0) x 8 / seconds / 10^6; 0 unless seconds > 0.
double goodput_mbps(std::uint64_t bytes, std::uint64_t resumed_bytes, double seconds);

// Sets `transport` and its label; a non-empty one also marks the program's own protocol, version 3.
void set_report_transport(RunReport& report, std::string_view transport);

// An upload over UDP: the figures of the sender's record and the record itself.
void fill_report_from_sender(RunReport& report, const SenderReport& sender,
                             std::optional<std::string> policy);

// A download over UDP: the figures of the receiver's record and the record itself.
void fill_report_from_receiver(RunReport& report, const ReceiverReport& receiver);

// A stream transfer: its label as transport, its peer text and its record.
void fill_report_from_streams(RunReport& report, std::string_view transport, std::string peer,
                              const StreamsReport& streams);

// A file already at the destination and identical.
void fill_report_identical(RunReport& report, std::uint64_t size);

// The failed command's error chain in its one-line form.
void set_report_error(RunReport& report, const Error& error);

// Kernel plus user processor time of this process so far, in seconds; 0 when unknown.
double process_cpu_seconds();

}  // namespace ostrand

namespace ostrand::json {

template <>
struct Codec<AttemptReport> {
    static void write(Writer& w, const AttemptReport& a);
};

template <>
struct Codec<RunReport> {
    static void write(Writer& w, const RunReport& r);
};

}  // namespace ostrand::json
