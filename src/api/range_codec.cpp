#include "api/range_codec.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

std::string range_value(std::uint64_t first, std::optional<std::uint64_t> last) {
    return last ? fmt::format("bytes={}-{}", first, *last) : fmt::format("bytes={}-", first);
}

void ask_range(HttpRequest& request, std::uint64_t first, std::optional<std::uint64_t> last,
               const std::optional<std::string>& if_range) {
    request.headers.push_back({"range", range_value(first, last)});
    if (if_range) request.headers.push_back({"if-range", *if_range});
}

std::string content_range_value(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return fmt::format("bytes {}-{}/{}", first, last, total);
}

Result<void> check_content_range(std::string_view host, const HttpResponse& answer, std::uint64_t start,
                                 std::uint64_t end, std::uint64_t size) {
    auto named = answer.header("content-range");
    if (named && end > start && *named == content_range_value(start, end - 1, size)) return {};
    return fail(fmt::format("{} sent another part of the file than was asked for ({})", host,
                            named ? clean_peer_text(*named) : std::string("no Content-Range")),
                Retry::Final);
}

std::string validator_of(const HttpResponse& answer) {
    auto usable = [](const std::optional<std::string>& v) {
        std::string_view t = v ? trim_ascii(*v) : std::string_view();
        return t.size() <= kValidatorMax && valid_header_value(t) ? std::string(t) : std::string();
    };
    std::string etag = usable(answer.header("etag"));
    if (!etag.empty() && !etag.starts_with("W/")) return etag;
    return usable(answer.header("last-modified"));
}

}  // namespace ostrand
