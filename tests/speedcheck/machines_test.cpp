// Whole speed-check runs on small fixture machines: the network card, UDP limits, container
// markers and processor facts as the kernel files of each machine say.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "speedcheck/run.hpp"

namespace ostrand::speedcheck {
namespace {

using Files = std::map<std::string, std::string>;

const std::string kRouteHead = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
std::string route(const std::string& iface, const std::string& flags, const std::string& metric) {
    return iface + "\t00000000\t0102A8C0\t" + flags + "\t0\t0\t" + metric + "\t00000000\t0\t0\t0\n";
}

// A bare-metal server with one card: the pieces every case starts from.
Files server(const std::string& speed, const std::string& rmem) {
    return {
        {"/proc/net/route", kRouteHead + route("eth0", "0003", "100")},
        {"/sys/class/net/eth0/uevent", "INTERFACE=eth0\nIFINDEX=2\n"},
        {"/sys/class/net/eth0/speed", speed + "\n"},
        {"/sys/class/net/eth0/mtu", "9000\n"},
        {"/proc/sys/net/core/rmem_max", rmem + "\n"},
        {"/proc/sys/net/core/wmem_max", "212992\n"},
        {"/proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         100 kB\nMemAvailable:    8192000 kB\n"},
        {"/proc/self/status", "Name:\tostrand\nVmRSS:\t    5120 kB\n"},
        {"/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\n"},
        {"/proc/loadavg", "0.50 0.40 0.30 1/100 1234\n"},
        {"/proc/1/cgroup", "0::/init.scope\n"},
        {"/proc/self/cgroup", "0::/user.slice/user-0.slice\n"},
    };
}

Files with(Files f, const Files& changes, const std::vector<std::string>& removed = {}) {
    for (const auto& r : removed) f.erase(r);
    for (const auto& [k, v] : changes) f[k] = v;
    return f;
}

const char* kMeasuredCard = "This is the speed the network card reported. It is not the speed of a transfer.";
const char* kContainerCard = "This server runs in a container, so its network card is virtual and has no link speed.";
const char* kCloudCard =
    "This machine's network card is virtual and did not report a link speed. That is normal on a cloud server. The "
    "card speed is not a limit we can name.";

struct Machine_ {
    const char* name;
    Files files;
    bool folder_exists;
    std::optional<std::uint64_t> link;  // the Network row, when there is one
    Answer host_network;
    const char* card_note;
    std::vector<std::string> findings;  // ids, in order
    PartKind limit;
    const char* folder_note_has;
};

TEST(SpeedCheckMachines, FixtureMachines) {
    const std::vector<Machine_> machines = {
        {"10 GbE", server("10000", "212992"), false, 10'000'000'000, Answer::Yes, kMeasuredCard,
         {"udp-buffers", "not-measured-folder-1"}, PartKind::Processor, "does not exist on this server"},
        {"1 GbE", server("1000", "212992"), true, 1'000'000'000, Answer::Yes, kMeasuredCard,
         {"not-measured-folder-1"}, PartKind::Network, "This check does not measure disks, so nothing was written to "},
        {"Docker bridge",
         with(server("10000", "212992"), {{"/sys/class/net/eth0/uevent", "INTERFACE=eth0\nDEVTYPE=veth\n"},
                                          {"/.dockerenv", ""}}),
         false, std::nullopt, Answer::No, kContainerCard, {"udp-buffers", "not-measured-folder-1", "docker-bridge"},
         PartKind::Processor, "does not exist inside the Ostrand container"},
        {"bridge card reporting a speed", with(server("10000", "16777216"), {{"/sys/class/net/eth0/uevent", "DEVTYPE=bridge\n"}}),
         true, std::nullopt, Answer::No, kContainerCard, {"docker-bridge", "not-measured-folder-1"},
         PartKind::Processor, "does not measure disks"},
        {"kubepods cgroup", with(server("10000", "16777216"), {{"/proc/self/cgroup", "0::/kubepods/besteffort/pod1/c\n"}},
                                 {"/proc/1/cgroup", "/sys/class/net/eth0/speed"}),
         false, std::nullopt, Answer::No, kContainerCard, {"not-measured-folder-1", "docker-bridge"},
         PartKind::Processor, "does not exist inside the Ostrand container"},
        {"speed -1", server("-1", "8388608"), true, std::nullopt, Answer::Yes, kCloudCard, {"not-measured-folder-1"},
         PartKind::Processor, "does not measure disks"},
        {"speed -1, no uevent", with(server("-1", "8388607"), {}, {"/sys/class/net/eth0/uevent"}), true, std::nullopt,
         Answer::NotMeasured, kCloudCard, {"udp-buffers", "not-measured-folder-1"}, PartKind::Processor,
         "does not measure disks"},
        {"route metrics, down routes, odd names",
         with(server("100", "16777216"),
              {{"/proc/net/route", kRouteHead + route("eth0", "0003", "100") + route("down0", "0002", "0") +
                                       route("..", "0003", "0") + route("a/b", "0003", "0") +
                                       route("eth1", "0003", "50") + route("eth2", "0003", "50") +
                                       route("bad", "0003", "x")},
               {"/sys/class/net/eth1/speed", "2500\n"},
               {"/sys/class/net/eth1/uevent", "INTERFACE=eth1\n"},
               {"/sys/class/net/eth1/mtu", "1500\n"},
               {"/sys/class/net/eth2/speed", "40000\n"},
               {"/sys/class/net/down0/speed", "1\n"},
               {"/sys/class/net/../speed", "2\n"}}),
         true, 2'500'000'000, Answer::Yes, kMeasuredCard, {"not-measured-folder-1"}, PartKind::Network,
         "does not measure disks"},
        {"empty root", {}, true, std::nullopt, Answer::NotMeasured, kCloudCard, {"not-measured-folder-1"},
         PartKind::Processor, "(a disk test would need 1.6 GB free there)."},
    };
    for (const auto& mc : machines) {
        SCOPED_TRACE(mc.name);
        testing::TempDir dir;
        auto root = dir.path() / "root";
        std::filesystem::create_directories(root);
        Machine m = testing::fixture_machine(root, mc.files);
        auto folder = dir.path() / (mc.folder_exists ? "data" : "missing");
        if (mc.folder_exists) std::filesystem::create_directories(folder);

        SpeedCheckInput in;
        in.locations = {CheckLocation{"folder-1", "data", folder, "root", {}, {}}};
        in.test_size = 512ull << 20;
        in.threads = 4;
        auto r = run_speed_check(in, {}, m);

        EXPECT_EQ(r.network.link_speed_known, mc.link.has_value());
        ASSERT_FALSE(r.receive_parts.empty());
        bool network_row = r.receive_parts.front().kind == PartKind::Network;
        EXPECT_EQ(network_row, mc.link.has_value());
        if (mc.link) {
            EXPECT_EQ(r.network.link_speed, *mc.link);
            EXPECT_EQ(r.receive_parts.front().value, mc.link);
            EXPECT_EQ(r.send_parts.front().value, mc.link);
        }
        EXPECT_EQ(r.network.uses_host_network, mc.host_network);
        EXPECT_EQ(r.network.card_note, mc.card_note);
        std::vector<std::string> ids;
        for (const auto& f : r.findings) ids.push_back(f.id);
        EXPECT_EQ(ids, mc.findings);
        EXPECT_EQ(r.limiting_part, mc.limit);
        // An empty root knows no model and counts the processors the system reports.
        EXPECT_EQ(r.processor_model, mc.files.empty() ? "Unknown processor" : "Test CPU");
        EXPECT_EQ(r.cores, mc.files.empty() ? 3u : 4u);
        ASSERT_EQ(r.locations.size(), 1u);
        EXPECT_NE(r.locations[0].skip_note.value_or("").find(mc.folder_note_has), std::string::npos)
            << r.locations[0].skip_note.value_or("");
        // Only the processor (and a usable card) can carry a value: no folder is ever written.
        EXPECT_FALSE(r.receive_parts.back().value);
        EXPECT_EQ(r.receive_parts.back().note, r.locations[0].skip_note);
    }
}

TEST(SpeedCheckMachines, TenGigabitServerInFull) {
    testing::TempDir dir;
    Machine m = testing::fixture_machine(dir.path(), server("10000", "212992"));
    SpeedCheckInput in;
    in.threads = 4;
    std::vector<std::pair<int, std::string>> progress;
    auto r = run_speed_check(in, [&](std::uint8_t p, const std::string& s) { progress.emplace_back(p, s); }, m);

    EXPECT_EQ(r.memory_total, 16384000ull * 1024);
    EXPECT_EQ(r.memory_available, 8192000ull * 1024);
    EXPECT_EQ(r.memory_used_by_self, 5120u * 1024);
    EXPECT_EQ(r.network.mtu, 9000u);
    EXPECT_EQ(r.network.udp_receive_limit, 212992u);
    EXPECT_EQ(r.network.udp_send_limit, 212992u);
    EXPECT_EQ(r.cores, 4u);
    EXPECT_EQ(r.load_percent, 12.5);
    EXPECT_EQ(r.processor_model, "Test CPU");
    EXPECT_EQ(r.can_receive, 4 * testing::kFakeThreadRate);
    EXPECT_EQ(r.can_send, 4 * testing::kFakeThreadRate);
    EXPECT_EQ(r.summary,
              "This server can receive at about 4 Gbit/s. The limit is the processor (Test CPU), which can encrypt "
              "and check about 4 Gbit/s.");
    EXPECT_EQ(r.advice, "Use a server with more or faster processor cores to go faster.");

    ASSERT_EQ(r.findings.size(), 1u);
    const Finding& f = r.findings[0];
    EXPECT_EQ(f.id, "udp-buffers");
    EXPECT_EQ(f.severity, "warning");
    EXPECT_EQ(f.text, "The system limits a UDP buffer to 213.0 kB, which is too small to pass 1 Gbit/s.");
    EXPECT_EQ(f.fix_command, "sysctl -w net.core.rmem_max=16777216 && sysctl -w net.core.wmem_max=16777216");
    EXPECT_TRUE(f.fix_note && f.fix_note->starts_with("Run this as an administrator on the host"));
    EXPECT_TRUE(f.more.ends_with("#udp-buffers"));

    // No locations: both the staging and the storage row say why.
    EXPECT_EQ(r.receive_parts[2].note, "No staging location was given, so it was not measured.");
    EXPECT_EQ(r.receive_parts[3].note, "No storage location was given, so it was not measured.");
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                            {0, "Starting"}, {5, "Network and memory"}, {30, "Processor"}, {100, "Done"}}));
}

}  // namespace
}  // namespace ostrand::speedcheck
