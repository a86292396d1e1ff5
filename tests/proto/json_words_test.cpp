#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "proto/json_words.hpp"

namespace ostrand::json {
namespace {

struct Counts {
    std::uint64_t total = 0;
    std::string name;
    static auto json_members() {
        return record<Counts>("Counts", field("total", &Counts::total), field("name", &Counts::name));
    }
};

// A server's answer that does not read says what was wrong with it, naming the member where one can
// be told, in words for a user rather than the reader's own terms.
TEST(JsonWords, WhatWasWrongWithAnAnswerInPlainWords) {
    struct Case {
        std::string text;
        std::string said;
    } cases[] = {
        {R"({"name":"a","total":-1})", "its \"total\" is -1, where a count belongs"},
        {R"({"name":"a", "total" : 5.0})", "its \"total\" is 5.0, where a count belongs"},
        {R"({"name":"a","total":"5"})", "its \"total\" is a text, where a count belongs"},
        {R"({"name":7,"total":5})", "its \"name\" is 7, where a text belongs"},
        {R"({"name":"a","total":18446744073709551616})", "its \"total\" is 18446744073709551616, where a count belongs"},
        {R"({"name":"a"})", "it has no \"total\""},
        {R"({"name":"a","total":1,"total":2})", "it gives \"total\" twice"},
        {R"({"name":"a","total":1)", "it stops in the middle"},
        {R"({"name":"a","total":1} x)", "something more follows its end"},
        {R"([)" + std::string(200, '[') , "it nests deeper than 128 levels"},
        {R"({"name":"a","total":1,})", "it is not well-formed JSON"},
        {R"([1])", "it is a list of the wrong length"},
        {"", "it stops in the middle"},
    };
    for (const auto& c : cases) {
        auto read = from_answer<Counts>(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().chain_text(), c.said) << c.text;
    }
    EXPECT_EQ(from_answer<Counts>(R"({"total":3,"name":"x"})")->total, 3u);
}

}  // namespace
}  // namespace ostrand::json
