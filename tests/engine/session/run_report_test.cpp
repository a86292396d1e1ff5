#include <cmath>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session/run_report.hpp"

namespace ostrand {
namespace {

constexpr const char* kFreshReport = R"J({
  "tool": "ostrand",
  "version": "2.16.0",
  "mode": "get",
  "direction": "download",
  "transport": "",
  "ostrand_protocol": false,
  "policy": null,
  "peer": "",
  "mtu": 0,
  "block_size": 0,
  "gso_segments": 0,
  "bytes": 0,
  "resumed_bytes": 0,
  "seconds": 0.0,
  "goodput_mbps": 0.0,
  "packets_sent": 0,
  "packets_retransmitted": 0,
  "packets_tail_copies": 0,
  "retransmit_ratio": 0.0,
  "loss_rate_est": 0.0,
  "rtt_min_ms": 0.0,
  "rtt_avg_ms": 0.0,
  "peak_rate_mbps": 0.0,
  "cpu_s": 0.0,
  "cpu_limited_s": 0.0,
  "gso_failed": false,
  "sock_snd_buf": 0,
  "sock_rcv_buf": 0,
  "verified": null,
  "error": null,
  "sender": null,
  "receiver": null,
  "streams": null
}
)J";

TEST(RunReport, FreshReportGolden) {
    EXPECT_EQ(run_report_json(new_run_report("get", "download")), kFreshReport);
}

SenderReport sample_sender() {
    SenderReport s;
    s.name = "big \"iso\".bin";
    s.bytes = 10'000'000;
    s.seconds = 2;
    s.lanes = 1;
    s.packets_sent = 8000;
    s.packets_retransmitted = 80;
    s.packets_tail_copies = 12;
    s.packets_lost = 100;
    s.packets_spurious = 20;
    s.bytes_on_wire = 10'500'000;
    s.rtt_min_ms = 0.25;
    s.rtt_avg_ms = 1.5;
    s.peak_rate_mbps = 45.5;
    s.end_rate = 5e6;
    s.end_btl_bw = 6e6;
    s.cpu_limited_s = 0.125;
    s.cwnd_limited_s = 0;
    s.local_send_drops = 3;
    s.delay_cuts = 4;
    s.loss_cuts = 5;
    s.verified = true;
    s.source_blake3 = "ab01";
    s.peer_blake3 = "ab01";
    s.receiver_rcvbuf_drops = 6;
    s.receiver_cpu_s = 0.5;
    s.receiver_stalls = 7;
    s.receiver_stall_ms = 12.75;
    s.resumed_bytes = 2'000'000;
    s.close_confirmed = true;
    return s;
}

constexpr const char* kUploadReport = R"J({
  "tool": "ostrand",
  "version": "2.16.0",
  "mode": "cp",
  "direction": "upload",
  "transport": "udp",
  "transport_label": "Ostrand (UDP)",
  "ostrand_protocol": true,
  "protocol_version": 3,
  "policy": "auto",
  "cc": "falcon",
  "peer": "[::1]:47710",
  "mtu": 1500,
  "block_size": 1424,
  "gso_segments": 16,
  "recv_coalescing": true,
  "recv_coalescing_bad_batches": 2,
  "bytes": 10000000,
  "resumed_bytes": 2000000,
  "seconds": 2.0,
  "goodput_mbps": 32.0,
  "packets_sent": 8000,
  "packets_retransmitted": 80,
  "packets_tail_copies": 12,
  "retransmit_ratio": 0.01,
  "loss_rate_est": 0.01,
  "rtt_min_ms": 0.25,
  "rtt_avg_ms": 1.5,
  "peak_rate_mbps": 45.5,
  "cpu_s": null,
  "cpu_limited_s": 0.125,
  "lanes": 1,
  "gso_failed": false,
  "sock_snd_buf": 8388608,
  "sock_rcv_buf": 67108864,
  "verified": true,
  "error": "copy failed: no answer\n\tfrom peer",
  "sender": {
    "name": "big \"iso\".bin",
    "bytes": 10000000,
    "seconds": 2.0,
    "lanes": 1,
    "packets_sent": 8000,
    "packets_retransmitted": 80,
    "packets_tail_copies": 12,
    "packets_lost": 100,
    "packets_spurious": 20,
    "bytes_on_wire": 10500000,
    "rtt_min_ms": 0.25,
    "rtt_avg_ms": 1.5,
    "peak_rate_mbps": 45.5,
    "end_rate": 5000000.0,
    "end_btl_bw": 6000000.0,
    "cpu_limited_s": 0.125,
    "cwnd_limited_s": 0.0,
    "local_send_drops": 3,
    "delay_cuts": 4,
    "loss_cuts": 5,
    "verified": true,
    "source_blake3": "ab01",
    "peer_blake3": "ab01",
    "receiver_rcvbuf_drops": 6,
    "receiver_cpu_s": 0.5,
    "receiver_stalls": 7,
    "receiver_stall_ms": 12.75,
    "resumed_bytes": 2000000,
    "close_confirmed": true
  },
  "receiver": null,
  "streams": null,
  "attempts": [
    {
      "n": 1,
      "seconds": 2.5,
      "bytes": 100,
      "error": "no answer"
    },
    {
      "n": 2,
      "seconds": 10.25,
      "bytes": 10000000,
      "waited_s": 1.0
    }
  ],
  "routes": [
    "udp"
  ]
}
)J";

