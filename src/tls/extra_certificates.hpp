#pragma once
// The process-wide list of certificates the user added (the desktop application's file,
// OSTRAND_CA_FILE, --ca-file): written once at start-up, read whenever a TLS set-up is built.

#include <vector>

#include "tls/pem.hpp"

namespace ostrand {

// Replaces the whole list, then drops the cached TLS set-up so the next one sees the new list.
void replace_extra_certificates(std::vector<Der> certificates);

// A copy of the list.
std::vector<Der> extra_certificates();

}  // namespace ostrand
