// cp --ticket against the test server's ticket desk and its data port: every road over UDP, TCP
// and the automatic choice, resume after a kill, the refusals made before any byte moves, and the
// token kept out of everything a user or another user could read.

#include <fstream>

#include <signal.h>

#include "e2e/ticket_fixture.hpp"
#include "support/test_bytes.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

class TicketCopy : public TicketRun {};

TEST_F(TicketCopy, EveryRoadOverEveryTransport) {
    const std::string big = random_bytes(3'000'000, 1), small = random_bytes(70'000, 2), tiny = "x";
    write(local() / "photos" / "a.jpg", small);
    write(local() / "photos" / "2024" / "b.raw", big);
    write(local() / "report.pdf", big);
    write(store() / "out" / "s.bin", big);
    write(store() / "out" / "tree" / "x" / "y.txt", tiny);
    write(store() / "out" / "tree" / "z.bin", small);

    struct Road {
        std::string name;
        json mint;
        std::vector<std::string> args;  // after the ticket
        std::vector<std::pair<fs::path, std::string>> expect;
    };
    int n = 0;
    for (std::string transport : {"udp", "tcp", "auto"}) {
        const std::string up = "up-" + transport, down = (dl() / transport).string();
        const std::string label = transport == "tcp" ? "over Ostrand (TCP)" : "over Ostrand (UDP)";
        const Road roads[] = {
            {"file up", {{"v", 1}, {"d", "upload"}, {"n", up + "/report.pdf"}}, {(local() / "report.pdf").string()},
             {{store() / up / "report.pdf", big}}},
            {"folder up",
             {{"v", 2}, {"d", "upload"}, {"n", up + "/tree"}},
             {(local() / "photos").string(), (local() / "report.pdf").string()},
             {{store() / up / "tree" / "photos" / "a.jpg", small},
              {store() / up / "tree" / "photos" / "2024" / "b.raw", big},
              {store() / up / "tree" / "report.pdf", big}}},
            {"file down", {{"v", 1}, {"d", "download"}, {"n", "out/s.bin"}}, {down + "/"}, {{fs::path(down) / "s.bin", big}}},
            {"folder down",
             {{"v", 2}, {"d", "download"}, {"n", "out/tree"}},
             {down + "/tree"},
             {{fs::path(down) / "tree" / "x" / "y.txt", tiny}, {fs::path(down) / "tree" / "z.bin", small}}},
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name + " over " + transport);
            std::vector<std::string> args = road.args;
            args.insert(args.begin(), {"--transport", transport});
            const fs::path report = tmp_ / ("report" + std::to_string(n++) + ".json");
            args.insert(args.begin(), {"--json", report.string()});
            auto r = cp(ticket(road.mint), args);
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_NE(r.err.find(label), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(", BLAKE3 verified"), std::string::npos) << r.err;
            for (const auto& [path, bytes] : road.expect) EXPECT_TRUE(slurp(path) == bytes) << path;
            json rep = json::parse(slurp(report));
            EXPECT_EQ(rep["mode"], "cp");
            EXPECT_EQ(rep["direction"], road.mint["d"]);
            EXPECT_EQ(rep["verified"], true);
        }
    }
}

TEST_F(TicketCopy, AKilledCopyResumesWhenRunAgain) {
    for (std::string way : {"upload", "download"}) {
        SCOPED_TRACE(way);
        const std::string data = random_bytes(60'000'000, 3);
        const bool up = way == "upload";
        const fs::path src = up ? local() / "huge.bin" : store() / "huge.bin";
        write(src, data);
        const json minted = mint({{"v", 1}, {"d", way}, {"n", "huge.bin"}, {"lanes", 1}, {"rate", 12'500'000}});
        const std::string t = minted["ticket"];
        const fs::path part = up ? store() / ".huge.bin.ostrand-part" : dl() / ".huge.bin.ostrand-part";
        const std::string target = up ? src.string() : dl().string() + "/";
        {
            std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--max-rate", "100m",
                                          "--ticket", t, target};
            Proc p(argv, env());
            // Kill it once a good part of the file has arrived.
            auto end = std::chrono::steady_clock::now() + 30s;
            std::error_code ec;
            while (std::chrono::steady_clock::now() < end && !(fs::exists(part, ec) && fs::exists(part.string() + ".resume", ec)))
                std::this_thread::sleep_for(20ms);
            std::this_thread::sleep_for(700ms);
            ASSERT_TRUE(fs::exists(part)) << p.err();
            ::kill(p.pid(), SIGKILL);
            (void)p.wait(10s);
        }
        // The port's session is told that its client is gone, as a copy learns that the ssh child
        // of its far side ended, instead of waiting out its silence: it leaves the same part file.
        server_->client_gone(minted["id"]);
        auto r = cp(t, {target});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find("resumed from an earlier copy"), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(up ? store() / "huge.bin" : dl() / "huge.bin") == data);
    }
}

