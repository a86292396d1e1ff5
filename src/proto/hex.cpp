/*
 * Turns bytes into hex text and back, for byte strings of any length and for 32-byte keys. Both
 * decoders refuse an odd length first, because decode_into walks the text in pairs and would pass
 * over a lone last digit. They also size the output before that call, as it is given only a bare
 * pointer.
 */
#include "proto/hex.hpp"

namespace ostrand {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return out;
}

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes into out (text.size() / 2 bytes); false on a bad digit.
bool decode_into(std::string_view text, std::uint8_t* out) {
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = digit_value(text[i]);
        int lo = digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "3A" gives hi 3 and lo 10, so the byte is 48 + 10 = 58.
        out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2) return fail("hex string has an odd length");
    std::vector<std::uint8_t> out(text.size() / 2);
    if (!decode_into(text, out.data())) return fail("bad hex digit");
    return out;
}

Result<Key32> key_from_hex(std::string_view text) {
    if (text.size() % 2) return fail("hex string has an odd length");
    Key32 key;
    // decode_into writes half as many bytes as the text has digits, so only 64 digits may reach
    // the 32 bytes of the key.
    if (text.size() != 64) {
        // Still report a bad digit before the length, as decoding comes first.
        for (char c : text)
            if (digit_value(c) < 0) return fail("bad hex digit");
        return failf("key must be {} hex digits, got {}", 64, text.size());
    }
    if (!decode_into(text, key.data())) return fail("bad hex digit");
    return key;
}

}  // namespace ostrand
