// The settlement of a folder upload's clashes driven against the test server, its answers
// scripted, the user's replies given through the world and its waits on a clock that costs no
// time: files on their way (waited for, given up on, freed), the question, the server's compare
// (waited for, given up on, abandoned), refused replacements and delta tickets.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/ticket_calls.hpp"
#include "engine/data/delta.hpp"
#include "server_transfer/clashes/clash_many.hpp"
#include "server_transfer/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCalls = "/api/v1/transfers/ticket/";

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<Clash> clashes_of(const std::string& text) {
    auto parsed = json::from_json<std::vector<Clash>>(text);
    if (!parsed) throw std::runtime_error("not clashes: " + text);
    return *parsed;
}

std::vector<std::chrono::nanoseconds> seconds_apart(std::size_t n) { return std::vector<std::chrono::nanoseconds>(n, 1s); }

class UploadClashes : public TicketServerTest {
protected:
    void SetUp() override {
        TicketServerTest::SetUp();
        ticket_ = mint({{"v", 2}, {"d", "upload"}, {"n", "in"}});
        sources_ = {tmp_ / "local" / "set"};
        write(sources_[0] / "a.txt", "mine a");
        write(sources_[0] / "b.txt", "mine b");
    }

    Result<ClashPlan> settle(IfExists mode, const std::string& clashes, bool quiet = false, bool deltas = false) {
        return settle_upload_clashes(
            ClashUpload{ticket_, sources_, mode, quiet, deltas, ServerFactsOnce(ticket_api_client(ticket_))},
            clashes_of(clashes), w_.world());
    }

    // The next `times` answers of the ticket call `call`.
    void script(const std::string& call, const std::string& body, int times = 1, int status = 200) {
        server_->fault({{"path", kCalls + call}, {"status", status}, {"body", body}, {"times", times}});
    }
    std::vector<testserver::json> sent(const std::string& call) const { return server_->requests(kCalls + call); }

    ScriptedWorld w_;
    Ticket ticket_;
    std::vector<fs::path> sources_;
};

TEST_F(UploadClashes, AFileOnItsWayIsWaitedForAndGoesOnceFreed) {
    w_.terminal = true;
    script("clashes", R"({"clashes":[{"path":"set/a.txt","arriving":{"done":50,"total":100}},{"path":"set/b.txt","bytes":6}]})");
    script("clashes", R"({"clashes":[{"path":"set/b.txt","bytes":6}]})");
    auto plan = settle(IfExists::ask, R"([{"path":"set/a.txt","arriving":{"done":10,"total":100}},{"path":"set/b.txt","bytes":6}])");
    ASSERT_TRUE(plan) << plan.error().chain_text();
    // The freed file goes without a question; the user kept the other.
    EXPECT_EQ(plan->send, std::set<std::string>{"set/a.txt"});
    EXPECT_TRUE(plan->deltas.empty());
    EXPECT_EQ(w_.asked, std::vector<std::string>{"Replace it?"});
    EXPECT_TRUE(w_.said.starts_with("ostrand: 1 of these file is on its way to the server from another upload; waiting for it "
                                  "to arrive\n\rostrand: the other upload is 10% done   \rostrand: the other upload is 50% "
                                  "done   \nostrand: 1 of these file is already on the server:\n  set/b.txt\n    yours         "
                                  "6 bytes, changed "))
        << w_.said;
    EXPECT_TRUE(w_.said.ends_with("\n    on the server 6 bytes\n")) << w_.said;
    EXPECT_EQ(w_.clock.sleeps(), seconds_apart(2));
    ASSERT_EQ(sent("clashes").size(), 2u);
    for (const auto& r : sent("clashes"))
        EXPECT_TRUE(r["body"].get<std::string>().starts_with(
            R"({"checksum":false,"files":[{"bytes":6,"path":"set/a.txt"},{"bytes":6,"path":"set/b.txt"}],"lane":)"))
            << r["body"];
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"waiting", "waiting"}));
    EXPECT_TRUE(sent("replace").empty());
}

