/*
 * Turns the send arguments into one list of paths without repeats. An argument is either checked
 * as a plain path or split at its slashes and expanded level by level, where the matches for one
 * component are the folders searched for the next. Arguments keep their order in the result, and
 * the matches of one pattern are sorted among themselves. An argument that yields nothing fails
 * the whole call, as does a list longer than kMaxExpandedPaths.
 */
#include "engine/data/glob.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/data/tree_index.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

std::u32string decode(std::string_view s) {
    std::string t = lossy_utf8(s);
    std::u32string out;
    for (std::size_t i = 0; i < t.size();) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        // The lead byte alone gives the length, which relies on lossy_utf8 having replaced
        // malformed bytes. For C3 A9, C3 is below E0, so n is 2 and v becomes (0x03 << 6) | 0x29 =
        // 0xE9.
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n && i + k < t.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
        out.push_back(v);
        i += n;
    }
    return out;
}

// Tells whether the rest of `p` from `pi` matches the whole rest of `n` from `ni`. It walks both
// in step and recurses only after a star.
bool match_from(const std::u32string& p, std::size_t pi, const std::u32string& n, std::size_t ni) {
    while (pi < p.size()) {
        char32_t c = p[pi];
        if (c == U'*') {
            while (pi < p.size() && p[pi] == U'*') ++pi;
            if (pi == p.size()) return true;
            // The star takes one more character on each try. For "a*b" against "axb" the tail "xb"
            // fails and the tail "b" matches.
            for (std::size_t k = ni; k <= n.size(); ++k)
                if (match_from(p, pi, n, k)) return true;
            return false;
        }
        if (ni == n.size()) return false;
        if (c == U'?') {
            ++pi;
            ++ni;
            continue;
        }
        if (c == U'[') {
            std::size_t j = pi + 1;
            bool negated = false;
            if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
                negated = true;
                ++j;
            }
            std::size_t body = j;
            // A "]" right after the opening, or after the negation sign, is a member and does not
            // close the set: "[]a]" matches "]" or "a".
            if (j < p.size() && p[j] == U']') ++j;
            while (j < p.size() && p[j] != U']') ++j;
            // Without a closing bracket the "[" falls through to the plain comparison below and
            // stands for itself.
            if (j < p.size()) {
                bool member = false;
                for (std::size_t k = body; k < j; ++k) {
                    // A hyphen makes a range only with a character on both sides inside the set:
                    // "[a-c]" covers b, while "[a-]" holds just "a" and "-".
                    if (k + 2 < j && p[k + 1] == U'-') {
                        if (p[k] <= n[ni] && n[ni] <= p[k + 2]) member = true;
                        k += 2;
                    } else if (p[k] == n[ni]) {
                        member = true;
                    }
                }
                if (member == negated) return false;
                pi = j + 1;
                ++ni;
                continue;
            }
        }
        if (c != n[ni]) return false;
        ++pi;
        ++ni;
    }
    return ni == n.size();
}

// The key by which repeats are found. Doubled and trailing slashes vanish, so "a//b/" equals
// "a/b", but "./a" and "a" stay different.
std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
        if (!c.native().empty()) out.push_back(c.native());
    return out;
}

std::string os_text(int e) { return Error::os(e).chain_text(); }

