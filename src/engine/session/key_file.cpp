#include "engine/session/key_file.hpp"

#include "platform/fs.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace {

// The key file's text holds the key itself: wipe it once decoded.
struct WipedText {
    std::string text;
    ~WipedText() { secure_wipe(text.data(), text.size()); }
};

std::string_view trim_space(std::string_view t) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<Key32> read_key_file(const std::filesystem::path& path) {
    auto cannot_read = [&] { return fmt::format("cannot read key file {}", path.string()); };
    File f = OST_TRY_CTX(open_read(path), cannot_read());
    WipedText content{OST_TRY_CTX(read_whole(f), cannot_read())};
    if (!valid_utf8(content.text))
        return fail(Error::msg("stream did not contain valid UTF-8").context(cannot_read()));
    // keygen ends the digits with a newline; white space around them is allowed.
    return with_context(key_from_hex(trim_space(content.text)), fmt::format("bad key file {}", path.string()));
}

}  // namespace ostrand
