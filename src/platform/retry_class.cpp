#include "platform/retry_class.hpp"

namespace ostrand {

namespace {

Retry combine(bool final, bool local) {
    if (final) return local ? Retry::LocalFinal : Retry::Final;
    return local ? Retry::Local : Retry::Again;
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
    for (const auto& l : e.links()) {
        const Retry r = l.retry;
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
