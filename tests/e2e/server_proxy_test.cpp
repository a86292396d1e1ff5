// The server commands behind a company proxy (https_proxy, through a loopback CONNECT proxy): the
// server's own answers (status, headers, body) reach them, and they say what they say without one.

#include "e2e/server_fixture.hpp"
#include "support/test_bytes.hpp"
#include "tools/connect_proxy_proc.hpp"

namespace {

using e2e::json;
using ostrand::testing::slurp;

class ProxyRun : public e2e::ServerRun {
protected:
    std::vector<std::string> through_proxy(std::vector<std::string> extra = {}) const {
        auto e = proxy_.env();
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    testtools::ConnectProxy proxy_;
};

TEST_F(ProxyRun, AnswersAreTheServers) {
    server_->load({{"keys", {"k1"}},
                   {"spaces", {{{"id", "p1"}, {"name", "Mine"}, {"kind", "personal"}, {"level", "owner"}}}},
                   {"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}});
    const std::string base = server_->base();
    const std::vector<std::string> space_env = {"OSTRAND_SERVER=" + base, "OSTRAND_TOKEN=k1"};
    // Each fault is on a command's first call: later calls may reuse the tunnel already open.
    struct Case {
        const char* what;
        json fault;  // null: none
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
        int rc;
    } cases[] = {
        {"status", {{"path", "/api/v1/r/tok"}, {"status", 404}}, {"get", link(), dl().string()}, {},
         "ostrand: error: this link does not work: it may have expired or been withdrawn. Ask the sender for a new "
         "one.\n",
         1},
        {"Retry-After",
         {{"path", "/api/v1/r/tok"}, {"status", 429}, {"headers", {{"Retry-After", "30"}}},
          {"body", R"({"error":{"code":"too_many_passcodes"}})"}},
         {"get", link(), dl().string(), "--passcode", "guess"}, {},
         "ostrand: error: too many wrong passcodes; try again in 30 seconds\n", 1},
        {"426", {{"path", "/api/v1/server/state"}, {"status", 426}, {"body", R"({"error":{"minimumVersion":"3.0.0"}})"}},
         {"spaces"}, space_env,
         "ostrand: error: " + base.substr(8) + " needs the Ostrand command line 3.0.0 or later; this one is 2.16.0. Nothing was "
         "copied. Download the update: https://ostrand.io/download\n",
         3},
        {"server state", {{"path", "/api/v1/server/state"}, {"status", 501}, {"body", "{}"}}, {"spaces"}, space_env,
         "ostrand: error: the server's status call failed: " + base.substr(8) + " answered 501 Not Implemented\n",
         1},
        {"body", nullptr, {"spaces"}, space_env, "", 0},
    };
    for (const auto& c : cases) {
        for (bool proxied : {false, true}) {
            if (!c.fault.is_null()) server_->fault(c.fault);
            std::size_t tunnels = proxy_.tunnels().size();
            auto r = run(c.args, proxied ? through_proxy(c.env) : c.env);
            std::string what = std::string(c.what) + (proxied ? " through the proxy" : " direct");
            EXPECT_EQ(r.err, c.err) << what;
            EXPECT_EQ(r.rc, c.rc) << what;
            if (c.rc == 0) {
                EXPECT_EQ(r.out, "Mine\tpersonal\towner\n") << what;
            }
            if (proxied) EXPECT_TRUE(proxy_.await_tunnels(tunnels + 1, 30s)) << what;
            else EXPECT_EQ(proxy_.tunnels().size(), tunnels) << what;
        }
    }
}

// A proxy that cannot reach the server says so itself: the failure names the proxy, not the server.
TEST_F(ProxyRun, AProxysOwnRefusalNamesTheProxy) {
    auto r = run({"get", "https://127.0.0.1:1/r/tok", dl().string(), "--quiet"}, through_proxy());
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("the proxy 127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("could not connect to the server (it answered 502)"), std::string::npos) << r.err;
}

// A proxy that asks for a login is named with what it wants, on every command, and not asked again;
// given the login in https_proxy, it carries the commands.
TEST_F(ProxyRun, AProxyThatAsksForALoginIsNamed) {
    server_->load({{"keys", {"k1"}},
                   {"spaces", {{{"id", "p1"}, {"name", "Mine"}, {"kind", "personal"}, {"level", "owner"}}}},
                   {"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}});
    testtools::ConnectProxy guarded(std::nullopt, {}, "ann:pa55");
    const std::vector<std::string> space_env = {"OSTRAND_SERVER=" + server_->base(), "OSTRAND_TOKEN=k1"};
    const std::vector<std::vector<std::string>> commands = {{"get", link(), dl().string(), "--quiet"}, {"spaces"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        auto e = guarded.env();
        e.insert(e.end(), space_env.begin(), space_env.end());
        auto r = run(args, e);
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find("the proxy " + guarded.authority() +
                             " asks for a login (it answered 407 Proxy Authentication Required)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("trying again"), std::string::npos) << r.err;

        for (auto& v : e)
            if (v.starts_with("https_proxy=")) v = "https_proxy=http://ann:pa55@" + guarded.authority();
        r = run(args, e);
        EXPECT_EQ(r.rc, 0) << r.err;
    }
    EXPECT_EQ(slurp(dl() / "f.txt"), "hi");
}

TEST_F(ProxyRun, UntrustedCertificateKeepsItsAdvice) {
    server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}});
    auto r = run_plain({"get", link(), dl().string(), "--quiet"}, through_proxy());
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.err.starts_with("ostrand: error: 127.0.0.1:" + std::to_string(server_->port()) +
                                  "'s certificate could not be verified (")) << r.err;
    EXPECT_TRUE(r.err.ends_with("add that certificate with --ca-file.\n")) << r.err;
    EXPECT_FALSE(proxy_.tunnels().empty());

    r = run({"get", link(), dl().string(), "--quiet"}, through_proxy());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(slurp(dl() / "f.txt"), "hi");
}

}  // namespace

// An https:// proxy with a certificate for its own name carries the commands to a server with one
// for another; a proxy whose certificate does not hold is refused by name, before any tunnel, and
// the server's certificate is held to the server's name as without a proxy.
TEST_F(ProxyRun, HttpsProxyAndServerEachAnswerForTheirOwnName) {
    start_server("other");
    server_->load({{"keys", {"k1"}},
                   {"spaces", {{{"id", "p1"}, {"name", "Mine"}, {"kind", "personal"}, {"level", "owner"}}}},
                   {"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}});
    const std::string base = server_->base("other.test");
    const std::string tunnel = "other.test:" + std::to_string(server_->port());
    auto https_proxy = [&](const char* cert) {
        return std::make_unique<testtools::ConnectProxy>(testtools::ProxyTls{pki_.pem(cert), pki_.key(cert)},
                                                         std::vector<std::string>{"other.test=127.0.0.1"});
    };

    auto good = https_proxy("localhost");
    auto r = run({"spaces"}, [&] {
        auto e = good->env();
        e.insert(e.end(), {"OSTRAND_SERVER=" + base, "OSTRAND_TOKEN=k1"});
        return e;
    }());
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Mine\tpersonal\towner\n");
    r = run({"get", base + "/r/tok", dl().string(), "--https-only", "--quiet"}, good->env());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(slurp(dl() / "f.txt"), "hi");
    EXPECT_FALSE(good->tunnels().empty());
    for (const auto& t : good->tunnels()) EXPECT_EQ(t, tunnel);

    // The proxy's certificate is for other.test: good for the server, not for the proxy.
    auto wrong = https_proxy("other");
    r = run({"get", base + "/r/tok", (tmp_ / "dl2").string(), "--https-only", "--quiet"}, wrong->env());
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.err.starts_with("ostrand: error: request to " + base + "/api/v1/r/[token] failed: the proxy " +
                                  wrong->authority() + "'s certificate could not be verified ("))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("add that authority's certificate with --ca-file.\n")) << r.err;
    EXPECT_TRUE(wrong->tunnels().empty());

    // The server's certificate is for the proxy's name: it is refused as without a proxy.
    start_server("localhost");
    server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}});
    r = run({"get", server_->base("other.test") + "/r/tok", (tmp_ / "dl3").string(), "--https-only", "--quiet"},
            good->env());
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.err.starts_with("ostrand: error: other.test:" + std::to_string(server_->port()) +
                                  "'s certificate could not be verified ("))
        << r.err;
    EXPECT_NE(r.err.find("its certificate is for another name"), std::string::npos) << r.err;
}
