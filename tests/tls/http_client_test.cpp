// The HTTPS client against the test server: only https, no redirects, the head and body limits,
// header checks, bodies read in pieces, and answers through a proxy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tls/http_client.hpp"
#include "support/test_bytes.hpp"
#include "tools/connect_proxy_proc.hpp"
#include "tools/recording_listener.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using namespace std::chrono_literals;
using testserver::json;
using ostrand::testing::random_bytes;

// Variables of this process's environment set ("NAME=value") or removed ("NAME") while it lives;
// the HTTPS library reads the proxy variables at each request.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::vector<std::string>& changes) {
        for (const auto& c : changes) {
            auto eq = c.find('=');
            std::string name = c.substr(0, eq);
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (eq == std::string::npos) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), c.substr(eq + 1).c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HttpClientTest : public testserver::ServerTest {
protected:
    std::shared_ptr<HttpClient> client(HttpSettings s = {}) { return http_client(std::move(s)); }
    HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server_->base() + path;
        return r;
    }
};

TEST_F(HttpClientTest, SpeaksOnlyHttps) {
    // A plain listener takes whatever comes: an http address is not even connected to.
    testtools::RecordingListener plain;
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/api/v1/version";
    r.headers.push_back({"authorization", "Bearer k1"});
    HttpSettings s;
    s.timeout = 2s;  // a client that did speak plain HTTP would wait there for an answer
    auto answer = client(s)->send(r);
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().timed_out) << answer.error().text;
    EXPECT_EQ(plain.connections(), 0u);
    EXPECT_EQ(plain.received(), "");
}

// Behind a company proxy the answer is the server's own, not the proxy's "200 Connection
// established" to CONNECT.
TEST_F(HttpClientTest, ThroughAProxyTheAnswerIsTheServers) {
    testtools::ConnectProxy proxy;
    ScopedEnv env(proxy.env());
    server_->fault({{"path", "/api/v1/version"}, {"status", 503}, {"headers", {{"Retry-After", "7"}}}, {"body", "busy"}});
    auto answer = client()->send(get("/api/v1/version"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status(), 503);
    EXPECT_EQ(answer->header("retry-after"), "7");
    EXPECT_FALSE(answer->header("proxy-agent").has_value());
    EXPECT_EQ(answer->read_all().value_or("unreadable"), "busy");
    EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server_->port())});
}

