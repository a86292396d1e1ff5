// The far side as its own process: job decoding, the reply line, the port choice, the wait for
// the client, and whole copies over one UDP lane against a client built from the engine.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/connect.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/hello_client.hpp"
#include "engine/transport/port_reader.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/send_side.hpp"
#include "proto/hex.hpp"
#include "proto/json.hpp"
#include "reserved_port.hpp"
#include "support/test_bytes.hpp"
#include "tools/path_relays.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;
// `exit_code` stays -1 when serve ended without an exit code, as after a signal, so a crash cannot
// pass for the refusals that the tests expect to end with 1.
struct Ran {
    int exit_code = -1;
    std::string out, err;
};

// Runs serve to its end with its input closed.
Ran run_serve(const std::string& job) {
    Command c;
    c.program = OSTRAND_BIN;
    c.args = {"serve", job};
    c.in = Stdio::Null;
    auto r = run_capture(c).value();
    return {r.status.code.value_or(-1), r.out, r.err};
}

// The job travels as one command-line argument: its JSON text, byte for byte, in hex digits.
// Quotes, spaces and wildcards in a path therefore need no care on the way.
std::string job_hex(const BootRequest& job) {
    std::string js = json::to_json(job);
    return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(js.data()), js.size()));
}

// One lane, so a session started from this job names a single connection id, the one `client_lane`
// greets. Without a path the job suits only tests that end before a copy, or that check the
// refusal of a send with nothing to send.
BootRequest make_job(std::string op, std::optional<std::string> path = std::nullopt) {
    BootRequest j;
    j.op = std::move(op);
    j.path = std::move(path);
    j.xfer.lanes = 1;
    return j;
}

// The process id together with a random number keeps folders apart, both between test processes
// running at once and between several folders made by one process.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / fmt::format("serve-test-{}-{}", ::getpid(), std::random_device{}());
        fs::create_directories(path);
    }
    // The overload with an error code reports a failed removal instead of throwing, since an
    // exception leaving a destructor would end the whole test program.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A running serve process with its pipes.
struct Serve {
    // The struct is filled by position, as in `Serve s{spawn(c).value(), {}, {}}`, so the order of
    // these three fields matters.
    Child child;
    BootReply reply;
    // The raw line without its line end, kept beside the decoded reply so that a failed check can
    // print what serve really wrote.
    std::string reply_line;

