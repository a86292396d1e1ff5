#include "tls/pem.hpp"

#include <array>
#include <optional>

#include "platform/text.hpp"

namespace ostrand {

namespace {

constexpr std::array<std::string_view, 8> kKnownLabels = {
    "CERTIFICATE",    "PUBLIC KEY", "RSA PRIVATE KEY",     "PRIVATE KEY",
    "EC PRIVATE KEY", "X509 CRL",   "CERTIFICATE REQUEST", "ECHCONFIG",
};

bool known_label(std::string_view label) {
    for (auto k : kKnownLabels)
        if (k == label) return true;
    return false;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The label of a BEGIN line; nothing when the line does not end with exactly five dashes.
std::optional<std::string_view> begin_label(std::string_view line) {
    std::string_view rest = line.substr(kBegin.size());
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.size() < kDashes.size() || !rest.ends_with(kDashes)) return std::nullopt;
    rest.remove_suffix(kDashes.size());
    if (rest.ends_with('-')) return std::nullopt;  // more than five
    return rest;
}

// Hands each decoded section to `on_section`; returns the first fault. A faulty section ends the
// reading when `stop_on_fault`, else reading goes on after the line where the fault was found.
template <class OnSection>
PemFault scan(std::string_view text, bool stop_on_fault, OnSection&& on_section) {
    auto lines = split_lines(text);
    std::size_t i = 0;
    PemFault first = PemFault::None;
    auto fault = [&](PemFault f) {
        if (first == PemFault::None) first = f;
    };
    while (i < lines.size()) {
        std::string_view line = lines[i++];
        if (!line.starts_with(kBegin)) continue;
        auto label = begin_label(line);
        if (!label) {
            fault(PemFault::BadBegin);
            if (stop_on_fault) return first;
            continue;
        }
        std::string end_line = "-----END " + std::string(*label) + "-----";
        std::string body;
        bool ended = false;
        while (i < lines.size()) {
            std::string_view l = trim_ascii(lines[i++]);
            if (l == end_line) {
                ended = true;
                break;
            }
            body += l;
        }
        if (!ended) {
            fault(PemFault::Unterminated);
            return first;
        }
        if (!known_label(*label)) continue;
        PemSection s;
        s.label = std::string(*label);
        if (!base64_decode(body, s.der)) {
            fault(PemFault::BadBase64);
            if (stop_on_fault) return first;
            continue;
        }
        on_section(std::move(s));
    }
    return first;
}

}  // namespace

bool base64_decode(std::string_view text, Der& out) {
    out.clear();
    std::size_t pad = 0;
    while (!text.empty() && text.back() == '=' && pad < 2) {
        text.remove_suffix(1);
        ++pad;
    }
    if (pad > 0 && (text.size() + pad) % 4 != 0) return false;
    if (text.size() % 4 == 1) return false;
    std::uint32_t acc = 0;
    int bits = 0;
    out.reserve(text.size() * 3 / 4);
    for (char c : text) {
        int v = base64_value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

PemScan read_pem(std::string_view text) {
    PemScan out;
    out.fault = scan(text, true, [&](PemSection s) { out.sections.push_back(std::move(s)); });
    return out;
}

std::vector<PemSection> read_pem_lenient(std::string_view text) {
    std::vector<PemSection> out;
    (void)scan(text, false, [&](PemSection s) { out.push_back(std::move(s)); });
    return out;
}

}  // namespace ostrand
