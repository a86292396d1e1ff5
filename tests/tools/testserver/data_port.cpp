#include "data_port.hpp"

#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/data/tree_source.hpp"
#include "engine/session/lane_accept.hpp"
#include "engine/session/transfer_setup.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/port_reader.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/send_side.hpp"
#include "platform/tcp.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"

namespace testserver {

using namespace ostrand;

namespace {

XferOpts port_send_opts(std::size_t lanes, double rate) {
    XferOpts o;
    o.policy = RatePolicy::Auto;
    o.max_rate = rate > 0 ? rate : 3'125'000'000.0;
    o.start_rate = std::min(o.max_rate, 50'000'000.0);
    o.start_rate_given = true;
    o.mtu = 1500;
    o.gso = 1;
    o.streams = 1;
    o.lanes = lanes;
    o.transport = TransportChoice::Udp;
    return o;
}

}  // namespace

std::unique_ptr<DataPort> DataPort::open(const Ticket& ticket, std::filesystem::path target, bool silent, double rate,
                                         const std::string& host) {
    auto addr = SockAddr::parse(host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0");
    if (!addr) return nullptr;
    auto sockets = open_listener_sockets(*addr);
    if (!sockets) return nullptr;
    std::unique_ptr<DataPort> p(new DataPort());
    p->ticket_ = ticket;
    p->key_ = ticket_key(ticket.token);
    p->target_ = std::move(target);
    p->rate_ = rate;
    p->sockets_ = std::move(*sockets);
    // A silent port takes datagrams and answers none; its TCP port refuses connections.
    if (silent) {
        p->sockets_.tcp = Fd();
        return p;
    }
    p->loop_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

DataPort::~DataPort() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
}

PortCounters DataPort::counters() const {
    std::lock_guard lock(mu_);
    return counters_;
}

void DataPort::add_tail_range(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
    std::lock_guard lock(tail_mu_);
    tail_ranges_.emplace_back(start, end);
    std::sort(tail_ranges_.begin(), tail_ranges_.end());
    HeldList merged;
    for (auto [a, b] : tail_ranges_) {
        if (!merged.empty() && a <= merged.back().second) merged.back().second = std::max(merged.back().second, b);
        else merged.emplace_back(a, b);
    }
    tail_ranges_ = std::move(merged);
    if (tail_ranges_.back().second >= size && tail_ranges_.back().first < tail_->tail_offset.load())
        tail_->tail_offset = tail_ranges_.back().first;
}

DataPort::UploadRunning::UploadRunning(DataPort& p) : port(p) {
    std::lock_guard lock(port.mu_);
    ++port.uploads_running_;
}

DataPort::UploadRunning::~UploadRunning() {
    {
        std::lock_guard lock(port.mu_);
        --port.uploads_running_;
    }
    port.uploads_ended_.notify_all();
}

void DataPort::wait_for_uploads_to_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    uploads_ended_.wait_for(lock, limit, [this] { return uploads_running_ == 0; });
}

void DataPort::count(bool ok, std::uint64_t bytes, std::uint64_t resumed, const std::string& error) {
    std::lock_guard lock(mu_);
    ++counters_.sessions;
    if (!ok) {
        ++counters_.failed;
        counters_.last_error = error;
        return;
    }
    counters_.moved += bytes > resumed ? bytes - resumed : 0;
    counters_.resumed += resumed;
}

Result<std::unique_ptr<Sink>> open_port_sink(const Ticket& t, const std::filesystem::path& target, const std::string& name,
                                             std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime,
                                             bool resume, bool tree, std::uint64_t index_len) {
    std::error_code ec;
    if (t.version >= 2) {
        std::filesystem::create_directories(target, ec);
        return open_folder_receive_sink(FolderTarget{target, std::nullopt}, size, mtime, resume, tree, index_len, true);
    }
    std::filesystem::create_directories(target.parent_path(), ec);
    return open_receive_sink(target, name, size, mtime, resume, tree, index_len, true);
}

Result<std::unique_ptr<Source>> open_port_source(const Ticket& t, const std::filesystem::path& target) {
    if (t.version >= 2) {
        auto tree = OST_TRY(open_tree_source({target}, true, false, stderr_notices()));
        return std::unique_ptr<Source>(std::move(tree));
    }
    return open_send_source({target}, true, stderr_notices());
}

void DataPort::session_over_lanes(std::vector<Conn> lanes) {
    client_gone_ = false;
    FarEndCheck gone = [this]() -> std::optional<Error> {
        if (!client_gone_) return std::nullopt;
        return Error::msg("the client is gone").retry(Retry::Again);
    };
    if (ticket_.upload()) {
        UploadRunning running(*this);
        RecvParams rp;
        rp.make_sink = [this](const msg::Offer& o) {
            return open_port_sink(ticket_, target_, o.name, o.size, o.mtime, o.resume, o.tree, o.index_len);
        };
        rp.base_window = kReceiveBaseWindow;
        rp.verify = true;
        rp.other_route = tail_;
        rp.far_end = std::move(gone);
        tail_->state = ShareState::Waiting;
        auto [r, lane0] = run_receive_side(std::move(lanes), std::move(rp));
        tail_->state = ShareState::Closed;
        if (!r) return count(false, 0, 0, r.error().chain_text());
        return count(true, r->bytes, r->resumed_bytes, "");
    }
    auto source = open_port_source(ticket_, target_);
    if (!source) return count(false, 0, 0, source.error().chain_text());
    auto params = open_log_file(port_send_opts(lanes.size(), rate_), std::nullopt);
    if (!params) return count(false, 0, 0, params.error().chain_text());
    params->far_end = std::move(gone);
    auto [r, lane0] = run_send_side(std::move(lanes), **source, *params);
    if (!r) return count(false, 0, 0, r.error().chain_text());
    count(true, r->bytes, r->resumed_bytes, "");
}

void DataPort::session_over_streams(std::vector<SealedStream> streams) {
    if (ticket_.upload()) {
        UploadRunning running(*this);
        StreamReceiveOptions o;
        o.verify = true;
        auto r = stream_receive_file(
            std::move(streams),
            [this](const msg::Offer& of) {
                return open_port_sink(ticket_, target_, of.name, of.size, of.mtime, of.resume, of.tree, of.index_len);
            },
            o);
        if (!r) return count(false, 0, 0, r.error().chain_text());
        return count(true, r->bytes, r->resumed, "");
    }
    auto source = open_port_source(ticket_, target_);
    if (!source) return count(false, 0, 0, source.error().chain_text());
    StreamSendSettings settings;
    settings.rate = rate_;
    auto r = send_over_streams(std::move(streams), **source, settings);
    if (!r) return count(false, 0, 0, r.error().chain_text());
    count(true, r->bytes, r->resumed, "");
}

void DataPort::run() {
    auto [tx, rx] = chan::make<std::vector<SealedStream>>(1);
    if (auto fd = dup_fd(sockets_.tcp.get())) {
        accept_ = std::jthread([fd = std::move(*fd), key = key_, tx = std::move(tx)](std::stop_token st) mutable {
            stream_listener(std::move(fd), key, std::move(tx), {}, st);
        });
    }
    const std::size_t n = ticket_.lane_ids.size();
    const std::uint32_t first = ticket_.lane_ids.front();
    auto stopped = [this] { return stop_.load(); };
    while (!stop_) {
        auto dup = dup_socket(sockets_.udp.get());
        if (!dup) return;
        auto shared = setup_lane_socket(std::move(*dup));
        if (!shared) return;
        auto port = lane_port_over(std::move(*shared), n);
        if (!port) return;
        LaneSocket slot0 = std::move(port->lanes.front());
        std::vector<LaneSocket> rest;
        for (std::size_t i = 1; i < port->lanes.size(); ++i) rest.push_back(std::move(port->lanes[i]));

        // First contact: a stream session, or lane 0's hello; probes are answered meanwhile.
        std::optional<std::vector<SealedStream>> streams;
        bool hello = false;
        RecvBatch batch = new_recv_batch(1, kMaxLaneDatagram);
        while (!stop_ && !hello && !streams) {
            std::optional<std::vector<SealedStream>> got;
            if (rx.try_recv(got) == chan::Status::item && got) {
                streams = std::move(got);
                break;
            }
            if (!wait_input(slot0, 100 * kMs)) continue;
            auto count_in = udp_receive(slot0, batch);
            if (!count_in || muted_) continue;
            for (std::size_t i = 0; i < *count_in; ++i) {
                auto d = batch.datagram(i);
                if (looks_like_probe(d)) {
                    if (auto answer = answer_probe(key_, first, d)) {
                        // Counted before it leaves, so that a prober that got it sees the count.
                        {
                            std::lock_guard lock(mu_);
                            ++counters_.probes;
                        }
                        (void)udp_send(slot0, batch.meta[i].from, *answer, false, 0);
                    }
                    continue;
                }
                if (d.size() >= 16 && (d[0] & 0x0f) == static_cast<std::uint8_t>(PacketType::Hello)) {
                    slot0.pending.push_back(Datagram::of(std::vector<std::uint8_t>(d.begin(), d.end()), batch.meta[i].from));
                    hello = true;
                    break;
                }
            }
        }
        if (streams) {
            session_over_streams(std::move(*streams));
        } else if (hello) {
            auto h = accept_udp_hello(std::move(slot0), key_, 10 * kSec, stopped, n,
                                      ExpectedLanes::single_lane(first), nullptr);
            if (h) {
                std::uint64_t agreed = h->outcome.lanes == 0 ? 1 : h->outcome.lanes;
                auto lanes = accept_lanes(std::move(h->conn), static_cast<std::size_t>(agreed), std::move(rest), key_,
                                          ticket_.lane_ids);
                if (lanes) session_over_lanes(std::move(*lanes));
                else count(false, 0, 0, lanes.error().chain_text());
            }
        }
        stop_port_reader(std::move(port->reader));
    }
}

}  // namespace testserver
