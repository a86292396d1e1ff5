/*
 * Checks how command options turn into work and how a failed run ends. plan_cp takes copy options
 * through its checks and yields a plan with one of four roads, which describe() flattens to a line
 * that a table can compare. The plan also carries the transfer, retry and SSH settings, including
 * a password already read, and one test hands that password on to the password service. The later
 * tests take retry settings, link recognition, listener lanes, the daemon's refusal, key
 * generation and the final error line one by one, without a plan.
 */
#include <filesystem>
#include <functional>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/serve_cmd.hpp"
#include "cli/url_word.hpp"
#include "engine/session/askpass.hpp"

namespace ostrand::cli {
namespace {

namespace fs = std::filesystem;

// What a plan says, in one line: the road and what it carries.
std::string describe(const CpPlan& plan) {
    // std::visit needs a call for every alternative, so a road added to the plan does not compile
    // here until it has a text.
    struct Text {
        std::string operator()(const TicketCopyRoad&) { return "ticket"; }
        std::string operator()(const ListenerRoad& r) {
            std::string urls;
            // source_urls runs parallel to sources: an entry without a value stands for a local
            // path and prints as `-`, so two local sources give `| - -`.
            for (const auto& u : r.source_urls) urls += u ? " url" : " -";
            // Without a destination address the host and path print as nothing and the port as 0,
            // which gives `(false :0/ | url)` for a fetch into a local folder. The slash comes
            // from this format, so the path in the address has none of its own.
            return fmt::format("listener {} sources to {} ({} {}:{}/{} |{})", r.sources.size(), r.dest,
                               r.dest_url.has_value(), r.dest_url ? r.dest_url->host : "",
                               r.dest_url ? r.dest_url->port : 0, r.dest_url ? r.dest_url->path : "", urls);
        }
        // Prints destination, host and path apart because they differ: `u@h:/a` gives `u@h|h|/a`,
        // the user staying in the destination alone.
        std::string operator()(const DownloadRoad& r) {
            std::string s = "download";
            for (const auto& t : r.sources) s += fmt::format(" {}|{}|{}", t.destination, t.host, t.path);
            return s + " to " + r.dest;
        }
        // The remote side is shown as parsed: `u@[::1]:` loses its brackets and its empty path
        // becomes `.`, giving `u@::1|::1|.`.
        std::string operator()(const UploadRoad& r) {
            return fmt::format("upload {} to {}|{}|{}", fmt::join(r.sources, ","), r.dest.destination, r.dest.host,
                               r.dest.path);
        }
    };
    return std::visit(Text{}, plan.road);
}

class CpArm : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ostrand-cparm-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes `content` byte for byte, line ends included, since how these are cut off is part of
    // what is tested. Setting the permissions explicitly keeps the result independent of the umask
    // of the run.
    std::string password_file(const std::string& name, const std::string& content) {
        fs::path p = dir_ / name;
        std::FILE* f = std::fopen(p.c_str(), "w");
        std::fputs(content.c_str(), f);
        std::fclose(f);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p.string();
    }
    fs::path dir_;
};

// One run of plan_cp: `setup` edits default arguments, and then either `error` or, when that is
// empty, `road` is compared in full.
struct CpCase {
    const char* name;
    std::function<void(CpArgs&)> setup;
    std::string error;  // empty: success
    std::string road;
};

// The checks run in their fixed order on one reading of the paths; the first failure ends the arm.
TEST_F(CpArm, ChecksInOrder) {
    // Nothing creates this file, so reading it has to fail. One setup below captures the string by
    // reference, so it must outlive the table.
    const std::string missing = (dir_ / "no-pw").string();
    // The order is pinned by cases with two faults at once, where the message tells which check
    // ran first. A bad policy wins over the retry window `2x`, a bad destination address over a
    // bad source address, and an unreadable password file over two remote hosts. Mending the
    // second fault in such a case would leave it passing without testing the order. With a ticket,
    // the policy and retry window are still checked, but paths, transport and --connect are not.
    const CpCase cases[] = {
        {"bad policy before the ticket road",
         [](CpArgs& a) { a.ticket = "T"; a.xfer_args.policy = "bad"; a.retry_for = "2x"; },
         "unknown policy 'bad' (use auto, fixed or background)", ""},
        {"bad retry window before the ticket road", [](CpArgs& a) { a.ticket = "T"; a.retry_for = "2x"; },
         R"(--retry-for: "2x" is not a length of time; write a number with s, m or h, such as 90s or 1h)", ""},
        {"ticket without paths", [](CpArgs& a) { a.ticket = "T"; }, "", "ticket"},
        {"ticket skips the path checks",
         [](CpArgs& a) { a.ticket = "T"; a.paths = {"x"}; a.xfer_args.transport = "https"; a.ssh_args.connect = "h:1"; },
         "", "ticket"},
        {"one path", [](CpArgs& a) { a.paths = {"a"}; },
         "give one or more sources and a destination, or a --ticket and the local paths", ""},
        {"https without a ticket", [](CpArgs& a) { a.paths = {"a", "h:/d"}; a.xfer_args.transport = "https"; },
         "--transport https is for a transfer with a Ostrand Server, with --ticket", ""},
        {"connect is for bench", [](CpArgs& a) { a.paths = {"a", "h:/d"}; a.ssh_args.connect = "h:1"; },
         "--connect is for ostrand bench. To copy with a ostrand listen, name it in the path: ostrand cp --key-file KEY "
         "FILE ostrand://HOST[:PORT]/PATH to send, or ostrand cp --key-file KEY ostrand://HOST[:PORT]/PATH DEST to "
         "fetch",
         ""},
        {"listener destination, no key file", [](CpArgs& a) { a.paths = {"a", "h:/b", "ostrand://h:5/p"}; },
         "", "listener 2 sources to ostrand://h:5/p (true h:5/p | - -)"},
        {"listener source", [](CpArgs& a) { a.paths = {"OSTRAND://[::1]/x", "."}; a.ssh_args.key_file = "k"; },
         "", "listener 1 sources to . (false :0/ | url)"},
        {"the destination's address is read first",
         [](CpArgs& a) { a.paths = {"ostrand://", "ostrand://u@h/p"}; },
         "ostrand://u@h/p: a listener has no user names. Write ostrand://HOST[:PORT]/PATH", ""},
        {"malformed source address ends the arm", [](CpArgs& a) { a.paths = {"ostrand://", "ostrand://h/p"}; },
         "ostrand://: no host. Write ostrand://HOST[:PORT]/PATH", ""},
        {"key file on the SSH road", [](CpArgs& a) { a.paths = {"a", "h:/d"}; a.ssh_args.key_file = "k"; },
         "--key-file is for a ostrand listen, named as ostrand://HOST[:PORT]/PATH. Leave it off to copy over SSH.", ""},
        {"mixed sources", [](CpArgs& a) { a.paths = {"h:/a", "b", "h:/d"}; },
         "sources must be all local or all on the same remote host", ""},
        {"password before the two-remote check",
         [&](CpArgs& a) { a.paths = {"h:/a", "g:/d"}; a.ssh_args.password_file = missing; },
         "cannot read password file " + missing + ": No such file or directory (os error 2)", ""},
        {"password before the one-side-remote check",
         [](CpArgs& a) { a.paths = {"a", "d"}; a.ssh_args.password_env = "OSTRAND_TEST_CPARM_UNSET"; },
         "--password-env OSTRAND_TEST_CPARM_UNSET: that environment variable is not set", ""},
        {"two remote hosts", [](CpArgs& a) { a.paths = {"h:/a", "g:/d"}; },
         "copying between two remote hosts is not supported; run ostrand on one of them", ""},
        {"two local paths", [](CpArgs& a) { a.paths = {"a", "d"}; },
         "one side must be remote: [user@]host:path over SSH, or ostrand://HOST[:PORT]/PATH for a ostrand listen", ""},
        // Refused before ssh starts a far side for it.
        {"download into a missing folder", [](CpArgs& a) { a.paths = {"u@h:/a", "/nonexistent-ostrand/o/"}; },
         "/nonexistent-ostrand/o does not exist", ""},
        {"download", [](CpArgs& a) { a.paths = {"u@h:/a", "u@h:b*", "."}; },
         "", "download u@h|h|/a u@h|h|b* to ."},
        {"upload keeps the local texts as typed", [](CpArgs& a) { a.paths = {"a*", "b", "u@[::1]:"}; },
         "", "upload a*,b to u@::1|::1|."},
    };
    ::unsetenv("OSTRAND_TEST_CPARM_UNSET");
    for (const auto& c : cases) {
        CpArgs args;
        c.setup(args);
        auto r = plan_cp(args);
        if (!c.error.empty()) {
            // ASSERT rather than EXPECT, since the next line reads the error, which a successful
            // result does not hold.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().chain_text();
            EXPECT_EQ(describe(*r), c.road) << c.name;
        }
    }
}

// The road carries what the checks found: the transfer options, the retry settings and the SSH
// settings with the password source they checked.
TEST_F(CpArm, RoadCarriesTheCheckedSettings) {
    CpArgs args;
    args.paths = {"src", "alice@far:/data/"};
    args.no_verify = true;
    // No retries still means one try, so 0 becomes 1 in the settings and in max_tries below.
    args.retry_max = 0;
    args.retry_for = "90s";
    args.xfer_args.lanes = 4;
    args.ssh_args.ssh = "my-ssh";
    args.ssh_args.remote_path = "/opt/ostrand";
    args.ssh_args.port = 47710;
    // Here the source's kind and name are compared; what is read from such a file is the next
    // test's subject.
    args.ssh_args.password_file = password_file("pw", "right horse\nmore\n");
    auto plan = plan_cp(args);
    ASSERT_TRUE(plan) << plan.error().chain_text();
    EXPECT_FALSE(plan->opts.verify);
    EXPECT_EQ(plan->opts.lanes, 4u);
    EXPECT_EQ(plan->retry, (RetrySettings{true, 1, 90}));
    EXPECT_EQ(plan->retry.policy().limit, std::chrono::seconds(90));
    EXPECT_EQ(plan->retry.policy().max_tries, 1u);
    // std::get throws if the plan took another road, which fails the test before any setting is
    // read.
    const auto& up = std::get<UploadRoad>(plan->road);
    EXPECT_EQ(up.ssh.ssh, "my-ssh");
    EXPECT_EQ(up.ssh.remote_path, "/opt/ostrand");
    EXPECT_EQ(up.ssh.port, 47710);
    ASSERT_TRUE(up.ssh.password);
    EXPECT_EQ(up.ssh.password->kind, PasswordSource::Kind::File);
    EXPECT_EQ(up.ssh.password->name, *args.ssh_args.password_file);
}

// The password file is read once, when the arm checks it: the password service answers from that
// locked buffer, even after the file has changed or gone.
TEST_F(CpArm, PasswordFileReadOnceIntoTheBufferTheServiceAnswersFrom) {
    CpArgs args;
    args.paths = {"far:/a", "."};
    args.ssh_args.password_file = password_file("pw", "right horse\r\n");
    auto plan = plan_cp(args);
    ASSERT_TRUE(plan) << plan.error().chain_text();
    const auto& down = std::get<DownloadRoad>(plan->road);
    // The secret is already there after planning, before any service has been started.
    ASSERT_TRUE(down.ssh.password && down.ssh.password->secret);
    // The line end, here `\r\n`, is not part of the password.
    EXPECT_EQ(down.ssh.password->secret->view(), "right horse");
    // With the file gone, a correct answer below can come from nowhere but the buffer.
    fs::remove(*args.ssh_args.password_file);

    auto svc = start_askpass_server(down.ssh.password, stderr_notices());
    ASSERT_TRUE(svc) << svc.error().chain_text();
    // The service answers for tokens it gave out, so one has to be added before asking.
    std::string token = svc->add_token();
    auto answer = ask_password_service(svc->addr().to_string(), token, "alice@far's password: ");
    ASSERT_TRUE(answer) << answer.error().chain_text();
    // The outer result tells whether asking worked, the inner one whether an answer came; both
    // have to hold before the text is read.
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->view(), "right horse");
}