TEST(RunReport, FilledUploadGolden) {
    RunReport r = new_run_report("cp", "upload");
    set_report_transport(r, "udp");
    r.peer = "[::1]:47710";
    r.mtu = 1500;
    r.block_size = 1424;
    r.gso_segments = 16;
    r.recv_coalescing = true;
    r.recv_coalescing_bad_batches = 2;
    r.sock_snd_buf = 8388608;
    r.sock_rcv_buf = 67108864;
    fill_report_from_sender(r, sample_sender(), "auto");
    r.cpu_s = NAN;  // not finite: written as null
    set_report_error(r, Error::msg("no answer\n\tfrom peer").context("copy failed"));
    r.attempts.push_back({1, 2.5, 100, "no answer", 0});
    r.attempts.push_back({2, 10.25, 10'000'000, std::nullopt, 1.0});
    r.routes = {"udp"};
    // The error text's control characters are escaped.
    EXPECT_EQ(run_report_json(r), kUploadReport);
}

// A copy's report ends with the run as the user asked for it; a report whose run named no paths (a
// speed test) keeps the keys it always had.
TEST(RunReport, ACopyNamesItsPathsFilesAndWholeRunTime) {
    RunReport r = new_run_report("cp", "download");
    set_report_paths(r, {"host:logs/a.log", "host:logs/b.log", "dl/"});
    r.files = 2;
    r.run_seconds = 3.5;
    const std::string tail = R"J(  "streams": null,
  "sources": [
    "host:logs/a.log",
    "host:logs/b.log"
  ],
  "destination": "dl/",
  "files": 2,
  "run_seconds": 3.5
}
)J";
    const std::string json = run_report_json(r);
    EXPECT_TRUE(json.ends_with(tail)) << json;
    // What this side cannot count is said to be unknown, not none.
    r.files.reset();
    EXPECT_NE(run_report_json(r).find("\"files\": null,"), std::string::npos);

    RunReport no_paths = new_run_report("get", "download");
    set_report_paths(no_paths, {});
    no_paths.files = 1;
    no_paths.run_seconds = 1;
    EXPECT_EQ(run_report_json(no_paths), kFreshReport);
}

TEST(RunReport, TransportSetsProtocolTogether) {
    RunReport r = new_run_report("cp", "upload");
    EXPECT_FALSE(r.ostrand_protocol);
    EXPECT_FALSE(r.protocol_version);
    set_report_transport(r, "TCP x4");
    EXPECT_EQ(r.transport_label, "Ostrand (TCP) x4");
    EXPECT_TRUE(r.ostrand_protocol);
    EXPECT_EQ(r.protocol_version, 3);
    set_report_transport(r, "");
    EXPECT_FALSE(r.ostrand_protocol);
    EXPECT_FALSE(r.protocol_version);
}

TEST(RunReport, FiguresOfASend) {
    SenderReport s;
    s.bytes = 2'000'000;
    s.resumed_bytes = 500'000;
    s.seconds = 2;
    s.packets_sent = 1000;
    s.packets_retransmitted = 10;
    s.packets_lost = 30;
    s.packets_spurious = 10;
    s.lanes = 4;
    s.verified = true;
    RunReport r = new_run_report("cp", "upload");
    fill_report_from_sender(r, s, "auto");
    EXPECT_EQ(r.cc, "falcon");
    EXPECT_DOUBLE_EQ(r.goodput_mbps, 1'500'000 * 8 / 2.0 / 1e6);
    EXPECT_DOUBLE_EQ(r.retransmit_ratio, 0.01);
    EXPECT_DOUBLE_EQ(r.loss_rate_est, 0.02);
    EXPECT_EQ(r.lanes, 4u);
    EXPECT_EQ(r.verified, std::optional<bool>(true));
    EXPECT_EQ(r.policy, std::optional<std::string>("auto"));

    SenderReport empty;
    empty.packets_lost = 1;
    empty.packets_spurious = 5;
    fill_report_from_sender(r, empty, "fixed");
    EXPECT_EQ(r.goodput_mbps, 0);
    EXPECT_EQ(r.retransmit_ratio, 0);
    EXPECT_EQ(r.loss_rate_est, 0);
    empty.packets_sent = 10;
    fill_report_from_sender(r, empty, "fixed");
    EXPECT_EQ(r.loss_rate_est, 0);
}

