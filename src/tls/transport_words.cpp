/*
 * Chooses one sentence for a failed transfer, going from the most exact source to the vaguest:
 * first the verifier's own result, then the library's code, and for some codes the detail text or
 * the system's errno. The sentences speak of "it" and "its", so they read properly only where the
 * server has already been named. Codes without a sentence of their own keep their number in the
 * text, so that they can still be told apart.
 */
#include "tls/transport_words.hpp"

#include <cerrno>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

namespace ostrand {

namespace {

// The first run of digits in `text`.
std::string_view first_number(std::string_view text) {
    // "transfer closed with 1234 bytes remaining to read" gives "1234"; text without digits gives
    // an empty view. The result points into `text` and lives no longer than it does.
    const auto at = text.find_first_of("0123456789");
    if (at == std::string_view::npos) return {};
    const auto end = text.find_first_not_of("0123456789", at);
    return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

std::string connect_words(std::string_view detail, int os_errno) {
    // Either source is enough: with os_errno 0, a detail holding "Connection refused" still gives
    // this answer. The tests run in order, so a refusal wins over an unreachable network when the
    // two sources disagree. The search is case-sensitive.
    if (os_errno == ECONNREFUSED || detail.find("refused") != std::string_view::npos)
        return "nothing answered at its address (connection refused)";
    if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH || detail.find("unreachable") != std::string_view::npos)
        return "its network cannot be reached from here";
    // A timeout is recognised by errno alone; the detail text is not searched for it.
    if (os_errno == ETIMEDOUT) return "it did not answer in time (timed out)";
    return "no connection to it could be made";
}

}  // namespace

std::string certificate_words(int result) {
    // Results that come to the same thing for the user share a sentence. The self-signed cases and
    // the missing-issuer cases are the ones the verifier compares with the pins first, so when it
    // reports one of them no pin matched either.
    switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "its certificate is self-signed, and no authority this computer trusts vouches for it";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "its certificate comes from an authority this computer does not trust";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "its certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "its certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "its certificate is for another name";
    case X509_V_ERR_CERT_REVOKED: return "its certificate was revoked";
    case X509_V_ERR_INVALID_PURPOSE: return "its certificate is not one for a server";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_INVALID_CA: return "its certificate's chain does not hold together";
    // The raw number is kept for looking up: a result of 1 reads "(check 1 failed)". X509_V_OK
    // would land here as well, so callers must test for it first.
    default: return fmt::format("its certificate could not be verified (check {} failed)", result);
    }
}

bool certificate_failure(int code, int refused) {
    // Must stay in step with transport_words: both conditions here are the ones under which it
    // answers with a sentence about the certificate.
    return refused != X509_V_OK || code == CURLE_PEER_FAILED_VERIFICATION;
}

std::string transport_words(int code, std::string_view detail, int refused, int os_errno) {
    // The verifier knows the exact reason, where the library's code can only say that the
    // connection failed. Since it outranks `code`, `refused` must belong to the transfer being
    // described and not to an earlier one.
    if (refused != X509_V_OK) return certificate_words(refused);
    switch (code) {
    case CURLE_OK: return "the connection closed without an answer";
    case CURLE_PEER_FAILED_VERIFICATION:
        // Reached only when the verifier recorded no refusal, so the detail text is all there is
        // to tell a wrong name from other failures.
        return detail.find("name") != std::string_view::npos ? "its certificate is for another name"
                                                             : "its certificate could not be verified";
    case CURLE_COULDNT_RESOLVE_HOST: return "its name was not found (no such host, or no name service)";
    case CURLE_COULDNT_RESOLVE_PROXY: return "the proxy's name was not found";
    case CURLE_COULDNT_CONNECT: return connect_words(detail, os_errno);
    case CURLE_OPERATION_TIMEDOUT: return "no answer came in time (timed out)";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER: return "a secure connection with it could not be set up";
    case CURLE_GOT_NOTHING: return "it closed the connection without answering";
    case CURLE_SEND_ERROR: return "the connection broke while the request went out";
    case CURLE_RECV_ERROR: return "the connection broke while the answer came in";
    case CURLE_PARTIAL_FILE: {
        // The count is quoted from the detail as digits, never converted, so no size can overflow;
        // a detail without a number gets the plainer sentence.
        const std::string_view left = first_number(detail);
        return left.empty() ? std::string("the connection closed before the answer's end")
                            : fmt::format("the connection closed with {} bytes of the answer still to come", left);
    }
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "its HTTP/2 stream broke";
    case CURLE_WEIRD_SERVER_REPLY: return "what came back was no HTTP answer";
    case CURLE_BAD_CONTENT_ENCODING: return "the answer's encoding could not be read";
    case CURLE_ABORTED_BY_CALLBACK: return "it was stopped";
    case CURLE_WRITE_ERROR: return "the answer could not be taken in";
    case CURLE_READ_ERROR: return "the body being sent could not be read";
    case CURLE_OUT_OF_MEMORY: return "this computer ran out of memory";
    default: return fmt::format("the connection failed (HTTPS library error {})", code);
    }
}

}  // namespace ostrand
