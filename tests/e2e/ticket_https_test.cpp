// cp --ticket over HTTPS against the test server: every road with --transport https, a killed
// copy that a rerun finishes with only what is missing, a download that changes route half way
// through the same part file, and the automatic race with its routes in the run report.

#include <fstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "api/ticket.hpp"
#include "e2e/ticket_fixture.hpp"
#include "engine/data/treehash.hpp"
#include "proto/hex.hpp"
#include "support/child_process.hpp"
#include "support/test_bytes.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

class TicketHttps : public TicketRun {
protected:
    void SetUp() override {
        TicketRun::SetUp();
        capabilities({"ticket-https", "data-probe", "route-handoff"});
    }
    json report(const fs::path& p) { return json::parse(slurp(p)); }
    // Bytes of content answers and parts the HTTPS port carried.
    std::uint64_t https_body_bytes() const {
        std::uint64_t n = 0;
        for (auto& r : server_->log())
            if (r["method"] == "PUT") n += r["body_size"].get<std::uint64_t>();
        return n;
    }
    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> out;
        for (auto& r : server_->requests("/api/v1/transfers/ticket/content"))
            out.push_back(testserver::logged_header(r, "range").value_or(""));
        return out;
    }
};

TEST_F(TicketHttps, EveryRoadOverHttps) {
    const std::string big = random_bytes(3'000'000, 1), small = random_bytes(70'000, 2);
    write(local() / "photos" / "a.jpg", small);
    write(local() / "photos" / "2024" / "b.raw", big);
    write(local() / "photos" / "empty.txt", "");
    write(local() / "report.pdf", big);
    write(store() / "out" / "s.bin", big);
    write(store() / "out" / "tree" / "x" / "y.txt", "x");
    write(store() / "out" / "tree" / "z.bin", small);
    write(store() / "out" / "tree" / "e", "");
    struct Road {
        std::string name;
        json mint;
        std::vector<std::string> args;
        std::vector<std::pair<fs::path, std::string>> expect;
    };
    const std::string down = dl().string();
    const Road roads[] = {
        {"file up", {{"v", 1}, {"d", "upload"}, {"n", "up/report.pdf"}}, {(local() / "report.pdf").string()},
         {{store() / "up" / "report.pdf", big}}},
        {"folder up",
         {{"v", 2}, {"d", "upload"}, {"n", "up/tree"}},
         {(local() / "photos").string(), (local() / "report.pdf").string()},
         {{store() / "up" / "tree" / "photos" / "a.jpg", small},
          {store() / "up" / "tree" / "photos" / "2024" / "b.raw", big},
          {store() / "up" / "tree" / "photos" / "empty.txt", ""},
          {store() / "up" / "tree" / "report.pdf", big}}},
        {"file down", {{"v", 1}, {"d", "download"}, {"n", "out/s.bin"}}, {down + "/"}, {{dl() / "s.bin", big}}},
        {"folder down",
         {{"v", 2}, {"d", "download"}, {"n", "out/tree"}},
         {down + "/tree"},
         {{dl() / "tree" / "x" / "y.txt", "x"}, {dl() / "tree" / "z.bin", small}, {dl() / "tree" / "e", ""}}},
    };
    int n = 0;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        server_->clear_log();
        const fs::path rep = tmp_ / ("r" + std::to_string(n++) + ".json");
        std::vector<std::string> args{"--json", rep.string(), "--transport", "https"};
        args.insert(args.end(), road.args.begin(), road.args.end());
        auto r = cp(ticket(road.mint), args);
        ASSERT_EQ(r.rc, 0) << r.err;
        for (const auto& [path, bytes] : road.expect) EXPECT_TRUE(slurp(path) == bytes) << path;
        json j = report(rep);
        EXPECT_EQ(j["routes"], json::array({"https"}));
        EXPECT_EQ(j["transport"], "https");
        EXPECT_EQ(j["direction"], road.mint["d"]);
        EXPECT_EQ(j["resumed_bytes"], 0);
        EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/done").size(), 1u);
        EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/stop").empty());
    }
    EXPECT_TRUE(hidden_files(dl()).empty());
    EXPECT_TRUE(hidden_files(store() / "up").empty());
}

