/*
 * Collects trust anchors from PEM files and folders into one list. Files and folders that cannot
 * be read are passed over silently, so an empty list is a possible result and not an error. The
 * folder readers hand their files to read_ca_file, which takes each certificate from a parse cache
 * shared by the whole process. The list is not cleared of duplicates: a certificate found in two
 * files is in it twice, as two handles on the same parsed object.
 */
#include "tls/trust_roots.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/text.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// A variable set to nothing comes back as an empty string, distinct from one that is unset.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool certificate_extension(const fs::path& name) {
    std::string n = name.filename().string();
    auto dot = n.rfind('.');
    // "ca.crt" passes; "ca", a bare ".pem" and "ca.PEM" do not, nor does a hashed name such as
    // "1a2b3c4d.0", which only read_every_file takes in.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = n.substr(dot + 1);
    return ext == "pem" || ext == "crt" || ext == "cer";
}

// Every file among the first entries of the folder, as the system loader reads a hashed folder.
void read_every_file(TrustRoots& roots, const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::size_t seen = 0;
    // Entries that are skipped count towards the limit too, so it bounds the work done in a huge
    // folder and not just the files read.
    for (; it != fs::directory_iterator() && seen < kMaxFolderEntries; it.increment(ec), ++seen) {
        if (ec) break;
        if (it->is_regular_file(ec)) read_ca_file(roots, it->path());
    }
}

// The system bundle and the public root set hold mostly the same certificates: each is parsed once.
X509Ptr parse_root(const Der& der) {
    static std::mutex mutex;
    static std::unordered_map<std::string, X509Ptr> parsed;
    std::lock_guard lock(mutex);
    std::string key(der.begin(), der.end());
    auto it = parsed.find(key);
    // A failed parse is stored as a null entry, so bytes that are no certificate are not tried
    // again either.
    if (it == parsed.end()) it = parsed.emplace(std::move(key), parse_certificate(der)).first;
    if (!it->second) return nullptr;
    // The cache keeps its own reference and the returned handle needs another; without this one,
    // releasing the handle would free the certificate under the cache.
    X509_up_ref(it->second.get());
    return X509Ptr(it->second.get());
}

}  // namespace

void read_ca_file(TrustRoots& roots, const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // The size is checked before anything is read, so an oversized file never reaches memory; one
    // of exactly kMaxCaFileBytes is still read.
    if (ec || size > kMaxCaFileBytes) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    // Read leniently, so that one damaged section does not cost the other certificates of a
    // bundle.
    for (auto& section : read_pem_lenient(text)) {
        if (section.label != "CERTIFICATE") continue;
        if (auto cert = parse_root(section.der)) roots.push_back(std::move(cert));
    }
}

void read_ca_folder(TrustRoots& roots, const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::size_t seen = 0;
    for (; it != fs::directory_iterator() && seen < kMaxFolderEntries; it.increment(ec), ++seen) {
        if (ec) break;
        if (certificate_extension(it->path())) read_ca_file(roots, it->path());
    }
}

TrustSources system_trust_sources() {
    TrustSources s;
    s.ssl_cert_file = env("SSL_CERT_FILE");
    s.ssl_cert_dir = env("SSL_CERT_DIR");
    s.bundle_files = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                      "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
                      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"};
    s.fallback_folders = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
    return s;
}

TrustRoots load_trust_roots_from(const TrustSources& sources) {
    TrustRoots roots;
    if (sources.ssl_cert_file) read_ca_file(roots, *sources.ssl_cert_file);
    // The bundles are read even when SSL_CERT_FILE gave certificates: the variable adds to them
    // and does not replace them.
    for (const auto& f : sources.bundle_files) read_ca_file(roots, f);

    std::vector<fs::path> dirs;
    if (sources.ssl_cert_dir)
        for (auto& d : split_colon_list(*sources.ssl_cert_dir)) dirs.emplace_back(std::move(d));
    bool any_dir = false;
    for (const auto& d : dirs) {
        std::error_code ec;
        any_dir = any_dir || fs::is_directory(d, ec);
    }
    // Where another system keeps a store of its own, these variables stand in for it; here they
    // name the file (read above) and folders read the way the system's own loader reads them.
    if (any_dir)
        for (const auto& d : dirs) read_every_file(roots, d);

    for (const auto& d : dirs) read_ca_folder(roots, d);
    // Tried only when nothing above gave a single certificate.
    if (roots.empty())
        for (const auto& d : sources.fallback_folders) read_ca_folder(roots, d);
    return roots;
}

const TrustRoots& system_trust_roots() {
    // Loaded on the first call, with concurrent first callers waiting for it. Later changes to the
    // environment or the files go unseen, and the reference stays good until the program exits.
    static const TrustRoots roots = load_trust_roots_from(system_trust_sources());
    return roots;
}

TrustRoots public_roots_from(const fs::path& folder) {
    TrustRoots roots;
    read_ca_folder(roots, folder);
    return roots;
}

}  // namespace ostrand