    // Waits for the reply before anything is written to serve's input, so the caller sends the
    // secret afterwards. If no text arrives within 30 seconds, `reply` keeps its defaults and the
    // caller's check for a port fails, which is why tests assert the port before they use it.
    static Serve start(const BootRequest& job) {
        Command c;
        c.program = OSTRAND_BIN;
        c.args = {"serve", job_hex(job)};
        c.in = Stdio::Pipe;
        c.out = Stdio::Pipe;
        c.err = Stdio::Pipe;
        Serve s{spawn(c).value(), {}, {}};
        s.reply_line = s.read_out_line(std::chrono::seconds(30));
        if (!s.reply_line.empty()) s.reply = read_boot_reply(s.reply_line).value();
        return s;
    }
    // Reads one byte at a time, so nothing after the line end is taken out of the pipe. When the
    // time runs out or the output ends first, it returns whatever had arrived, possibly nothing,
    // and the caller cannot tell that from a whole line.
    std::string read_out_line(std::chrono::milliseconds limit) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{child.out.fd(), POLLIN, 0};
            // A quiet 50 ms and an interrupted poll are treated alike: both go back to the check
            // of the deadline.
            if (::poll(&p, 1, 50) <= 0) continue;
            char c = 0;
            if (::read(child.out.fd(), &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }
    // Returns void because `ASSERT_TRUE` needs that. A failed write leaves only this function, so
    // the test goes on with the failure recorded.
    void send_line(const std::string& s) {
        std::string l = s + "\n";
        ASSERT_TRUE(write_all_fd(child.in.fd(), std::span(reinterpret_cast<const std::uint8_t*>(l.data()), l.size())));
    }
    // Closes its input, waits for the end and returns (exit code, standard error).
    std::pair<int, std::string> finish() {
        // Assigning an empty `File` closes the write end, which serve sees as the end of its
        // input. Nothing can be sent after this, and a serve that is still waiting for its client
        // stops because of it.
        child.in = File();
        auto st = child.wait_for(90'000);
        std::string err;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(child.err.fd(), buf, sizeof buf);
            if (n <= 0) break;
            err.append(buf, static_cast<std::size_t>(n));
        }
        if (!st || !*st) {
            child.kill();
            return {-1, err};
        }
        return {(*st)->code.value_or(-1), err};
    }
};

// A fixed key, so both sides can be given the same one. Its bytes rise in steps of seven: 1, 8,
// 15, up to 31 * 7 + 1 = 218 for the last of 32. None wraps and no two are equal, so a shifted or
// reordered key would not match.
Key32 test_secret() {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

// Two digits for each byte, so 32 bytes make the 64 digits that serve asks for; the test with a
// bad secret shows what a shorter line gets.
std::string secret_hex(const Key32& k) { return hex_encode(std::span<const std::uint8_t>(k.data(), k.size())); }

// Opens one client lane to serve from a port the system picks. The reply must already hold a port
// and at least one connection id, and the secret must have been sent, since the hello is made
// under the same key. The `false` marks it as a lane hello, naming an id from the reply, rather
// than a first hello.
Conn client_lane(const Serve& s, const Key32& key) {
    LaneSocket sock = open_udp_socket(SockAddr::any(AF_INET, 0)).value();
    auto h = udp_hello(std::move(sock), SockAddr::loopback(AF_INET, *s.reply.port), key, 0, 10 * ostrand::kSec, 1, false,
                       s.reply.conn_ids.at(0), HelloRequest{});
    EXPECT_TRUE(h) << (h ? "" : h.error().chain_text());
    return std::move(h->conn);
}

TEST(ServeJob, UndecodableJobsWriteNoReply) {
    // The two jobs fail at different depths: the first is not hex at all, while the second is
    // sound hex of the 7 bytes `{"v":1}`, which is valid JSON but not a complete job.
    for (std::string job : {std::string("zz-not-hex"), hex_encode(std::span(reinterpret_cast<const std::uint8_t*>("{\"v\":1}"), 7))}) {
        auto r = run_serve(job);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("ostrand (remote side): error: bad job from the client: "), std::string::npos) << r.err;
    }
}

// These jobs run through `run_serve`, whose input is empty, so each refusal has to come without
// serve ever getting a secret.
TEST(ServeJob, RefusalsBeforeThePortAreOneErrorReply) {
    TempDir d;
    struct Case {
        BootRequest job;
        std::string error;
    };
    BootRequest v2 = make_job("recv");
    v2.v = 2;
    BootRequest missing = make_job("send", (d.path / "nothing-here").string());
    BootRequest none = make_job("send");
    std::vector<Case> cases{{v2, "unsupported version 2"},
                            {missing, "cannot read " + (d.path / "nothing-here").string()},
                            {none, "no path to send"}};
    for (const auto& c : cases) {
        auto r = run_serve(job_hex(c.job));
        EXPECT_EQ(r.exit_code, 1) << c.error;
        ASSERT_FALSE(r.out.empty()) << c.error;
        // The first line end must also be the last character. A second line would put the first
        // line end earlier, and a missing one would give `npos`; either fails the comparison.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
        auto reply = read_boot_reply(r.out.substr(0, r.out.size() - 1)).value();
        EXPECT_FALSE(reply.port);
        EXPECT_FALSE(reply.tcp_port);
        EXPECT_TRUE(reply.conn_ids.empty());
        // Even a refusal names the version of the far side. The literal has to change together
        // with the version the program reports.
        EXPECT_EQ(reply.version, "2.16.0");
        ASSERT_TRUE(reply.error);
        // `rfind` with position 0 looks only at the start, so this checks a prefix: the reply may
        // go on after it, for instance with the system's reason why a path cannot be read.
        EXPECT_EQ(reply.error->rfind(c.error, 0), 0u) << *reply.error;
        // The reply told it; the client prints it, once, so the far side's own error output stays quiet.
        EXPECT_EQ(r.err.find(*reply.error), std::string::npos) << r.err;
        ASSERT_TRUE(reply.why);
        EXPECT_TRUE(reply.why->retry);
    }
}

// A send job that asks for the listing names every path it sends, its wildcards expanded, beside
// the port it sends them from; one that does not keeps its reply short.
TEST(ServeJob, ASendJobListsWhatItsWildcardsMatchedWhenAsked) {
    TempDir d;
    // `c.log` does not match `*.txt`. It can reach the list only through `job.extra`, so the test
    // covers both sources of paths.
    for (auto n : {"a.txt", "b.txt", "c.log"}) std::ofstream(d.path / n) << n;
    for (bool list : {true, false}) {
        SCOPED_TRACE(list ? "listed" : "not listed");
        testing::ReservedPort reserved;
        ASSERT_NE(reserved.port(), 0);
        BootRequest job = make_job("send", (d.path / "*.txt").string());
        job.extra = {(d.path / "c.log").string()};
        job.list = list;
        job.port = reserved.port();
        Serve s = Serve::start(job);
        ASSERT_TRUE(s.reply.port) << s.reply_line;
        EXPECT_FALSE(s.reply.error);
        std::vector<std::string> want;
        // The order counts: the wildcard's matches by name, then the extra path. When no listing
        // was asked for, `want` stays empty and the reply must carry no paths.
        if (list) want = {(d.path / "a.txt").string(), (d.path / "b.txt").string(), (d.path / "c.log").string()};
        EXPECT_EQ(s.reply.paths, want);
        s.finish();
    }
}

TEST(ServeJob, LaneIdsTcpListenerAndClientGone) {
    struct Case {
        std::uint64_t lanes;
        TransportChoice transport;
        std::size_t ids;
        bool tcp;
    };
    // Asking for 0 lanes gives one id, 40 is cut to 16, and 3 is kept as it is. A TCP port is
    // offered for `Auto` and `Tcp` but not for `Udp`.
    for (const Case& c : {Case{0, TransportChoice::Auto, 1, true}, Case{40, TransportChoice::Udp, 16, false},
                          Case{3, TransportChoice::Tcp, 3, true}}) {
        // A port of the test's own, so parallel tests do not all race for the default port.
        testing::ReservedPort reserved;
        ASSERT_NE(reserved.port(), 0);
        BootRequest job = make_job("recv");
        job.port = reserved.port();
        job.xfer.lanes = c.lanes;
        job.xfer.transport = c.transport;
        Serve s = Serve::start(job);
        ASSERT_TRUE(s.reply.port) << s.reply_line;
        EXPECT_EQ(s.reply.conn_ids.size(), c.ids);
        // Ids run on from the first: were it 100, three lanes would have 100, 101 and 102. With a
        // single id the loop has nothing to compare.
        for (std::size_t i = 1; i < s.reply.conn_ids.size(); ++i)
            EXPECT_EQ(s.reply.conn_ids[i], s.reply.conn_ids[0] + i);
        EXPECT_EQ(s.reply.tcp_port.has_value(), c.tcp);
        if (c.tcp) {
            // TCP and UDP number their ports separately, so both listeners can share one number,
            // and the reply must show that they do.
            EXPECT_EQ(*s.reply.tcp_port, *s.reply.port);
        }
        s.send_line(secret_hex(test_secret()));
        auto [code, err] = s.finish();  // the input ends right after the secret
        EXPECT_EQ(code, 1);
        EXPECT_NE(err.find("ostrand (remote side): error: stopped while waiting for the client"), std::string::npos) << err;
    }
}

TEST(ServeJob, BusyPortTakesAnyFreePortAndSaysSo) {
    // Port 0 lets the system choose a free number, which `held` then occupies. It must stay bound
    // until serve has made its choice, so its reader is stopped only at the end of the test.
    LanePort held = bind_udp_port(0, 1).value();
    std::uint16_t busy = local_port(held.lanes.front().socket.get());
    BootRequest job = make_job("recv");
    job.port = busy;
    Serve s = Serve::start(job);
    ASSERT_TRUE(s.reply.port) << s.reply_line;
    EXPECT_NE(*s.reply.port, busy);
    s.send_line(secret_hex(test_secret()));
    auto [code, err] = s.finish();
    EXPECT_NE(err.find(fmt::format("ostrand: UDP port {} is already serving another transfer, so this one uses port {}.",
                                   busy, *s.reply.port)),
              std::string::npos)
        << err;
    stop_port_reader(std::move(held.reader));
}

TEST(ServeJob, BadSecretEndsAfterTheReply) {
    Serve s = Serve::start(make_job("recv"));
    ASSERT_TRUE(s.reply.port);
    // Valid hex, but 4 digits of the 64 needed, so it is the length that is refused. The reply had
    // gone out before the secret was read, hence a port in it and the error only on standard
    // error.
    s.send_line("abcd");
    auto [code, err] = s.finish();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("key must be 64 hex digits, got 4"), std::string::npos) << err;
}

