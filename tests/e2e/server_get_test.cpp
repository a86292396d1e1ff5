// `ostrand get https://HOST/r/TOKEN DEST` against the test server: whole packages, resume after a
// kill, servers that ignore or spoil ranges, busy servers, passcodes, files already there, and
// names that would leave the destination.

#include <climits>
#include <csignal>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "e2e/server_fixture.hpp"
#include "engine/data/part_record.hpp"
#include "server_transfer/roads/package_download.hpp"
#include "support/child_process.hpp"
#include "support/test_bytes.hpp"

namespace {

using e2e::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

constexpr std::size_t kPart = 32u * 1024 * 1024;

class GetRun : public e2e::ServerRun {
protected:
    // A package of the folder `src` under token "tok".
    void serve_folder(json extra = json::object()) {
        json p = {{"subject", "  Launch  "}, {"sender", "ann@example.org"}, {"dir", src().string()}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        server_->load({{"packages", {{"tok", p}}}});
    }
    fs::path src() const { return tmp_ / "src"; }

    void expect_same_tree() {
        for (auto it = fs::recursive_directory_iterator(src()); it != fs::recursive_directory_iterator(); ++it) {
            fs::path rel = fs::relative(it->path(), src());
            fs::path got = dl() / rel;
            if (it->is_directory()) {
                EXPECT_TRUE(fs::is_directory(got)) << rel;
            } else {
                ASSERT_TRUE(fs::is_regular_file(got)) << rel;
                EXPECT_TRUE(slurp(got) == slurp(it->path())) << rel << " differs";
            }
        }
        for (auto it = fs::recursive_directory_iterator(dl()); it != fs::recursive_directory_iterator(); ++it)
            EXPECT_EQ(it->path().string().find(".ostrand-part"), std::string::npos) << it->path();
    }

    std::vector<std::string> ranges_asked() {
        std::vector<std::string> out;
        for (const auto& r : server_->requests("/api/v1/r/tok/file"))
            out.push_back(testserver::logged_header(r, "range").value_or("none"));
        return out;
    }
};

TEST_F(GetRun, WholePackageArrivesByteForByte) {
    write(src() / "zero.bin", "");
    write(src() / "one.bin", "x");
    write(src() / "a" / "part.bin", random_bytes(kPart, 1));
    write(src() / "a" / "b" / "part+1.bin", random_bytes(kPart + 1, 2));
    write(src() / "big.bin", random_bytes(200u * 1024 * 1024, 3));
    fs::create_directories(src() / "empty" / "deeper");
    serve_folder({{"expiresAt", "2031-01-01T00:00:00Z"}});

    auto r = run({"get", "  " + link() + "/  ", dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::istringstream lines(r.err);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "\"Launch\" from ann@example.org: 5 files, 276.8 MB");
    std::getline(lines, line);
    EXPECT_EQ(line, "The link stops working at 2031-01-01T00:00:00Z.");
    std::getline(lines, line);
    EXPECT_EQ(line, "Saving into " + dl().string());
    EXPECT_THAT(r.err, ::testing::ContainsRegex("\nDone: 5 downloaded \\(276\\.8 MB, [0-9]+\\.[0-9] Mbit/s\\), 0 "
                                                 "already here, 0 failed, in [0-9]+s, not verified \\(the server "
                                                 "gave no checksum\\)\n$"));
    expect_same_tree();
    // The 32 MiB file is one part: one stream, no range.
    for (const auto& req : server_->requests("/api/v1/r/tok/file"))
        if (req["query"] == "path=a%2Fpart.bin") {
            EXPECT_FALSE(testserver::logged_header(req, "range").has_value());
        }
}

TEST_F(GetRun, KilledRunCarriesOnWithTheMissingParts) {
    std::string data = random_bytes(7 * kPart - 100, 4);
    write(src() / "big.bin", data);
    serve_folder();
    // Each 32 MiB part takes about two seconds.
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"chunk", 1 << 20}, {"chunk_delay_ms", 60}, {"times", 100}});
    fs::path target = dl() / "big.bin";
    fs::path marker = ostrand::done_marker_of(target);

