#pragma once
// The counters and facts of one transfer: fed to the summary line and, with --json, written as a
// pretty-printed JSON file whose keys, order and null rules are fixed here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transport/transfer_report.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct TransferProgress;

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
    std::uint64_t packets_retransmitted = 0;  // resent for a loss
    std::uint64_t packets_tail_copies = 0;    // the tail's further copies, kept out of the ratio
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
    // The run as the user asked for it: with `sources` (as given) the four are written, after the
    // rest; a report of a run that named none (a speed test) has none of them.
    std::vector<std::string> sources;
    std::string destination;
    std::optional<std::uint64_t> files;  // null when this side cannot tell (a folder received)
    double run_seconds = 0;              // the whole run: every try and pause, logging in, listing
};

// A fresh report of this program's version for `mode` ("cp", "get", "send", "bench") and
// `direction` ("upload", "download").
RunReport new_run_report(std::string_view mode, std::string_view direction);

// The report as its JSON text: pretty-printed, two-space indentation, a final newline.
std::string run_report_json(const RunReport& report);

// The path that names standard output.
inline const std::filesystem::path kReportToStdout{"-"};

// Writes the JSON file at `path`, replacing one that is there, or to standard output for "-".
// Creation failure: "cannot write {path}" over the system's error; a failed write gives the
// system's error alone.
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

// A session that failed: what the receiving side held at its end and what it had found already
// there, so the bytes it moved are not taken for resumed ones by a try or route after it.
void fill_report_from_failed(RunReport& report, const TransferProgress& progress);

// What the run behind `report` moved itself: its bytes beyond those it found already there.
std::uint64_t moved_bytes(const RunReport& report);

// A file already at the destination and identical.
void fill_report_identical(RunReport& report, std::uint64_t size);

// The paths of the copy as the user gave them: every source, then the destination.
void set_report_paths(RunReport& report, const std::vector<std::string>& paths);

// The failed command's error chain in its one-line form.
void set_report_error(RunReport& report, const Error& error);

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
