#pragma once
// The HOST:PORT a test program is pointed at, in the form its sockets take.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ostrand::tools {

inline std::optional<sockaddr_in> parse_ipv4_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
    try {
        const int port = std::stoi(text.substr(colon + 1));
        if (port < 0 || port > 65535) return std::nullopt;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return a;
}

}  // namespace ostrand::tools