    lab::Child first({OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "get", link(), dl().string(), "--lanes", "2"},
                     env());
    // The record names the file and its version; a finished part joins its ranges.
    const std::size_t parts = (data.size() + kPart - 1) / kPart;
    auto parts_done = [&] {
        std::vector<std::size_t> done;
        const auto record = ostrand::read_part_record(slurp(marker));
        for (std::size_t k = 0; record && k < parts; ++k) {
            const std::uint64_t first = k * kPart, end = std::min(data.size(), (k + 1) * kPart);
            for (auto [s, e] : record->ranges)
                if (s <= first && end <= e) done.push_back(k);
        }
        return done;
    };
    auto parts_listed = [&] { return parts_done().size(); };
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && (!fs::exists(marker) || parts_listed() == 0))
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(parts_listed(), 0);
    first.kill(SIGKILL);

    std::set<std::string> done_ranges, missing_ranges;
    {
        auto done = parts_done();
        for (std::size_t k = 0; k < parts; ++k) {
            std::size_t first_byte = k * kPart, last = std::min(data.size(), (k + 1) * kPart) - 1;
            (std::binary_search(done.begin(), done.end(), k) ? done_ranges : missing_ranges)
                .insert("bytes=" + std::to_string(first_byte) + "-" + std::to_string(last));
        }
    }
    ASSERT_FALSE(done_ranges.empty());
    ASSERT_FALSE(missing_ranges.empty());

    server_->clear_faults();
    server_->clear_log();
    auto r = run({"get", link(), dl().string(), "--lanes", "2"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(target) == data);
    // A request the killed run sent just before it died can reach the server's log after the clear:
    // it asks for a part the marker does not list, which this run asks for as well.
    auto asked = ranges_asked();
    for (const auto& a : asked) EXPECT_EQ(done_ranges.count(a), 0u) << a << " was fetched twice";
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), missing_ranges);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GetRun, ServerIgnoringRangesGivesOneStream) {
    write(src() / "f.bin", random_bytes(kPart + 5000, 5));
    serve_folder();
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"ignore_range", true}, {"times", 100}});
    auto r = run({"get", link(), dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    expect_same_tree();
    EXPECT_EQ(ranges_asked().back(), "none");
}

// The busy line of a file's range is a notice like the others: shown without --quiet, silenced
// by it.
TEST_F(GetRun, BusyServerLineIsANoticeThatQuietSilences) {
    write(src() / "f.bin", "hello");
    serve_folder();
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        fs::remove_all(dl());
        server_->fault({{"path", "/api/v1/r/tok/file"}, {"status", 503}, {"headers", {{"Retry-After", "1"}}}});
        std::vector<std::string> args{"get", link(), dl().string()};
        if (quiet) args.push_back("--quiet");
        auto r = run(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::string busy = "\nostrand: server busy, trying again in 1 s\n";
        if (quiet) EXPECT_EQ(r.err, "");
        else EXPECT_NE(r.err.find(busy), std::string::npos) << r.err;
        expect_same_tree();
    }
}

// A file that comes over HTTPS shows its row on a terminal, redrawn over itself as the bytes arrive
// and blanked once the file is there; --quiet shows none, and neither does a pipe.
TEST_F(GetRun, AFileOverHttpsShowsItsRowOnATerminalAlone) {
    write(src() / "slow.bin", random_bytes(4u << 20, 9));
    serve_folder();
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        fs::remove_all(dl());
        // About two and a half seconds for the file: long enough for the row to be redrawn.
        server_->fault({{"path", "/api/v1/r/tok/file"}, {"chunk", 256 << 10}, {"chunk_delay_ms", 150}});
        std::vector<std::string> argv{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "get", link(), dl().string()};
        if (quiet) argv.push_back("--quiet");
        ostrand::testing::ChildProcess get(argv, {.env = e2e::env_changes(env()), .err = ostrand::testing::Output::Pty});
        ASSERT_EQ(get.wait(120s), 0) << get.err();
        expect_same_tree();
        const std::string shown = get.err();
        if (quiet) {
            EXPECT_EQ(shown.find('%'), std::string::npos) << shown;
            continue;
        }
        EXPECT_THAT(shown, ::testing::ContainsRegex("\r    [ 0-9][ 0-9][0-9]\\.[0-9]%  [0-9.]+ [a-zA-Z]+ of 4\\.2 MB   \r"))
            << shown;
        EXPECT_NE(shown.find("\r" + std::string(60, ' ') + "\r"), std::string::npos) << shown;
    }
    fs::remove_all(dl());
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"chunk", 256 << 10}, {"chunk_delay_ms", 150}});
    auto piped = run({"get", link(), dl().string()});
    ASSERT_EQ(piped.rc, 0) << piped.err;
    EXPECT_EQ(piped.err.find('%'), std::string::npos) << piped.err;
}

