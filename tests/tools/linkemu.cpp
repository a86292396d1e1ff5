// linkemu: a userspace link emulator for tests.
//
//   linkemu udp --listen ADDR --to ADDR [--both SPEC] [--fwd SPEC] [--rev SPEC] [--seed N] [--stats FILE]
//     Relays UDP datagrams between one client (whoever sends to ADDR) and the target, impairing
//     each direction; "fwd" is client to target, "rev" target to client. junk=R sends R junk
//     datagrams per second (oversize, short and garbage in turn) toward that direction's receiver.
//   linkemu tun --ns A,B [--mtu N] [--both SPEC] [--fwd SPEC] [--rev SPEC] [--seed N] [--stats FILE] [--keep]
//     Creates network namespaces A and B with a TUN device "lemu0" in each (10.77.0.1/24 and
//     fd77::1/64 in A, .2 and ::2 in B) and forwards IP packets between them; "fwd" is A to B.
//     Any protocol crosses it: run programs with `ip netns exec A ...`.
//
// SPEC is key=value,...: delay, jitter, reorder_gap (durations: 20ms, 1s), loss, burst, dup,
// reorder (probabilities), burst_len (packets), rate (bits/s: 100m, 1g), queue (bytes), mtu
// (bytes), blackhole (duration after start), junk (per second, udp mode).
// Prints "ready ..." on standard output once forwarding, and the counters as one JSON line on exit
// (SIGINT/SIGTERM). With --stats the same JSON is rewritten to FILE every 100 ms.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linkemu_core.hpp"
#include "platform/poll.hpp"
#include "platform/udp.hpp"

using namespace ostrand;

namespace {

// Moves packets between two ends through a pair of linkemu::Direction objects, one for each way.
// Packets are submitted with their arrival time and leave once the Direction says they are due. In
// udp mode a single loop serves the sockets of both directions and sends the junk; in tun mode two
// forward threads each serve one direction while the main thread writes the statistics. A lock for
// each direction guards it against the statistics reader. The loops run until a signal sets
// g_stop, after which the final counters are printed and, in tun mode, the namespaces are removed.
volatile std::sig_atomic_t g_stop = 0;
// Only sets a flag, as little else is allowed in a signal handler. The forwarding loops wait at
// most 50 ms at a time, so they notice it even when the signal lands on another thread.
void on_signal(int) { g_stop = 1; }

struct Options {
    std::string mode;
    std::string listen, to, ns_a, ns_b, stats;
    // Used only for the TUN devices; it is separate from the mtu key of a SPEC.
    std::size_t mtu = 1500;
    std::uint64_t seed = 1;
    bool keep = false;
    linkemu::Settings fwd, rev;
};

// Exit code 2 marks a wrong command line, while failures at run time return 1.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "linkemu: %s\n", why.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) usage("usage: linkemu udp|tun [options]");
    o.mode = argv[1];
    std::vector<std::pair<std::string, std::string>> specs;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--listen") o.listen = val();
        else if (a == "--to") o.to = val();
        else if (a == "--stats") o.stats = val();
        else if (a == "--seed") o.seed = std::stoull(val());
        else if (a == "--mtu") o.mtu = std::stoul(val());
        else if (a == "--keep") o.keep = true;
        else if (a == "--ns") {
            std::string v = val();
            auto c = v.find(',');
            if (c == std::string::npos) usage("--ns wants A,B");
            o.ns_a = v.substr(0, c);
            o.ns_b = v.substr(c + 1);
        } else if (a == "--both" || a == "--fwd" || a == "--rev") specs.emplace_back(a, val());
        else usage("unknown option " + a);
    }
    // Applied in command-line order onto the same settings, so a --rev after a --both works on top
    // of it. "--both" passes both tests below and reaches each direction.
    for (auto& [which, spec] : specs) {
        if (which != "--rev")
            if (auto e = linkemu::apply_settings(o.fwd, spec)) usage(*e);
        if (which != "--fwd")
            if (auto e = linkemu::apply_settings(o.rev, spec)) usage(*e);
    }
    return o;
}

