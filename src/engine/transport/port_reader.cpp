#include "engine/transport/port_reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/thread.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

constexpr std::uint64_t kReaderWait = 50'000'000;

struct ReaderState {
    LaneSocket port;
    std::vector<PortLaneEnds> ends;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> drops;
};

void port_reader_thread(ReaderState st) {
    set_thread_name("ostrand-port");
    std::size_t n = st.ends.size();
    std::size_t size = std::clamp<std::size_t>(st.port.payload_size, 1500, kMaxLaneDatagram);
    RecvBatch batch = new_recv_batch(st.port.recv_segments, size);
    // Per lane: buffers taken back from the pool, and the datagrams of this batch, handed over
    // under one lock each so that the lock is not taken per datagram at full rate.
    std::vector<std::vector<std::vector<std::uint8_t>>> spare(n);
    std::vector<std::vector<Datagram>> out(n);
    bool full = false;  // the last receive filled the batch: more is likely waiting, skip the poll
    while (!st.stop->load(std::memory_order_acquire)) {
        if (!full && !st.port.pending && !poll_readable(st.port.socket.get(), kReaderWait)) continue;
        std::uint64_t before = st.port.oversize_drops;
        auto got = udp_receive(st.port, batch);
        full = got && *got == batch.buffers.size();
        // Oversize datagrams are dropped by the receive itself; the rest of the batch survives.
        st.drops->fetch_add(st.port.oversize_drops - before, std::memory_order_relaxed);
        if (!got) continue;
        for (std::size_t i = 0; i < *got; ++i) {
            batch.each_datagram(i, [&](std::span<const std::uint8_t> d) {
                auto lane = route_datagram(d, n);
                if (!lane) {
                    st.drops->fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                auto& free = spare[*lane];
                if (free.empty()) st.ends[*lane].pool_rx.try_pop_many(free, batch.buffers.size());
                std::vector<std::uint8_t> buf;
                if (!free.empty()) {
                    buf = std::move(free.back());
                    free.pop_back();
                }
                buf.resize(d.size());
                std::memcpy(buf.data(), d.data(), d.size());
                out[*lane].push_back(Datagram{std::move(buf), batch.meta[i].from});
            });
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (out[k].empty()) continue;
            std::size_t left = out[k].size() - st.ends[k].queue_tx.try_push_many(out[k]);
            if (left != 0) st.drops->fetch_add(left, std::memory_order_relaxed);
            out[k].clear();
        }
    }
}

}  // namespace

std::optional<std::size_t> route_datagram(std::span<const std::uint8_t> d, std::size_t n) {
    if (d.size() < 16) return std::nullopt;
    n = std::max<std::size_t>(n, 1);
    unsigned type = d[0] & 0x0f;
    unsigned flags = d[1];
    std::uint32_t lane_id = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) |
                            (std::uint32_t{d[6]} << 8) | std::uint32_t{d[7]};
    if (type == 1 && (flags & 1) == 0) return 0;
    return lane_id % n;
}

Result<LanePort> open_lane_port(const SockAddr& local, std::size_t lanes) {
    return lane_port_over(OST_TRY(open_udp_socket(local)), lanes);
}

Result<LanePort> lane_port_over(LaneSocket port, std::size_t lanes) {
    std::size_t n = std::max<std::size_t>(lanes, 1);
    // Lanes take their peers over with sockets of their own on this port once they know them;
    // without sharing they stay on the reader's queues.
    std::shared_ptr<UdpPortShare> share;
    if (auto s = UdpPortShare::over(port.socket.get())) {
        share = std::move(*s);
    } else {
        trace("udp: the port cannot be shared ({}); every lane reads through the port reader",
              s.error().chain_text());
    }
    LanePort out;
    std::vector<PortLaneEnds> ends;
    for (std::size_t i = 0; i < n; ++i) {
        auto [qtx, qrx] = bounded_queue<Datagram>(kLaneQueueSlots);
        auto [ptx, prx] = bounded_queue<std::vector<std::uint8_t>>(kLaneQueueSlots);
        Fd dup = OST_TRY(dup_socket(port.socket.get()));
        LaneSocket ls = OST_TRY(setup_lane_socket(std::move(dup)));
        ls.queue = std::make_unique<LaneQueue>();
        ls.queue->pool_tx = std::move(ptx);
        ls.queue->queue_rx = std::move(qrx);
        ls.port_share = share;
        out.lanes.push_back(std::move(ls));
        ends.push_back(PortLaneEnds{std::move(qtx), std::move(prx)});
    }
    out.reader.stop = std::make_shared<std::atomic<bool>>(false);
    out.reader.drops = std::make_shared<std::atomic<std::uint64_t>>(0);
    ReaderState st{std::move(port), std::move(ends), out.reader.stop, out.reader.drops};
    try {
        out.reader.thread = std::thread(port_reader_thread, std::move(st));
    } catch (const std::system_error& e) {
        return fail_os("cannot start the port reader", e.code().value());
    }
    return out;
}

Result<LanePort> bind_udp_port(std::uint16_t port, std::size_t lanes) {
    std::optional<Error> last;
    for (int family : {AF_INET6, AF_INET}) {
        auto r = open_lane_port(SockAddr::any(family, port), lanes);
        if (r) return r;
        last = std::move(r).error();
    }
    Error e = last ? std::move(*last) : Error::msg("no address to bind");
    return fail(std::move(e).context(fmt::format("cannot open UDP port {}", port)));
}

std::uint16_t local_port(int socket) { return socket_local_port(socket); }

void stop_port_reader(PortReader&& reader) {
    if (reader.empty()) return;
    reader.stop->store(true, std::memory_order_release);
    reader.thread.join();
    std::uint64_t d = reader.drops->load();
    if (d != 0) trace("port reader dropped {} datagrams (a lane fell behind)", d);
    reader = PortReader{};
}

}  // namespace ostrand
