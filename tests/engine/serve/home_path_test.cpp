#include <string>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/serve/home_path.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

TEST(HomePath, TildeFormsAreHomeFoldersAndOthersStayAsWritten) {
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string mine = me->pw_dir, name = me->pw_name;
    struct Case {
        std::string path, want;
    } cases[] = {
        {"~", mine},
        {"~/", mine + "/"},
        {"~/a/b.txt", mine + "/a/b.txt"},
        {"~" + name, mine},
        {"~" + name + "/f", mine + "/f"},
        {"~" + name + "//*.dat", mine + "//*.dat"},
        {"a/~/b", "a/~/b"},
        {"/srv/~x", "/srv/~x"},
        {"rel", "rel"},
    };
    for (const auto& c : cases) {
        auto got = expand_home(c.path);
        ASSERT_TRUE(got) << c.path << ": " << got.error().chain_text();
        EXPECT_EQ(*got, c.want) << c.path;
    }
}

TEST(HomePath, AnUnknownUserIsAFinalRefusalNamingThePath) {
    for (const char* path : {"~ostrand-no-such-user/f.txt", "~ostrand-no-such-user"}) {
        auto got = expand_home(path);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().chain_text(), std::string(path) + ": no user ostrand-no-such-user on this host");
        EXPECT_TRUE(is_final(retry_class(got.error()))) << path;
    }
}

}  // namespace
}  // namespace ostrand
