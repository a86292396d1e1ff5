#include "platform/retry_class.hpp"

#include <array>
#include <string>

#include "platform/text.hpp"

namespace ostrand {

namespace {

// What words that came without a mark say (compared lower-cased): no new try changes these.
constexpr std::array<std::string_view, 25> kFinalPhrases{
    "permission denied",        "no space left",          "no such file",
    "not a regular file",       "is a directory",         "authentication",
    "publickey",                "host key verification",  "protocol version",
    "speaks version",           "climbs out of the folder", "absolute path",
    "drive letter",             "nul byte",               "hash differs",
    "check failed",             "key file",               "ask for a new one",
    "is already there",         "are reserved",           "cannot be stored here",
    "update it and try again",  "stopped by an administrator", "quota is full",
    "can't take more files",
};

// The receiver's own refusals of a name or a folder (a folder that does not exist among them), and
// the permission-denied kinds beside "permission denied" (EPERM's words, a read-only mount's): they
// reach the other end only as words in a reject, an error message or the far side's first reply,
// and the receiver answers the same on every try.
// A link in the destination is named in this release's words and in an earlier release's. A part
// that another user made, or that others can write, is never touched, on any try.
constexpr std::array<std::string_view, 12> kFinalRefusals{
    "operation not permitted", "is not a directory", "bad file name", "bad tree name",
    "bad path in tree index",  "bad tree index",     "the received folder is not merged through it",
    "files cannot be stored here through a link", "does not exist", "read-only file system",
    "it was made by another user", "others can write it",
};

// ...and these, as written, a failure of the two ends that the other route meets again.
constexpr std::array<std::string_view, 7> kLocalWords{
    "receiver: ", "sender: ", "cannot write", "cannot read", "cannot create", "cannot size", "cannot move",
};

Retry combine(bool final, bool local) {
    if (final) return local ? Retry::LocalFinal : Retry::Final;
    return local ? Retry::Local : Retry::Again;
}

// `text` is the link's message followed by the ": " that joins it to the next, so that words
// reaching across the join still count.
Retry from_words(std::string_view text) {
    const std::string lower = lower_ascii(text);
    bool final = false;
    for (auto p : kFinalPhrases) final = final || lower.find(p) != std::string::npos;
    for (auto p : kFinalRefusals) final = final || lower.find(p) != std::string::npos;
    bool local = false;
    for (auto w : kLocalWords) local = local || text.find(w) != std::string_view::npos;
    return combine(final, local);
}

bool refusal_local(const Refusal& r) {
    const auto s = r.status;
    return !(s == 408 || s == 429 || (s >= 500 && s <= 599));
}

}  // namespace

bool is_final(Retry r) { return r == Retry::Final || r == Retry::LocalFinal; }
bool is_local(Retry r) { return r == Retry::Local || r == Retry::LocalFinal; }

Retry retry_class(const Error& e) {
    bool final = false;
    bool local = false;
    bool decided = false;  // the far side or the server's status settled Local
    const auto& links = e.links();
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& l = links[i];
        Retry r = l.retry;
        if (r == Retry::Unmarked) {
            const bool last = i + 1 == links.size();
            r = from_words(last ? l.message : l.message + ": ");
        }
        final = final || is_final(r);
        if (decided) continue;
        if (l.kind == ErrorKind::Peer) {
            local = decided = true;
        } else if (l.kind == ErrorKind::Refused && l.refusal) {
            local = refusal_local(*l.refusal);
            decided = true;
        } else {
            local = local || is_local(r);
        }
    }
    return combine(final, local);
}

}  // namespace ostrand
