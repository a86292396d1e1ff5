/*
 * Checks the functions that turn a machine's files and environment variables into numbers and
 * answers. The two line parsers get literal strings, while the number reader, the region lookup,
 * the processor probe and the container check work on fixtures below a temporary folder, so the
 * expected values can be exact. The tables lean towards odd input, because these functions are
 * expected to answer it with an empty value or a fallback. Loops that write fixture files make a
 * new folder for each case, so files from one case cannot reach the next.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "speedcheck/container.hpp"
#include "speedcheck/probes.hpp"

namespace ostrand::speedcheck {
namespace {

using testing::fixture_machine;
using testing::TempDir;

// A value counts units of 1024 bytes even when no "kB" follows, so "+2" gives 2048. The largest
// value that fits is 2^54 - 1, which becomes 2^64 - 1024. One more would reach 2^64 and wrap to 0,
// so it has to give no value.
TEST(SpeedCheckProbes, MeminfoBytes) {
    const std::string text =
        "MemTotal:       16384 kB\nMemFreeish: 1 kB\nMemFree:\t 7 kB\nBig: 18014398509481984 kB\n"
        "Edge: 18014398509481983 kB\nWord: many kB\nPlus: +2\nMemTotal: 1 kB\n";
    EXPECT_EQ(meminfo_bytes(text, "MemTotal"), 16384u * 1024);  // the first line wins
    EXPECT_EQ(meminfo_bytes(text, "MemFree"), 7u * 1024);       // "MemFreeish" is another key
    EXPECT_EQ(meminfo_bytes(text, "Big"), std::nullopt);        // 2^54 kB would overflow
    EXPECT_EQ(meminfo_bytes(text, "Edge"), 18014398509481983ull * 1024);
    EXPECT_EQ(meminfo_bytes(text, "Word"), std::nullopt);
    EXPECT_EQ(meminfo_bytes(text, "Plus"), 2048u);
    EXPECT_EQ(meminfo_bytes(text, "Missing"), std::nullopt);
}

TEST(SpeedCheckProbes, RouteLines) {
    using Route = std::optional<std::pair<std::uint32_t, std::string>>;
    struct Case {
        const char* line;
        Route want;
    };
    // The wanted pair holds the metric, which is the seventh field, and then the interface name. A
    // metric that is no number or needs more than 32 bits does not drop the route; it becomes
    // 4294967295, the largest possible. The flags are stricter: "zz" drops the line, and so does
    // 0002, which lacks the lowest bit.
    for (const Case& c : {
             Case{"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0", Route{{100, "eth0"}}},
             Case{"eth0 00000000 0 +3 0 0 7", Route{{7, "eth0"}}},
             Case{"eth0 00000000 0 0003 0 0 x", Route{{4294967295u, "eth0"}}},
             Case{"eth0 00000000 0 0003 0 0 4294967296", Route{{4294967295u, "eth0"}}},
             Case{"eth0 00000000 0 0002 0 0 1", Route{}},  // down
             Case{"eth0 0000FEA9 0 0003 0 0 1", Route{}},  // not a default route
             Case{".. 00000000 0 0003 0 0 1", Route{}},
             Case{"a/b 00000000 0 0003 0 0 1", Route{}},
             Case{"eth0 00000000 0 zz 0 0 1", Route{}},
             Case{"eth0 00000000 0 0003 0 0", Route{}},  // six fields
         }) {
        EXPECT_EQ(parse_route_line(c.line), c.want) << c.line;
    }
}

TEST(SpeedCheckProbes, NumberFilesAndRegion) {
    TempDir dir;
    auto file = [&](const std::string& name, const std::string& text) {
        testing::write_file(dir.path() / name, text);
        return dir.path() / name;
    };
    // White space around the number and a leading plus are accepted, a minus is not.
    // 18446744073709551616 is 2^64, one more than 64 bits can hold, so it must give no value and
    // not 0.
    EXPECT_EQ(read_number_file(file("a", " 212992\n")), 212992u);
    EXPECT_EQ(read_number_file(file("b", "+5")), 5u);
    EXPECT_EQ(read_number_file(file("c", "-5")), std::nullopt);
    EXPECT_EQ(read_number_file(file("d", "")), std::nullopt);
    EXPECT_EQ(read_number_file(file("e", "18446744073709551616")), std::nullopt);
    EXPECT_EQ(read_number_file(file("f", std::string("12\xff", 3))), std::nullopt);  // not text
    EXPECT_EQ(read_number_file(dir.path() / "missing"), std::nullopt);

    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> want;
    };
    // AWS_REGION decides as soon as it is set: when it is blank there is no region, even though
    // AWS_DEFAULT_REGION holds a good one. The second variable counts only when the first is
    // absent, and its value is trimmed.
    for (const Case& c : {Case{Env{{"AWS_REGION", "  "}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, std::nullopt},
                          Case{Env{{"AWS_DEFAULT_REGION", " eu-west-1 "}}, "eu-west-1"},
                          Case{Env{{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "x"}}, "us-east-2"},
                          Case{Env{}, std::nullopt}}) {
        EXPECT_EQ(cloud_region(fixture_machine(dir.path(), {}, c.env)), c.want);
    }
}

TEST(SpeedCheckProbes, ProcessorFacts) {
    struct Case {
        const char* cpuinfo;
        std::uint32_t cores;
        const char* model;
    };
    // Runs of spaces inside a model name shrink to one space, and the ends are trimmed. Each table
    // entry that expects 3 cores has no lower-case "processor" line to count.
    for (const Case& c : {
             Case{"processor\t: 0\nmodel name\t:  Example   CPU  4000 \nprocessor\t: 1\n", 2, "Example CPU 4000"},
             // Capital P counts no cores (the machine's own count stands in); the key ignores case.
             Case{"Processor\t: 0\nModel Name\t: X\n", 3, "X"},
             // An empty value does not count; later keys are tried in order.
             Case{"model name\t:\nHardware\t: Board\nmodel\t: 85\n", 3, "Board"},
             Case{"cpu model\t: Mips\n", 3, "Mips"},
             Case{"", 3, "Unknown processor"},
         }) {
        TempDir dir;
        auto p = probe_processor(fixture_machine(dir.path(), {{"/proc/cpuinfo", c.cpuinfo}}));
        EXPECT_EQ(p.cores, c.cores) << c.cpuinfo;
        EXPECT_EQ(p.model, c.model) << c.cpuinfo;
    }
    struct Load {
        const char* loadavg;
        std::optional<double> percent;
    };
    // The load is the first number of loadavg divided by the four cores, as a percentage: 0.50 / 4
    // gives 12.5. Many number parsers accept "nan", so it has its own case.
    for (const Load& l : {Load{"0.50 0.4 0.3 1/2 3\n", 12.5}, Load{"2.80 1 1", 70.0}, Load{"nan 1 1", std::nullopt},
                          Load{"x", std::nullopt}, Load{"", std::nullopt}}) {
        TempDir dir;
        auto p = probe_processor(fixture_machine(
            dir.path(), {{"/proc/cpuinfo", "processor : 0\nprocessor : 1\nprocessor : 2\nprocessor : 3\n"},
                         {"/proc/loadavg", l.loadavg}}));
        // The doubles are compared exactly, so 2.80 on four cores must come out as 70.0 without a
        // rounding error.
        EXPECT_EQ(p.load_percent, l.percent) << l.loadavg;
    }
}

TEST(SpeedCheckProbes, ContainerMarkers) {
    struct Case {
        std::map<std::string, std::string> files;
        bool container;
    };
    // Either marker file is enough, even when it is empty. The cgroup words may be in either of
    // the two /proc files, and the bare root path "0::/" does not count as a container.
    for (const Case& c : {
             Case{{}, false},
             Case{{{"/.dockerenv", ""}}, true},
             Case{{{"/run/.containerenv", ""}}, true},
             Case{{{"/proc/1/cgroup", "0::/\n"}, {"/proc/self/cgroup", "0::/\n"}}, false},
             Case{{{"/proc/1/cgroup", "0::/docker\n12:cpu:kubepods\n"}}, false},  // the words need both slashes
             Case{{{"/proc/self/cgroup", "0::/kubepods/besteffort/pod1/c\n"}}, true},
             Case{{{"/proc/1/cgroup", "1:name=systemd:/lxc/web\n"}}, true},
             Case{{{"/proc/1/cgroup", "0::/system.slice/containerd/x\n"}}, true},
         }) {
        TempDir dir;
        EXPECT_EQ(detect_container(fixture_machine(dir.path(), c.files)), c.container);
    }
    // An unreadable first file does not stop the second from being read.
    TempDir dir;
    auto m = fixture_machine(dir.path(), {{"/proc/self/cgroup", "0::/docker/abc\n"}});
    // This path exists but cannot be read, which differs from the missing files in the table
    // above.
    std::filesystem::create_directories(dir.path() / "proc/1/cgroup");  // a folder cannot be read as text
    EXPECT_TRUE(detect_container(m));
}

}  // namespace
}  // namespace ostrand::speedcheck
