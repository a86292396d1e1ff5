// The tickets of `get` with a package link and `get`/`send` with a space path take the routes of
// `cp --ticket`: HTTPS alone when asked for, the race otherwise, with the routes taken named in the
// run report. (A receive link takes files over the data port only.)

#include <gmock/gmock.h>

#include "e2e/ticket_fixture.hpp"
#include "support/test_bytes.hpp"

namespace {

using e2e::json;
namespace fs = std::filesystem;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

const json kAllRoutes = {"ticket-https", "data-probe", "route-handoff"};

class RoutesRun : public e2e::TicketRun {
protected:
    fs::path src() const { return tmp_ / "src"; }

    // Everything the commands need, in one state: the package "tok" of `src`, the space
    // "Marketing" kept in the storage folder (key k1); `package` adds to the package.
    void serve(json capabilities, json package = json::object()) {
        json p = {{"subject", "Launch"}, {"sender", "ann@example.org"}, {"dir", src().string()}, {"fastPath", true},
                  {"stage", (tmp_ / "stage").string()}};
        for (auto& [k, v] : package.items()) p[k] = v;
        server_->load(
            {{"version",
              {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}}, {"capabilities", capabilities}}},
             {"packages", {{"tok", p}}},
             {"keys", {"k1"}},
             {"spaces", {{{"id", "sp1"}, {"name", "Marketing"}, {"kind", "shared"}, {"level", "edit"}}}},
             {"spaceRoots", {{"sp1", store().string()}}}});
    }
    std::vector<std::string> space_env() const { return {"OSTRAND_SERVER=" + server_->base(), "OSTRAND_TOKEN=k1"}; }

    std::size_t count(const std::string& method, const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& r : server_->log())
            if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) ++n;
        return n;
    }
    std::size_t content_ranges() const { return count("GET", "/api/v1/transfers/ticket/content"); }
    std::size_t part_uploads() const { return count("PUT", "/api/v1/transfers/ticket/uploads/"); }
    std::size_t link_ranges() const { return count("GET", "/api/v1/r/tok/file"); }
};

struct Command {
    std::string name;
    std::vector<std::string> args;  // after the options of the case
    bool space = false;             // the space's key in the environment
    bool upload = false;
    std::vector<std::pair<fs::path, fs::path>> same;  // (sent, arrived)
    json package = json::object();                    // the package's scripted tickets
};

