#pragma once
// For tests: a loopback CONNECT proxy of one's own (tools/connect_proxy.cpp), plain or HTTPS, the
// environment that sends a client's HTTPS through it, and the tunnels it opened.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/lanes_proc.hpp"

namespace testtools {

// What makes the proxy an HTTPS one: the certificate it presents (with its key), and the name its
// clients reach it by, which must lead to 127.0.0.1 ("localhost" or "127.0.0.1").
struct ProxyTls {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string name = "localhost";
};

class ConnectProxy {
public:
    // `resolve`: "NAME=ADDRESS" entries, tunnels to NAME going to ADDRESS.
    // `login`: "USER:PASSWORD" a CONNECT must carry, else it is answered 407.
    explicit ConnectProxy(std::optional<ProxyTls> tls = std::nullopt, const std::vector<std::string>& resolve = {},
                          const std::string& login = "")
        : proc_(argv(tls, resolve, login)), tls_(std::move(tls)) {
        auto line = proc_.line("connect_proxy ", std::chrono::seconds(20));
        if (!line || std::sscanf(line->c_str(), "connect_proxy port=%d", &port_) != 1)
            throw std::runtime_error("the proxy did not start: " + proc_.err());
    }

    std::string url() const {
        return (tls_ ? "https://" + tls_->name : std::string("http://127.0.0.1")) + ":" + std::to_string(port_);
    }
    // "NAME:PORT" as the proxy's clients reach it.
    std::string authority() const { return url().substr(url().find("//") + 2); }

    // The variables that route a program's HTTPS through this proxy, and none that would let an
    // address pass it by ("NAME=value" sets, a bare NAME removes).
    std::vector<std::string> env() const {
        return {"https_proxy=" + url(), "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
    }

    // "host:port" of each tunnel opened so far, in order.
    std::vector<std::string> tunnels() const {
        std::vector<std::string> out;
        std::istringstream lines(proc_.out());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("CONNECT ")) out.push_back(line.substr(8));
        return out;
    }

    // Waits up to `limit` until `n` tunnels were opened in all: the proxy tells each on its output,
    // which reaches the test apart from the end of the client that asked for it.
    bool await_tunnels(std::size_t n, std::chrono::milliseconds limit) { return proc_.wait_out("CONNECT ", n, limit); }

private:
    static std::vector<std::string> argv(const std::optional<ProxyTls>& tls, const std::vector<std::string>& resolve,
                                         const std::string& login) {
        std::vector<std::string> a = {e2e::tool("connect_proxy")};
        if (tls) a.insert(a.end(), {"--tls", tls->cert.string(), tls->key.string()});
        for (const auto& r : resolve) a.insert(a.end(), {"--resolve", r});
        if (!login.empty()) a.insert(a.end(), {"--login", login});
        return a;
    }

    e2e::Proc proc_;
    std::optional<ProxyTls> tls_;
    int port_ = 0;
};

}  // namespace testtools