// What arrives over HTTPS is read back against the BLAKE3 the server gives for the ticket's file
// before it takes the file's name: a well-formed 206 with other bytes, and a resume record that
// claims a part file of other bytes, are dropped and fetched again by the next try, and the copy
// says it was verified; bytes that stay spoiled end the copy once its tries run out, naming the
// file and the server, with nothing left behind.
TEST_F(TicketHttps, ADownloadIsCheckedAgainstTheServersChecksum) {
    const std::string data = random_bytes(3'000'000, 7);
    write(store() / "s.bin", data);
    const fs::path target = dl() / "s.bin", part = dl() / ".s.bin.ostrand-part";
    struct stat st {};
    ASSERT_EQ(::stat((store() / "s.bin").c_str(), &st), 0);
    const std::int64_t mtime = st.st_mtime;  // as the server lists it
    const json spoiled = {{"path", "/api/v1/transfers/ticket/content"},
                          {"header", {"range", "bytes=1048576-"}},
                          {"range_shift", {1, 1}},
                          {"content_range", "bytes 1048576-2097151/3000000"}};
    auto asked_twice = [&] {
        const auto asked = ranges_asked();
        return std::count_if(asked.begin(), asked.end(), [](const std::string& r) { return r.starts_with("bytes=1048576-"); });
    };
    struct Case {
        std::string name;
        bool spoiled = false;
        bool stale_part = false;
        std::int64_t ranges = 1;  // how often the second piece is asked for
    } cases[] = {
        {"shifted bytes under the right Content-Range, once", true, false, 2},
        {"a resume record that claims a part file of other bytes", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dl());
        fs::create_directories(dl());
        server_->clear_log();
        if (c.spoiled) server_->fault(spoiled);
        if (c.stale_part) {
            write(part, random_bytes(data.size(), 8));
            write(part.string() + ".resume",
                  fmt::format(R"({{"v":1,"size":{},"mtime":{},"ranges":[[0,{}]]}})", data.size(), mtime, data.size()));
        }
        // The server is still reading its copy when first asked.
        const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}, {"checking", 1}});
        const fs::path rep = tmp_ / "verified.json";
        auto r = cp(t, {"--transport", "https", "--retry-max", "3", "--json", rep.string(), dl().string() + "/"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(target) == data);
        EXPECT_EQ(report(rep)["verified"], true);
        EXPECT_NE(r.err.find(" over HTTPS, BLAKE3 verified\n"), std::string::npos) << r.err;
        EXPECT_TRUE(hidden_files(dl()).empty());
        EXPECT_EQ(asked_twice(), c.ranges);
    }

    // Spoiled on every try: the copy ends once its tries are spent.
    fs::remove_all(dl());
    fs::create_directories(dl());
    server_->clear_log();
    json always = spoiled;
    always["times"] = 100;
    server_->fault(always);
    auto spent = cp(ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}}), {"--transport", "https", "--retry-max", "2", dl().string() + "/"});
    EXPECT_EQ(spent.rc, 1) << spent.err;
    EXPECT_NE(spent.err.find(fmt::format("s.bin from 127.0.0.1:{} does not match the server's BLAKE3 checksum; what "
                                         "arrived was dropped",
                                         server_->port())),
              std::string::npos)
        << spent.err;
    EXPECT_EQ(asked_twice(), 2) << "each try asked for it again";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(hidden_files(dl()).empty());
    server_->clear_faults();

    // A server that gives no checksum leaves the copy unchecked: the file is named, and neither the
    // report nor the summary claims a check.
    server_->fault({{"path", "/api/v1/transfers/ticket/file"}, {"status", 200}, {"body", R"({"file":null})"}});
    fs::remove(target);
    const fs::path rep = tmp_ / "unchecked.json";
    auto r = cp(ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}}), {"--transport", "https", "--json", rep.string(), dl().string() + "/"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(target) == data);
    EXPECT_EQ(report(rep)["verified"], false) << slurp(rep);
    EXPECT_NE(r.err.find("ostrand: warning: " + target.string() +
                         " was not verified: the server gave no BLAKE3 checksum for it\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" over HTTPS, not verified\n"), std::string::npos) << r.err;
}

// Every file of a folder download is read back against the checksum the server gives for it: a
// well-formed 206 of other bytes in one file drops that file and the next try fetches it again,
// and nothing else twice; the copy says it was verified. A file the server
// gives no checksum for leaves the copy complete, that file named, and the copy said not to be
// verified.
TEST_F(TicketHttps, AFolderDownloadIsCheckedFileByFile) {
    const std::string a = random_bytes(3'000'000, 9), b = random_bytes(100'000, 10);
    write(store() / "tree" / "a.bin", a);
    write(store() / "tree" / "sub" / "b.bin", b);
    const std::string t = ticket({{"v", 2}, {"d", "download"}, {"n", "tree"}});
    const fs::path into = dl() / "tree";
    server_->fault({{"path", "/api/v1/transfers/ticket/content"}, {"query_contains", "path=a.bin"},
                    {"header", {"range", "bytes=1048576-"}}, {"range_shift", {1, 1}},
                    {"content_range", "bytes 1048576-2097151/3000000"}});
    const fs::path rep = tmp_ / "folder.json";
    auto r = cp(t, {"--transport", "https", "--lanes", "1", "--json", rep.string(), into.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto contents = server_->requests("/api/v1/transfers/ticket/content");
    EXPECT_EQ(std::count_if(contents.begin(), contents.end(),
                            [](const auto& q) { return q["query"].template get<std::string>().find("b.bin") != std::string::npos; }),
              1)
        << "only the spoiled file is fetched again";
    EXPECT_TRUE(slurp(into / "a.bin") == a);
    EXPECT_TRUE(slurp(into / "sub" / "b.bin") == b);
    EXPECT_EQ(report(rep)["verified"], true);
    EXPECT_NE(r.err.find(" over HTTPS, BLAKE3 verified\n"), std::string::npos) << r.err;
    EXPECT_TRUE(hidden_files(into).empty());

    fs::remove_all(into);
    const std::string a_sum = ostrand::hex_encode(
        ostrand::blake3_oneshot(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())));
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"}, {"status", 200},
                    {"body", json{{"clashes", {{{"path", "a.bin"}, {"bytes", 3000000}, {"checksum", a_sum}}}}}.dump()}});
    r = cp(t, {"--transport", "https", "--json", rep.string(), into.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(into / "a.bin") == a);
    EXPECT_TRUE(slurp(into / "sub" / "b.bin") == b);
    EXPECT_EQ(report(rep)["verified"], false) << slurp(rep);
    EXPECT_NE(r.err.find("ostrand: warning: " + (into / "sub" / "b.bin").string() +
                         " was not verified: the server gave no BLAKE3 checksum for it\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("a.bin was not verified"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" over HTTPS, not verified\n"), std::string::npos) << r.err;
}

// A folder of more files than even the hard limit on open descriptors lets a copy hold open
// still arrives: the copy holds as many part files as fit beside its connections.
TEST_F(TicketHttps, AFolderOfMoreFilesThanTheOpenLimitAllowsArrives) {
    std::vector<std::string> files;
    for (int i = 0; i < 600; ++i) {
        files.push_back(random_bytes(64, 100 + i));
        write(store() / "many" / fmt::format("f{}.bin", i), files.back());
    }
    const std::string t = ticket({{"v", 2}, {"d", "download"}, {"n", "many"}});
    const fs::path into = dl() / "many";
    auto r = lab::run_argv({"prlimit", "--nofile=384:384", OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp",
                            "--ticket", t, "--transport", "https", into.string()},
                           env({}));
    ASSERT_EQ(r.rc, 0) << r.err;
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(slurp(into / fmt::format("f{}.bin", i)) == files[i]) << i;
    EXPECT_TRUE(hidden_files(into).empty());
}

// A link put in place of a folder of the download while a range of its file arrives: the resume
// record is written through the same folder walk as the data, so the copy fails naming the link
// and nothing, record included, lands where it leads.
TEST_F(TicketHttps, ALinkPlantedMidRunGetsNoRecordWrittenThroughIt) {
    const fs::path outside = tmp_ / "outside", into = dl() / "tree";
    fs::create_directories(outside);
    write(store() / "tree" / "sub" / "b.bin", random_bytes(3'000'000, 11));
    const std::string t = ticket({{"v", 2}, {"d", "download"}, {"n", "tree"}});
    server_->fault({{"path", "/api/v1/transfers/ticket/content"}, {"header", {"range", "bytes=0-"}},
                    {"hold_until_link", (into / "sub").string()}, {"hold_after", 65536}});
    Proc copy({OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--transport", "https", "--lanes", "1",
               "--ticket", t, into.string()},
              env());
    while (server_->requests("/api/v1/transfers/ticket/content").empty() && !copy.wait(20ms)) {
    }
    ASSERT_TRUE(fs::is_directory(into / "sub"));
    fs::rename(into / "sub", tmp_ / "sub-moved");
    fs::create_directory_symlink(outside, into / "sub");
    auto rc = copy.wait(120s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 1) << copy.err();
    EXPECT_NE(copy.err().find((into / "sub").string() + " is a link; files cannot be stored here through a link"),
              std::string::npos)
        << copy.err();
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(TicketHttps, TransportHttpsNeedsTheCapability) {
    capabilities({});
    write(local() / "a.bin", "a");
    auto r = cp(ticket({{"v", 1}, {"d", "upload"}}), {"--transport", "https", (local() / "a.bin").string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("ostrand: error: 127.0.0.1:" + std::to_string(server_->port()) +
                         " does not offer transfers over HTTPS; leave out --transport https\n"),
              std::string::npos)
        << r.err;
}

// The HTTPS leg of a download shows the phase line on a terminal, with the transfer's name and how
// far it has come, and ends it before the copy's last lines; a pipe shows none.
TEST_F(TicketHttps, AnHttpsLegShowsItsLineOnATerminalAlone) {
    write(store() / "slow.bin", random_bytes(8u << 20, 4));
    const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "slow.bin"}});
    // About three and a half seconds on one connection: the line shows from the second second on.
    auto slow = [&] {
        server_->fault({{"path", "/api/v1/transfers/ticket/content"}, {"chunk", 256 << 10}, {"chunk_delay_ms", 110},
                        {"times", 100}});
    };
    slow();
    std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--transport", "https",
                                  "--lanes", "1", "--ticket", t, dl().string() + "/"};
    ostrand::testing::ChildProcess p(argv, {.env = env_changes(env()), .err = ostrand::testing::Output::Pty});
    ASSERT_EQ(p.wait(120s), 0) << p.err();
    EXPECT_THAT(p.err(), ::testing::ContainsRegex("\rostrand: slow\\.bin: [0-9]+% \u00b7 [0-9]+ s")) << p.err();

    fs::remove(dl() / "slow.bin");
    server_->clear_faults();
    slow();
    auto piped = cp(t, {"--transport", "https", "--lanes", "1", dl().string() + "/"});
    ASSERT_EQ(piped.rc, 0) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

TEST_F(TicketHttps, AKilledCopyIsFinishedWithOnlyWhatIsMissing) {
    server_->load({{"version", {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                                {"capabilities", {"ticket-https", "data-probe", "route-handoff"}}}},
                   {"ticket_https", {{"rate", 8'000'000}, {"partBytes", 1'048'576}, {"maxInFlight", 2}}}});
    for (std::string way : {"download", "upload"}) {
        SCOPED_TRACE(way);
        const bool up = way == "upload";
        const std::string data = random_bytes(24'000'000, 3);
        const fs::path src = up ? local() / "huge.bin" : store() / "huge.bin";
        write(src, data);
        const std::string t = ticket({{"v", 1}, {"d", way}, {"n", "huge.bin"}});
        const fs::path part = up ? store() / ".huge.bin.ostrand-part" : dl() / ".huge.bin.ostrand-part";
        const std::string target = up ? src.string() : dl().string() + "/";
        server_->clear_log();
        {
            std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--transport", "https",
                                          "--lanes", "2", "--ticket", t, target};
            Proc p(argv, env());
            // Killed once the record holds the file's first bytes, which the rerun must not ask for
            // again: the two connections' first ranges end in either order, however loaded the machine.
            auto end = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < end &&
                   slurp(part.string() + ".resume").find(R"("ranges":[[0,)") == std::string::npos)
                std::this_thread::sleep_for(20ms);
            ::kill(p.pid(), SIGKILL);
            (void)p.wait(10s);
        }
        ASSERT_NE(slurp(part.string() + ".resume").find(R"("ranges":[[0,)"), std::string::npos);
        // The server may log the killed copy's last request only after the kill: take its counts once
        // they hold still.
        std::uint64_t first_put = https_body_bytes();
        std::size_t first_ranges = ranges_asked().size();
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(500ms);
            const std::uint64_t put = https_body_bytes();
            const std::size_t ranges = ranges_asked().size();
            if (put == first_put && ranges == first_ranges) break;
            first_put = put;
            first_ranges = ranges;
        }
        server_->load({{"version", {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                                    {"capabilities", {"ticket-https"}}}},
                       {"ticket_https", {{"partBytes", 1'048'576}, {"maxInFlight", 2}}}});
        const fs::path rep = tmp_ / ("k-" + way + ".json");
        auto r = cp(t, {"--transport", "https", "--json", rep.string(), target});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(up ? store() / "huge.bin" : dl() / "huge.bin") == data);
        json j = report(rep);
        EXPECT_GT(j["resumed_bytes"].get<std::uint64_t>(), 0u);
        if (up) {
            // The rerun sent only parts the server did not hold.
            EXPECT_LT(https_body_bytes() - first_put, data.size());
            EXPECT_EQ(https_body_bytes() - first_put + j["resumed_bytes"].get<std::uint64_t>(), data.size());
        } else {
            auto asked = ranges_asked();
            EXPECT_LT(asked.size() - first_ranges, 23u);
            EXPECT_EQ(std::count(asked.begin() + static_cast<std::ptrdiff_t>(first_ranges), asked.end(), "bytes=0-1048575"), 0);
        }
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(part.string() + ".resume"));
        server_->load({{"version", {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                                    {"capabilities", {"ticket-https", "data-probe", "route-handoff"}}}},
                       {"ticket_https", {{"rate", 8'000'000}, {"partBytes", 1'048'576}, {"maxInFlight", 2}}}});
    }
}

