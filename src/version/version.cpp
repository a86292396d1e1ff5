#include "version/version.hpp"


namespace ostrand {

namespace {

enum class Support { Current, SecurityFixesOnly, Ended };

struct SupportEntry {
    std::string_view series_prefix;
    std::optional<std::string_view> until;
    Support status;
};

constexpr SupportEntry support_table[] = {
    {"2.", std::nullopt, Support::Current},
    {"1.", "2026-10-31", Support::Ended},
};

std::string_view status_name(Support s) {
    switch (s) {
        case Support::Current: return "Current";
        case Support::SecurityFixesOnly: return "Security fixes only";
        case Support::Ended: break;
    }
    return "Ended";
}

}  // namespace

std::string long_version_text_for(const BuildVersion& v) {
    std::string version = v.release + v.suffix;
    std::string head = version_with_commit(v);
    auto number = parse_version(version);
    if (!number || number->major == 0) return head;

    Support status = Support::Ended;
    std::optional<std::string_view> until;
    for (const auto& row : support_table) {
        if (version.starts_with(row.series_prefix)) {
            status = row.status;
            until = row.until;
            break;
        }
    }
    std::string line;
    if (status != Support::Ended) {
        line = until ? "Support: " + std::string(status_name(status)) + ", until " + std::string(*until) + "."
                     : "Support: " + std::string(status_name(status)) + ".";
    } else {
        line = until ? "Support ended " + std::string(*until) + ". Upgrade to Ostrand 2.x."
                     : "Support has ended. Upgrade to Ostrand 2.x.";
    }
    return head + "\n" + line;
}

const std::string& long_version_text() {
    static const std::string text = long_version_text_for(build_version());
    return text;
}

}  // namespace ostrand
