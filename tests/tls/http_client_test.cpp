// The HTTPS client against the test server: only https, no redirects, the head and body limits,
// header checks, bodies read in pieces, and answers through a proxy.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"
#include "tls/http_client.hpp"
#include "tls/https_proxy.hpp"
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

// The proxy of https addresses is the first of the four variables that holds something; its
// credentials are for the proxy alone and never part of the name messages show.
TEST(HttpsProxy, FromTheEnvironment) {
    struct Case {
        std::vector<std::string> env;
        std::optional<std::string> url;
        bool tls;
        std::string host, label;
    } cases[] = {
        {{}, std::nullopt, false, "", ""},
        {{"https_proxy=http://p.test:3128", "HTTPS_PROXY=https://q.test", "all_proxy=https://r.test"},
         "http://p.test:3128", false, "p.test", "p.test:3128"},
        {{"https_proxy=", "HTTPS_PROXY=https://q.test", "all_proxy=https://r.test"}, "https://q.test", true, "q.test",
         "q.test"},
        {{"ALL_PROXY=https://user:secret@[::1]:8443/"}, "https://user:secret@[::1]:8443/", true, "::1", "[::1]:8443"},
        {{"all_proxy=proxy.test:3128"}, "proxy.test:3128", false, "proxy.test", "proxy.test:3128"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        ScopedEnv scoped(env);
        auto p = https_proxy_from_environment();
        ASSERT_EQ(p.has_value(), c.url.has_value()) << ::testing::PrintToString(c.env);
        if (!p) continue;
        EXPECT_EQ(p->url, *c.url);
        EXPECT_EQ(p->tls, c.tls) << p->url;
        EXPECT_EQ(p->host, c.host) << p->url;
        EXPECT_EQ(p->label, c.label) << p->url;
    }
}

// Through an HTTPS proxy each end is held to its own name, with the same trust: the proxy to the
// name its clients reach it by, the server to the address's host, whichever certificates they
// present. --insecure lets only the server's go unchecked.
TEST_F(HttpClientTest, AnHttpsProxyAndTheServerAreEachVerifiedForTheirOwnName) {
    struct Case {
        const char* what;
        const char* proxy_cert;
        const char* proxy_name;
        const char* server_cert;  // reached as other.test, which only the proxy resolves
        std::vector<std::string> extras;  // names of the Pki
        bool insecure;
        const char* failure;  // empty: accepted; else a word of the failure
        bool at_proxy;
    } cases[] = {
        {"each for its own name", "localhost", "localhost", "other", {"ca"}, false, "", false},
        {"proxy by its address", "localhost", "127.0.0.1", "other", {"ca"}, false, "", false},
        {"pinned proxy", "pin", "localhost", "other", {"ca", "pin"}, false, "", false},
        {"server certificate for the proxy's name", "localhost", "localhost", "localhost", {"ca"}, false, "another name",
         false},
        {"untrusted server behind a trusted proxy", "localhost", "localhost", "pin_other", {"ca", "pin"}, false,
         "certificate", false},
        {"proxy certificate for the server's name", "other", "localhost", "other", {"ca"}, false, "another name", true},
        {"proxy certificate for another address", "other", "127.0.0.1", "other", {"ca"}, false, "another name", true},
        {"self-signed proxy certificate", "pin", "localhost", "other", {"ca"}, false, "self-signed", true},
        {"expired proxy certificate", "expired", "localhost", "other", {"ca"}, false, "expired", true},
        {"insecure takes any server certificate", "localhost", "localhost", "pin", {"ca"}, true, "", false},
        {"insecure still checks the proxy", "other", "localhost", "other", {"ca"}, true, "another name", true},
    };
    std::map<std::string, std::unique_ptr<testserver::Server>> servers;  // one for each certificate
    for (const auto& c : cases) {
        std::vector<Der> extras;
        for (const auto& name : c.extras) {
            std::ifstream in(pki_.pem(name));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            extras.push_back(read_pem_lenient(text).at(0).der);
        }
        replace_extra_certificates(extras);
        auto& started = servers[c.server_cert];
        if (!started) started = std::make_unique<testserver::Server>(pki_, c.server_cert);
        const testserver::Server& server = *started;
        testtools::ConnectProxy proxy(testtools::ProxyTls{pki_.pem(c.proxy_cert), pki_.key(c.proxy_cert), c.proxy_name},
                                      {"other.test=127.0.0.1"});
        ScopedEnv env(proxy.env());
        HttpRequest r;
        r.url = server.base("other.test") + "/api/v1/version";
        auto answer = client({.timeout = 20s, .insecure = c.insecure})->send(r);
        const std::string tunnel = "other.test:" + std::to_string(server.port());
        if (std::string(c.failure).empty()) {
            ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error().text;
            EXPECT_EQ(answer->status(), 200) << c.what;
            EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{tunnel}) << c.what;
            continue;
        }
        ASSERT_FALSE(answer.has_value()) << c.what;
        const std::string& text = answer.error().text;
        EXPECT_NE(text.find(c.failure), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find("certificate"), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(answer.error().proxy_refused, c.at_proxy) << c.what << ": " << text;
        EXPECT_EQ(text.find("the proxy " + proxy.authority() + "'s certificate") != std::string::npos, c.at_proxy)
            << c.what << ": " << text;
        // A refused proxy is never asked for a tunnel.
        EXPECT_EQ(proxy.tunnels(), c.at_proxy ? std::vector<std::string>{} : std::vector<std::string>{tunnel})
            << c.what;
    }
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

// A server that takes an upload's body a few KiB a second after its first MiB never falls silent,
// yet the request ends with the floor's words; the time of the server's answer is not measured.
TEST_F(HttpClientTest, TrickledUploadBreaksOffBelowTheFloor) {
    server_->fault({{"method", "PUT"}, {"path", "/api/v1/upload"}, {"trickle_after", 1 << 20}, {"trickle_ms", 500}});
    HttpSettings s;
    s.low_speed = LowSpeedLimit{64 * 1024, 2s};
    HttpRequest r = get("/api/v1/upload");
    r.method = "PUT";
    // More than any socket buffers hold, made as it is read.
    auto body = std::make_shared<BodyStream>();
    body->size = 64ull << 20;
    body->read = [](std::uint64_t, std::span<std::uint8_t> buf) -> Result<std::size_t> {
        std::fill(buf.begin(), buf.end(), std::uint8_t{'u'});
        return buf.size();
    };
    r.body_stream = body;
    auto answer = client(s)->send(r);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().text.ends_with(
        " failed: the body being sent broke off: less than 64 KiB/s went out for 2 s (too slow)"))
        << answer.error().text;
}

// Text the server's log keeps as it came, where no two nearby blocks are alike.
std::string letters(std::size_t n) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// `r` as a PUT of `data`, a streamed body read at the offsets the client asks; `widest` keeps the
// largest read asked for.
HttpRequest streamed_put(HttpRequest r, const std::string& data, std::shared_ptr<std::size_t> widest) {
    auto body = std::make_shared<BodyStream>();
    body->size = data.size();
    body->read = [&data, widest](std::uint64_t at, std::span<std::uint8_t> buf) -> Result<std::size_t> {
        *widest = std::max(*widest, buf.size());
        const std::size_t n = std::min<std::size_t>(buf.size(), data.size() - at);
        std::memcpy(buf.data(), data.data() + at, n);
        return n;
    };
    r.method = "PUT";
    r.body_stream = body;
    return r;
}

// A streamed body is read at the offsets the client names, so one stream sent twice arrives whole
// both times, and no read asks for more than the client's own send buffer.
TEST_F(HttpClientTest, AStreamedBodySentTwiceArrivesWholeEachTime) {
    const std::string data = letters(3 * 1024 * 1024 + 5);
    auto widest = std::make_shared<std::size_t>(0);
    HttpRequest r = streamed_put(get("/api/v1/upload"), data, widest);
    auto c = client();
    for (int round = 0; round < 2; ++round) {
        auto answer = c->send(r);
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
    }
    auto sent = server_->requests("/api/v1/upload");
    ASSERT_EQ(sent.size(), 2u);
    for (auto& s : sent) {
        EXPECT_EQ(s["body_size"], data.size());
        EXPECT_EQ(s["body"].get<std::string>(), data.substr(0, s["body"].get<std::string>().size()));
    }
    EXPECT_GT(*widest, 0u);
    EXPECT_LE(*widest, 2u * 1024 * 1024);
}

// A kept connection the server closes without a word is tried again on a fresh one; a streamed
// body that had begun to go goes again from its start.
TEST_F(HttpClientTest, AStreamedBodyGoesAgainWholeWhenItsKeptConnectionDies) {
    const std::string data = letters(256 * 1024);
    HttpRequest r = streamed_put(get("/api/v1/upload"), data, std::make_shared<std::size_t>(0));
    auto c = client();
    {
        // Read whole, or the connection goes with the answer and the upload opens a fresh one.
        auto kept = c->send(get("/api/v1/version"));
        ASSERT_TRUE(kept.has_value()) << kept.error().text;
        ASSERT_TRUE(kept->read_all().has_value());
    }
    server_->fault({{"method", "PUT"}, {"path", "/api/v1/upload"}, {"close", true}});
    auto answer = c->send(r);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    auto sent = server_->requests("/api/v1/upload");
    ASSERT_EQ(sent.size(), 2u);
    for (auto& s : sent) {
        EXPECT_EQ(s["body_size"], data.size());
        EXPECT_EQ(s["body"].get<std::string>(), data.substr(0, s["body"].get<std::string>().size()));
    }
}

TEST_F(HttpClientTest, CutBodyIsAnError) {
    server_->fault({{"path", "/api/v1/version"}, {"status", 200}, {"body", std::string(5000, 'x')}, {"cut_after", 100}});
    auto answer = client()->send(get("/api/v1/version"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    auto body = answer->read_all();
    ASSERT_FALSE(body.has_value());
    // In the program's words, with what was still to come.
    EXPECT_NE(body.error().chain_text().find("stopped short: the connection closed with 4900 bytes of the answer still to come"),
              std::string::npos)
        << body.error().chain_text();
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