// A file edited in place after its first part went up is not finished with parts of two files:
// with no new try allowed, the upload fails at once, naming the file, and the server is left
// without it.
TEST_F(TicketHttps, AFileEditedWhileItIsUploadedFailsNamingIt) {
    server_->load({{"version", {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                                {"capabilities", {"ticket-https"}}}},
                   {"ticket_https", {{"rate", 8'000'000}, {"partBytes", 1'048'576}, {"maxInFlight", 2}}}});
    const fs::path src = local() / "huge.bin";
    write(src, random_bytes(24'000'000, 5));
    // Well away from any clock tick of the edit below, which then shows in the modification time.
    fs::last_write_time(src, fs::last_write_time(src) - 1h);
    const fs::path record = store() / ".huge.bin.ostrand-part.resume";
    std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--transport", "https",
                                  "--lanes", "2", "--no-retry", "--ticket",
                                  ticket({{"v", 1}, {"d", "upload"}, {"n", "huge.bin"}}), src.string()};
    Proc p(argv, env());
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && slurp(record).find(R"("ranges":[[0,)") == std::string::npos)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(slurp(record).find(R"("ranges":[[0,)"), std::string::npos) << p.err();
    {
        std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.write("edited", 6);
    }
    const auto rc = p.wait(180s);
    ASSERT_TRUE(rc.has_value()) << p.err();
    EXPECT_NE(*rc, 0) << p.err();
    EXPECT_NE(p.err().find(src.string() + " changed while it was being sent"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("starting again"), std::string::npos) << p.err();
    EXPECT_FALSE(fs::exists(store() / "huge.bin"));
}

