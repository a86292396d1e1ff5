// Receiving one remote folder into a local folder from a lab listener run in this process.

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/copy/receive_copy.hpp"
#include "engine/listener/listen.hpp"
#include "engine/stream/stream_fixture.hpp"
#include "platform/tcp.hpp"
#include "platform/udp.hpp"
#include "proto/hex.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ostrand::testing::slurp;

class CopyLocalPath : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("ostrand-copylocal-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "served" / "tree" / "sub");
        std::ofstream(root / "served" / "tree" / "a.txt") << "alpha";
        std::ofstream(root / "served" / "tree" / "sub" / "b.bin") << std::string(300'000, 'b');
        std::ofstream(root / "served" / "one.txt") << "single";
        key = stream_testing::test_key();
        std::ofstream(root / "lab.key") << hex_encode(std::span<const std::uint8_t>(key.data(), 32)) << "\n";
    }
    void TearDown() override { fs::remove_all(root); }

    // One listener session (it ends after it) and one copy_local_path against it. The listener's
    // sockets are bound before it starts, on a number the system gives.
    Result<void> fetch(const std::string& remote_path, const fs::path& local) {
        auto sockets = open_listener_sockets(SockAddr::loopback(AF_INET, 0));
        if (!sockets) return std::unexpected(std::move(sockets).error());
        const SockAddr at = sockets->addr;
        ListenSettings s{.notices = stderr_notices()};
        s.dir = root / "served";
        s.once = true;
        s.quiet = true;
        std::jthread listener([s, k = key, sk = std::move(*sockets)]() mutable { (void)run_listener_on(s, k, std::move(sk)); });
        XferOpts opts;
        opts.transport = TransportChoice::Udp;
        RunReport report;
        return copy_local_path(ListenerRemote{at, key}, remote_path, local, std::nullopt, opts, report);
    }

    fs::path root;
    Key32 key;
};

TEST_F(CopyLocalPath, FolderArrivesBelowAFolderNotYetThere) {
    auto r = fetch("tree", root / "out");
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(slurp(root / "out" / "a.txt"), "alpha");
    EXPECT_EQ(slurp(root / "out" / "sub" / "b.bin"), std::string(300'000, 'b'));
}

TEST_F(CopyLocalPath, OneFileIsRefused) {
    auto r = fetch("one.txt", root / "out");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain_text().find("the server sent one file where a set of files was expected"),
              std::string::npos)
        << r.error().chain_text();
    EXPECT_FALSE(fs::exists(root / "out" / "one.txt"));
}

TEST_F(CopyLocalPath, FolderWithoutFinalNameMustResolve) {
    RunReport report;
    const fs::path local = root / "missing" / "..";
    auto r = copy_local_path(ListenerRemote{SockAddr::loopback(AF_INET, 9), key}, "tree", local, std::nullopt,
                             XferOpts{}, report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text().rfind("cannot use " + local.string() + ": ", 0), 0u) << r.error().chain_text();
}

}  // namespace
}  // namespace ostrand
