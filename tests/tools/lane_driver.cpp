// lane_driver: opens N lanes between two processes with the hello handshake and exchanges control
// messages on each, for end-to-end tests of the UDP transport's first layer.
//
//   lane_driver server --bind ADDR --key HEX --lanes N [--own] [--msgs M]
//     --own: one socket per lane, lane ids known beforehand (as a far side started over SSH);
//     otherwise one shared port (as a lab listener). Prints "listen PORT[,PORT...] ids ID[,ID...]".
//   lane_driver client --server ADDR --key HEX --lanes N [--ports P,P..] [--ids I,I..] [--msgs M] [--mtu N]
//     Without --ids the first hello leaves the lane ids to the server.
//
// Each lane sends M messages and a close, takes the peer's in order, and lingers until the peer
// has been quiet for 2 s. Prints one line per lane ("lane I id X size S got M rejected R") and
// "ok", or an error line; exit code 0 on success.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/hello_client.hpp"
#include "engine/transport/port_reader.hpp"
#include "platform/build_version.hpp"
#include "proto/hex.hpp"
#include "proto/peer_text.hpp"

using namespace ostrand;

namespace {

// Runs one end of a multi-lane test and turns what happened into report lines and an exit code.
// The command line becomes an Options, and the role picks run_server or run_client. Each of these
// gives Lanes one closure per lane that yields an open Conn; Lanes runs it on a thread of its own
// and passes the Conn to run_lane, which exchanges the messages. Threads share only the output
// lock and the vectors in Lanes, where each writes its own slot. Those slots may be read only
// after the threads are joined, which is where finish starts.
struct Options {
    std::string role, bind, server, key;
    std::size_t lanes = 1, msgs = 20;
    std::uint64_t mtu = 0;
    bool own = false;
    std::vector<std::uint16_t> ports;
    std::vector<std::uint32_t> ids;
};

// Errors go to standard output, the stream that carries the lane lines, so a test has one stream
// to read. As it does not return, callers may use a checked value straight after it.
[[noreturn]] void die(const std::string& s) {
    std::fprintf(stdout, "error: %s\n", s.c_str());
    std::fflush(stdout);
    std::exit(1);
}

template <class T>
std::vector<T> list_of(const std::string& s) {
    std::vector<T> out;
    std::size_t i = 0;
    // For "7,8" the first turn takes 7 and sets i to 2, the second finds no comma, takes 8 up to
    // the end and sets i to 4, which ends the loop. An empty string gives an empty list, and one
    // trailing comma is accepted.
    while (i < s.size()) {
        std::size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        out.push_back(static_cast<T>(std::stoull(s.substr(i, j - i))));
        i = j + 1;
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) die("usage: lane_driver server|client ...");
    o.role = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the option loop past it.
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--bind") o.bind = val();
        else if (a == "--server") o.server = val();
        else if (a == "--key") o.key = val();
        else if (a == "--lanes") o.lanes = std::stoul(val());
        else if (a == "--msgs") o.msgs = std::stoul(val());
        else if (a == "--mtu") o.mtu = std::stoull(val());
        else if (a == "--own") o.own = true;
        else if (a == "--ports") o.ports = list_of<std::uint16_t>(val());
        else if (a == "--ids") o.ids = list_of<std::uint32_t>(val());
        else die("unknown option " + a);
    }
    // The same 16 is passed to accept_udp_hello by the shared-port server, so keep the two in
    // step.
    if (o.lanes < 1 || o.lanes > 16) die("--lanes must be 1 to 16");
    return o;
}

// Lane threads print too: on a shared port, lane 0 reports the client's name while others run. The
// flush lets a test reading through a pipe see the "listen" line at once.
std::mutex g_out;
void say(const std::string& s) {
    std::lock_guard lk(g_out);
    std::fprintf(stdout, "%s\n", s.c_str());
    std::fflush(stdout);
}

struct LaneReport {
    std::size_t got = 0;
    // Set only when run_lane reaches its normal end; each early return leaves it false and fills
    // error instead.
    bool ok = false;
    std::string error;
};

