/*
 * Decides which paths a client may read from or write to under the listener's folder, and opens
 * the ones it may read. A request is first judged as text, then joined to the folder, resolved
 * through its links and compared with the resolved folder; the outcome becomes either a refusal
 * text or a grant. Granting and opening are separate steps, and the file system can change between
 * them, so opening checks again where the descriptor really leads. No state is kept here between
 * the two.
 */
#include "engine/stream/listener_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// realpath: absolute, with every link resolved; errno on failure.
std::expected<fs::path, int> canonical_of(const fs::path& p) {
    // Given no buffer, realpath allocates the result, so it is copied into a path and then freed.
    char* r = ::realpath(p.c_str(), nullptr);
    if (r == nullptr) return std::unexpected(errno);
    fs::path out(r);
    std::free(r);
    return out;
}

std::string os_text(int err) { return std::string(Error::os(err).message()); }

// Length 1..4096 bytes and no C0 or C1 control character (C1 as its two-byte UTF-8 form).
bool acceptable_client_path(std::string_view t) {
    if (t.empty() || t.size() > kMaxClientPath) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // The bytes C2 85 are refused while C2 A0 passes; a C2 in last place has no second byte to
        // judge and passes too.
        if (c == 0xC2 && i + 1 < t.size()) {
            auto d = static_cast<unsigned char>(t[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return false;
        }
    }
    return true;
}

// An absolute client path is taken as it stands, so the result may lie anywhere: callers must
// resolve it and test it with path_within.
fs::path joined_onto(const fs::path& folder, const std::string& client) {
    fs::path p(client);
    return p.is_absolute() ? p : folder / p;
}

std::string outside(std::string_view shown) {
    return fmt::format("{} is outside the folder this listener serves", shown);
}

}  // namespace

// Compares whole components, not characters: /srv/data2 is not within /srv/data, while /srv/data
// itself is. Links and ".." are not resolved here, so both paths must already be canonical.
bool path_within(const fs::path& path, const fs::path& folder) {
    auto fb = folder.begin(), fe = folder.end();
    auto pb = path.begin(), pe = path.end();
    for (; fb != fe; ++fb, ++pb) {
        if (fb->empty()) continue;  // a trailing separator of the folder
        if (pb == pe || *pb != *fb) return false;
    }
    return true;
}

// All or nothing: the first path that fails refuses the whole request. The resolved paths come
// back in the order of `want`, which lets a caller pair them with the client's own names by index.
Granted<std::vector<fs::path>> list_listener_folder(const fs::path& folder, const std::vector<std::string>& want) {
    if (want.size() > kMaxWantPaths) return std::unexpected("too many paths to send at once");
    auto base = canonical_of(folder);
    if (!base) return std::unexpected(fmt::format("the listener cannot read its folder: {}", os_text(base.error())));
    std::vector<fs::path> kept;
    for (const auto& w : want) {
        if (!acceptable_client_path(w)) return std::unexpected("that path cannot be read");
        auto c = canonical_of(joined_onto(*base, w));
        if (!c) return std::unexpected(fmt::format("the listener does not have {}", w));
        if (!path_within(*c, *base)) return std::unexpected(outside(w));
        struct stat st {};
        if (::stat(c->c_str(), &st) != 0)
            return std::unexpected(fmt::format("the listener cannot read {}: {}", w, os_text(errno)));
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return std::unexpected(fmt::format("{} is not a file or a folder", w));
        kept.push_back(std::move(*c));
    }
    return kept;
}