bool is_dir_following(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything there under this very name, a link that leads nowhere included.
bool exists_as_named(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The matches of the pattern `s` (argument `a`) in path order, matched one component at a time.
Result<std::vector<std::filesystem::path>> expand_pattern(const std::filesystem::path& a, const std::string& s) {
    bool rooted = !s.empty() && s.front() == '/';
    std::vector<std::string> parts;
    for (std::size_t pos = 0; pos <= s.size();) {
        auto slash = s.find('/', pos);
        if (slash == std::string::npos) slash = s.size();
        std::string part = s.substr(pos, slash - pos);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        pos = slash + 1;
    }
    auto first = std::find_if(parts.begin(), parts.end(), [](const std::string& p) { return is_glob_pattern(p); });
    // The whole argument can look like a pattern when no component does: in "a[/b]" the brackets
    // lie in different components.
    if (first == parts.end()) return check_literal_arg(a);
    std::size_t f = static_cast<std::size_t>(first - parts.begin());
    std::filesystem::path base = rooted ? std::filesystem::path("/") : std::filesystem::path();
    for (std::size_t i = 0; i < f; ++i) base /= parts[i];
    // The literal lead is joined unchecked, so a missing one fails when it is opened below. An
    // empty path stands for the current folder.
    std::vector<std::filesystem::path> cur{base};
    for (std::size_t i = f; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool last = i + 1 == parts.size();
        std::vector<std::filesystem::path> next;
        auto push = [&](std::filesystem::path p) -> Result<void> {
            next.push_back(std::move(p));
            // The limit holds at every level, so folders matched on the way count against it too.
            if (next.size() > kMaxExpandedPaths) return failf("too many files matched {}", a.string());
            return {};
        };
        for (const auto& d : cur) {
            auto join = [&](const std::string& n) { return d.empty() ? std::filesystem::path(n) : d / n; };
            if (!is_glob_pattern(part)) {
                auto p = join(part);
                struct stat st {};
                // Before the last component only folders can lead on; at the last, any entry will
                // do, even a dangling link. A candidate without the entry is dropped without an
                // error.
                bool keep = last ? ::lstat(p.c_str(), &st) == 0 : is_dir_following(p);
                if (keep) OST_TRY(push(std::move(p)));
                continue;
            }
            std::string shown = d.empty() ? "." : d.string();
            int fd = ::open(d.empty() ? "." : d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return failf("cannot read {}: {}", shown, os_text(errno));
            File dir(fd);
            auto names = list_dir_fd(dir);
            if (!names) return failf("cannot read {}: {}", shown, names.error().chain_text());
            for (const auto& raw : *names) {
                std::string n = lossy_utf8(raw);
                // Hidden names need a pattern part that itself begins with a dot: "*" passes over
                // ".git", ".g*" finds it.
                if (n.starts_with('.') && !part.starts_with('.')) continue;
                if (!glob_match(part, n)) continue;
                // The path is built from the raw name, since the converted one may differ from the
                // bytes on disk.
                auto p = join(raw);
                if (!last && !is_dir_following(p)) continue;
                OST_TRY(push(std::move(p)));
            }
        }
        cur = std::move(next);
    }
    std::sort(cur.begin(), cur.end(), path_less);
    return cur;
}

// A match that is neither a file nor a folder (a FIFO, a socket, a device) is passed over with a
// line, as a folder copy passes over one it holds: the pattern asked for what is there, not for
// it by name. Links go on to the listing, which judges them.
std::vector<std::filesystem::path> sendable_matches(std::vector<std::filesystem::path> matches,
                                                    const NoticeSink& notices) {
    // A match whose lstat fails stays in the list.
    std::erase_if(matches, [&](const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
            return false;
        notices.notice(clean_peer_text(fmt::format("skip {}: not a regular file", p.string())));
        return true;
    });
    return matches;
}

}  // namespace

bool is_glob_pattern(std::string_view s) {
    if (s.find_first_of("*?") != std::string_view::npos) return true;
    auto open = s.find('[');
    // Looking from the first "[" is enough, because a "]" after any later one follows the first as
    // well. "a[1" is no pattern.
    return open != std::string_view::npos && s.find(']', open + 1) != std::string_view::npos;
}

bool glob_match(std::string_view pattern, std::string_view name) {
    return match_from(decode(pattern), 0, decode(name), 0);
}

Result<std::vector<std::filesystem::path>> check_literal_arg(const std::filesystem::path& arg) {
    // stat follows links, so a link to a file or folder passes and one that leads nowhere is
    // refused.
    struct stat st {};
    // What a source is does not change between tries: both refusals are final.
    if (::stat(arg.c_str(), &st) != 0) return fail_os(fmt::format("cannot read {}", arg.string()), errno, Retry::LocalFinal);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return fail(fmt::format("{} is not a regular file or a folder", arg.string()), Retry::LocalFinal);
    return std::vector<std::filesystem::path>{arg};
}

Result<std::vector<std::filesystem::path>> expand_send_args(const std::vector<std::filesystem::path>& args,
                                                           const NoticeSink& notices) {
    if (args.empty()) return fail("no path to send");
    std::vector<std::filesystem::path> result;
    std::set<std::vector<std::string>> seen;
    for (const auto& a : args) {
        std::string s = lossy_utf8(a.native());
        std::vector<std::filesystem::path> m;
        // A name that is there as given is that file, wildcard characters and all (notes*,
        // a[1].txt); only a name that is nowhere is read as a pattern.
        if (!is_glob_pattern(s) || exists_as_named(a)) {
            m = OST_TRY(check_literal_arg(a));
        } else {
            m = sendable_matches(OST_TRY(expand_pattern(a, s)), notices);
        }
        // Tested before repeats are removed: an argument whose matches were all listed earlier is
        // no error, but one whose matches were all skipped is.
        if (m.empty()) return failf("no files matched {}", a.string());
        for (auto& p : m) {
            // The first mention keeps its place, so "b.txt" followed by "*.txt" lists b.txt once,
            // at the front.
            if (!seen.insert(components(p)).second) continue;
            result.push_back(std::move(p));
            if (result.size() > kMaxExpandedPaths) return failf("too many files matched {}", a.string());
        }
    }
    return result;
}

}  // namespace ostrand