// A download stopped over HTTPS is finished over UDP from the same part file, and the reverse.
TEST_F(TicketHttps, ADownloadChangesRouteThroughTheSamePartFile) {
    server_->load({{"version", {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                                {"capabilities", {"ticket-https", "data-probe", "route-handoff"}}}},
                   {"ticket_https", {{"rate", 8'000'000}}}});
    const std::string data = random_bytes(24'000'000, 4);
    write(store() / "huge.bin", data);
    const fs::path part = dl() / ".huge.bin.ostrand-part";
    for (std::string first : {"https", "udp"}) {
        SCOPED_TRACE("first " + first);
        fs::remove_all(dl());
        fs::create_directories(dl());
        auto minted = mint({{"v", 1}, {"d", "download"}, {"n", "huge.bin"}, {"lanes", 1}, {"rate", 8'000'000}});
        const std::string t = minted["ticket"];
        {
            std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--transport", first,
                                          "--lanes", "2", "--ticket", t, dl().string() + "/"};
            Proc p(argv, env());
            // Until the first record, however slow a loaded machine makes the start; a copy that
            // ended first says why.
            auto end = std::chrono::steady_clock::now() + 120s;
            std::error_code ec;
            std::optional<int> ended;
            while (std::chrono::steady_clock::now() < end && !fs::exists(part.string() + ".resume", ec) &&
                   !(ended = p.wait(20ms)))
                ;
            ASSERT_FALSE(ended) << p.err();
            std::this_thread::sleep_for(700ms);
            ::kill(p.pid(), SIGKILL);
            (void)p.wait(10s);
            ASSERT_TRUE(fs::exists(part.string() + ".resume")) << p.err();
        }
        const std::string second = first == "https" ? "udp" : "https";
        server_->clear_log();
        auto r = cp(t, {"--transport", second, dl().string() + "/"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(dl() / "huge.bin") == data);
        EXPECT_TRUE(hidden_files(dl()).empty());
        if (second == "udp") {
            EXPECT_NE(r.err.find("resumed from an earlier copy"), std::string::npos) << r.err;
        } else {
            auto asked = ranges_asked();
            EXPECT_EQ(std::count(asked.begin(), asked.end(), "bytes=0-1048575"), 0) << r.err;
        }
    }
}

