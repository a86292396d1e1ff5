#include <cmath>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session/path_memory.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ostrand::testing::slurp;

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        for (auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class PathMemory : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrand-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        env.set("XDG_STATE_HOME", dir.c_str());
    }
    void TearDown() override { fs::remove_all(dir); }
    static RemoteSpec listener(const char* addr) {
        return ListenerRemote{*SockAddr::parse(addr), Key32{}};
    }
    fs::path dir;
    ScopedEnv env;
};

TEST_F(PathMemory, StateFolderTable) {
    struct Case {
        const char* xdg;
        const char* local;
        const char* home;
        std::optional<std::string> want;
    } cases[] = {
        {"/x", "/l", "/h", "/x/ostrand"},
        {"", "/l", "/h", "/l/ostrand"},
        {nullptr, "/l", "/h", "/l/ostrand"},
        {nullptr, nullptr, "/h", "/h/.local/state/ostrand"},
        {"", "", "", std::nullopt},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        env.set("XDG_STATE_HOME", c.xdg);
        env.set("LOCALAPPDATA", c.local);
        env.set("HOME", c.home);
        auto got = state_dir();
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want)
            << (c.xdg ? c.xdg : "-") << " " << (c.local ? c.local : "-");
    }
}

TEST_F(PathMemory, RouteKeys) {
    SshRemote ssh{"User@Host.Example", "Host.Example", ".", {.notices = stderr_notices()}};
    EXPECT_EQ(route_key(ssh), "ssh:user@host.example");
    SshRemote lower{"user@host.example", "host.example", "/x", {.notices = stderr_notices()}};
    EXPECT_EQ(route_key(lower), route_key(ssh));
    ssh.settings.udp_host = "Lab-Net";
    EXPECT_EQ(route_key(ssh), "ssh:user@host.example:lab-net");
    EXPECT_EQ(route_key(listener("[::1]:47710")), "udp:[::1]:47710");
    DirectEndpoint direct{{1, 2}, *SockAddr::parse("127.0.0.1:9"), std::nullopt, Key32{}};
    EXPECT_EQ(route_key(direct), "udp:127.0.0.1:9");
}

TEST_F(PathMemory, SaveAndLoadRoundTrip) {
    fs::path state = dir / "ostrand";
    ASSERT_TRUE(save_path_record_in(state, "udp:127.0.0.1:47710", 1.5e9, 0.25, 8, 1700000000));
    ASSERT_TRUE(save_path_record_in(state, "ssh:user@host", 12500000, 0, 4, 1700000100));
    ASSERT_TRUE(save_path_record_in(state, "ssh:user@host", 25000000, 0.5, 4, 1700000200));
    EXPECT_EQ(slurp(state / "paths.json"), R"({
  "ssh:user@host": {
    "rate": 25000000.0,
    "min_rtt_ms": 0.5,
    "lanes": 4,
    "updated": 1700000200,
    "runs": 2
  },
  "udp:127.0.0.1:47710": {
    "rate": 1500000000.0,
    "min_rtt_ms": 0.25,
    "lanes": 8,
    "updated": 1700000000,
    "runs": 1
  }
})");
    PathHistory h = load_path_history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h["ssh:user@host"], (PathRecord{25000000, 0.5, 4, 1700000200, 2, {}, {}}));
    EXPECT_EQ(h["udp:127.0.0.1:47710"], (PathRecord{1.5e9, 0.25, 8, 1700000000, 1, {}, {}}));
    EXPECT_EQ(path_history_json({}), "{}");

    // No rate, or not a number: nothing is written.
    fs::path other = dir / "other";
    EXPECT_TRUE(save_path_record_in(other, "k", 0, 1, 1, 1));
    EXPECT_TRUE(save_path_record_in(other, "k", NAN, 1, 1, 1));
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(PathMemory, SavesThroughTheStateFolder) {
    save_path_history(listener("127.0.0.1:5"), 1e6, 1.5, 2);
    PathHistory h = load_path_history_in(dir / "ostrand");
    ASSERT_EQ(h.count("udp:127.0.0.1:5"), 1u);
    EXPECT_EQ(h["udp:127.0.0.1:5"].lanes, 2u);
    EXPECT_GT(h["udp:127.0.0.1:5"].updated, 1700000000u);
    // A save that cannot work is dropped quietly.
    std::ofstream(dir / "file") << "x";
    env.set("XDG_STATE_HOME", (dir / "file").c_str());
    save_path_history(listener("127.0.0.1:5"), 1e6, 1.5, 2);
    EXPECT_TRUE(load_path_history().empty());
}