// A chunk list that cannot be decoded must not cost the transfer: the reply still has a port and
// no error, and the complaint appears only as a notice on standard error.
TEST(ServeJob, GarbledChunkListOnlyWarns) {
    TempDir d;
    BootRequest job = make_job("recv", (d.path / "f.bin").string());
    job.seed = 12345;
    std::ofstream(d.path / "f.bin") << "here";
    // Started by hand, because `Serve::start` reads the reply before it returns, while here the
    // secret and the chunk list are both sent before the reply is read.
    Command c;
    c.program = OSTRAND_BIN;
    c.args = {"serve", job_hex(job)};
    c.in = Stdio::Pipe;
    c.out = Stdio::Pipe;
    c.err = Stdio::Pipe;
    Serve s{spawn(c).value(), {}, {}};
    s.send_line(secret_hex(test_secret()));
    s.send_line("not-hex!");
    s.reply_line = s.read_out_line(std::chrono::seconds(30));
    s.reply = read_boot_reply(s.reply_line).value();
    EXPECT_TRUE(s.reply.port);
    EXPECT_FALSE(s.reply.error);
    auto [code, err] = s.finish();
    EXPECT_NE(err.find("ostrand: could not start from the copy already here: bad chunk list from the client: "),
              std::string::npos)
        << err;
}

