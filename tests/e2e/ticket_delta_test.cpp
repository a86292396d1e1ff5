// Reuse of the copy already there in ticket copies: a changed large file moves only its change,
// both ways, as the data port's counters show; the threshold, the server's progress answers, the
// silent refusals of the delta calls, and the delta ticket of a replaced file in a folder upload.

#include <fstream>

#include "e2e/ticket_fixture.hpp"

namespace e2e {
namespace {

class TicketDelta : public TicketRun {
protected:
    void SetUp() override {
        TicketRun::SetUp();
        capabilities({"delta", "delta.folder"});
    }
    // `base` with `len` bytes at `at` changed.
    static std::string changed(std::string base, std::size_t at, std::size_t len, unsigned seed) {
        std::string bytes = random_bytes(len, seed);
        base.replace(at, len, bytes);
        return base;
    }
};

constexpr std::size_t kMiB = 1 << 20;

TEST_F(TicketDelta, OnlyTheChangeMovesBothWays) {
    const std::string old_copy = random_bytes(64 * kMiB, 1);
    const std::string new_copy = changed(old_copy, 20 * kMiB, kMiB, 2);
    for (std::string way : {"upload", "download"}) {
        SCOPED_TRACE(way);
        const bool up = way == "upload";
        write(store() / way / "v.bin", up ? old_copy : new_copy);
        write(local() / way / "v.bin", up ? new_copy : old_copy);
        auto minted = mint({{"v", 1}, {"d", way}, {"n", way + "/v.bin"}});
        auto r = cp(minted["ticket"], {(local() / way / (up ? "v.bin" : "")).string()});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find(std::string(" of the file is already ") + (up ? "on the server" : "here") +
                             "; sending only what changed"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(slurp(up ? store() / way / "v.bin" : local() / way / "v.bin") == new_copy);
        json c = port_counters(minted, 1);
        EXPECT_LT(c["moved"].get<std::uint64_t>(), 3 * kMiB) << c.dump();
        EXPECT_GT(c["resumed"].get<std::uint64_t>(), 60 * kMiB) << c.dump();
    }
}

TEST_F(TicketDelta, ThresholdProgressAndSilentRefusals) {
    struct Case {
        std::string name;
        std::string way;
        std::size_t size;
        json mint_extra;
        json fault;
        bool delta_call;  // a manifest or seed request was made
        bool reused;
    };
    const Case cases[] = {
        {"one byte short", "download", 8 * kMiB - 1, json::object(), nullptr, false, false},
        {"at the threshold", "download", 8 * kMiB, json::object(), nullptr, true, true},
        {"202 then ready", "download", 8 * kMiB, {{"manifest_reading", 2}}, nullptr, true, true},
        {"manifest 404", "download", 8 * kMiB, json::object(),
         {{"path", "/api/v1/transfers/ticket/manifest"}, {"status", 404}}, true, false},
        {"seed pending then done", "upload", 8 * kMiB, {{"seed_pending", 2}}, nullptr, true, true},
        {"seed 405", "upload", 8 * kMiB, json::object(), {{"path", "/api/v1/transfers/ticket/seed"}, {"status", 405}}, true,
         false},
        {"upload one byte short", "upload", 8 * kMiB - 1, json::object(), nullptr, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "c" + std::to_string(n++);
        const std::string old_copy = random_bytes(c.size, 3), new_copy = changed(old_copy, 100, 1000, 4);
        const bool up = c.way == "upload";
        write(store() / dir / "v.bin", up ? old_copy : new_copy);
        write(local() / dir / "v.bin", up ? new_copy : old_copy);
        json m = {{"v", 1}, {"d", c.way}, {"n", dir + "/v.bin"}};
        m.update(c.mint_extra);
        auto minted = mint(m);
        server_->clear_log();
        if (!c.fault.is_null()) server_->fault(c.fault);
        auto r = cp(minted["ticket"], {(local() / dir / (up ? "v.bin" : "")).string()});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err.find("could not reuse"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("sending only what changed") != std::string::npos, c.reused) << r.err;
        const std::string call = up ? "/api/v1/transfers/ticket/seed" : "/api/v1/transfers/ticket/manifest";
        EXPECT_EQ(!server_->requests(call).empty(), c.delta_call);
        EXPECT_TRUE(slurp(up ? store() / dir / "v.bin" : local() / dir / "v.bin") == new_copy);
        json counters = port_counters(minted, 1);
        if (c.reused) EXPECT_LT(counters["moved"].get<std::uint64_t>(), kMiB) << counters.dump();
        else EXPECT_GE(counters["moved"].get<std::uint64_t>(), c.size - 1000) << counters.dump();
        if (c.name == "seed pending then done") {
            auto seeds = server_->requests(call);
            ASSERT_EQ(seeds.size(), 3u);
            const std::size_t first = seeds[0]["body_size"];
            EXPECT_EQ(seeds[0]["body"].get<std::string>().rfind("OSD1", 0), 0u);
            EXPECT_EQ((first - 20) % 20, 0u);
            EXPECT_EQ(seeds[1]["body_size"], 0u);
            EXPECT_NE(seeds[0]["query"].get<std::string>().find("&progress=1"), std::string::npos);
        }
    }
}

TEST_F(TicketDelta, AChangedFileOfAFolderUploadGoesByDeltaTicket) {
    const std::string old_copy = random_bytes(32 * kMiB, 5);
    write(store() / "in" / "set" / "big.bin", old_copy);
    write(store() / "in" / "set" / "small.txt", "old");
    write(local() / "set" / "big.bin", changed(old_copy, 5 * kMiB, 100'000, 6));
    write(local() / "set" / "small.txt", "new");
    write(local() / "set" / "fresh.txt", "fresh");
    auto r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {(local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("ostrand: set/small.txt is already on the server and will be replaced"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ostrand: replacing set/big.bin on the server, reusing what is already there"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("of the file is already on the server; sending only what changed"), std::string::npos) << r.err;
    ASSERT_EQ(server_->requests("/api/v1/transfers/ticket/single").size(), 1u);
    EXPECT_EQ(slurp(store() / "in" / "set" / "small.txt"), "new");
    EXPECT_EQ(slurp(store() / "in" / "set" / "fresh.txt"), "fresh");
    EXPECT_TRUE(slurp(store() / "in" / "set" / "big.bin") == slurp(local() / "set" / "big.bin"));
    // With --json no delta tickets are asked for: the file goes whole with the others.
    write(local() / "set" / "big.bin", changed(old_copy, 9 * kMiB, 100'000, 7));
    server_->clear_log();
    r = cp(ticket({{"v", 2}, {"d", "upload"}, {"n", "in"}}), {"--json", (tmp_ / "r.json").string(), (local() / "set").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/single").empty());
    EXPECT_TRUE(slurp(store() / "in" / "set" / "big.bin") == slurp(local() / "set" / "big.bin"));
}

}  // namespace
}  // namespace e2e