// One lock per direction: the two forwarding threads never wait for each other.
std::mutex g_dir_mu[2];

// Takes the locks one after the other, so the two halves may be from slightly different moments.
// The mutexes are not recursive: a caller holding either one would deadlock here.
std::string stats_json(linkemu::Direction& f, linkemu::Direction& r) {
    std::string a, b;
    {
        std::lock_guard lk(g_dir_mu[0]);
        a = linkemu::counters_json(f.counters());
    }
    {
        std::lock_guard lk(g_dir_mu[1]);
        b = linkemu::counters_json(r.counters());
    }
    return "{\"fwd\":" + a + ",\"rev\":" + b + "}";
}

void write_stats(const std::string& path, const std::string& json) {
    if (path.empty()) return;
    std::string tmp = path + ".tmp";
    {
        // The inner scope closes and so flushes the stream before the rename. The rename replaces
        // the old file in one step, so a reader polling FILE sees either the old JSON or the new,
        // never half of one.
        std::ofstream f(tmp, std::ios::trunc);
        f << json << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

// ---------------- UDP relay ----------------

std::vector<std::uint8_t> make_junk(linkemu::Direction& d, std::uint64_t n) {
    auto& rng = d.rng();
    std::vector<std::uint8_t> j;
    // Counter values 0, 1 and 2 give oversize, short and garbage, then it starts over. A short one
    // may have length 0, which is sent as an empty datagram. Garbage has at least 32 bytes, so its
    // first byte can be set below.
    switch (n % 3) {
        case 0: j.resize(std::uniform_int_distribution<std::size_t>(10000, 60000)(rng)); break;  // oversize
        case 1: j.resize(std::uniform_int_distribution<std::size_t>(0, 31)(rng)); break;        // short
        default: j.resize(std::uniform_int_distribution<std::size_t>(32, 1400)(rng)); break;    // garbage
    }
    // The bytes come from the direction's own generator, so they depend on the seed. For garbage
    // the first byte is then replaced by one from 0x31 to 0x35.
    for (auto& b : j) b = static_cast<std::uint8_t>(rng());
    // Garbage that passes a first glance: our protocol version and a plausible type.
    if (n % 3 == 2) j[0] = static_cast<std::uint8_t>(0x30 | (1 + rng() % 5));
    return j;
}

int run_udp(const Options& o) {
    auto listen = SockAddr::parse(o.listen);
    auto target = SockAddr::parse(o.to);
    if (!listen || !target) usage("udp mode needs --listen ADDR and --to ADDR");
    auto ls = udp_socket_open(*listen);
    if (!ls) {
        std::fprintf(stderr, "linkemu: %s\n", ls.error().chain_text().c_str());
        return 1;
    }
    // Asks for 16 MiB each way, so that bursts are less likely to be dropped by the kernel, a loss
    // the counters would not show. The FORCE options go past the system limit but need privilege;
    // the results are ignored, so without it the relay runs with the buffers it has.
    auto big_buffers = [](int fd) {
        int big = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    };
    big_buffers(ls->get());
    // One upstream socket per client address, like a NAT: each client flow keeps its own port.
    struct Flow {
        SockAddr client;
        Fd up;
    };
    // Entries are only appended, never removed, so an index stays valid as the tag of a packet
    // still waiting in a Direction.
    std::vector<Flow> flows;
    auto flow_of = [&](const SockAddr& client) -> std::optional<std::uint32_t> {
        for (std::uint32_t i = 0; i < flows.size(); ++i)
            if (flows[i].client == client) return i;
        auto up = udp_socket_open(SockAddr::any(target->family(), 0));
        // No flow means the datagram that asked for it is dropped; the client's next one tries
        // again.
        if (!up) return std::nullopt;
        big_buffers(up->get());
        flows.push_back(Flow{client, std::move(*up)});
        return static_cast<std::uint32_t>(flows.size() - 1);
    };
    // The reverse seed is derived from the forward one, 7920 for seed 1, so the two directions do
    // not draw the same random sequence while one --seed still fixes both.
    linkemu::Direction fwd(o.fwd, o.seed), rev(o.rev, o.seed * 7919 + 1);
    std::uint64_t start = now_ns();
    // Prints the address the socket really has, so a test may listen on port 0 and read the chosen
    // port here.
    std::printf("ready %s\n", socket_local_addr(ls->get())->to_string().c_str());
    std::fflush(stdout);
    std::vector<std::uint8_t> buf(65536);
    // A junk time of 0 means no junk for that direction. next_stats at 0 makes the first turn
    // write the file.
    std::uint64_t next_stats = 0, junk_fwd_at = 0, junk_rev_at = 0, junk_n = 0;
    // A rate of 50 per second gives 20,000,000 ns. Call it only with a rate above 0.
    auto junk_period = [](double r) { return static_cast<std::uint64_t>(1e9 / r); };
    if (o.fwd.junk_per_s > 0) junk_fwd_at = start + junk_period(o.fwd.junk_per_s);
    if (o.rev.junk_per_s > 0) junk_rev_at = start + junk_period(o.rev.junk_per_s);
    std::vector<pollfd> pfds;
    while (!g_stop) {
        std::uint64_t now = now_ns();
        std::uint64_t wake = now + 50'000'000;
        for (auto* d : {&fwd, &rev})
            if (auto t = d->next_release()) wake = std::min(wake, *t);
        // Junk needs a flow to go to. Without this test a due time that has passed with no client
        // yet would make the wait 0 on each turn, and the loop would spin.
        if (junk_fwd_at && !flows.empty()) wake = std::min(wake, junk_fwd_at);
        if (junk_rev_at && !flows.empty()) wake = std::min(wake, junk_rev_at);
        // Slot 0 is the listening socket and slot k belongs to flows[k - 1]. The list is rebuilt
        // each turn, so a flow added while reading is polled from the next turn on.
        pfds.assign(1, pollfd{ls->get(), POLLIN, 0});
        for (auto& f : flows) pfds.push_back(pollfd{f.up.get(), POLLIN, 0});
        // A release time already past gives 0; the plain unsigned subtraction would wrap to a huge
        // wait.
        std::uint64_t wait = wake > now ? wake - now : 0;
        timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
        int r = ::ppoll(pfds.data(), pfds.size(), &ts, nullptr);
        // Held to the end of the turn, which is why the periodic statistics below build their JSON
        // directly instead of calling stats_json.
        std::scoped_lock lk(g_dir_mu[0], g_dir_mu[1]);
        if (r > 0) {
            for (std::size_t k = 0; k < pfds.size(); ++k) {
                if (!(pfds[k].revents & POLLIN)) continue;
                auto read_one = [&]() -> std::optional<std::pair<SockAddr, std::vector<std::uint8_t>>> {
                    sockaddr_storage ss{};
                    socklen_t sl = sizeof ss;
                    ssize_t got = ::recvfrom(pfds[k].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&ss), &sl);
                    // MSG_DONTWAIT makes an emptied socket return an error here instead of
                    // blocking. A length of 0 is a valid empty datagram and is passed on.
                    if (got < 0) return std::nullopt;
                    return std::pair(SockAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), sl),
                                     std::vector<std::uint8_t>(buf.begin(), buf.begin() + got));
                };
                for (auto& a : linkemu::read_batch(256, read_one, [] { return now_ns(); })) {
                    if (k == 0) {
                        if (auto f = flow_of(a.data.first)) fwd.submit(a.at, start, std::move(a.data.second), *f);
                    } else {
                        // The slot gives the flow: a reply read from slot 3 is tagged 2 and later
                        // goes to the client of flows[2].
                        rev.submit(a.at, start, std::move(a.data.second), static_cast<std::uint32_t>(k - 1));
                    }
                }
            }
        }
        // Read again so that packets submitted in this turn can leave in it if already due.
        // Forward packets go out through their flow's own socket, replies through the listening
        // one, so the client sees them come from the address it sent to.
        now = now_ns();
        while (auto p = fwd.pop_due_tagged(now)) (void)udp_sendto(flows[p->first].up.get(), *target, p->second);
        while (auto p = rev.pop_due_tagged(now)) (void)udp_sendto(ls->get(), flows[p->first].client, p->second);
        // Junk bypasses the Direction, so it is neither delayed nor dropped by the settings. The
        // next time is counted from now, so a late turn does not cause a burst to catch up.
        if (junk_fwd_at && !flows.empty() && now >= junk_fwd_at) {
            auto& f = flows[junk_n % flows.size()];
            (void)udp_sendto(f.up.get(), *target, make_junk(fwd, junk_n++));
            fwd.counters().junk_sent += 1;
            junk_fwd_at = now + junk_period(o.fwd.junk_per_s);
        }
        if (junk_rev_at && !flows.empty() && now >= junk_rev_at) {
            auto& f = flows[junk_n % flows.size()];
            (void)udp_sendto(ls->get(), f.client, make_junk(rev, junk_n++));
            rev.counters().junk_sent += 1;
            junk_rev_at = now + junk_period(o.rev.junk_per_s);
        }
        if (!o.stats.empty() && now >= next_stats) {
            write_stats(o.stats, "{\"fwd\":" + linkemu::counters_json(fwd.counters()) +
                                     ",\"rev\":" + linkemu::counters_json(rev.counters()) + "}");
            next_stats = now + 100'000'000;
        }
    }
    std::string js = stats_json(fwd, rev);
    write_stats(o.stats, js);
    std::printf("%s\n", js.c_str());
    return 0;
}

