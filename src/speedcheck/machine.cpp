#include "speedcheck/machine.hpp"

#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/processors.hpp"
#include "platform/text.hpp"
#include "speedcheck/cpu.hpp"

namespace ostrand::speedcheck {

std::filesystem::path Machine::system_path(std::string_view absolute) const {
    while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
    return root / std::filesystem::path(absolute);
}

Machine this_machine() {
    Machine m;
    m.logical_processors = [] { return ::ostrand::logical_processors(); };
    m.env = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr || !valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    m.processor_test = [](std::uint32_t threads, std::chrono::nanoseconds run) { return processor_test(threads, run); };
    return m;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    auto f = open_read(path);
    if (!f) return std::nullopt;
    auto text = read_whole(*f);
    if (!text || !valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool path_exists(const std::filesystem::path& path) { return path_meta(path).has_value(); }

}  // namespace ostrand::speedcheck
