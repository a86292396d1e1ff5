#include <cstdio>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/glob.hpp"
#include "sink_driver.hpp"

namespace ostrand {
namespace {

using testing_support::TempDirTest;

TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.txt", "a.txt", true},   {"*.txt", ".txt", true},   {"*.txt", "a.TXT", false}, {"a?c", "abc", true},
        {"a?c", "ac", false},       {"[a-c]x", "bx", true},    {"[a-c]x", "dx", false},   {"[!a-c]x", "dx", true},
        {"[!a-c]x", "bx", false},   {"[^a-c]x", "dx", true},   {"[]a]", "]", true},       {"[]a]", "a", true},
        {"[]a]", "b", false},       {"[a-]", "a", true},       {"[a-]", "-", true},       {"[a-]", "b", false},
        {"[z-a]", "z", false},      {"[z-a]", "a", false},     {"[abc", "[abc", true},    {"[abc", "a", false},
        {"**", "", true},           {"**", "anything", true},  {"*a*b", "xaxb", true},    {"*a*b", "xaxbc", false},
        {"a\\b", "a\\b", true},     {"a\\*", "a\\x", true},    {"?", "\xc3\xa9", true},   {"??", "\xc3\xa9", false},
        {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},             {"", "", true},            {"", "a", false},
        {"a*", "", false},          {"*", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(GlobPattern, Table) {
    struct Case {
        const char* s;
        bool glob;
    } cases[] = {{"*", true}, {"a?", true}, {"[x]", true}, {"a[b*", true}, {"a[b", false}, {"plain.txt", false}, {"][", false}};
    for (const auto& c : cases) EXPECT_EQ(is_glob_pattern(c.s), c.glob) << c.s;
}

class ExpandSendArgs : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (auto f : {"a.txt", "b.txt", "x.txt", "dir/c.log", "dir/B.log", "dir/.h.log", "sub/one/y.txt", "logs2/z.gz",
                       ".git/config", ".env", "back\\slash"}) {
            std::filesystem::create_directories((dir_ / f).parent_path());
            testing_support::write_file(dir_ / f, {1});
        }
        std::filesystem::create_directories(dir_ / "empty");
        std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "lsub");
        std::filesystem::create_symlink(dir_ / "a.txt", dir_ / "lfile");
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        TempDirTest::TearDown();
    }
    std::filesystem::path old_;
};

TEST_F(ExpandSendArgs, Table) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        V want;  // empty: an error
        std::string error;
    } cases[] = {
        {{"*.txt"}, {"a.txt", "b.txt", "x.txt"}, ""},
        {{"a.txt", "*.txt"}, {"a.txt", "b.txt", "x.txt"}, ""},
        {{"./a.txt", "a.txt", "a.txt"}, {"./a.txt", "a.txt"}, ""},
        {{"dir/*.log"}, {"dir/B.log", "dir/c.log"}, ""},
        {{"dir/.*"}, {"dir/.h.log"}, ""},
        {{".*"}, {".env", ".git"}, ""},
        {{"*/*.txt"}, {}, "no files matched */*.txt"},
        {{"*/one/*.txt"}, {"lsub/one/y.txt", "sub/one/y.txt"}, ""},
        {{"l*/one"}, {"lsub/one"}, ""},
        {{"back\\*"}, {"back\\slash"}, ""},
        {{"dir\\*.log"}, {}, "no files matched dir\\*.log"},
        {{"empty/*"}, {}, "no files matched empty/*"},
        {{"missing.txt"}, {}, "cannot read missing.txt: No such file or directory (os error 2)"},
        {{"nope/*"}, {}, "cannot read nope: No such file or directory (os error 2)"},
        {{}, {}, "no path to send"},
        {{"l[f]ile"}, {"lfile"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::filesystem::path> args(c.args.begin(), c.args.end());
        auto r = expand_send_args(args, stderr_notices());
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        if (c.want.empty()) {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().chain_text(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(r) << label << ": " << r.error().chain_text();
        V got;
        for (auto& p : *r) got.push_back(p.string());
        EXPECT_EQ(got, c.want) << label;
    }
}

// Both sides expand through this one call: the copy command its local sources, the far side the
// paths a job names.
TEST_F(ExpandSendArgs, ANameThatIsThereAsGivenIsThatFileOnly) {
    for (auto f : {"lit/notes*", "lit/notes-private.key", "lit/a[1].txt", "lit/a1.txt"}) {
        std::filesystem::create_directories((dir_ / f).parent_path());
        testing_support::write_file(dir_ / f, {1});
    }
    using V = std::vector<std::string>;
    const std::pair<const char*, V> cases[] = {
        {"lit/notes*", {"lit/notes*"}},
        {"lit/a[1].txt", {"lit/a[1].txt"}},
        // A name that is nowhere is still a pattern.
        {"lit/note?-*", {"lit/notes-private.key"}},
        {"lit/a[12].txt", {"lit/a1.txt"}},
    };
    for (const auto& [arg, want] : cases) {
        auto r = expand_send_args({arg}, stderr_notices());
        ASSERT_TRUE(r) << arg << ": " << r.error().chain_text();
        V got;
        for (auto& p : *r) got.push_back(p.string());
        EXPECT_EQ(got, want) << arg;
    }
}

TEST_F(ExpandSendArgs, RootedPatternsAndTheLimit) {
    auto r = expand_send_args({dir_ / "dir" / "*.log"}, stderr_notices());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->front(), dir_ / "dir" / "B.log");

    auto big = dir_ / "big";
    std::filesystem::create_directories(big);
    for (int i = 0; i < 100000; ++i) {
        int fd = ::open((big / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto ok = expand_send_args({"big/*"}, stderr_notices());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 100000u);
    testing_support::write_file(big / "one-more", {1});
    auto over = expand_send_args({"big/*"}, stderr_notices());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().chain_text(), "too many files matched big/*");
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

// A pattern's matches that are neither files nor folders are skipped with the line a folder copy
// gives them; named as they stand they stay refused.
TEST(ExpandSendArgsSpecial, APatternPassesOverFifosAndSocketsWithALine) {
    char tmpl[] = "/tmp/ost-glob-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path d = tmpl;
    testing_support::write_file(d / "a.dat", {1});
    ASSERT_EQ(::mkfifo((d / "b.dat").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (d / "c.dat").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string arg;
        bool quiet;
        std::vector<std::string> want;  // empty: refused with `error`
        std::string lines, error = {};
    } cases[] = {
        {(d / "*.dat").string(), false, {(d / "a.dat").string()},
         "ostrand: skip " + (d / "b.dat").string() + ": not a regular file\nostrand: skip " + (d / "c.dat").string() +
             ": not a regular file\n"},
        {(d / "*.dat").string(), true, {(d / "a.dat").string()}, ""},
        {(d / "b*").string(), false, {}, "ostrand: skip " + (d / "b.dat").string() + ": not a regular file\n",
         "no files matched " + (d / "b*").string()},
        {(d / "b.dat").string(), false, {}, "", (d / "b.dat").string() + " is not a regular file or a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string said;
        NoticeSink sink([&](std::string_view t) { said += t; });
        auto r = expand_send_args({c.arg}, sink.quieted(c.quiet));
        EXPECT_EQ(said, c.lines);
        if (c.want.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain_text(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().chain_text();
        std::vector<std::string> got;
        for (const auto& p : *r) got.push_back(p.string());
        EXPECT_EQ(got, c.want);
    }
    ::close(sock);
    std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace ostrand
