#pragma once
// The extra certificates the user trusts besides the system's: the desktop application's file,
// the files OSTRAND_CA_FILE names (split at ':'), and each --ca-file, read and checked into the
// list the TLS set-up reads. Files the user names are checked strictly and the first problem is
// the error; the desktop file never causes an error and counts only when it is the user's own and
// no one else can write it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "platform/error.hpp"
#include "tls/pem.hpp"

namespace ostrand {

inline constexpr std::size_t kMaxCertificatesPerFile = 50;

// ${XDG_CONFIG_HOME:-~/.config}/ostrand-desktop/trusted-certificates.pem; nothing without a home.
std::optional<std::filesystem::path> desktop_certificates_path();

struct CertificateSources {
    std::optional<std::filesystem::path> desktop_file;
    std::vector<std::string> user_files;  // OSTRAND_CA_FILE's pieces, then each --ca-file
    std::int64_t now = 0;                 // seconds since 1970-01-01 UTC
};

// The certificates, in order: the desktop file's, then each user file's.
Result<std::vector<Der>> collect_trusted_certificates(const CertificateSources& sources);

// Reads every source (the desktop file, OSTRAND_CA_FILE, then `ca_files`) as of now and stores
// the list for the TLS set-up.
Result<void> load_trusted_certificates(const std::vector<std::string>& ca_files);

// The subject's first common name when it is text, else the whole name on one line
// ("O=Example, C=DE").
std::string name_display_text(const X509_NAME* name);

}  // namespace ostrand
