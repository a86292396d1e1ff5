// The doctor run's own pieces: host and folder checks, the far end's command line, progress lines,
// the far report's cleaning, and the removal of its folders, which never follows a link.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "speedcheck/doctor.hpp"
#include "speedcheck/doctor_cleanup.hpp"

namespace ostrand::speedcheck {
namespace {

namespace fs = std::filesystem;

TEST(Doctor, Hosts) {
    struct Case {
        const char* given;
        const char* host;  // or the error
        bool ok;
    };
    for (const Case& c : {
             Case{"user@host", "user@host", true},
             Case{" host:: ", "host", true},
             Case{"[::1]", "[::1]", true},
             Case{"[fe80::1]:", "[fe80::1]", true},
             Case{"host:/data", "give the host without a path ('host:/data'); use --far-path FOLDER to choose folders "
                                "there",
                  false},
             Case{"-oProxyCommand=x", "bad host '-oProxyCommand=x'", false},
             Case{" -x", "bad host ' -x'", false},
             Case{"::", "bad host '::'", false},
             Case{"", "bad host ''", false},
         }) {
        auto r = doctor_host(c.given);
        ASSERT_EQ(r.has_value(), c.ok) << c.given;
        EXPECT_EQ(c.ok ? *r : r.error().chain_text(), c.host);
    }
}

TEST(Doctor, FoldersBecomeLocations) {
    auto r = doctor_locations({"data", "/srv/x/", "./data/", "/srv//x", "/", "/a/..", "/srv/x/."}, fs::path("/home/u"));
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (const auto& l : *r) got.push_back(l.id + " " + l.name + " " + l.path.string() + " " + l.role);
    EXPECT_EQ(got, (std::vector<std::string>{"folder-1 data /home/u/data root", "folder-2 x /srv/x root",
                                             "folder-3 / / root", "folder-4 /a/.. /a/.. root"}));

    auto dot = doctor_locations({}, fs::path("/w"));
    ASSERT_TRUE(dot);
    ASSERT_EQ(dot->size(), 1u);
    EXPECT_EQ(dot->front().path, "/w");

    auto empty = doctor_locations({"/ok", ""}, fs::path("/w"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().chain_text(), "cannot find the folder : No such file or directory (os error 2)");
    Result<fs::path> no_cwd = std::unexpected(Error::os(ENOENT));
    EXPECT_TRUE(doctor_locations({"/abs"}, no_cwd));
    EXPECT_EQ(doctor_locations({"rel"}, no_cwd).error().chain_text(),
              "cannot find the folder rel: No such file or directory (os error 2)");
}

TEST(Doctor, ShellQuoting) {
    for (auto [word, quoted] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/srv/data-1_x.y=z:a@b%c+d,e", "/srv/data-1_x.y=z:a@b%c+d,e"},
             {"", "''"},
             {"a b", "'a b'"},
             {"it's", "'it'\\''s'"},
             {"$(touch X)", "'$(touch X)'"},
             {"~/bin/ostrand", "'~/bin/ostrand'"},
             {"a\nb", "'a\nb'"},
         }) {
        EXPECT_EQ(shell_quote(word), quoted) << word;
    }
}

TEST(Doctor, FarEndCommandLine) {
    DoctorJob a;
    a.size_text = " 1g ";
    a.far_paths = {"/srv/a b", "it's", "", "-odd"};
    a.quiet = true;
    a.far.port = 2222;
    a.far.identity = "/k/id";
    a.far.options = {"A=1", "B=2"};
    a.far.ssh = "/usr/bin/ssh";
    a.far.remote_path = "/opt/my ostrand";
    Command c = far_doctor_command(a, "u@h");
    EXPECT_EQ(c.program, "/usr/bin/ssh");
    EXPECT_EQ(c.args, (std::vector<std::string>{
                          "-p", "2222", "-i", "/k/id", "-o", "A=1", "-o", "B=2", "-T", "--", "u@h",
                          "'/opt/my ostrand' doctor --size 1g --quiet --path='/srv/a b' --path='it'\\''s' --path='' "
                          "--path=-odd"}));

    DoctorJob plain_job;
    plain_job.size_text = "512M";
    plain_job.far.ssh = "ssh";
    plain_job.far.remote_path = "ostrand";
    Command plain = far_doctor_command(plain_job, "h");
    EXPECT_EQ(plain.program, "ssh");
    EXPECT_EQ(plain.args, (std::vector<std::string>{"-T", "--", "h", "ostrand doctor --size 512M"}));
}

TEST(Doctor, ProgressLinesAndFarText) {
    auto shown = [](bool quiet, std::uint8_t percent, std::string_view text, bool console) {
        std::string said;
        const NoticeSink sink([&](std::string_view t) { said += t; }, quiet);
        show_progress(console ? sink.on_terminal([] { return std::size_t{80}; }) : sink, percent, text);
        return said;
    };
    EXPECT_EQ(shown(false, 5, "Network and memory", false), "ostrand: 5% Network and memory\n");
    EXPECT_EQ(shown(false, 100, "Done", true), "\r  100%  Done" + std::string(36, ' '));
    std::string long_name = "é" + std::string(45, 'x');
    EXPECT_EQ(shown(false, 95, long_name, false), "ostrand: 95% é" + std::string(39, 'x') + "\n");
    EXPECT_EQ(shown(false, 7, long_name, true), "\r    7%  é" + std::string(39, 'x'));
    EXPECT_EQ(shown(true, 7, long_name, true), "");
    EXPECT_EQ(shown(true, 95, long_name, false), "");

    EXPECT_EQ(far_report_text("a\tb\nc\x1b[2Jd\re\x7f\xC2\x9b" "f\xff\xC3\xA9\n"), "a\tb\nc[2Jdef\xEF\xBF\xBD\xC3\xA9\n");
}

class DoctorFolders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-doctor-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    std::vector<CheckLocation> places(const std::vector<fs::path>& paths, const char* role = "root") {
        std::vector<CheckLocation> out;
        for (const auto& p : paths) out.push_back({"f", "f", p, role, {}, {}});
        return out;
    }
    fs::path dir_;
};

TEST_F(DoctorFolders, LeftOversAreCountedAndNewWorkFoldersGo) {
    auto kept = dir_ / "kept";
    auto fresh = dir_ / "fresh";
    touch(kept / ".ostrand/speedcheck/a");
    touch(kept / ".ostrand/speedcheck/sub/b");
    touch(kept / ".ostrand/other");
    fs::create_directories(fresh);
    auto locations = places({kept, fresh});

    auto work = new_work_folders(locations);
    EXPECT_EQ(work, std::vector<fs::path>{fresh / ".ostrand"});
    EXPECT_EQ(clear_test_folders(locations), 2u);
    EXPECT_FALSE(fs::exists(kept / ".ostrand/speedcheck"));
    EXPECT_TRUE(fs::exists(kept / ".ostrand/other"));  // only the test folder is ours

    // What appeared meanwhile goes at the end, with the work folder this run found missing.
    touch(fresh / ".ostrand/speedcheck/c");
    EXPECT_EQ(doctor_cleanup(CleanupState{locations, work}), 1u);
    EXPECT_FALSE(fs::exists(fresh / ".ostrand"));
    EXPECT_TRUE(fs::exists(kept / ".ostrand"));
    // A work folder that is not empty stays.
    touch(fresh / ".ostrand/keep-me");
    EXPECT_EQ(doctor_cleanup(CleanupState{locations, work}), 0u);
    EXPECT_TRUE(fs::exists(fresh / ".ostrand/keep-me"));
}

TEST_F(DoctorFolders, LinksAreNeverFollowed) {
    auto outside = dir_ / "outside";
    touch(outside / "speedcheck/precious");
    touch(outside / "precious");
    auto a = dir_ / "a";  // ".ostrand" is a link to a folder that holds "speedcheck"
    fs::create_directories(a);
    fs::create_directory_symlink(outside, a / ".ostrand");
    auto b = dir_ / "b";  // "speedcheck" is a link
    fs::create_directories(b / ".ostrand");
    fs::create_directory_symlink(outside, b / ".ostrand/speedcheck");
    auto c = dir_ / "c";  // "speedcheck" holds a link among its files
    touch(c / ".ostrand/speedcheck/f");
    fs::create_directory_symlink(outside, c / ".ostrand/speedcheck/link");
    auto bucket = dir_ / "bucket";
    touch(bucket / ".ostrand/speedcheck/f");

    auto locations = places({a, b, c});
    auto buckets = places({bucket}, "bucket");
    locations.insert(locations.end(), buckets.begin(), buckets.end());
    EXPECT_TRUE(new_work_folders(locations).empty());  // a link counts as something there
    EXPECT_EQ(clear_test_folders(locations), 2u);      // c's file and its link, as a file
    EXPECT_TRUE(fs::exists(outside / "speedcheck/precious"));
    EXPECT_TRUE(fs::exists(outside / "precious"));
    EXPECT_TRUE(fs::is_symlink(a / ".ostrand"));
    EXPECT_TRUE(fs::is_symlink(b / ".ostrand/speedcheck"));
    EXPECT_FALSE(fs::exists(c / ".ostrand/speedcheck"));
    EXPECT_TRUE(fs::exists(bucket / ".ostrand/speedcheck/f"));  // buckets have no test folder here

    // A work folder that was a link by the end is left alone too.
    auto d = dir_ / "d";
    fs::create_directories(d);
    auto work = new_work_folders(places({d}));
    ASSERT_EQ(work.size(), 1u);
    fs::create_directory_symlink(dir_ / "empty-target", d / ".ostrand");
    fs::create_directories(dir_ / "empty-target");
    doctor_cleanup(CleanupState{places({d}), work});
    EXPECT_TRUE(fs::is_symlink(d / ".ostrand"));
    EXPECT_TRUE(fs::exists(dir_ / "empty-target"));
}

}  // namespace
}  // namespace ostrand::speedcheck
