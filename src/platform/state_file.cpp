#include "platform/state_file.hpp"

#include <array>
#include <cerrno>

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
        return fail(std::move(opened).error().context(fmt::format("cannot read {}", path.string())));
    }
    auto meta = OST_TRY_CTX(file_meta(*opened), fmt::format("cannot read {}", path.string()));
    if (!meta.regular || !owned_by_current_user(meta))
        return failf("refusing a foreign state file {}", path.string());
    return with_context(read_whole(*opened, kMaxStateFileLen), fmt::format("cannot read {}", path.string()));
}

Result<void> write_state_file(const fs::path& path, std::string_view bytes, StateDurability durability) {
    std::array<std::uint8_t, 8> tag{};
    random_bytes(tag);
    std::string unique;
    for (auto b : tag) unique += fmt::format("{:02x}", b);
    fs::path tmp = path;
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), unique);

    auto context = [&] { return fmt::format("cannot write {}", tmp.string()); };
    File f = OST_TRY_CTX(create_new_nofollow(tmp, 0600), context());
    auto done = write_all(f, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (done && durability == StateDurability::survives_crash) done = sync_file(f);
    f.reset();
    if (!done) {
        remove_quietly(tmp);
        return fail(std::move(done).error().context(context()));
    }
    if (auto r = rename_over(tmp, path); !r) {
        remove_quietly(tmp);
        return fail(std::move(r).error().context(
            fmt::format("cannot rename {} to {}", tmp.string(), path.string())));
    }
    return {};
}

}  // namespace ostrand
