// Reuse of the copy already there in ticket copies: a changed large file moves only its change,
// both ways, as the data port's counters show, and over HTTPS only the changed regions are asked
// for; the threshold, the server's progress answers, the silent refusals of the delta calls, and
// the delta ticket of a replaced file in a folder upload.

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "e2e/ticket_fixture.hpp"
#include "support/test_bytes.hpp"

namespace e2e {
namespace {

using ostrand::testing::random_bytes;
using ostrand::testing::slurp;
// Each test builds an older and a newer copy of a file that differ in known bytes and puts the
// newer one on the sending side and the older one on the receiving side. It then runs `cp` and
// checks two things apart: that the result equals the newer copy, and how little was moved to get
// there. The second check matters because a copy that sent everything would pass the first.
class TicketDelta : public TicketRun {
protected:
    void SetUp() override {
        TicketRun::SetUp();
        capabilities({"delta", "delta.folder"});
    }
    // `base` with `len` bytes at `at` changed.
    static std::string changed(std::string base, std::size_t at, std::size_t len, unsigned seed) {
        // `base` is taken by value, so the caller's copy stays as it was. The file keeps its size
        // as long as `at + len` stays within it; an `at` past the end makes `replace` throw.
        std::string bytes = random_bytes(len, seed);
        base.replace(at, len, bytes);
        return base;
    }
};

using ostrand::testing::kMiB;

TEST_F(TicketDelta, OnlyTheChangeMovesBothWays) {
    const std::string old_copy = random_bytes(64 * kMiB, 1);
    const std::string new_copy = changed(old_copy, 20 * kMiB, kMiB, 2);
    for (std::string way : {"upload", "download"}) {
        SCOPED_TRACE(way);
        const bool up = way == "upload";
        // The sender holds the new copy: the local folder for an upload, the store for a download.
        write(store() / way / "v.bin", up ? old_copy : new_copy);
        write(local() / way / "v.bin", up ? new_copy : old_copy);
        auto minted = mint({{"v", 1}, {"d", way}, {"n", way + "/v.bin"}});
        // An upload names the file itself. For a download the empty last part leaves a trailing
        // slash, so the target is the folder.
        auto r = cp(minted["ticket"], {(local() / way / (up ? "v.bin" : "")).string()});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find(std::string(" of the file is already ") + (up ? "on the server" : "here") +
                             "; sending only what changed"),
                  std::string::npos)
            << r.err;
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 64 MiB strings on a
        // mismatch.
        EXPECT_TRUE(slurp(up ? store() / way / "v.bin" : local() / way / "v.bin") == new_copy);
        json c = port_counters(minted, 1);
        // 1 MiB of 64 changed, so 63 MiB can be reused; the bounds leave room for whole chunks
        // around the change to move with it.
        EXPECT_LT(c["moved"].get<std::uint64_t>(), 3 * kMiB) << c.dump();
        EXPECT_GT(c["resumed"].get<std::uint64_t>(), 60 * kMiB) << c.dump();
    }
}

// Over HTTPS the download copies what the plan found reusable from the older copy and asks the
// server only for the changed regions; the report counts the copied bytes as held, not moved.
TEST_F(TicketDelta, AnHttpsDownloadAsksOnlyForTheChangedRegions) {
    // `--transport https` is refused unless the server lists `ticket-https`.
    capabilities({"delta", "ticket-https"});
    const std::string old_copy = random_bytes(64 * kMiB, 20);
    // Two of the offsets lie off any round boundary, and the last change runs across the 60 MiB
    // mark.
    const std::vector<std::pair<std::size_t, std::size_t>> changes{{5 * kMiB + 123, 200'000}, {30 * kMiB, 1000},
                                                                    {60 * kMiB - 7, 50'000}};
    std::string new_copy = old_copy;
    unsigned seed = 21;
    for (auto [at, len] : changes) new_copy = changed(new_copy, at, len, seed++);
    write(store() / "h" / "v.bin", new_copy);
    write(local() / "h" / "v.bin", old_copy);
    const fs::path rep = tmp_ / "h.json";
    // Only the requests of the copy below may count towards `asked`.
    server_->clear_log();
    auto r = cp(ticket({{"v", 1}, {"d", "download"}, {"n", "h/v.bin"}}),
                {"--transport", "https", "--json", rep.string(), (local() / "h" / "").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find(" of the file is already here; sending only what changed"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(local() / "h" / "v.bin") == new_copy);
    // Every range asked lies within a chunk or so of a change.
    std::uint64_t asked = 0;
    for (auto& req : server_->requests("/api/v1/transfers/ticket/content")) {
        const std::string range = testserver::logged_header(req, "range").value_or("");
        std::uint64_t first = 0, last = 0;
        // Both ends must be given. A request without a range header, which would fetch the whole
        // file, reads as an empty string and fails here.
        ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last), 2) << range;
        // HTTP ranges include their last byte, so bytes=0-1048575 is 1048576 bytes.
        asked += last - first + 1;
        const bool near = std::any_of(changes.begin(), changes.end(), [&](auto c) {
            // For the change at 30 MiB this allows ranges from 29.5 MiB up to 512 KiB past its
            // end. The margin is added to `first`, not taken from `c.first`, so the unsigned sum
            // cannot wrap below zero.
            return first + 512 * 1024 >= c.first && last <= c.first + c.second + 512 * 1024;
        });
        EXPECT_TRUE(near) << range;
    }
    // The three changes add up to 200,000 + 1,000 + 50,000 bytes; asking for fewer would leave
    // changed bytes out.
    EXPECT_GE(asked, 251'000u);
    EXPECT_LT(asked, 3 * kMiB);
    json j = json::parse(slurp(rep));
    EXPECT_EQ(j["routes"], json::array({"https"}));
    EXPECT_EQ(j["bytes"], new_copy.size());
    // Holds exactly only if each byte is either copied or asked for once; a range fetched twice
    // would break it.
    EXPECT_EQ(j["resumed_bytes"], new_copy.size() - asked);
    EXPECT_NE(r.err.find("resumed from an earlier copy"), std::string::npos) << r.err;
    // A part file or resume record left behind would show up as a second name.
    for (auto& e : fs::directory_iterator(local() / "h")) EXPECT_EQ(e.path().filename(), "v.bin");
}

TEST_F(TicketDelta, ThresholdProgressAndSilentRefusals) {
    struct Case {
        std::string name;
        std::string way;
        std::size_t size;
        // Merged into the mint request. It has to be an object even when empty, because `update`
        // throws on null.
        json mint_extra;
        // Null means that no fault is set.
        json fault;
        bool delta_call;  // a manifest or seed request was made
        bool reused;
    };
    const Case cases[] = {
        {"one byte short", "download", 8 * kMiB - 1, json::object(), nullptr, false, false},
        {"at the threshold", "download", 8 * kMiB, json::object(), nullptr, true, true},
        {"202 then ready", "download", 8 * kMiB, {{"manifest_reading", 2}}, nullptr, true, true},
        {"manifest 404", "download", 8 * kMiB, json::object(),
         {{"path", "/api/v1/transfers/ticket/manifest"}, {"status", 404}}, true, false},
        {"seed pending then done", "upload", 8 * kMiB, {{"seed_pending", 2}}, nullptr, true, true},
        {"seed 405", "upload", 8 * kMiB, json::object(), {{"path", "/api/v1/transfers/ticket/seed"}, {"status", 405}}, true,
         false},
        {"upload one byte short", "upload", 8 * kMiB - 1, json::object(), nullptr, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own keeps one case's files from being reused by the next.
        const std::string dir = "c" + std::to_string(n++);
        const std::string old_copy = random_bytes(c.size, 3), new_copy = changed(old_copy, 100, 1000, 4);
        const bool up = c.way == "upload";
        write(store() / dir / "v.bin", up ? old_copy : new_copy);
        write(local() / dir / "v.bin", up ? new_copy : old_copy);
        json m = {{"v", 1}, {"d", c.way}, {"n", dir + "/v.bin"}};
        m.update(c.mint_extra);
        auto minted = mint(m);
        server_->clear_log();
        if (!c.fault.is_null()) server_->fault(c.fault);
        auto r = cp(minted["ticket"], {(local() / dir / (up ? "v.bin" : "")).string()});
        ASSERT_EQ(r.rc, 0) << r.err;
        // A refused delta call still ends in a successful copy, and the user is told nothing of
        // it.
        EXPECT_EQ(r.err.find("could not reuse"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("sending only what changed") != std::string::npos, c.reused) << r.err;
        const std::string call = up ? "/api/v1/transfers/ticket/seed" : "/api/v1/transfers/ticket/manifest";
        EXPECT_EQ(!server_->requests(call).empty(), c.delta_call);
        EXPECT_TRUE(slurp(up ? store() / dir / "v.bin" : local() / dir / "v.bin") == new_copy);
        json counters = port_counters(minted, 1);
        // Without reuse nearly the whole file must pass through the data port; with it, less than
        // 1 MiB of the 8.
        if (c.reused) EXPECT_LT(counters["moved"].get<std::uint64_t>(), kMiB) << counters.dump();
        else EXPECT_GE(counters["moved"].get<std::uint64_t>(), c.size - 1000) << counters.dump();
        // Chosen by name, so renaming the case in the table would silently skip these checks.
        if (c.name == "seed pending then done") {
            auto seeds = server_->requests(call);
            // Two pending answers and the final one make three requests.
            ASSERT_EQ(seeds.size(), 3u);
            const std::size_t first = seeds[0]["body_size"];
            // `rfind` with position 0 matches only at the start of the body.
            EXPECT_EQ(seeds[0]["body"].get<std::string>().rfind("OSD1", 0), 0u);
            EXPECT_EQ((first - 20) % 20, 0u);
            // The table goes up once; asking again for progress carries no body.
            EXPECT_EQ(seeds[1]["body_size"], 0u);
            EXPECT_NE(seeds[0]["query"].get<std::string>().find("&progress=1"), std::string::npos);
        }
    }
}

TEST_F(TicketDelta, AChangedFileOfAFolderUploadGoesByDeltaTicket) {
    const std::string old_copy = random_bytes(32 * kMiB, 5);
    write(store() / "in" / "set" / "big.bin", old_copy);
    write(store() / "in" / "set" / "small.txt", "old");
    write(local() / "set" / "big.bin", changed(old_copy, 5 * kMiB, 100'000, 6));
    // The same length as "old", so the size alone does not tell the two apart.
    write(local() / "set" / "small.txt", "new");
    write(local() / "set" / "fresh.txt", "fresh");
    auto r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {(local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: set/small.txt is already on the server and will be replaced"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ostrand: replacing set/big.bin on the server, reusing what is already there"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("of the file is already on the server; sending only what changed"), std::string::npos) << r.err;
    // One request for three files: only big.bin gets a delta ticket.
    ASSERT_EQ(server_->requests("/api/v1/transfers/ticket/single").size(), 1u);
    EXPECT_EQ(slurp(store() / "in" / "set" / "small.txt"), "new");
    EXPECT_EQ(slurp(store() / "in" / "set" / "fresh.txt"), "fresh");
    EXPECT_TRUE(slurp(store() / "in" / "set" / "big.bin") == slurp(local() / "set" / "big.bin"));
    // With --json no delta tickets are asked for: the file goes whole with the others.
    write(local() / "set" / "big.bin", changed(old_copy, 9 * kMiB, 100'000, 7));
    // The first run's request for a delta ticket would otherwise still be in the log.
    server_->clear_log();
    r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {"--json", (tmp_ / "r.json").string(), (local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/single").empty());
    EXPECT_TRUE(slurp(store() / "in" / "set" / "big.bin") == slurp(local() / "set" / "big.bin"));
}

// One copy asks the server's version and features once, however many of its steps read them: the
// version check, the route choice, the folder's delta tickets and the delta ticket's own pass with
// its comparison.
TEST_F(TicketDelta, ACopyAsksTheServerAboutItselfOnce) {
    const std::string old_copy = random_bytes(16 * kMiB, 8);
    write(store() / "in" / "set" / "big.bin", old_copy);
    write(local() / "set" / "big.bin", changed(old_copy, 3 * kMiB, 100'000, 9));
    auto r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {(local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("of the file is already on the server; sending only what changed"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(store() / "in" / "set" / "big.bin") == slurp(local() / "set" / "big.bin"));
    // Shows that the delta ticket was really used, so the single version request below covers its
    // pass too.
    EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/single").size(), 1u);
    EXPECT_EQ(server_->requests("/api/v1/version").size(), 1u);
}

}  // namespace
}  // namespace e2e