// plan_cp accepts the ticket `T` unread, as the table above shows. Running the arm decodes it, and
// a single character is no valid Base64 length, so the error is about the ticket and not about the
// path `a`.
TEST(CpArmRoads, TicketRoadReadsTheTicketFirst) {
    CpArgs args;
    args.ticket = "T";
    args.paths = {"a"};
    auto r = cp_arm(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "this does not look like a transfer ticket: invalid length");
}

TEST(RetrySettingsTest, FromTheCopyOptions) {
    CpArgs a;
    // The defaults: enabled, 10 tries, and a window of 3600 seconds.
    EXPECT_EQ(*retry_settings(a), (RetrySettings{true, 10, 3600}));
    a.retry_max = 0;
    a.retry_for = "90s";
    EXPECT_EQ(*retry_settings(a), (RetrySettings{true, 1, 90}));
    // Turning off resuming turns off retrying too. It is reset below so that no_retry is tested
    // alone.
    a.no_resume = true;
    EXPECT_FALSE(retry_settings(a)->enabled);
    a.no_resume = false;
    a.no_retry = true;
    EXPECT_FALSE(retry_settings(a)->enabled);
    // no_retry is still set here: a malformed window is refused even when no retry would use it.
    a.retry_for = "soon";
    EXPECT_EQ(retry_settings(a).error().chain_text(),
              R"(--retry-for: "soon" is not a length of time; write a number with s, m or h, such as 90s or 1h)");
}

