#pragma once
// The server wire's one form of a part of a file, for every road that asks for or sends one: the
// Range a request asks with (and the If-Range that pins it to a version), the Content-Range a
// request or an answer names, the check that an answer's bytes are the ones asked for, with its
// refusal, and the version of a file an answer names (its validator).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// A validator longer than this is no header a part file's record keeps.
inline constexpr std::size_t kValidatorMax = 256;

// "bytes=FIRST-LAST", or "bytes=FIRST-" to the end without `last`.
std::string range_value(std::uint64_t first, std::optional<std::uint64_t> last);

// `request` asks for bytes FIRST to LAST (to the end without `last`), under the version `if_range`
// names (sent as If-Range) when given.
void ask_range(HttpRequest& request, std::uint64_t first, std::optional<std::uint64_t> last,
               const std::optional<std::string>& if_range = std::nullopt);

// "bytes FIRST-LAST/TOTAL".
std::string content_range_value(std::uint64_t first, std::uint64_t last, std::uint64_t total);

// A 206's bytes land at the offsets asked for, so its Content-Range must name exactly bytes
// [start, end) of a file of `size` bytes; any other is refused, final, as "{host} sent another
// part of the file than was asked for (its Content-Range, or "no Content-Range")".
Result<void> check_content_range(std::string_view host, const HttpResponse& answer, std::uint64_t start,
                                 std::uint64_t end, std::uint64_t size);

// The version of the file an answer comes from, as If-Range takes it back: a strong ETag, else
// Last-Modified; "" when it gives neither in a form a request (and a record) can carry.
std::string validator_of(const HttpResponse& answer);

}  // namespace ostrand