TEST_F(HttpClientTest, NeverFollowsARedirect) {
    server_->fault({{"path", "/api/v1/version"}, {"status", 302}, {"headers", {{"Location", server_->base() + "/api/v1/home"}}}});
    auto answer = client()->send(get("/api/v1/version"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status(), 302);
    EXPECT_EQ(server_->requests("/api/v1/home").size(), 0u);
}

TEST_F(HttpClientTest, SendsUserAgentHeadersAndBody) {
    HttpRequest r = get("/api/v1/version");
    r.method = "POST";
    r.headers.push_back({"x-ostrand-lane", "7"});
    r.body = "{\"a\":1}";
    server_->fault({{"path", "/api/v1/version"}, {"method", "POST"}, {"status", 200}, {"body", "{}"}});
    auto answer = client()->send(r);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    auto logged = server_->requests("/api/v1/version").at(0);
    EXPECT_EQ(logged["method"], "POST");
    EXPECT_EQ(logged["body"], "{\"a\":1}");
    EXPECT_EQ(testserver::logged_header(logged, "user-agent"), "ostrand-cli/2.16.0 (linux; x86_64)");
    EXPECT_EQ(testserver::logged_header(logged, "x-ostrand-lane"), "7");
}

TEST_F(HttpClientTest, LateHeadTimesOut) {
    server_->fault({{"path", "/api/v1/version"}, {"delay_ms", 3000}});
    HttpSettings s;
    s.timeout = 300ms;
    auto answer = client(s)->send(get("/api/v1/version"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().timed_out) << answer.error().text;
}

TEST_F(HttpClientTest, RequestLimitReplacesTheClients) {
    server_->fault({{"path", "/api/v1/version"}, {"delay_ms", 3000}});
    HttpRequest r = get("/api/v1/version");
    r.timeout = 300ms;
    HttpSettings s;
    s.timeout = 60s;
    auto answer = client(s)->send(r);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().timed_out);
}

TEST_F(HttpClientTest, SlowBodyGetsTheLimitAgainFromTheFirstRead) {
    // 10 pieces of 500 ms: well past a 2 s limit for the body, which leaves the connection, the
    // handshake and the head time enough on a loaded machine.
    server_->fault({{"path", "/api/v1/version"}, {"status", 200}, {"body", std::string(1000, 'x')}, {"chunk", 100},
                    {"chunk_delay_ms", 500}});
    HttpSettings s;
    s.timeout = 2s;
    auto answer = client(s)->send(get("/api/v1/version"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    auto body = answer->read_all();
    ASSERT_FALSE(body.has_value());
    EXPECT_NE(body.error().chain_text().find("timed out"), std::string::npos) << body.error().chain_text();
}

TEST_F(HttpClientTest, SilentAnswerBreaksOffWithoutRequestLimit) {
    server_->fault({{"path", "/api/v1/version"}, {"status", 200}, {"body", std::string(1000, 'x')}, {"chunk", 500},
                    {"chunk_delay_ms", 2000}});
    HttpSettings s;
    s.idle_timeout = 400ms;
    auto answer = client(s)->send(get("/api/v1/version"));
    if (answer) {
        auto body = answer->read_all();
        ASSERT_FALSE(body.has_value());
        EXPECT_NE(body.error().chain_text().find("timed out"), std::string::npos);
    } else {
        EXPECT_TRUE(answer.error().timed_out);
    }
}

TEST_F(HttpClientTest, CutBodyIsAnError) {
    server_->fault({{"path", "/api/v1/version"}, {"status", 200}, {"body", std::string(5000, 'x')}, {"cut_after", 100}});
    auto answer = client()->send(get("/api/v1/version"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    auto body = answer->read_all();
    ASSERT_FALSE(body.has_value());
    EXPECT_NE(body.error().chain_text().find("broke off"), std::string::npos) << body.error().chain_text();
}

TEST_F(HttpClientTest, ClosedWithoutAnswerIsAFailure) {
    server_->fault({{"path", "/api/v1/version"}, {"close", true}});
    auto answer = client()->send(get("/api/v1/version"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().timed_out);
}

TEST_F(HttpClientTest, HeaderValueThatCannotBeSentIsRefusedWithoutEchoingIt) {
    HttpRequest r = get("/api/v1/home");
    r.headers.push_back({"authorization", "Bearer secret-key\nx-evil: 1"});
    auto answer = client()->send(r);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text.find("secret-key"), std::string::npos) << answer.error().text;
    EXPECT_NE(answer.error().text.find("authorization"), std::string::npos);
    EXPECT_TRUE(server_->log().empty());
}

TEST_F(HttpClientTest, UserAgentWithALineFeedCannotMakeAClient) {
    HttpSettings s;
    s.user_agent = "ostrand-cli/2.16.0\n(linux; x86_64)";
    EXPECT_FALSE(HttpClient::create(s).has_value());
}

TEST_F(HttpClientTest, LargeBodyArrivesWholeInPieces) {
    const std::string data = random_bytes(3 * 1024 * 1024 + 17, 7);
    auto path = tmp_ / "big.bin";
    std::ofstream(path, std::ios::binary) << data;
    server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "big.bin"}, {"source", path.string()}}}}}}}}});
    auto c = client();
    for (int round = 0; round < 2; ++round) {  // the second request reuses the first one's connection
        auto answer = c->send(get("/api/v1/r/tok/file?path=big.bin"));
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        std::string got;
        std::vector<std::uint8_t> buf(100000);
        for (;;) {
            auto n = answer->read(buf);
            ASSERT_TRUE(n.has_value()) << n.error().chain_text();
            if (*n == 0) break;
            got.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        EXPECT_EQ(got, data);
    }
}

TEST_F(HttpClientTest, AnswerHeadersAreReadable) {
    server_->fault({{"path", "/api/v1/version"}, {"status", 503}, {"headers", {{"Retry-After", "7"}}}, {"body", "{}"}});
    auto answer = client()->send(get("/api/v1/version"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 503);
    EXPECT_EQ(answer->header("retry-after"), "7");
    EXPECT_EQ(answer->header("RETRY-AFTER"), "7");
    EXPECT_EQ(answer->host(), "127.0.0.1");
}

}  // namespace
