#pragma once
// PEM text (RFC 7468 sections between -----BEGIN and -----END lines) read into DER sections.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {

using Der = std::vector<std::uint8_t>;

struct PemSection {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
    Der der;
};

enum class PemFault : std::uint8_t {
    None,
    BadBegin,      // a BEGIN line that does not end with five dashes
    Unterminated,  // the text ends inside a section
    BadBase64,     // a section of a known label whose Base64 does not decode
};

struct PemScan {
    // Decoded sections of the labels the reader knows, in text order; sections of other labels
    // are left out without being decoded.
    std::vector<PemSection> sections;
    PemFault fault = PemFault::None;  // the first fault, at which reading stopped
};

// Lines end at CR or LF. Outside a section lines are ignored; "-----BEGIN LABEL-----" opens one,
// whose lines (trimmed) are Base64 up to "-----END LABEL-----".
PemScan read_pem(std::string_view text);

// The same, but a faulty section is only skipped and reading goes on after the line where the
// fault was found.
std::vector<PemSection> read_pem_lenient(std::string_view text);

}  // namespace ostrand
