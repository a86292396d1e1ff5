#include <cerrno>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/copy/retry.hpp"
#include "engine/data/part_file.hpp"
#include "engine/session/key_file.hpp"
#include "engine/transport/transfer.hpp"
#include "proto/msg.hpp"

namespace ostrand {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The far side's failure as this side rebuilds it from the message.
Error far(const Msg& m) { return *peer_error_text(m); }

TEST(PermanentError, SystemCausesAndMarks) {
    struct Case {
        const char* name;
        Error e;
        bool permanent;
    };
    const Case cases[] = {
        {"not found", Error::os("cannot open a.bin", ENOENT).context("copy failed"), true},
        {"permission", Error::os("cannot open a.bin", EACCES), true},
        {"operation not permitted", Error::os("cannot open a.bin", EPERM), true},
        {"disk full by code", Error::os(28).context("write"), true},
        {"quota by code", Error::os(122), true},
        // What stands in the way here stands there on the next try too.
        {"read-only file system", Error::os("cannot create .f.ostrand-part", EROFS).context("cannot use f", Retry::Local), true},
        {"a file where a folder was wanted", Error::os("cannot use small.bin/x", ENOTDIR), true},
        {"a folder at the part name", Error::os("cannot create .f.ostrand-part", EEXIST), true},
        {"a name too long", Error::os("cannot create .nnn.ostrand-part", ENAMETOOLONG), true},
        {"connection refused", Error::os("connect", ECONNREFUSED), false},
        {"timed out", Error::msg("no HELLO from the server in 10 s").retry(Retry::Again), false},
        {"far side refusal any case", far(reject_msg(Error::final_refusal("Target B.BIN Is Already There"))).context("receiver"), true},
        {"a full disk under context", Error::os("disk error", ENOSPC).context("session"), true},
        {"key file missing", read_key_file("/nonexistent/ostrand-test/k", silent_notices()).error(), true},
        {"ticket hint", add_ticket_expiry_hint(Error::msg("reset"), 0, false), true},
        {"reset by peer", Error::os("read", ECONNRESET).context("stream closed"), false},
        {"a server refusal of the request", Error::refused({403, "full", "the space CAN'T TAKE MORE FILES"}).retry(Retry::Final), true},
        {"final refusal under context", Error::final_refusal("bad file name ''").context("receiving"), true},
        // The receiver's refusals reach this side with the marks they were made with.
        {"far folder missing", far(reject_msg(Error::final_refusal("/abs/nodir/ is not a directory"))), true},
        {"far EPERM", far(reject_msg(Error::os("cannot create .f.ostrand-part", EPERM))), true},
        {"far bad file name", far(reject_msg(Error::final_refusal("bad file name '..'"))), true},
        {"far tree index path",
         far(error_msg(Error::msg("bad path in tree index: d/a:b").retry(Retry::Final)
                           .context("write failed at packed byte 0", Retry::LocalFinal)
                           .context(".d.ostrand-part"))),
         true},
        {"far tree index duplicate", far(error_msg(Error::msg("bad tree index: the path a is listed twice").retry(Retry::Final))), true},
        {"far folder link", far(error_msg(Error::final_refusal("/dst/d is a link; the received folder is not merged through it"))), true},
        {"far side stopped answering", far(error_msg(Error::msg("the sender stopped answering").retry(Retry::Again))), false},
        {"far side's refusal nobody marked", far(error_msg(Error::msg("two sources are named f"))), true},
        {"far part of another user",
         far(reject_msg(Error::msg("cannot use .m.ostrand-part: it was made by another user (nobody)")
                            .retry(Retry::LocalFinal)
                            .context("cannot create .m.ostrand-part"))),
         true},
        {"far part others can write",
         far(reject_msg(Error::msg("cannot use .m.ostrand-part: others can write it").retry(Retry::LocalFinal))), true},
        {"far part another copy holds", far(reject_msg(another_copy_writing("m", 12))), false},
        // What can pass on a later try stays open.
        {"unreachable", Error::os("connect", ENETUNREACH), false},
        {"no answer over UDP",
         Error::msg("no answer from 10.0.0.1:47700 over UDP. Check that UDP port 47700 is open on the server and that "
                    "nothing blocks UDP on the path")
             .retry(Retry::Again),
         false},
        {"ssh could not connect",
         Error::msg("the remote side did not start (ssh exit Some(255)). Is ostrand installed on h? Use --remote-path "
                    "if it is not on the PATH")
             .retry(Retry::Again),
         false},
        {"words marked as passing", Error::msg("no answer").caused_by(Error::msg("check the key file").retry(Retry::Again)), false},
        // What nobody marked as passing is final, whatever its words say.
        {"a new refusal nobody marked", Error::msg("two sources are named f").context("cannot send"), true},
        {"words of a passing failure without a mark", Error::msg("connection reset by peer"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_permanent_error(c.e), c.permanent) << c.name;
}

TEST(TicketHint, OnlyWhenNothingMovedAndThePeerWasSilent) {
    Error base = Error::msg("timed out");
    EXPECT_THAT(add_ticket_expiry_hint(base, 0, false).chain_text(),
                StartsWith("the server did not answer. A ticket has to be used before it expires, and one that "
                           "finished a transfer cannot be used again; ask for a new one.: timed out"));
    EXPECT_EQ(add_ticket_expiry_hint(base, 10, false).chain_text(), "timed out");
    EXPECT_EQ(add_ticket_expiry_hint(base, 0, true).chain_text(), "timed out");
    EXPECT_EQ(add_ticket_expiry_hint(Error::peer("nope").context("x"), 0, false).chain_text(), "x: nope");
    // A receiver that kept bytes not proven to be ours answered: the next try sends them again.
    const Error kept = kept_part_unproven();
    EXPECT_EQ(add_ticket_expiry_hint(kept, 0, false).chain_text(), kept.chain_text());
    EXPECT_FALSE(is_permanent_error(add_ticket_expiry_hint(kept, 0, false)));
}

TEST(RetryDelay, BasesAndSpread) {
    const double bases[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (std::uint32_t n = 1; n <= 9; ++n) {
        auto hi = retry_delay_from(n, 0);
        auto lo = retry_delay_from(n, 65535);
        EXPECT_EQ(hi.base, bases[n - 1]) << n;
        EXPECT_DOUBLE_EQ(hi.seconds, bases[n - 1]) << n;
        EXPECT_DOUBLE_EQ(lo.seconds, 0.75 * bases[n - 1]) << n;
    }
    EXPECT_EQ(retry_delay_from(1000000, 0).base, 60);
    for (std::uint32_t n : {7u, 40u, 4000000000u}) {
        auto d = retry_delay(n);
        EXPECT_GE(d.seconds, 45);
        EXPECT_LE(d.seconds, 60);
    }
}

// A clock that moves only when the loop sleeps or a try takes time.
struct FakeWorld {
    steady_clock::time_point t{};
    std::vector<double> slept;
    std::vector<std::string> notices;
    std::uint16_t r = 0;

    RetryWorld world() {
        RetryWorld w{.notice = [this](std::string_view l) { notices.emplace_back(l); }};
        w.now = [this] { return t; };
        w.sleep = [this](double s) {
            slept.push_back(s);
            t += duration_cast<nanoseconds>(duration<double>(s));
        };
        w.random16 = [this] { return r; };
        return w;
    }
};

// A try that fails with the queued results in turn, taking `each` seconds and moving `bytes`.
struct ScriptedTry {
    FakeWorld& fw;
    std::deque<Result<void>> results;
    seconds each{0};
    std::uint64_t bytes = 0;
    int calls = 0;

    RetryTry fn() {
        return [this](RunReport& rep) -> Result<void> {
            ++calls;
            EXPECT_EQ(rep.mode, "cp");
            EXPECT_EQ(rep.bytes, 0u) << "every try starts with a fresh report";
            rep.bytes = bytes;
            fw.t += each;
            auto r = results.front();
            if (results.size() > 1) results.pop_front();
            return r;
        };
    }
};

Result<void> transient() { return fail("connection reset", Retry::Again); }

TEST(RetryLoop, SucceedsOnTheThirdTry) {
    FakeWorld fw;
    ScriptedTry st{fw, {transient(), transient(), {}}, seconds(2), 100};
    auto out = retry_with_backoff(RetryPolicy{}, "cp", "upload", st.fn(), fw.world());
    EXPECT_FALSE(out.error);
    EXPECT_EQ(st.calls, 3);
    ASSERT_EQ(out.attempts.size(), 3u);
    EXPECT_EQ(out.report.attempts.size(), 3u);
    EXPECT_EQ(out.report.direction, "upload");
    EXPECT_EQ(fw.slept, (std::vector<double>{1, 2}));
    EXPECT_EQ(out.attempts[0].error, "connection reset");
    EXPECT_EQ(out.attempts[1].waited_s, 1);
    EXPECT_EQ(out.attempts[2].waited_s, 2);
    EXPECT_FALSE(out.attempts[2].error);
    EXPECT_EQ(out.attempts[2].n, 3u);
    EXPECT_EQ(out.attempts[2].seconds, 2);
    EXPECT_EQ(out.attempts[2].bytes, 100u);
    EXPECT_THAT(fw.notices,
                ::testing::ElementsAre(
                    "ostrand: try 1 stopped (connection reset); starting again in 1 s, keeping what is already there\n",
                    "ostrand: try 2 stopped (connection reset); starting again in 2 s, keeping what is already there\n"));
}

// A try that held nothing (another copy's part refused it before a byte came) keeps nothing, and
// the notice does not say it does; once a try has held bytes, the next ones keep them.
TEST(RetryLoop, KeepingIsSaidOnlyOnceATryHeldBytes) {
    FakeWorld fw;
    std::deque<std::uint64_t> held{0, 0, 500, 0};
    auto out = retry_with_backoff(
        RetryPolicy{}, "cp", "download",
        [&](RunReport& rep) -> Result<void> {
            rep.bytes = held.front();
            held.pop_front();
            return held.empty() ? Result<void>{} : transient();
        },
        fw.world());
    EXPECT_FALSE(out.error);
    EXPECT_THAT(fw.notices,
                ::testing::ElementsAre(
                    "ostrand: try 1 stopped (connection reset); starting again in 1 s\n",
                    "ostrand: try 2 stopped (connection reset); starting again in 2 s\n",
                    "ostrand: try 3 stopped (connection reset); starting again in 4 s, keeping what is already there\n"));
}

// A receiver whose bytes were not the source's (kept from before, or the whole file) dropped them:
// the notice says nothing is kept until a later try holds bytes again.
TEST(RetryLoop, APartDroppedForBytesNotTheSourcesIsNotSaidToBeKept) {
    FakeWorld fw;
    std::deque<Result<void>> results{fail(Error::unproven("the file hash on the receiver does not match the source")),
                                     transient(), {}};
    auto out = retry_with_backoff(
        RetryPolicy{}, "cp", "upload",
        [&](RunReport& rep) -> Result<void> {
            rep.bytes = 500;
            auto r = results.front();
            results.pop_front();
            return r;
        },
        fw.world());
    EXPECT_FALSE(out.error);
    EXPECT_THAT(fw.notices,
                ::testing::ElementsAre(
                    "ostrand: try 1 stopped (the file hash on the receiver does not match the source); starting again "
                    "in 1 s\n",
                    "ostrand: try 2 stopped (connection reset); starting again in 2 s, keeping what is already there\n"));
}

// What a later try finds already there was partly moved by the tries before it: `moved` counts
// each try's own share once, failed tries included.
TEST(RetryLoop, MovedAddsEachTrysOwnBytes) {
    FakeWorld fw;
    struct Figures {
        std::uint64_t bytes, resumed;
        bool ok;
    };
    std::deque<Figures> tries{{40, 10, false}, {40, 40, false}, {100, 40, true}};
    auto out = retry_with_backoff(
        RetryPolicy{}, "cp", "download",
        [&](RunReport& rep) -> Result<void> {
            const Figures f = tries.front();
            tries.pop_front();
            rep.bytes = f.bytes;
            rep.resumed_bytes = f.resumed;
            return f.ok ? Result<void>{} : transient();
        },
        fw.world());
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.moved, 30u + 0u + 60u);
    EXPECT_EQ(out.report.resumed_bytes, 40u) << "the last try's own figures stay as they were";
}

TEST(RetryLoop, NoticeShowsNoControlCharacters) {
    FakeWorld fw;
    ScriptedTry st{fw, {fail("far side: \x1b[2Jgone\nnow", Retry::Again), {}}};
    auto out = retry_with_backoff(RetryPolicy{}, "cp", "upload", st.fn(), fw.world());
    EXPECT_FALSE(out.error);
    ASSERT_EQ(fw.notices.size(), 1u);
    EXPECT_THAT(fw.notices[0], HasSubstr("(far side: ?[2Jgone?now)"));
    EXPECT_EQ(out.attempts[0].error, "far side: \x1b[2Jgone\nnow") << "the report keeps the text as it was";
}

TEST(RetryLoop, FirstTrySuccessCarriesNoAttempts) {
    FakeWorld fw;
    ScriptedTry st{fw, {Result<void>{}}};
    auto out = retry_with_backoff(RetryPolicy{}, "cp", "download", st.fn(), fw.world());
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.attempts.size(), 1u);
    EXPECT_TRUE(out.report.attempts.empty());
}

TEST(RetryLoop, EndsWithoutPauseOrNotice) {
    struct Case {
        const char* name;
        RetryPolicy policy;
        Result<void> failure;
        std::string error;
    };
    const Case cases[] = {
        {"retrying off", {hours(1), 10, false}, transient(), "connection reset"},
        {"permanent", {hours(1), 10, true}, fail_os("write", ENOSPC), "write: No space left on device (os error 28)"},
        {"vanished source", {hours(1), 10, true}, fail_os("cannot open a", ENOENT),
         "cannot open a: No such file or directory (os error 2)"},
        {"no tries left", {hours(1), 1, true}, transient(), "gave up after 1 tries: connection reset"},
        {"zero tries counts as one", {hours(1), 0, true}, transient(), "gave up after 1 tries: connection reset"},
        {"no time for a pause", {seconds(0), 10, true}, transient(),
         "gave up after 1 tries: the next would come after --retry-for 0s: connection reset"},
    };
    for (const auto& c : cases) {
        FakeWorld fw;
        ScriptedTry st{fw, {c.failure}};
        auto out = retry_with_backoff(c.policy, "cp", "upload", st.fn(), fw.world());
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_EQ(out.error->chain_text(), c.error) << c.name;
        EXPECT_EQ(st.calls, 1) << c.name;
        EXPECT_TRUE(fw.notices.empty()) << c.name;
        EXPECT_TRUE(fw.slept.empty()) << c.name;
        EXPECT_EQ(out.attempts.size(), 1u) << c.name;
        EXPECT_TRUE(out.report.attempts.empty()) << c.name;
    }
}

TEST(RetryLoop, TriesUsedUpKeepTheLastErrorAsCause) {
    FakeWorld fw;
    fw.r = 65535;  // shortest pauses
    ScriptedTry st{fw, {fail("first", Retry::Again), fail("second", Retry::Again), fail("third", Retry::Again)}};
    auto out = retry_with_backoff({hours(1), 3, true}, "cp", "upload", st.fn(), fw.world());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->chain_text(), "gave up after 3 tries: third");
    EXPECT_EQ(fw.slept, (std::vector<double>{0.75, 1.5}));
    // 0.75 rounds to 1 and 1.5 to 2 (halves go to the even neighbour).
    EXPECT_THAT(fw.notices[0], HasSubstr("starting again in 1 s"));
    EXPECT_THAT(fw.notices[1], HasSubstr("starting again in 2 s"));
    EXPECT_EQ(out.report.attempts.size(), 3u);
}

TEST(RetryLoop, TimeBudgetCountsElapsedPlusPause) {
    struct Case {
        seconds limit;
        seconds each;
        int calls;
        const char* error;
    };
    // r = 0: pauses of exactly 1, 2, 4, 8 ... s.
    const Case cases[] = {
        // Decisions at 1, 3, 6, 11 and 20 s; 20 + 16 passes 30.
        {seconds(30), seconds(1), 5, "gave up after 5 tries: the next would come after --retry-for 30s: connection reset"},
        // Pauses 1+2+4+8+16+32 = 63; 63 + 60 passes 90 s, said as given, never rounded to minutes.
        {seconds(90), seconds(0), 7, "gave up after 7 tries: the next would come after --retry-for 90s: connection reset"},
        // 0 + 1 fits; 1 + 2 = 3 is equal and still retries; 3 + 4 does not.
        {seconds(3), seconds(0), 3, "gave up after 3 tries: the next would come after --retry-for 3s: connection reset"},
        // Forty seconds are forty seconds, not "1 minutes".
        {seconds(40), seconds(1), 6, "gave up after 6 tries: the next would come after --retry-for 40s: connection reset"},
        // The tries, not the time, end the default loop.
        {hours(1), seconds(0), 10, "gave up after 10 tries: connection reset"},
    };
    for (const auto& c : cases) {
        FakeWorld fw;
        ScriptedTry st{fw, {transient()}, c.each};
        auto out = retry_with_backoff({c.limit, 10, true}, "cp", "upload", st.fn(), fw.world());
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->chain_text(), c.error) << c.limit.count();
        EXPECT_EQ(st.calls, c.calls) << c.limit.count();
        EXPECT_EQ(fw.notices.size(), static_cast<std::size_t>(c.calls - 1));
    }
}

