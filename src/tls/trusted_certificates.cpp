#include "tls/trusted_certificates.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <openssl/objects.h>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "tls/certificate.hpp"
#include "tls/extra_certificates.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

std::string asn1_text(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

bool text_kind(int type) {
    switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING: return true;
    default: return false;
    }
}

std::string utf16be_text(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t u = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            char32_t lo = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        append_utf8(out, u);
    }
    return out;
}

std::string value_text(const ASN1_STRING* s) {
    int type = ASN1_STRING_type(s);
    std::string raw = asn1_text(s);
    if (text_kind(type)) return lossy_utf8(raw);
    if (type == V_ASN1_BMPSTRING) return utf16be_text(raw);
    std::string hex;
    for (unsigned char b : raw) hex += fmt::format("{:02X}", b);
    return hex;
}

std::string key_text(const ASN1_OBJECT* obj) {
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : std::string("?");
}

Result<std::string> read_user_file(const std::string& shown, const fs::path& path) {
    auto f = open_read(path);
    if (!f) return std::unexpected(Error::msg("could not read " + shown).caused_by(std::move(f).error()));
    auto text = read_whole(*f);
    if (!text) return std::unexpected(Error::msg("could not read " + shown).caused_by(std::move(text).error()));
    return std::move(*text);
}

// The desktop file's certificates, read leniently: any problem only leaves certificates out.
std::vector<Der> desktop_certificates(const fs::path& path) {
    auto f = open_read(path);
    if (!f) return {};
    auto meta = file_meta(*f);
    if (!meta || !meta->regular || !owned_by_current_user(*meta) || (meta->mode & 022) != 0) return {};
    auto text = read_whole(*f);
    if (!text) return {};
    std::vector<Der> out;
    for (auto& s : read_pem_lenient(*text))
        if (s.label == "CERTIFICATE") out.push_back(std::move(s.der));
    return out;
}

Result<std::vector<Der>> user_certificates(const std::string& given, std::int64_t now) {
    std::string shown = lossy_utf8(given);
    auto problem = [&](std::string_view sentence) { return fail(shown + ": " + std::string(sentence)); };
    std::string bytes = OST_TRY(read_user_file(shown, fs::path(given)));
    if (bytes.find("PRIVATE KEY") != std::string::npos)
        return problem("This holds a private key. Add only the certificate, never its key.");
    std::vector<Der> certs;
    if (bytes.find("-----BEGIN") != std::string::npos) {
        PemScan scan = read_pem(bytes);
        if (scan.fault != PemFault::None)
            return problem(
                "The certificate text is damaged. Copy it again, from -----BEGIN CERTIFICATE----- to "
                "-----END CERTIFICATE-----.");
        for (auto& s : scan.sections)
            if (s.label == "CERTIFICATE") certs.push_back(std::move(s.der));
    } else if (!bytes.empty() && static_cast<unsigned char>(bytes.front()) == 0x30) {
        certs.emplace_back(bytes.begin(), bytes.end());
    }
    if (certs.empty()) return problem("This is not a certificate. Use a .pem, .crt or .cer file.");
    if (certs.size() > kMaxCertificatesPerFile)
        return problem(fmt::format("This file holds more than {} certificates.", kMaxCertificatesPerFile));
    for (const auto& der : certs) {
        auto cert = parse_certificate(der);
        auto until = cert ? not_after_seconds(cert.get()) : std::nullopt;
        if (!cert || !until)
            return problem(
                "This is not a certificate Ostrand can read. Ask your IT team for the CA certificate in PEM or DER "
                "form.");
        if (*until < now)
            return problem("The certificate for " + clean_peer_text(name_display_text(X509_get_subject_name(cert.get()))) +
                           " has expired. Ask your IT team for the current one.");
    }
    return certs;
}

}  // namespace

std::optional<fs::path> desktop_certificates_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::nullopt;
        base = fs::path(home) / ".config";
    }
    return base / "ostrand-desktop" / "trusted-certificates.pem";
}


Result<std::vector<Der>> collect_trusted_certificates(const CertificateSources& sources) {
    std::vector<Der> out;
    if (sources.desktop_file) out = desktop_certificates(*sources.desktop_file);
    for (const auto& f : sources.user_files) {
        auto certs = OST_TRY(user_certificates(f, sources.now));
        for (auto& c : certs) out.push_back(std::move(c));
    }
    return out;
}

Result<void> load_trusted_certificates(const std::vector<std::string>& ca_files) {
    CertificateSources sources;
    sources.desktop_file = desktop_certificates_path();
    if (const char* env = std::getenv("OSTRAND_CA_FILE")) sources.user_files = split_colon_list(env);
    sources.user_files.insert(sources.user_files.end(), ca_files.begin(), ca_files.end());
    std::time_t now = std::time(nullptr);
    sources.now = now > 0 ? static_cast<std::int64_t>(now) : 0;
    auto certs = OST_TRY(collect_trusted_certificates(sources));
    replace_extra_certificates(std::move(certs));
    return {};
}

std::string name_display_text(const X509_NAME* name) {
    int cn = X509_NAME_get_index_by_NID(const_cast<X509_NAME*>(name), NID_commonName, -1);
    if (cn >= 0) {
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, cn));
        int type = ASN1_STRING_type(v);
        std::string raw = asn1_text(v);
        if ((type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING ||
             type == V_ASN1_NUMERICSTRING) &&
            valid_utf8(raw))
            return raw;
    }
    std::string out;
    int last_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(e);
        if (i > 0) out += set == last_set ? " + " : ", ";
        last_set = set;
        out += key_text(X509_NAME_ENTRY_get_object(e)) + "=" + value_text(X509_NAME_ENTRY_get_data(e));
    }
    return out;
}

}  // namespace ostrand
