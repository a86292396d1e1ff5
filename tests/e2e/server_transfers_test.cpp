// `ostrand get LINK` over the data port (one ticket for several files, a ticket per file, the
// link's HTTPS ranges when the port fails) and `get`/`send` with a space path, against the test
// server's ticket desk.

#include <gmock/gmock.h>

#include "e2e/ticket_fixture.hpp"
#include "support/test_bytes.hpp"

namespace {

using e2e::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

// Each test writes its files, loads the server's state with serve_folder or serve_space, runs the
// command, and then judges three things: the exit code and stderr, the bytes that landed, and the
// requests the server logged. The log shows which road a file took, since a fallback can end with
// the same files and exit code 0.
class TransferRun : public e2e::TicketRun {
protected:
    fs::path src() const { return tmp_ / "src"; }

    // A package of the folder `src` under token "tok", with tickets allowed; `state` adds to the
    // server's state beside it.
    void serve_folder(json extra = json::object(), json state = json::object()) {
        json p = {{"subject", "Launch"}, {"sender", "ann@example.org"}, {"dir", src().string()}, {"fastPath", true},
                  {"stage", (tmp_ / "stage").string()}};
        // Runs after the defaults, so an entry with a key that is already there replaces it and
        // others are added. For example, {"groupTicket": {"status": 422}} leaves the five defaults
        // as they are and scripts the group ticket.
        for (auto& [k, v] : extra.items()) p[k] = v;
        // Set last, so a "packages" entry in `state` would be overwritten; package options belong
        // in `extra`.
        state["packages"] = {{"tok", p}};
        server_->load(state);
    }

    // The parsed body of each ticket request for the package, in the order of the server's log. A
    // group request carries "paths" and a single one "path", which is how tests tell them apart.
    // Refused requests count too, so a retry adds an entry.
    std::vector<json> ticket_bodies() const {
        std::vector<json> out;
        for (const auto& r : server_->requests("/api/v1/r/tok/ticket")) out.push_back(json::parse(r["body"].get<std::string>()));
        return out;
    }
    // Requests for the link's own HTTPS ranges. Tests read zero as proof that no file fell back
    // from its ticket to the link.
    std::size_t range_requests() const { return server_->requests("/api/v1/r/tok/file").size(); }

    // The ASSERT leaves only this helper, so the calling test goes on after a missing file.
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files' bytes, which
    // EXPECT_EQ would do.
    void expect_same(const std::string& rel) {
        ASSERT_TRUE(fs::is_regular_file(dl() / rel)) << rel;
        EXPECT_TRUE(slurp(dl() / rel) == slurp(src() / rel)) << rel << " differs";
    }

