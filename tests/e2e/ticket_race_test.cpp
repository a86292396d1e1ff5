// The automatic race of cp --ticket with the copy and the test server inside a network namespace
// of their own, where a routing rule can refuse UDP at any moment: UDP open, UDP refused from the
// start, and UDP cut while it carries the copy (the race of a version-1 ticket, and the
// probe-first road of a version-2 download).

#include <fcntl.h>
#include <sched.h>

#include "e2e/ticket_fixture.hpp"
#include "proto/own_names.hpp"
#include "support/test_bytes.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

const char* const kStartNotice = "ostrand: Connected over HTTPS. Checking for a faster route\n";
const char* const kSwitchNotice = "ostrand: Switched to Ostrand (UDP)\n";
const char* const kFallbackNotice = "ostrand: Ostrand (UDP) stopped working. Continuing over HTTPS\n";

// The test's thread, and so the test server and every copy it starts, live in a namespace with
// loopback only. The routing rules are laid out so that one more rule refuses UDP while TCP
// passes.
class TicketRace : public TicketRun {
protected:
    void SetUp() override {
        if (!can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
        ns_ = "ostrc" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("ip netns add " + ns_).c_str()), 0);
        made_ = true;
        ASSERT_EQ(std::system(("ip netns exec " + ns_ +
                               " sh -c 'ip link set lo up && ip rule add pref 100 table local && ip rule del pref 0'")
                                  .c_str()),
                  0);
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
        ASSERT_TRUE(entered_);
        TicketRun::SetUp();
        capabilities({"ticket-https", "data-probe", "route-handoff"});
    }
    ~TicketRace() override {
        if (entered_) (void)::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
        if (made_) (void)std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    }

    // Refuses every UDP datagram from now on, in both directions; TCP goes on.
    void refuse_udp() {
        ASSERT_EQ(std::system(("ip netns exec " + ns_ + " ip rule add pref 10 ipproto udp prohibit").c_str()), 0);
    }

    // Waits (up to `limit`) for a resume record anywhere below `dir` whose first range holds at
    // least `prefix` bytes: the direct route has moved that much and written it down. The server
    // counts an upload's parts of 8 MiB as held only when a record covers them whole, so a record
    // that merely exists could leave HTTPS the whole file.
    static bool wait_for_record(const fs::path& dir, std::uint64_t prefix, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (!name.ends_with(".resume") || !ostrand::is_own_name(name)) continue;
                const json rec = json::parse(slurp(it->path()), nullptr, false);
                if (rec.is_discarded() || !rec.contains("ranges") || !rec["ranges"].is_array() || rec["ranges"].empty())
                    continue;
                const json& first = rec["ranges"][0];
                if (first.size() == 2 && first[0] == 0 && first[1].is_number_unsigned() &&
                    first[1].get<std::uint64_t>() >= prefix)
                    return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    json routes_of(const fs::path& report) { return json::parse(slurp(report))["routes"]; }
    std::uint64_t resumed_of(const fs::path& report) {
        return json::parse(slurp(report))["resumed_bytes"].get<std::uint64_t>();
    }

    std::string ns_;
    bool made_ = false;
    bool entered_ = false;
    int home_ = -1;
};

// Whether the copy's notices are the ones expected: each of `shown` present, each of `absent` not.
void expect_notices(const std::string& err, const std::vector<const char*>& shown,
                    const std::vector<const char*>& absent) {
    for (const char* n : shown) EXPECT_NE(err.find(n), std::string::npos) << "missing " << n << err;
    for (const char* n : absent) EXPECT_EQ(err.find(n), std::string::npos) << "unexpected " << n << err;
}

// Large enough for the race (at least 64 MiB to move); loopback moves it in seconds either way.
constexpr std::size_t kRaceSize = 70'000'000;
// Two of the server's upload parts: the cut leaves both routes something to move.
constexpr std::uint64_t kCutAfter = 16ull << 20;

