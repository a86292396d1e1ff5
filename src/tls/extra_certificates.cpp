#include "tls/extra_certificates.hpp"

#include <mutex>
#include <shared_mutex>

#include "tls/tls_config.hpp"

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

}  // namespace ostrand
