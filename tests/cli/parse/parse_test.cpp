#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/parse/definition.hpp"
#include "version/version.hpp"

namespace ostrand::cli {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

ParseOutcome parse(const Args& args) { return parse_args(build_cli(), args); }

Cli parse_ok(const Args& args) {
    auto outcome = parse(args);
    if (auto* e = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "exit " << e->code << ": " << e->err << e->error << e->out;
        return {Keygen{}, {}};
    }
    auto& m = std::get<Matches>(outcome);
    auto c = commands_from_matches(m);
    if (!c) {
        ADD_FAILURE() << c.error().chain_text();
        return {Keygen{}, {}};
    }
    return {std::move(*c), m.global_values};
}

ParseExit parse_exit(const Args& args) {
    auto outcome = parse(args);
    if (auto* e = std::get_if<ParseExit>(&outcome)) return *e;
    ADD_FAILURE() << "parsed";
    return {};
}

template <class F>
CpArgs cp(F change) {
    CpArgs a;
    change(a);
    return a;
}

struct RecordCase {
    Args args;
    Commands want;
};

TEST(CommandLine, ReadsEveryRecord) {
    XferArgs x_rates;
    x_rates.max_rate = "500m";
    x_rates.min_rate = "10m";
    x_rates.quiet = true;
    XferArgs x_all;
    x_all.start_rate = "1g";
    x_all.policy = "fixed";
    x_all.mtu = 1500;
    x_all.gso = 8;
    x_all.json = "r.json";
    x_all.log = "r.log";
    x_all.transport = "tcp";
    x_all.tcp_cc = "";
    x_all.lanes = 8;
    x_all.if_exists = IfExists::compare;

    const RecordCase cases[] = {
        {{"cp", "a", "b"}, cp([](auto& a) { a.paths = {"a", "b"}; })},
        {{"cp", "a", "--fsync", "b", "c"}, cp([](auto& a) { a.paths = {"a", "b", "c"}; a.fsync = true; })},
        {{"cp", "--ticket", "T"}, cp([](auto& a) { a.ticket = "T"; })},
        {{"cp", "--ticket=T", "--ticket-host", "h", "--no-verify", "--no-resume", "--no-retry", "--retry-max", "0",
          "--retry-for", "2x", "."},
         cp([](auto& a) {
             a.paths = {"."};
             a.ticket = "T";
             a.ticket_host = "h";
             a.no_verify = a.no_resume = a.no_retry = true;
             a.retry_max = 0;
             a.retry_for = "2x";
         })},
        {{"cp", "--retry-max", "4294967295", "a", "b"}, cp([](auto& a) { a.paths = {"a", "b"}; a.retry_max = 4294967295u; })},
        {{"cp", "-l", "500m", "-m", "10m", "-q", "a", "b"}, cp([&](auto& a) { a.paths = {"a", "b"}; a.xfer_args = x_rates; })},
        {{"cp", "-ql500m", "-m10m", "a", "b"}, cp([&](auto& a) { a.paths = {"a", "b"}; a.xfer_args = x_rates; })},
        {{"cp", "--start-rate", "1g", "--policy", "fixed", "--mtu", "1500", "--gso", "+8", "--json", "r.json", "--log",
          "r.log", "--transport", "tcp", "--tcp-cc", "", "--lanes", "8", "--if-exists", "compare", "a", "b"},
         cp([&](auto& a) { a.paths = {"a", "b"}; a.xfer_args = x_all; })},
        {{"cp", "--max-rate", "2x", "--lanes", "0", "--mtu", "100", "a", "b"}, cp([](auto& a) {
             a.paths = {"a", "b"};
             a.xfer_args.max_rate = "2x";
             a.xfer_args.lanes = 0;
             a.xfer_args.mtu = 100;
         })},
        {{"cp", "-P", "2222", "-i", "k", "--password-env", "PW", "-o", "A", "-o", "B", "--ssh-option", "C", "--ssh",
          "/bin/ssh", "--remote-path", "/opt/ostrand", "--udp-host", "u", "--port", "0", "--connect", "h:1", "--key-file",
          "lab.key", "a", "b"},
         cp([](auto& a) {
             a.paths = {"a", "b"};
             auto& s = a.ssh_args;
             s.ssh_port = 2222;
             s.identity = "k";
             s.password_env = "PW";
             s.ssh_option = {"A", "B", "C"};
             s.ssh = "/bin/ssh";
             s.remote_path = "/opt/ostrand";
             s.udp_host = "u";
             s.port = 0;
             s.connect = "h:1";
             s.key_file = "lab.key";
         })},
        {{"cp", "--ssh-key", "k", "a", "b"}, cp([](auto& a) { a.paths = {"a", "b"}; a.ssh_args.identity = "k"; })},
        {{"cp", "--", "-a", "b"}, cp([](auto& a) { a.paths = {"-a", "b"}; })},
        {{"get", "https://h/r/T"}, GetArgs{.link = "https://h/r/T"}},
        {{"get", "M:/a.mov", "out", "--passcode", "p", "--insecure", "--server", "s", "--token", "t", "--https-only",
          "--json", "j"},
         GetArgs{.link = "M:/a.mov",
                 .dest = "out",
                 .passcode = "p",
                 .insecure = true,
                 .server = "s",
                 .token = "t",
                 .https_only = true,
                 .xfer_args = XferArgs{.json = "j"}}},
        {{"send", "LINK", "--name", "Ann", "a", "--email", "x", "b"},
         SendArgs{.link = "LINK", .paths = {"a", "b"}, .email = "x", .name = "Ann"}},
        {{"send", "L", "p", "--field", "q1=yes", "--field", "q2=no", "--passcode", "c", "--insecure", "--server", "s",
          "--token", "t", "--ticket-host", "th", "-q"},
         SendArgs{.link = "L",
                  .paths = {"p"},
                  .passcode = "c",
                  .fields = {"q1=yes", "q2=no"},
                  .insecure = true,
                  .server = "s",
                  .token = "t",
                  .ticket_host = "th",
                  .xfer_args = XferArgs{.quiet = true}}},
        {{"spaces"}, SpacesArgs{}},
        {{"spaces", "--server", "https://s", "--token", "k", "--insecure"},
         SpacesArgs{ServerArgs{"https://s", "k", true}}},
        {{"ls", "Marketing:/2026", "--token", "k"}, LsArgs{"Marketing:/2026", ServerArgs{std::nullopt, "k", false}}},
        // Every command that talks to a server takes the same retry options as cp.
        {{"spaces", "--retry-max", "2", "--retry-for", "30s"}, SpacesArgs{{}, RetryArgs{false, 2, "30s"}}},
        {{"ls", "M", "--no-retry"}, LsArgs{"M", {}, RetryArgs{.no_retry = true}}},
        {{"get", "L", "--retry-max", "0"}, GetArgs{.link = "L", .retry_args = RetryArgs{.retry_max = 0}}},
        {{"send", "L", "p", "--retry-for", "5m", "--no-retry"},
         SendArgs{.link = "L", .paths = {"p"}, .retry_args = RetryArgs{.no_retry = true, .retry_for = "5m"}}},
        {{"bench", "user@host"}, BenchArgs{.host = "user@host"}},
        {{"bench", "--time", "-1.5e1", "--size", "5G", "--connect", "h:1", "--key-file", "k"},
         BenchArgs{.size = "5G", .time = -15.0, .ssh_args = SshArgs{.connect = "h:1", .key_file = "k"}}},
        {{"doctor"}, DoctorArgs{}},
        {{"doctor", "h", "--path", "a", "--path", "b", "--size", "zz", "--far-path", "f", "-q", "-P", "22", "-i", "id",
          "-o", "X", "--ssh", "s", "--remote-path", "r"},
         DoctorArgs{.host = "h",
                    .paths = {"a", "b"},
                    .size = "zz",
                    .far_paths = {"f"},
                    .quiet = true,
                    .doctor_ssh = DoctorSsh{22, "id", {"X"}, "s", "r"}}},
        {{"doctor", "--ssh", "s", "--remote-path", "r"}, DoctorArgs{.doctor_ssh = DoctorSsh{.ssh = "s", .remote_path = "r"}}},
        {{"serve", "6a6f62"}, Serve{"6a6f62"}},
        {{"listen", "--key-file", "lab.key"}, ListenArgs{.key_file = "lab.key"}},
        {{"listen", "--key-file", "k", "--sink", "--dir", "d", "--once", "-q", "--lanes", "0", "--bind", "[::]:1"},
         ListenArgs{.bind = "[::]:1", .key_file = "k", .sink = true, .dir = "d", .once = true, .quiet = true, .lanes = 0}},
        {{"daemon"}, DaemonArgs{}},
        {{"daemon", "--port", "0", "--workers", "+8", "--max-sessions", "9", "-q"}, DaemonArgs{0, 8, 9, true}},
        {{"keygen"}, Keygen{}},
        {{"relay", "5000"}, Relay{5000}},
    };
    for (const auto& c : cases) {
        Cli got = parse_ok(c.args);
        EXPECT_TRUE(got.command == c.want) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(got.ca_file.empty());
    }
}

TEST(CommandLine, DefaultsOfTheGroups) {
    auto cli = parse_ok({"cp", "a", "b"});
    const auto& a = std::get<CpArgs>(cli.command);
    EXPECT_EQ(a.retry_max, 10u);
    EXPECT_EQ(a.retry_for, "1h");
    const auto& x = a.xfer_args;
    EXPECT_EQ(x.min_rate, "0");
    EXPECT_EQ(x.policy, "auto");
    EXPECT_EQ(x.gso, 64u);
    EXPECT_EQ(x.transport, "auto");
    EXPECT_EQ(x.tcp_cc, "bbr");
    EXPECT_FALSE(x.max_rate || x.start_rate || x.mtu || x.json || x.log || x.lanes || x.if_exists || x.quiet);
    const auto& s = a.ssh_args;
    EXPECT_EQ(s.ssh, "ssh");
    EXPECT_EQ(s.remote_path, "ostrand");
    EXPECT_EQ(s.port, 47700);
    EXPECT_TRUE(s.ssh_option.empty());
    EXPECT_FALSE(s.ssh_port || s.identity || s.password_env || s.password_file || s.udp_host || s.connect || s.key_file);
}

TEST(CommandLine, CaFileBeforeAndAfterTheSubcommandMerges) {
    EXPECT_EQ(parse_ok({"--ca-file", "a.pem", "get", "LINK"}).ca_file, Args{"a.pem"});
    EXPECT_EQ(parse_ok({"get", "LINK", "--ca-file", "a.pem"}).ca_file, Args{"a.pem"});
    EXPECT_EQ(parse_ok({"cp", "--ca-file", "a.pem", "--ca-file=b.pem", "S", "D"}).ca_file, (Args{"a.pem", "b.pem"}));
    EXPECT_EQ(parse_ok({"--ca-file=x", "--ca-file", "y", "relay", "1", "--ca-file", "z"}).ca_file,
              (Args{"x", "y", "z"}));
}

struct UsageCase {
    Args args;
    const char* message;  // part of the error text
};

TEST(CommandLine, UsageErrorsEndWithTwoOnStandardError) {
    const UsageCase cases[] = {
        {{"--ca-file", "a.pem"}, "requires a subcommand"},
        {{"frob"}, "unrecognized subcommand 'frob'"},
        {{"--frob"}, "unexpected argument '--frob'"},
        {{"cp"}, "<PATHS>..."},
        {{"cp", "--ticket-host", "h", "a", "b"}, "--ticket <TICKET>"},
        {{"cp", "--retry-max", "4294967296", "a", "b"}, "invalid value '4294967296' for '--retry-max <RETRY_MAX>'"},
        {{"cp", "--retry-max", "x", "a", "b"}, "invalid digit found in string"},
        {{"spaces", "--retry-max", "4294967296"}, "invalid value '4294967296' for '--retry-max <RETRY_MAX>'"},
        {{"get", "L", "--no-retry", "--no-retry"}, "'--no-retry' cannot be used multiple times"},
        {{"cp", "--no-verify", "--no-verify", "a", "b"}, "'--no-verify' cannot be used multiple times"},
        {{"cp", "--quiet", "--quiet", "a", "b"}, "cannot be used multiple times"},
        {{"cp", "--policy", "fixed", "--policy", "auto", "a", "b"}, "cannot be used multiple times"},
        {{"cp", "a", "b", "--ticket"}, "a value is required for '--ticket <TICKET>'"},
        {{"cp", "a", "b", "--retry-for"}, "a value is required for '--retry-for <RETRY_FOR>'"},
        {{"cp", "--lanes", "-1", "a", "b"}, "invalid value '-1' for '--lanes <LANES>': invalid digit found in string"},
        {{"cp", "--ticket", "--fsync", "a", "b"}, "a value is required for '--ticket <TICKET>'"},
        {{"cp", "--lanes=-1", "a", "b"}, "invalid value '-1' for '--lanes <LANES>': invalid digit found in string"},
        {{"cp", "--mtu", "1e3", "a", "b"}, "invalid value '1e3' for '--mtu <MTU>'"},
        {{"cp", "--gso", "1.5", "a", "b"}, "invalid value '1.5' for '--gso <GSO>'"},
        {{"cp", "--gso", "", "a", "b"}, "cannot parse integer from empty string"},
        {{"cp", "--if-exists", "Compare", "a", "b"}, "[possible values: ask, replace, compare]"},
        {{"cp", "--if-exists", "skip", "a", "b"}, "invalid value 'skip' for '--if-exists <WHAT>'"},
        {{"cp", "--password-env", "X", "--password-file", "f", "a", "b"},
         "the argument '--password-env <VAR>' cannot be used with '--password-file <FILE>'"},
        {{"cp", "--password-file", "f", "--password-env", "X", "a", "b"},
         "the argument '--password-file <FILE>' cannot be used with '--password-env <VAR>'"},
        {{"cp", "--ssh-port", "65536", "a", "b"}, "65536 is not in 0..=65535"},
        {{"cp", "--port=-1", "a", "b"}, "-1 is not in 0..=65535"},
        {{"cp", "-V", "a", "b"}, "unexpected argument '-V'"},
        {{"cp", "--quiet=yes", "a", "b"}, "unexpected value 'yes' for '--quiet'"},
        {{"get"}, "<LINK>"},
        {{"get", "a", "b", "c"}, "unexpected argument 'c' found"},
        {{"get", "a", "--https-only", "--https-only"}, "cannot be used multiple times"},
        {{"send", "LINK"}, "<PATHS>..."},
        {{"send", "L", "p", "--name"}, "a value is required for '--name <NAME>'"},
        {{"ls"}, "<PLACE>"},
        {{"bench", "h", "--time", "soon"}, "invalid value 'soon' for '--time <TIME>': write a number, such as 30 or 2.5"},
        // A bench replaces no file, so it takes no --if-exists.
        {{"bench", "h", "--if-exists", "replace"}, "unexpected argument '--if-exists'"},
        {{"bench", "h", "--size", "1G", "--size", "2G"}, "cannot be used multiple times"},
        {{"doctor", "--far-path", "f"}, "<HOST>"},
        {{"doctor", "-P", "22"}, "<HOST>"},
        {{"doctor", "-i", "id"}, "<HOST>"},
        {{"doctor", "-o", "X"}, "<HOST>"},
        {{"doctor", "--password-env", "X"}, "unexpected argument '--password-env'"},
        {{"serve"}, "<JOB>"},
        {{"serve", "a", "b"}, "unexpected argument 'b'"},
        {{"listen"}, "--key-file <KEY_FILE>"},
        {{"listen", "--key-file", "k", "--lanes", "many"}, "invalid value 'many'"},
        {{"daemon", "--workers", "8x"}, "invalid value '8x' for '--workers <WORKERS>'"},
        {{"daemon", "--max-sessions", ""}, "cannot parse integer from empty string"},
        {{"daemon", "--port", "65536"}, "65536 is not in 0..=65535"},
        {{"keygen", "now"}, "unexpected argument 'now'"},
        {{"relay"}, "<PORT>"},
        {{"relay", "70000"}, "70000 is not in 0..=65535"},
        {{"help", "frob"}, "unrecognized subcommand 'frob'"},
    };
    for (const auto& c : cases) {
        ParseExit e = parse_exit(c.args);
        EXPECT_EQ(e.code, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, "");
        EXPECT_THAT(e.error, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
        EXPECT_THAT(e.error, HasSubstr("Usage: ostrand"));
    }
}

// Options scp and rsync users type by habit are still refused, and a second line says what
// ostrand does instead; -v names only what the command has.
TEST(CommandLine, HabitsFromScpAndRsyncAreAnsweredWithWhatOstrandDoesInstead) {
    struct HintCase {
        Args args;
        const char* refused;
        const char* tip;
    } cases[] = {
        {{"cp", "-r", "a", "b"}, "unexpected argument '-r' found", "tip: ostrand copies a folder whole without -r"},
        {{"cp", "--recursive", "a", "b"}, "unexpected argument '--recursive' found",
         "tip: ostrand copies a folder whole without --recursive"},
        {{"cp", "-p", "a", "b"}, "unexpected argument '-p' found",
         "tip: ostrand keeps file modes without -p; no option keeps modification times"},
        {{"cp", "-av", "a", "b"}, "unexpected argument '-a' found",
         "tip: ostrand copies folders whole and keeps file modes without -a; no option keeps modification times"},
        {{"cp", "-v", "a", "b"}, "unexpected argument '-v' found",
         "tip: ostrand has no -v: a copy shows its progress and ends with a summary line (--quiet for less); "
         "--json FILE writes the run's full report"},
        {{"keygen", "--verbose"}, "unexpected argument '--verbose' found", "tip: ostrand has no --verbose\n"},
    };
    for (const auto& c : cases) {
        ParseExit e = parse_exit(c.args);
        EXPECT_EQ(e.code, 2) << ::testing::PrintToString(c.args);
        EXPECT_THAT(e.error, ::testing::StartsWith(std::string(c.refused) + "\n\n  " + c.tip))
            << ::testing::PrintToString(c.args);
    }
    // Any other unknown option has the first line alone.
    EXPECT_THAT(parse_exit({"cp", "-z", "a", "b"}).error, HasSubstr("unexpected argument '-z' found\n\nUsage:"));
}

// A mistyped long option is answered with the command's own option nearest to it, if one is a slip
// of a key or two away; a word far from every option gets no guess.
TEST(CommandLine, AMistypedOptionNamesTheNearestOptionOfTheCommand) {
    struct Case {
        Args args;
        const char* refused;
        const char* meant;  // empty: no tip
    } cases[] = {
        {{"cp", "--quite", "a", "b"}, "--quite", "--quiet"},
        {{"cp", "--max-rat", "10m", "a", "b"}, "--max-rat", "--max-rate"},
        {{"cp", "--max_rate=10m", "a", "b"}, "--max_rate=10m", "--max-rate"},
        {{"cp", "--no-verfiy", "a", "b"}, "--no-verfiy", "--no-verify"},
        {{"cp", "--jsno", "r.json", "a", "b"}, "--jsno", "--json"},
        {{"cp", "--ca-fil", "c.pem", "a", "b"}, "--ca-fil", "--ca-file"},
        {{"listen", "--key-flie", "k"}, "--key-flie", "--key-file"},
        {{"bench", "--sise", "1G", "h"}, "--sise", "--size"},
        {{"cp", "--hepl"}, "--hepl", "--help"},
        // Before the subcommand, the root's own.
        {{"--versoin"}, "--versoin", "--version"},
        {{"--ca-flie", "c.pem", "cp", "a", "b"}, "--ca-flie", "--ca-file"},
        // Only the command's own options: --key-file is listen's and cp's, not keygen's.
        {{"keygen", "--key-file", "k"}, "--key-file", ""},
        {{"cp", "--compress", "a", "b"}, "--compress", ""},
        {{"cp", "--qq", "a", "b"}, "--qq", ""},
    };
    for (const auto& c : cases) {
        ParseExit e = parse_exit(c.args);
        EXPECT_EQ(e.code, 2) << ::testing::PrintToString(c.args);
        std::string head = fmt::format("unexpected argument '{}' found\n\n", c.refused);
        if (*c.meant)
            EXPECT_THAT(e.error, ::testing::StartsWith(head + fmt::format("  tip: did you mean {}?\n", c.meant)))
                << ::testing::PrintToString(c.args);
        else
            EXPECT_THAT(e.error, ::testing::StartsWith(head + "Usage:")) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, NoArgumentsShowsShortHelpOnStandardError) {
    ParseExit e = parse_exit({});
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_TRUE(e.err.starts_with("Fast file copy over long, lossy network paths\n")) << e.err;
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    ParseExit v1 = parse_exit({"-V"});
    ParseExit v2 = parse_exit({"--version"});
    EXPECT_EQ(v1.code, 0);
    EXPECT_EQ(v1.out, v2.out);
    EXPECT_EQ(v1.out, "ostrand " + long_version_text() + "\n");

    ParseExit short_root = parse_exit({"-h"});
    ParseExit long_root = parse_exit({"--help"});
    EXPECT_EQ(short_root.code, 0);
    EXPECT_EQ(long_root.code, 0);
    EXPECT_TRUE(short_root.out.starts_with("Fast file copy over long, lossy network paths\n"));
    EXPECT_TRUE(long_root.out.starts_with("ostrand copies files and directories"));
    EXPECT_THAT(long_root.out, HasSubstr("\n\nExamples:\n  ostrand cp big.iso user@host:/data/\n"));
    EXPECT_THAT(long_root.out, HasSubstr("  ostrand doctor user@host\n"));
    // The listener examples name the port a `listen` takes when given none.
    const std::string listen_port = ListenArgs{}.bind.substr(ListenArgs{}.bind.rfind(':') + 1);
    std::size_t examples = 0;
    for (auto at = long_root.out.find("ostrand://host:"); at != std::string::npos;
         at = long_root.out.find("ostrand://host:", at + 1), ++examples)
        EXPECT_EQ(long_root.out.substr(at + 15, listen_port.size() + 1), listen_port + "/");
    EXPECT_EQ(examples, 2u);
    EXPECT_EQ(parse_exit({"help"}).out, long_root.out);

    // Help wins even where the rest of the line would be a usage error.
    ParseExit cp_help = parse_exit({"cp", "--help"});
    EXPECT_EQ(cp_help.code, 0);
    EXPECT_TRUE(cp_help.out.starts_with("Copy files and directories."));
    EXPECT_EQ(parse_exit({"help", "cp"}).out, cp_help.out);
    EXPECT_EQ(parse_exit({"listen", "-h"}).code, 0);
}

TEST(CommandLine, RootHelpListsVisibleSubcommandsInOrder) {
    std::string help = parse_exit({"-h"}).out;
    std::size_t at = 0;
    for (const char* name : {"cp", "get", "send", "spaces", "ls", "bench", "doctor", "serve", "listen", "daemon",
                             "keygen", "help"}) {
        std::size_t p = help.find(std::string("\n  ") + name + " ", at);
        ASSERT_NE(p, std::string::npos) << name;
        at = p + 1;
    }
    EXPECT_EQ(help.find("relay"), std::string::npos);
    EXPECT_THAT(help, HasSubstr("--ca-file <PATH>"));
}

TEST(CommandLine, SubcommandHelpShowsTextsDefaultsAndValues) {
    std::string listen = parse_exit({"listen", "-h"}).out;
    EXPECT_THAT(listen, ::testing::ContainsRegex("-q, --quiet +Print only failures"));
    EXPECT_THAT(listen, HasSubstr("[default: 0.0.0.0:47700]"));
    EXPECT_THAT(listen, HasSubstr("--ca-file <PATH>"));
    EXPECT_THAT(parse_exit({"daemon", "-h"}).out, ::testing::ContainsRegex("-q, --quiet +Print nothing on start"));

    std::string cp_long = parse_exit({"cp", "--help"}).out;
    EXPECT_THAT(cp_long, HasSubstr("- compare: Read both; skip it when they are the same file, else replace it"));
    EXPECT_THAT(cp_long, HasSubstr("[aliases: --ssh-key]"));
    EXPECT_THAT(cp_long, HasSubstr("[default: 47700]"));
}

TEST(CommandLine, ReadingFailuresNameTheArgument) {
    Matches m;
    m.command = "listen";
    m.kinds = {{"bind", ValueKind::Text}, {"key_file", ValueKind::Path}};
    auto r = commands_from_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the following required argument was not provided: bind");

    Matches none;
    EXPECT_EQ(commands_from_matches(none).error().chain_text(), "a subcommand is required but one was not provided");
    Matches odd;
    odd.command = "frob";
    EXPECT_EQ(commands_from_matches(odd).error().chain_text(), "the subcommand 'frob' wasn't recognized");
}

TEST(CommandLine, WholeNumbersReadAsBefore) {
    constexpr const char* kDigit = "invalid digit found in string";
    constexpr const char* kLarge = "number too large to fit in target type";
    struct Case {
        const char* text;
        std::uint64_t max;
        std::variant<std::uint64_t, std::string> want;  // the value or the failure's reason
    } cases[] = {
        {"0", UINT64_MAX, 0u},
        {"+7", UINT64_MAX, 7u},
        {"0042", UINT32_MAX, 42u},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"4294967295", UINT32_MAX, 4294967295u},
        {"", UINT64_MAX, "cannot parse integer from empty string"},
        {"+", UINT64_MAX, kDigit},
        {"++1", UINT64_MAX, kDigit},
        {"-1", UINT64_MAX, kDigit},
        {" 1", UINT64_MAX, kDigit},
        {"1x", UINT64_MAX, kDigit},
        {"18446744073709551616", UINT64_MAX, kLarge},
        {"4294967296", UINT32_MAX, kLarge},
        {"99999999999999999999x", UINT64_MAX, kDigit},  // a stray character outranks the size
    };
    for (const auto& c : cases) {
        auto got = read_unsigned(c.text, c.max);
        if (auto* v = std::get_if<std::uint64_t>(&c.want)) {
            ASSERT_TRUE(std::holds_alternative<std::uint64_t>(got)) << c.text;
            EXPECT_EQ(std::get<std::uint64_t>(got), *v) << c.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<ReadFailure>(got)) << c.text;
            EXPECT_EQ(std::get<ReadFailure>(got).reason, std::get<std::string>(c.want)) << c.text;
        }
    }
}

TEST(CommandLineDeathTest, ReadingAnArgumentAsAnotherTypeIsAFault) {
    Matches m;
    m.command = "relay";
    m.kinds = {{"port", ValueKind::Text}};
    m.values = {{"port", {"1"}}};
    EXPECT_EXIT((void)commands_from_matches(m), ::testing::ExitedWithCode(101), "ostrand: fault: argument port");
}

}  // namespace
}  // namespace ostrand::cli
