/*
 * Sorts a 206 answer into accepted, failed for good, or failed for now, and builds the messages
 * for copies shorter than listed. The Content-Range is first parsed strictly, to catch a copy of
 * another size. Whatever that parse or comparison doesn't settle goes on to check_content_range,
 * whose failures are marked for another try.
 */
#include "server_transfer/roads/range_answer.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "api/package_link.hpp"
#include "api/range_codec.hpp"

namespace ostrand {

namespace {

// "bytes FIRST-LAST/TOTAL" read; none when it is not that.
struct NamedRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

// The whole text must be digits: an empty string, a sign, trailing characters or a value past 64
// bits gives none, so a total of "*" does too.
std::optional<std::uint64_t> number(std::string_view digits) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::optional<NamedRange> named_range(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    // A slash before the dash would make the length taken for `last` below wrap around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = number(value.substr(0, dash));
    auto last = number(value.substr(dash + 1, slash - dash - 1));
    auto total = number(value.substr(slash + 1));
    // `last` is inclusive, so it must stay below the total; this also keeps the total above zero,
    // which check_range_answer relies on when it subtracts 1.
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return NamedRange{*first, *last, *total};
}

}  // namespace

Result<void> check_range_answer(std::string_view host, std::string_view name, const HttpResponse& answer,
                                std::uint64_t start, std::uint64_t end, std::uint64_t size) {
    // With 1000 bytes listed and [800, 1000) asked, "bytes 800-899/900" fails for good, since
    // min(1000, 900) - 1 is 899; "bytes 700-899/900" starts elsewhere and is left to
    // check_content_range.
    const auto named = answer.header("content-range");
    // The range asked for as a copy of another size gives it: from the start asked to the end
    // asked, or to its own end before that.
    if (const auto r = named ? named_range(*named) : std::nullopt;
        r && end > start && r->total != size && r->first == start && r->last == std::min(end, r->total) - 1)
        return fail(fmt::format("{} lists {} at {} bytes, but its copy is {} bytes; it was not fetched whole", host, name,
                                size, r->total),
                    Retry::Final);
    if (auto r = check_content_range(host, answer, start, end, size); !r)
        return std::unexpected(std::move(r).error().retry(Retry::Again));
    return {};
}

std::string sent_short_text(std::string_view host, std::string_view name, std::uint64_t reached, std::uint64_t size) {
    return fmt::format("{} keeps ending {} at {} of the {} it lists; it was not fetched whole", host, name,
                       format_server_size(reached), format_server_size(size));
}

std::string shorter_than_listed_text(std::string_view host, std::string_view name, std::uint64_t size) {
    // No actual size is given, since the caller that gets a 416 reads none from the answer.
    return fmt::format("{} lists {} at {}, but its copy is shorter; it was not fetched whole", host, name,
                       format_server_size(size));
}

}  // namespace ostrand
