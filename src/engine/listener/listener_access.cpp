#include "engine/listener/listener_access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// realpath: absolute, with every link resolved; errno on failure.
std::expected<fs::path, int> canonical_of(const fs::path& p) {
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
        if (c == 0xC2 && i + 1 < t.size()) {
            auto d = static_cast<unsigned char>(t[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return false;
        }
    }
    return true;
}

std::string outside(std::string_view shown) {
    return fmt::format("{} is outside the folder this listener serves", shown);
}

// Components of an absolute path with "." dropped and ".." taken as written ("/.." stays "/").
std::vector<std::string> normal_components(const fs::path& abs) {
    std::vector<std::string> out;
    for (const auto& c : abs) {
        std::string s = c.string();
        if (s.empty() || s == "/" || s == ".") continue;
        if (s == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// The client's text as plain components below the folder, decided from the text alone: "." and
// ".." are taken as written, and an absolute path must name the folder by its canonical path or
// by the path it was given as. Whatever lies outside is never looked up, so the answer for it says
// nothing about what exists there. None: the text leads out of the folder.
std::optional<fs::path> below_folder(const fs::path& base, const fs::path& folder, const std::string& text) {
    const fs::path p(text);
    std::vector<fs::path> spellings{base};
    if (p.is_absolute()) spellings.push_back(fs::absolute(folder));
    for (const auto& spelling : spellings) {
        auto whole = normal_components(p.is_absolute() ? p : spelling / p);
        auto head = normal_components(spelling);
        if (whole.size() < head.size() || !std::equal(head.begin(), head.end(), whole.begin())) continue;
        fs::path rel;
        for (auto it = whole.begin() + static_cast<std::ptrdiff_t>(head.size()); it != whole.end(); ++it) rel /= *it;
        return rel;
    }
    return std::nullopt;
}

bool trailing_separator(std::string_view t) { return !t.empty() && (t.back() == '/' || t.back() == '\\'); }

}  // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
    auto fb = folder.begin(), fe = folder.end();
    auto pb = path.begin(), pe = path.end();
    for (; fb != fe; ++fb, ++pb) {
        if (fb->empty()) continue;  // a trailing separator of the folder
        if (pb == pe || *pb != *fb) return false;
    }
    return true;
}

Granted<std::vector<fs::path>> list_listener_folder(const fs::path& folder, const std::vector<std::string>& want) {
    if (want.size() > kMaxWantPaths) return std::unexpected("too many paths to send at once");
    auto base = canonical_of(folder);
    if (!base) return std::unexpected(fmt::format("the listener cannot read its folder: {}", os_text(base.error())));
    std::vector<fs::path> kept;
    for (const auto& w : want) {
        if (!acceptable_client_path(w)) return std::unexpected("that path cannot be read");
        auto rel = below_folder(*base, folder, w);
        if (!rel) return std::unexpected(outside(w));
        // Step by step from the folder: a link inside it is followed only as far as the first one
        // that leads out, and nothing beyond that is looked at.
        fs::path at = *base;
        for (const auto& c : *rel) {
            fs::path next = at / c;
            struct stat st {};
            if (::lstat(next.c_str(), &st) != 0) return std::unexpected(fmt::format("the listener does not have {}", w));
            if (!S_ISLNK(st.st_mode)) {
                at = std::move(next);
                continue;
            }
            auto resolved = canonical_of(next);
            if (!resolved) return std::unexpected(fmt::format("the listener does not have {}", w));
            if (!path_within(*resolved, *base)) return std::unexpected(outside(w));
            at = std::move(*resolved);
        }
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0)
            return std::unexpected(fmt::format("the listener cannot read {}: {}", w, os_text(errno)));
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return std::unexpected(fmt::format("{} is not a file or a folder", w));
        kept.push_back(std::move(at));
    }
    return kept;
}

Granted<fs::path> resolve_listener_target(const fs::path& folder, const std::string& to) {
    if (!acceptable_client_path(to)) return std::unexpected("that path cannot be written");
    auto base = canonical_of(folder);
    if (!base) return std::unexpected(fmt::format("the listener cannot open its folder: {}", os_text(base.error())));
    auto rel = below_folder(*base, folder, to);
    if (!rel) return std::unexpected(outside(to));
    const bool trailing = trailing_separator(to);
    auto no_folder = [&] {
        return std::unexpected(trailing ? fmt::format("the listener has no folder {}", to)
                                        : fmt::format("the listener has no folder for {}", to));
    };
    // Nothing is written through a link below the folder, so none is followed here either.
    fs::path at = *base;
    std::size_t left = std::distance(rel->begin(), rel->end());
    for (const auto& c : *rel) {
        const bool last = --left == 0;
        at /= c;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            const int e = errno;
            if (e != ENOENT && e != ENOTDIR) return std::unexpected(fmt::format("{}: {}", to, os_text(e)));
            if (trailing || !last) return no_folder();
            return *rel;
        }
        if (S_ISLNK(st.st_mode))
            return std::unexpected(fmt::format("{} leads through a link on the listener; files cannot be stored here through a link", to));
        if (S_ISDIR(st.st_mode)) continue;
        if (!last) return no_folder();
        if (trailing) return std::unexpected(fmt::format("{} is not a folder on the listener", to));
    }
    if (trailing && !rel->empty()) *rel += "/";
    return *rel;
}

HelloAnswer listener_answer(bool discard, const std::optional<fs::path>& folder, const HelloBody& body) {
    auto refuse = [](std::string text) { return HelloAnswer{.error = std::move(text)}; };
    if (!body.want.empty()) {
        if (!folder) return refuse("this listener has no files to send");
        if (discard) return refuse("this listener discards data and has nothing to send");
        auto paths = list_listener_folder(*folder, body.want);
        if (!paths) return refuse(std::move(paths).error());
        return HelloAnswer{.pull = true};
    }
    if (!body.to) return {};
    if (discard) return HelloAnswer{.put = true};
    if (!folder) return refuse("this listener has no folder to save into");
    auto target = resolve_listener_target(*folder, *body.to);
    if (!target) return refuse(std::move(target).error());
    return HelloAnswer{.put = true};
}

HelloAnswerer answer_listener_request(bool discard, std::optional<fs::path> folder) {
    return [discard, folder = std::move(folder)](const HelloBody& body) { return listener_answer(discard, folder, body); };
}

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

Result<std::unique_ptr<Source>> open_granted_source(const fs::path& folder, const std::vector<fs::path>& granted,
                                                    const std::vector<std::string>& shown, bool verify,
                                                    const NoticeSink& notices, NameClashes clashes) {
    std::vector<OpenedPath> opened;
    for (std::size_t i = 0; i < granted.size(); ++i) {
        File f = OST_TRY(open_granted(folder, granted[i], i < shown.size() ? shown[i] : granted[i].string()));
        opened.push_back(OpenedPath{std::make_shared<const File>(std::move(f)), granted[i]});
    }
    return open_opened_source(opened, verify, notices, clashes);
}

}  // namespace ostrand
