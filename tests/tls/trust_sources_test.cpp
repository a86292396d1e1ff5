// PEM reading and the trust sources: which files and sections count, and their limits.

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"
#include "tls/pem.hpp"
#include "tls/tls_config.hpp"
#include "tls/trust_roots.hpp"
#include "tools/testserver/harness.hpp"

namespace {

using namespace ostrand;
namespace fs = std::filesystem;
using ostrand::testing::slurp;

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the caller reads it.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The body decodes to the three bytes "Man", which is no real certificate: the tests using it
// reach the PEM framing and Base64, not the certificate inside.
const std::string kCert = "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n";

TEST(Pem, SectionsAndFaults) {
    struct Case {
        std::string text;
        // Sections read before a fault still count: a good certificate followed by one with a bad
        // Base64 character gives 1 together with BadBase64. A CRL counts as a section too, while
        // an unknown label adds none and is no fault.
        std::size_t sections;
        PemFault fault;
    } cases[] = {
        {kCert, 1, PemFault::None},
        {kCert + kCert, 2, PemFault::None},
        {"junk\r" + kCert + "more junk\n", 1, PemFault::None},
        {"-----BEGIN CERTIFICATE-----\r\nTW\r\n  Fu  \r\n-----END CERTIFICATE-----\r\n", 1, PemFault::None},
        {"-----BEGIN CERTIFICATE----- \nTWFu\n-----END CERTIFICATE-----\n", 1, PemFault::None},
        // Labels it does not know are skipped without decoding.
        {"-----BEGIN THING-----\n!!!\n-----END THING-----\n" + kCert, 1, PemFault::None},
        {"-----BEGIN X509 CRL-----\nTWFu\n-----END X509 CRL-----\n", 1, PemFault::None},
        {"-----BEGIN CERTIFICATE----\nTWFu\n-----END CERTIFICATE-----\n", 0, PemFault::BadBegin},
        {"-----BEGIN CERTIFICATE------\nTWFu\n-----END CERTIFICATE-----\n", 0, PemFault::BadBegin},
        {"-----BEGIN CERTIFICATE-----\nTWFu\n", 0, PemFault::Unterminated},
        {kCert + "-----BEGIN CERTIFICATE-----\nT!Fu\n-----END CERTIFICATE-----\n", 1, PemFault::BadBase64},
    };
    for (const auto& c : cases) {
        PemScan scan = read_pem(c.text);
        EXPECT_EQ(scan.sections.size(), c.sections) << c.text;
        EXPECT_EQ(scan.fault, c.fault) << c.text;
    }
    EXPECT_EQ(read_pem(kCert).sections.at(0).der, (Der{'M', 'a', 'n'}));
}

// The first text holds three good certificates with a bad BEGIN line and an undecodable body
// between them. Getting 3 shows that the bad BEGIN line, which has no END of its own, does not
// swallow the good certificate after it.
TEST(Pem, LenientReadingSkipsOnlyTheDamagedSection) {
    std::string text = kCert + "-----BEGIN CERTIFICATE----\nxx\n" + kCert +
                       "-----BEGIN CERTIFICATE-----\n***\n-----END CERTIFICATE-----\n" + kCert;
    EXPECT_EQ(read_pem_lenient(text).size(), 3u);
    EXPECT_EQ(read_pem_lenient(kCert + "-----BEGIN CERTIFICATE-----\nTWFu\n").size(), 1u);
}

// Gives each test its own temporary folder and freshly made certificates. The texts of "ca" and
// "localhost" serve as two different certificates, so a count of 2 can come from distinct entries.
class TrustSourceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = testserver::make_pki(tmp_.path() / "pki");
        ca_ = slurp(pki_.pem("ca"));
        other_ = slurp(pki_.pem("localhost"));
    }
    testserver::TempDir tmp_;
    testserver::Pki pki_;
    std::string ca_, other_;
};

TEST_F(TrustSourceFiles, BundleFileLimitIsEightMebibytes) {
    for (std::uintmax_t size : {kMaxCaFileBytes, kMaxCaFileBytes + 1}) {
        std::string text = ca_ + other_;
        // Newlines pad the two certificates to the exact size without changing what the PEM says,
        // so only the length can alter the result. The limit itself is allowed; one byte more
        // drops the whole file, not just its tail.
        text += std::string(size - text.size(), '\n');
        fs::path f = tmp_ / "bundle.pem";
        write(f, text);
        TrustRoots roots;
        read_ca_file(roots, f);
        EXPECT_EQ(roots.size(), size == kMaxCaFileBytes ? 2u : 0u) << size;
    }
}

