#pragma once
// For tests: a loopback CONNECT proxy of one's own (tools/connect_proxy.cpp), the environment
// that sends a client's HTTPS through it, and the tunnels it opened.

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/lanes_proc.hpp"

namespace testtools {

class ConnectProxy {
public:
    ConnectProxy() : proc_({e2e::tool("connect_proxy")}) {
        auto line = proc_.line("connect_proxy ", std::chrono::seconds(20));
        if (!line || std::sscanf(line->c_str(), "connect_proxy port=%d", &port_) != 1)
            throw std::runtime_error("the proxy did not start: " + proc_.err());
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

private:
    e2e::Proc proc_;
    int port_ = 0;
};

}  // namespace testtools
