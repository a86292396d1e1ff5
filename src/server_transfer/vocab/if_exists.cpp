#include "server_transfer/vocab/if_exists.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "api/package_link.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"

namespace ostrand {

Result<IfExists> resolve_if_exists_mode(std::optional<IfExists> option) {
    if (option) return *option;
    const char* raw = std::getenv("OSTRAND_IF_EXISTS");
    if (raw == nullptr || !valid_utf8(raw)) return IfExists::replace;
    std::string_view v = trim_unicode(raw);
    if (v.empty() || v == "replace") return IfExists::replace;
    if (v == "ask") return IfExists::ask;
    if (v == "compare") return IfExists::compare;
    return failf("OSTRAND_IF_EXISTS={} is not ask, replace or compare", v);
}

std::string describe_file(std::optional<std::uint64_t> size, std::optional<std::string> changed) {
    std::string out;
    if (size) out = format_server_size(*size);
    if (changed) {
        std::string t = *changed;
        if (t.size() >= 17 && t.back() == 'Z') {
            t = t.substr(0, 16);
            for (char& c : t)
                if (c == 'T') c = ' ';
            t += " UTC";
        }
        if (!out.empty()) out += ", ";
        out += "changed " + t;
    }
    return out.empty() ? std::string("not shown") : out;
}

std::string describe_local_file(const std::filesystem::path& path) {
    auto f = open_read(path);
    if (!f) return "not shown";
    auto meta = file_meta(*f);
    if (!meta) return "not shown";
    std::optional<std::string> changed;
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(meta->mtime_sec);
    if (meta->mtime_sec >= 0 && ::gmtime_r(&t, &tm) != nullptr && tm.tm_year + 1900 < 10000)
        changed = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
    return describe_file(meta->size, changed);
}

std::string clash_row(std::string_view label, std::string_view description, bool indented) {
    return fmt::format("{}{:<14}{}", indented ? "    " : "  ", label, description);
}

ReplaceAnswer replace_answer_of(std::string_view line) {
    std::string v = lower_ascii(trim_unicode(line));
    if (v == "replace" || v == "yes" || v == "y" || v == "r") return ReplaceAnswer::Replace;
    if (v == "compare" || v == "c") return ReplaceAnswer::Compare;
    return ReplaceAnswer::Keep;
}

}  // namespace ostrand
