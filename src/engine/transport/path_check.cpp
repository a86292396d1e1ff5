/*
 * Rations challenges to addresses and records which of them answered. A new address needs both a
 * turn, counted by time in `met_` or `kept_`, and a place in `challenged_`; a matching answer
 * moves it to the bounded `validated_` list.
 */
#include "engine/transport/path_check.hpp"

#include <algorithm>

namespace ostrand {

std::optional<PathToken> PathChecks::challenge(const SockAddr& at, MonoTime now, Duration interval, bool steady) {
    auto due = [&](MonoTime sent) { return now < sent || now - sent >= interval; };
    auto known = std::find_if(challenged_.begin(), challenged_.end(), [&](const Challenged& c) { return c.at == at; });
    if (known != challenged_.end()) {
        // A repeat reuses the token, so a late answer to an earlier challenge still matches.
        if (!due(known->sent)) return std::nullopt;
        known->sent = now;
        return known->token;
    }
    // An answer frees its address's place but not its turn: addresses that answer at once are
    // challenged no faster than those that do not.
    while (!met_.empty() && due(met_.front())) met_.pop_front();
    // Four new addresses within one interval use up `met_`; a fifth gets through only if steady
    // and the kept turn is due.
    const bool kept = met_.size() >= kMaxPathChecks;
    if (kept && !(steady && (!kept_ || due(*kept_)))) return std::nullopt;
    if (challenged_.size() >= kMaxPathChecks) {
        auto oldest = std::min_element(challenged_.begin(), challenged_.end(),
                                       [](const Challenged& a, const Challenged& b) { return a.sent < b.sent; });
        if (!steady && !due(oldest->sent)) return std::nullopt;
        // The address pushed out loses its token, so its answer no longer counts.
        challenged_.erase(oldest);
    }
    Challenged fresh{at, {}, now};
    random_(fresh.token);
    challenged_.push_back(fresh);
    if (kept) kept_ = now;
    else met_.push_back(now);
    return fresh.token;
}

bool PathChecks::answered(const SockAddr& from, const PathToken& token) {
    auto c = std::find_if(challenged_.begin(), challenged_.end(),
                          [&](const Challenged& x) { return x.at == from && x.token == token; });
    if (c == challenged_.end()) return false;
    challenged_.erase(c);
    // Removed before being added again, so a repeated answer makes no duplicate and moves the
    // address to the newest end.
    std::erase(validated_, from);
    if (validated_.size() >= kMaxPathChecks) validated_.erase(validated_.begin());
    validated_.push_back(from);
    return true;
}

bool PathChecks::validated(const SockAddr& at) const {
    return std::find(validated_.begin(), validated_.end(), at) != validated_.end();
}

}  // namespace ostrand
