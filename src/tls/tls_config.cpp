#include "tls/tls_config.hpp"

#include <ctime>

#include <arpa/inet.h>

#include <openssl/x509v3.h>

namespace ostrand {

namespace {

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A certificate names its server in its alternative names; a common name that looks like a host
// name says nothing.
constexpr unsigned kNameFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// The failures by which the standard check says it found no trusted issuer: only these fall
// through to the pins.
bool unknown_issuer(int err) {
    return err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// A pinned certificate stands in for the chain, never for its own names and dates.
int check_pin(const X509* cert, const TlsPeer& peer) {
    if (is_ip_literal(peer.host)) {
        if (X509_check_ip_asc(const_cast<X509*>(cert), peer.host.c_str(), 0) != 1)
            return X509_V_ERR_IP_ADDRESS_MISMATCH;
    } else if (X509_check_host(const_cast<X509*>(cert), peer.host.data(), peer.host.size(), kNameFlags, nullptr) != 1) {
        return X509_V_ERR_HOSTNAME_MISMATCH;
    }
    auto from = not_before_seconds(cert);
    if (!from) return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    auto until = not_after_seconds(cert);
    if (!until) return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (now < *from) return X509_V_ERR_CERT_NOT_YET_VALID;
    if (now > *until) return X509_V_ERR_CERT_HAS_EXPIRED;
    return X509_V_OK;
}

// The TLS library's context carries the library's own store, which the HTTPS library may set up
// as it likes; the chain is judged against the program's roots in a context of its own.
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
    const auto& peer = *static_cast<const TlsPeer*>(arg);
    int err = verify_server_chain(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx), peer);
    X509_STORE_CTX_set_error(ctx, err);
    if (err != X509_V_OK) peer.refused = err;
    return err == X509_V_OK ? 1 : 0;
}

}  // namespace

int verify_server_chain(X509* leaf, STACK_OF(X509)* sent, const TlsPeer& peer) {
    if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), peer.config->roots.get(), leaf, sent) != 1) return X509_V_ERR_OUT_OF_MEM;
    X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (is_ip_literal(peer.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, peer.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, peer.host.c_str(), peer.host.size());
        X509_VERIFY_PARAM_set_hostflags(param, kNameFlags);
    }
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);

    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    int err = X509_STORE_CTX_get_error(ctx.get());
    if (!unknown_issuer(err)) return err;

    Der der = certificate_der(leaf);
    for (const auto& pin : peer.config->pinned) {
        if (pin == der) return check_pin(leaf, peer);
    }
    return err;
}

std::shared_ptr<const TlsConfig> make_tls_config(const std::vector<const X509*>& roots, const std::vector<Der>& extra) {
    auto config = std::make_shared<TlsConfig>();
    config->roots = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509StoreFree{});
    // An issuing authority the user added ends a chain as a root does, without the root above it.
    X509_STORE_set_flags(config->roots.get(), X509_V_FLAG_PARTIAL_CHAIN);
    for (const X509* r : roots) X509_STORE_add_cert(config->roots.get(), const_cast<X509*>(r));
    for (const auto& der : extra) {
        auto cert = parse_certificate(der);
        // An authority that cannot become an anchor is dropped: it is then neither a root nor a pin.
        if (cert && is_authority(cert.get())) X509_STORE_add_cert(config->roots.get(), cert.get());
        else config->pinned.push_back(der);
    }
    return config;
}

bool prepare_client_context(SSL_CTX* ctx, const TlsPeer* peer) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
    if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1)
        return false;
    if (SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1)
        return false;
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return false;
    if (peer == nullptr) return true;
    SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<TlsPeer*>(peer));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return true;
}

}  // namespace ostrand