// The same TrustRoots goes through both calls, so being empty at the end shows that neither the
// binary file nor the missing one added anything.
TEST_F(TrustSourceFiles, DerBundleAndMissingFileGiveNothing) {
    auto der = read_pem(ca_).sections.at(0).der;
    write(tmp_ / "ca.der", std::string(der.begin(), der.end()));
    TrustRoots roots;
    read_ca_file(roots, tmp_ / "ca.der");
    read_ca_file(roots, tmp_ / "absent.pem");
    EXPECT_TRUE(roots.empty());
}

TEST_F(TrustSourceFiles, FolderScanTakesOnlyItsExtensions) {
    fs::path d = tmp_ / "certs";
    fs::create_directories(d);
    // Only a.pem, b.crt and c.cer count. The match is case-sensitive, which rules out d.PEM;
    // ".pem" is a bare name with no extension to std::filesystem, and g.pem.bak ends in .bak. All
    // files hold the same certificate, so 3 also shows that duplicates are not merged.
    for (const char* name : {"a.pem", "b.crt", "c.cer", "d.PEM", "e.der", "f", ".pem", "g.pem.bak"}) write(d / name, ca_);
    TrustRoots roots;
    read_ca_folder(roots, d);
    EXPECT_EQ(roots.size(), 3u);
}

TEST_F(TrustSourceFiles, FolderScanStopsAfterFiveThousandEntries) {
    fs::path d = tmp_ / "many";
    fs::create_directories(d);
    // Every file has an accepted extension and one certificate, so the number of roots equals the
    // number of entries taken before the scan stopped.
    for (int i = 0; i < 6000; ++i) write(d / ("c" + std::to_string(i) + ".pem"), ca_);
    TrustRoots roots;
    read_ca_folder(roots, d);
    EXPECT_EQ(roots.size(), kMaxFolderEntries);
}

TEST_F(TrustSourceFiles, EnvironmentFilesAndFallbackFolders) {
    write(tmp_ / "env.pem", ca_);
    fs::path dir = tmp_ / "dir";
    fs::create_directories(dir);
    write(dir / "one.crt", other_);
    fs::path fallback = tmp_ / "fallback";
    fs::create_directories(fallback);
    write(fallback / "x.pem", ca_);

    // One object is changed step by step, so each case inherits the settings left by the one
    // before.
    ostrand::TrustSources s;
    s.fallback_folders = {fallback};
    EXPECT_EQ(load_trust_roots_from(s).size(), 1u) << "nothing else: the fallback folder";

    s.ssl_cert_file = (tmp_ / "env.pem").string();
    EXPECT_EQ(load_trust_roots_from(s).size(), 1u) << "the file alone, no fallback";

    s.ssl_cert_file.reset();
    // The empty items around the colons and the absent folder must add nothing; both roots come
    // from the one real folder.
    s.ssl_cert_dir = ":" + dir.string() + "::" + (tmp_ / "absent").string();
    // The folder as the system reads it, then by this program's own scan: duplicates stay.
    EXPECT_EQ(load_trust_roots_from(s).size(), 2u);

    // This clears ssl_cert_dir as well, so the fallback folder has to be set again. The single
    // root then comes from there: an empty file name does not turn the fallback off as a real one
    // does.
    s = {};
    s.ssl_cert_file = "";
    s.fallback_folders = {fallback};
    EXPECT_EQ(load_trust_roots_from(s).size(), 1u) << "an empty SSL_CERT_FILE reads nothing";
}

// Only "ca" is left out of the pins. The others keep the order they were given in, and bytes that
// are no certificate are pinned as they are instead of being dropped or failing the whole
// configuration.
TEST_F(TrustSourceFiles, ExtraCertificatesSplitIntoRootsAndPins) {
    auto der = [&](const char* name) { return read_pem(slurp(pki_.pem(name))).sections.at(0).der; };
    Der garbage{0x30, 0x03, 0x01, 0x02, 0x03};
    auto config = make_tls_config({}, {der("pin"), der("ca"), garbage, der("localhost")});
    ASSERT_EQ(config->pinned.size(), 3u);
    EXPECT_EQ(config->pinned[0], der("pin"));
    EXPECT_EQ(config->pinned[1], garbage);
    EXPECT_EQ(config->pinned[2], der("localhost"));
}

}  // namespace
