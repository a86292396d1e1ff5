#include "platform/state_dir.hpp"

#include <cstdlib>
#include <string_view>

namespace ostrand {

namespace {

std::optional<std::string_view> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

std::optional<std::filesystem::path> state_dir() {
    namespace fs = std::filesystem;
    if (auto x = env_value("XDG_STATE_HOME")) return fs::path(*x) / "ostrand";
    if (auto l = env_value("LOCALAPPDATA")) return fs::path(*l) / "ostrand";
    // The usual Linux default of XDG_STATE_HOME, so remembered state works without any setting.
    if (auto h = env_value("HOME")) return fs::path(*h) / ".local" / "state" / "ostrand";
    return std::nullopt;
}

}  // namespace ostrand
