#pragma once
// The one judgement both HTTPS download roads give a 206 to a piece's request, and the words for
// a server whose copy of a file is shorter than it lists. A Content-Range naming another range than
// was asked is passing (asked again within the road's tries), as a body past the range or of wrong
// bytes is; a Content-Range naming another size than listed, an answer that says no byte of the
// range is there (416), or a body that keeps ending at one offset is the server's lasting fault,
// final, said once.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// `answer` carries bytes [start, end) of `name`, listed at `size` bytes, as its Content-Range says:
// one naming another size fails, final, with "{host} lists {name} at {size} bytes, but its copy is
// {total} bytes; it was not fetched whole"; one naming another range fails as check_content_range words
// it, passing.
Result<void> check_range_answer(std::string_view host, std::string_view name, const HttpResponse& answer,
                                std::uint64_t start, std::uint64_t end, std::uint64_t size);

// "{host} keeps ending {name} at {reached} of the {size} it lists; it was not fetched whole".
std::string sent_short_text(std::string_view host, std::string_view name, std::uint64_t reached, std::uint64_t size);

// "{host} lists {name} at {size}, but its copy is shorter; it was not fetched whole".
std::string shorter_than_listed_text(std::string_view host, std::string_view name, std::uint64_t size);

}  // namespace ostrand