TEST(RunReport, DerivedFiguresNeverDivideByZero) {
    RunReport r = new_run_report("bench", "upload");
    SenderReport s;
    s.bytes = 5;
    s.seconds = 0;
    s.packets_sent = 0;
    s.packets_retransmitted = 0;
    fill_report_from_sender(r, s, std::nullopt);
    EXPECT_EQ(r.goodput_mbps, 0.0);
    EXPECT_EQ(r.retransmit_ratio, 0.0);
    EXPECT_EQ(r.loss_rate_est, 0.0);
    // More spurious than lost: no negative loss.
    s.packets_sent = 10;
    s.packets_lost = 1;
    s.packets_spurious = 3;
    fill_report_from_sender(r, s, std::nullopt);
    EXPECT_EQ(r.loss_rate_est, 0.0);
    // Resumed beyond the total moves nothing.
    EXPECT_EQ(goodput_mbps(10, 20, 1.0), 0.0);
    EXPECT_EQ(goodput_mbps(1'000'000, 0, 2.0), 4.0);
    EXPECT_EQ(goodput_mbps(1'000'000, 0, NAN), 0.0);
}

TEST(RunReport, DownloadVerifiedRule) {
    struct Case {
        bool verified;
        std::optional<bool> sender_ok;
        const char* want;
    } cases[] = {
        {true, std::nullopt, "\"verified\": true"},
        {true, false, "\"verified\": true"},
        {false, false, "\"verified\": false"},
        {false, true, "\"verified\": null"},
        {false, std::nullopt, "\"verified\": null"},
    };
    for (const auto& c : cases) {
        RunReport r = new_run_report("cp", "download");
        ReceiverReport rr;
        rr.bytes = 4'000'000;
        rr.resumed_bytes = 1'000'000;
        rr.seconds = 3;
        rr.lanes = 4;
        rr.verified = c.verified;
        rr.sender_ok = c.sender_ok;
        fill_report_from_receiver(r, rr);
        EXPECT_EQ(r.goodput_mbps, 8.0);
        EXPECT_EQ(r.lanes, 4u);
        std::string text = run_report_json(r);
        // The top-level key comes before the receiver's own record.
        auto top = text.find("\"verified\"");
        EXPECT_EQ(text.substr(top, std::string(c.want).size()), c.want);
        EXPECT_NE(text.find("\"receiver\": {\n    \"name\": \"\""), std::string::npos);
    }
}

TEST(RunReport, StreamsAndIdenticalFile) {
    RunReport r = new_run_report("cp", "upload");
    fill_report_from_streams(r, "SSH x2", "host.example", {2, 100, 0, 0.5, std::nullopt});
    EXPECT_EQ(r.transport_label, "Ostrand protocol (SSH x2)");
    EXPECT_EQ(r.peer, "host.example");
    EXPECT_EQ(r.goodput_mbps, 100 * 8 / 0.5 / 1e6);
    EXPECT_NE(run_report_json(r).find(R"("streams": {
    "streams": 2,
    "bytes": 100,
    "resumed_bytes": 0,
    "seconds": 0.5,
    "verified": null
  }
})"),
              std::string::npos);

    RunReport same = new_run_report("cp", "upload");
    fill_report_identical(same, 42);
    EXPECT_EQ(same.bytes, 42u);
    EXPECT_EQ(same.resumed_bytes, 42u);
    EXPECT_EQ(same.verified, true);
    EXPECT_TRUE(same.transport.empty());
}

TEST(RunReport, WriteFileAndItsErrors) {
    char dir[] = "/tmp/ostrand-report-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::filesystem::path path = std::filesystem::path(dir) / "run.json";
    {
        std::ofstream old(path);
        old << std::string(5000, 'x');  // a longer old file is truncated
    }
    RunReport r = new_run_report("get", "download");
    ASSERT_TRUE(write_run_summary(r, path));
    std::stringstream got;
    got << std::ifstream(path).rdbuf();
    EXPECT_EQ(got.str(), kFreshReport);

    auto bad = write_run_summary(r, std::filesystem::path(dir) / "missing" / "run.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(),
              fmt::format("cannot write {}/missing/run.json: No such file or directory (os error 2)", dir));
    EXPECT_EQ(bad.error().os_errno(), ENOENT);

    // A full device: the system's error alone, no context.
    if (::access("/dev/full", W_OK) == 0) {
        auto full = write_run_summary(r, "/dev/full");
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().chain_text(), "No space left on device (os error 28)");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrand
