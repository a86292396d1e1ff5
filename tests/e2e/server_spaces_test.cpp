// `ostrand spaces` and `ostrand ls` against the test server: what they print, their messages and
// exit codes, and what the server saw.

#include <unistd.h>

#include "e2e/server_fixture.hpp"
#include "tools/recording_listener.hpp"

namespace {

namespace fs = std::filesystem;

using e2e::json;

// Fixture for the commands that name spaces. SetUp() loads one key, three spaces and their
// listings into the server, and tests run the real program with server_env() so that it finds that
// server and key. Some tests load other data or faults on top before their run.
class SpacesRun : public e2e::ServerRun {
protected:
    void SetUp() override {
        ServerRun::SetUp();
        // The data is awkward on purpose. The id "s 1" needs escaping in an address; "Personal"
        // and "Folder" with a capital must not count as "personal" and "folder", so they print as
        // "shared" and without a trailing slash; and two names hold control characters, one of
        // them an escape sequence that clears a terminal. Listings are keyed by space id, then by
        // folder path.
        server_->load({
            {"keys", {"k1"}},
            {"spaces",
             {{{"id", "s 1"}, {"name", "Marketing"}, {"kind", "team"}, {"level", "edit"}},
              {{"id", "p1"}, {"name", "Mine"}, {"kind", "personal"}, {"level", "owner"}},
              {{"id", "s3"}, {"name", "R\xC3\xA9sum\xC3\xA9\x1b[2J"}, {"kind", "Personal"}, {"level", "view"}}}},
            {"listings",
             {{"s 1",
               {{"", {{{"name", "docs"}, {"kind", "folder"}}, {{"name", "a.txt"}, {"kind", "file"}}}},
                {"2026/", {{{"name", "Launch"}, {"kind", "Folder"}}}},
                {"a b&c?d#e%f", {{{"name", "x"}, {"kind", "file"}}}},
                {"\xC3\xA9t\xC3\xA9 2026", {{{"name", "line\nforged"}, {"kind", "file"}}}},
                {"empty", json::array()}}},
              {"p1", {{"", {{{"name", "mine.txt"}, {"kind", "file"}}}}, {"Reports", {{{"name", "q1"}, {"kind", "folder"}}}}}}}},
        });
    }
    // The slash after the server's address is deliberate: it must not end up doubled in the paths
    // the server logs.
    std::vector<std::string> server_env() const { return {"OSTRAND_SERVER=" + server_->base() + "/", "OSTRAND_TOKEN=k1"}; }
};

// Runs the program once per row and compares both outputs and the exit code in full. Control
// characters in names come out as "?", so "line\nforged" prints as the single line "line?forged"
// and cannot pass for two entries, while accented letters stay as they are.
TEST_F(SpacesRun, OutputsMessagesAndExitCodes) {
    const std::string base = server_->base();
    struct Case {
        // The rows cover how a space is named: outer blanks and letter case are ignored, "~" means
        // the personal space, and the slash after the colon may be left out.
        std::vector<std::string> args;
        // A name without "=" leaves the program without that setting, which is what the "set
        // OSTRAND_SERVER" and "set OSTRAND_TOKEN" rows need. One row gives a dead address and a
        // bad key here to show that --server and --token win over both.
        std::vector<std::string> env;  // empty: OSTRAND_SERVER and OSTRAND_TOKEN set
        std::string out;
        std::string err;
        int rc;
    } cases[] = {
        {{"spaces"}, {}, "Marketing\tshared\tedit\nMine\tpersonal\towner\nR\xC3\xA9sum\xC3\xA9?[2J\tshared\tview\n", "", 0},
        {{"ls", "Marketing"}, {}, "docs/\na.txt\n", "", 0},
        {{"ls", "  marketing:/2026/ "}, {}, "Launch\n", "", 0},
        {{"ls", "~"}, {}, "mine.txt\n", "", 0},
        {{"ls", "~:/Reports"}, {}, "q1/\n", "", 0},
        {{"ls", "Marketing:/a b&c?d#e%f"}, {}, "x\n", "", 0},
        {{"ls", "Marketing:/\xC3\xA9t\xC3\xA9 2026"}, {}, "line?forged\n", "", 0},
        {{"ls", "Marketing:empty"}, {}, "", "", 0},
        {{"ls", "Nope"}, {}, "", "ostrand: error: there is no space called Nope\n", 1},
        {{"ls", "\"Q1"}, {}, "", "ostrand: error: the space name is missing its closing quote\n", 1},
        {{"ls", "Marketing:/missing"},
         {},
         "",
         "ostrand: error: " + base.substr(8) + " refused the folder listing (404 Not Found): no such folder\n",
         1},
        {{"spaces"}, {"OSTRAND_SERVER", "OSTRAND_TOKEN"}, "", "ostrand: error: set OSTRAND_SERVER or pass --server\n", 1},
        {{"spaces", "--server", base}, {"OSTRAND_SERVER", "OSTRAND_TOKEN"}, "", "ostrand: error: set OSTRAND_TOKEN or pass --token\n", 1},
        {{"spaces", "--server", base, "--token", "k1"}, {"OSTRAND_SERVER=https://127.0.0.1:1", "OSTRAND_TOKEN=bad"},
         "Marketing\tshared\tedit\nMine\tpersonal\towner\nR\xC3\xA9sum\xC3\xA9?[2J\tshared\tview\n", "", 0},
        {{"spaces"}, {"OSTRAND_SERVER=" + base, "OSTRAND_TOKEN=wrong"}, "",
         "ostrand: error: " + base.substr(8) + " did not accept the API key given in OSTRAND_TOKEN (or --token): that "
             "API key is not known here; check that it is whole and has not expired or been revoked\n",
         1},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, c.env.empty() ? server_env() : c.env);
        // Labels a failure with the last argument, which for a plain "spaces" row is the command
        // itself.
        std::string what = c.args.back();
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.rc, c.rc) << what;
    }
}

// Every command that talks to a server takes the retry options, and every call it makes keeps to
// them: a lasting failure of the first call after the server's status ends after the tries asked
// for, each wait naming the call; a busy server is waited for with its own words.
TEST_F(SpacesRun, EveryCommandKeepsToItsRetryOptions) {
    // The send command needs a real local file, since a missing one would end it before it called
    // the server.
    write(tmp_ / "up.bin", "up");
    const std::string failed = "the list of spaces failed";
    const std::vector<std::vector<std::string>> commands = {
        {"spaces"},
        {"ls", "Marketing"},
        {"get", "Marketing:/a.txt", (dl() / "a.txt").string()},
        {"send", "Marketing:/up.bin", (tmp_ / "up.bin").string()},
    };
    struct Row {
        std::vector<std::string> options;
        json fault;
        // Requests expected for the faulted call. --retry-max 2 means two tries in total;
        // --retry-for 0s stops after the first although --retry-max would allow three; and a
        // single 429 is followed by a second request without any option.
        std::size_t asked;
        std::string err;  // its start
    } rows[] = {
        {{"--retry-max", "2"}, {{"status", 500}, {"times", 100}}, 2,
         "ostrand: " + failed + " (500 Internal Server Error), trying again in 1 s\nostrand: error: " + failed + ": " +
             server_->base().substr(8) + " answered 500 Internal Server Error\n"},
        {{"--no-retry"}, {{"status", 503}, {"times", 100}}, 1,
         "ostrand: error: " + server_->base().substr(8) + " is busy (503 Service Unavailable); try again in a few minutes\n"},
        {{"--retry-max", "3", "--retry-for", "0s"}, {{"status", 502}, {"times", 100}}, 1, "ostrand: error: " + failed},
        {{}, {{"status", 429}, {"times", 1}, {"body", R"({"error":{"code":"slow","message":"Slow down."}})"}}, 2,
         "ostrand: server busy (\"Slow down.\"), trying again in 1 s\n"},
    };
    // Four commands times four rows give 16 runs. All of them go through the list of spaces first,
    // so one fault on that call reaches every command.
    for (const auto& command : commands) {
        for (const Row& row : rows) {
            std::vector<std::string> args = command;
            args.insert(args.end(), row.options.begin(), row.options.end());
            SCOPED_TRACE(::testing::PrintToString(args));
            server_->clear_log();
            // A fault set for 100 requests still has most of them left after a run that made one
            // or two, so it has to be cleared or it would spill into the next run.
            server_->clear_faults();
            json fault = row.fault;
            fault["path"] = "/api/v1/home";
            server_->fault(fault);
            auto r = run(args, server_env());
            EXPECT_EQ(server_->requests("/api/v1/home").size(), row.asked);
            EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
            // Skips the exit code for the single 429 alone. There the list succeeds at the second
            // try, and the result then depends on the rest of the command, which this test does
            // not set up.
            if (row.asked == 1 || row.options.size() > 1) EXPECT_EQ(r.rc, 1) << r.err;
        }
    }
    // Each command says so in its help.
    for (const char* command : {"get", "send", "spaces", "ls"}) {
        auto r = run({command, "--help"});
        for (const char* option : {"--retry-max", "--retry-for", "--no-retry"})
            EXPECT_NE(r.out.find(option), std::string::npos) << command << " " << option;
    }
}

// Looks at the requests instead of the output: what is escaped in the address, which calls carry
// the key, and how the program names itself.
TEST_F(SpacesRun, ServerSawKeysEscapedPathsAndTheUserAgent) {
    ASSERT_EQ(run({"ls", "Marketing:/a b&c?d#e%f"}, server_env()).rc, 0);
    ASSERT_EQ(run({"ls", "Marketing:/\xC3\xA9t\xC3\xA9 2026"}, server_env()).rc, 0);
    auto state = server_->requests("/api/v1/server/state");
    auto home = server_->requests("/api/v1/home");
    // The path is given here as the server logs it, with the blank in the id already decoded. The
    // query is logged raw, so the escapes can be compared below.
    auto listing = server_->requests("/api/v1/spaces/s 1/files");
    ASSERT_EQ(state.size(), 2u);
    ASSERT_EQ(home.size(), 2u);
    ASSERT_EQ(listing.size(), 2u);
    // The server's status is asked for without the key; the calls for the spaces and their files
    // carry it.
    EXPECT_FALSE(testserver::logged_header(state[0], "authorization").has_value());
    EXPECT_EQ(testserver::logged_header(home[0], "authorization"), "Bearer k1");
    EXPECT_EQ(testserver::logged_header(listing[0], "authorization"), "Bearer k1");
    // Left unescaped, "&" would start a second parameter and "#" would cut the address short. The
    // slash after the colon is not part of the path sent.
    EXPECT_EQ(listing[0]["query"], "path=a%20b%26c%3Fd%23e%25f");
    // Escaping works on bytes: the accented letter is two bytes in UTF-8, C3 A9, and so becomes
    // two escapes.
    EXPECT_EQ(listing[1]["query"], "path=%C3%A9t%C3%A9%202026");
    for (const auto& r : server_->log())
        EXPECT_EQ(testserver::logged_header(r, "user-agent"), "ostrand-cli/2.16.0 (linux; x86_64)") << r["path"];
}

TEST_F(SpacesRun, ServerWithoutSpacesOrWithoutTls) {
    // Feature names are matched exactly, so "Spaces" with a capital does not count and the server
    // is treated as too old.
    server_->load({{"features", {"Spaces", "other"}}});
    auto r = run({"spaces"}, server_env());
    EXPECT_EQ(r.err, "ostrand: error: This Ostrand Server is older than this app. Ask your administrator to update it.\n");
    EXPECT_EQ(r.rc, 1);

    // A plain listener records whatever reaches it: an http server is not even connected to.
    testtools::RecordingListener plain;
    r = run({"spaces", "--server", "http://127.0.0.1:" + std::to_string(plain.port()), "--token", "k1"});
    EXPECT_TRUE(r.err.starts_with("ostrand: error: could not reach 127.0.0.1:" + std::to_string(plain.port()) + ": "))
        << r.err;
    EXPECT_EQ(r.rc, 1);
    // The count matters more than the message: a program that connected first and complained later
    // could already have sent the key unencrypted.
    EXPECT_EQ(plain.connections(), 0u) << "nothing went out in the clear";
    EXPECT_EQ(plain.received(), "");
}

// The demand for a newer program may come with the first call or a later one. Either way the run
// exits with 3 and prints that one message, ending in the address the server's answer supplied.
TEST_F(SpacesRun, UpgradeAnswerPrintsOnlyTheMismatch) {
    for (const char* path : {"/api/v1/server/state", "/api/v1/home"}) {
        server_->fault({{"path", path}, {"status", 426},
                        {"body", R"({"error":{"component":"cli","minimumVersion":"3.0.0","docsUrl":"https://example.org/dl"}})"}});
        auto r = run({"spaces"}, server_env());
        EXPECT_EQ(r.rc, 3) << path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ostrand: error: " + server_->base().substr(8) +
                             " needs the Ostrand command line 3.0.0 or later; this one is 2.16.0. "
                             "Nothing was copied. Download the update: https://example.org/dl\n")
            << path;
    }
}

// A space path whose last name the destination cannot take is refused before any byte is asked
// for, final, naming it, and nothing is made for it.
TEST_F(SpacesRun, AGetOfANameTooLongForTheDestinationIsRefusedBeforeAnyData) {
    fs::create_directories(tmp_ / "store");
    // The folder has to exist first, because pathconf() below asks the file system that holds it.
    fs::create_directories(dl());
    server_->load({{"version",
                    {{"version", "2.16.0"},
                     {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                     {"capabilities", {"ticket-https"}}}},
                   {"keys", {"k1"}},
                   {"spaces", {{{"id", "p1"}, {"name", "Mine"}, {"kind", "personal"}, {"level", "owner"}}}},
                   {"spaceRoots", {{"p1", (tmp_ / "store").string()}}}});
    const long name_max = ::pathconf(dl().c_str(), _PC_NAME_MAX);
    // pathconf() gives -1 on an error or when there is no limit, and the cast in the next line
    // would turn that into a huge length.
    ASSERT_GT(name_max, 0);
    // Built from the real limit, so the test holds on any file system: with a limit of 255 the
    // name is 300 bytes, and the message must give both numbers.
    const std::string long_name(static_cast<std::size_t>(name_max) + 45, 'n');
    // The server lists what it has under that name; its own disk could not hold it either.
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", 200}, {"times", 100},
                    {"body", json{{"files", {{{"path", ""}, {"bytes", 4}, {"modified", 1700000000}}}}}.dump()}});
    // The slash at the end makes the destination a folder, so the file would be saved there under
    // its own, too long, name.
    auto r = run({"get", "Mine:/" + long_name, dl().string() + "/", "--https-only"}, server_env());
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find(std::to_string(long_name.size()) + " bytes, longer than the " + std::to_string(name_max) +
                         " this file system allows; nothing was written"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/content").empty());
    // Not even a partial or temporary file may be left in the destination.
    EXPECT_TRUE(fs::is_empty(dl()));
}

}  // namespace
