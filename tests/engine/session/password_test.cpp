#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/password.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class PasswordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrand-pw-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                               fs::perms::owner_write) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        fs::permissions(p, perms);
        return p.string();
    }
    fs::path dir_;
};

TEST_F(PasswordFiles, FirstLineOnly) {
    struct Case {
        std::string content;
        std::string password;
    } cases[] = {
        {"hunter2\r\nsecond\nthird\n", "hunter2"},
        {"pw\n", "pw"},
        {"no line end", "no line end"},
        {"a\rb", "a"},
        {std::string(5000, 'k') + "\n", std::string(4096, 'k')},
    };
    for (const auto& c : cases) {
        auto s = read_password_file(write("pw", c.content));
        ASSERT_TRUE(s) << s.error().chain_text();
        EXPECT_EQ(s->view(), c.password);
    }
}

TEST_F(PasswordFiles, Refusals) {
    std::string empty = write("empty", "\nsecond\n");
    std::string open = write("open", "pw\n", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {empty, "the password file " + empty + " is empty"},
        {(dir_ / "missing").string(), "cannot read password file " + (dir_ / "missing").string() + ": "},
        {open, "password file " + open + " can be read by other users; make it private with chmod 600"},
        {dir_.string(), dir_.string() + " is not a file"},
    };
    for (const auto& c : cases) {
        auto s = read_password_file(c.path);
        ASSERT_FALSE(s) << c.path;
        EXPECT_TRUE(s.error().chain_text().starts_with(c.message)) << s.error().chain_text();
    }
    if (::geteuid() == 0) {
        std::string foreign = write("foreign", "pw\n");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto s = read_password_file(foreign);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().chain_text(), "password file " + foreign + " belongs to another user");
    }
}

TEST_F(PasswordFiles, CheckedSources) {
    std::string good = write("good", "pw\n");
    std::string empty = write("empty", "");
    fs::create_symlink(good, dir_ / "link");
    std::string link = (dir_ / "link").string();
    ::setenv("OSTRAND_TEST_PW_SET", "pw", 1);
    ::setenv("OSTRAND_TEST_PW_EMPTY", "", 1);
    ::unsetenv("OSTRAND_TEST_PW_UNSET");
    using O = std::optional<std::string>;
    struct Case {
        O env;
        O file;
        std::optional<PasswordSource> source;
        std::string message;
    } cases[] = {
        {"OSTRAND_TEST_PW_SET", O(empty), PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_PW_SET"}, ""},
        {"OSTRAND_TEST_PW_UNSET", {}, {}, "--password-env OSTRAND_TEST_PW_UNSET: that environment variable is not set"},
        {"OSTRAND_TEST_PW_EMPTY", {}, {}, "--password-env OSTRAND_TEST_PW_EMPTY: that environment variable is not set"},
        {{}, good, PasswordSource{PasswordSource::Kind::File, good}, ""},
        {{}, link, {}, link + " is not a file"},
        {{}, dir_.string(), {}, dir_.string() + " is not a file"},
        {{}, empty, {}, "the password file " + empty + " is empty"},
        {{}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = check_password_source(c.env, c.file);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().chain_text();
            EXPECT_EQ(*r, c.source);
            // A file's password stays in the locked buffer the check read it into; a variable's
            // value is read again when asked for.
            if (*r && (*r)->kind == PasswordSource::Kind::File) {
                ASSERT_TRUE((*r)->secret);
                EXPECT_EQ((*r)->secret->view(), "pw");
            } else if (*r) {
                EXPECT_FALSE((*r)->secret);
            }
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain_text(), c.message);
        }
    }
}

TEST(LockedSecret, HoldsCutsAndDescribes) {
    std::string text(5000, 'z');
    LockedSecret s = lock_secret(std::move(text));
    EXPECT_EQ(s.size(), LockedSecret::kCapacity);
    EXPECT_TRUE(text.empty());
    LockedSecret c = s.copy();
    EXPECT_EQ(c.view(), s.view());
    LockedSecret moved = std::move(c);
    EXPECT_EQ(moved.size(), 4096u);
    EXPECT_EQ(describe_password_source(std::nullopt), "the password");
    EXPECT_EQ(describe_password_source(PasswordSource{PasswordSource::Kind::Env, "PW"}), "the password in $PW");
    EXPECT_EQ(describe_password_source(PasswordSource{PasswordSource::Kind::File, "/k/pw"}), "the password in /k/pw");
}

}  // namespace
}  // namespace ostrand