TEST_F(PathMemory, UnreadableFilesGiveAnEmptyHistory) {
    const std::string good = R"({"k": {"rate": 1.5, "min_rtt_ms": 2, "lanes": 4, "updated": 5, "runs": 1}})";
    struct Case {
        std::string text;
        std::size_t entries;  // 0 for every file that cannot be read
    } cases[] = {
        {good, 1},
        {"  " + good + "\n", 1},
        {R"({"k": [1.5, 2.0, 4, 5, 1]})", 1},
        {R"({"k": {"rate": 1, "min_rtt_ms": 2, "lanes": 4, "updated": 5, "runs": 1, "x": [1]}})", 1},
        {"{}", 0},
        {good + "x", 0},
        {R"({"k": {"rate": 1.5, "min_rtt_ms": 2, "lanes": 4, "updated": 5}})", 0},
        {R"({"k": {"rate": 1.5, "rate": 1.5, "min_rtt_ms": 2, "lanes": 4, "updated": 5, "runs": 1}})", 0},
        {R"({"k": {"rate": 1.5, "min_rtt_ms": 2, "lanes": -4, "updated": 5, "runs": 1}})", 0},
        {R"({"k": {"rate": "1", "min_rtt_ms": 2, "lanes": 4, "updated": 5, "runs": 1}})", 0},
        {R"({"k": {"rate": 1, "min_rtt_ms": 2, "lanes": 4, "updated": 5, "runs": 4294967296}})", 0},
        {R"({"k": [1.5, 2.0, 4, 5]})", 0},
        {"[]", 0},
        {"", 0},
    };
    fs::path state = dir / "ostrand";
    fs::create_directories(state);
    for (const auto& c : cases) {
        std::ofstream(state / "paths.json", std::ios::trunc) << c.text;
        PathHistory h = load_path_history();
        EXPECT_EQ(h.size(), c.entries) << c.text;
        EXPECT_EQ(h.count("k"), c.entries) << c.text;
    }
}

TEST_F(PathMemory, LinkedHistoryIsNotReadAndIsReplacedOnSave) {
    fs::path state = dir / "ostrand";
    fs::create_directories(state);
    fs::path target = dir / "planted.json";
    const std::string planted =
        R"({"udp:127.0.0.1:5": {"rate": 9e9, "min_rtt_ms": 0, "lanes": 8, "updated": 5, "runs": 1}})";
    std::ofstream(target) << planted;
    fs::create_symlink(target, state / "paths.json");
    EXPECT_TRUE(load_path_history().empty());

    ASSERT_TRUE(save_path_record_in(state, "udp:127.0.0.1:6", 1e6, 0, 1, 10));
    EXPECT_FALSE(fs::is_symlink(state / "paths.json"));
    EXPECT_EQ(slurp(target), planted);
    EXPECT_EQ(load_path_history().size(), 1u);
}