TEST_F(UploadClashes, AnUploadWhoseProgressStandsStillFor120sIsNotWaitedFor) {
    // Still for 5 s, one step, then still again: the two minutes count from the step.
    script("clashes", R"({"clashes":[{"path":"set/a.txt","arriving":{"done":10,"total":100}}]})", 5);
    script("clashes", R"({"clashes":[{"path":"set/a.txt","arriving":{"done":20,"total":100}}]})", 1000);
    w_.answer = ReplaceAnswer::Replace;
    auto plan = settle(IfExists::ask, R"([{"path":"set/a.txt","arriving":{"done":10,"total":100}}])", true);
    ASSERT_TRUE(plan) << plan.error().chain_text();
    EXPECT_EQ(w_.clock.sleeps(), seconds_apart(5 + 1 + 120));
    EXPECT_EQ(sent("clashes").size(), 5u + 1u + 120u);
    // Then the mode decides, as about any file already there.
    EXPECT_EQ(w_.asked, std::vector<std::string>{"Replace it?"});
    EXPECT_EQ(plan->send, std::set<std::string>{"set/a.txt"});
    ASSERT_EQ(sent("replace").size(), 1u);
    EXPECT_TRUE(sent("replace")[0]["body"].get<std::string>().ends_with(R"("paths":["set/a.txt"]})"));
    // Quiet: no waiting line and no share, but the question's listing.
    EXPECT_TRUE(w_.said.starts_with("ostrand: 1 of these file is already on the server:\n  set/a.txt\n")) << w_.said;
}

TEST_F(UploadClashes, AServerThatStopsAnsweringAboutFilesOnTheirWayEndsTheSettlement) {
    w_.terminal = true;
    // Busy for longer than the call's tries.
    script("clashes", R"({"error":{"code":"down","message":"try later"}})", 10, 503);
    auto plan = settle(IfExists::ask, R"([{"path":"set/a.txt","arriving":{"done":10,"total":100}}])");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().chain_text().rfind("could not ask the server about the files on their way: ", 0), 0u)
        << plan.error().chain_text();
    // The share's line is ended before the error is told.
    EXPECT_TRUE(w_.said.ends_with("\rostrand: the other upload is 10% done   \n")) << w_.said;
    EXPECT_TRUE(w_.asked.empty());
}

// Compared, whether the mode says so or the user: the server is waited for while it reads its
// copies, the file that is the same is left alone, the other replaced.
TEST_F(UploadClashes, ComparedFilesWaitForTheServersReadingAndOnlyTheDifferentAreReplaced) {
    struct Case {
        IfExists mode;
        std::vector<std::string> outcomes;
    };
    for (const Case& c : {Case{IfExists::compare, {"checking"}}, Case{IfExists::ask, {"waiting", "checking"}}}) {
        SCOPED_TRACE(c.outcomes.size());
        server_->clear_log();
        w_.said.clear();
        // The server reads the two copies for one answer before it gives their checksums.
        ticket_ = mint({{"v", 2}, {"d", "upload"}, {"n", "in"}, {"checking", 2}});
        write(store() / "in" / "set" / "a.txt", "mine a");
        write(store() / "in" / "set" / "b.txt", "theirs");
        w_.answer = ReplaceAnswer::Compare;
        const std::size_t slept = w_.clock.sleeps().size();
        auto plan = settle(c.mode, R"([{"path":"set/a.txt","bytes":6},{"path":"set/b.txt","bytes":6}])");
        ASSERT_TRUE(plan) << plan.error().chain_text();
        EXPECT_EQ(plan->send, std::set<std::string>{"set/b.txt"});
        EXPECT_EQ(w_.clock.sleeps().size() - slept, 1u);
        EXPECT_NE(w_.said.find("ostrand: set/a.txt is already there, identical\n"), std::string::npos) << w_.said;
        EXPECT_NE(w_.said.find("ostrand: set/b.txt is already on the server and will be replaced\n"), std::string::npos) << w_.said;
        ASSERT_EQ(sent("clashes").size(), 2u);
        EXPECT_TRUE(sent("clashes")[0]["body"].get<std::string>().starts_with(R"({"files":[{"bytes":6,"path":"set/a.txt"})"));
        EXPECT_EQ(outcomes(), c.outcomes);
        ASSERT_EQ(sent("replace").size(), 1u);
        EXPECT_TRUE(sent("replace")[0]["body"].get<std::string>().ends_with(R"("paths":["set/b.txt"]})"));
    }
}

