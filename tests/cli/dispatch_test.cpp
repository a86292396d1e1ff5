#include "cli/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrand::cli {
namespace {

// Roads that record what the cp arm asked of them, in order.
struct FakeRoads {
    std::vector<std::string> log;

    CpRoads roads() {
        CpRoads r;
        r.validate_xfer_args = [this](const XferArgs& x, bool, bool, bool) -> Result<XferOpts> {
            log.push_back("validate");
            if (x.policy == "bad") return fail("unknown policy 'bad' (use auto, fixed or background)");
            XferOpts o;
            if (x.transport == "https") o.transport = TransportChoice::Https;
            return o;
        };
        r.copy_with_ticket = [this](auto&&...) -> Result<void> {
            log.push_back("ticket");
            return {};
        };
        r.parse_direct_url = [this](const std::string& t) -> Result<std::optional<DirectUrl>> {
            log.push_back("url " + t);
            if (!t.starts_with("ostrand://")) return std::nullopt;
            if (t == "ostrand://") return failf("{}: no host. Write ostrand://HOST[:PORT]/PATH", t);
            return DirectUrl{"h", 47700, "/p"};
        };
        r.copy_with_listener = [this](CpArgs&, const XferOpts&, const RetrySettings&, const std::vector<std::string>& s,
                                      const std::string& d, const std::optional<DirectUrl>& du,
                                      const std::vector<std::optional<DirectUrl>>& su) -> Result<void> {
            log.push_back(fmt::format("listener {} sources to {} ({} {})", s.size(), d, du.has_value(), su.size()));
            return {};
        };
        r.split_remote_spec = [](const std::string& t) -> std::optional<RemotePath> {
            auto colon = t.find(':');
            if (colon == std::string::npos) return std::nullopt;
            return RemotePath{std::nullopt, t.substr(0, colon), t.substr(colon + 1)};
        };
        r.read_ssh_password = [this](const SshArgs& s) -> Result<std::optional<SshPassword>> {
            log.push_back("password");
            if (s.password_file) return failf("cannot read password file {}", *s.password_file);
            return std::nullopt;
        };
        r.expand_local_sources = [this](const std::vector<std::string>& s, bool) -> Result<std::vector<std::string>> {
            log.push_back("expand");
            return s;
        };
        r.copy_over_ssh = [this](auto&&...) -> Result<void> {
            log.push_back("download");
            return {};
        };
        r.upload_over_ssh = [this](const RetrySettings&, CpArgs&, const std::vector<std::string>& local,
                                   const XferOpts&, const RemotePath& dest, auto&&) -> Result<void> {
            log.push_back(fmt::format("upload {} to {}", local.size(), dest.host));
            return {};
        };
        return r;
    }
};

struct CpCase {
    const char* name;
    std::function<void(CpArgs&)> setup;
    const char* error;  // empty: success
    std::vector<std::string> log;
};

TEST(CpArm, ChecksInOrder) {
    const CpCase cases[] = {
        {"bad policy before the ticket road",
         [](CpArgs& a) { a.ticket = "T"; a.xfer_args.policy = "bad"; a.retry_for = "2x"; },
         "unknown policy 'bad' (use auto, fixed or background)", {"validate"}},
        {"bad retry window before the ticket road", [](CpArgs& a) { a.ticket = "T"; a.retry_for = "2x"; },
         R"("2x" is not a length of time)", {"validate"}},
        {"ticket without paths", [](CpArgs& a) { a.ticket = "T"; }, "", {"validate", "ticket"}},
        {"ticket skips the path checks",
         [](CpArgs& a) { a.ticket = "T"; a.paths = {"x"}; a.xfer_args.transport = "https"; a.ssh_args.connect = "h:1"; },
         "", {"validate", "ticket"}},
        {"one path", [](CpArgs& a) { a.paths = {"a"}; },
         "give one or more sources and a destination, or a --ticket and the local paths", {"validate"}},
        {"https without a ticket", [](CpArgs& a) { a.paths = {"a", "h:/d"}; a.xfer_args.transport = "https"; },
         "--transport https is for a transfer with a Ostrand Server, with --ticket", {"validate"}},
        {"connect is for bench", [](CpArgs& a) { a.paths = {"a", "h:/d"}; a.ssh_args.connect = "h:1"; },
         "--connect is for ostrand bench. To copy with a ostrand listen, name it in the path: ostrand cp --key-file KEY "
         "FILE ostrand://HOST[:PORT]/PATH to send, or ostrand cp --key-file KEY ostrand://HOST[:PORT]/PATH DEST to "
         "fetch",
         {"validate"}},
        {"listener destination, no key file", [](CpArgs& a) { a.paths = {"a", "b", "ostrand://h/p"}; },
         "", {"validate", "url ostrand://h/p", "url a", "url b", "listener 2 sources to ostrand://h/p (true 2)"}},
        {"listener source", [](CpArgs& a) { a.paths = {"ostrand://h/p", "."}; a.ssh_args.key_file = "k"; },
         "", {"validate", "url .", "url ostrand://h/p", "listener 1 sources to . (false 1)"}},
        {"malformed address ends the arm", [](CpArgs& a) { a.paths = {"ostrand://", "ostrand://h/p"}; },
         "ostrand://: no host. Write ostrand://HOST[:PORT]/PATH", {"validate", "url ostrand://h/p", "url ostrand://"}},
        {"key file on the SSH road", [](CpArgs& a) { a.paths = {"a", "h:/d"}; a.ssh_args.key_file = "k"; },
         "--key-file is for a ostrand listen, named as ostrand://HOST[:PORT]/PATH. Leave it off to copy over SSH.",
         {"validate", "url h:/d", "url a"}},
        {"mixed sources", [](CpArgs& a) { a.paths = {"h:/a", "b", "h:/d"}; },
         "sources must be all local or all on the same remote host", {"validate", "url h:/d", "url h:/a", "url b"}},
        {"password before the two-remote check",
         [](CpArgs& a) { a.paths = {"h:/a", "g:/d"}; a.ssh_args.password_file = "pw"; },
         "cannot read password file pw", {"validate", "url g:/d", "url h:/a", "password"}},
        {"two remote hosts", [](CpArgs& a) { a.paths = {"h:/a", "g:/d"}; },
         "copying between two remote hosts is not supported; run ostrand on one of them",
         {"validate", "url g:/d", "url h:/a", "password"}},
        {"two local paths", [](CpArgs& a) { a.paths = {"a", "d"}; },
         "one side must be remote: [user@]host:path over SSH, or ostrand://HOST[:PORT]/PATH for a ostrand listen",
         {"validate", "url d", "url a", "password"}},
        {"download", [](CpArgs& a) { a.paths = {"h:/a", "h:/b", "."}; },
         "", {"validate", "url .", "url h:/a", "url h:/b", "password", "download"}},
        {"upload", [](CpArgs& a) { a.paths = {"a", "b", "h:/d"}; },
         "", {"validate", "url h:/d", "url a", "url b", "password", "expand", "upload 2 to h"}},
    };
    for (const auto& c : cases) {
        FakeRoads fake;
        CpArgs args;
        c.setup(args);
        auto r = cp_arm(std::move(args), fake.roads());
        if (*c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error().chain_text();
        }
        EXPECT_EQ(fake.log, c.log) << c.name;
    }
}

TEST(CpArm, TicketRoadIsNotAvailableYet) {
    CpArgs args;
    args.ticket = "T";
    args.paths = {"a"};
    auto r = cp_arm(args, pending_cp_roads());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "cp --ticket is not available yet");
}

