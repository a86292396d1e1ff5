#include "engine/serve/home_path.hpp"

#include <cerrno>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostrand {

namespace {

// The account's home folder: of the user named, or of this process's user when `name` is empty.
// Nothing when the system has no such account (or no home for it).
Result<std::optional<std::string>> home_of(const std::string& name) {
    std::vector<char> buf(16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = name.empty() ? ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)
                                    : ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 && rc != ENOENT && rc != ESRCH) return fail_os("cannot read the user database", rc);
        if (found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::optional<std::string>{};
        return std::optional<std::string>(pw.pw_dir);
    }
}

}  // namespace

Result<std::string> expand_home(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    const std::size_t slash = path.find('/');
    const std::string name(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    auto home = OST_TRY(home_of(name));
    if (!home)
        return fail(Error::final_refusal(name.empty() ? fmt::format("{}: this user has no home folder here", path)
                                                      : fmt::format("{}: no user {} on this host", path, name)));
    return *home + std::string(rest);
}

}  // namespace ostrand
