/*
 * Cuts text into lines, finds BEGIN lines among them, gathers the body up to the matching END line
 * and decodes it from Base64. One scanner serves both entry points: the strict one stops at the
 * first fault and reports it, the lenient one drops the fault and keeps what else it can decode.
 * Lines and labels are views into the caller's text, so that text must stay alive during the scan;
 * the sections handed out own their data.
 */
#include "tls/pem.hpp"

#include <array>
#include <optional>

#include "platform/text.hpp"
#include "proto/base64.hpp"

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
        // CR and LF each end a line, so "a\r\nb" gives "a", "" and "b". The extra empty line does
        // no harm: it opens no section and adds nothing to a body.
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The label of a BEGIN line; nothing when the line does not end with exactly five dashes.
std::optional<std::string_view> begin_label(std::string_view line) {
    // The caller must have checked that the line starts with kBegin, since substr throws on a line
    // shorter than that. "-----BEGIN CERTIFICATE-----" leaves "CERTIFICATE-----" here, and
    // "CERTIFICATE" in the end.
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
        // The END line must carry the same label; one with another label is taken as body text.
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
        // The search for the END line has used up the remaining lines, so there is nothing to go
        // on with, even for the lenient reader.
        if (!ended) {
            fault(PemFault::Unterminated);
            return first;
        }
        // Tested only after the END line, so that the lines of an unknown section are passed over
        // as a whole and a missing END is a fault there too.
        if (!known_label(*label)) continue;
        PemSection s;
        s.label = std::string(*label);
        auto der = base64_decode(body, Base64Form::Standard);
        if (!der) {
            fault(PemFault::BadBase64);
            if (stop_on_fault) return first;
            continue;
        }
        s.der = std::move(*der);
        on_section(std::move(s));
    }
    return first;
}

}  // namespace

PemScan read_pem(std::string_view text) {
    PemScan out;
    // Sections decoded before the fault stay in the result, so a caller that needs the whole text
    // must look at `fault` as well.
    out.fault = scan(text, true, [&](PemSection s) { out.sections.push_back(std::move(s)); });
    return out;
}

std::vector<PemSection> read_pem_lenient(std::string_view text) {
    std::vector<PemSection> out;
    (void)scan(text, false, [&](PemSection s) { out.push_back(std::move(s)); });
    return out;
}

}  // namespace ostrand