// A link put in place of a package folder while an earlier file arrives (after the get's own check)
// is met when the next file's folder is walked: the get fails, naming the link, and nothing is
// written where it leads.
TEST_F(GetRun, ALinkPlantedWhileAFileArrivesIsNeverWrittenThrough) {
    const fs::path outside = tmp_ / "outside";
    fs::create_directories(outside);
    write(src() / "a" / "1.bin", random_bytes(300'000, 7));
    write(src() / "b" / "2.bin", "two");
    serve_folder();
    // The first file stops half way until the link stands.
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"query_contains", "path=a%2F1.bin"},
                    {"hold_until_link", (dl() / "b").string()}, {"hold_after", 65536}});
    // One file at a time, so that the second is still to come when the link stands.
    auto [rc, err] = get_planting_link("/api/v1/r/tok/file", dl() / "b", tmp_ / "b-moved", outside, {"--lanes", "1"});
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 1) << err;
    EXPECT_NE(err.find("ostrand: error: could not make " + (dl() / "b").string() + ": " + (dl() / "b").string() +
                       " is a link; files cannot be stored here through a link\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(slurp(dl() / "a" / "1.bin") == slurp(src() / "a" / "1.bin"));
}

// The get over the link's HTTPS road writes its run report and makes its rate log, and says whether
// the package's checksums confirmed what arrived. Links another user planted at both paths in a
// shared (sticky) folder are replaced, never written through.
TEST_F(GetRun, RunReportAndLogAreWrittenAndPlantedLinksAreReplaced) {
    write(src() / "a.bin", random_bytes(100'000, 4));
    write(src() / "sub" / "b.bin", random_bytes(50'000, 5));
    const fs::path out = tmp_ / "shared", rep = out / "get.json", log = out / "rate.log";
    const fs::path victim_rep = tmp_ / "victim.json", victim_log = tmp_ / "victim.log";
    write(victim_rep, "kept whole");
    write(victim_log, "kept too");
    for (bool checksums : {true, false}) {
        SCOPED_TRACE(checksums);
        serve_folder({{"checksums", checksums}});
        fs::remove_all(out);
        fs::create_directories(out);
        fs::permissions(out, fs::perms::all | fs::perms::sticky_bit);
        // Only root can hand a link to another user; a link of the run's own user is theirs to follow.
        const bool planted = ::geteuid() == 0;
        if (planted) {
            fs::create_symlink(victim_rep, rep);
            fs::create_symlink(victim_log, log);
            ASSERT_EQ(::lchown(rep.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::lchown(log.c_str(), 65534, 65534), 0);
        }
        auto r = run({"get", "--json", rep.string(), "--log", log.string(), link(), dl().string()});
        ASSERT_EQ(r.rc, 0) << r.err;
        expect_same_tree();
        EXPECT_EQ(slurp(victim_rep), "kept whole");
        EXPECT_EQ(slurp(victim_log), "kept too");
        EXPECT_FALSE(fs::is_symlink(log));
        EXPECT_TRUE(fs::is_regular_file(log));
        ASSERT_FALSE(fs::is_symlink(rep));
        const json j = json::parse(slurp(rep));
        EXPECT_EQ(j["mode"], "get");
        EXPECT_EQ(j["direction"], "download");
        EXPECT_EQ(j["transport"], "https");
        EXPECT_EQ(j["routes"], json::array({"https"}));
        EXPECT_EQ(j["bytes"], 150'000);
        EXPECT_EQ(j["verified"], checksums);
        EXPECT_EQ(j["error"], nullptr);
    }
}

// Names this program keeps for its own files are refused on the HTTPS road as the direct road's
// tree index refuses them, before anything is written.
TEST_F(GetRun, NamesTheProgramKeepsForItselfAreRefused) {
    for (const char* name : {".ostrand-part/x", "a/.ostrand-index"}) {
        SCOPED_TRACE(name);
        server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "ok.txt"}, {"data", "x"}},
                                                                          {{"path", name}, {"data", "y"}}}}}}}}});
        const fs::path dest = tmp_ / "fresh";
        auto r = run({"get", link(), dest.string(), "--quiet", "--transport", "https"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, std::string("ostrand: error: the server named a file this program keeps for itself (") + name +
                             "); nothing was written\n");
        EXPECT_FALSE(fs::exists(dest));
    }
}

