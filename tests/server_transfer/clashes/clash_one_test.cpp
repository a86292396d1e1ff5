// One file that meets a file of the same name at its target: the decision driven against the test
// server with the user's replies given through the world and the wait for the server's compare
// on a clock that costs no time.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server_transfer/clashes/clash_one.hpp"
#include "server_transfer/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OneFileClash : public TicketServerTest {
protected:
    // An upload ticket for x.bin, which the server holds as `theirs` after reading it for
    // `reading` answers, and the local x.bin holding `mine`.
    Ticket upload(const std::string& mine, const std::string& theirs, int reading) {
        std::ofstream(store() / "x.bin", std::ios::binary) << theirs;
        std::ofstream(local(), std::ios::binary) << mine;
        return mint({{"v", 1}, {"d", "upload"}, {"n", "x.bin"}, {"checking", reading}});
    }
    fs::path local() const { return tmp_ / "x.bin"; }


    ScriptedWorld w_;
};

// Compare mode: the server is asked once a second on the world's clock while it reads its copy.
TEST_F(OneFileClash, ACopyTheServerIsStillReadingIsWaitedForOnTheWorldsClock) {
    const Ticket t = upload("same", "same", 3);
    auto decision = resolve_existing_file(t, local(), false, IfExists::compare, w_.world());
    ASSERT_TRUE(decision) << decision.error().chain_text();
    EXPECT_EQ(decision->kind, ClashDecision::Kind::Identical);
    EXPECT_EQ(decision->size, 4u);
    EXPECT_EQ(w_.clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, 1s));
    EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/file").size(), 4u);
    EXPECT_EQ(w_.said, "ostrand: checking whether it is the same file, so the copy can be skipped\n");
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"checking", "skipped"}));
}

// Ask mode: the rows of both copies, then the world's question; its answer decides.
TEST_F(OneFileClash, TheAnswerGivenDecides) {
    struct Case {
        ReplaceAnswer answer;
        std::string theirs;
        ClashDecision::Kind want;
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {ReplaceAnswer::Replace, "theirs", ClashDecision::Kind::Proceed, {"waiting"}},
        {ReplaceAnswer::Keep, "theirs", ClashDecision::Kind::Kept, {"waiting", "cancelled"}},
        {ReplaceAnswer::Compare, "mine", ClashDecision::Kind::Identical, {"waiting", "checking", "skipped"}},
        {ReplaceAnswer::Compare, "theirs", ClashDecision::Kind::Proceed, {"waiting", "checking"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcomes.back() + " " + c.theirs);
        server_->clear_log();
        w_.said.clear();
        w_.asked.clear();
        w_.answer = c.answer;
        const Ticket t = upload("mine", c.theirs, 0);
        auto decision = resolve_existing_file(t, local(), true, IfExists::ask, w_.world());
        ASSERT_TRUE(decision) << decision.error().chain_text();
        EXPECT_EQ(decision->kind, c.want);
        EXPECT_EQ(w_.asked, std::vector<std::string>{"Replace it?"});
        EXPECT_TRUE(w_.said.starts_with("ostrand: x.bin is already on the server.\n  yours         4 bytes, changed ")) << w_.said;
        EXPECT_NE(w_.said.find("\n  on the server " + std::to_string(c.theirs.size()) + " bytes, changed "), std::string::npos)
            << w_.said;
        EXPECT_EQ(outcomes(), c.outcomes);
    }
}

}  // namespace
}  // namespace ostrand
