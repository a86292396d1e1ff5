#pragma once
// What was wrong with a text the JSON layer could not read, in plain words for a user: the layer's
// own texts ("invalid value: integer `-1`, expected u64 at line 1 column 38") are for the peers
// and logs that speak it, not for someone told that a server's answer made no sense.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "proto/json.hpp"

namespace ostrand::json {

// `error` (a reading error of the JSON layer for `text`) said plainly, naming the member it stood
// at when one can be told: "its "total" is -1, where a count belongs", "it stops in the middle",
// "it nests deeper than 128 levels". Another text comes back as "it is not well-formed JSON".
std::string plain_reading_error(std::string_view text, std::string_view error);

// A server's answer read as T, as from_json reads it; a failure is said in plain words.
template <class T>
Result<T> from_answer(std::string_view text) {
    auto read = from_json<T>(text);
    if (!read) return std::unexpected(Error::msg(plain_reading_error(text, read.error().chain_text())));
    return read;
}

}  // namespace ostrand::json
