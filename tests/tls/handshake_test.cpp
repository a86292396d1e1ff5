// Real TLS handshakes against the test server: which certificates the program's verifier takes,
// through authorities (roots and issuing ones) and pins, by which names, and what --insecure
// takes; and the verifier on its own.

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tls/certificate.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/http_client.hpp"
#include "tls/pem.hpp"
#include "tls/tls_config.hpp"
#include "tools/testserver/harness.hpp"

namespace {

using namespace ostrand;
using testserver::Pki;
using testserver::Server;
using testserver::TempDir;

Der der_of(const std::filesystem::path& pem) {
    std::ifstream in(pem);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sections = read_pem_lenient(text);
    EXPECT_EQ(sections.size(), 1u);
    return sections.at(0).der;
}

std::expected<HttpResponse, HttpFailure> get_version(const std::string& base, bool insecure = false) {
    HttpSettings s;
    s.user_agent = "ostrand-cli/2.16.0 (linux; x86_64)";
    s.timeout = std::chrono::seconds(20);
    s.insecure = insecure;
    auto client = HttpClient::create(s);
    EXPECT_TRUE(client.has_value());
    HttpRequest r;
    r.url = base + "/api/v1/version";
    return (*client)->send(r);
}

struct TrustCase {
    const char* name;
    const char* server_cert;
    std::vector<std::string> extras;  // names of the Pki, or "pin-1" for the pin with one byte changed
    const char* host;                 // how the client names the server
    const char* failure;              // empty: accepted; else a word of the failure
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class Handshake : public ::testing::TestWithParam<TrustCase> {};

TEST_P(Handshake, TrustsWhatTheRulesSay) {
    const TrustCase& c = GetParam();
    TempDir tmp;
    // The certificates of the rarer cases are made only for them.
    auto rare = [](const std::string& name) { return name.starts_with("sub_") || name.ends_with("cn_only"); };
    bool all = rare(c.server_cert) || std::any_of(c.extras.begin(), c.extras.end(), rare);
    Pki pki = testserver::make_pki(tmp.path(), all);
    Server server(pki, c.server_cert, std::string(c.host) == "::1" ? "::1" : "127.0.0.1");
    std::vector<Der> extras;
    for (const auto& name : c.extras) {
        if (name == "pin-1") {
            Der d = der_of(pki.pem("pin"));
            d[d.size() - 3] ^= 0x01;  // inside the signature: still a certificate, never the same bytes
            extras.push_back(d);
        } else {
            extras.push_back(der_of(pki.pem(name)));
        }
    }
    replace_extra_certificates(extras);

    auto answer = get_version(server.base(c.host));
    if (std::string(c.failure).empty()) {
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status(), 200);
    } else {
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().text.find("certificate"), std::string::npos) << answer.error().text;
        EXPECT_NE(answer.error().text.find(c.failure), std::string::npos) << answer.error().text;
        EXPECT_FALSE(answer.error().timed_out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Handshake,
    ::testing::Values(
        TrustCase{"UnknownAuthority", "localhost", {}, "127.0.0.1", "an authority this computer does not trust"},
        TrustCase{"CompanyAuthority", "localhost", {"ca"}, "127.0.0.1", ""},
        TrustCase{"CompanyAuthorityByName", "localhost", {"ca"}, "localhost", ""},
        TrustCase{"CompanyAuthorityOverIpv6", "localhost", {"ca"}, "::1", ""},
        TrustCase{"AuthorityLeafForAnotherName", "other", {"ca"}, "127.0.0.1", "for another name"},
        TrustCase{"ExpiredLeafOfKnownAuthority", "expired", {"ca"}, "127.0.0.1", "expired"},
        // Only an unknown issuer falls through to the pins.
        TrustCase{"ExpiredLeafAlsoPinned", "expired", {"ca", "expired"}, "127.0.0.1", "expired"},
        TrustCase{"Pin", "pin", {"pin"}, "127.0.0.1", ""},
        TrustCase{"PinByName", "pin", {"pin"}, "localhost", ""},
        TrustCase{"PinForAnotherName", "pin_other", {"pin_other"}, "127.0.0.1", "for another name"},
        TrustCase{"PinNotYetValid", "pin_future", {"pin_future"}, "127.0.0.1", "not valid yet"},
        TrustCase{"PinExpired", "pin_expired", {"pin_expired"}, "127.0.0.1", "expired"},
        TrustCase{"PinOneByteOff", "pin", {"pin-1"}, "127.0.0.1", "certificate"},
        TrustCase{"OtherPinOnly", "pin", {"pin_other"}, "127.0.0.1", "certificate"},
        // A common name is no server name, under an authority or as a pin.
        TrustCase{"AuthorityLeafWithOnlyACommonName", "cn_only", {"ca"}, "localhost", "for another name"},
        TrustCase{"PinWithOnlyACommonName", "pin_cn_only", {"pin_cn_only"}, "localhost", "for another name"},
        // An issuing authority ends the chain without its root; a root takes the issuer the server sends.
        TrustCase{"IssuingAuthorityAlone", "sub_leaf", {"sub_ca"}, "localhost", ""},
        TrustCase{"RootAndTheIssuerTheServerSends", "sub_chain", {"ca"}, "127.0.0.1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The verifier on its own, with no TLS library around it: an issuing authority is an anchor
// because the roots were built so, not because a library set them up for a connection.
TEST(Verifier, IssuingAuthorityIsAnAnchorByItself) {
    TempDir tmp;
    Pki pki = testserver::make_pki(tmp.path(), true);
    auto leaf = parse_certificate(der_of(pki.pem("sub_leaf")));
    ASSERT_TRUE(leaf);
    struct Case {
        const char* extra;
        const char* host;
        int want;
    } cases[] = {
        {"sub_ca", "localhost", X509_V_OK},
        {"sub_ca", "127.0.0.1", X509_V_OK},
        {"sub_ca", "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
        {"ca", "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},  // the issuer was not sent
    };
    for (const auto& c : cases) {
        TlsPeer peer{make_tls_config({}, {der_of(pki.pem(c.extra))}), c.host};
        EXPECT_EQ(verify_server_chain(leaf.get(), nullptr, peer), c.want) << c.extra << " " << c.host;
    }
}

// Handshakes on any thread read the roots; none may change them.
TEST(Verifier, HandshakesLeaveTheRootsAsBuilt) {
    TempDir tmp;
    Pki pki = testserver::make_pki(tmp.path(), true);
    Server server(pki, "sub_leaf");
    replace_extra_certificates({der_of(pki.pem("sub_ca"))});
    auto config = build_tls_config();
    X509_STORE* roots = config->roots.get();
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(roots));
    const int objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(roots));
    for (int i = 0; i < 2; ++i) {
        auto answer = get_version(server.base("localhost"));
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
    }
    EXPECT_EQ(build_tls_config(), config) << "the handshakes used the same set-up";
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(roots)), flags);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(roots)), objects);
}

TEST(Insecure, TakesAnyCertificate) {
    TempDir tmp;
    Pki pki = testserver::make_pki(tmp.path());
    Server server(pki, "pin_expired");
    replace_extra_certificates({});
    auto answer = get_version(server.base("localhost"), true);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status(), 200);
}

}  // namespace
