// Whom the binary trusts, in real handshakes with the test server: each trust source, pins within
// their names and dates, --insecure, and the checks of the certificate files read at start.

#include <sys/stat.h>

#include "e2e/server_fixture.hpp"
#include "support/test_bytes.hpp"
#include "tls/pem.hpp"

namespace {

using e2e::json;
namespace fs = std::filesystem;
using ostrand::testing::slurp;

class TrustRun : public e2e::ServerRun {
protected:
    void SetUp() override {
        ServerRun::SetUp();
        load();
    }
    void load() { server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}}); }
    void serve(const std::string& cert) {
        start_server(cert);
        load();
    }
    lab::Ran get(std::vector<std::string> extra_args = {}, std::vector<std::string> extra_env = {}) {
        fs::remove_all(dl());
        std::vector<std::string> args = {"get", link(), dl().string(), "--quiet"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return run_plain(args, extra_env);
    }
    void expect_arrived(const lab::Ran& r, const std::string& what) {
        EXPECT_EQ(r.rc, 0) << what << ": " << r.err;
        EXPECT_EQ(slurp(dl() / "f.txt"), "hi") << what;
    }
    void expect_certificate_refused(const lab::Ran& r, const std::string& reason, const std::string& what) {
        EXPECT_EQ(r.rc, 1) << what;
        EXPECT_TRUE(r.err.starts_with("ostrand: error: 127.0.0.1:" + std::to_string(server_->port()) +
                                  "'s certificate could not be verified (")) << what << ": " << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << what << ": " << r.err;
        // Advice to add --ca-file only where none was given: one given that does not vouch says so.
        const bool given = what == "a pin one byte off" || what == "another name" || what == "not yet valid";
        const std::string vouch =
            "The certificates you added (in Ostrand Desktop's settings, OSTRAND_CA_FILE or --ca-file) do not vouch "
            "for it either.\n";
        if (given) EXPECT_TRUE(r.err.ends_with(vouch)) << r.err;
        else EXPECT_TRUE(r.err.ends_with("add that certificate with --ca-file.\n") || r.err.ends_with(vouch)) << r.err;
        EXPECT_EQ(r.err.find("SSL peer certificate or SSH remote key was not OK"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dl() / "f.txt"));
    }
    fs::path desktop_file() const { return tmp_ / "config" / "ostrand-desktop" / "trusted-certificates.pem"; }
};

TEST_F(TrustRun, EachTrustSource) {
    expect_certificate_refused(get(), "comes from an authority this computer does not trust", "no trust");

    std::string ca = pki_.pem("ca").string();
    expect_arrived(get({"--ca-file", ca}), "--ca-file");
    expect_arrived(get({}, {"OSTRAND_CA_FILE=" + (tmp_ / "pki").string() + "/localhost.pem::" + ca}), "OSTRAND_CA_FILE");
    expect_arrived(get({}, {"SSL_CERT_FILE=" + ca}), "SSL_CERT_FILE");
    fs::path dir = tmp_ / "certdir";
    fs::create_directories(dir);
    fs::copy_file(ca, dir / "company.crt");
    expect_arrived(get({}, {"SSL_CERT_DIR=" + (tmp_ / "nothing").string() + ":" + dir.string()}), "SSL_CERT_DIR");

    write(desktop_file(), slurp(pki_.pem("ca")));
    ::chmod(desktop_file().c_str(), 0600);
    expect_arrived(get(), "desktop file");
    ::chmod(desktop_file().c_str(), 0620);
    expect_certificate_refused(get(), "an authority this computer does not trust", "a desktop file others can write");
}

TEST_F(TrustRun, PinsHoldOnlyForTheirNamesAndDates) {
    serve("pin");
    expect_arrived(get({"--ca-file", pki_.pem("pin").string()}), "pin");
    fs::path off = tmp_ / "pin-off.pem";
    {
        std::string text = slurp(pki_.pem("pin"));
        auto der = ostrand::read_pem(text).sections.at(0).der;
        der[der.size() - 3] ^= 1;
        write(off, std::string(der.begin(), der.end()));  // as DER
    }
    expect_certificate_refused(get({"--ca-file", off.string()}), "certificate", "a pin one byte off");

    serve("pin_other");
    expect_certificate_refused(get({"--ca-file", pki_.pem("pin_other").string()}), "is for another name", "another name");

    serve("pin_future");
    expect_certificate_refused(get({"--ca-file", pki_.pem("pin_future").string()}), "is not valid yet", "not yet valid");

    // An expired certificate cannot be named by the user; from the desktop file it counts as a pin.
    serve("pin_expired");
    write(desktop_file(), slurp(pki_.pem("pin_expired")));
    ::chmod(desktop_file().c_str(), 0600);
    expect_certificate_refused(get(), "expired", "expired pin");

    expect_arrived(get({"--insecure"}), "--insecure takes anything");
}

TEST_F(TrustRun, CertificateFilesAreCheckedBeforeAnyCommand) {
    std::string pin = slurp(pki_.pem("pin"));
    std::string many;
    for (int i = 0; i < 51; ++i) many += pin;
    struct Case {
        std::string name;
        std::string text;
        std::string sentence;
    } cases[] = {
        {"with-key.pem", pin + slurp(pki_.key("pin")), "This holds a private key. Add only the certificate, never its key."},
        {"damaged.pem", "-----BEGIN CERTIFICATE-----\nTWFu\n",
         "The certificate text is damaged. Copy it again, from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----."},
        {"notes.txt", "nothing here", "This is not a certificate. Use a .pem, .crt or .cer file."},
        {"many.pem", many, "This file holds more than 50 certificates."},
        {"seq.der", std::string("\x30\x01\x00", 3),
         "This is not a certificate Ostrand can read. Ask your IT team for the CA certificate in PEM or DER form."},
        {"old.pem", slurp(pki_.pem("expired")), "The certificate for localhost has expired. Ask your IT team for the current one."},
    };
    for (const auto& c : cases) {
        fs::path p = tmp_ / c.name;
        write(p, c.text);
        for (auto how : {0, 1}) {
            auto r = how == 0 ? run_plain({"--ca-file", p.string(), "spaces"})
                              : run_plain({"keygen"}, {"OSTRAND_CA_FILE=" + p.string()});
            EXPECT_EQ(r.rc, 1) << c.name;
            EXPECT_EQ(r.out, "") << "the command never ran";
            EXPECT_EQ(r.err, "ostrand: error: " + p.string() + ": " + c.sentence + "\n");
        }
    }
    auto r = run_plain({"--ca-file", (tmp_ / "absent.pem").string(), "keygen"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrand: error: could not read " + (tmp_ / "absent.pem").string() +
                         ": No such file or directory (os error 2)\n");
}

}  // namespace
