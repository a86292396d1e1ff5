/*
 * Folds an error chain into one Retry built from two separate answers, final and local.
 * retry_class walks the links once, judging unmarked refusals by their HTTP status, and combine
 * packs both flags.
 */
#include "platform/retry_class.hpp"

namespace ostrand {

namespace {

Retry combine(bool final, bool local) {
    if (final) return local ? Retry::LocalFinal : Retry::Final;
    return local ? Retry::Local : Retry::Again;
}

// Whether the other route would meet the same refusal: the server's own answer to the request,
// not its load.
bool refusal_local(const Refusal& r) {
    const auto s = r.status;
    // Covers all of 5xx, unlike http_status_retry: 501, 505 and 507 are final yet not local, so
    // they give Final, not LocalFinal.
    return !(s == 408 || s == 429 || (s >= 500 && s <= 599));
}

}  // namespace

bool is_final(Retry r) { return r == Retry::Final || r == Retry::LocalFinal; }
bool is_local(Retry r) { return r == Retry::Local || r == Retry::LocalFinal; }

Retry http_status_retry(std::uint16_t status) {
    if (status < 300) return Retry::Unmarked;
    if (status == 408 || status == 429) return Retry::Again;
    if (status >= 500 && status <= 599 && status != 501 && status != 505 && status != 507) return Retry::Again;
    return Retry::Final;
}

Retry retry_class(const Error& e) {
    bool final = false;
    bool local = false;
    bool marked = false;
    bool decided = false;  // the far side or the server's status settled Local
    for (const auto& l : e.links()) {
        Retry r = l.retry;
        if (r == Retry::Unmarked && l.kind == ErrorKind::Refused && l.refusal) r = http_status_retry(l.refusal->status);
        marked = marked || r != Retry::Unmarked;
        final = final || is_final(r);
        // Only locality is settled by the first Peer or refusal; finality above still gathers from
        // later links.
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
    // A chain with no mark ends final. A lone unmarked refusal with 503 gives Again, one with 404
    // LocalFinal.
    return combine(final || !marked, local);
}

}  // namespace ostrand
