#include "engine/session/key_file.hpp"

#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/term.hpp"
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

void warn_if_key_file_exposed(const std::filesystem::path& path, const FileMeta& meta, const NoticeSink& notices) {
    // The same test as for a password file, which is refused outright.
    if (meta.regular && (meta.mode & 077) != 0)
        notices.warning(fmt::format(
            "key file {} can be read by other users; make it private with chmod 600", path.string()));
}

Result<Key32> read_key_file(const std::filesystem::path& path, const NoticeSink& notices) {
    auto cannot_read = [&] { return fmt::format("cannot read key file {}", path.string()); };
    File f = OST_TRY_CTX(open_read(path), cannot_read(), Retry::LocalFinal);
    if (auto meta = file_meta(f)) warn_if_key_file_exposed(path, *meta, notices);
    WipedText content{OST_TRY_CTX(read_whole(f), cannot_read(), Retry::LocalFinal)};
    if (!valid_utf8(content.text))
        return fail(Error::msg("stream did not contain valid UTF-8").context(cannot_read(), Retry::LocalFinal));
    // keygen ends the digits with a newline; white space around them is allowed.
    return with_context(key_from_hex(trim_ascii(content.text)), fmt::format("bad key file {}", path.string()),
                        Retry::Final);
}

}  // namespace ostrand
