// The extra trusted certificates read at start: the checks of user-given files in their order,
// the lenient desktop file, and how certificates are named in messages.

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "support/test_bytes.hpp"
#include "tls/certificate.hpp"
#include "tls/trusted_certificates.hpp"
#include "tools/testserver/harness.hpp"

namespace {

using namespace ostrand;
namespace fs = std::filesystem;
using ostrand::testing::slurp;

class Certificates : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = testserver::make_pki(tmp_ / "pki");
        ca_ = slurp(pki_.pem("ca"));
        pin_ = slurp(pki_.pem("pin"));
        now_ = static_cast<std::int64_t>(std::time(nullptr));
    }
    fs::path write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        fs::path p = tmp_ / name;
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    Result<std::vector<Der>> collect(std::vector<std::string> files, std::optional<fs::path> desktop = {}) {
        return collect_trusted_certificates({desktop, std::move(files), now_});
    }
    // A self-signed certificate with this subject (kept in its order) and these dates, as PEM.
    std::string made(const std::string& subject, const std::string& from, const std::string& until) {
        std::ofstream(tmp_ / "made.cnf") << "[ca]\ndefault_ca = c\n[c]\ndatabase = made.idx\nnew_certs_dir = made.out\n"
                                            "serial = made.srl\ndefault_md = sha256\npolicy = p\n[p]\n"
                                            "organizationName = optional\ncountryName = optional\n"
                                            "[req]\ndistinguished_name = dn\n[dn]\n";
        std::ofstream(tmp_ / "made.idx");
        std::ofstream(tmp_ / "made.srl") << "2000\n";
        fs::create_directories(tmp_ / "made.out");
        std::string cmd = "cd " + tmp_.path().string() +
                          " && export OPENSSL_CONF=/dev/null && openssl req -new -config made.cnf -newkey ec "
                          "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout made.key -subj '" + subject +
                          "' -out made.csr >/dev/null 2>&1 && openssl ca -batch -config made.cnf -selfsign "
                          "-keyfile made.key -in made.csr -out made.pem -startdate " + from + " -enddate " + until +
                          " -notext -preserveDN >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return slurp(tmp_ / "made.pem");
    }

    testserver::TempDir tmp_;
    testserver::Pki pki_;
    std::string ca_, pin_;
    std::int64_t now_ = 0;
};

TEST_F(Certificates, UserFilesPassTheChecksInOrder) {
    std::string key = slurp(pki_.key("pin"));
    std::string cert_pem = ca_;
    auto der = read_pem(ca_).sections.at(0).der;
    std::string fifty, fifty_one;
    for (int i = 0; i < 50; ++i) fifty += pin_;
    fifty_one = fifty + pin_;

    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: accepted
        std::size_t count = 0;
    } cases[] = {
        {"ca.pem", ca_, "", 1},
        {"two.pem", ca_ + "junk between\n" + pin_, "", 2},
        {"ca.der", std::string(der.begin(), der.end()), "", 1},
        {"fifty.pem", fifty, "", 50},
        {"with-key.pem", ca_ + key, "This holds a private key. Add only the certificate, never its key."},
        {"word.txt", "a PRIVATE KEY somewhere", "This holds a private key. Add only the certificate, never its key."},
        {"no-end.pem", "-----BEGIN CERTIFICATE-----\nTWFu\n",
         "The certificate text is damaged. Copy it again, from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----."},
        {"bad-begin.pem", ca_ + "-----BEGIN CERTIFICATE----\n",
         "The certificate text is damaged. Copy it again, from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----."},
        {"crl.pem", "-----BEGIN X509 CRL-----\nTWFu\n-----END X509 CRL-----\n", "This is not a certificate. Use a .pem, .crt or .cer file."},
        {"text.txt", "hello", "This is not a certificate. Use a .pem, .crt or .cer file."},
        {"empty.pem", "", "This is not a certificate. Use a .pem, .crt or .cer file."},
        {"fifty-one.pem", fifty_one, "This file holds more than 50 certificates."},
        {"seq.der", std::string("\x30\x03\x02\x01\x01", 5),
         "This is not a certificate Ostrand can read. Ask your IT team for the CA certificate in PEM or DER form."},
        {"expired.pem", slurp(pki_.pem("pin_expired")), "The certificate for localhost has expired. Ask your IT team for the current one."},
        {"future.pem", slurp(pki_.pem("pin_future")), "", 1},
    };
    for (const auto& c : cases) {
        fs::path p = write(c.name, c.text);
        auto r = collect({p.string()});
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain_text();
            EXPECT_EQ(r->size(), c.count) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().chain_text(), p.string() + ": " + c.error);
        }
    }
    auto missing = collect({(tmp_ / "absent.pem").string()});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().chain_text().starts_with("could not read " + (tmp_ / "absent.pem").string() + ": "));
}

TEST_F(Certificates, OrderAndTheFirstFailureStopsEverything) {
    fs::path a = write("a.pem", ca_), b = write("b.pem", pin_), bad = write("bad.pem", "hello");
    auto r = collect({a.string(), b.string(), a.string()});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], (*r)[2]) << "the same file twice gives its certificates twice";
    EXPECT_EQ((*r)[1], read_pem(pin_).sections.at(0).der);
    EXPECT_FALSE(collect({a.string(), bad.string(), (tmp_ / "absent").string()}).has_value());
}

TEST_F(Certificates, DesktopFileIsReadLeniently) {
    std::string damaged = "-----BEGIN CERTIFICATE-----\n***\n-----END CERTIFICATE-----\n";
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += pin_;
    std::string text = ca_ + slurp(pki_.key("pin")) + damaged + slurp(pki_.pem("pin_expired")) + sixty;
    fs::path desktop = write("desktop.pem", text, 0600);
    auto r = collect({}, desktop);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 62u);

    fs::path shared = write("shared.pem", ca_, 0664);
    EXPECT_TRUE(collect({}, shared)->empty()) << "others can write it";
    EXPECT_TRUE(collect({}, tmp_ / "absent.pem")->empty());

    // Its certificates come first.
    fs::path user = write("user.pem", pin_);
    r = collect({user.string()}, write("d2.pem", ca_, 0600));
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], read_pem(ca_).sections.at(0).der);
}

TEST_F(Certificates, NamesInMessages) {
    std::string expired = made("/O=Example/C=DE", "20200101000000Z", "20200201000000Z");
    fs::path p = write("noname.pem", expired);
    auto r = collect({p.string()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(),
              p.string() + ": The certificate for O=Example, C=DE has expired. Ask your IT team for the current one.");

    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corp"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("IT"), -1, -1, -1);
    X509_NAME_add_entry_by_txt(name, "L", V_ASN1_BMPSTRING, reinterpret_cast<const unsigned char*>("\x00\x41\x00\xe9"), 4, -1, 0);
    X509_NAME_add_entry_by_txt(name, "1.2.3.4", V_ASN1_UNIVERSALSTRING, reinterpret_cast<const unsigned char*>("\0\0\0A"), 4, -1, 0);
    EXPECT_EQ(name_display_text(name), "O=Corp + OU=IT, L=A\xC3\xA9, 1.2.3.4=00000041");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corp Root"), -1, -1, 0);
    EXPECT_EQ(name_display_text(name), "Corp Root");
    X509_NAME_free(name);
}

}  // namespace