// A window too long for the clock has to end at the latest time it can hold. Plain addition would
// overflow, which could put the deadline in the past.
TEST(RetrySettingsTest, DeadlineSaturates) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    EXPECT_EQ((RetrySettings{true, 1, 3600}).deadline_from(start), start + hours(1));
    EXPECT_EQ((RetrySettings{true, 1, UINT64_MAX}).deadline_from(start), steady_clock::time_point::max());
    CpArgs a;
    // Far beyond 64 bits of seconds, yet a well-formed length of time: it is clamped, not refused.
    a.retry_for = "1e300h";
    EXPECT_EQ(retry_settings(a)->deadline_from(start), steady_clock::time_point::max());
}

TEST(Arms, LinkOrSpacePath) {
    EXPECT_TRUE(is_url("https://h/r/T"));
    EXPECT_TRUE(is_url("Marketing:/a://b"));
    EXPECT_FALSE(is_url("Marketing:/2026/launch.mov"));
    EXPECT_FALSE(is_url("https:/h"));
}

TEST(Arms, ListenerLanesZeroCountsAsOne) {
    // Zero lanes could carry nothing, so it is raised to 1; other counts, such as 5, pass
    // unchanged.
    EXPECT_EQ(effective_listen_args(ListenArgs{.lanes = 0}).lanes, 1u);
    EXPECT_EQ(effective_listen_args(ListenArgs{.lanes = 5}).lanes, 5u);
}