TEST_F(TicketRace, UdpOpenThenRefused) {
    const std::string data = random_bytes(kRaceSize, 21);
    write(store() / "out" / "big.bin", data);
    write(local() / "big.bin", data);
    struct Case {
        std::string name;
        bool refused;
        bool tcp;
        json routes;
        std::vector<const char*> shown, absent;
    };
    const Case cases[] = {
        {"udp open", false, false, json::array({"udp"}), {}, {kStartNotice, kSwitchNotice, kFallbackNotice}},
        {"udp refused, no tcp port", true, false, json::array({"https"}), {kStartNotice}, {kSwitchNotice, kFallbackNotice}},
        {"udp refused, tcp port named", true, true, json::array({"tcp"}), {}, {kStartNotice, "Switched to", kFallbackNotice}},
    };
    int n = 0;
    bool refused = false;
    for (const auto& c : cases) {
        if (c.refused && !refused) {
            refuse_udp();
            refused = true;
        }
        for (std::string way : {"download", "upload"}) {
            SCOPED_TRACE(c.name + ", " + way);
            const bool up = way == "upload";
            fs::remove_all(dl());
            fs::create_directories(dl());
            fs::remove_all(store() / "up");
            const fs::path rep = tmp_ / ("r" + std::to_string(n) + way + ".json");
            const std::string t = ticket({{"v", 1}, {"d", way}, {"n", up ? "up/big.bin" : "out/big.bin"}, {"tcp", c.tcp}});
            server_->clear_log();
            auto r = cp(t, {"--json", rep.string(), up ? (local() / "big.bin").string() : dl().string() + "/"});
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_TRUE(slurp(up ? store() / "up" / "big.bin" : dl() / "big.bin") == data);
            EXPECT_EQ(routes_of(rep), c.routes);
            expect_notices(r.err, c.shown, c.absent);
            EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/stop").empty());
            EXPECT_EQ(hidden_files(up ? store() / "up" : dl()), std::vector<std::string>{});
        }
        ++n;
    }
}

// UDP carries the copy until a routing rule cuts it: the direct route fails, HTTPS takes over
// (for one file, from the part file UDP filled) and the copy ends whole.
TEST_F(TicketRace, UdpCutMidwayFallsBackToHttps) {
    const std::string data = random_bytes(kRaceSize, 22);
    write(store() / "out" / "big.bin", data);
    write(local() / "big.bin", data);
    struct Case {
        std::string name;
        json mint;
        std::string target;
        fs::path result;
        std::vector<const char*> shown;
        bool one_file;  // HTTPS goes on in the part file UDP filled
        fs::path watch;  // where the receiving side writes its part record
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        // The race: the first probe answers, so UDP starts without a notice.
        {"v1 race",
         {{"v", 1}, {"d", "download"}, {"n", "out/big.bin"}, {"tcp", false}, {"rate", 8'000'000}},
         dl().string() + "/",
         dl() / "big.bin",
         {kFallbackNotice},
         true,
         dl(),
         {}},
        // The same upward: the sender holds UDP to 64 Mbit/s so that the cut finds it busy.
        {"v1 race upload",
         {{"v", 1}, {"d", "upload"}, {"n", "up/big.bin"}, {"tcp", false}},
         (local() / "big.bin").string(),
         store() / "up" / "big.bin",
         {kFallbackNotice},
         true,
         store(),
         {"--max-rate", "64m"}},
        // Probe first: any failure of the direct route hands the copy to HTTPS.
        {"v2 probe first",
         {{"v", 2}, {"d", "download"}, {"n", "out"}, {"tcp", false}, {"rate", 8'000'000}},
         (dl() / "out").string(),
         dl() / "out" / "big.bin",
         {kStartNotice, kSwitchNotice, kFallbackNotice},
         false,
         dl(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path rep = tmp_ / (c.name + ".json");
        std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--retry-max", "1",
                                      "--json", rep.string(), "--ticket", ticket(c.mint)};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.push_back(c.target);
        Proc p(argv, env());
        ASSERT_TRUE(wait_for_record(c.watch, kCutAfter, 60s)) << p.err();
        refuse_udp();
        auto rc = p.wait(120s);
        ASSERT_TRUE(rc) << p.err();
        ASSERT_EQ(*rc, 0) << p.err();
        EXPECT_EQ(routes_of(rep), json::array({"udp", "https"}));
        EXPECT_EQ(resumed_of(rep), 0u) << "what UDP moved before the cut was moved by this copy";
        expect_notices(p.err(), c.shown, {});
        EXPECT_TRUE(slurp(c.result) == data);
        if (c.one_file) {
            // HTTPS moved only what UDP had not, and nothing of the front.
            std::uint64_t https = 0;
            for (const auto& r : server_->log()) {
                if (r["method"] == "PUT") https += r["body_size"].get<std::uint64_t>();
                if (r["path"] != "/api/v1/transfers/ticket/content") continue;
                const std::string range = testserver::logged_header(r, "range").value_or("");
                EXPECT_FALSE(range.starts_with("bytes=0-")) << range;
                std::uint64_t a = 0, b = 0;
                ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lu-%lu", &a, &b), 2) << range;
                https += b + 1 - a;
            }
            EXPECT_GT(https, 0u);
            EXPECT_LT(https, data.size());
        }
        // A folder finished over HTTPS drops the part folder the direct route had begun.
        EXPECT_EQ(hidden_files(c.watch), std::vector<std::string>{});
        ASSERT_EQ(std::system(("ip netns exec " + ns_ + " ip rule del pref 10").c_str()), 0);
        fs::remove_all(dl());
        fs::create_directories(dl());
        server_->clear_log();
    }
}

}  // namespace
}  // namespace e2e
