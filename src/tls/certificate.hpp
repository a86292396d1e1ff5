#pragma once
// X.509 certificates as this program holds them: DER bytes, parsed with OpenSSL when needed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/x509.h>

#include "tls/pem.hpp"

namespace ostrand {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// The certificate in `der` (all of it); nothing when it does not parse.
X509Ptr parse_certificate(std::span<const std::uint8_t> der);

Der certificate_der(const X509* cert);

// A certificate authority: exactly one basic-constraints extension, and it says CA.
bool is_authority(const X509* cert);

// notBefore and notAfter as seconds since 1970-01-01 UTC; nothing when a date cannot be read.
std::optional<std::int64_t> not_before_seconds(const X509* cert);
std::optional<std::int64_t> not_after_seconds(const X509* cert);

}  // namespace ostrand
