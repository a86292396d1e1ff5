// Server arguments and space paths: text handling only.

#include <cstdlib>

#include <gtest/gtest.h>

#include "api/space_paths.hpp"
#include "api/url_text.hpp"

namespace {

using namespace ostrand;

// Checks the text rules for space paths, URL escaping and the choice of server and token, with no
// server running. Most checks pair an input with its exact result, and failures are compared by
// their full message. The argument test is the exception in that it changes the process
// environment: its steps build on the variables set before them, and it clears both at the start
// and the end.
TEST(SpacePath, Forms) {
    struct Case {
        std::string text;
        SpacePath want;
    } cases[] = {
        {"~", {"~", ""}},
        {"~/", {"~", ""}},
        {"~:/", {"~", ""}},
        {"~/Photos", {"~", "Photos"}},
        {"~:/Photos", {"~", "Photos"}},
        {"~/a:b", {"~", "a:b"}},
        {"~~", {"~~", ""}},
        {"Marketing", {"Marketing", ""}},
        {"  Mar keting \t", {"Mar keting", ""}},
        {"\xE2\x80\x83Marketing\xC2\xA0", {"Marketing", ""}},
        {"Marketing:2026", {"Marketing", "2026"}},
        {"Marketing:/2026", {"Marketing", "2026"}},
        {"Marketing://2026/", {"Marketing", "2026/"}},
        {"Marketing:/a:b", {"Marketing", "a:b"}},
        {"Marketing : /x", {"Marketing ", " /x"}},
        {"\"Q1: plans\":/a", {"Q1: plans", "a"}},
        {"\"Q1: plans\"/a", {"Q1: plans", "a"}},
        {"\"\"", {"", ""}},
        {"", {"", ""}},
        {"a/../b:../x", {"a/../b", "../x"}},
    };
    // The first colon ends a plain name, so "Marketing:/a:b" gives the path "a:b", while a slash
    // alone does not split. After "~" or a quoted name a slash does. Leading slashes of the path
    // are dropped, trailing ones and dot segments stay.
    for (const auto& c : cases) {
        auto got = parse_space_path(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // An open quote is an error; the rest of the text is not taken as the name.
    auto bad = parse_space_path("\"Q1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().chain_text(), "the space name is missing its closing quote");
}

TEST(SpacePath, EscapingAndTrimming) {
    EXPECT_EQ(escape_path_segment("a b&c?d#e%f"), "a%20b%26c%3Fd%23e%25f");
    // A percent sign is itself escaped, so "%20" becomes "%2520": the input counts as plain text,
    // never as already escaped.
    EXPECT_EQ(escape_path_segment("%20/+=;\xC3\xA9"), "%2520/+=;\xC3\xA9");
    EXPECT_EQ(trim_trailing_slashes("https://h/"), "https://h");
    EXPECT_EQ(trim_trailing_slashes("https://h///"), "https://h");
    EXPECT_EQ(trim_trailing_slashes("https://h/a/b"), "https://h/a/b");
    EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(UrlText, EncodesWhatAnAddressMayNotHold) {
    EXPECT_EQ(encode_url_text("https://h:1/a b/\xC3\xA9t\xC3\xA9?path=\xC3\xA9 \"x\"#f g"),
              "https://h:1/a%20b/%C3%A9t%C3%A9?path=%C3%A9%20%22x%22#f%20g");
    // Here existing escapes stay as they are, since the input is a whole address.
    EXPECT_EQ(encode_url_text("https://h/x?a=%25&b=+"), "https://h/x?a=%25&b=+");
    // Inside one query value the slash and plus are encoded too.
    EXPECT_EQ(percent_encode_query_value("a b+c/d.e~\xC3\xA9"), "a%20b%2Bc%2Fd.e~%C3%A9");
}

TEST(ServerArgs, OptionsFirstThenEnvironment) {
    ::unsetenv("OSTRAND_SERVER");
    ::unsetenv("OSTRAND_TOKEN");
    auto r = resolve_server_args(std::nullopt, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "set OSTRAND_SERVER or pass --server");

    ::setenv("OSTRAND_SERVER", "https://env", 1);
    r = resolve_server_args(std::nullopt, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "set OSTRAND_TOKEN or pass --token");

    ::setenv("OSTRAND_TOKEN", "", 1);
    // A token that is set but empty counts as given; only a missing one is an error.
    r = resolve_server_args(std::nullopt, std::nullopt, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->server, "https://env");
    EXPECT_EQ(r->token, "");
    EXPECT_TRUE(r->insecure);

    // Both options win over the environment, and the trailing slash is not trimmed at this stage.
    r = resolve_server_args(std::string("https://opt/"), std::string("k"), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->server, "https://opt/");
    EXPECT_EQ(r->token, "k");

    ::setenv("OSTRAND_TOKEN", "\xFF", 1);
    // The byte FF never occurs in UTF-8, so this token is treated as if it were not set.
    r = resolve_server_args(std::nullopt, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "set OSTRAND_TOKEN or pass --token");
    ::unsetenv("OSTRAND_SERVER");
    ::unsetenv("OSTRAND_TOKEN");
}

}  // namespace