// The operation's name is not checked before the reply, which therefore offers a port like that of
// any good job. `lane` is held until serve has ended, so the refusal comes with a client
// connected.
TEST(ServeJob, UnknownOpIsRefusedOnceTheClientConnects) {
    Key32 key = test_secret();
    Serve s = Serve::start(make_job("copy"));
    ASSERT_TRUE(s.reply.port);
    EXPECT_FALSE(s.reply.error);
    s.send_line(secret_hex(key));
    Conn lane = client_lane(s, key);
    auto [code, err] = s.finish();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("ostrand (remote side): error: unknown job 'copy'"), std::string::npos) << err;
}

// The client knows the session's lane ids from the reply, so the far side answers only a hello
// that names the first of them; a first hello that leaves the ids to the server is passed over.
TEST(ServeJob, FirstContactIsTheHelloOfTheFirstConnectionId) {
    Key32 key = test_secret();
    Serve s = Serve::start(make_job("copy"));
    ASSERT_TRUE(s.reply.port) << s.reply_line;
    s.send_line(secret_hex(key));
    const SockAddr far = SockAddr::loopback(AF_INET, *s.reply.port);
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "first hello" : "lane hello of another id");
        LaneSocket sock = open_udp_socket(SockAddr::any(AF_INET, 0)).value();
        // Both hellos carry the right key but an id one past the only one in the reply. Their time
        // limit is zero, against ten seconds in `client_lane`, so the test does not linger over an
        // answer that must not come.
        auto h = udp_hello(std::move(sock), far, key, 0, Duration{}, 1, first, s.reply.conn_ids.at(0) + 1, HelloRequest{});
        ASSERT_FALSE(h);
        EXPECT_NE(h.error().chain_text().find("no answer from"), std::string::npos) << h.error().chain_text();
    }
    // The right hello still gets through afterwards, so the two passed over did not use up the
    // session. The unknown job then ends serve quickly and proves that it got beyond waiting for
    // its client.
    Conn lane = client_lane(s, key);
    auto [code, err] = s.finish();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("ostrand (remote side): error: unknown job 'copy'"), std::string::npos) << err;
}

TEST(ServeJob, ReceivesAFileOverOneLane) {
    TempDir d;
    std::string data = random_bytes(3'000'000, 11);
    // The temporary stream is closed at the end of the statement, so the file is fully written
    // before serve or the sender opens it.
    std::ofstream(d.path / "src.bin", std::ios::binary) << data;
    fs::create_directories(d.path / "dest");
    Key32 key = test_secret();
    Serve s = Serve::start(make_job("recv", (d.path / "dest").string()));
    ASSERT_TRUE(s.reply.port) << s.reply_line;
    s.send_line(secret_hex(key));
    std::vector<Conn> lanes;
    lanes.push_back(client_lane(s, key));
    auto source = open_send_source({d.path / "src.bin"}, true, stderr_notices()).value();
    SendParams params;
    params.max_rate = 2e9;
    auto [report, lead] = run_send_side(std::move(lanes), *source, params);
    ASSERT_TRUE(report) << report.error().chain_text();
    // Input is closed only after the sending side has its report. Serve stops if its input ends
    // while it still waits for a client, as the test of the lane ids shows.
    auto [code, err] = s.finish();
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(slurp(d.path / "dest" / "src.bin"), data);
}

