#include "tls/certificate.hpp"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

namespace ostrand {

namespace {

std::optional<std::int64_t> asn1_seconds(const ASN1_TIME* t) {
    if (t == nullptr) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

X509Ptr parse_certificate(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return nullptr;
    if (p != der.data() + der.size()) {
        X509_free(x);
        return nullptr;
    }
    return X509Ptr(x);
}

Der certificate_der(const X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    Der out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

bool is_authority(const X509* cert) {
    int count = 0;
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        const X509_EXTENSION* ext = X509_get_ext(cert, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext))) == NID_basic_constraints) ++count;
    }
    if (count != 1) return false;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    if (bc == nullptr) return false;
    bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

std::optional<std::int64_t> not_before_seconds(const X509* cert) { return asn1_seconds(X509_get0_notBefore(cert)); }
std::optional<std::int64_t> not_after_seconds(const X509* cert) { return asn1_seconds(X509_get0_notAfter(cert)); }

}  // namespace ostrand
