/*
 * Turns an error from the JSON reader into a plain clause about the text, such as: its "bytes" is
 * a text, where a count belongs. The position at the end of the message is cut off and turned into
 * an offset, and the input is searched backwards from there for the member concerned. The rest of
 * the message is then matched by its opening words, so the wording here must stay in step with
 * what the reader produces. Names and values quoted from the input or message go through
 * clean_peer_text first.
 */
#include "proto/json_words.hpp"

#include <cstdint>
#include <optional>

#include "platform/decimal.hpp"
#include "proto/peer_text.hpp"

namespace ostrand::json {

namespace {

// The offset that " at line L column C" at the end of `error` names in `text`, and `error` without it.
std::optional<std::size_t> error_offset(std::string_view text, std::string_view& error) {
    // Searches from the end, since the message may itself quote input that contains the same
    // words.
    const auto at = error.rfind(" at line ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view where = error.substr(at + 9);
    // Shortened before the numbers are parsed, so the caller gets the bare message even when no
    // offset comes back.
    error = error.substr(0, at);
    const auto col = where.find(" column ");
    if (col == std::string_view::npos) return std::nullopt;
    auto line = parse_decimal(where.substr(0, col));
    auto column = parse_decimal(where.substr(col + 8));
    if (!line || !column || *line == 0) return std::nullopt;
    std::size_t pos = 0;
    for (std::uint64_t l = 1; l < *line && pos < text.size(); ++pos)
        if (text[pos] == '\n') ++l;
    return std::min<std::size_t>(pos + *column, text.size());
}

// The name of the member whose value stands at `end` in `text`: the string before the last ':'
// there, when that is one.
std::string member_at(std::string_view text, std::size_t end) {
    std::size_t colon = text.substr(0, end).rfind(':');
    if (colon == std::string_view::npos) return {};
    // A colon at offset 0 would make colon - 1 wrap around, hence the special case.
    std::size_t close = text.find_last_not_of(" \t\r\n", colon == 0 ? 0 : colon - 1);
    // A quote at offset 0 has no room for an opening one before it, and close - 1 below would
    // wrap.
    if (close == std::string_view::npos || text[close] != '"' || close == 0) return {};
    std::size_t open = text.rfind('"', close - 1);
    // The distance counts one quote, so names of up to 64 bytes pass and longer ones are dropped.
    if (open == std::string_view::npos || close - open > 65) return {};
    return clean_peer_text(text.substr(open + 1, close - open - 1));
}

// The thing between the first pair of backticks (or quotes) in `s`.
std::string quoted(std::string_view s) {
    auto a = s.find_first_of("`\"");
    if (a == std::string_view::npos) return {};
    // Closes with the same character that opened, so a double quote inside backticks is kept as
    // content.
    auto b = s.find(s[a], a + 1);
    if (b == std::string_view::npos) return {};
    return clean_peer_text(s.substr(a + 1, b - a - 1));
}

// What a type the layer expected is, in words.
std::string expected_words(std::string_view e) {
    if (e == "u8" || e == "u16" || e == "u32" || e == "u64" || e == "usize") return "a count";
    if (e.starts_with("i")) return "a whole number";
    if (e == "f64" || e == "f32") return "a number";
    if (e == "a string") return "a text";
    if (e == "a boolean") return "true or false";
    if (e.starts_with("struct") || e == "a map") return "an object";
    if (e == "a sequence" || e.starts_with("a tuple")) return "a list";
    return "something else";
}

// What a value the layer found is, in words.
std::string found_words(std::string_view f) {
    if (f.starts_with("integer") || f.starts_with("floating point")) return quoted(f);
    if (f.starts_with("string")) return "a text";
    if (f.starts_with("boolean")) return quoted(f);
    if (f == "null" || f == "unit value") return "null";
    if (f == "map") return "an object";
    if (f == "sequence") return "a list";
    return "a value";
}

std::string what_was_wrong(std::string_view e, const std::string& member) {
    const std::string its = member.empty() ? "a value in it" : "its \"" + member + "\"";
    if (e.starts_with("invalid type: ") || e.starts_with("invalid value: ")) {
        // Takes the last match because the found value, quoted ahead of it, could contain these
        // words too.
        const auto comma = e.rfind(", expected ");
        if (comma != std::string_view::npos) {
            std::string_view got = e.substr(e.find(':') + 2, comma - e.find(':') - 2);
            std::string_view want = e.substr(comma + 11);
            return its + " is " + found_words(got) + ", where " + expected_words(want) + " belongs";
        }
    }
    // The name comes from the message, not from member: a missing field has no place in the text.
    if (e.starts_with("missing field")) return "it has no \"" + quoted(e) + "\"";
    if (e.starts_with("duplicate field")) return "it gives \"" + quoted(e) + "\" twice";
    if (e.starts_with("unknown variant")) return "it names a kind this version does not know (\"" + quoted(e) + "\")";
    if (e.starts_with("invalid length"))
        return (member.empty() ? std::string("it") : its) + " is a list of the wrong length";
    if (e.starts_with("EOF while parsing")) return "it stops in the middle";
    if (e == "trailing characters") return "something more follows its end";
    if (e == "recursion limit exceeded") return "it nests deeper than 128 levels";
    if (e == "number out of range") return its + " is a number too large to hold";
    // Any message not matched above ends here, including one whose wording has changed.
    return "it is not well-formed JSON";
}

}  // namespace

std::string plain_reading_error(std::string_view text, std::string_view error) {
    // Must run before what_was_wrong, which compares some messages whole and needs the position
    // already removed from error.
    const auto end = error_offset(text, error);
    const std::string member = end ? member_at(text, *end) : std::string();
    return what_was_wrong(error, member);
}

}  // namespace ostrand::json