// Sends `msgs` messages and a close, takes the peer's, then lingers while the peer still talks.
LaneReport run_lane(Conn& c, std::size_t index, std::size_t msgs) {
    LaneReport rep;
    // The pace value serves as a sequence number: message 5 of lane 2 carries 2000005. The
    // receiver can then tell a message of another lane from one out of order. Both ends must
    // number the lanes alike and use the same --msgs.
    for (std::size_t k = 0; k < msgs; ++k) queue_msg(c, Msg{msg::Pace{index * 1'000'000 + k}});
    queue_msg(c, Msg{msg::Close{true, std::nullopt, false}});
    RecvBatch batch = new_recv_batch(c.socket.recv_segments, std::max<std::size_t>(c.datagram_size, 1500));
    ReplayWindow replay;
    std::vector<std::uint64_t> sent;
    bool peer_closed = false;
    // Bounds the whole exchange, lingering included, so a silent peer cannot hang the test.
    const MonoTime give_up = MonoClock::now() + 60 * kSec;
    MonoTime last_peer = MonoClock::now();
    for (;;) {
        const MonoTime now = MonoClock::now();
        bool mine_done = !c.in_flight && c.control_queue.empty();
        // Leaving needs three things: nothing of ours queued or in flight, the peer's close
        // received, and 2 s without a fresh packet. Stopping sooner could leave a peer that is
        // still repeating its last packets without an answer.
        if (mine_done && peer_closed && now - last_peer > 2 * kSec) break;
        if (now > give_up) {
            rep.error = "timed out";
            return rep;
        }
        // Runs on each turn, and the wait below is limited to 20 ms, so control traffic keeps
        // moving even when nothing arrives.
        if (auto r = flush_control(c, now, sent); !r) {
            rep.error = r.error().chain_text();
            return rep;
        }
        (void)wait_input(c.socket, 20 * kMs);
        auto got = udp_receive(c.socket, batch);
        if (!got) {
            rep.error = got.error().chain_text();
            return rep;
        }
        for (std::size_t i = 0; i < *got; ++i) {
            std::span<std::uint8_t> d(batch.buffers[i].data(), batch.meta[i].len);
            // Opening a packet decrypts it in place, so the server copies the raw bytes first;
            // resend_hello_reply needs them as they arrived.
            std::vector<std::uint8_t> copy;
            if (c.is_server) copy.assign(d.begin(), d.end());
            // On the server a packet that does not belong to the open lane may be a repeated hello
            // whose reply was lost, so it is offered to resend_hello_reply as well as counted.
            auto reject = [&] {
                c.rejected_packets += 1;
                if (c.is_server) (void)resend_hello_reply(c, copy);
            };
            auto h = parse_packet_header(d);
            if (!h || h->lane != c.lane_id || h->type == 1 || h->type == 2) {
                reject();
                continue;
            }
            auto len = open_with_epoch_key(c.recv_keys, h->number, d);
            if (!len) {
                reject();
                continue;
            }
            // Checked only after the packet has opened under the key, so a forged number cannot
            // move the window. A duplicate is skipped without counting as rejected.
            if (!replay.check(h->number)) continue;
            // Placed before the type check, so a fresh packet of another type also prolongs the
            // lingering, while a replayed one does not.
            c.last_recv = MonoClock::now();
            last_peer = c.last_recv;
            if (h->type != static_cast<std::uint8_t>(PacketType::Control)) continue;
            auto r = decode_control_packet(c, d.subspan(kHeaderLen, *len));
            if (r.kind == ControlDecode::Kind::Bad) {
                c.rejected_packets += 1;
                continue;
            }
            if (!r.msg) continue;
            if (auto* p = std::get_if<msg::Pace>(&*r.msg)) {
                // The expected value follows from the count so far: lane 1 with three messages
                // received wants 1000003. A gap, a repeat or a message from another lane fails the
                // lane at once.
                std::uint64_t want = index * 1'000'000 + rep.got;
                if (p->bps != want) {
                    rep.error = "message out of order: got " + std::to_string(p->bps) + ", wanted " + std::to_string(want);
                    return rep;
                }
                rep.got += 1;
            } else if (std::holds_alternative<msg::Close>(*r.msg)) {
                // Does not end the loop, since our own messages may still be unfinished and the
                // quiet period has yet to pass.
                peer_closed = true;
            } else if (auto* e = std::get_if<msg::Error>(&*r.msg)) {
                rep.error = "peer error: " + clean_peer_text(e->msg);
                return rep;
            }
        }
    }
    rep.ok = rep.got == msgs;
    if (!rep.ok) rep.error = "got " + std::to_string(rep.got) + " of " + std::to_string(msgs);
    return rep;
}

