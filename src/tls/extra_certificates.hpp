#pragma once
// The process-wide list of certificates the user added (the desktop application's file,
// OSTRAND_CA_FILE, --ca-file), written once at start-up, and the TLS set-up of every HTTPS client
// built from it with the system and public roots, kept until the list is replaced.

#include <memory>
#include <vector>

#include "tls/pem.hpp"
#include "tls/tls_config.hpp"

namespace ostrand {

// Replaces the whole list, then drops the kept TLS set-up so the next one sees the new list.
void replace_extra_certificates(std::vector<Der> certificates);

// A copy of the list.
std::vector<Der> extra_certificates();

// The process-wide set-up, built (and kept) on first use from the system roots, the public roots
// and the extra certificates.
std::shared_ptr<const TlsConfig> build_tls_config();

}  // namespace ostrand
