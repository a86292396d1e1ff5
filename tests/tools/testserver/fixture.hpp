#pragma once
// For tests of the server client: a test server of the test's own whose per-run CA this process
// trusts, and the clients the tests point at it.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/package_link.hpp"
#include "platform/notices.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/http_client.hpp"
#include "tls/pem.hpp"
#include "tools/testserver/harness.hpp"

namespace testserver {

// The user agent the tests' clients send.
inline const std::string kCli = "ostrand-cli/2.16.0 (linux; x86_64)";

// Makes this process trust the run's CA beside the system's.
inline void trust_ca(const Pki& pki) {
    std::ifstream in(pki.pem("ca"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ostrand::replace_extra_certificates({ostrand::read_pem_lenient(text).at(0).der});
}

// A fresh folder, the run's certificates in its "pki", and a trusted server presenting "localhost".
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = make_pki(tmp_ / "pki");
        server_ = std::make_unique<Server>(pki_);
        trust_ca(pki_);
    }

    std::shared_ptr<ostrand::HttpClient> http_client(ostrand::HttpSettings s = {}) const {
        s.user_agent = kCli;
        auto c = ostrand::HttpClient::create(s);
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    ostrand::ApiClient api_client(const ostrand::ApiClientOptions& o, const std::string& agent = kCli) const {
        auto a = ostrand::build_api_client(server_->base(), false, agent, o);
        EXPECT_TRUE(a.has_value());
        return *a;
    }

    // The package link "tok" of the server.
    ostrand::PackageLink package_link(ostrand::HttpSettings s = {},
                                      const ostrand::WaitClock& clock = ostrand::system_wait_clock()) const {
        ostrand::PackageLink l;
        l.origin = server_->base();
        l.host_label = "127.0.0.1";
        l.token = "tok";
        l.client = http_client(std::move(s));
        l.clock = &clock;
        l.notice = ostrand::stderr_notices();
        return l;
    }

    TempDir tmp_;
    Pki pki_;
    std::unique_ptr<Server> server_;
};

}  // namespace testserver