TEST(RetrySettingsTest, FromTheCopyOptions) {
    CpArgs a;
    EXPECT_EQ(*retry_settings(a), (RetrySettings{true, 10, 3600}));
    a.retry_max = 0;
    a.retry_for = "90s";
    EXPECT_EQ(*retry_settings(a), (RetrySettings{true, 1, 90}));
    a.no_resume = true;
    EXPECT_FALSE(retry_settings(a)->enabled);
    a.no_resume = false;
    a.no_retry = true;
    EXPECT_FALSE(retry_settings(a)->enabled);
    a.retry_for = "soon";
    EXPECT_EQ(retry_settings(a).error().chain_text(), R"("soon" is not a length of time)");
}

TEST(RetrySettingsTest, DeadlineSaturates) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    EXPECT_EQ((RetrySettings{true, 1, 3600}).deadline_from(start), start + hours(1));
    EXPECT_EQ((RetrySettings{true, 1, UINT64_MAX}).deadline_from(start), steady_clock::time_point::max());
    CpArgs a;
    a.retry_for = "1e300h";
    EXPECT_EQ(retry_settings(a)->deadline_from(start), steady_clock::time_point::max());
}

TEST(Arms, LinkOrSpacePath) {
    EXPECT_TRUE(is_link("https://h/r/T"));
    EXPECT_TRUE(is_link("Marketing:/a://b"));
    EXPECT_FALSE(is_link("Marketing:/2026/launch.mov"));
    EXPECT_FALSE(is_link("https:/h"));
}

TEST(Arms, ListenerLanesZeroCountsAsOne) {
    EXPECT_EQ(effective_listen_args(ListenArgs{.lanes = 0}).lanes, 1u);
    EXPECT_EQ(effective_listen_args(ListenArgs{.lanes = 5}).lanes, 5u);
}

TEST(Arms, DaemonIsRefused) {
    auto r = dispatch(DaemonArgs{.port = 1, .workers = 2, .quiet = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the ostrand daemon is not built for this system yet; serve opens its own port");
}

TEST(Arms, KeygenPrintsSixtyFourHexDigits) {
    auto read_key = [] {
        std::FILE* f = std::tmpfile();
        EXPECT_TRUE(keygen(f));
        std::rewind(f);
        char buf[128] = {};
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        return std::string(buf, n);
    };
    std::string a = read_key(), b = read_key();
    EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{64}\n"));
    EXPECT_NE(a, b);
}

TEST(ErrorEndTest, LineAndCode) {
    Error deep = Error::mismatch("this server needs ostrand 3.0.0 or later").context("could not start").context("cp");
    ErrorEnd m = error_end(deep, false);
    EXPECT_EQ(m.code, 3);
    EXPECT_EQ(m.line, "ostrand: error: this server needs ostrand 3.0.0 or later\n");
    EXPECT_EQ(error_end(deep, true).line, m.line);

    Error plain = Error::msg("inner").context("outer");
    EXPECT_EQ(error_end(plain, false).code, 1);
    EXPECT_EQ(error_end(plain, false).line, "ostrand: error: outer: inner\n");
    EXPECT_EQ(error_end(plain, true).line, "ostrand (remote side): error: outer: inner\n");

    EXPECT_TRUE(is_remote_side(Serve{"j"}));
    EXPECT_TRUE(is_remote_side(Relay{1}));
    EXPECT_FALSE(is_remote_side(ListenArgs{}));
}

}  // namespace
}  // namespace ostrand::cli
