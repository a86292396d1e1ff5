#include <string>

#include <gtest/gtest.h>

#include "api/range_codec.hpp"
#include "platform/retry_class.hpp"
#include "tools/testserver/fixture.hpp"

namespace ostrand {
namespace {



TEST(RangeCodec, RequestsAskForTheirBytesInOneForm) {
    struct Case {
        std::uint64_t first;
        std::optional<std::uint64_t> last;
        std::optional<std::string> if_range;
        std::vector<HttpHeader> headers;
    } cases[] = {
        {0, 99, std::nullopt, {{"range", "bytes=0-99"}}},
        {33554432, std::nullopt, std::nullopt, {{"range", "bytes=33554432-"}}},
        {5, 5, "\"v1\"", {{"range", "bytes=5-5"}, {"if-range", "\"v1\""}}},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        ask_range(r, c.first, c.last, c.if_range);
        ASSERT_EQ(r.headers.size(), c.headers.size());
        for (std::size_t i = 0; i < c.headers.size(); ++i) {
            EXPECT_EQ(r.headers[i].name, c.headers[i].name);
            EXPECT_EQ(r.headers[i].value, c.headers[i].value);
        }
    }
    EXPECT_EQ(content_range_value(1048576, 2097151, 3000000), "bytes 1048576-2097151/3000000");
}

// Answers of the test server with scripted headers, read by the codec: the Content-Range check and
// its refusal, and the validator a record keeps.
class RangeCodecAnswers : public testserver::ServerTest {
protected:
    HttpResponse answer(testserver::json headers) {
        server_->fault({{"path", "/api/v1/version"}, {"status", 206}, {"body", "x"}, {"headers", std::move(headers)}});
        HttpRequest r;
        r.url = server_->base() + "/api/v1/version";
        auto got = http_client()->send(r);
        EXPECT_TRUE(got.has_value());
        return std::move(*got);
    }
};

TEST_F(RangeCodecAnswers, AContentRangeMustNameExactlyTheBytesAsked) {
    const std::string other = " sent another part of the file than was asked for ";
    struct Case {
        const char* what;
        testserver::json headers;
        std::string refused;  // "" when it passes
    } cases[] = {
        {"exactly the range", {{"Content-Range", "bytes 100-199/1000"}}, ""},
        {"no Content-Range", testserver::json::object(), "host" + other + "(no Content-Range)"},
        {"another range", {{"Content-Range", "bytes 110-209/1000"}}, "host" + other + "(bytes 110-209/1000)"},
        {"another size", {{"Content-Range", "bytes 100-199/999"}}, "host" + other + "(bytes 100-199/999)"},
        {"a range to the end", {{"Content-Range", "bytes 100-/1000"}}, "host" + other + "(bytes 100-/1000)"},
        {"a control byte is never shown raw", {{"Content-Range", "bytes 1-2/3\x1b[2J"}},
         "host" + other + "(bytes 1-2/3?[2J)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse a = answer(c.headers);
        auto r = check_content_range("host", a, 100, 200, 1000);
        if (c.refused.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().chain_text();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain_text(), c.refused);
        EXPECT_EQ(retry_class(r.error()), Retry::Final);
    }
}

TEST_F(RangeCodecAnswers, TheValidatorIsAStrongETagElseLastModified) {
    const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
    struct Case {
        const char* what;
        testserver::json headers;
        std::string validator;
    } cases[] = {
        {"a strong ETag", {{"ETag", "\"abc\""}, {"Last-Modified", date}}, "\"abc\""},
        {"a weak ETag gives way", {{"ETag", "W/\"abc\""}, {"Last-Modified", date}}, date},
        {"Last-Modified alone", {{"Last-Modified", date}}, date},
        {"neither", testserver::json::object(), ""},
        {"an ETag too long to keep", {{"ETag", "\"" + std::string(kValidatorMax, 'e') + "\""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validator_of(answer(c.headers)), c.validator);
    }
}

}  // namespace
}  // namespace ostrand
