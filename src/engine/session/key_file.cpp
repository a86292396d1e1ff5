#include "engine/session/key_file.hpp"

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace {

// The key file's text holds the key itself: wipe it once decoded.
struct WipedText {
    std::string text;
    ~WipedText() { secure_wipe(text.data(), text.size()); }
};

}  // namespace

Result<Key32> read_key_file(const std::filesystem::path& path) {
    auto cannot_read = [&] { return fmt::format("cannot read key file {}", path.string()); };
    File f = OST_TRY_CTX(open_read(path), cannot_read(), Retry::LocalFinal);
    WipedText content{OST_TRY_CTX(read_whole(f), cannot_read(), Retry::LocalFinal)};
    if (!valid_utf8(content.text))
        return fail(Error::msg("stream did not contain valid UTF-8").context(cannot_read(), Retry::LocalFinal));
    // keygen ends the digits with a newline; white space around them is allowed.
    return with_context(key_from_hex(trim_ascii(content.text)), fmt::format("bad key file {}", path.string()),
                        Retry::Final);
}

}  // namespace ostrand
