#pragma once
// The ticket calls that carry one file in pieces: an upload's create, its parts and its finish, and
// the ranges the HTTPS tail sends or fetches beside the direct route. Each call brings its own
// time-out; a piece's body is the sender's to attach (ranged_send).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// The POST that opens an upload of `size` bytes, or finds it again by its `fingerprint`; a
// single-file ticket's upload names no `path`.
HttpRequest upload_create_request(const ApiClient& api, const Ticket& t, std::string fingerprint,
                                  std::optional<std::string> path, std::uint64_t size);
// The PUT of part `n` of upload `id_segment` (one encoded path segment), with the part's BLAKE3 in
// hex.
HttpRequest upload_part_request(const ApiClient& api, const Ticket& t, std::string_view id_segment, std::uint64_t n,
                                std::string_view checksum_hex);
// The POST that closes upload `id_segment` with the whole file's BLAKE3 in hex.
HttpRequest upload_finish_request(const ApiClient& api, const Ticket& t, std::string_view id_segment,
                                  std::string checksum_hex);

// The PUT of bytes [start, end) of a file of `size` bytes beside the direct route on `lane`.
HttpRequest tail_range_put_request(const ApiClient& api, const Ticket& t, std::string lane, std::uint64_t start,
                                   std::uint64_t end, std::uint64_t size);
// The GET of bytes [start, end) of file `name` beside the direct route on `lane`, tied to the
// version the route receives: `bytes` long, modified at `modified` (0 when not known).
HttpRequest tail_range_get_request(const ApiClient& api, const Ticket& t, std::string_view name, std::uint64_t start,
                                   std::uint64_t end, std::string lane, std::uint64_t bytes, std::int64_t modified);

}  // namespace ostrand
