// `ostrand doctor` as a user runs it on this machine: the report, notices and progress, refusals
// that touch nothing, the clean-up of its test folders after a stopped run and on stop signals,
// and a standard output that cannot be written. Each full run spends 10 s on the processor test.

#include <csignal>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doctor_proc.hpp"
#include "speedcheck/formats.hpp"
#include "speedcheck/machine.hpp"
#include "speedcheck/probes.hpp"

namespace {

using namespace doctor_e2e;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "left over";
}

// A report line as this machine's /proc says it.
std::string size_line(const std::string& label, std::optional<std::uint64_t> bytes) {
    return label + (bytes ? ostrand::speedcheck::size_text(*bytes) : std::string("not measured")) + "\n";
}

TEST(DoctorE2E, ReportNoticeProgressAndLeftOvers) {
    Scratch s;
    fs::path work = s.path() / "data";
    touch(work / ".ostrand/speedcheck/a");
    touch(work / ".ostrand/speedcheck/sub/b");
    DoctorRun run({"doctor"}, work, s.path());
    ASSERT_EQ(run.wait(), 0) << run.err();

    std::string out = run.out();
    EXPECT_THAT(out, StartsWith("Ostrand speed check\nServer version: 2.16.0 (ostrand doctor)\nRun started: "));
    EXPECT_THAT(out, Not(HasSubstr("This machine")));
    std::string w = work.string();
    EXPECT_THAT(out, HasSubstr("\nDisks and storage\n  data (" + w + "), root\n"));
    EXPECT_THAT(out, HasSubstr("    Skipped: This check does not measure disks, so nothing was written to " + w +
                               " (a disk test would need 1.6 GB free there).\n"));
    // An untested folder is a note, not a fault of this machine to act on.
    EXPECT_THAT(out, HasSubstr("  [note] data was not tested. This check does not measure disks"));
    EXPECT_THAT(out, HasSubstr("  All threads (4 used): "));
    auto meminfo = ostrand::speedcheck::read_text_file("/proc/meminfo");
    EXPECT_THAT(out, HasSubstr(size_line("  Total: ", meminfo ? ostrand::speedcheck::meminfo_bytes(*meminfo, "MemTotal")
                                                              : std::nullopt)));
    EXPECT_THAT(out, HasSubstr(size_line("  UDP receive buffer limit: ",
                                         ostrand::speedcheck::read_number_file("/proc/sys/net/core/rmem_max"))));
    EXPECT_THAT(out, HasSubstr(size_line("  UDP send buffer limit: ",
                                         ostrand::speedcheck::read_number_file("/proc/sys/net/core/wmem_max"))));

    // Standard error: the left-overs, the notice, progress as whole lines, then the verdict.
    std::size_t result = out.find("\nResult\n") + 8;
    std::size_t limiting = out.find("Limiting part: ");
    std::string verdict = out.substr(result, limiting - result);
    EXPECT_EQ(run.err(), "ostrand: removed 2 test file(s) left by an earlier run that was stopped\n"
                         "ostrand: checking memory, the network card, the UDP buffer limits and the processor; disks "
                         "are not measured, so nothing is written to " + w + "\n"
                         "ostrand: 0% Starting\n"
                         "ostrand: 5% Network and memory\n"
                         "ostrand: 30% Processor\n"
                         "ostrand: 95% data\n"
                         "ostrand: 100% Done\n" +
                             verdict + "\n");

    // The work folder was there before: kept, and emptied of the test folder only.
    EXPECT_TRUE(fs::is_directory(work / ".ostrand"));
    EXPECT_TRUE(fs::is_empty(work / ".ostrand"));
}

