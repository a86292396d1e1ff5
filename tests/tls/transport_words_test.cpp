/*
 * Checks, without opening a connection, how a failed transfer is put into words. Each row of one
 * table gives a curl result code, curl's error text and OpenSSL's verify result. transport_words
 * turns the three into a sentence, while certificate_failure judges from the code and the verify
 * result alone whether the certificate was to blame. The rows share no state, so their order does
 * not matter.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "tls/transport_words.hpp"

namespace ostrand {
namespace {

// The HTTPS library's codes and texts, and the verifier's reasons, become the program's sentences:
// never the library's own words, and the numbers that matter kept.
TEST(TransportWords, TheLibrarysCodesInOurSentences) {
    struct Case {
        // A code with no sentence of its own is shown by its number: CURLE_UNSUPPORTED_PROTOCOL is
        // 1, hence "HTTPS library error 1" in the last row.
        int code;
        // The text can change the sentence for one code: CURLE_COULDNT_CONNECT says "connection
        // refused" only if curl's text does, and a cut transfer names its 748576 bytes only if
        // they are found here.
        const char* detail;
        // With CURLE_SSL_CONNECT_ERROR this value decides: an expired certificate makes it a
        // certificate failure, X509_V_OK leaves it a failed setup. CURLE_PEER_FAILED_VERIFICATION
        // counts as one even with X509_V_OK, as when the name does not match.
        int refused;
        const char* words;
        bool certificate;
    } cases[] = {
        {CURLE_PARTIAL_FILE, "transfer closed with 748576 bytes remaining to read", X509_V_OK,
         "the connection closed with 748576 bytes of the answer still to come", false},
        {CURLE_PARTIAL_FILE, "", X509_V_OK, "the connection closed before the answer's end", false},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1: Connection refused", X509_V_OK,
         "nothing answered at its address (connection refused)", false},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
         X509_V_OK, "no connection to it could be made", false},
        {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nosuch.invalid", X509_V_OK,
         "its name was not found (no such host, or no name service)", false},
        {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 3000 milliseconds", X509_V_OK,
         "no answer came in time (timed out)", false},
        {CURLE_GOT_NOTHING, "Empty reply from server", X509_V_OK, "it closed the connection without answering", false},
        {CURLE_RECV_ERROR, "Connection reset by peer", X509_V_OK, "the connection broke while the answer came in", false},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "its certificate is self-signed, and no authority this computer trusts vouches for it", true},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "its certificate comes from an authority this computer does not trust",
         true},
        {CURLE_SSL_CONNECT_ERROR, "", X509_V_ERR_CERT_HAS_EXPIRED, "its certificate has expired", true},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL: no alternative certificate subject name matches target host name",
         X509_V_OK, "its certificate is for another name", true},
        {CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", X509_V_OK,
         "a secure connection with it could not be set up", false},
        {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"gopher\" not supported", X509_V_OK,
         "the connection failed (HTTPS library error 1)", false},
    };
    for (const auto& c : cases) {
        const std::string words = transport_words(c.code, c.detail, c.refused);
        EXPECT_EQ(words, c.words) << c.detail;
        EXPECT_EQ(certificate_failure(c.code, c.refused), c.certificate) << c.detail;
        // The exact comparison above already pins the sentence, so this fails by itself only when
        // a row's expected words contain the library's text.
        EXPECT_EQ(words.find("SSL"), std::string::npos) << words;
    }
}

}  // namespace
}  // namespace ostrand