// ---------------- TUN between namespaces ----------------

int run_cmd(const std::vector<std::string>& args, bool quiet = false) {
    // The child allocates memory before execvp, so no other thread may be running at the fork.
    // run_tun calls this before it starts the forwarding threads and after joining them.
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int dn = ::open("/dev/null", O_WRONLY);
            dup2(dn, 2);
        }
        std::vector<char*> av;
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which could
        // otherwise print pending output twice. 127 is the code a shell gives for a command it
        // cannot run.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// Opens a TUN device inside namespace `ns` (on a helper thread, so this thread stays put).
int open_tun_in(const std::string& ns, const std::string& dev) {
    int out = -1;
    std::thread t([&] {
        int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns changes the network namespace of the calling thread only, so it ends with this
        // helper thread.
        if (nsfd < 0 || ::unshare(CLONE_FS) != 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            if (nsfd >= 0) ::close(nsfd);
            return;
        }
        ::close(nsfd);
        // Opened after setns, because the TUN file takes its namespace from the thread that opens
        // it. The descriptor belongs to the process and stays usable after the thread ends.
        // O_NONBLOCK lets forward read until the device is empty.
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        ifreq ifr{};
        // IFF_NO_PI leaves out the 4-byte prefix, so what is read from one device is a bare IP
        // packet that can be written to the other unchanged.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
            ::close(fd);
            return;
        }
        out = fd;
    });
    t.join();
    return out;
}

