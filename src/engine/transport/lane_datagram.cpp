#include "engine/transport/lane_datagram.hpp"

#include "platform/poll.hpp"

namespace ostrand {

namespace {

WireResult<PacketHeader> lane_header(const Conn& c, std::span<const std::uint8_t> d) {
    auto h = parse_packet_header(d);
    if (!h) return std::unexpected(h.error());
    if (h->lane != c.lane_id) return std::unexpected(WireError("packet for another session"));
    if (h->type == static_cast<std::uint8_t>(PacketType::Hello) ||
        h->type == static_cast<std::uint8_t>(PacketType::HelloReply))
        return std::unexpected(WireError("hello on an open lane"));
    return *h;
}

}  // namespace

WireResult<OpenedPacket> open_lane_datagram(Conn& c, std::span<std::uint8_t> d) {
    auto h = lane_header(c, d);
    if (!h) return std::unexpected(h.error());
    auto n = open_with_epoch_key(c.recv_keys, h->number, d);
    if (!n) return std::unexpected(n.error());
    return OpenedPacket{*h, std::span<const std::uint8_t>(d.data() + kHeaderLen, *n)};
}

void LaneOpener::open_ahead(Conn& c, std::span<const std::span<std::uint8_t>> datagrams, bool behind) {
    grams_ = datagrams;
    ahead_.assign(datagrams.size(), Ahead{});
    picked_.clear();
    const std::optional<std::uint64_t> epoch = c.recv_keys.highest_opened();
    const PacketKey* key = c.recv_keys.current_key();
    const bool fast = gate_.note(datagrams.size(), now_ns(), behind);
    if (!fast || !epoch || !key || !crew_.spreads(datagrams.size())) return;
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
        auto h = lane_header(c, datagrams[k]);
        if (!h || h->number >> kEpochShift != *epoch) continue;
        ahead_[k].header = *h;
        picked_.push_back(k);
    }
    if (!crew_.spreads(picked_.size())) return;
    keys_.prepare(*key, *epoch, crew_.parts());
    crew_.run(picked_.size(), &open_one, this);
}

void LaneOpener::open_one(void* self, std::size_t part, std::size_t i) {
    auto& o = *static_cast<LaneOpener*>(self);
    const std::size_t k = o.picked_[i];
    Ahead& a = o.ahead_[k];
    auto n = o.keys_.of(part).open(a.header.number, o.grams_[k], kHeaderLen);
    a.state = n ? Ahead::State::Opened : Ahead::State::Failed;
    if (n) a.len = *n;
}

WireResult<OpenedPacket> LaneOpener::take(Conn& c, std::size_t k, std::span<std::uint8_t> d) {
    if (k >= ahead_.size() || ahead_[k].state == Ahead::State::InTurn) return open_lane_datagram(c, d);
    const Ahead& a = ahead_[k];
    if (a.state == Ahead::State::Failed) return std::unexpected(WireError("packet failed the tamper check"));
    return OpenedPacket{a.header, std::span<const std::uint8_t>(d.data() + kHeaderLen, a.len)};
}

}  // namespace ostrand
