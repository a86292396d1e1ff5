#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace ostrand {

Error Error::msg(std::string message) {
    Error e;
    e.links_.push_back({ErrorKind::Message, std::move(message), 0, std::nullopt});
    return e;
}

namespace {

struct ErrnoRetry {
    int err;
    Retry retry;
};

// What a new try can do about an errno. Again: the connection or the path may come back, or the
// queue drain; a refused connection is a peer that is not listening yet (a restarting far side,
// a UDP port answered by ICMP), which a road that knows better marks final itself. Final: the
// file system says the same on every try. Any errno not named here is left to its caller's mark.
constexpr ErrnoRetry kErrnoRetry[] = {
    {ECONNRESET, Retry::Again},    // the peer or a middlebox reset the connection
    {ECONNABORTED, Retry::Again},  // the connection was cut before it was taken
    {EPIPE, Retry::Again},         // the other end went away while we wrote
    {ETIMEDOUT, Retry::Again},     // no answer in the kernel's time
    {ENETUNREACH, Retry::Again},   // no route now; a link or a route may come back
    {EHOSTUNREACH, Retry::Again},  // the same for one host
    {ENETDOWN, Retry::Again},      // the interface is down for now
    {ECONNREFUSED, Retry::Again},  // nothing listens yet: a peer that is restarting
    {EAGAIN, Retry::Again},        // a non-blocking call found nothing ready
    {EINTR, Retry::Again},         // a signal broke the call off
    {ENOBUFS, Retry::Again},       // the send queue is full for now
    {ENOENT, Retry::Final},
    {EACCES, Retry::Final},
    {EPERM, Retry::Final},
    {EISDIR, Retry::Final},
    {ENOTDIR, Retry::Final},
    {EEXIST, Retry::Final},
    {ENAMETOOLONG, Retry::Final},
    {EROFS, Retry::Final},
    {ENOSPC, Retry::Final},
    {EDQUOT, Retry::Final},
};

Retry errno_retry(int err) {
    for (const auto& row : kErrnoRetry)
        if (row.err == err) return row.retry;
    return Retry::Unmarked;
}

}  // namespace

Error Error::os(int err) {
    Error e;
    char buf[256];
    // GNU strerror_r returns the text, not always in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    e.links_.push_back(
        {ErrorKind::Os, fmt::format("{} (os error {})", text, err), err, std::nullopt, errno_retry(err)});
    return e;
}

Error Error::os(std::string context, int err) { return os(err).context(std::move(context)); }

Error Error::peer(std::string message) {
    Error e;
    e.links_.push_back({ErrorKind::Peer, std::move(message), 0, std::nullopt});
    return e;
}

Error Error::peer(std::string message, int os_errno) {
    Error e = peer(std::move(message));
    e.links_.front().os_errno = os_errno;
    return e;
}

Error Error::refused(Refusal r) {
    Error e;
    std::string m = r.message;
    e.links_.push_back({ErrorKind::Refused, std::move(m), 0, std::move(r)});
    return e;
}

Error Error::mismatch(std::string message) {
    Error e;
    e.links_.push_back({ErrorKind::Mismatch, std::move(message), 0, std::nullopt, Retry::Final});
    return e;
}

Error Error::final_refusal(std::string message) {
    Error e;
    e.links_.push_back({ErrorKind::Final, std::move(message), 0, std::nullopt, Retry::Final});
    return e;
}

Error Error::silent(std::string message) {
    Error e;
    e.links_.push_back({ErrorKind::Silent, std::move(message), 0, std::nullopt, Retry::Again});
    return e;
}

Error Error::unproven(std::string message) {
    Error e;
    e.links_.push_back({ErrorKind::Unproven, std::move(message), 0, std::nullopt, Retry::Again});
    return e;
}

Error Error::context(std::string message) && {
    links_.insert(links_.begin(), Link{ErrorKind::Message, std::move(message), 0, std::nullopt});
    return std::move(*this);
}

Error Error::context(std::string message, Retry retry) && {
    links_.insert(links_.begin(), Link{ErrorKind::Message, std::move(message), 0, std::nullopt, retry});
    return std::move(*this);
}

Error Error::retry(Retry retry) && {
    if (!links_.empty()) links_.front().retry = retry;
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::passed_on() && {
    for (auto& l : links_)
        if (l.kind == ErrorKind::Peer) l.kind = ErrorKind::Message;
    return std::move(*this);
}

Error Error::at(std::string path) && {
    if (!links_.empty()) links_.front().path = std::move(path);
    return std::move(*this);
}

Error Error::told() && {
    told_ = true;
    return std::move(*this);
}

Error Error::on_side(std::string host) && {
    for (auto& l : links_)
        if (l.kind == ErrorKind::Peer && l.side.empty()) l.side = host;
    return std::move(*this);
}

std::string_view Error::path() const {
    for (auto l = links_.rbegin(); l != links_.rend(); ++l)
        if (!l->path.empty()) return l->path;
    return {};
}

Error Error::caused_by(Error inner) && {
    for (auto& l : inner.links_) links_.push_back(std::move(l));
    told_ = told_ || inner.told_;
    return std::move(*this);
}

std::string_view Error::message() const {
    return links_.empty() ? std::string_view{} : std::string_view{links_.front().message};
}

std::string Error::chain_text() const {
    std::string out;
    for (const auto& l : links_) {
        if (!out.empty()) out += ": ";
        if (!l.side.empty()) out.append(l.side).append(": ");
        out += l.message;
    }
    return out;
}

const Error::Link* Error::find(ErrorKind kind) const {
    for (const auto& l : links_)
        if (l.kind == kind) return &l;
    return nullptr;
}

int Error::os_errno() const {
    const Link* l = find(ErrorKind::Os);
    return l ? l->os_errno : 0;
}

}  // namespace ostrand