TEST(Arms, DaemonIsRefused) {
    auto r = dispatch(DaemonArgs{.port = 1, .workers = 2, .quiet = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the ostrand daemon is not built for this system yet; serve opens its own port");
}

TEST(Arms, KeygenPrintsSixtyFourHexDigits) {
    // Runs keygen into an unnamed temporary file, which is deleted when closed, and returns all
    // that was written.
    auto read_key = [] {
        std::FILE* f = std::tmpfile();
        EXPECT_TRUE(keygen(f));
        // A stream has to be repositioned between writing and reading; this also takes the reading
        // back to the start.
        std::rewind(f);
        // Larger than the 65 bytes expected, so that surplus output is read as well and fails the
        // match on the whole string.
        char buf[128] = {};
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        return std::string(buf, n);
    };
    std::string a = read_key(), b = read_key();
    EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{64}\n"));
    EXPECT_NE(a, b);
}

// The final line goes to the sink it is given, written there alone, even when that sink is quiet.
TEST(ErrorEndTest, LineGoesToTheSinkAndCodeFollowsTheKind) {
    struct End {
        int code;
        std::string line;
    };
    // Collects what the sink is given, with the sink set to quiet, and captures standard error
    // meanwhile to show that the line is not printed there as well.
    auto end = [](const Error& e, bool remote_side) {
        std::string told;
        ::testing::internal::CaptureStderr();
        int code = end_with_error(e, remote_side, NoticeSink([&](std::string_view t) { told += t; }, true));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        return End{code, told};
    };
    // The mismatch kind survives two added contexts: it sets exit code 3 and reduces the line to
    // the innermost message. The remote side prints it without its usual prefix.
    Error deep = Error::mismatch("this server needs ostrand 3.0.0 or later").context("could not start").context("cp");
    End m = end(deep, false);
    EXPECT_EQ(m.code, 3);
    EXPECT_EQ(m.line, "ostrand: error: this server needs ostrand 3.0.0 or later\n");
    EXPECT_EQ(end(deep, true).line, m.line);

    // An ordinary error ends with code 1 and prints its whole chain, outermost context first.
    Error plain = Error::msg("inner").context("outer");
    EXPECT_EQ(end(plain, false).code, 1);
    EXPECT_EQ(end(plain, false).line, "ostrand: error: outer: inner\n");
    EXPECT_EQ(end(plain, true).line, "ostrand (remote side): error: outer: inner\n");
    // A chain may quote a peer's names; lines of a message stay lines.
    Error named = Error::msg("a\x1b]0;x\x07\nb").context("cannot move");
    // Escape and bell become `?`, so a quoted name cannot send control sequences to the terminal,
    // while the line break is kept.
    EXPECT_EQ(end(named, false).line, "ostrand: error: cannot move: a?]0;x?\nb\n");
    EXPECT_EQ(end(named, true).line, "ostrand (remote side): error: cannot move: a?]0;x?\nb\n");

    // What the client reported to the far side is the client's to say: the far side stays silent.
    Error told_by_client = Error::peer("the other side reported an error: disk full").context("job");
    // Silence does not mean success: the far side still ends with code 1.
    EXPECT_EQ(end(told_by_client, true).code, 1);
    EXPECT_EQ(end(told_by_client, true).line, "");
    EXPECT_EQ(end(told_by_client, false).line, "ostrand: error: job: the other side reported an error: disk full\n");

    // Serve and Relay count as the far side; a listener does not.
    EXPECT_TRUE(is_remote_side(Serve{"j"}));
    EXPECT_TRUE(is_remote_side(Relay{1}));
    EXPECT_FALSE(is_remote_side(ListenArgs{}));
}

}  // namespace
}  // namespace ostrand::cli
