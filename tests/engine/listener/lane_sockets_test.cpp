// Lanes of a shared port: the port's one socket, read by one reader that hands each datagram (or
// coalesced train) to its lane's queue. Sessions run here as the far side runs them over SSH (the
// client knows the lane ids; every hello names its lane), several at once on one port.

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/file_sink.hpp"
#include "engine/data/file_source.hpp"
#include "engine/data/sink_driver.hpp"
#include "engine/session/connect.hpp"
#include "engine/session/lane_accept.hpp"
#include "engine/transport/bench_source.hpp"
#include "engine/transport/counting_sink.hpp"
#include "engine/transport/discard_sink.hpp"
#include "engine/transport/forwarding_sink.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/icmp_forge.hpp"
#include "engine/transport/lane_datagram.hpp"
#include "engine/transport/port_reader.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/send_side.hpp"
#include "platform/random.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;

struct Session {
    std::vector<Conn> client, server;
};

// One UDP port of `slots` lanes; sessions take consecutive slots, as lane ids mod `slots` route them.
struct SharedPort {
    Key32 key;
    LanePort port;
    SockAddr addr;
    std::vector<std::uint32_t> ids;
    std::vector<LaneSocket> free;
    std::size_t next = 0;

    // `rcvbuf`: the receive buffer the port's socket is given in place of what the system grants.
    explicit SharedPort(std::size_t slots, int rcvbuf = 0) {
        random_bytes(key.span());
        LaneSocket socket = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        if (rcvbuf != 0) {
            EXPECT_EQ(::setsockopt(socket.socket.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
            socket.sock_rcv_buf = socket_rcv_buf(socket.socket.get());
        }
        port = lane_port_over(std::move(socket), slots).value();
        addr = SockAddr::loopback(AF_INET, local_port(port.lanes[0].socket.get()));
        ids = random_id_block(static_cast<std::uint32_t>(slots));
        free = std::move(port.lanes);
    }
    ~SharedPort() { stop_port_reader(std::move(port.reader)); }

    Session open(std::size_t lanes) {
        std::vector<std::uint32_t> own(ids.begin() + static_cast<std::ptrdiff_t>(next),
                                       ids.begin() + static_cast<std::ptrdiff_t>(next + lanes));
        LaneSocket lead = std::move(free[next]);
        std::vector<LaneSocket> rest;
        for (std::size_t i = 1; i < lanes; ++i) rest.push_back(std::move(free[next + i]));
        next += lanes;
        auto server = std::async(std::launch::async, [&, own, lead = std::move(lead), rest = std::move(rest)]() mutable
                                 -> Result<std::vector<Conn>> {
            auto h = OST_TRY(accept_udp_hello(std::move(lead), key, 10 * kSec, [] { return false; }, lanes,
                                              ExpectedLanes::single_lane(own.front()), nullptr));
            return accept_lanes(std::move(h.conn), lanes, std::move(rest), key, own);
        });
        XferOpts opts;
        opts.lanes = lanes;
        auto client = connect_lanes(addr, key, opts, 10 * kSec, own, {});
        auto srv = server.get();
        Session s;
        EXPECT_TRUE(client) << client.error().chain_text();
        EXPECT_TRUE(srv) << srv.error().chain_text();
        if (client) s.client = std::move(*client);
        if (srv) s.server = std::move(*srv);
        return s;
    }
};

// A file sink whose writers keep the receiving lane that writes past `at`, and then past each
// further `step`, away from its input for a while, until `enough` says the stalls did their work.
// One stall is not always enough: early in a copy the sender's window can still be smaller than
// what the lane may queue, and how early that is depends on the machine.
class StallingSink final : public testing_support::ForwardingSink {
public:
    StallingSink(std::unique_ptr<Sink> inner, std::uint64_t at, std::uint64_t step, std::chrono::milliseconds pause,
                 std::function<bool()> enough)
        : ForwardingSink(std::move(inner)), next_(at), step_(step), pause_(pause), enough_(std::move(enough)) {}
    Result<void> write(std::uint64_t o, std::span<const std::uint8_t> b) override {
        stall_at(o);
        return ForwardingSink::write(o, b);
    }
    std::unique_ptr<SinkWriter> writer() override { return std::make_unique<Writer>(*this, ForwardingSink::writer()); }

private:
    struct Writer final : SinkWriter {
        Writer(StallingSink& s, std::unique_ptr<SinkWriter> w) : sink(s), inner(std::move(w)) {}
        Result<void> write(std::uint64_t o, std::span<const std::uint8_t> d) override {
            sink.stall_at(o);
            return inner->write(o, d);
        }
        Result<void> flush() override { return inner->flush(); }
        StallingSink& sink;
        std::unique_ptr<SinkWriter> inner;
    };
    void stall_at(std::uint64_t o) {
        std::uint64_t due = next_.load();
        if (o < due || enough_() || !next_.compare_exchange_strong(due, o + step_)) return;
        std::this_thread::sleep_for(pause_);
    }

    std::atomic<std::uint64_t> next_;
    std::uint64_t step_;
    std::chrono::milliseconds pause_;
    std::function<bool()> enough_;
};

using SendOutcome = std::pair<Result<SenderReport>, Conn>;
using RecvOutcome = std::pair<Result<ReceiverReport>, Conn>;

class LaneSockets : public testing_support::TempDirTest {
protected:
    fs::path make_file(const std::string& name, std::uint64_t size) {
        fs::path p = dir_ / name;
        std::vector<std::uint8_t> data(size);
        random_bytes(data);
        FILE* f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
        return p;
    }
    fs::path dest(const std::string& name) const { return dir_ / "in" / name; }

    // Sends `src` over the session's lanes into a verified file sink under in/ (wrapped by `wrap`).
    std::pair<std::future<SendOutcome>, std::future<RecvOutcome>> copy_file(
        Session& s, const fs::path& src, std::function<std::unique_ptr<Sink>(std::unique_ptr<Sink>)> wrap = {},
        SendParams params = {}) {
        fs::create_directories(dir_ / "in");
        auto send = std::async(std::launch::async, [client = std::move(s.client), src, params]() mutable -> SendOutcome {
            auto source = open_file_source(src, true);
            if (!source) return {std::unexpected(source.error()), std::move(client.front())};
            return run_send_side(std::move(client), **source, params);
        });
        RecvParams rp;
        rp.make_sink = [dir = dir_ / "in", wrap](const msg::Offer& o) -> Result<std::unique_ptr<Sink>> {
            std::unique_ptr<Sink> sink = OST_TRY(open_receive_writer(dir / o.name, o.size, true, o.mtime, false));
            return wrap ? wrap(std::move(sink)) : std::move(sink);
        };
        auto recv = std::async(std::launch::async, [server = std::move(s.server), rp = std::move(rp)]() mutable {
            return run_receive_side(std::move(server), std::move(rp));
        });
        return {std::move(send), std::move(recv)};
    }

    static bool same_file(const fs::path& a, const fs::path& b) {
        auto read = [](const fs::path& p) {
            std::vector<char> d(fs::file_size(p));
            FILE* f = std::fopen(p.c_str(), "rb");
            if (f == nullptr || std::fread(d.data(), 1, d.size(), f) != d.size()) d.clear();
            if (f != nullptr) std::fclose(f);
            return d;
        };
        return fs::exists(b) && read(a) == read(b);
    }
};

TEST_F(LaneSockets, InterleavedLanesOfTwoSessionsEachSeeOnlyTheirOwnDatagrams) {
    SharedPort port(8);
    Session a = port.open(4), b = port.open(4);
    ASSERT_EQ(a.server.size(), 4u);
    ASSERT_EQ(b.server.size(), 4u);
    std::vector<Conn*> clients, servers;
    for (Session* s : {&a, &b})
        for (std::size_t i = 0; i < 4; ++i) {
            clients.push_back(&s->client[i]);
            servers.push_back(&s->server[i]);
            // The lane reads its queue of the port and answers from the port's number.
            EXPECT_TRUE(s->server[i].socket.is_lane_queue()) << i;
            EXPECT_EQ(socket_local_port(s->server[i].socket.socket.get()), port.addr.port());
        }
    // Every client lane sends in turn, each packet carrying its lane's index.
    constexpr std::size_t kRounds = 200;
    for (std::size_t r = 0; r < kRounds; ++r)
        for (std::size_t i = 0; i < clients.size(); ++i) {
            std::vector<std::uint8_t> payload(100 + r % 900, static_cast<std::uint8_t>(i));
            ASSERT_TRUE(send_packet(*clients[i], PacketType::Ack, payload));
        }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        Conn& c = *servers[i];
        RecvBatch batch = new_recv_batch(c.socket.recv_segments, c.datagram_size);
        std::size_t own = 0, foreign = 0;
        while (own + foreign < kRounds && wait_input(c.socket, 2 * kSec)) {
            std::size_t n = udp_receive(c.socket, batch).value();
            for (std::size_t k = 0; k < n; ++k)
                batch.each_datagram(k, [&](std::span<std::uint8_t> d) {
                    // The client's own hello again, when the reply was slow to reach it.
                    auto h = parse_packet_header(d);
                    if (h && h->type == static_cast<std::uint8_t>(PacketType::Hello) && h->lane == c.lane_id) return;
                    auto op = open_lane_datagram(c, d);
                    bool mine = op && op->header.lane == c.lane_id && !op->payload.empty() &&
                                op->payload.front() == static_cast<std::uint8_t>(i);
                    ++(mine ? own : foreign);
                });
        }
        EXPECT_EQ(own, kRounds) << "lane " << i;
        EXPECT_EQ(foreign, 0u) << "lane " << i;
    }
    // Nothing was lost on the way.
    EXPECT_EQ(port.port.reader.drops->load(), 0u);
    // Nor can another program's socket bind beside the lanes for a share of the hellos, even one
    // of the same user that shares its own ports.
    for (const SockAddr& at : {port.addr, SockAddr::any(AF_INET, port.addr.port())}) {
        Fd other(::socket(AF_INET, SOCK_DGRAM, 0));
        int on = 1;
        ASSERT_EQ(::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        EXPECT_NE(::bind(other.get(), at.raw(), at.raw_len()), 0) << at.to_string();
    }
}

TEST_F(LaneSockets, TwoSessionsCopyAtOnceOverOnePort) {
    SharedPort port(8);
    Session a = port.open(4), b = port.open(3);
    fs::path fa = make_file("a.bin", 24 * kMiB + 123), fb = make_file("b.bin", 16 * kMiB + 7);
    auto [sa, ra] = copy_file(a, fa);
    auto [sb, rb] = copy_file(b, fb);
    for (auto* s : {&sa, &sb}) {
        auto [r, conn] = s->get();
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(r->verified, true);
    }
    for (auto* r : {&ra, &rb}) {
        auto [rep, conn] = r->get();
        ASSERT_TRUE(rep) << rep.error().chain_text();
        EXPECT_TRUE(rep->verified);
    }
    EXPECT_TRUE(same_file(fa, dest("a.bin")));
    EXPECT_TRUE(same_file(fb, dest("b.bin")));
}

TEST_F(LaneSockets, ALaneSocketThatDiesEndsItsOwnSessionOnly) {
    SharedPort port(8);
    Session a = port.open(4), b = port.open(4);
    ASSERT_EQ(a.server.size(), 4u);
    const int doomed = a.server[2].socket.socket.get();
    auto arrived = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Session a moves synthetic data that would outlast the test; session b copies a file.
    auto send_a = std::async(std::launch::async, [client = std::move(a.client)]() mutable {
        BenchSource src(std::uint64_t{64} << 30);
        return run_send_side(std::move(client), src, SendParams{});
    });
    RecvParams rp;
    rp.make_sink = [arrived](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
        return std::unique_ptr<Sink>(std::make_unique<testing_support::CountingSink>(arrived));
    };
    rp.verify = false;
    auto recv_a = std::async(std::launch::async, [server = std::move(a.server), rp = std::move(rp)]() mutable {
        return run_receive_side(std::move(server), std::move(rp));
    });
    fs::path fb = make_file("b.bin", 16 * kMiB + 99);
    auto [send_b, recv_b] = copy_file(b, fb);

    for (int i = 0; i < 3000 && arrived->load() < 4 * kMiB; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(arrived->load(), 4 * kMiB);
    // The lane's socket goes away under it: its descriptor now names a file that is no socket.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    ASSERT_EQ(::dup2(null_fd, doomed), doomed);
    ::close(null_fd);

    auto [ra, ca] = recv_a.get();
    ASSERT_FALSE(ra);
    EXPECT_NE(ra.error().chain_text().find("UDP"), std::string::npos) << ra.error().chain_text();
    auto [sa, sca] = send_a.get();
    EXPECT_FALSE(sa);

    auto [rb, cb] = recv_b.get();
    ASSERT_TRUE(rb) << rb.error().chain_text();
    EXPECT_TRUE(rb->verified);
    auto [sb, scb] = send_b.get();
    ASSERT_TRUE(sb) << sb.error().chain_text();
    EXPECT_TRUE(same_file(fb, dest("b.bin")));
}

// Anyone on the path can forge an ICMP report about a lane's datagrams. One that names a lane's
// addresses (here "administratively prohibited") leaves the copy going on.
TEST_F(LaneSockets, AForgedIcmpReportToALaneLeavesTheCopyGoingOn) {
    fs::path f = make_file("d.bin", 16 * kMiB + 3);
    bool ran = testing_support::in_fresh_netns([&] {
        SharedPort port(4);
        Session s = port.open(4);
        ASSERT_EQ(s.server.size(), 4u);
        for (std::size_t lane : {1u, 3u}) {
            const Conn& c = s.server[lane];
            const SockAddr local = socket_local_addr(c.socket.socket.get()).value();
            ASSERT_TRUE(testing_support::forge_icmp_report(local, c.peer, 3, 13));
        }
        auto [send, recv] = copy_file(s, f);
        auto [rr, lead] = recv.get();
        ASSERT_TRUE(rr) << rr.error().chain_text();
        auto [sr, sconn] = send.get();
        ASSERT_TRUE(sr) << sr.error().chain_text();
        EXPECT_TRUE(rr->verified);
        EXPECT_TRUE(same_file(f, dest("d.bin")));
    });
    if (!ran) GTEST_SKIP() << "no network namespaces here";
}

// Reports that stand for every lane in their thousands: "administratively prohibited" about each
// lane's datagrams, 5,000 a second to each end of it, all through a copy. The copy goes on to its
// end, with the far side receiving and with it sending.
TEST_F(LaneSockets, AFloodOfForgedIcmpReportsLeavesTheCopyGoingOn) {
    fs::path f = make_file("e.bin", 64 * kMiB + 9);
    bool ran = testing_support::in_fresh_netns([&] {
        SharedPort port(8);
        for (bool far_receives : {true, false}) {
            SCOPED_TRACE(far_receives ? "the far side receives" : "the far side sends");
            Session s = port.open(4);
            ASSERT_EQ(s.server.size(), 4u);
            std::vector<std::pair<SockAddr, SockAddr>> ends;  // each lane's far and near address
            for (const Conn& c : s.server) ends.emplace_back(socket_local_addr(c.socket.socket.get()).value(), c.peer);
            std::atomic<bool> done{false};
            std::atomic<std::uint64_t> forged{0};
            std::thread flood([&] {
                testing_support::IcmpForger forger;
                constexpr auto kRound = std::chrono::microseconds(200);
                auto next = std::chrono::steady_clock::now();
                while (!done.load()) {
                    for (const auto& [far, near] : ends) {
                        forged += forger.report(far, near, 3, 13);
                        forged += forger.report(near, far, 3, 13);
                    }
                    next = std::max(next + kRound, std::chrono::steady_clock::now() - 10 * kRound);
                    std::this_thread::sleep_until(next);
                }
            });
            if (!far_receives) s = Session{std::move(s.server), std::move(s.client)};
            const std::string name = far_receives ? "up.bin" : "down.bin";
            fs::path src = dir_ / name;
            fs::copy_file(f, src);
            auto [send, recv] = copy_file(s, src);
            auto [rr, lead] = recv.get();
            auto [sr, sconn] = send.get();
            done = true;
            flood.join();
            EXPECT_GT(forged.load(), 0u);
            ASSERT_TRUE(rr) << rr.error().chain_text();
            ASSERT_TRUE(sr) << sr.error().chain_text();
            EXPECT_TRUE(rr->verified);
            EXPECT_TRUE(same_file(src, dest(name)));
        }
    });
    if (!ran) GTEST_SKIP() << "no network namespaces here";
}

TEST_F(LaneSockets, DropsUnderReceiveOverloadAreCountedAndEverythingIsResent) {
    // A port given a small receive buffer, and so the least queues for its lanes, and a receiving
    // thread kept away from its lane for a while: what the sender has in flight overflows the queue.
    SharedPort port(2, 128 * 1024);
    Session s = port.open(1);
    ASSERT_EQ(s.server.size(), 1u);
    fs::path f = make_file("c.bin", 48 * kMiB + 5);
    auto [send, recv] = copy_file(s, f, [drops = port.port.reader.drops](std::unique_ptr<Sink> inner) {
        return std::make_unique<StallingSink>(std::move(inner), 24 * kMiB, 8 * kMiB, std::chrono::milliseconds(400),
                                              [drops] { return drops->load() > 0; });
    });
    auto [rr, lead] = recv.get();
    ASSERT_TRUE(rr) << rr.error().chain_text();
    auto [sr, sconn] = send.get();
    ASSERT_TRUE(sr) << sr.error().chain_text();
    EXPECT_GT(lead.socket.socket_drops, 0u);  // the lane's own count
    EXPECT_GE(port.port.reader.drops->load(), lead.socket.socket_drops);
    // The host's drops, as `done` reports them, reach the sender.
    EXPECT_EQ(sr->receiver_rcvbuf_drops, rr->rcvbuf_drops);
    EXPECT_GT(sr->packets_retransmitted, 0u);
    EXPECT_EQ(sr->verified, true);
    EXPECT_TRUE(rr->verified);
    EXPECT_TRUE(same_file(f, dest("c.bin")));
}

}  // namespace
}  // namespace ostrand
