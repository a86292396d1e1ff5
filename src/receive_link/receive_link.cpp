#include "receive_link/receive_link.hpp"

#include <fmt/format.h>

#include "api/host_label.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "receive_link/limits.hpp"

namespace ostrand {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kNotALink = "this is not a link to send files to";

}  // namespace

Result<ReceiveLink> parse_receive_link(std::string_view text) {
    std::string_view t = trim_unicode(text);
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
    constexpr std::string_view scheme = "https://";
    if (!t.starts_with(scheme)) return fail("give the whole link, starting with https://");
    t.remove_prefix(scheme.size());
    t = t.substr(0, t.find_first_of("?#"));

    auto slash = t.find('/');
    if (slash == std::string_view::npos) return fail(std::string(kNotALink));
    std::string_view authority = t.substr(0, slash);
    if (authority.empty()) return fail(std::string(kNotALink));
    for (char c : authority)
        if (!ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']')
            return fail(std::string(kNotALink));

    std::string_view path = t.substr(slash + 1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string_view token = path.starts_with("send/") ? path.substr(5) : std::string_view();
    bool good = !token.empty();
    for (char c : token) good = good && (ascii_alnum(c) || c == '-' || c == '_');
    if (!good)
        return fail(std::string(kNotALink) + "; it should look like https://files.example.org/send/\u2026");

    ReceiveLink link;
    link.origin = std::string(scheme) + std::string(authority);
    std::string_view host = authority;
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < host.size() &&
        host.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos)
        host = host.substr(0, colon);
    link.host = std::string(host);
    link.host_label = host_label_of(authority);
    link.token = std::string(token);
    return link;
}

std::string scan_state_text(std::string_view scan_state) {
    if (scan_state.empty() || scan_state == "notScanned") return "not scanned";
    if (scan_state == "clean") return "clean";
    if (scan_state == "pending" || scan_state == "scanning") return "still checking";
    if (scan_state == "blocked") return "a file was not accepted";
    return clean_peer_text(scan_state);
}

std::string receipt_text(const receive_link::Receipt& receipt, std::string_view sent_to) {
    std::size_t n = receipt.files.size();
    std::string out = fmt::format("Sent {} file{} ({}) to {}. Scan: {}.\n", n, n == 1 ? "" : "s",
                                  receive_link::format_link_size(receipt.bytes), sent_to,
                                  scan_state_text(receipt.scan_state));
    for (const auto& f : receipt.files)
        out += fmt::format("  {}  {}  blake3:{}{}\n", clean_peer_text(f.path), receive_link::format_link_size(f.bytes),
                           clean_peer_text(f.checksum), f.scan_result == "blocked" ? "  [not accepted]" : "");
    if (receipt.emailed_to) out += "A receipt was emailed to " + clean_peer_text(*receipt.emailed_to) + ".\n";
    return out;
}

bool receipt_blocked(const receive_link::Receipt& receipt) {
    if (receipt.scan_state == "blocked") return true;
    for (const auto& f : receipt.files)
        if (f.scan_result == "blocked") return true;
    return false;
}

}  // namespace ostrand
