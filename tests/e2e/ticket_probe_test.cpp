// probe_routes against a ticket's data port on the test server: UDP answers; with UDP blocked in a
// network namespace the TCP port decides; a silent port gives no direct route within the probe's
// time.

#include <fcntl.h>
#include <sched.h>

#include "e2e/ticket_fixture.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class TicketProbe : public TicketRun {};

ostrand::Ticket parsed(const json& minted) { return *ostrand::parse_ticket(minted["ticket"].get<std::string>()); }

TEST_F(TicketProbe, UdpAnswersAndASilentPortDoesNot) {
    auto minted = mint({{"v", 1}, {"d", "download"}, {"n", "x"}});
    EXPECT_EQ(ostrand::probe_routes(parsed(minted)), ostrand::RouteKind::Udp);
    EXPECT_GE(server_->counters(minted["id"])["probes"].get<int>(), 1);
    // A silent port with no TCP port: nothing, once the probe's time is up.
    auto silent = mint({{"v", 1}, {"d", "download"}, {"n", "x"}, {"silent", true}, {"tcp", false}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ostrand::probe_routes(parsed(silent)), ostrand::RouteKind::None);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// The calling thread (and every process it starts) inside a network namespace with loopback only,
// where UDP is refused and TCP passes, until the end of the scope.
class UdpBlockedHere {
public:
    UdpBlockedHere() : name_("ostpr" + std::to_string(::getpid())) {
        ok_ = std::system(("ip netns add " + name_).c_str()) == 0 &&
              std::system(("ip netns exec " + name_ + " sh -c 'ip link set lo up && ip rule add pref 100 table local && "
                           "ip rule del pref 0 && ip rule add pref 10 ipproto udp prohibit'")
                              .c_str()) == 0;
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = ok_ && home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        entered_ = ok_;
        if (target >= 0) ::close(target);
    }
    ~UdpBlockedHere() {
        if (entered_) (void)::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
        (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string name_;
    int home_ = -1;
    bool ok_ = false;
    bool entered_ = false;

public:
    UdpBlockedHere(const UdpBlockedHere&) = delete;
    UdpBlockedHere& operator=(const UdpBlockedHere&) = delete;
};

TEST(TicketProbeNamespace, TcpDecidesWhenUdpIsBlocked) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    UdpBlockedHere ns;
    ASSERT_TRUE(ns.ok());
    {
        testserver::TempDir tmp;
        auto pki = testserver::make_pki(tmp.path() / "pki");
        testserver::Server server(pki);
        json minted = server.mint({{"root", tmp.path().string()}, {"v", 1}, {"d", "download"}, {"n", "x"}});
        EXPECT_EQ(ostrand::probe_routes(parsed(minted)), ostrand::RouteKind::Tcp);
        EXPECT_EQ(server.counters(minted["id"])["probes"], 0);
        json no_tcp = server.mint({{"root", tmp.path().string()}, {"v", 1}, {"d", "download"}, {"n", "x"}, {"tcp", false}});
        EXPECT_EQ(ostrand::probe_routes(parsed(no_tcp)), ostrand::RouteKind::None);
    }
}

}  // namespace
}  // namespace e2e