TEST_F(PathMemory, TuningTable) {
    constexpr std::uint64_t now = 1'800'000'000;
    auto rec = [](double rate, std::uint64_t updated) {
        return std::optional<PathRecord>(PathRecord{rate, 1, 4, updated, 1, {}, {}});
    };
    struct Case {
        const char* what;
        std::optional<PathRecord> record;
        RouteTuning in;
        std::uint64_t lanes;
        std::optional<double> expect;
        double start;
    } cases[] = {
        {"no record", std::nullopt, {std::nullopt, std::nullopt, 5e7, 2.5e6, false}, 4, std::nullopt, 2.5e6},
        {"fresh slow", rec(1e8, now), {std::nullopt, std::nullopt, 5e7, 2.5e6, false}, 4, 5e7, 5e7},
        {"user start rate", rec(1e8, now), {std::nullopt, std::nullopt, 5e7, 2.5e6, true}, 4, 5e7, 2.5e6},
        {"start rate kept when higher", rec(1e6, now), {std::nullopt, std::nullopt, 5e7, 2.5e6, false}, 4, 1e6, 2.5e6},
        {"exactly seven days", rec(1e8, now - 604800), {std::nullopt, std::nullopt, 1e9, 0, false}, 4, 1e8, 7.5e7},
        {"a second older", rec(1e8, now - 604801), {std::nullopt, std::nullopt, 1e9, 0, false}, 4, std::nullopt, 0},
        {"updated in the future", rec(1e8, now + 100), {std::nullopt, std::nullopt, 1e9, 0, false}, 4, 1e8, 7.5e7},
        {"rate zero", rec(0, now), {std::nullopt, std::nullopt, 1e9, 1, false}, 4, std::nullopt, 1},
        {"rate not a number", rec(NAN, now), {std::nullopt, std::nullopt, 1e9, 1, false}, 4, std::nullopt, 1},
        {"12 Gbit/s", rec(1.5e9, now), {std::nullopt, std::nullopt, 1e10, 0, false}, 4, 1.5e9, 1.125e9},
        {"above 12 Gbit/s", rec(1.5e9 + 1, now), {std::nullopt, std::nullopt, 1e10, 0, false}, 8, 1.5e9 + 1, 0.75 * (1.5e9 + 1)},
        {"20 Gbit/s", rec(2.5e9, now), {std::nullopt, std::nullopt, 1e10, 0, false}, 8, 2.5e9, 1.875e9},
        {"huge rate", rec(1e15, now), {std::nullopt, std::nullopt, 1e10, 0, false}, 8, 1e10, 1e10},
        {"user lanes", rec(2.5e9, now), {2, std::nullopt, 1e10, 0, false}, 2, 2.5e9, 1.875e9},
    };
    for (const auto& c : cases) {
        RouteTuning out = tune_from_record(c.record, now, c.in);
        EXPECT_EQ(out.lanes, c.lanes) << c.what;
        EXPECT_EQ(out.expect_rate, c.expect) << c.what;
        EXPECT_DOUBLE_EQ(out.start_rate, c.start) << c.what;
    }
}

TEST_F(PathMemory, SeedsTransferOptionsFromTheRoute) {
    struct Opts {
        std::optional<std::uint32_t> lanes;
        std::optional<double> expect_rate;
        double max_rate = 5e7;
        double start_rate = 2.5e6;
        bool start_rate_given = false;
    };
    RemoteSpec route = listener("127.0.0.1:47710");
    Opts fresh_default = seed_from_path_history(route, Opts{});
    EXPECT_EQ(fresh_default.lanes, 4u);
    EXPECT_FALSE(fresh_default.expect_rate);

    ASSERT_TRUE(save_path_record_in(dir / "ostrand", route_key(route), 1e8, 1, 4, unix_seconds_now()));
    Opts seeded = seed_from_path_history(route, Opts{});
    EXPECT_EQ(seeded.lanes, 4u);
    EXPECT_EQ(seeded.expect_rate, 5e7);
    EXPECT_EQ(seeded.start_rate, 5e7);

    // Another route is not affected.
    Opts other = seed_from_path_history(listener("127.0.0.1:47711"), Opts{});
    EXPECT_FALSE(other.expect_rate);
    EXPECT_EQ(other.start_rate, 2.5e6);
}