// Runs every lane as soon as it is open, so a lane's loop answers repeated hellos while the
// other lanes are still opening.
struct Lanes {
    // Both vectors get their full size in the constructor and never grow, so a thread can write
    // its element without a lock and references stay valid. An empty conn means that the lane
    // failed to open.
    std::vector<std::optional<Conn>> conns;
    std::vector<LaneReport> reps;
    std::vector<std::thread> threads;
    std::size_t msgs;
    Lanes(std::size_t n, std::size_t m) : conns(n), reps(n), msgs(m) {}

    // std::function needs a copyable callable, which is why callers wrap sockets and connections
    // in shared_ptr before capturing them. Whatever a closure captures by reference must outlive
    // the thread.
    void start(std::size_t i, std::function<Result<Conn>()> open) {
        threads.emplace_back([this, i, open = std::move(open)] {
            auto c = open();
            if (!c) {
                reps[i].error = c.error().chain_text();
                return;
            }
            // The Conn stays here after its thread ends, because finish reads its counters.
            conns[i].emplace(std::move(*c));
            reps[i] = run_lane(*conns[i], i, msgs);
        });
    }

    int finish(std::uint64_t extra_drops) {
        for (auto& t : threads) t.join();
        bool all = true;
        std::uint64_t rejected = 0, oversize = 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (!conns[i]) {
                say("lane " + std::to_string(i) + " error " + reps[i].error);
                all = false;
                continue;
            }
            Conn& c = *conns[i];
            rejected += c.rejected_packets;
            oversize += c.socket.oversize_drops;
            say("lane " + std::to_string(i) + " id " + std::to_string(c.lane_id) + " size " +
                std::to_string(c.datagram_size) + " got " + std::to_string(reps[i].got) + " rejected " +
                std::to_string(c.rejected_packets) + " oversize " + std::to_string(c.socket.oversize_drops) +
                (reps[i].ok ? "" : " error " + reps[i].error));
            all = all && reps[i].ok;
        }
        say("totals rejected " + std::to_string(rejected) + " oversize " + std::to_string(oversize + extra_drops));
        say(all ? "ok" : "failed");
        return all ? 0 : 1;
    }
};