    // Spaces: "Marketing" (id sp1) kept in the storage folder, key k1.
    void serve_space(json extra = json::object()) {
        json state = {{"keys", {"k1"}},
                      {"spaces", {{{"id", "sp1"}, {"name", "Marketing"}, {"kind", "shared"}, {"level", "edit"}}}},
                      {"spaceRoots", {{"sp1", store().string()}}}};
        // Whole top-level entries are replaced, not merged: passing "spaces" here would drop
        // Marketing, while "spaceTicket" is simply added.
        for (auto& [k, v] : extra.items()) state[k] = v;
        server_->load(state);
    }
    // The token must be one of the "keys" that serve_space loads; it travels as "Bearer k1".
    std::vector<std::string> space_env() const { return {"OSTRAND_SERVER=" + server_->base(), "OSTRAND_TOKEN=k1"}; }
    std::vector<json> space_tickets() const { return server_->requests("/api/v1/transfers/ticket"); }
};

// A package with several files asks for one group ticket that names them all, while a package with
// a single file asks with "path" and never mentions "together".
TEST_F(TransferRun, SeveralFilesComeTogetherALoneFileByItsOwnTicket) {
    write(src() / "a" / "one.bin", random_bytes(1'500'000, 1));
    write(src() / "b.bin", random_bytes(3'000'000, 2));
    write(src() / "c" / "d" / "e.bin", random_bytes(10, 3));
    serve_folder();
    auto r = run({"get", link(), dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Sizes are shown in decimal units: 1,500,000 + 3,000,000 + 10 bytes is 4,500,010, shown as
    // 4.5 MB.
    EXPECT_NE(r.err.find("  getting  3 files together (4.5 MB)\n"), std::string::npos) << r.err;
    // The speed changes from run to run, so only its form is matched; the counts and the size are
    // fixed.
    EXPECT_THAT(r.err, ::testing::ContainsRegex("\nDone: 3 downloaded \\(4\\.5 MB, [0-9.]+ Mbit/s\\), 0 already here, 0 failed"));
    for (const char* f : {"a/one.bin", "b.bin", "c/d/e.bin"}) expect_same(f);
    auto bodies = ticket_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // JSON arrays compare in order, so this also fixes the order of the paths in the request.
    EXPECT_EQ(bodies[0], json({{"paths", {"a/one.bin", "b.bin", "c/d/e.bin"}}}));
    EXPECT_EQ(range_requests(), 0u);
    // The files' bytes and the tree's index, once.
    const auto moved = port_counters({{"id", "t1"}}, 1)["moved"].get<std::uint64_t>();
    // The lower bound is the exact sum of the three files. The upper one leaves 4096 bytes for the
    // index, so sending either of the two large files a second time would break it.
    EXPECT_GE(moved, 4'500'010u);
    EXPECT_LT(moved, 4'500'010u + 4096);

    // One file alone never asks for a group ticket.
    fs::remove_all(src());
    // Without this the destination would still hold the first package's files beside the new one.
    fs::remove_all(dl());
    write(src() / "only.bin", random_bytes(2'000'000, 4));
    serve_folder();
    // The counts below must concern the second run alone, not the group request of the first.
    server_->clear_log();
    r = run({"get", link(), dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    expect_same("only.bin");
    EXPECT_EQ(r.err.find("together"), std::string::npos) << r.err;
    bodies = ticket_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], json({{"path", "only.bin"}}));
    EXPECT_EQ(range_requests(), 0u);
}

// One server goes through a table of scripted tickets and options. Each case must end with both
// files intact and exit code 0, and differs only in what is printed, how many tickets are asked
// for and where the bytes come from.
TEST_F(TransferRun, RoadsThatEndOverHttpsOrFileByFile) {
    write(src() / "x.bin", random_bytes(700'000, 5));
    write(src() / "y" / "z.bin", random_bytes(300'000, 6));
    struct Case {
        const char* name;
        json package;
        std::vector<std::string> args;
        std::string line;             // a line the run prints ("" for none)
        std::size_t group_calls;      // requests with "paths"
        std::size_t file_calls;       // requests with "path"
        bool over_https;              // the files came over the link's ranges
    };
    // The two counts follow the order of the attempts. A refused or unusable group ticket gives 1
    // and 2: one group request, then one for each file. With --https-only no ticket is asked for
    // (0 and 0). With --transport https the group is skipped but each file still asks for its own
    // ticket (0 and 2) before it falls back to the link's ranges.
    const Case cases[] = {
        {"bad group ticket", {{"groupTicket", {{"v", 1}}}}, {},
         "  getting them together did not work (the server sent a ticket for something else); carrying on file by file\n",
         1, 2, false},
        {"group refused with 422", {{"groupTicket", {{"status", 422}}}}, {}, "", 1, 2, false},
        {"group refused with 400", {{"groupTicket", {{"status", 400}}}}, {}, "", 1, 2, false},
        {"upload tickets", {{"groupTicket", {{"status", 400}}}, {"fileTicket", {{"d", "upload"}}}}, {},
         "  the data port did not work (the server sent a ticket for the wrong direction); carrying on over HTTPS\n",
         1, 2, true},
        {"tickets without a hostname", {{"groupTicket", {{"status", 400}}}, {"fileTicket", {{"host", ""}}}}, {}, "", 1, 2,
         false},
        {"https only", json::object(), {"--https-only"}, "", 0, 0, true},
        {"transport https", json::object(), {"--transport", "https"},
         "  the data port did not work (127.0.0.1:" + std::to_string(server_->port()) +
             " does not offer transfers over HTTPS; leave out --transport https); "
         "carrying on over HTTPS\n",
         0, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dl());
        serve_folder(c.package);
        server_->clear_log();
        std::vector<std::string> args{"get", link(), dl().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        expect_same("x.bin");
        expect_same("y/z.bin");
        if (!c.line.empty()) {
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        }
        // A case that expects no such line must not print one by accident. "group refused with
        // 422" has an empty line, so both this check and the next apply and the fallback has to be
        // silent; "transport https" expects the data port line, so only "together" is barred.
        if (c.line.find("together") == std::string::npos) {
            EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("together")));
        }
        if (c.line.find("data port") == std::string::npos) {
            EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("data port")));
        }
        std::size_t group = 0, single = 0;
        // The conditional yields one of the two counters itself, so the increment lands on the one
        // chosen.
        for (const auto& b : ticket_bodies()) (b.contains("paths") ? group : single)++;
        EXPECT_EQ(group, c.group_calls);
        EXPECT_EQ(single, c.file_calls);
        // Only whether ranges were used is compared, not how many requests they took.
        EXPECT_EQ(range_requests() > 0, c.over_https);
        EXPECT_THAT(r.err, ::testing::HasSubstr("Done: 2 downloaded"));
        EXPECT_EQ(r.err.find("eyJ"), std::string::npos) << "a ticket's text showed";
    }
}

// Files on tickets of their own go over the data port several at a time: the first file's ticket
// is answered only once every file has asked for its own, which one file after another never does.
TEST_F(TransferRun, FilesOnTicketsOfTheirOwnGoSeveralAtATime) {
    const char* names[] = {"a.bin", "b.bin", "c/d.bin", "e.bin"};
    for (int i = 0; i < 4; ++i) write(src() / names[i], random_bytes(200'000, 20 + i));
    // Refusing the group ticket is what sends the four files to tickets of their own.
    serve_folder({{"groupTicket", {{"status", 422}}}});
    // `after` 1 lets the group request pass, so the hold falls on the first file's ticket. The 5
    // is that group request plus one for each of the four files, a number that is reached only if
    // the other three ask while the first still waits.
    server_->fault({{"method", "POST"}, {"path", "/api/v1/r/tok/ticket"}, {"after", 1}, {"hold_until_asked", 5}});
    auto r = run({"get", link(), dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const char* n : names) expect_same(n);
    std::size_t single = 0;
    // The key is matched whole, so the group request with its "paths" adds nothing here.
    for (const auto& b : ticket_bodies()) single += b.contains("path") ? 1 : 0;
    EXPECT_EQ(single, 4u);
    EXPECT_EQ(range_requests(), 0u) << "every file came over the data port: " << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("Done: 4 downloaded"));
}

// A lone file skips the group ticket, and its ticket leads to a port that does not answer. Even
// with --transport udp the run then turns to the link's ranges and succeeds. The reason in
// brackets is left open, but must stay on the same line.
TEST_F(TransferRun, ClosedDataPortCarriesOnOverHttps) {
    write(src() / "x.bin", random_bytes(500'000, 7));
    serve_folder({{"fileTicket", {{"silent", true}, {"tcp", false}}}});
    auto r = run({"get", link(), dl().string(), "--transport", "udp"});
    ASSERT_EQ(r.rc, 0) << r.err;
    expect_same("x.bin");
    EXPECT_THAT(r.err, ::testing::ContainsRegex("\n  the data port did not work \\([^\n]+\\); carrying on over HTTPS\n"));
    EXPECT_GT(range_requests(), 0u);
}

TEST_F(TransferRun, BusyServerIsWaitedForThenTheTicketCarriesTheFile) {
    write(src() / "x.bin", random_bytes(100'000, 8));
    serve_folder();
    server_->fault({{"path", "/api/v1/r/tok/ticket"}, {"status", 503}, {"headers", {{"Retry-After", "1"}}}});
    auto r = run({"get", link(), dl().string(), "--quiet"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the busy line is a notice, which --quiet silences";
    expect_same("x.bin");
    // The request answered with 503 is logged as well, so one refusal and one retry make two.
    // Being busy must lead to a second try and not to the link's ranges, which the next check
    // confirms.
    EXPECT_EQ(ticket_bodies().size(), 2u);
    EXPECT_EQ(range_requests(), 0u);
}

// The limit is 8 MiB, or 8,388,608 bytes. A file of exactly that size that is already in the
// destination gets a ticket of its own after the group's, while one a single byte shorter still
// joins the group.
TEST_F(TransferRun, BigFilesAlreadyHereNeverJoinTheGroup) {
    const std::size_t big = 8u * 1024 * 1024;
    write(src() / "big.bin", random_bytes(big, 9));
    write(src() / "edge.bin", random_bytes(big - 1, 10));
    write(src() / "new.bin", random_bytes(1000, 11));
    // The local copies have the right sizes but other content, so expect_same passes only if both
    // were really replaced.
    write(dl() / "big.bin", random_bytes(big, 12));
    write(dl() / "edge.bin", random_bytes(big - 1, 13));
    serve_folder();
    auto r = run({"get", link(), dl().string(), "--if-exists", "replace"});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const char* f : {"big.bin", "edge.bin", "new.bin"}) expect_same(f);
    auto bodies = ticket_bodies();
    // The test fixes the first two requests and leaves room for later ones; the ASSERT guards the
    // two lookups below.
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], json({{"paths", {"edge.bin", "new.bin"}}}));
    EXPECT_EQ(bodies[1], json({{"path", "big.bin"}}));
}

TEST_F(TransferRun, CompareAsksForTheServersChecksum) {
    write(src() / "same.bin", random_bytes(50'000, 14));
    write(src() / "diff.bin", random_bytes(50'000, 15));
    write(dl() / "same.bin", slurp(src() / "same.bin"));
    // Same length as the server's file but different bytes, so size alone cannot settle it and the
    // checksum has to.
    write(dl() / "diff.bin", random_bytes(50'000, 16));
    serve_folder();
    auto r = run({"get", link(), dl().string(), "--if-exists", "compare"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("  already here, identical  same.bin\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  different here, replacing  diff.bin\n"), std::string::npos) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("Done: 1 downloaded (50.0 KB, "));
    EXPECT_THAT(r.err, ::testing::HasSubstr("), 1 already here, 0 failed"));
    expect_same("diff.bin");
    expect_same("same.bin");

    // A server copy described without a checksum counts as the same.
    write(dl() / "diff.bin", random_bytes(50'000, 17));
    // The scripted answer gives only a size, which matches both local files, and `times` 10 makes
    // it last for both questions. The lines then say "already here" without "identical", because
    // no content was compared.
    server_->fault({{"path", "/api/v1/transfers/ticket/file"}, {"status", 200}, {"times", 10},
                    {"body", R"({"file":{"bytes":50000}})"}});
    r = run({"get", link(), dl().string(), "--if-exists", "compare"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("  already here  diff.bin\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  already here  same.bin\n"), std::string::npos) << r.err;
}

TEST_F(TransferRun, TicketNamingAnotherFileNeverReplacesIt) {
    write(src() / "want.bin", random_bytes(200'000, 18));
    write(dl() / "other.bin", "keep me");
    // The ticket names a file that the package does not hold but the destination does. The
    // download must keep to the name that was asked for, and "keep me" shows whether it did.
    serve_folder({{"fileTicket", {{"n", "other.bin"}}}});
    auto r = run({"get", link(), dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    expect_same("want.bin");
    EXPECT_EQ(slurp(dl() / "other.bin"), "keep me");
}

// A package file that changed in the middle travels as a delta over the data port: the plan made
// in the target's folder is the one the receive uses.
TEST_F(TransferRun, AChangedPackageFileSendsOnlyWhatChanged) {
    constexpr std::size_t kMiB = 1 << 20;
    std::string old_copy = random_bytes(24 * kMiB, 20);
    std::string new_copy = old_copy;
    // One MiB is swapped for another of equal length, so the other 23 of the 24 MiB are the same
    // at the same offsets in both copies.
    new_copy.replace(10 * kMiB, kMiB, random_bytes(kMiB, 21));
    write(src() / "d" / "v.bin", new_copy);
    write(dl() / "d" / "v.bin", old_copy);
    // The server has to list "delta" among its capabilities here, which the default state of
    // serve_folder does not do.
    serve_folder(json::object(), {{"version", {{"version", "2.16.0"},
                                                {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                                                {"capabilities", {"delta"}}}}});
    auto r = run({"get", link(), dl().string(), "--if-exists", "replace"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr(" of the file is already here; sending only what changed"));
    expect_same("d/v.bin");
    const json c = port_counters({{"id", "t1"}}, 1);
    // The change itself is 1 MiB, so a bound of 3 MiB leaves room for the exchange around it and
    // still lies far below the 24 MiB of a full copy.
    EXPECT_LT(c["moved"].get<std::uint64_t>(), 3 * kMiB) << c.dump();
    // No hidden working file may be left in the destination after the delta.
    EXPECT_EQ(hidden_files(dl()), std::vector<std::string>{});
}

// A link put in place of a package folder after the get made it, while the ticket is on its way,
// is never followed by the data port's receive, for a file of its own or files that come
// together: nothing lands where it leads.
TEST_F(TransferRun, ALinkPlantedBeforeTheDataPortReceivesIsNeverWrittenThrough) {
    const fs::path outside = tmp_ / "outside";
    // With only b/2.bin in the package the file gets its own ticket; a/1.bin beside it makes the
    // two come as a group. Both ways of receiving must refuse the link.
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "files together" : "a file alone");
        fs::remove_all(src());
        // The first round can leave a link inside this folder. remove_all deletes a link itself
        // and does not follow it, so the second round starts clean.
        fs::remove_all(dl());
        fs::remove_all(outside);
        fs::remove_all(tmp_ / "b-moved");
        fs::create_directories(outside);
        write(src() / "b" / "2.bin", random_bytes(2'000'000, 19));
        if (together) write(src() / "a" / "1.bin", random_bytes(1'000'000, 20));
        serve_folder();
        // The ticket's answer waits until the link stands.
        server_->fault({{"path", "/api/v1/r/tok/ticket"}, {"hold_until_link", (dl() / "b").string()}});
        server_->clear_log();
        auto [rc, err] = get_planting_link("/api/v1/r/tok/ticket", dl() / "b", tmp_ / "b-moved", outside);
        // The exit code is optional, so it is checked before it is read.
        ASSERT_TRUE(rc);
        EXPECT_EQ(*rc, 1) << err;
        EXPECT_THAT(err, ::testing::HasSubstr((dl() / "b").string() + " is a link; files cannot be stored here through a link"));
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST_F(TransferRun, SpaceFileOutAndIn) {
    write(store() / "2026" / "launch.mov", random_bytes(3'000'000, 20));
    write(local() / "x.bin", random_bytes(2'500'000, 21));
    serve_space();
    // Joining an empty name ends the path in a separator, which marks the destination as a folder,
    // and the file lands in it as launch.mov.
    auto r = run({"get", "--transport", "udp", "Marketing:/2026/launch.mov", (dl() / "").string()}, space_env());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(dl() / "launch.mov") == slurp(store() / "2026" / "launch.mov"));
    EXPECT_THAT(r.err, ::testing::HasSubstr(", BLAKE3 verified"));

    auto traced = space_env();
    traced.push_back("OSTRAND_DEBUG=1");
    r = run({"send", "Marketing:/in/x.bin", (local() / "x.bin").string()}, traced);
    ASSERT_EQ(r.rc, 0) << r.err;
    // The ticket's text (Base64 of a JSON object: "eyJ...") shows on no line, traces included.
    EXPECT_EQ(r.err.find("eyJ"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(store() / "in" / "x.bin") == slurp(local() / "x.bin"));

    auto asked = space_tickets();
    ASSERT_EQ(asked.size(), 2u);
    // The bodies are compared as text, so key order and spacing count. The space's name has become
    // its id "sp1", the path has lost its leading slash, and only the upload carries "replace".
    EXPECT_EQ(asked[0]["body"], R"({"direction":"download","path":"2026/launch.mov","space":"sp1"})");
    EXPECT_EQ(asked[1]["body"], R"({"direction":"upload","path":"in/x.bin","replace":true,"space":"sp1"})");
    for (const auto& a : asked) {
        EXPECT_EQ(testserver::logged_header(a, "authorization"), "Bearer k1");
        EXPECT_EQ(testserver::logged_header(a, "content-type"), "application/json");
    }
    // --transport udp goes straight to the data port: no listing, no capability question.
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/files").empty());

    // Without DEST the file lands in the current folder under the last part of the path.
    fs::create_directories(tmp_ / "here");
    // The shell changes the folder and then becomes the command: the first word after the script
    // is "$0", the program, and the rest are "$@". Because of exec, the exit code is the command's
    // own. The call does not go through run(), so the CA file is passed here.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "cd '" + (tmp_ / "here").string() + "' && exec \"$0\" \"$@\"", OSTRAND_BIN,
                                  "--ca-file", pki_.pem("ca").string(), "get", "--transport", "udp",
                                  "Marketing:/2026/launch.mov"};
    // `this->` is needed because the new variable already hides the method of the same name in its
    // own initializer.
    auto env = this->env(space_env());
    auto here = lab::run_argv(argv, env);
    ASSERT_EQ(here.rc, 0) << here.err;
    EXPECT_TRUE(slurp(tmp_ / "here" / "launch.mov") == slurp(store() / "2026" / "launch.mov"));
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/files").empty());

    // A ticket naming another file lands the download where the if-exists check looked.
    serve_space({{"spaceTicket", {{"n", "2026/other.mov"}}}});
    write(dl() / "other.mov", "keep me");
    // Removes the copy from the first download, so finding the file afterwards proves that this
    // run wrote it.
    fs::remove(dl() / "launch.mov");
    const fs::path log = tmp_ / "get.log";
    r = run({"get", "--log", log.string(), "Marketing:/2026/launch.mov", dl().string()}, space_env());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(dl() / "launch.mov") == slurp(store() / "2026" / "launch.mov"));
    EXPECT_EQ(slurp(dl() / "other.mov"), "keep me");
    EXPECT_TRUE(fs::is_regular_file(log));
}

// Each refusal must print exactly its one error line and nothing else. The cases fall into two
// groups: those found in the arguments, where no ticket is asked for, and those that show only
// after one request for a ticket.
TEST_F(TransferRun, SpaceRefusalsAndFaults) {
    write(store() / "a.bin", "aaaa");
    write(local() / "a.bin", "bbbb");
    write(local() / "b.bin", "cccc");
    const std::string base = server_->base();
    struct Case {
        const char* name;
        json state;
        std::vector<std::string> args;
        std::string error;
        // These defaults fit a refusal that follows a ticket request. Entries are filled by
        // position, so a case that sets `asked` to false has to spell out the 1 as well.
        int rc = 1;
        bool asked = true;  // a ticket was asked for
    };
    // An empty host is an error here, while a package link with the same kind of ticket still gets
    // its files over the data port.
    const Case cases[] = {
        {"403 upload", {{"spaceTicket", {{"status", 403}}}}, {"send", "Marketing:/a.bin", (local() / "a.bin").string()},
         "ostrand: error: the server did not allow that upload: " + base.substr(8) +
             " refused the ticket request (403 Forbidden): scripted refusal\n"},
        {"no hostname", {{"spaceTicket", {{"host", ""}}}}, {"get", "Marketing:/a.bin", dl().string()},
         "ostrand: error: this ticket does not say where to connect, because the server has no hostname set. Set the "
         "hostname in the server's settings.\n"},
        {"upload ticket for a download", {{"spaceTicket", {{"d", "upload"}}}}, {"get", "Marketing:/a.bin", dl().string()},
         "ostrand: error: the ticket was not for a download\n"},
        {"several local paths", json::object(),
         {"send", "Marketing:/a.bin", (local() / "a.bin").string(), (local() / "b.bin").string()},
         "ostrand: error: a space path takes one file; name only that file, or send each one on its own\n", 1, false},
        {"folder path", json::object(), {"get", "Marketing:/a/", dl().string()},
         "ostrand: error: name a file, such as Marketing:/2026/launch.mov\n", 1, false},
        {"no path", json::object(), {"send", "Marketing:", (local() / "a.bin").string()},
         "ostrand: error: name where the file should land, such as Marketing:/incoming/reel.mov\n", 1, false},
        {"https only beside udp", json::object(),
         {"get", "Marketing:/a.bin", dl().string(), "--https-only", "--transport", "udp"},
         "ostrand: error: --https-only and --transport udp do not go together\n", 1, false},
        {"https only", json::object(), {"get", "Marketing:/a.bin", dl().string(), "--https-only"},
         "ostrand: error: 127.0.0.1:" + std::to_string(server_->port()) +
             " does not offer transfers over HTTPS; leave out --transport https\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_space(c.state);
        server_->clear_log();
        auto r = run(c.args, space_env());
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(space_tickets().size(), c.asked ? 1u : 0u);
    }
    EXPECT_FALSE(fs::exists(dl() / "a.bin")) << "nothing was fetched";
    // Refused before any request at all.
    serve_space();
    server_->clear_log();
    auto r = run({"send", "Marketing:/a.bin", (local() / "a.bin").string(), (local() / "b.bin").string()}, space_env());
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(server_->log().empty());

    server_->fault({{"path", "/api/v1/transfers/ticket"}, {"status", 426},
                    {"body", R"({"error":{"component":"cli","minimumVersion":"3.0.0","docsUrl":"https://example.org/dl"}})"}});
    r = run({"get", "Marketing:/a.bin", dl().string()}, space_env());
    // A server that demands a newer client gives exit code 3, apart from the 1 of the other
    // refusals.
    EXPECT_EQ(r.rc, 3) << r.err;

    // A first word with "://" anywhere is a link.
    server_->clear_log();
    r = run({"get", "Marketing:/a://b", dl().string()}, space_env());
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(space_tickets().empty());
    EXPECT_THAT(r.err, ::testing::HasSubstr("package link"));
}

TEST_F(TransferRun, SpaceFileAlreadyThere) {
    write(store() / "a.bin", random_bytes(100'000, 22));
    serve_space();
    // Compare: the same file is reported with its run report, nothing moves.
    write(dl() / "a.bin", slurp(store() / "a.bin"));
    const fs::path report = tmp_ / "report.json";
    auto r = run({"get", "Marketing:/a.bin", dl().string(), "--if-exists", "compare", "--json", report.string()},
                 space_env());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: a.bin is already there and identical (BLAKE3 verified); nothing to copy\n"),
              std::string::npos)
        << r.err;
    json rep = json::parse(slurp(report));
    EXPECT_EQ(rep["mode"], "get");
    EXPECT_EQ(rep["direction"], "download");
    // The report gives the size of the file that was checked, although nothing was copied.
    EXPECT_EQ(rep["bytes"], 100'000u);
    EXPECT_EQ(rep["verified"], true);

    // Ask without a console keeps the file; on a terminal "n" keeps it too, "y" replaces it.
    write(dl() / "a.bin", "mine");
    r = run({"get", "Marketing:/a.bin", dl().string(), "--if-exists", "ask"}, space_env());
    // Keeping the local file counts as success, both here without a console and after an "n" on
    // the terminal.
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: kept a.bin as it is; nothing copied\n"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dl() / "a.bin"), "mine");
    auto env = space_env();
    auto t = on_terminal({"get", "Marketing:/a.bin", dl().string(), "--if-exists", "ask"}, "Replace it?", "n", env);
    EXPECT_EQ(t.rc, 0) << t.shown;
    EXPECT_EQ(slurp(dl() / "a.bin"), "mine");
    // Comes last of the three, since the earlier checks need "mine" to be still in place.
    t = on_terminal({"get", "Marketing:/a.bin", dl().string(), "--if-exists", "ask"}, "Replace it?", "y", env);
    EXPECT_EQ(t.rc, 0) << t.shown;
    EXPECT_TRUE(slurp(dl() / "a.bin") == slurp(store() / "a.bin"));

    // Replace (the default) sends over what the server holds.
    write(local() / "a.bin", random_bytes(90'000, 23));
    r = run({"send", "Marketing:/a.bin", (local() / "a.bin").string()}, space_env());
    ASSERT_EQ(r.rc, 0) << r.err;
    // The server's copy was 100,000 bytes and the new one is 90,000, so equality also shows that
    // no tail of the old file is left.
    EXPECT_TRUE(slurp(store() / "a.bin") == slurp(local() / "a.bin"));
}

}  // namespace
