#include "engine/transport/send_core.hpp"

#include <algorithm>
#include <type_traits>

#include "engine/transport/lane_sender.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

namespace {

std::optional<Error> on_accept(SendCore& c, SendShared& sh, const msg::Accept& a, MonoTime now,
                               LaneSender& lane0) {
    if (sh.accepted.load()) return std::nullopt;
    sh.receive_limit.store(a.max_data);
    c.limit_at_accept = a.max_data;
    AckedBlocks& ab = sh.acked;
    if (ab.total_blocks.load() != UINT64_MAX && ab.total_bytes.load() != UINT64_MAX) {
        for (auto [x, y] : a.have)
            if (x > y || y >= ab.total_blocks.load())
                return Error::msg(fmt::format("the receiver claims blocks {}-{} of {}", x, y, ab.total_blocks.load()));
        HeldList ranges;
        for (auto [x, y] : a.have)
            ranges.push_back({x * ab.block_size, std::min((y + 1) * ab.block_size, ab.total_bytes.load())});
        if (!ranges.empty() && (!c.source || !kept_bytes_proven(*c.source, ranges, a.kept)))
            return kept_part_unproven();
        for (auto [x, y] : a.have)
            for (std::uint64_t b = x; b <= y; ++b) ab.mark(b);
        c.acked_at_accept = ab.bytes.load();
        if (c.progress) {
            c.progress->base_bytes.store(c.acked_at_accept);
            c.progress->base_shown.store(c.acked_at_accept);
        }
        if (c.source) c.source->set_held(ranges);
        c.resumed = std::move(ranges);
    }
    lane0.on_accepted(now);
    sh.accept();
    return std::nullopt;
}

void on_until(SendCore& c, SendShared& sh, const msg::Until& u) {
    AckedBlocks& ab = sh.acked;
    if (!sh.accepted.load() || u.block >= c.until_limit || ab.total_blocks.load() == UINT64_MAX ||
        ab.total_bytes.load() == UINT64_MAX)
        return;
    for (std::uint64_t b = u.block; b < std::min(ab.total_blocks.load(), c.until_limit); ++b) ab.mark(b);
    c.until_limit = u.block;
    std::uint64_t off = std::min(u.block * ab.block_size, ab.total_bytes.load());
    std::erase_if(c.resumed, [&](const auto& r) { return r.first >= off; });
    if (!c.resumed.empty() && c.resumed.back().second >= off)
        c.resumed.back().second = ab.total_bytes.load();
    else
        c.resumed.push_back({off, ab.total_bytes.load()});
    if (c.source) c.source->set_held(c.resumed);
}

std::optional<Error> on_done(SendCore& c, SendShared& sh, const msg::Done& d, MonoTime now, Duration srtt,
                             const QueueMsg& queue) {
    c.rcvbuf_drops = d.rcvbuf_drops;
    c.cpu_s = d.cpu_s;
    c.stalls = d.stalls;
    c.stall_ms = d.stall_ms;
    if (c.awaiting_close) return std::nullopt;
    if (!c.hash_fetched) {
        if (!c.source) {
            c.hash_fetched = true;
        } else {
            auto h = c.source->finish();
            if (!h) return std::move(h.error());
            c.hash_fetched = true;
            c.source_hash = *h;
        }
    }
    AckedBlocks& ab = sh.acked;
    std::uint64_t sent = ab.total_bytes.load() != UINT64_MAX ? ab.total_bytes.load() : sh.claimed_bytes.load();
    std::optional<std::string> reason;
    bool sizes_agree = d.bytes == sent;
    if (!sizes_agree) reason = fmt::format("size mismatch: sent {}, received {}", sent, d.bytes);
    bool both = c.source_hash.has_value() && d.blake3.has_value();
    bool equal = both && *c.source_hash == *d.blake3;
    if (both) {
        c.verdict = equal ? HashVerdict::Match : HashVerdict::Differ;
        if (!equal) reason = "hash mismatch";
    }
    c.peer_hash = d.blake3;
    if (ab.total_blocks.load() != UINT64_MAX) ab.settle_all(sent);
    // A found mismatch must never let the receiver keep the file, whatever the sizes say.
    bool ok = sizes_agree && c.verdict != HashVerdict::Differ;
    queue(Msg{msg::Close{.ok = ok, .reason = reason, .verified = ok && equal}});
    c.close_queued = now;
    if (equal && d.committed) {
        c.confirmed = true;
        c.finished = true;
    } else {
        c.awaiting_close = now + std::max(std::min(8 * srtt, 10 * kSec), 2 * kSec);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Error> send_dialogue_msg(SendCore& c, SendShared& sh, const Msg& m, MonoTime now, Duration srtt,
                                       LaneSender& lane0, const QueueMsg& queue) {
    return std::visit(
        [&](const auto& v) -> std::optional<Error> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, msg::Accept>) return on_accept(c, sh, v, now, lane0);
            if constexpr (std::is_same_v<T, msg::Until>) on_until(c, sh, v);
            if constexpr (std::is_same_v<T, msg::Checking>) c.checking = v.done;
            if constexpr (std::is_same_v<T, msg::Done>) return on_done(c, sh, v, now, srtt, queue);
            return std::nullopt;
        },
        m);
}

bool hash_due(const SendCore& c, const SendShared& sh) {
    return !c.hash_fetched && sh.accepted.load() && sh.all_claimed.load() && sh.acked.total_blocks.load() != UINT64_MAX;
}

Result<void> send_dialogue_pass(SendCore& c, SendShared& sh, MonoTime now, const LaneSender& lane0,
                                const QueueMsg& queue) {
    AckedBlocks& ab = sh.acked;
    if (c.time_limited && sh.accepted.load() && ab.total_blocks.load() == UINT64_MAX && now >= lane0.start_time &&
        now - lane0.start_time >= c.time_limit && c.source) {
        std::uint64_t n = c.source->stop();
        ab.total_bytes = n * ab.block_size;
        ab.total_blocks = n;
        queue(Msg{msg::Eof{.blocks = n, .bytes = n * ab.block_size}});
        c.eof_sent = true;
    }
    if (hash_due(c, sh)) {
        c.hash_fetched = true;
        if (c.source) {
            auto h = c.source->finish();
            if (!h) return std::unexpected(std::move(h.error()));
            c.source_hash = *h;
            if (c.source_hash)
                queue(Msg{msg::Hash{.bytes = ab.total_bytes.load() == UINT64_MAX ? 0 : ab.total_bytes.load(),
                                    .blake3 = *c.source_hash}});
        }
    }
    return {};
}

bool send_dialogue_finished(SendCore& c, MonoTime now, bool control_idle) {
    if (c.awaiting_close) {
        if (control_idle) {
            c.confirmed = true;
            c.finished = true;
        } else if (now > *c.awaiting_close) {
            c.finished = true;
        }
    }
    return c.finished;
}

}  // namespace ostrand