TEST(DoctorE2E, ProgressOverwritesOneLineOnATerminal) {
    Scratch s;
    fs::create_directories(s.path() / "d");
    DoctorRun run({"doctor", "--path", "d", "--path", (s.path() / "d/").string(), "--size", " 1k "}, s.path(),
                  s.path(), Err::Pty);
    ASSERT_EQ(run.wait(), 0);
    std::string err = run.err();
    // Named twice, tested once: the notice names the folder itself.
    EXPECT_THAT(err, HasSubstr("so nothing is written to " + (s.path() / "d").string() + "\r\n"));
    for (const std::string& step : {"\r    0%  Starting" + std::string(32, ' '),
                                   "\r    5%  Network and memory" + std::string(22, ' '),
                                   "\r   30%  Processor" + std::string(31, ' '), "\r   95%  d" + std::string(39, ' '),
                                   "\r  100%  Done" + std::string(36, ' ') + "\r" + std::string(50, ' ') + "\r"}) {
        EXPECT_THAT(err, HasSubstr(step)) << step;
    }
    EXPECT_THAT(err, Not(HasSubstr("ostrand: 5%")));
    // The blanked line takes the verdict; the terminal turns each line end into CR LF.
    EXPECT_THAT(err, HasSubstr(std::string(50, ' ') + "\rThis server can receive at about "));
    EXPECT_THAT(err, ::testing::EndsWith("to go faster.\r\n\r\n"));
    EXPECT_FALSE(fs::exists(s.path() / "d/.ostrand"));
}

TEST(DoctorE2E, RefusalsComeBeforeAnythingIsTouched) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--size", "0"}, "--size must be more than zero"},
        {{"--size", "zz"}, "--size: \"zz\" is not a size; write a number of bytes with k, m, g or t (powers of 1024), such as 10g"},
        {{"--", "-oProxyCommand=touch x"}, "bad host '-oProxyCommand=touch x'"},
        {{"host:/data"}, "give the host without a path ('host:/data'); use --far-path FOLDER to choose folders there"},
        {{"--path", ""}, "cannot find the folder : No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        Scratch s;
        fs::path planted = s.path() / "old/.ostrand/speedcheck/f";
        touch(planted);
        fs::create_directories(s.path() / "fresh");
        std::vector<std::string> args = {"doctor", "--path", "old", "--path", "fresh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        DoctorRun run(args, s.path(), s.path());
        EXPECT_EQ(run.wait(), 1) << c.error;
        EXPECT_EQ(run.err(), "ostrand: error: " + c.error + "\n");
        EXPECT_EQ(run.out(), "");
        EXPECT_TRUE(fs::exists(planted)) << c.error;
        EXPECT_TRUE(fs::is_empty(s.path() / "fresh")) << c.error;
    }
}

TEST(DoctorE2E, StopSignalsCleanUpAndEndWith130) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(sig));
        Scratch s;
        fs::path work = s.path() / "w";
        fs::create_directories(work);
        DoctorRun run({"doctor", "--path", work.string()}, s.path(), s.path());
        // The processor test runs for 10 s after this line.
        ASSERT_TRUE(run.wait_err("ostrand: 5% Network and memory\n")) << run.err();
        touch(work / ".ostrand/speedcheck/planted");
        touch(work / ".ostrand/speedcheck/deeper/planted");
        run.signal(sig);
        EXPECT_EQ(run.wait(), 130);
        EXPECT_FALSE(fs::exists(work / ".ostrand"));  // the run did not find it, so it goes too
        EXPECT_EQ(run.out(), "");
    }
}

TEST(DoctorE2E, AFullStandardOutputIsAnError) {
    Scratch s;
    DoctorRun run({"doctor", "--quiet", "--size", "1m"}, s.path(), s.path(), Err::File, true);
    EXPECT_EQ(run.wait(), 1);
    std::string err = run.err();
    EXPECT_THAT(err, StartsWith("This server can "));  // quiet: only the verdict, then the error
    EXPECT_THAT(err, Not(HasSubstr("ostrand: checking")));
    EXPECT_THAT(err, ::testing::EndsWith("\n\nostrand: error: cannot write the report: No space left on device (os error 28)\n"));
}

}  // namespace