// An observer on the path sends a copy of each of the client's stream hellos to the far side's TCP
// port before the client's own: the far side takes the streams whose first frame opens under the
// session's keys, the client's, and the copy goes through both ways. A download's client, which
// waits for the far side's offer, shows its streams with its proof.
TEST(ServeJob, CopiesOverStreamsWhoseHellosAnObserverSentFirst) {
    enum class Way { Upload, Download };
    for (const Way way : {Way::Upload, Way::Download}) {
        SCOPED_TRACE(way == Way::Upload ? "upload" : "download");
        TempDir d;
        std::string data = random_bytes(1'000'000, 12);
        std::ofstream(d.path / "src.bin", std::ios::binary) << data;
        fs::create_directories(d.path / "dest");
        Key32 key = test_secret();
        // For an upload serve writes into `dest`; for a download it reads `src.bin` and the client
        // writes into `dest` under the same name. One comparison at the end therefore serves both
        // ways.
        Serve s = Serve::start(way == Way::Upload ? make_job("recv", (d.path / "dest").string())
                                                  : make_job("send", (d.path / "src.bin").string()));
        ASSERT_TRUE(s.reply.tcp_port) << s.reply_line;
        s.send_line(secret_hex(key));
        // The client connects to the observer's port instead of serve's, so its streams pass
        // through it. The length given is that of a plain stream hello, the part to be copied.
        path_relays::TcpResender observer(*s.reply.tcp_port, 1, stream_hello_len(StreamHelloForm::Plain));
        auto t = open_tcp_streams(SockAddr::loopback(AF_INET, observer.port()), 2, key, s.reply.conn_ids.at(0),
                                  StreamHelloForm::Plain);
        ASSERT_TRUE(t) << t.error().chain_text();
        if (way == Way::Upload) {
            auto source = open_send_source({d.path / "src.bin"}, true, stderr_notices()).value();
            auto sent = send_over_streams(std::move(t->streams), *source, StreamSendSettings{});
            ASSERT_TRUE(sent) << sent.error().chain_text();
        } else {
            // This has to come before the receive below, which waits for serve's offer: without
            // the proof, serve could not tell the client's streams from the observer's copies, and
            // both sides would wait.
            ASSERT_TRUE(send_stream_proof(t->streams.front().writer));
            auto factory = std::make_shared<ClientSinkFactory>(NamedTarget{d.path / "dest", "src.bin"}, true, true);
            auto got = stream_receive_file(
                std::move(t->streams),
                [factory](const msg::Offer& o) {
                    return factory->open(o.name, o.size, o.mtime, o.resume, o.tree, o.index_len);
                },
                StreamReceiveOptions{});
            ASSERT_TRUE(got) << got.error().chain_text();
        }
        // Guards the test itself: with fewer than two answers for the two streams opened, the
        // copied hellos would not have been put to serve, and a good copy would prove nothing.
        EXPECT_GE(observer.answered(), 2u);
        auto [code, err] = s.finish();
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(slurp(d.path / "dest" / "src.bin"), data);
    }
}

TEST(ServeJob, SendsAFolderOverOneLane) {
    TempDir d;
    fs::create_directories(d.path / "tree/sub");
    std::string a = random_bytes(700'000, 3), b = random_bytes(12'345, 4);
    std::ofstream(d.path / "tree/a.bin", std::ios::binary) << a;
    std::ofstream(d.path / "tree/sub/b.bin", std::ios::binary) << b;
    fs::create_directories(d.path / "got");
    Key32 key = test_secret();
    Serve s = Serve::start(make_job("send", (d.path / "tree").string()));
    ASSERT_TRUE(s.reply.port) << s.reply_line;
    s.send_line(secret_hex(key));
    std::vector<Conn> lanes;
    lanes.push_back(client_lane(s, key));
    // Shared and captured by value in `make_sink`, so the factory lives as long as the callback
    // that `run_receive_side` takes over.
    auto factory = std::make_shared<ClientSinkFactory>(FolderTarget{d.path / "got", std::nullopt}, true, true);
    RecvParams rp;
    rp.make_sink = [factory](const msg::Offer& o) {
        return factory->open(o.name, o.size, o.mtime, o.resume, o.tree, o.index_len);
    };
    auto [report, lead] = run_receive_side(std::move(lanes), std::move(rp));
    ASSERT_TRUE(report) << report.error().chain_text();
    auto [code, err] = s.finish();
    EXPECT_EQ(code, 0) << err;
    // Accepts either layout, the folder under its own name inside `got` or its contents directly
    // there, since this test is about the bytes and the nested path.
    fs::path got = fs::exists(d.path / "got/tree") ? d.path / "got/tree" : d.path / "got";
    EXPECT_EQ(slurp(got / "a.bin"), a);
    EXPECT_EQ(slurp(got / "sub/b.bin"), b);
}

}  // namespace
}  // namespace ostrand
