#include "tls/extra_certificates.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "tls/trust_roots.hpp"

namespace ostrand {

namespace {

std::shared_mutex& list_lock() {
    static std::shared_mutex m;
    return m;
}
std::vector<Der>& list() {
    static std::vector<Der> l;
    return l;
}

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const TlsConfig>& cached() {
    static std::shared_ptr<const TlsConfig> c;
    return c;
}

void drop_cached_tls_config() {
    std::lock_guard lock(cache_mutex());
    cached().reset();
}

}  // namespace

void replace_extra_certificates(std::vector<Der> certificates) {
    {
        std::unique_lock lock(list_lock());
        list() = std::move(certificates);
    }
    // Never both locks at once: building a set-up holds the cache lock while it reads the list.
    drop_cached_tls_config();
}

std::vector<Der> extra_certificates() {
    std::shared_lock lock(list_lock());
    return list();
}

std::shared_ptr<const TlsConfig> build_tls_config() {
    std::lock_guard lock(cache_mutex());
    if (cached()) return cached();
    std::vector<Der> extra = extra_certificates();
    static const TrustRoots public_roots = public_roots_from(std::string(kPublicRootsFolder));
    std::vector<const X509*> roots;
    for (const auto& r : system_trust_roots()) roots.push_back(r.get());
    for (const auto& r : public_roots) roots.push_back(r.get());
    cached() = make_tls_config(roots, extra);
    return cached();
}

}  // namespace ostrand