// Too few bytes, too many, other bytes: each passes, and the same run asks again and carries on.
TEST_F(GetRun, SpoiledRangesAreAskedAgainWithinTheRun) {
    write(src() / "f.bin", random_bytes(kPart + 5000, 6));
    serve_folder();
    struct Row {
        json fault;
        const char* said;  // the try that stopped; none: the range was asked again within it
    } rows[] = {
        {{{"cut_after", 100000}}, "ostrand: try 1 stopped (the download broke off"},
        {{{"range_shift", {0, -1000}}, {"content_range", "bytes 0-33554431/33559432"}}, nullptr},
        {{{"range_shift", {0, 1000}}, {"content_range", "bytes 0-33554431/33559432"}},
         "ostrand: try 1 stopped (the server sent more than the range asked for"},
        {{{"range_shift", {10, 10}}}, "sent another part of the file than was asked for"},
    };
    for (auto row : rows) {
        json& f = row.fault;
        SCOPED_TRACE(f.dump());
        fs::remove_all(dl());
        f["path"] = "/api/v1/r/tok/file";
        f["header"] = {"range", "bytes=0-"};
        server_->fault(f);
        auto r = run({"get", link(), dl().string()});
        ASSERT_EQ(r.rc, 0) << r.err;
        if (row.said) EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
        else EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
        expect_same_tree();
    }
}

TEST_F(GetRun, NamesLeavingTheFolderAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        json package;
        std::string name;
    } cases[] = {
        {{{"files", {{{"path", "ok.txt"}, {"data", "x"}}, {{"path", "../evil"}, {"data", "y"}}}}}, "../evil"},
        {{{"files", {{{"path", "ok.txt"}, {"data", "x"}}, {{"path", "/etc/x"}, {"data", "y"}}}}}, "/etc/x"},
        {{{"files", {{{"path", "ok.txt"}, {"data", "x"}}}}, {"folders", {"good", "a/../../up"}}}, "a/../../up"},
    };
    for (auto& c : cases) {
        c.package["subject"] = "s";
        server_->load({{"packages", {{"tok", c.package}}}});
        fs::path dest = tmp_ / "fresh";
        auto r = run({"get", link(), dest.string(), "--quiet"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "ostrand: error: the server named a file outside the package folder (" + c.name +
                             "); nothing was written\n");
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(tmp_ / "evil"));
        EXPECT_FALSE(fs::exists(tmp_ / "up"));
    }
}

// A listing no download could follow is the server's fault, refused before anything is made or
// allocated for it: a size no file here can have (however much memory bookkeeping for that size
// would take), or two files that land on one name.
TEST_F(GetRun, ListingsNoDownloadCouldFollowAreRefusedBeforeAnythingIsMade) {
    struct Case {
        json files;
        std::string error;
    } cases[] = {
        {{{{"path", "ok.txt"}, {"data", "x"}}, {{"path", "huge.bin"}, {"size", 1ull << 63}, {"data", "y"}}},
         "the server lists huge.bin at 9223372036854775808 bytes, more than a file here can be; nothing was written"},
        {{{{"path", "huge.bin"}, {"size", 1ull << 60}, {"data", "y"}}},
         "the server lists huge.bin at 1152921504606846976 bytes, more than a file here can be; nothing was written"},
        {{{{"path", "a/same.txt"}, {"data", "x"}}, {{"path", "b.txt"}, {"data", "y"}}, {{"path", "a/same.txt"}, {"data", "z"}}},
         "the server listed a/same.txt twice; nothing was written"},
        {{{{"path", "a//same.txt/"}, {"data", "x"}}, {{"path", "a/same.txt"}, {"data", "z"}}},
         "the server listed a/same.txt twice; nothing was written"},
    };
    for (const auto& c : cases) {
        server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", c.files}}}}}});
        const fs::path dest = tmp_ / "fresh";
        auto r = run({"get", link(), dest.string(), "--quiet"});
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_EQ(r.err, "ostrand: error: " + c.error + "\n");
        EXPECT_FALSE(fs::exists(dest));
    }
    // Every run above has been waited for: the largest of them stayed small (kB).
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 300L * 1024);
}