void forward(int in, int out, linkemu::Direction& d, std::uint64_t start, std::mutex& mu) {
    std::vector<std::uint8_t> buf(65536);
    while (!g_stop) {
        std::uint64_t now = now_ns();
        std::uint64_t wake = now + 50'000'000;
        {
            // Released before the wait, so stats_json can take the lock while this thread sleeps.
            std::lock_guard lk(mu);
            if (auto t = d.next_release()) wake = std::min(wake, *t);
        }
        pollfd p{in, POLLIN, 0};
        std::uint64_t wait = wake > now ? wake - now : 0;
        timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
        int r = ::ppoll(&p, 1, &ts, nullptr);
        std::lock_guard lk(mu);
        if (r > 0) {
            auto read_one = [&]() -> std::optional<std::vector<std::uint8_t>> {
                ssize_t got = ::read(in, buf.data(), buf.size());
                if (got <= 0) return std::nullopt;
                return std::vector<std::uint8_t>(buf.begin(), buf.begin() + got);
            };
            for (auto& a : linkemu::read_batch(512, read_one, [] { return now_ns(); }))
                d.submit(a.at, start, std::move(a.data));
        }
        // A packet submitted just above can leave at once if it is due. The result of the write is
        // ignored, so a packet the device refuses is lost.
        now = now_ns();
        while (auto pkt = d.pop_due(now)) (void)!::write(out, pkt->data(), pkt->size());
    }
}