// Resolves without creating anything. An existing target is returned fully resolved; a new one
// needs an existing parent, so "a/b.txt" is granted only when "a" is already a folder inside the
// served one.
Granted<fs::path> resolve_listener_target(const fs::path& folder, const std::string& to) {
    if (!acceptable_client_path(to)) return std::unexpected("that path cannot be written");
    auto base = canonical_of(folder);
    if (!base) return std::unexpected(fmt::format("the listener cannot open its folder: {}", os_text(base.error())));
    const bool trailing = to.back() == '/' || to.back() == '\\';
    // Looked at without its trailing slashes, so that "file/" is seen as the file it names and
    // "link/" as the link itself.
    std::string text = joined_onto(*base, to).native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path joined(text);

    struct stat st {};
    if (::stat(joined.c_str(), &st) == 0) {
        auto c = canonical_of(joined);
        if (!c) return std::unexpected(fmt::format("{}: {}", to, os_text(c.error())));
        if (!path_within(*c, *base)) return std::unexpected(outside(to));
        if (trailing && !S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder on the listener", to));
        return *c;
    }
    // stat failed but the entry itself is there, so it is a link that leads nowhere. Passed on as
    // a new name, it could be written through to a place that was not checked.
    if (::lstat(joined.c_str(), &st) == 0)
        return std::unexpected(fmt::format("{} is a broken link on the listener", to));

    if (trailing) return std::unexpected(fmt::format("the listener has no folder {}", to));
    const fs::path name = joined.filename();
    // The name is appended below without being resolved, so a ".." here would climb out of the
    // parent just checked.
    if (name.empty() || name == "." || name == ".." || !joined.has_parent_path() || joined.parent_path() == joined)
        return std::unexpected("that path cannot be written");
    auto parent = canonical_of(joined.parent_path());
    if (!parent) return std::unexpected(fmt::format("the listener has no folder for {}", to));
    if (!path_within(*parent, *base)) return std::unexpected(outside(to));
    return *parent / name;
}

// A request to send takes precedence over one to save, and a hello with neither gets the default
// answer. The resolved paths are used only to decide and are then dropped.
HelloAnswer listener_answer(bool discard, const std::optional<fs::path>& folder, const HelloBody& body) {
    auto refuse = [](std::string text) { return HelloAnswer{std::move(text), false, false}; };
    if (!body.want.empty()) {
        if (!folder) return refuse("this listener has no files to send");
        if (discard) return refuse("this listener discards data and has nothing to send");
        auto paths = list_listener_folder(*folder, body.want);
        if (!paths) return refuse(std::move(paths).error());
        return HelloAnswer{std::nullopt, true, false};
    }
    if (!body.to) return {};
    // Discarded data needs no target, so the path the client names is not examined.
    if (discard) return HelloAnswer{std::nullopt, false, true};
    if (!folder) return refuse("this listener has no folder to save into");
    auto target = resolve_listener_target(*folder, *body.to);
    if (!target) return refuse(std::move(target).error());
    return HelloAnswer{std::nullopt, false, true};
}

// The callback holds its own copy of the folder, so it may outlive the caller's.
HelloAnswerer answer_listener_request(bool discard, std::optional<fs::path> folder) {
    return [discard, folder = std::move(folder)](const HelloBody& body) { return listener_answer(discard, folder, body); };
}

// O_NOFOLLOW guards only the last component; a parent folder swapped for a link would still be
// followed, which is why the open descriptor is resolved and compared as well.
Result<File> open_granted(const fs::path& folder, const fs::path& granted, std::string_view shown) {
    // Non-blocking, so that a FIFO put in place of the entry cannot stall the listener.
    File f(::open(granted.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f.valid()) return fail_os(fmt::format("cannot open {}", shown), errno);
    auto base = canonical_of(folder);
    if (!base) return fail_os("the listener cannot read its folder", base.error());
    // Where the descriptor really points, whatever happened to the path's folders since the grant.
    auto real = canonical_of(fs::path("/proc/self/fd") / std::to_string(f.fd()));
    if (!real) return fail_os(fmt::format("cannot open {}", shown), real.error());
    if (!path_within(*real, *base)) return fail(outside(shown));
    return f;
}

}  // namespace ostrand

namespace ostrand {

// Opens the grants in order and stops at the first failure, so a source is made only when all of
// them opened. `shown` supplies the names for error texts; where it is shorter than `granted`, the
// granted path is used instead.
Result<std::unique_ptr<Source>> open_granted_source(const fs::path& folder, const std::vector<fs::path>& granted,
                                                    const std::vector<std::string>& shown, bool verify) {
    std::vector<OpenedPath> opened;
    for (std::size_t i = 0; i < granted.size(); ++i) {
        File f = OST_TRY(open_granted(folder, granted[i], i < shown.size() ? shown[i] : granted[i].string()));
        opened.push_back(OpenedPath{std::make_shared<const File>(std::move(f)), granted[i]});
    }
    return open_opened_source(opened, verify);
}

}  // namespace ostrand