std::string join_list(const auto& v) {
    std::string s;
    for (auto x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

int run_server(const Options& o, const Key32& key) {
    auto bind = SockAddr::parse(o.bind);
    if (!bind) die("bad --bind");
    std::size_t n = o.lanes;
    auto ids = random_id_block(static_cast<std::uint32_t>(n));
    Lanes lanes(n, o.msgs);
    PortReader reader;
    auto no_answer = [](const HelloBody&) { return HelloAnswer{}; };
    if (o.own) {
        std::vector<std::shared_ptr<LaneSocket>> socks;
        std::vector<std::uint16_t> ports;
        for (std::size_t i = 0; i < n; ++i) {
            auto s = open_udp_socket(*bind);
            if (!s) die(s.error().chain_text());
            ports.push_back(local_port(s->socket.get()));
            // Socket i stays paired with ids[i]. All sockets are open before the "listen" line is
            // printed, so each port listed there can already take hellos.
            socks.push_back(std::make_shared<LaneSocket>(std::move(*s)));
        }
        say("listen " + join_list(ports) + " ids " + join_list(ids));
        for (std::size_t i = 0; i < n; ++i)
            lanes.start(i, [&, i, s = socks[i]]() -> Result<Conn> {
                auto r = OST_TRY(accept_udp_hello(std::move(*s), key, 30 * kSec, [] { return false; }, n,
                                                  ExpectedLanes::single_lane(ids[i]), no_answer));
                return std::move(r.conn);
            });
    } else {
        auto port = open_lane_port(*bind, n);
        if (!port) die(port.error().chain_text());
        // Moved out because port ends with this branch, while the reader is still needed until the
        // lane threads are done.
        reader = std::move(port->reader);
        say("listen " + std::to_string(local_port(port->lanes[0].socket.get())) + " ids " + join_list(ids));
        for (std::size_t i = 0; i < n; ++i) {
            auto s = std::make_shared<LaneSocket>(std::move(port->lanes[i]));
            lanes.start(i, [&, i, s]() -> Result<Conn> {
                // Lane 0 takes the hello that covers the whole id list; each further lane accepts
                // only under its own id.
                if (i > 0) return accept_further_lane(std::move(*s), key, ids[i]);
                auto r = OST_TRY(accept_udp_hello(std::move(*s), key, 30 * kSec, [] { return false; }, 16,
                                                  ExpectedLanes::session_list(ids), no_answer));
                say("client " + r.outcome.client.value_or("(none)"));
                return std::move(r.conn);
            });
        }
    }
    std::uint64_t drops = 0;
    // Joined here rather than in finish, because the port reader must run until the last lane is
    // done. The vector is then cleared, since joining a thread twice throws.
    for (auto& t : lanes.threads) t.join();
    lanes.threads.clear();
    if (!reader.empty()) {
        // Read before the stop call, which takes the reader away.
        drops = reader.drops->load();
        stop_port_reader(std::move(reader));
    }
    int rc = lanes.finish(0);
    if (!o.own) say("port drops " + std::to_string(drops));
    return rc;
}

int run_client(const Options& o, const Key32& key) {
    auto server = SockAddr::parse(o.server);
    if (!server) die("bad --server");
    std::size_t n = o.lanes;
    bool first = o.ids.empty();
    std::vector<std::uint32_t> ids = o.ids;
    auto addr_of = [&](std::size_t i) {
        SockAddr a = *server;
        // Lanes beyond the --ports list use the port from --server, so a shared-port server needs
        // no list.
        if (i < o.ports.size()) a.set_port(o.ports[i]);
        return a;
    };
    auto s0 = open_udp_socket(SockAddr::any(server->family(), 0));
    if (!s0) die(s0.error().chain_text());
    std::uint32_t lane0 = first ? random_id_block(1)[0] : ids[0];
    auto h0 = udp_hello(std::move(*s0), addr_of(0), key, o.mtu, 10 * kSec, n, first, lane0, HelloRequest{});
    if (!h0) die(h0.error().chain_text());
    if (first) ids = h0->outcome.ids;
    // Limits the lanes to those granted and those with a known id: 4 granted with 2 ids gives 2.
    // The inner max keeps at least 1 on that side, for lane 0, which is already open.
    std::size_t count = std::min<std::size_t>(h0->outcome.lanes, std::max<std::size_t>(ids.size(), 1));
    if (first && count != n) die("the server granted " + std::to_string(count) + " lanes");
    Lanes lanes(count, o.msgs);
    // Adds a 20-byte IPv4 header and an 8-byte UDP header, so a datagram size of 1472 gives 1500.
    // Further lanes start from the size lane 0 settled on, not from --mtu.
    std::uint64_t mtu = h0->conn.datagram_size + 28;
    auto c0 = std::make_shared<Conn>(std::move(h0->conn));
    // Lane 0 is already open, so its closure only hands the connection over, and its loop is
    // running before the other lanes connect.
    lanes.start(0, [c0]() -> Result<Conn> { return std::move(*c0); });
    for (std::size_t i = 1; i < count; ++i)
        lanes.start(i, [&, i]() -> Result<Conn> { return connect_further_lane(addr_of(i), key, mtu, ids[i]); });
    return lanes.finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    auto key = key_from_hex(o.key);
    if (!key) die("bad --key");
    // Set before either role starts its handshake.
    set_client_name(user_agent());
    if (o.role == "server") return run_server(o, *key);
    if (o.role == "client") return run_client(o, *key);
    die("unknown role " + o.role);
}
