// testserver: an HTTPS stand-in for the Ostrand Server, for tests and benchmarks.
//
//   testserver --cert PEM --key PEM [--host 127.0.0.1|::1]
//
// Serves the API on HTTPS at HOST on a port the kernel picks, and a plain-HTTP control port on
// 127.0.0.1 (see control.cpp); prints "testserver https=PORT control=PORT" on standard output once
// both listen. Runs until it is killed.

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <httplib.h>

#include "endpoints_ticket_https.hpp"
#include "endpoints_tickets.hpp"
#include "endpoints_transfers.hpp"
#include "routes.hpp"
#include "store.hpp"

int main(int argc, char** argv) {
    std::string cert, key, host = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else if (a == "--host") host = argv[i + 1];
    }
    if (cert.empty() || key.empty()) {
        std::fprintf(stderr, "usage: testserver --cert PEM --key PEM [--host ADDR]\n");
        return 2;
    }

    testserver::Store store;
    httplib::SSLServer api(cert.c_str(), key.c_str());
    if (!api.is_valid()) {
        std::fprintf(stderr, "testserver: cannot use %s and %s\n", cert.c_str(), key.c_str());
        return 1;
    }
    // Enough workers for parallel ranges beside slow, scripted answers.
    api.new_task_queue = [] { return new httplib::ThreadPool(64); };
    api.set_keep_alive_max_count(1000);
    api.set_read_timeout(60);
    api.set_write_timeout(60);
    testserver::add_version_endpoints(api, store);
    testserver::add_space_endpoints(api, store);
    testserver::add_link_endpoints(api, store);
    testserver::TicketDesk desk;
    testserver::add_ticket_endpoints(api, store, desk);
    testserver::add_transfer_endpoints(api, store, desk);
    testserver::add_ticket_https_endpoints(api, store, desk);
    testserver::add_receive_endpoints(api, store, desk);
    testserver::add_fallback_endpoints(api, store);

    httplib::Server control;
    testserver::add_control_endpoints(control, store);
    testserver::add_ticket_control(control, desk);

    int api_port = api.bind_to_any_port(host);
    int control_port = control.bind_to_any_port("127.0.0.1");
    if (api_port <= 0 || control_port <= 0) {
        std::fprintf(stderr, "testserver: cannot listen on %s\n", host.c_str());
        return 1;
    }
    desk.set_hosts((host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(api_port), host);
    std::thread control_thread([&] { control.listen_after_bind(); });
    std::printf("testserver https=%d control=%d\n", api_port, control_port);
    std::fflush(stdout);
    api.listen_after_bind();
    control.stop();
    control_thread.join();
    return 0;
}
