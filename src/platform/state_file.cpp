#include "platform/state_file.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include <signal.h>

#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace ostrand {

namespace fs = std::filesystem;

Result<std::string> read_state_file(const fs::path& path) {
    auto opened = open_read_nofollow(path);
    if (!opened) {
        if (opened.error().os_errno() == ELOOP)
            return failf("refusing a linked state file {}", path.string());
        return fail(std::move(opened).error().context(fmt::format("cannot read {}", path.string()), Retry::Local));
    }
    auto meta = OST_TRY_CTX(file_meta(*opened), fmt::format("cannot read {}", path.string()), Retry::Local);
    if (!meta.regular || !owned_by_current_user(meta))
        return failf("refusing a foreign state file {}", path.string());
    return with_context(read_whole(*opened, kMaxStateFileLen), fmt::format("cannot read {}", path.string()),
                        Retry::Local);
}

namespace {

constexpr std::size_t kTempTagHex = 16;

std::string temp_tag() {
    std::array<std::uint8_t, kTempTagHex / 2> tag{};
    random_bytes(tag);
    std::string unique;
    for (auto b : tag) unique += fmt::format("{:02x}", b);
    return unique;
}

// The writer's pid when `name` is `base`.PID.TAG.tmp.
std::optional<pid_t> temp_writer(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_prefix(base.size());
    name.remove_suffix(4);
    if (name.size() < kTempTagHex + 3 || name.front() != '.' || name[name.size() - kTempTagHex - 1] != '.')
        return std::nullopt;
    std::string_view tag = name.substr(name.size() - kTempTagHex);
    if (tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    std::string_view digits = name.substr(1, name.size() - kTempTagHex - 2);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

void remove_dead_writers_temps(const fs::path& path) {
    const std::string base = path.filename().string();
    if (base.empty()) return;
    std::error_code ec;
    fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto pid = temp_writer(it->path().filename().string(), base);
        if (!pid || *pid == ::getpid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        remove_quietly(it->path());
    }
}

Result<void> write_state_file(const fs::path& path, std::string_view bytes, StateDurability durability) {
    fs::path tmp = path;
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), temp_tag());

    auto context = [&] { return fmt::format("cannot write {}", tmp.string()); };
    File f = OST_TRY_CTX(create_new_nofollow(tmp, 0600), context(), Retry::Local);
    auto done = write_all(f, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (done && durability == StateDurability::survives_crash) done = sync_file(f);
    f.reset();
    if (!done) {
        remove_quietly(tmp);
        return fail(std::move(done).error().context(context(), Retry::Local));
    }
    if (auto r = rename_over(tmp, path); !r) {
        remove_quietly(tmp);
        return fail(std::move(r).error().context(
            fmt::format("cannot rename {} to {}", tmp.string(), path.string())));
    }
    return {};
}

}  // namespace ostrand