// A server still reading is asked once a second until its reading stands still for 30 s, and then
// its last answer decides; one that stops answering leaves the clashes as they were. Either way a
// copy without a checksum counts as different.
TEST_F(UploadClashes, AServersReadingThatStandsStillOrStopsIsNotWaitedFor) {
    const std::string reading_a = R"({"clashes":[{"path":"set/a.txt","bytes":6,"checking":{"done":1,"total":9}}]})";
    struct Case {
        std::string name;
        int reading_answers;
        bool then_fails;
        std::size_t asks;
        std::set<std::string> send;
    };
    const Case cases[] = {
        // The last answer names only a.txt: b.txt is no longer there to replace.
        {"stands still", 1000, false, 31, {"set/a.txt"}},
        // Two readings, then ten refusals: the call's tries spent.
        {"stops answering", 2, true, 12, {"set/a.txt", "set/b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_faults();
        server_->clear_log();
        script("clashes", reading_a, c.reading_answers);
        if (c.then_fails) script("clashes", "", 10, 500);
        const std::size_t slept = w_.clock.sleeps().size();
        auto plan = settle(IfExists::compare, R"([{"path":"set/a.txt","bytes":6},{"path":"set/b.txt","bytes":6}])", true);
        ASSERT_TRUE(plan) << plan.error().chain_text();
        EXPECT_EQ(sent("clashes").size(), c.asks);
        EXPECT_EQ(w_.clock.sleeps().size() - slept, c.asks - 1);
        EXPECT_EQ(plan->send, c.send);
    }
}

TEST_F(UploadClashes, ARefusedReplacementIsNamedEvenWhenQuietAndKept) {
    script("replace", R"({"error":{"code":"locked","message":"one of them is locked"}})", 1, 403);
    script("replace", R"({"replacing":1})");
    script("replace", R"({"error":{"code":"locked","message":"that file is locked"}})", 1, 403);
    auto plan = settle(IfExists::replace, R"([{"path":"set/a.txt","bytes":6},{"path":"set/b.txt","bytes":6}])", true);
    ASSERT_TRUE(plan) << plan.error().chain_text();
    EXPECT_EQ(plan->send, std::set<std::string>{"set/a.txt"});
    EXPECT_EQ(w_.said, "ostrand: set/b.txt is kept as it is on the server: that file is locked\n");
    ASSERT_EQ(sent("replace").size(), 3u);
    EXPECT_TRUE(sent("replace")[0]["body"].get<std::string>().ends_with(R"("paths":["set/a.txt","set/b.txt"]})"));
    EXPECT_TRUE(sent("replace")[2]["body"].get<std::string>().ends_with(R"("paths":["set/b.txt"]})"));
    EXPECT_TRUE(w_.asked.empty());
}

// A replaced file of 8 MiB or more travels as a delta of its own ticket when deltas are wanted.
TEST_F(UploadClashes, LargeReplacedFilesGetDeltaTicketsWhenWanted) {
    server_->load({{"version",
                    {{"version", "2.16.0"},
                     {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                     {"capabilities", {"delta.folder"}}}}});
    const fs::path big = sources_[0] / "big.bin";
    write(big, "");
    fs::resize_file(big, kDeltaMinSize);
    const std::string clashes = R"([{"path":"set/a.txt","bytes":6},{"path":"set/big.bin","bytes":1}])";
    auto plan = settle(IfExists::replace, clashes, true, true);
    ASSERT_TRUE(plan) << plan.error().chain_text();
    EXPECT_EQ(plan->send, std::set<std::string>{"set/a.txt"});
    ASSERT_EQ(plan->deltas.size(), 1u);
    EXPECT_EQ(plan->deltas[0].remote_path, "set/big.bin");
    EXPECT_EQ(plan->deltas[0].local_path, big);
    EXPECT_TRUE(parse_ticket(plan->deltas[0].ticket));
    plan = settle(IfExists::replace, clashes, true, false);
    ASSERT_TRUE(plan) << plan.error().chain_text();
    EXPECT_EQ(plan->send, (std::set<std::string>{"set/a.txt", "set/big.bin"}));
    EXPECT_TRUE(plan->deltas.empty());
}

TEST_F(UploadClashes, ClashPathsMapOnlyToWhatWasAskedAndNamed) {
    const fs::path dir = tmp_ / "named";
    write(dir / "photos" / "a.jpg", "abc");
    std::vector<Clash> clashes(4);
    clashes[0].path = "photos/a.jpg";
    clashes[1].path = "photos/../../.ssh/id";
    clashes[2].path = "photos/gone.jpg";
    clashes[3].path = "other/x";
    clashes.push_back(clashes[2]);
    auto kept = asked_clashes(clashes, {"photos/a.jpg", "photos/gone.jpg"});
    ASSERT_EQ(kept.size(), 2u);  // a path named twice is one clash
    EXPECT_EQ(kept[1].path, "photos/gone.jpg");
    auto sizes = clash_local_sizes(clashes, {dir / "photos"});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].path, "photos/a.jpg");
    EXPECT_EQ(sizes[0].bytes, 3u);
    EXPECT_EQ(collect_unsent_replacements(Error::msg("broke"), {"b", "a"}).chain_text(),
              "the files to replace were not sent: a, b: broke");
}

}  // namespace
}  // namespace ostrand