int run_tun(const Options& o) {
    if (o.ns_a.empty() || o.ns_b.empty()) usage("tun mode needs --ns A,B");
    const std::string dev = "lemu0";
    struct Side { std::string ns, v4, v6; };
    Side sides[2] = {{o.ns_a, "10.77.0.1/24", "fd77::1/64"}, {o.ns_b, "10.77.0.2/24", "fd77::2/64"}};
    std::vector<std::string> created;
    // Deletes only the namespaces this run created; one that was there before is left alone, and
    // --keep leaves them all.
    auto cleanup = [&] {
        if (o.keep) return;
        for (auto& ns : created) run_cmd({"ip", "netns", "del", ns}, true);
    };
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        auto& s = sides[i];
        // A failed add is no error by itself, as the namespace may already exist. Whether it can
        // be used shows when the device is opened in it.
        if (run_cmd({"ip", "netns", "add", s.ns}, true) == 0) created.push_back(s.ns);
        fds[i] = open_tun_in(s.ns, dev);
        if (fds[i] < 0) {
            std::fprintf(stderr, "linkemu: cannot open a TUN device in namespace %s\n", s.ns.c_str());
            cleanup();
            return 1;
        }
        // The chain stops at the first command that fails. "nodad" skips duplicate address
        // detection, so the IPv6 address can be used as soon as "ready" is printed.
        bool ok = run_cmd({"ip", "-n", s.ns, "link", "set", "lo", "up"}) == 0 &&
                  run_cmd({"ip", "-n", s.ns, "link", "set", dev, "mtu", std::to_string(o.mtu), "up"}) == 0 &&
                  run_cmd({"ip", "-n", s.ns, "addr", "add", s.v4, "dev", dev}) == 0 &&
                  run_cmd({"ip", "-n", s.ns, "-6", "addr", "add", s.v6, "dev", dev, "nodad"}) == 0;
        if (!ok) {
            std::fprintf(stderr, "linkemu: cannot configure %s in namespace %s\n", dev.c_str(), s.ns.c_str());
            cleanup();
            return 1;
        }
    }
    linkemu::Direction fwd(o.fwd, o.seed), rev(o.rev, o.seed * 7919 + 1);
    // One start time for both directions, handed over with each submit, so settings counted from
    // the start agree.
    std::uint64_t start = now_ns();
    // Each thread reads one device and writes the other. The lock index must match stats_json: 0
    // for forward, 1 for reverse.
    std::thread t1(forward, fds[0], fds[1], std::ref(fwd), start, std::ref(g_dir_mu[0]));
    std::thread t2(forward, fds[1], fds[0], std::ref(rev), start, std::ref(g_dir_mu[1]));
    // Named so that a bench can read each direction's processor time and run-queue wait.
    ::pthread_setname_np(t1.native_handle(), "linkemu-fwd");
    ::pthread_setname_np(t2.native_handle(), "linkemu-rev");
    std::printf("ready %s 10.77.0.1 fd77::1 %s 10.77.0.2 fd77::2\n", o.ns_a.c_str(), o.ns_b.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        write_stats(o.stats, stats_json(fwd, rev));
        ::usleep(100'000);
    }
    // Both threads are joined before the descriptors are closed and the last counters read, so the
    // final JSON covers all they forwarded. Packets still waiting for release are dropped.
    t1.join();
    t2.join();
    ::close(fds[0]);
    ::close(fds[1]);
    std::string js = stats_json(fwd, rev);
    write_stats(o.stats, js);
    std::printf("%s\n", js.c_str());
    std::fflush(stdout);
    cleanup();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    // Installed before the mode starts, so a signal during the namespace setup only sets the flag
    // and the run still ends through its cleanup.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Keeps a closed output pipe from killing the process before the final statistics and the
    // cleanup.
    std::signal(SIGPIPE, SIG_IGN);
    if (o.mode == "udp") return run_udp(o);
    if (o.mode == "tun") return run_tun(o);
    usage("unknown mode " + o.mode);
}
