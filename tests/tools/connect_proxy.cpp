// connect_proxy: a proxy on loopback that only tunnels, as company proxies do for HTTPS: each
// connection sends "CONNECT host:port HTTP/1.1", gets "HTTP/1.1 200 Connection established" with a
// header of the proxy's own, and its bytes are then carried both ways unchanged.
//
//   connect_proxy [--tls CERT KEY] [--resolve NAME=ADDRESS]... [--login USER:PASSWORD]
//
// --tls makes it an HTTPS proxy: its clients speak TLS to it (presenting CERT, a PEM chain, with
// the key KEY) and CONNECT inside that. --resolve has tunnels to NAME go to ADDRESS, so that a
// server can be reached by a name this machine's resolver does not know. --login has it answer a
// CONNECT without that login (HTTP Basic, in Proxy-Authorization) with 407, as a proxy that asks
// its users to log in does.
//
// Listens on 127.0.0.1 on a port from the kernel and prints "connect_proxy port=N" once it does,
// then "CONNECT host:port" for each tunnel it opens (a target it cannot reach gets 502 and no
// line). Runs until it is stopped.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace {

std::mutex out_mutex;
std::map<std::string, std::string> known_names;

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

int connect_to(std::string host, const std::string& port) {
    if (auto known = known_names.find(host); known != known_names.end()) host = known->second;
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

// The client's side of a tunnel: the socket itself, or TLS over it.
struct Client {
    int fd = -1;
    SSL* ssl = nullptr;

    ssize_t read(char* buf, std::size_t n) {
        if (!ssl) return ::recv(fd, buf, n, 0);
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
    }
    bool write_all(const char* p, std::size_t n) {
        if (!ssl) return send_all(fd, p, n);
        while (n > 0) {
            int w = SSL_write(ssl, p, static_cast<int>(n));
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Bytes TLS has already taken off the socket: poll would not show them.
    bool buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }

    ~Client() {
        if (ssl) {
            if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
    }
};

// Carries bytes both ways until either side closes.
void relay(Client& client, int server) {
    char buf[64 * 1024];
    pollfd fds[2] = {{client.fd, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, client.buffered() ? 0 : -1) < 0) return;
        if (fds[0].revents != 0 || client.buffered()) {
            ssize_t n = client.read(buf, sizeof buf);
            if (n <= 0 || !send_all(server, buf, static_cast<std::size_t>(n))) return;
        }
        if (fds[1].revents != 0) {
            ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !client.write_all(buf, static_cast<std::size_t>(n))) return;
        }
    }
}

// The login a CONNECT must carry; none when empty.
std::string login;

// Whether the head carries `login` as HTTP Basic credentials for the proxy (header name in any case).
bool has_login(const std::string& head) {
    unsigned char encoded[512] = {};
    if (login.size() > 300) return false;
    EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(login.data()), static_cast<int>(login.size()));
    const std::string want = "proxy-authorization: basic " + std::string(reinterpret_cast<char*>(encoded));
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string lower_want = want;
    for (char& c : lower_want) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.find("\r\n" + lower_want + "\r\n") != std::string::npos;
}

void serve(int fd, SSL_CTX* tls) {
    Client client{.fd = fd};
    if (tls) {
        client.ssl = SSL_new(tls);
        // A client that refuses this proxy's certificate ends here.
        if (!client.ssl || SSL_set_fd(client.ssl, fd) != 1 || SSL_accept(client.ssl) != 1) return;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
        ssize_t n = client.read(buf, sizeof buf);
        if (n <= 0) return;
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
    if (!login.empty() && !has_login(head)) {
        const char* ask = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                          "Content-Length: 0\r\n\r\n";
        client.write_all(ask, std::strlen(ask));
        if (server >= 0) ::close(server);
        return;
    }
    if (server < 0) {
        const char* no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        client.write_all(no, std::strlen(no));
        return;
    }
    const char* ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: connect_proxy\r\n\r\n";
    say("CONNECT " + target);
    if (client.write_all(ok, std::strlen(ok)) && send_all(server, rest.data(), rest.size())) relay(client, server);
    ::close(server);
}

SSL_CTX* tls_context(const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    return ctx;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* tls = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tls" && i + 2 < argc) {
            tls = tls_context(argv[i + 1], argv[i + 2]);
            if (!tls) return 1;
            i += 2;
        } else if (a == "--resolve" && i + 1 < argc && std::strchr(argv[i + 1], '=') != nullptr) {
            std::string m = argv[++i];
            known_names[m.substr(0, m.find('='))] = m.substr(m.find('=') + 1);
        } else if (a == "--login" && i + 1 < argc) {
            login = argv[++i];
        } else {
            std::fprintf(stderr, "usage: connect_proxy [--tls CERT KEY] [--resolve NAME=ADDRESS]... [--login USER:PASSWORD]\n");
            return 2;
        }
    }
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
        if (client >= 0) std::thread(serve, client, tls).detach();
    }
}