// With --transport https (and --https-only for a space path), which every one of these commands
// refused before, the files move over the HTTPS API alone, byte for byte.
TEST_F(RoutesRun, TransportHttpsCarriesEveryCommandOverHttpsAlone) {
    write(src() / "a.bin", random_bytes(3'000'000, 1));
    write(src() / "d" / "b.bin", random_bytes(70'000, 2));
    write(store() / "2026" / "launch.mov", random_bytes(2'500'000, 3));
    write(local() / "x.bin", random_bytes(2'000'000, 4));
    const Command commands[] = {
        {"package get", {"get", link(), dl().string()}, false, false,
         {{src() / "a.bin", dl() / "a.bin"}, {src() / "d" / "b.bin", dl() / "d" / "b.bin"}}},
        // A server without a hostname: its tickets are served by the link's own server.
        {"package get, tickets without a hostname", {"get", link(), dl().string()}, false, false,
         {{src() / "a.bin", dl() / "a.bin"}, {src() / "d" / "b.bin", dl() / "d" / "b.bin"}},
         {{"fileTicket", {{"host", ""}}}}},
        {"space get", {"get", "Marketing:/2026/launch.mov", (dl() / "").string()}, true, false,
         {{store() / "2026" / "launch.mov", dl() / "launch.mov"}}},
        {"space get, --https-only", {"get", "Marketing:/2026/launch.mov", (dl() / "").string(), "--https-only"}, true,
         false, {{store() / "2026" / "launch.mov", dl() / "launch.mov"}}},
        {"space send", {"send", "Marketing:/in/x.bin", (local() / "x.bin").string()}, true, true,
         {{local() / "x.bin", store() / "in" / "x.bin"}}},
    };
    int n = 0;
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dl());
        fs::remove_all(store() / "in");
        serve(kAllRoutes, c.package);
        server_->clear_log();
        const bool package = c.name.starts_with("package get");
        const fs::path rep = tmp_ / ("r" + std::to_string(n++) + ".json");
        std::vector<std::string> args = c.args;
        if (c.name.find("--https-only") == std::string::npos) args.insert(args.end(), {"--transport", "https"});
        if (!package) args.insert(args.end(), {"--json", rep.string()});
        auto r = run(args, c.space ? space_env() : std::vector<std::string>{});
        ASSERT_EQ(r.rc, 0) << r.err;
        for (const auto& [sent, got] : c.same) EXPECT_TRUE(slurp(got) == slurp(sent)) << got;
        EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("not available")));
        EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("Checking for a faster route")));
        if (c.upload) {
            EXPECT_GT(part_uploads(), 0u);
        } else {
            EXPECT_GT(content_ranges(), 0u);
        }
        if (package) {
            // Each file over its own ticket's HTTPS ranges: no group ticket, nothing from the link's ranges.
            EXPECT_EQ(link_ranges(), 0u);
            EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("data port did not work")));
            EXPECT_THAT(r.err, ::testing::HasSubstr("Done: 2 downloaded"));
            EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/done").size(), 2u);
            continue;
        }
        json j = json::parse(slurp(rep));
        EXPECT_EQ(j["routes"], json::array({"https"}));
        EXPECT_EQ(j["transport"], "https");
        EXPECT_EQ(j["mode"], c.upload ? "send" : "get");
        EXPECT_EQ(j["direction"], c.upload ? "upload" : "download");
        EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/done").size(), 1u);
    }
}

// Without --transport, a server offering both routes races them: a large download whose data port
// answers goes over UDP, one whose data port is silent starts and stays over HTTPS, and a small
// upload goes over HTTPS alone.
TEST_F(RoutesRun, TheRaceNamesTheRouteItTook) {
    const std::string big = random_bytes(70'000'000, 6);
    write(store() / "big.bin", big);
    write(src() / "big.bin", big);
    write(local() / "x.bin", random_bytes(1'000'000, 7));
    struct Case {
        std::string name;
        json package;  // the package's scripted tickets
        std::vector<std::string> args;
        bool space;
        json routes;  // of the run report; null: no report
        bool over_https_notice;
        std::pair<fs::path, fs::path> same;
    };
    const Case cases[] = {
        {"space get, data port answers", json::object(),
         {"get", "Marketing:/big.bin", (dl() / "").string()}, true, json::array({"udp"}), false,
         {store() / "big.bin", dl() / "big.bin"}},
        {"package get, data port silent", {{"fileTicket", {{"silent", true}, {"tcp", false}}}},
         {"get", link(), dl().string()}, false, json(), true, {src() / "big.bin", dl() / "big.bin"}},
        {"space send, small", json::object(), {"send", "Marketing:/in/x.bin", (local() / "x.bin").string()}, true,
         json::array({"https"}), false, {local() / "x.bin", store() / "in" / "x.bin"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dl());
        serve(kAllRoutes, c.package);
        server_->clear_log();
        const fs::path rep = tmp_ / ("race" + std::to_string(n++) + ".json");
        std::vector<std::string> args = c.args;
        if (!c.routes.is_null()) args.insert(args.end(), {"--json", rep.string()});
        auto r = run(args, c.space ? space_env() : std::vector<std::string>{});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(c.same.second) == slurp(c.same.first));
        EXPECT_EQ(r.err.find("ostrand: Connected over HTTPS. Checking for a faster route\n") != std::string::npos,
                  c.over_https_notice)
            << r.err;
        if (!c.routes.is_null()) {
            EXPECT_EQ(json::parse(slurp(rep))["routes"], c.routes);
        } else {
            // The package file came over its ticket's HTTPS ranges, not the link's.
            EXPECT_GT(content_ranges(), 0u);
            EXPECT_EQ(link_ranges(), 0u);
        }
    }
}

}  // namespace