TEST_F(GetRun, ALinkOnAPackagesPathIsRefusedBeforeAnythingIsWritten) {
    const fs::path dest = tmp_ / "mine", elsewhere = tmp_ / "elsewhere";
    fs::create_directories(dest);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, dest / "link");
    for (json package : {json{{"files", {{{"path", "ok.txt"}, {"data", "x"}}, {{"path", "link/a.txt"}, {"data", "y"}}}}},
                         json{{"files", {{{"path", "ok.txt"}, {"data", "x"}}}}, {"folders", {"link/sub"}}}}) {
        package["subject"] = "s";
        server_->load({{"packages", {{"tok", package}}}});
        auto r = run({"get", link(), dest.string(), "--quiet"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "ostrand: error: " + (dest / "link").string() + " is a link; files cannot be stored here through a link\n");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(fs::exists(dest / "ok.txt"));
    }
}

// What the server claims of a package is checked against its listing before it is shown, and an
// answer that does not read is said in plain words, naming what was wrong, not the parser's terms.
TEST_F(GetRun, ClaimedTotalsAndUnreadableAnswersAreToldAsTheyAre) {
    server_->load({{"packages", {{"tok", {{"subject", "s"},
                                          {"files", {{{"path", "a.txt"}, {"data", "aa"}}, {{"path", "b.txt"}, {"data", "bbb"}}}}}}}}});
    const std::string listing = R"("subject":"s","sender":"ann@example.org","needsPasscode":false,"unlocked":true,)"
                                R"("files":[{"path":"a.txt","size":2},{"path":"b.txt","size":3}],)"
                                R"("expiresAt":null,"downloadKey":null)";
    server_->fault({{"path", "/api/v1/r/tok"},
                    {"status", 200},
                    {"body", "{" + listing + R"(,"fileCount":10000000,"totalBytes":18446744073709551615})"}});
    auto r = run({"get", link(), dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("\"s\" from ann@example.org: 2 files, 5 bytes\n")) << r.err;

    struct Row {
        std::string body;
        std::string said;
    } rows[] = {
        {"{" + listing + R"(,"fileCount":-1,"totalBytes":5})", "its \"fileCount\" is -1, where a count belongs"},
        {"{" + listing + R"(,"fileCount":2,"totalBytes":"5"})", "its \"totalBytes\" is a text, where a count belongs"},
        {"{" + listing + "}", "it has no \"totalBytes\""},
        {"{" + listing + R"(,"fileCount":2,"totalBytes":5)", "it stops in the middle"},
        {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "it nests deeper than 128 levels"},
    };
    for (const Row& row : rows) {
        server_->fault({{"path", "/api/v1/r/tok"}, {"status", 200}, {"body", row.body}});
        r = run({"get", link(), dl().string()});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "ostrand: error: the server's answer was not a package: " + row.said + "\n");
    }
}

