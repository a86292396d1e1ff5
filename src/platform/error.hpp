#pragma once
// Failures are values: an Error is a chain of messages, outermost first, where some links carry a
// typed cause that callers can look for anywhere in the chain, and what trying again can change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrand {

enum class ErrorKind : std::uint8_t {
    Message,   // plain context or cause
    Os,        // a system call failed; carries errno
    Peer,      // the far side reported an error
    Refused,   // the server refused, with its own status, code and message
    Mismatch,  // client and server do not accept each other's versions (exit code 3)
    Final,     // a refusal that no new try of the same copy can change
    Silent,    // the far host did not answer at all: it may be down, or a firewall drops what is sent
    Unproven,  // the receiver held bytes (kept from an earlier copy, or a whole file) not proven the source's
};

// What trying again can change, marked on a link where the failure is made (retry_class reads a
// whole chain). A failure that may pass (silence, a cut connection, a busy peer) is marked Again
// where it is made; a chain with no mark at all (a new refusal, an older far side's words) is
// final: words are never read.
enum class Retry : std::uint8_t {
    Unmarked,
    Again,       // a new try, or the other route, may get through
    Local,       // a file here, or the far side, failed: a new session may clear it, the other route would not
    Final,       // no new try of the same copy can change it; the other route may still get through
    LocalFinal,  // both Local and Final
};

struct Refusal {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
};

class Error {
public:
    struct Link {
        ErrorKind kind = ErrorKind::Message;
        std::string message;
        int os_errno = 0;
        std::optional<Refusal> refusal;
        Retry retry = Retry::Unmarked;
        std::string path = {};  // the file or folder the failure concerns, when the link names one
        std::string side = {};  // a Peer link's far host as this side names it; empty when not known
    };

    Error() = default;

    static Error msg(std::string message);
    // The system's text for errno `err`, marked Again when the errno may pass (a cut or reset
    // connection, a network or host unreachable for now, a time-out, a full queue), Final when no
    // new try can change it (a missing file, a denied access, a full disk, ...), and left unmarked,
    // so final unless the caller's context says otherwise, for any other.
    static Error os(int err);
    // `context` with the system's text for errno `err` as its cause.
    static Error os(std::string context, int err);
    static Error peer(std::string message);
    // The far side's failure with its system cause, `os_errno` as this system numbers it (0: none).
    static Error peer(std::string message, int os_errno);
    static Error refused(Refusal r);
    // Marked Final: the versions stay what they are on a new try.
    static Error mismatch(std::string message);
    // Marked Final.
    static Error final_refusal(std::string message);
    // Marked Again: a host that is down may come back, but a user waits for it only so long.
    static Error silent(std::string message);
    // Marked Again: the receiver drops what it kept, and the next try sends the file whole.
    static Error unproven(std::string message);

    // Adds an outer message; the current chain becomes its causes.
    Error context(std::string message) &&;
    Error context(std::string message) const&;
    // An outer message marked `retry`.
    Error context(std::string message, Retry retry) &&;
    // Marks the outermost link.
    Error retry(Retry retry) &&;
    // Appends `inner`'s chain as causes of this one.
    Error caused_by(Error inner) &&;
    // The chain as passed on by one that did not hear it from the far side itself: the far side's
    // links become plain messages, words and marks kept.
    Error passed_on() &&;
    // The outermost link concerns `path` (a file or folder as the failing side names it).
    Error at(std::string path) &&;
    // The chain has been told to the other side whole (a wire error, a refusal, the boot reply),
    // so the side that made it does not print it a second time.
    Error told() &&;
    // Names the far host on every Peer link that has no side yet; chain_text puts it in front.
    Error on_side(std::string host) &&;

    const std::vector<Link>& links() const { return links_; }
    std::string_view message() const;
    // Every message, outermost first, joined by ": ".
    std::string chain_text() const;

    const Link* find(ErrorKind kind) const;
    bool has(ErrorKind kind) const { return find(kind) != nullptr; }
    // errno of the first OS cause, 0 when there is none.
    int os_errno() const;
    // The path of the innermost link that names one (the most particular file: one of a folder
    // rather than the folder's part); empty when none does.
    std::string_view path() const;
    bool was_told() const { return told_; }

private:
    std::vector<Link> links_;
    bool told_ = false;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::msg(std::move(message)));
}

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error::msg(fmt::format(f, std::forward<A>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// `context` with errno as cause.
inline std::unexpected<Error> fail_os(std::string context, int err) {
    return std::unexpected(Error::os(std::move(context), err));
}

// The same, `context` marked `retry`.
inline std::unexpected<Error> fail_os(std::string context, int err, Retry retry) {
    return std::unexpected(Error::os(std::move(context), err).retry(retry));
}

// A message marked `retry`.
inline std::unexpected<Error> fail(std::string message, Retry retry) {
    return std::unexpected(Error::msg(std::move(message)).retry(retry));
}

// Adds an outer message to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
    if (!r) return std::unexpected(std::move(r).error().context(std::move(message)));
    return r;
}

// The same, the message marked `retry`.
template <class T>
Result<T> with_context(Result<T> r, std::string message, Retry retry) {
    if (!r) return std::unexpected(std::move(r).error().context(std::move(message), retry));
    return r;
}

}  // namespace ostrand

// Unwraps a Result or returns its error from the enclosing function (which must return a Result).
#define OST_TRY(expr)                                                              \
    ({                                                                             \
        auto ost_try_r_ = (expr);                                                  \
        if (!ost_try_r_) return std::unexpected(std::move(ost_try_r_).error());    \
        std::move(ost_try_r_).value();                                             \
    })

// Like OST_TRY, adding an outer message to the error.
#define OST_TRY_CTX(expr, ...)                                                          \
    ({                                                                                  \
        auto ost_try_r_ = (expr);                                                       \
        if (!ost_try_r_)                                                                \
            return std::unexpected(std::move(ost_try_r_).error().context(__VA_ARGS__)); \
        std::move(ost_try_r_).value();                                                  \
    })
