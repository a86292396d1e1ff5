#include "proto/base64.hpp"

#include <fmt/format.h>

namespace ostrand {

namespace {

std::string_view alphabet(Base64Form form) {
    return form == Base64Form::UrlUnpadded ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int sextet(char c, Base64Form form) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const std::string_view a = alphabet(form);
    if (c == a[62]) return 62;
    if (c == a[63]) return 63;
    return -1;
}

// The standard form's padding taken off the end; false when it leaves a length no padding fits.
bool strip_padding(std::string_view& text) {
    std::size_t pad = 0;
    while (!text.empty() && text.back() == '=' && pad < 2) {
        text.remove_suffix(1);
        ++pad;
    }
    return pad == 0 || (text.size() + pad) % 4 == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form) {
    if (form == Base64Form::Standard && !strip_padding(text)) return fail("invalid length");
    if (text.size() % 4 == 1) return fail("invalid length");
    std::vector<std::uint8_t> out;
    out.reserve(3 * ((text.size() + 3) / 4));
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = sextet(text[i], form);
        if (v < 0) {
            if (text[i] == '=' && form == Base64Form::UrlUnpadded)
                return failf("padding at offset {} (this form has none)", i);
            return failf("invalid symbol at offset {}", i);
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // PEM writers differ in what they leave in the last symbol's spare bits; a ticket has one
    // spelling only.
    if (form == Base64Form::UrlUnpadded && bits > 0 && acc != 0)
        return failf("invalid last symbol at offset {}", text.size() - 1);
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
    const std::string_view a = alphabet(form);
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += a[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += a[(acc << (6 - bits)) & 63];
    if (form == Base64Form::Standard) out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

}  // namespace ostrand
