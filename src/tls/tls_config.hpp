#pragma once
// The TLS client set-up of every HTTPS client: TLS 1.2 and 1.3 only, the program's trust roots
// (system roots, the public root set, the user's extra authorities) and its certificate verifier,
// which also accepts a server presenting exactly one of the user's extra certificates that are not
// authorities (a pin), within that certificate's own names and dates. Names are checked against
// the subject's alternative names only, never its common name. A set-up's roots are never changed
// once built, since every handshake on every thread reads them; the process-wide one is kept beside
// the extra list it is built from (tls/extra_certificates.hpp).

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "tls/certificate.hpp"

namespace ostrand {

struct TlsConfig {
    // Never null; may hold no anchor at all. Every certificate in it is an anchor, an issuing
    // authority as much as a root. Only the verifier reads it: it is never handed to a TLS context.
    std::shared_ptr<X509_STORE> roots;
    std::vector<Der> pinned;  // extra certificates that are not authorities, in list order
};

// A set-up from the given parts, for callers that want other roots than the system's.
std::shared_ptr<const TlsConfig> make_tls_config(const std::vector<const X509*>& roots,
                                                 const std::vector<Der>& extra);

// What one connection's verifier checks the far end against. Must outlive the handshake.
struct TlsPeer {
    std::shared_ptr<const TlsConfig> config;
    std::string host;  // the host name or address the client connects to, without brackets
    // Why the verifier last refused this peer's certificate (an X509_V_ERR value); X509_V_OK when
    // it has not. Written by the thread doing the handshake.
    mutable int refused = X509_V_OK;
};

// Puts the protocol versions, cipher suites and key-exchange groups on a client context; with a
// peer, also the verifier (without one, no certificate is checked).
bool prepare_client_context(SSL_CTX* ctx, const TlsPeer* peer);

// The verifier's decision on the server's certificate `leaf` with the other certificates it sent
// (may be null) for `peer`; X509_V_OK when accepted, else the OpenSSL reason.
int verify_server_chain(X509* leaf, STACK_OF(X509)* sent, const TlsPeer& peer);

}  // namespace ostrand
