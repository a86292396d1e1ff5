#include "api/host_label.hpp"

namespace ostrand {

std::string host_label_of(std::string_view address) {
    // Any scheme's: a mistaken http:// address is named by its server as well.
    if (auto scheme = address.find("://"); scheme != std::string_view::npos && address.find_first_of("/?#") > scheme)
        address.remove_prefix(scheme + 3);
    std::string_view authority = address.substr(0, address.find_first_of("/?#"));
    // A user's name before '@' is no part of the server's.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    constexpr std::string_view usual_port = ":443";
    const bool bracketed_end = !authority.empty() && authority.back() == ']';
    if (!bracketed_end && authority.size() > usual_port.size() && authority.ends_with(usual_port)) {
        const std::string_view host = authority.substr(0, authority.size() - usual_port.size());
        // "::443" is an IPv6 literal's last group, not a port: only a host without a bare ':' or one in brackets.
        if (host.back() == ']' || host.find(':') == std::string_view::npos) authority = host;
    }
    return std::string(authority);
}

}  // namespace ostrand