TEST_F(GetRun, PasscodesAndTheDownloadKey) {
    server_->load({{"packages", {{"tok", {{"subject", ""}, {"passcode", "1234"}, {"downloadKey", "dk-9"},
                                          {"files", {{{"path", "f.txt"}, {"data", "secret"}}}}}}}}});
    auto r = run({"get", link(), dl().string(), "--passcode", "   "});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ostrand: error: this package needs a passcode. The sender tells you it separately; add --passcode CODE.\n");
    r = run({"get", link(), dl().string(), "--passcode", "9999"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ostrand: error: the passcode is not right. Ask the sender for it, then add --passcode CODE.\n");

    server_->clear_log();
    r = run({"get", link(), dl().string(), "--passcode", "1234"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("Package from sender@example.org: 1 file, 6 bytes\n")) << r.err;
    EXPECT_EQ(slurp(dl() / "f.txt"), "secret");
    auto file = server_->requests("/api/v1/r/tok/file").at(0);
    EXPECT_EQ(testserver::logged_header(file, "x-ostrand-key"), "dk-9");
    EXPECT_FALSE(testserver::logged_header(file, "x-ostrand-passcode").has_value());
}

TEST_F(GetRun, TracesShowNoSecrets) {
    server_->load({{"packages", {{"s3cr3t-t0ken", {{"subject", "s"}, {"passcode", "p4ss-w0rd"}, {"downloadKey", "k3y-v4lue"},
                                                  {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}});
    auto r = run({"get", link("s3cr3t-t0ken"), dl().string(), "--passcode", "p4ss-w0rd"}, {"OSTRAND_DEBUG=1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("https GET "), std::string::npos) << "traces were written";
    for (const char* secret : {"s3cr3t-t0ken", "p4ss-w0rd", "k3y-v4lue"}) EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
}

TEST_F(GetRun, FilesAlreadyHereByMode) {
    write(src() / "same.txt", "aaaa");
    write(src() / "other.txt", "bbbb");
    serve_folder();
    write(dl() / "same.txt", "zzzz");   // same size: kept under compare
    write(dl() / "other.txt", "short");  // another size: fetched again
    auto r = run({"get", link(), dl().string(), "--if-exists", "compare"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("  already here  same.txt\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Done: 1 downloaded (4 bytes, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 1 already here, 0 failed"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dl() / "same.txt"), "zzzz");
    EXPECT_EQ(slurp(dl() / "other.txt"), "bbbb");

    // Asked without a console: the listing, then every file kept.
    r = run({"get", link(), dl().string()}, {"OSTRAND_IF_EXISTS=ask"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("2 of these files are already in that folder:\n  other.txt\n    here          4 bytes, changed "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("    in the package 4 bytes\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  kept  same.txt\n"), std::string::npos);

    r = run({"get", link(), dl().string()}, {"OSTRAND_IF_EXISTS=always"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.err.ends_with("ostrand: error: OSTRAND_IF_EXISTS=always is not ask, replace or compare\n")) << r.err;
}

TEST_F(GetRun, RefusedLinkCallsInTheGetCommandsWords) {
    server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", json::array()}}}}}});
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        json fault;
        std::string err;
        int rc;
        std::vector<std::string> args = {};
    } cases[] = {
        {{{"status", 404}}, "ostrand: error: this link does not work: it may have expired or been withdrawn. Ask the sender for a new one.\n", 1},
        // Said of a passcode that was sent, a 429 is not asked again: that would be one more guess.
        {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}, {"body", R"({"error":{"code":"too_many_passcodes"}})"}},
         "ostrand: error: too many wrong passcodes; try again in 30 seconds\n", 1, {"--passcode", "guess"}},
        {{{"status", 501}, {"body", R"({"error":{"message":"disk\u001b]0;x full"}})"}},
         "ostrand: error: the package call failed: " + host + " answered 501 Not Implemented: disk?]0;x full\n", 1},
        // No passcode asked for or given: the server's own words, not a passcode's.
        {{{"status", 403}, {"body", R"({"error":{"code":"closed","message":"This package was withdrawn."}})"}},
         "ostrand: error: " + host + " refused the package call (403 Forbidden): This package was withdrawn.\n", 1},
        {{{"status", 401}, {"body", R"({"error":{"code":"x","message":"no"}})"}},
         "ostrand: error: the passcode is not right. Ask the sender for it, then add --passcode CODE.\n", 1,
         {"--passcode", "guess"}},
        // A lasting failure ends within the tries asked for, naming the call each time.
        {{{"status", 500}, {"times", 10}},
         "ostrand: the package call failed (500 Internal Server Error), trying again in 1 s\n"
         "ostrand: error: the package call failed: " + host + " answered 500 Internal Server Error\n",
         1, {"--retry-max", "2"}},
        {{{"status", 426}, {"body", "{}"}},
         "ostrand: error: " + host + " needs a newer version of the Ostrand command line; this one is 2.16.0. Nothing was "
         "copied. Download the update: https://ostrand.io/download\n",
         3},
    };
    for (auto c : cases) {
        server_->clear_faults();
        c.fault["path"] = "/api/v1/r/tok";
        server_->fault(c.fault);
        std::vector<std::string> args = {"get", link(), dl().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(args);
        EXPECT_EQ(r.rc, c.rc) << c.fault.dump();
        EXPECT_EQ(r.err, c.err);
    }
    auto r = run({"get", "https://127.0.0.1:1/r/tok", dl().string()});
    EXPECT_EQ(r.rc, 1);
    // Asked again for a while, each wait said, then given up.
    EXPECT_TRUE(r.err.starts_with("ostrand: could not reach 127.0.0.1:1: ")) << r.err;
    EXPECT_NE(r.err.find(", trying again in 1 s\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ostrand: error: could not reach 127.0.0.1:1: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("/r/tok"), std::string::npos) << "the link's token is never shown";

    server_->clear_log();
    r = run({"get", link(), dl().string(), "--max-rate", "fast"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.err.starts_with("ostrand: error: --max-rate: \"fast\" is not a rate;")) << r.err;
    EXPECT_TRUE(server_->log().empty()) << "a bad option is reported before any request";
}

// A name the destination cannot take is refused before any byte is asked for: a file or folder
// name longer than the folder's limit, or a path past the system's, fails the get at once, final,
// naming it, and nothing is made for any file of the package.
TEST_F(GetRun, NamesTheDestinationCannotTakeAreRefusedBeforeAnyData) {
    fs::create_directories(dl());
    const long name_max = ::pathconf(dl().c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 0);
    const std::string long_name(static_cast<std::size_t>(name_max) + 45, 'n');
    std::string deep;
    while (deep.size() < PATH_MAX) deep += std::string(200, 'd') + "/";
    const std::string too_long =
        fmt::format(": {} bytes, longer than the {} this file system allows; nothing was written", long_name.size(), name_max);
    struct Case {
        std::string name;
        std::string path;  // of the package's second file
        std::string said;
    } cases[] = {
        {"a file name", long_name, too_long},
        {"a folder name", long_name + "/x.bin", too_long},
        {"a path", deep + "x.bin", fmt::format(", longer than the {} this system allows; nothing was written", PATH_MAX - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->load({{"packages",
                        {{"tok",
                          {{"subject", "s"},
                           {"sender", "ann@example.org"},
                           {"files", {{{"path", "ok.bin"}, {"data", "fine"}}, {{"path", c.path}, {"data", "x"}}}}}}}}});
        server_->clear_log();
        auto r = run({"get", link(), dl().string()});
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr(c.said));
        EXPECT_TRUE(server_->requests("/api/v1/r/tok/file").empty());
        EXPECT_TRUE(fs::is_empty(dl())) << "nothing is left behind";
    }
}

// --max-rate holds over the link's HTTPS road, for the parts of one file and for files side by
// side: at 8 Mbit/s (1 MB/s) a get of 3 MB cannot end within a second and a half, however fast
// the machine.
TEST_F(GetRun, MaxRateHoldsOverHttps) {
    write(src() / "big.bin", random_bytes(2'000'000, 31));
    for (int i = 0; i < 10; ++i) write(src() / "small" / fmt::format("{}.bin", i), random_bytes(100'000, 40 + i));
    serve_folder();
    const auto started = std::chrono::steady_clock::now();
    auto r = run({"get", "--max-rate", "8m", link(), dl().string()});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.rc, 0) << r.err;
    expect_same_tree();
    EXPECT_GE(took, 1500ms) << "3 MB at 1 MB/s";
}

}  // namespace

namespace e2e {
namespace {

// A get says what happened to each file: a file it replaced is named, the Done line says whether a
// checksum confirmed every file, and the run report counts what an earlier run left as resumed, so
// the rate is of what moved in this one.
TEST_F(GetRun, SaysWhichFilesItReplacedWhetherTheyWereVerifiedAndWhatMovedNow) {
    const std::string big = random_bytes(kPart + 5000, 31);
    write(src() / "f.bin", big);
    write(src() / "a" / "g.txt", "new text");
    const struct {
        const char* name;
        bool checksums;
        const char* said;
    } rows[] = {{"with checksums", true, ", verified\n"},
                {"without", false, ", not verified (the server gave no checksum)\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        serve_folder({{"checksums", row.checksums}});
        fs::remove_all(dl());
        write(dl() / "a" / "g.txt", "old");
        auto r = run({"get", link(), dl().string(), "--transport", "https"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("  replaced  a/g.txt\n"));
        EXPECT_THAT(r.err, Not(::testing::HasSubstr("replaced  f.bin")));
        EXPECT_TRUE(r.err.ends_with(row.said)) << r.err;
        expect_same_tree();
    }

    // The first run ends with f.bin's first part in place and its second refused; the second run
    // carries on and counts only what it fetched as moved.
    serve_folder({{"checksums", true}});
    fs::remove_all(dl());
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"header", {"range", fmt::format("bytes={}-", kPart)}}, {"status", 403}});
    auto r = run({"get", link(), dl().string(), "--transport", "https"});
    ASSERT_EQ(r.rc, 1) << r.err;
    const fs::path report = tmp_ / "get.json";
    r = run({"get", link(), dl().string(), "--transport", "https", "--json", report.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const json got = json::parse(slurp(report));
    EXPECT_EQ(got["bytes"], big.size() + 8);
    EXPECT_EQ(got["resumed_bytes"], kPart) << "what the first run left, and only that";
    expect_same_tree();
}

}  // namespace
}  // namespace e2e