TEST_F(PathMemory, StartTransportTable) {
    const std::uint64_t now = 1'800'000'000;
    auto rec = [](std::optional<std::string> transport, std::optional<std::uint64_t> at) {
        PathRecord r;
        r.transport = std::move(transport);
        r.udp_unanswered = at;
        return std::optional<PathRecord>(r);
    };
    struct Case {
        const char* what;
        std::optional<PathRecord> record;
        StartTransport want;
    } cases[] = {
        {"no record", std::nullopt, {}},
        {"a record of rates only", PathRecord{1e6, 1, 4, now, 3, {}, {}}, {}},
        {"tcp a minute ago", rec("tcp", now - 60), {TransportKind::Tcp, 60}},
        {"ssh just now", rec("ssh", now), {TransportKind::Ssh, 0}},
        {"tcp just within the hour", rec("tcp", now - kUdpUnansweredSeconds + 1), {TransportKind::Tcp, kUdpUnansweredSeconds - 1}},
        {"an hour ago: UDP again", rec("tcp", now - kUdpUnansweredSeconds), {}},
        {"a stamp after now (a clock set back)", rec("tcp", now + 5), {}},
        {"a transport without its time", rec("tcp", std::nullopt), {}},
        {"a time without its transport", rec(std::nullopt, now), {}},
        {"udp named as the transport", rec("udp", now), {}},
        {"a transport this build does not know", rec("quic", now), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(start_transport(c.record, now), c.want) << c.what;
}

TEST_F(PathMemory, TransportSavedBesideTheRatesAndTakenOutWhenUdpAnswers) {
    fs::path state = dir / "ostrand";
    // UDP answering on a route that names no transport writes nothing.
    ASSERT_TRUE(save_transport_in(state, "ssh:h", TransportKind::Udp, 100));
    EXPECT_FALSE(fs::exists(state / "paths.json"));

    ASSERT_TRUE(save_path_record_in(state, "ssh:h", 2e6, 0.5, 4, 50));
    ASSERT_TRUE(save_transport_in(state, "ssh:h", TransportKind::Ssh, 100));
    ASSERT_TRUE(save_transport_in(state, "udp:127.0.0.1:9", TransportKind::Tcp, 200));
    EXPECT_EQ(slurp(state / "paths.json"), R"({
  "ssh:h": {
    "rate": 2000000.0,
    "min_rtt_ms": 0.5,
    "lanes": 4,
    "updated": 50,
    "runs": 1,
    "transport": "ssh",
    "udp_unanswered": 100
  },
  "udp:127.0.0.1:9": {
    "rate": 0.0,
    "min_rtt_ms": 0.0,
    "lanes": 0,
    "updated": 0,
    "runs": 0,
    "transport": "tcp",
    "udp_unanswered": 200
  }
})");
    // A later copy's rates keep the transport; a transport record alone tunes nothing.
    ASSERT_TRUE(save_path_record_in(state, "ssh:h", 3e6, 0.5, 4, 150));
    PathHistory h = load_path_history_in(state);
    EXPECT_EQ(h["ssh:h"].transport, std::optional<std::string>("ssh"));
    EXPECT_EQ(h["ssh:h"].rate, 3e6);
    EXPECT_FALSE(path_record_fresh(h["udp:127.0.0.1:9"], 200));

    ASSERT_TRUE(save_transport_in(state, "ssh:h", TransportKind::Udp, 300));
    h = load_path_history_in(state);
    EXPECT_EQ(h["ssh:h"], (PathRecord{3e6, 0.5, 4, 150, 2, {}, {}}));
    EXPECT_EQ(h["udp:127.0.0.1:9"].transport, std::optional<std::string>("tcp"));
}

TEST_F(PathMemory, TransportForTheRouteThroughTheStateFolder) {
    RemoteSpec route = listener("127.0.0.1:47712");
    EXPECT_EQ(start_transport_for(route), StartTransport{});
    save_transport(route, TransportKind::Tcp);
    EXPECT_EQ(start_transport_for(route).transport, TransportKind::Tcp);
    EXPECT_EQ(start_transport_for(listener("127.0.0.1:47713")), StartTransport{});
    save_transport(route, TransportKind::Udp);
    EXPECT_EQ(start_transport_for(route), StartTransport{});
}

}  // namespace
}  // namespace ostrand
