#pragma once
// The ticket requests of a package link: one ticket for several of its files ({"paths": [...]})
// or for one file ({"path": ...}), with the wait while the server is busy with other transfers.
// The ticket text that comes back is a secret: it is handed on, never shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/package_link.hpp"
#include "platform/error.hpp"

namespace ostrand {

// {"paths":[...]} and {"path":"..."}: the two ticket request bodies.
std::string package_paths_body(const std::vector<std::string>& server_paths);
std::string package_path_body(std::string_view server_path);

// POST {origin}/api/v1/r/{token}/ticket with `body`. No ticket (not an error) for a 503 without a
// usable Retry-After, and for a 400 or 422 to a body that has "paths". A 503 with Retry-After
// says the busy line to the link's notices and asks again after that wait, until 900 s have
// passed since the first try.
Result<std::optional<std::string>> request_package_ticket(const PackageLink& link, const std::string& body,
                                                          bool has_paths);

// The ticket of one file of the package.
Result<std::optional<std::string>> request_path_ticket(const PackageLink& link, std::string_view server_path);

}  // namespace ostrand