TEST_F(TicketCopy, ASilentDataPortEndsWithTheExpiryHint) {
    write(local() / "a.bin", random_bytes(1000, 4));
    auto minted = mint({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}, {"silent", true}});
    const std::string token = minted["token"];
    auto r = cp(minted["ticket"], {"--retry-max", "3", (local() / "a.bin").string()}, {"OSTRAND_DEBUG=1"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("ostrand: error: the server did not answer. A ticket has to be used before it expires, and one "
                         "that finished a transfer cannot be used again; ask for a new one.: "),
              std::string::npos)
        << r.err;
    // The hint's phrase ends the loop: one try only.
    EXPECT_EQ(r.err.find("starting again"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(token), std::string::npos);
}

TEST_F(TicketCopy, RefusalsComeBeforeAnyCallButTheVersionCheck) {
    write(local() / "a.bin", "a");
    fs::create_directories(local() / "empty");
    struct Case {
        json mint;
        std::vector<std::string> args;
        std::string error;
    };
    const std::string a = (local() / "a.bin").string();
    const Case cases[] = {
        {{{"v", 1}, {"d", "upload"}}, {a, a}, "this ticket is for one file; name only that file"},
        {{{"v", 1}, {"d", "upload"}}, {}, "name the file to send"},
        {{{"v", 2}, {"d", "download"}}, {}, "name the folder to receive into, for example: ostrand cp --ticket TICKET ."},
        {{{"v", 1}, {"d", "download"}}, {"x", "y"}, "a download goes into one folder; name only that folder"},
        {{{"v", 2}, {"d", "upload"}}, {}, "name the files and folders to upload, or . for everything in the current folder"},
        {{{"v", 2}, {"d", "upload"}}, {a, (local() / "missing").string()}, (local() / "missing").string() + " is not here"},
        {{{"v", 1}, {"d", "upload"}},
         {(local() / "missing").string()},
         (local() / "missing").string() + " is not here"},
        {{{"v", 2}, {"d", "upload"}}, {(local() / "empty" / ".").string()}, "there is nothing to upload: the folder is empty"},
        {{{"v", 1}, {"d", "upload"}, {"host", ""}},
         {a},
         "this ticket does not say where to connect, because the server has no hostname set. Add --ticket-host HOST, or "
         "set the hostname in the server's settings."},
        {{{"v", 1}, {"d", "upload"}, {"host", "127.0.0.1:1/x?y"}}, {a}, "the server address in this ticket is not a host name or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        server_->clear_log();
        auto r = cp(ticket(c.mint), c.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "ostrand: error: " + c.error + "\n");
        for (auto& req : server_->log()) EXPECT_EQ(req["path"], "/api/v1/version") << req.dump();
    }
    // --ticket-host: no version check, and no request at all before the refusal.
    server_->clear_log();
    auto r = cp(ticket({{"v", 1}, {"d", "upload"}}), {"--ticket-host", "127.0.0.1", a, a});
    EXPECT_EQ(r.err, "ostrand: error: this ticket is for one file; name only that file\n");
    EXPECT_TRUE(server_->log().empty()) << server_->log().dump();
}

TEST_F(TicketCopy, AFileThatCannotBeReadIsNoSignOfAnExpiredTicket) {
    fs::create_symlink(local() / "gone", local() / "link.bin");
    auto minted = mint({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}});
    auto r = cp(minted["ticket"], {(local() / "link.bin").string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("A ticket has to be used before it expires"), std::string::npos) << r.err;
    EXPECT_EQ(server_->counters(minted["id"])["sessions"], 0);
}

TEST_F(TicketCopy, ARefusedVersionEndsWithExitCode3AndTicketHostSkipsTheCheck) {
    write(local() / "a.bin", random_bytes(5000, 6));
    capabilities({}, "9.0.0");
    auto r = cp(ticket({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}}), {(local() / "a.bin").string()});
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_NE(r.err.find("9.0.0"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(store() / "a.bin"));
    server_->clear_log();
    r = cp(ticket({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}}), {"--ticket-host", "127.0.0.1", (local() / "a.bin").string()});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(server_->requests("/api/v1/version").empty());
    EXPECT_TRUE(fs::exists(store() / "a.bin"));
}

TEST_F(TicketCopy, TheTokenStaysSecret) {
    const std::string data = random_bytes(2'000'000, 7);
    write(local() / "a.bin", data);
    auto minted = mint({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}});
    const std::string token = minted["token"], text = minted["ticket"];
    // From a file, with traces on: nothing shows the token.
    std::ofstream(tmp_ / "ticket.txt") << "  " << text << "\n";
    auto r = cp("@" + (tmp_ / "ticket.txt").string(), {(local() / "a.bin").string()}, {"OSTRAND_DEBUG=1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(store() / "a.bin") == data);
    EXPECT_EQ(r.err.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(text), std::string::npos);
    // The log shows the server received it in its header.
    auto calls = server_->requests("/api/v1/version");
    ASSERT_FALSE(calls.empty());

    // A running copy's command line no longer holds the ticket. It is wiped before the first call
    // to the server, so once the version call has come, the command line is read.
    auto silent = mint({{"v", 1}, {"d", "upload"}, {"n", "b.bin"}, {"silent", true}});
    server_->clear_log();
    Proc p({OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "cp", "--no-retry", "--ticket", silent["ticket"],
            (local() / "a.bin").string()},
           env());
    for (int i = 0; i < 3000 && server_->requests("/api/v1/version").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(server_->requests("/api/v1/version").empty());
    const std::string cmdline = slurp("/proc/" + std::to_string(p.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("--ticket"), std::string::npos);
    EXPECT_EQ(cmdline.find(silent["ticket"].get<std::string>()), std::string::npos);
    ASSERT_EQ(p.wait(60s), std::optional<int>(1));
    EXPECT_EQ(p.err().find(silent["token"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace e2e
