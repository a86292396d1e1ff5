// ticket_probe TICKET [COUNT]: runs probe_routes on the ticket COUNT times (default 5) and prints,
// per run, the route it found (1 UDP, 2 TCP, 3 none) and the seconds it took. For benchmarks.
#include <chrono>
#include <cstdio>
#include <string>

#include "server_transfer/race/ticket_endpoint.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ticket_probe TICKET [COUNT]\n");
        return 2;
    }
    auto t = ostrand::parse_ticket(argv[1]);
    if (!t) {
        std::fprintf(stderr, "ticket_probe: %s\n", t.error().chain_text().c_str());
        return 1;
    }
    int count = argc > 2 ? std::stoi(argv[2]) : 5;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto route = ostrand::probe_routes(*t);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%d %.4f\n", static_cast<int>(route), s);
        std::fflush(stdout);
    }
    return 0;
}