// A host that never answers is tried again while the tries stay within the window a user waits
// for a host that is down, and the first notice says that it does not answer; a host heard once
// is tried for the whole budget.
TEST(RetryLoop, AHostThatNeverAnswersIsGivenUpOnWithinTheWindow) {
    auto silent = [] { return Result<void>(fail(Error::silent("connect to host h port 22: Connection timed out"))); };
    FakeWorld fw;
    ScriptedTry st{fw, {silent()}, seconds(2)};
    auto out = retry_with_backoff({hours(1), 10, true}, "cp", "upload", st.fn(), fw.world());
    ASSERT_TRUE(out.error);
    // Decisions at 2, 5, 9, 15 and 25 s; 25 + 16 passes 30.
    EXPECT_EQ(st.calls, 5);
    EXPECT_EQ(out.error->chain_text(),
              "gave up after 5 tries in 25 s: the host never answered: connect to host h port 22: Connection timed out");
    ASSERT_FALSE(fw.notices.empty());
    EXPECT_THAT(fw.notices[0], HasSubstr("the host does not answer, so it may be down or a firewall drops what is sent"));

    FakeWorld heard;
    ScriptedTry once{heard, {transient(), silent()}, seconds(2)};
    auto later = retry_with_backoff({hours(1), 10, true}, "cp", "upload", once.fn(), heard.world());
    EXPECT_EQ(once.calls, 10);
    EXPECT_THAT(later.error->chain_text(), StartsWith("gave up after 10 tries: "));
}

TEST(RetryPolicyFromSeconds, SaturatesInsteadOfOverflowing) {
    EXPECT_EQ(retry_policy(true, 10, 3600).limit, hours(1));
    EXPECT_EQ(retry_policy(true, 10, UINT64_MAX).limit, nanoseconds::max());
    EXPECT_EQ(retry_policy(true, 10, 9'300'000'000ull).limit, nanoseconds::max());
    auto p = retry_policy(false, 0, 0);
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.max_tries, 0u);
    EXPECT_EQ(p.limit, nanoseconds(0));
}

TEST(RetryLoop, DefaultBudgetNamesTheHourAsGiven) {
    FakeWorld fw;
    ScriptedTry st{fw, {transient()}, seconds(600)};
    auto out = retry_with_backoff(RetryPolicy{}, "cp", "upload", st.fn(), fw.world());
    ASSERT_TRUE(out.error);
    EXPECT_THAT(out.error->chain_text(), HasSubstr("the next would come after --retry-for 1h: "));
}

}  // namespace
}  // namespace ostrand
