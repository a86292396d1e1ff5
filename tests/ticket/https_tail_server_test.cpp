// The upload tail against the test server when the server's receiving session never becomes
// ready: it gives up after 30 s of the client's clock with its one line, instead of sending on.

#include <gtest/gtest.h>

#include <fstream>

#include "ticket/https_tail.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/pem.hpp"
#include "tools/testserver/harness.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::json;

TEST(HttpsTailServer, AnUploadTailGivesUpWhenTheSessionNeverBecomesReady) {
    testserver::TempDir tmp;
    testserver::Pki pki = testserver::make_pki(tmp.path() / "pki");
    testserver::Server server(pki);
    std::ifstream in(pki.pem("ca"));
    std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    replace_extra_certificates({read_pem_lenient(ca).at(0).der});
    testserver::FakeClock clock;
    ApiClientOptions o;
    o.request_timeout = 20s;
    o.clock = &clock.clock();
    ApiClient api = *build_api_client(server.base(), false, "ostrand-cli/2.16.0 (linux; x86_64)", o);
    server.load({{"version", {{"version", "2.16.0"}, {"capabilities", {"multi-route"}}}}});
    fs::create_directories(tmp.path() / "store");
    auto t = parse_ticket(server.mint({{"root", (tmp.path() / "store").string()}, {"v", 1}, {"d", "upload"}, {"n", "a.bin"}})["ticket"]
                              .get<std::string>());
    ASSERT_TRUE(t);
    const fs::path local = tmp.path() / "a.bin";
    std::ofstream(local, std::ios::binary) << std::string(3 << 20, 'x');

    // No data port session ever runs, so every range is refused as not ready.
    TailJob job;
    job.api = &api;
    job.ticket = &*t;
    job.upload = UploadEntry{"", local};
    job.lanes = 2;
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    const std::uint64_t moved = run_https_tail(job, stop);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(err, "ostrand: HTTPS stopped beside Ostrand (UDP): no session receives this file yet\n");
    std::chrono::nanoseconds slept{0};
    for (auto s : clock.sleeps()) {
        EXPECT_EQ(s, 100ms);
        slept += s;
    }
    EXPECT_GE(slept, 30s);
    EXPECT_LE(slept, 31s);  // both connections share the clock
}

}  // namespace
}  // namespace ostrand
