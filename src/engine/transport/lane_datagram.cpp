#include "engine/transport/lane_datagram.hpp"

#include <utility>

#include "platform/time_units.hpp"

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

void LaneOpener::pick(Slot& s, Conn& c, std::uint64_t epoch) {
    for (std::size_t k = 0; k < s.grams.size(); ++k) {
        auto h = lane_header(c, s.grams[k]);
        if (!h || h->number >> kEpochShift != epoch) continue;
        s.ahead[k].header = *h;
        s.picked.push_back(k);
    }
}

bool LaneOpener::start(std::size_t slot, Conn& c, std::span<const std::span<std::uint8_t>> datagrams, bool behind) {
    finish();
    Slot& s = slots_[slot];
    s.grams = datagrams;
    s.ahead.assign(datagrams.size(), Ahead{});
    s.picked.clear();
    const std::optional<std::uint64_t> epoch = c.recv_keys.highest_opened();
    const PacketKey* key = c.recv_keys.current_key();
    const bool fast = gate_.note(datagrams.size(), MonoClock::now(), behind);
    if (!fast || !epoch || !key || !crew_.spreads(datagrams.size())) return false;
    pick(s, c, *epoch);
    if (!crew_.spreads(s.picked.size())) {
        for (std::size_t k : s.picked) s.ahead[k] = Ahead{};
        s.picked.clear();
        return false;
    }
    keys_.prepare(*key, *epoch, crew_.parts());
    run_ = Run{&s, &keys_};
    crew_.start(s.picked.size(), &open_one, &run_);
    running_ = true;
    return true;
}

void LaneOpener::finish() {
    if (!std::exchange(running_, false)) return;
    crew_.finish();
}

void LaneOpener::open_one(void* ctx, std::size_t part, std::size_t i) {
    const Run& run = *static_cast<const Run*>(ctx);
    Slot& s = *run.slot;
    const std::size_t k = s.picked[i];
    Ahead& a = s.ahead[k];
    auto n = run.keys->of(part).open(a.header.number, s.grams[k], kHeaderLen);
    a.state = n ? Ahead::State::Opened : Ahead::State::Failed;
    if (n) a.len = *n;
}

WireResult<OpenedPacket> LaneOpener::take(std::size_t slot, Conn& c, std::size_t k, std::span<std::uint8_t> d) {
    const Slot& s = slots_[slot];
    if (k >= s.ahead.size() || s.ahead[k].state == Ahead::State::InTurn) return open_lane_datagram(c, d);
    const Ahead& a = s.ahead[k];
    // Packets opened in turn since the batch was started may have moved the window two epochs
    // past this one: in turn, the packet would be out of range now.
    const std::uint64_t epoch = a.header.number >> kEpochShift;
    if (const auto high = c.recv_keys.highest_opened(); high && epoch + 1 < *high)
        return std::unexpected(WireError("packet number out of range"));
    if (a.state == Ahead::State::Failed) return std::unexpected(WireError("packet failed the tamper check"));
    return OpenedPacket{a.header, std::span<const std::uint8_t>(d.data() + kHeaderLen, a.len)};
}

}  // namespace ostrand
