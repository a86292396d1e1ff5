#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace ostrand {

Error Error::msg(std::string message) {
    Error e;
    e.links_.push_back({ErrorKind::Message, std::move(message), 0, std::nullopt});
    return e;
}

Error Error::os(int err) {
    Error e;
    char buf[256];
    // GNU strerror_r returns the text, not always in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    Retry retry = Retry::Again;
    switch (err) {
        case ENOENT:
        case EACCES:
        case EPERM:
        case EISDIR:
        case ENOTDIR:
        case EEXIST:
        case ENAMETOOLONG:
        case EROFS:
        case ENOSPC:
        case EDQUOT: retry = Retry::Final; break;
        default: break;
    }
    e.links_.push_back({ErrorKind::Os, fmt::format("{} (os error {})", text, err), err, std::nullopt, retry});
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
