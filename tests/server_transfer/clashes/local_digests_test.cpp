// The local file's side of a compare with the server's copy: an upload delta's chunk list built
// with the whole file's digest while the warm-up request runs, that digest against b3sum, and the
// chunk size of an upload delta.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/ticket_call_fixture.hpp"
#include "server_transfer/clashes/local_digests.hpp"

namespace ostrand {
namespace {

class LocalDigests : public TicketCallTest {};

TEST_F(LocalDigests, UploadChunkListAndWholeFileDigest) {
    namespace fs = std::filesystem;
    const fs::path f = tmp_.path() / "data.bin";
    {
        std::ofstream out(f, std::ios::binary);
        std::uint64_t x = 88172645463325252ull;
        for (int i = 0; i < (20 << 20) / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            out.write(reinterpret_cast<const char*>(&x), 8);
        }
    }
    script("manifest", 204, "");
    std::vector<std::uint64_t> seen;
    auto got = build_upload_chunk_list(api_, ticket_, *open_read(f), 65536, 20u << 20, [&](int phase, std::uint64_t done, std::uint64_t) {
        EXPECT_EQ(phase, 1);
        seen.push_back(done);
        return true;
    });
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(sent("manifest").size(), 1u) << "the warm-up request";
    auto same = hash_chunks_parallel(*open_read(f), 65536, 20u << 20, {});
    EXPECT_EQ(got->chunks, *same);
    EXPECT_EQ(seen.back(), 20u << 20);
    const std::string hex = *hash_file_blake3(f, [](std::uint64_t, std::uint64_t) { return true; });
    EXPECT_EQ(hex.size(), 64u);
    std::string mine;
    for (auto b : got->digest) mine += fmt::format("{:02x}", b);
    EXPECT_EQ(mine, hex);
    if (std::system("command -v b3sum >/dev/null 2>&1") == 0) {
        std::string cmd = "b3sum --no-names " + f.string();
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[80] = {};
        ASSERT_TRUE(std::fgets(line, sizeof line, p));
        ::pclose(p);
        EXPECT_EQ(std::string(line, 64), hex);
    }
    EXPECT_FALSE(hash_file_blake3(f, [](std::uint64_t, std::uint64_t) { return false; }));
    EXPECT_FALSE(hash_file_blake3(tmp_.path() / "none", {}));
    auto bad = build_upload_chunk_list(api_, ticket_, *open_read(f), 1048575, 1, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "a chunk size of 1048575 bytes is not one this version uses");
}

TEST(UploadChunkSize, IsAPowerOfTwoWithinItsBounds) {
    EXPECT_EQ(upload_chunk_size(8u << 20), 65536u);
    EXPECT_EQ(upload_chunk_size(6553699999ull), 65536u);
    EXPECT_EQ(upload_chunk_size(6553700000ull), 131072u);
    EXPECT_EQ(upload_chunk_size(10'000'000'000ull), 131072u);
    EXPECT_EQ(upload_chunk_size(209715300000ull), 4194304u);
    EXPECT_EQ(upload_chunk_size(1'000'000'000'000ull), 4194304u);
}

}  // namespace
}  // namespace ostrand
