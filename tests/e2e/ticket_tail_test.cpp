// The HTTPS tail beside a direct UDP route against the test server: a download whose end comes
// over HTTPS ranges while UDP works from the front, a spoiled range that ends the tail without
// counting its piece, a tail that may not write over what a resumed direct route holds and whose
// late answer the finished copy does not wait for, and an upload tail that waits out a server not
// ready for its ranges.

#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "api/ticket.hpp"
#include "e2e/lanes_proc.hpp"
#include "e2e/ticket_fixture.hpp"
#include "engine/data/part_record.hpp"
#include "platform/udp.hpp"
#include "support/test_bytes.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

constexpr std::uint64_t kSize = 72ull << 20;       // over the race threshold, so the direct route runs
constexpr std::uint64_t kPiece = kSize / 32;      // 4 tail connections
constexpr std::uint64_t kTop = kSize - kPiece;    // the first piece the tail takes

class TicketTail : public TicketRun {
protected:
    void SetUp() override {
        TicketRun::SetUp();
        capabilities({"ticket-https", "data-probe", "route-handoff", "multi-route"});
    }
    json report(const fs::path& p) { return json::parse(slurp(p)); }
};

TEST_F(TicketTail, ADownloadTakesItsEndOverHttpsAndTheSenderStopsShort) {
    const std::string data = random_bytes(kSize, 11);
    write(store() / "big.bin", data);
    // The data port sends slowly, so that HTTPS has the end of the file to move.
    auto minted = mint({{"v", 1}, {"d", "download"}, {"n", "big.bin"}, {"rate", 8'000'000}});
    const fs::path rep = tmp_ / "tail.json";
    auto r = cp(minted["ticket"], {"--json", rep.string(), dl().string() + "/"}, {"OSTRAND_DEBUG=1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(dl() / "big.bin") == data);
    EXPECT_NE(r.err.find("ostrand: HTTPS moves the end of the file over 4 connections\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("HTTPS stopped beside"), std::string::npos) << r.err;
    json j = report(rep);
    EXPECT_EQ(j["routes"], json::array({"udp", "https"}));
    EXPECT_EQ(j["resumed_bytes"], 0);
    auto asked = server_->requests("/api/v1/transfers/ticket/content");
    ASSERT_FALSE(asked.empty());
    // The tail's connections ask at once, so the server logs them in any order; together they take
    // whole pieces down from the end of the file, with none skipped.
    std::set<std::string> ranges;
    for (auto& a : asked) ranges.insert(testserver::logged_header(a, "range").value_or(""));
    std::set<std::string> expected;
    for (std::uint64_t i = 0; i < ranges.size(); ++i) {
        const std::uint64_t start = kTop - i * kPiece;
        expected.insert(fmt::format("bytes={}-{}", start, start + kPiece - 1));
    }
    EXPECT_EQ(ranges, expected);
    auto t = ostrand::parse_ticket(minted["ticket"].get<std::string>());
    ASSERT_TRUE(t);
    for (auto& a : asked) {
        EXPECT_EQ(testserver::logged_header(a, "x-ostrand-source").value_or("").rfind(std::to_string(kSize) + ":", 0), 0u);
        EXPECT_EQ(testserver::logged_header(a, "x-ostrand-lane").value_or(""), std::to_string(t->lane_ids.front()));
    }
    // The sender was told where the tail begins (the trace shows the receiver's control messages).
    EXPECT_NE(r.err.find(R"({"t":"until","file_id":0,"block":)"), std::string::npos);
    json c = port_counters(minted, 1);
    EXPECT_EQ(c["failed"], 0) << c.dump();
    for (auto& e : fs::directory_iterator(dl())) EXPECT_EQ(e.path().filename(), "big.bin");
    // The version check, the route choice and the tail read one answer of the server's.
    EXPECT_EQ(server_->requests("/api/v1/version").size(), 1u);
}

// The same across the link emulator: UDP to the data port goes through a relay that limits its rate
// and drops and delays datagrams both ways.
TEST_F(TicketTail, ADownloadAcrossTheLinkEmulator) {
    const std::string data = random_bytes(kSize, 14);
    write(store() / "big.bin", data);
    auto minted = mint({{"v", 1}, {"d", "download"}, {"n", "big.bin"}, {"tcp", false}});
    e2e::Proc relay({e2e::tool("linkemu"), "udp", "--listen", "127.0.0.1:0", "--to",
                     "127.0.0.1:" + std::to_string(minted["port"].get<int>()), "--fwd", "delay=10ms,loss=0.01",
                     "--rev", "rate=100m,delay=10ms,loss=0.01"});
    auto ready = relay.line("ready ", 10s);
    ASSERT_TRUE(ready);
    auto relay_addr = ostrand::SockAddr::parse(ready->substr(6));
    ASSERT_TRUE(relay_addr);
    const std::string t = server_->advertise(minted["id"], relay_addr->port());
    const fs::path rep = tmp_ / "emu.json";
    auto r = cp(t, {"--json", rep.string(), dl().string() + "/"}, {"OSTRAND_DEBUG=1"});
    ASSERT_EQ(r.rc, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    EXPECT_TRUE(slurp(dl() / "big.bin") == data);
    EXPECT_NE(r.err.find("ostrand: HTTPS moves the end of the file over 4 connections\n"), std::string::npos);
    EXPECT_EQ(r.err.find("HTTPS stopped beside"), std::string::npos);
    EXPECT_NE(r.err.find(R"({"t":"until","file_id":0,"block":)"), std::string::npos);
    EXPECT_EQ(report(rep)["routes"], json::array({"udp", "https"}));
    EXPECT_EQ(report(rep)["resumed_bytes"], 0);
    EXPECT_FALSE(server_->requests("/api/v1/transfers/ticket/content").empty());
    relay.stop();
    (void)relay.wait(10s);
}

// The top piece comes back spoiled: the tail ends with its line, the piece never counts as held
// (so no lower piece lets the sender stop short either), and UDP brings the whole file.
TEST_F(TicketTail, ASpoiledRangeEndsTheTailAndIsNotHeld) {
    const std::string data = random_bytes(kSize, 12);
    write(store() / "big.bin", data);
    struct Case {
        std::string name;
        json fault;
        std::string line;
    };
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    const Case cases[] = {
        {"body ends early", {{"cut_after", 1000}},
         "ostrand: HTTPS stopped beside Ostrand (UDP): the download from " + host + " broke off"},
        {"shifted range",
         {{"range_shift", {0, -10}}},
         fmt::format("ostrand: HTTPS stopped beside Ostrand (UDP): {} sent another part of the file than was "
                     "asked for (bytes {}-{}/{})\n",
                     host, kTop, kSize - 11, kSize)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dl());
        fs::create_directories(dl());
        json f = c.fault;
        f["path"] = "/api/v1/transfers/ticket/content";
        f["header"] = {"range", fmt::format("bytes={}-", kTop)};
        server_->fault(f);
        auto minted = mint({{"v", 1}, {"d", "download"}, {"n", "big.bin"}, {"rate", 16'000'000}});
        const fs::path rep = tmp_ / (c.name + ".json");
        auto r = cp(minted["ticket"], {"--json", rep.string(), dl().string() + "/"}, {"OSTRAND_DEBUG=1"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(dl() / "big.bin") == data);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // Without the top piece nothing reaches the end of the file: the sender is never told to stop short.
        EXPECT_EQ(r.err.find(R"("t":"until")"), std::string::npos);
        EXPECT_EQ(port_counters(minted, 1)["failed"], 0);
        EXPECT_EQ(report(rep)["resumed_bytes"], 0);
        server_->clear_faults();
    }
}

// A copy cut short earlier left the end of the file in the part file, and its record says so. The
// tail does not know and asks for that end anyway: the answer is well described but its bytes
// are one off, and they come slowly while the direct route receives the rest. Not one of them
// may land in what the direct route holds (it would spoil the check). The tail's next piece is
// answered only long after the copy: the finished copy does not wait for it.
TEST_F(TicketTail, TheTailWritesNothingTheDirectRouteHoldsAndIsNotWaitedFor) {
    const std::string data = random_bytes(kSize, 15);
    const fs::path src = store() / "big.bin";
    write(src, data);
    struct stat st {};
    ASSERT_EQ(::stat(src.c_str(), &st), 0);
    const fs::path part = dl() / ".big.bin.ostrand-part";
    std::string held(kSize, '\0');
    std::copy(data.begin() + kTop, data.end(), held.begin() + kTop);
    write(part, held);
    ostrand::ResumeState record;
    record.size = kSize;
    record.mtime = st.st_mtime;
    record.ranges = {{kTop, kSize}};
    write(ostrand::resume_path_of(part), ostrand::write_resume_record(record));
    const std::string content = "/api/v1/transfers/ticket/content";
    server_->fault({{"path", content},
                    {"header", {"range", fmt::format("bytes={}-", kTop)}},
                    {"range_shift", {-1, -1}},
                    {"content_range", fmt::format("bytes {}-{}/{}", kTop, kSize - 1, kSize)},
                    {"chunk", 65536},
                    {"chunk_delay_ms", 200}});
    server_->fault({{"path", content}, {"header", {"range", fmt::format("bytes={}-", kTop - kPiece)}}, {"delay_ms", 600'000}});
    // Slow enough that the shifted bytes come while the direct route still receives.
    auto minted = mint({{"v", 1}, {"d", "download"}, {"n", "big.bin"}, {"rate", 32'000'000}});
    const fs::path rep = tmp_ / "held.json";
    auto r = cp(minted["ticket"], {"--json", rep.string(), dl().string() + "/"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(dl() / "big.bin") == data);
    EXPECT_EQ(report(rep)["verified"], true);
    // One try, whose check found the file whole: the sender took the end as held from the accept.
    json c = port_counters(minted, 1);
    EXPECT_EQ(c["failed"], 0) << c.dump() << r.err;
    EXPECT_GT(c["resumed"].get<std::uint64_t>(), 0u) << c.dump();
    std::set<std::string> ranges;
    for (auto& a : server_->requests(content)) ranges.insert(testserver::logged_header(a, "range").value_or(""));
    EXPECT_TRUE(ranges.contains(fmt::format("bytes={}-{}", kTop, kSize - 1)));
    EXPECT_TRUE(ranges.contains(fmt::format("bytes={}-{}", kTop - kPiece, kTop - 1)));
}

TEST_F(TicketTail, AnUploadTailWaitsForTheServerSession) {
    const std::string data = random_bytes(kSize, 13);
    write(local() / "big.bin", data);
    server_->fault({{"method", "PUT"},
                    {"path", "/api/v1/transfers/ticket/range"},
                    {"times", 3},
                    {"status", 409},
                    {"body", R"({"error":{"code":"session_not_ready","message":"not yet"}})"}});
    auto minted = mint({{"v", 1}, {"d", "upload"}, {"n", "up/big.bin"}});
    const fs::path rep = tmp_ / "up.json";
    auto r = cp(minted["ticket"], {"--json", rep.string(), "--max-rate", "64m", (local() / "big.bin").string()},
                {"OSTRAND_DEBUG=1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(store() / "up" / "big.bin") == data);
    EXPECT_EQ(r.err.find("HTTPS stopped beside"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ostrand: HTTPS moves the end of the file over 4 connections\n"), std::string::npos) << r.err;
    auto puts = server_->requests("/api/v1/transfers/ticket/range");
    std::set<std::string> ranges;
    for (auto& p : puts) ranges.insert(testserver::logged_header(p, "content-range").value_or(""));
    // A refused send came again. Not all three need be logged: a send still on its way when the
    // direct route finishes is cut off, and the server logs no request whose body it did not get.
    EXPECT_GT(puts.size(), ranges.size());
    EXPECT_TRUE(ranges.contains(fmt::format("bytes {}-{}/{}", kTop, kSize - 1, kSize)));
    json j = report(rep);
    EXPECT_EQ(j["routes"], json::array({"udp", "https"}));
    EXPECT_EQ(j["resumed_bytes"], 0);
    // The data port's session told this sender where the ranges from the top begin.
    EXPECT_NE(r.err.find(R"({"t":"until","file_id":0,"block":)"), std::string::npos);
    json c = port_counters(minted, 1);
    EXPECT_EQ(c["failed"], 0) << c.dump();
}

}  // namespace
}  // namespace e2e
