// connect_proxy: an HTTP proxy on loopback that only tunnels, as company proxies do for HTTPS:
// each connection sends "CONNECT host:port HTTP/1.1", gets "HTTP/1.1 200 Connection established"
// with a header of the proxy's own, and its bytes are then carried both ways unchanged.
//
// Listens on 127.0.0.1 on a port from the kernel and prints "connect_proxy port=N" once it does,
// then "CONNECT host:port" for each tunnel it opens (a target it cannot reach gets 502 and no
// line). Runs until it is stopped.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Carries bytes both ways until either side closes.
void relay(int a, int b) {
    char buf[64 * 1024];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
        }
    }
}

void serve(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = head.find("\r\n\r\n");
    std::string rest = end == std::string::npos ? std::string() : head.substr(end + 4);
    std::string line = head.substr(0, head.find("\r\n"));
    // "CONNECT host:port HTTP/1.1", the host possibly in brackets.
    std::string target;
    if (line.rfind("CONNECT ", 0) == 0) target = line.substr(8, line.find(' ', 8) - 8);
    std::size_t colon = target.rfind(':');
    int server = -1;
    if (colon != std::string::npos) {
        std::string host = target.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        server = connect_to(host, target.substr(colon + 1));
    }
    if (server < 0) {
        const char* no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        send_all(client, no, std::strlen(no));
        ::close(client);
        return;
    }
    const char* ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: connect_proxy\r\n\r\n";
    say("CONNECT " + target);
    if (send_all(client, ok, std::strlen(ok)) && send_all(server, rest.data(), rest.size())) relay(client, server);
    ::close(server);
    ::close(client);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("connect_proxy");
        return 1;
    }
    say("connect_proxy port=" + std::to_string(ntohs(addr.sin_port)));
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client >= 0) std::thread(serve, client).detach();
    }
}
