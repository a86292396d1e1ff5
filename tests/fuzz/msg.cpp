// Control-message decoding: strict reader, stream reader, and a write/read round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/msg.hpp"

using namespace ostrand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = decode_msg_json(text);
    auto p = parse_msg(text);
    // Both readers must agree on what is a message; every other outcome of parse_msg counts as a
    // refusal.
    if (m.has_value() != (p.outcome == MsgParse::Outcome::Message)) __builtin_trap();
    if (m) {
        std::string again = encode_msg_json(*m);
        auto back = decode_msg_json(again);
        // Compares the two encodings, not the input, which may be spaced or ordered differently
        // and still be valid.
        if (!back || encode_msg_json(*back) != again) __builtin_trap();
        (void)peer_error_text(*m);
    }
    (void)tidy_error_chain(text);
    return 0;
}
