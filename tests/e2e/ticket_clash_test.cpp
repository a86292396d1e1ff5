// Files already at the target of a ticket copy: the if-exists modes on each road, asked on a
// terminal and without one, compared, held (an earlier run's copies too), deferred and replaced,
// with what the server is told, a server reached through --ticket-host, and one that cannot be
// asked.

#include <algorithm>

#include "e2e/ticket_fixture.hpp"
#include "support/test_bytes.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

class TicketClash : public TicketRun {};

const std::string kPrompt = "[y = replace, n = keep, c = compare first] (n): ";

TEST_F(TicketClash, OneFileByModeAndRoad) {
    const std::string mine = random_bytes(200'000, 1), theirs = random_bytes(150'000, 2);
    struct Case {
        std::string name;
        std::string way;
        std::string mode;    // OSTRAND_IF_EXISTS
        std::string answer;  // typed on a terminal; none: no terminal
        bool same = false;   // both copies alike
        std::string expect;  // in the output
        bool transfer = true;
        std::string last_outcome;
    };
    const Case cases[] = {
        {"replace up", "upload", "replace", "", false, "BLAKE3 verified", true, ""},
        {"ask y up", "upload", "ask", "y", false, "ostrand: x.bin is already on the server.", true, "waiting"},
        {"ask n up", "upload", "ask", "n", false, "ostrand: kept x.bin as it is; nothing copied", false, "cancelled"},
        {"ask empty down", "download", "ask", " ", false, "ostrand: kept x.bin as it is; nothing copied", false, "cancelled"},
        {"ask c down", "download", "ask", "c", true, "x.bin is already there and identical (BLAKE3 verified); nothing to copy",
         false, "skipped"},
        {"ask y down", "download", "ask", "Y", false, "ostrand: x.bin is already in that folder.", true, "waiting"},
        {"no terminal up", "upload", "ask", "-", false, "ostrand: kept x.bin as it is; nothing copied", false, "cancelled"},
        {"compare same up", "upload", "compare", "-", true,
         "ostrand: checking whether it is the same file, so the copy can be skipped", false, "skipped"},
        {"compare differ down", "download", "compare", "-", false, "BLAKE3 verified", true, "checking"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp_ / ("case" + std::to_string(n++));
        const fs::path local_file = dir / "x.bin", server_file = store() / dir.filename() / "x.bin";
        write(local_file, mine);
        write(server_file, c.same ? mine : theirs);
        auto minted = mint({{"v", 1}, {"d", c.way}, {"n", dir.filename().string() + "/x.bin"}});
        server_->clear_log();
        const fs::path report = dir / "r.json";
        std::vector<std::string> args{"cp", "--json", report.string(), "--ticket", minted["ticket"],
                                      c.way == "upload" ? local_file.string() : dir.string()};
        std::string shown;
        if (c.answer == "-") {
            auto r = run(args, {"OSTRAND_IF_EXISTS=" + c.mode});
            EXPECT_EQ(r.rc, 0) << r.err;
            shown = r.err;
            EXPECT_EQ(shown.find(kPrompt), std::string::npos);
        } else {
            auto r = on_terminal(args, kPrompt, c.answer, {"OSTRAND_IF_EXISTS=" + c.mode});
            EXPECT_EQ(r.rc, 0) << r.shown;
            shown = r.shown;
            if (c.mode == "ask") {
                EXPECT_NE(shown.find("Replace it? " + kPrompt), std::string::npos) << shown;
            }
        }
        EXPECT_NE(shown.find(c.expect), std::string::npos) << shown;
        const std::string want = c.transfer ? (c.way == "upload" ? mine : theirs) : (c.same ? mine : (c.way == "upload" ? theirs : mine));
        EXPECT_TRUE(slurp(c.way == "upload" ? server_file : local_file) == want);
        EXPECT_EQ(port_counters(minted, c.transfer ? 1 : 0)["sessions"], c.transfer ? 1 : 0);
        // Replace mode never asks the server to read its copy.
        if (c.mode == "replace") {
            for (auto& req : server_->requests("/api/v1/transfers/ticket/file"))
                EXPECT_NE(req["body"].get<std::string>().find("\"checksum\":false"), std::string::npos);
        }
        auto posted = outcomes();
        if (c.last_outcome.empty()) {
            EXPECT_TRUE(posted.empty());
        } else {
            ASSERT_FALSE(posted.empty());
            EXPECT_EQ(posted.back()["outcome"], c.last_outcome);
        }
        if (c.last_outcome == "skipped") {
            EXPECT_EQ(posted.back()["bytes"], mine.size());
            json rep = json::parse(slurp(report));
            EXPECT_EQ(rep["bytes"], mine.size());
            EXPECT_EQ(rep["resumed_bytes"], mine.size());
            EXPECT_EQ(rep["verified"], true);
        }
    }
}

TEST_F(TicketClash, AskedDownloadNeverReplacesUnaskedWhenTheServerDoesNotAnswer) {
    write(dl() / "x.bin", "mine");
    write(store() / "x.bin", "theirs");
    // Refused for good: a refusal for now would be asked again.
    server_->fault({{"path", "/api/v1/transfers/ticket/file"}, {"status", 501}, {"times", 5}});
    auto r = cp(ticket({{"v", 1}, {"d", "download"}, {"n", "x.bin"}}), {dl().string()}, {"OSTRAND_IF_EXISTS=ask"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("  on the server not shown\n"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dl() / "x.bin"), "mine");
}

TEST_F(TicketClash, ATicketWithoutAHostNameAsksTheServerAtTicketHost) {
    // The set-up the "no hostname" message asks for: the ticket calls go where --ticket-host says.
    const std::string at = "127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        std::string name;
        json mint;
        std::string local;   // what to name on the command line, below local()
        fs::path mine, theirs;  // the local copy and the server's
        std::string expect;
    };
    write(local() / "down" / "x.bin", "mine");
    write(store() / "down" / "x.bin", "theirs");
    write(local() / "up" / "x.bin", "mine");
    write(store() / "up" / "x.bin", "theirs");
    write(local() / "set" / "a.txt", "mine");
    write(store() / "in" / "set" / "a.txt", "theirs");
    const Case cases[] = {
        {"one file down", {{"v", 1}, {"d", "download"}, {"n", "down/x.bin"}}, "down", local() / "down" / "x.bin",
         store() / "down" / "x.bin", "ostrand: x.bin is already in that folder.\n  here          4 bytes, changed "},
        {"one file up", {{"v", 1}, {"d", "upload"}, {"n", "up/x.bin"}}, "up/x.bin", local() / "up" / "x.bin",
         store() / "up" / "x.bin", "ostrand: x.bin is already on the server.\n  yours         4 bytes, changed "},
        {"folder up", {{"v", 2}, {"d", "upload"}, {"n", "in"}}, "set", local() / "set" / "a.txt",
         store() / "in" / "set" / "a.txt", "ostrand: 1 of these file is already on the server:\n  set/a.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json m = c.mint;
        m["host"] = "";
        auto r = cp(ticket(m), {"--ticket-host", at, (local() / c.local).string()}, {"OSTRAND_IF_EXISTS=ask"});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        // Asked without a terminal: kept.
        EXPECT_NE(r.err.find(" as it is; nothing copied"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(c.mine), "mine");
        EXPECT_EQ(slurp(c.theirs), "theirs");
    }
}

TEST_F(TicketClash, AnAskedUploadWhoseServerCannotBeAskedReplacesNothing) {
    write(local() / "x.bin", "mine");
    write(store() / "x.bin", "theirs");
    write(local() / "set" / "a.txt", "mine a");
    write(local() / "set" / "new.txt", "new");
    write(store() / "in" / "set" / "a.txt", "theirs");
    const std::string notice =
        "ostrand: could not ask the server which files are already there, so none of them can be replaced:\n  ";
    struct Case {
        std::string name;
        std::string call;  // the call that fails
        json mint;
        fs::path named;
    };
    const Case cases[] = {
        {"one file", "/api/v1/transfers/ticket/file", {{"v", 1}, {"d", "upload"}, {"n", "x.bin"}}, local() / "x.bin"},
        {"folder", "/api/v1/transfers/ticket/clashes", {{"v", 2}, {"d", "upload"}, {"n", "in"}}, local() / "set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_faults();
        // A refusal that lasts: one for now would be asked again.
        server_->fault({{"path", c.call}, {"status", 501}});
        auto minted = mint(c.mint);
        auto r = cp(minted["ticket"], {"--quiet", c.named.string()}, {"OSTRAND_IF_EXISTS=ask"});
        EXPECT_EQ(r.rc, 0) << r.err;
        // Said even with --quiet, and nothing went: any file could have been one the server holds.
        EXPECT_EQ(r.err.rfind(notice, 0), 0u) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;
        EXPECT_EQ(port_counters(minted, 0)["sessions"], 0);
    }
    EXPECT_EQ(slurp(store() / "x.bin"), "theirs");
    EXPECT_EQ(slurp(store() / "in" / "set" / "a.txt"), "theirs");
    EXPECT_FALSE(fs::exists(store() / "in" / "set" / "new.txt"));
}

TEST_F(TicketClash, HeldFilesOfAFolderDownload) {
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(10 + i) + ".txt";
        write(store() / "pack" / name, "new " + std::to_string(i));
        write(dl() / "pack" / name, i % 2 == 0 ? "new " + std::to_string(i) : "old");
    }
    write(store() / "pack" / "fresh.txt", "fresh");
    const std::string t = ticket({{"v", 2}, {"d", "download"}, {"n", "pack"}});
    // Asked without a terminal: everything kept.
    auto r = cp(t, {(dl() / "pack").string()}, {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: 12 of these files were already in that folder:\n  f10.txt\n    here          "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count_of(r.err, "\n    new           "), 10u);
    EXPECT_NE(r.err.find("\n  and 2 more\n"), std::string::npos);
    EXPECT_NE(r.err.find("ostrand: 0 replaced, 0 identical, 12 kept as they were"), std::string::npos);
    EXPECT_EQ(slurp(dl() / "pack" / "f11.txt"), "old");
    EXPECT_EQ(slurp(dl() / "pack" / "fresh.txt"), "fresh");
    EXPECT_FALSE(fs::exists(dl() / "pack" / ".ostrand-held"));
    // Compared: the six alike (and the file the first copy brought) are left alone, the others replaced.
    r = cp(ticket({{"v", 2}, {"d", "download"}, {"n", "pack"}}), {"--if-exists", "compare", (dl() / "pack").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: 6 replaced, 7 identical, 0 kept as they were"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dl() / "pack" / "f11.txt"), "new 1");
    EXPECT_FALSE(fs::exists(dl() / "pack" / ".ostrand-held"));
}

TEST_F(TicketClash, ALinkInAFolderDownloadIsAClashOnBothRoutes) {
    capabilities({"ticket-https", "data-probe", "route-handoff"});
    write(store() / "pack" / "link" / "a.txt", "theirs");
    write(store() / "pack" / "b.txt", "b");
    struct Case {
        std::string transport, mode;
        bool there;  // the folder behind the link already has a.txt
        int rc;
        std::string expect;
    };
    const std::string refused = " is a link; files cannot be stored here through a link";
    const Case cases[] = {
        {"https", "replace", true, 1, refused},
        {"udp", "replace", true, 1, refused},
        {"https", "ask", false, 0, "ostrand: 0 replaced, 0 identical, 1 kept as they were"},
        {"udp", "ask", false, 0, "ostrand: 0 replaced, 0 identical, 1 kept as they were"},
        // Compared and found to differ, but not replaced through the link.
        {"https", "compare", false, 1, refused},
        {"udp", "compare", true, 1, refused},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport + " " + c.mode);
        const fs::path dir = tmp_ / ("links" + std::to_string(n++)), elsewhere = dir / "elsewhere";
        write(elsewhere / "own.txt", "mine");
        if (c.there) write(elsewhere / "a.txt", "mine");
        fs::create_directories(dir / "pack");
        fs::create_directory_symlink(elsewhere, dir / "pack" / "link");
        auto minted = mint({{"v", 2}, {"d", "download"}, {"n", "pack"}});
        auto r = cp(minted["ticket"], {"--transport", c.transport, (dir / "pack").string()}, {"OSTRAND_IF_EXISTS=" + c.mode});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        if (c.expect == refused) {
            EXPECT_NE(r.err.find((dir / "pack" / "link").string() + refused), std::string::npos) << r.err;
        }
        // A refusal is final: the copy ends after its one try.
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << r.err;
        if (c.transport == "udp") {
            EXPECT_EQ(port_counters(minted, 1)["sessions"], 1);
        }
        std::vector<std::string> behind, was{"own.txt"};
        for (auto& e : fs::directory_iterator(elsewhere)) behind.push_back(e.path().filename().string());
        std::sort(behind.begin(), behind.end());
        if (c.there) was.insert(was.begin(), "a.txt");
        EXPECT_EQ(behind, was);
        if (c.there) {
            EXPECT_EQ(slurp(elsewhere / "a.txt"), "mine");
        }
        EXPECT_TRUE(fs::is_symlink(dir / "pack" / "link"));
        if (c.rc == 0) {
            EXPECT_EQ(slurp(dir / "pack" / "b.txt"), "b");
        }
    }
}

TEST_F(TicketClash, CopiesAStoppedRunHeldAreAskedAboutWithTheNewOnes) {
    write(store() / "pack" / "g.txt", "new g");
    write(dl() / "pack" / "g.txt", "old g");
    // An earlier run stopped at its question: its held copy, and a part file of a file it never finished.
    write(dl() / "pack" / "f.txt", "mine");
    write(dl() / "pack" / ".ostrand-held" / "f.txt", "held before");
    write(dl() / "pack" / ".ostrand-held" / ".h.txt.ostrand-part", "part");
    const std::string pack = ticket({{"v", 2}, {"d", "download"}, {"n", "pack"}});
    auto t = on_terminal({"cp", "--ticket", pack, (dl() / "pack").string()}, kPrompt, "y", {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(t.rc, 0) << t.shown;
    EXPECT_NE(t.shown.find("ostrand: 2 of these files were already in that folder:"), std::string::npos) << t.shown;
    EXPECT_NE(t.shown.find("ostrand: 2 replaced, 0 identical, 0 kept as they were"), std::string::npos) << t.shown;
    EXPECT_EQ(slurp(dl() / "pack" / "f.txt"), "held before");
    EXPECT_EQ(slurp(dl() / "pack" / "g.txt"), "new g");
    EXPECT_TRUE(hidden_files(dl()).empty());
}

TEST_F(TicketClash, FolderUploadSendsNewFilesFirstThenAsks) {
    for (int i = 0; i < 5; ++i) write(local() / "set" / ("f" + std::to_string(i)), "mine " + std::to_string(i));
    write(store() / "in" / "set" / "f1", "theirs");
    write(store() / "in" / "set" / "f3", "theirs");
    auto minted = mint({{"v", 2}, {"d", "upload"}, {"n", "in"}});
    // No terminal: the new files go, the two are kept.
    auto r = cp(minted["ticket"], {(local() / "set").string()}, {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: 2 files are already on the server; sending the others first"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ostrand: 2 of these files are already on the server:\n  set/f1\n    yours         "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(store() / "in" / "set" / "f0"), "mine 0");
    EXPECT_EQ(slurp(store() / "in" / "set" / "f1"), "theirs");
    std::vector<std::string> words;
    for (auto& o : outcomes()) {
        words.push_back(o["outcome"]);
        EXPECT_EQ(o["bytes"], 0);
        EXPECT_EQ(o.size(), 3u);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"deferred", "waiting", "kept"}));
    auto bodies = server_->requests("/api/v1/transfers/ticket/outcome");
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.front()["body"].get<std::string>().rfind("{\"bytes\":0,\"lane\":", 0), 0u);

    // On a terminal, answered y: the two are replaced in a second transfer.
    write(store() / "in2" / "set" / "f1", "theirs");
    write(store() / "in2" / "set" / "f3", "theirs");
    auto again = mint({{"v", 2}, {"d", "upload"}, {"n", "in2"}});
    auto t = on_terminal({"cp", "--ticket", again["ticket"], (local() / "set").string()}, kPrompt, "y",
                         {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(t.rc, 0) << t.shown;
    EXPECT_NE(t.shown.find("ostrand: replacing 2 files on the server"), std::string::npos) << t.shown;
    EXPECT_EQ(slurp(store() / "in2" / "set" / "f3"), "mine 3");
    EXPECT_EQ(slurp(store() / "in2" / "set" / "f4"), "mine 4");
    EXPECT_EQ(port_counters(again, 2)["sessions"], 2);
}

TEST_F(TicketClash, FolderUploadNoticesAndRefusals) {
    write(local() / "set" / "a.txt", "mine a");
    write(local() / "set" / "b.txt", "mine b");
    write(store() / "in" / "set" / "a.txt", "theirs");
    // The server's folder where a file would go stops the copy before any byte moves.
    fs::create_directories(store() / "in" / "set" / "b.txt");
    auto minted = mint({{"v", 2}, {"d", "upload"}, {"n", "in"}});
    auto r = cp(minted["ticket"], {(local() / "set").string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("ostrand: error: the server has a folder named set/b.txt where one of your files would go; "
                         "rename yours, then try again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server_->counters(minted["id"])["sessions"], 0);
    fs::remove_all(store() / "in" / "set" / "b.txt");

    // A refused replacement is named even with --quiet, and that file stays as it is.
    server_->fault({{"path", "/api/v1/transfers/ticket/replace"}, {"status", 403},
                    {"body", R"({"error":{"code":"locked","message":"that file is locked"}})"}, {"times", 2}});
    server_->fault({{"path", "/api/v1/transfers/ticket/placed"},
                    {"status", 200},
                    {"body", R"({"placing":false,"renamed":[{"path":"set/b.txt","savedAs":"set/b (2).txt"},{"path":"x\u0007","savedAs":"y"}]})"}});
    r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {"--quiet", (local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err,
              "ostrand: set/a.txt is kept as it is on the server: that file is locked\n"
              "ostrand: a different set/b.txt reached the server first, so yours was saved as set/b (2).txt\n"
              "ostrand: a different x? reached the server first, so yours was saved as y\n");
    EXPECT_EQ(slurp(store() / "in" / "set" / "a.txt"), "theirs");
    EXPECT_EQ(slurp(store() / "in" / "set" / "b.txt"), "mine b");

    // The clash check unreachable: said even with --quiet, and every file is sent.
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"}, {"status", 501}});
    r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {"--quiet", (local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.rfind("ostrand: could not ask the server which files are already there, so none of them can be "
                          "replaced:\n  ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(slurp(store() / "in" / "set" / "a.txt"), "mine a");

    // A path the server names twice is one clash: the file that never clashed is sent first.
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"},
                    {"status", 200},
                    {"body", R"({"clashes":[{"path":"set/a.txt","bytes":6},{"path":"set/a.txt","bytes":6}]})"},
                    {"times", 1}});
    write(local() / "two" / "set" / "a.txt", "mine a2");
    write(local() / "two" / "set" / "b.txt", "mine b2");
    r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {(local() / "two" / "set").string()},
           {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: 1 file is already on the server; sending the others first"), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(store() / "in" / "set" / "b.txt"), "mine b2");

    // Another upload bringing the same file: noticed in replace mode; waited for when asked.
    const std::string arriving =
        R"({"clashes":[{"path":"set/a.txt","bytes":6,"arriving":{"done":50,"total":100}}]})";
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"}, {"status", 200}, {"body", arriving}});
    r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {(local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: set/a.txt is on its way to the server from another upload; whichever finishes last is kept"),
              std::string::npos)
        << r.err;
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"}, {"status", 200}, {"body", arriving}, {"times", 2}});
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"}, {"status", 200}, {"body", R"({"clashes":[]})"}});
    write(local() / "one" / "set" / "a.txt", "mine again");
    auto t = on_terminal({"cp", "--ticket", ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), (local() / "one" / "set").string()},
                         kPrompt, "n", {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(t.rc, 0) << t.shown;
    EXPECT_NE(t.shown.find("ostrand: 1 of these file is on its way to the server from another upload; waiting for it to arrive"),
              std::string::npos)
        << t.shown;
    EXPECT_NE(t.shown.find("\rostrand: the other upload is 50% done   "), std::string::npos) << t.shown;
    EXPECT_EQ(slurp(store() / "in" / "set" / "a.txt"), "mine again");
    // With --quiet the wait says nothing.
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"}, {"status", 200}, {"body", arriving}});
    server_->fault({{"path", "/api/v1/transfers/ticket/clashes"}, {"status", 200}, {"body", R"({"clashes":[]})"}});
    r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {"--quiet", (local() / "set").string()},
           {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(store() / "in" / "set" / "a.txt"), "mine a");
}

}  // namespace
}  // namespace e2e
