// The far side and the relay run in this process and end on their own: every thread they started
// (port reader, accept loop, input watcher, relay input) is stopped and joined
// before they return, however their inputs stand.

#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/serve/serve.hpp"
#include "engine/session/boot.hpp"
#include "engine/stream/relay.hpp"
#include "engine/transport/port_reader.hpp"
#include "platform/tcp.hpp"
#include "platform/thread_census.hpp"
#include "proto/hex.hpp"
#include "proto/json.hpp"

namespace ostrand {
namespace {

using testing_support::thread_count;
using testing_support::thread_count_settled;

std::uint16_t unused_port() {
    LanePort probe = bind_udp_port(0, 1).value();
    std::uint16_t port = local_port(probe.lanes.front().socket.get());
    stop_port_reader(std::move(probe.reader));
    return port;
}

std::string job_text(const BootRequest& job) {
    const std::string js = json::to_json(job);
    return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(js.data()), js.size()));
}

// The read end, then the write end.
std::pair<Fd, Fd> make_pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    return {Fd(p[0]), Fd(p[1])};
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// The count once it has come up to `at_least`, else as it stands after 10 s.
std::size_t thread_count_reaching(std::size_t at_least) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t n = thread_count();
    while (n < at_least && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = thread_count();
    }
    return n;
}

// The client goes away after its secret, while a stream connection sits in its handshake without
// a byte: serve ends with its error, and none of its threads outlives it.
TEST(ServeThreads, ServeEndsWithNoThreadLeft) {
    BootRequest job;
    job.op = "recv";
    job.path = std::filesystem::temp_directory_path().string();
    job.port = unused_port();
    job.xfer.lanes = 2;
    const std::string hex = job_text(job);
    auto [in_r, in_w] = make_pipe();
    auto [out_r, out_w] = make_pipe();

    // The probe's port reader, joined, may still be listed for a moment.
    const std::size_t before = thread_count_settled(1);
    auto served = std::async(std::launch::async,
                             [&] { return serve_job(hex, {}, ServeIo{in_r.get(), out_w.get(), stderr_notices()}); });
    BootReply reply = read_boot_reply(read_line(out_r.get())).value();
    ASSERT_TRUE(reply.tcp_port);
    std::string secret(64, 'a');
    secret.push_back('\n');
    ASSERT_EQ(::write(in_w.get(), secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));

    // serve, its port reader, accept loop and input watcher; a connection waiting for its hello
    // holds no thread of its own.
    const std::size_t waiting = thread_count_reaching(before + 4);
    Fd silent = tcp_connect(SockAddr::loopback(AF_INET, *reply.tcp_port)).value();
    EXPECT_EQ(thread_count(), waiting);

    in_w.reset();  // the client is gone
    auto r = served.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "stopped while waiting for the client");
    EXPECT_EQ(thread_count_settled(before), before);
}

// Another program holds the TCP port of the UDP port's number: the reply names another TCP port,
// where a stream copy would otherwise find none and lose its try.
TEST(ServeReply, ATakenTcpNumberGivesTheStreamsAnotherPort) {
    Fd holder = tcp_listen(SockAddr::any(AF_INET6, 0), 4).value();
    const std::uint16_t taken = socket_local_port(holder.get());
    auto holder4 = tcp_listen(SockAddr::any(AF_INET, taken), 4);  // where [::] does not cover IPv4
    BootRequest job;
    job.op = "recv";
    job.path = std::filesystem::temp_directory_path().string();
    job.port = taken;
    const std::string hex = job_text(job);
    auto [in_r, in_w] = make_pipe();
    auto [out_r, out_w] = make_pipe();
    auto served = std::async(std::launch::async,
                             [&] { return serve_job(hex, {}, ServeIo{in_r.get(), out_w.get(), stderr_notices()}); });
    BootReply reply = read_boot_reply(read_line(out_r.get())).value();
    in_w.reset();
    (void)served.get();
    ASSERT_TRUE(reply.tcp_port);
    EXPECT_NE(*reply.tcp_port, taken);
}

// Standard input and output of this process replaced by pipes for the length of one relay.
struct RelayStdio {
    RelayStdio() {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        input = Fd(in[1]);
        output = Fd(out[0]);
        saved_in = Fd(::dup(0));
        saved_out = Fd(::dup(1));
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(out[1]);
    }
    ~RelayStdio() {
        ::dup2(saved_in.get(), 0);
        ::dup2(saved_out.get(), 1);
    }
    Fd input, output, saved_in, saved_out;
};

// The server closes while the relay's input is still open: the relay returns its success to the
// caller (no longer ending the process itself), its input thread stopped and joined.
TEST(ServeThreads, RelayReturnsWithItsInputStillOpen) {
    Fd listener = tcp_listen(SockAddr::loopback(AF_INET, 0)).value();
    const std::uint16_t port = socket_local_port(listener.get());
    const std::size_t before = thread_count();
    Result<void> relayed = fail("not run");
    std::string got;
    {
        RelayStdio stdio;
        auto relay = std::async(std::launch::async, [&] { return relay_local_port(port); });
        Fd conn = tcp_accept(listener.get()).value().socket;
        ASSERT_TRUE(fd_write_all(conn.get(), std::vector<std::uint8_t>{'o', 'k'}, true));
        conn.reset();
        relayed = relay.get();
        std::uint8_t buf[2];
        if (fd_read_exact(stdio.output.get(), buf)) got.assign(buf, buf + 2);
    }
    EXPECT_TRUE(relayed) << relayed.error().chain_text();
    EXPECT_EQ(got, "ok");
    EXPECT_EQ(thread_count_settled(before), before);
}

}  // namespace
}  // namespace ostrand
