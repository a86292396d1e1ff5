#include "server_transfer/vocab/named_source.hpp"

#include <string>

#include "engine/data/tree_list.hpp"
#include "platform/text.hpp"
#include "proto/peer_name.hpp"

namespace ostrand {

std::optional<std::filesystem::path> resolve_named_source(const std::vector<std::filesystem::path>& sources,
                                                          std::string_view path) {
    auto slash = path.find('/');
    std::string_view head = path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    std::vector<std::string_view> parts;
    if (slash != std::string_view::npos) {
        std::size_t start = 0;
        for (;;) {
            auto next = rest.find('/', start);
            parts.push_back(rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
            if (next == std::string_view::npos) break;
            start = next + 1;
        }
    }
    for (auto p : parts)
        if (!is_plain_peer_name(p)) return std::nullopt;
    for (const auto& s : sources) {
        auto name = final_component(s);
        if (!name || lossy_utf8(*name) != head) continue;
        std::filesystem::path out = s;
        for (auto p : parts) out /= std::string(p);
        return out;
    }
    return std::nullopt;
}

}  // namespace ostrand
