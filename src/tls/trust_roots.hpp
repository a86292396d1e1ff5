#pragma once
// Where trusted root authorities come from on this system: the bundle files and folders of the
// usual Linux layouts, SSL_CERT_FILE and SSL_CERT_DIR, and the public root set that the
// ca-certificates package keeps as one file per authority. Unreadable or malformed sources are
// skipped silently.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tls/certificate.hpp"

namespace ostrand {

using TrustRoots = std::vector<X509Ptr>;

inline constexpr std::uintmax_t kMaxCaFileBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxFolderEntries = 5000;

// Adds every PEM certificate of one bundle file to `roots`. A file above 8 MiB is not read.
void read_ca_file(TrustRoots& roots, const std::filesystem::path& path);

// Reads, among the first 5000 entries of the folder's listing, the files whose extension is
// exactly "pem", "crt" or "cer". A folder that cannot be listed gives nothing.
void read_ca_folder(TrustRoots& roots, const std::filesystem::path& folder);

// What the system roots are read from; the real values come from the environment.
struct TrustSources {
    std::optional<std::string> ssl_cert_file;  // SSL_CERT_FILE, also when empty
    std::optional<std::string> ssl_cert_dir;   // SSL_CERT_DIR, folders split at ':'
    std::vector<std::filesystem::path> bundle_files;
    std::vector<std::filesystem::path> fallback_folders;  // read only when nothing else gave a root
};

// The bundle files and folders of the usual Linux layouts, with SSL_CERT_FILE and SSL_CERT_DIR.
TrustSources system_trust_sources();

TrustRoots load_trust_roots_from(const TrustSources& sources);

// The system roots from system_trust_sources(), loaded once per process.
const TrustRoots& system_trust_roots();

// The public root authorities that browsers trust for servers, one file each in
// /usr/share/ca-certificates/mozilla; the host's own bundle plays no part in them.
inline constexpr std::string_view kPublicRootsFolder = "/usr/share/ca-certificates/mozilla";
TrustRoots public_roots_from(const std::filesystem::path& folder);

}  // namespace ostrand