TEST_F(TicketHttps, TheRaceNamesTheRoutesTaken) {
    const std::string data = random_bytes(70'000'000, 5);
    write(store() / "big.bin", data);
    {
        SCOPED_TRACE("data port answers");
        const fs::path rep = tmp_ / "open.json";
        auto r = cp(ticket({{"v", 1}, {"d", "download"}, {"n", "big.bin"}}), {"--json", rep.string(), dl().string() + "/"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(report(rep)["routes"], json::array({"udp"}));
        EXPECT_EQ(r.err.find("Connected over HTTPS"), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(dl() / "big.bin") == data);
    }
    {
        SCOPED_TRACE("data port silent");
        fs::remove(dl() / "big.bin");
        const fs::path rep = tmp_ / "silent.json";
        auto r = cp(ticket({{"v", 1}, {"d", "download"}, {"n", "big.bin"}, {"silent", true}, {"tcp", false}}),
                    {"--json", rep.string(), dl().string() + "/"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(report(rep)["routes"], json::array({"https"}));
        EXPECT_NE(r.err.find("ostrand: Connected over HTTPS. Checking for a faster route\n"), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(dl() / "big.bin") == data);
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The real switch: the data port answers no probe at first, so the copy starts over HTTPS; once it
// is let through, the check 30 s into the HTTPS leg finds it, the server is told the HTTPS lane
// pauses, and UDP finishes from the same part file.
TEST_F(TicketHttps, SwitchesToUdpAtTheCheckOnceItAnswers) {
    server_->load({{"version", {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                                {"capabilities", {"ticket-https", "data-probe", "route-handoff"}}}},
                   {"ticket_https", {{"rate", 50'000}}}});
    const std::string data = random_bytes(100'000'000, 6);
    write(store() / "big.bin", data);
    auto minted = mint({{"v", 1}, {"d", "download"}, {"n", "big.bin"}, {"muted", true}, {"tcp", false}});
    const fs::path rep = tmp_ / "switch.json";
    std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--json", rep.string(),
                                  "--ticket", minted["ticket"], dl().string() + "/"};
    Proc p(argv, env());
    // Let UDP through once the copy has started over HTTPS.
    for (int i = 0; i < 500 && server_->requests("/api/v1/transfers/ticket/content").empty(); ++i)
        std::this_thread::sleep_for(20ms);
    server_->mute(minted["id"], false);
    auto rc = p.wait(120s);
    ASSERT_TRUE(rc) << p.err();
    EXPECT_EQ(*rc, 0) << p.err();
    EXPECT_NE(p.err().find("ostrand: Connected over HTTPS. Checking for a faster route\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("ostrand: Switched to Ostrand (UDP)\n"), std::string::npos) << p.err();
    auto stops = server_->requests("/api/v1/transfers/ticket/stop");
    ASSERT_EQ(stops.size(), 1u);
    auto t = ostrand::parse_ticket(minted["ticket"].get<std::string>());
    ASSERT_TRUE(t);
    EXPECT_EQ(stops[0]["body"], fmt::format(R"({{"lane":{},"reason":"paused"}})", t->lane_ids.front()));
    json j = json::parse(slurp(rep));
    EXPECT_EQ(j["routes"], json::array({"https", "udp"}));
    EXPECT_TRUE(slurp(dl() / "big.bin") == data);
    EXPECT_TRUE(hidden_files(dl()).empty());
}

// A name the destination cannot take is refused before any range is asked for, final, naming it,
// with nothing made for any file of the ticket: a listed name longer than the folder's limit.
TEST_F(TicketHttps, ANameTheDestinationCannotTakeIsRefusedBeforeAnyData) {
    write(store() / "tree" / "ok.bin", "fine");
    const long name_max = ::pathconf(dl().c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 0);
    const std::string long_name(static_cast<std::size_t>(name_max) + 45, 'n');
    server_->fault({{"path", "/api/v1/transfers/ticket/files"},
                    {"status", 200},
                    {"times", 100},
                    {"body", json{{"files",
                                   {{{"path", "ok.bin"}, {"bytes", 4}, {"modified", 1700000000}},
                                    {{"path", long_name}, {"bytes", 1}, {"modified", 1700000000}}}}}
                                 .dump()}});
    const fs::path into = dl() / "tree";
    auto r = cp(ticket({{"v", 2}, {"d", "download"}, {"n", "tree"}}),
                {"--transport", "https", "--retry-max", "3", into.string()});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find(fmt::format(": {} bytes, longer than the {} this file system allows; nothing was written",
                                     long_name.size(), name_max)),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/content").empty());
    for (auto& e : fs::recursive_directory_iterator(dl())) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// --max-rate holds over the ticket's HTTPS road, both ways and over all its connections: at
// 8 Mbit/s (1 MB/s) 3 MB cannot move within a second and a half, however fast the machine.
TEST_F(TicketHttps, MaxRateHoldsOverHttpsBothWays) {
    const std::string data = random_bytes(3'000'000, 61);
    write(store() / "s.bin", data);
    write(local() / "up.bin", data);
    struct Road {
        std::string name;
        json mint;
        std::string from;
        fs::path to;
    } roads[] = {
        {"down", {{"v", 1}, {"d", "download"}, {"n", "s.bin"}}, dl().string() + "/", dl() / "s.bin"},
        {"up", {{"v", 1}, {"d", "upload"}, {"n", "up/up.bin"}}, (local() / "up.bin").string(), store() / "up" / "up.bin"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const auto started = std::chrono::steady_clock::now();
        auto r = cp(ticket(road.mint), {"--transport", "https", "--max-rate", "8m", road.from});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(road.to) == data);
        EXPECT_GE(took, 1500ms) << "3 MB at 1 MB/s";
    }
}

}  // namespace
}  // namespace e2e
