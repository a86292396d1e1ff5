#pragma once
// The words of `send` to a receive link: reading the link as it was pasted, the scan state as the
// receipt shows it, and the receipt itself.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "receive_link/desktop_upload.hpp"

namespace ostrand {

struct ReceiveLink {
    std::string origin;      // "https://" and the authority
    std::string host;        // where a transfer connects: the authority without its port ("[::1]" keeps its brackets)
    std::string host_label;  // how messages name the server (host_label_of)
    std::string token;
    bool operator==(const ReceiveLink&) const = default;
};

// A link as pasted: white space and straight quote marks around it are dropped, and so are a query,
// a fragment and trailing slashes. Fails with "give the whole link, starting with https://", "this
// is not a link to send files to", or that followed by an example of a receive link.
Result<ReceiveLink> parse_receive_link(std::string_view text);

// "not scanned", "clean", "still checking", "a file was not accepted", or the state as it came.
std::string scan_state_text(std::string_view scan_state);

// The receipt for standard output: "Sent N files (SIZE) to WHO. Scan: STATE.", one line per file
// with its BLAKE3 ("  [not accepted]" after a blocked one) and who was e-mailed a copy. Server
// texts are made safe for a terminal.
std::string receipt_text(const receive_link::Receipt& receipt, std::string_view sent_to);

// True when the scan stopped the submission or any one of its files.
bool receipt_blocked(const receive_link::Receipt& receipt);

}  // namespace ostrand
