/*
 * Checks how a transfer's options become the settings it runs with: the time limit, the socket
 * buffer warning and the log file.
 */
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/transfer_setup.hpp"

namespace ostrand {
namespace {

TEST(TransferSetup, TimeLimitAsASpan) {
    // Seconds in, span out: a negative limit gives zero, and one too large for Duration saturates
    // at its maximum.
    EXPECT_EQ(time_limit_span(2.5), 2500 * kMs);
    EXPECT_EQ(time_limit_span(-1), Duration{});
    EXPECT_EQ(time_limit_span(1e30), Duration::max());
}

TEST(TransferSetup, SmallBufferWarningGivesTheLinuxFix) {
    EXPECT_FALSE(small_udp_buffer_warning(8'388'608, 8'388'608));
    // One small buffer is enough to warn: 212,992 / 1024 = 208 KiB.
    auto w = small_udp_buffer_warning(212'992, 8'388'608);
    ASSERT_TRUE(w);
    EXPECT_NE(w->find("small UDP socket buffers (send 208 KiB, receive 8192 KiB)"), std::string::npos) << *w;
    EXPECT_NE(w->find("net.core.rmem_max"), std::string::npos);
    EXPECT_NE(w->find("net.core.wmem_max"), std::string::npos);
    EXPECT_EQ(w->find("Windows"), std::string::npos);
}

TEST(TransferSetup, LogFileThatCannotBeCreated) {
    XferOpts o;
    o.log = "/nonexistent-dir/rate.log";
    auto r = open_log_file(o, std::nullopt);
    ASSERT_FALSE(r);
    // A match at position 0 makes this a prefix test; the text after the colon stays unchecked.
    EXPECT_EQ(r.error().chain_text().rfind("cannot create log /nonexistent-dir/rate.log: ", 0), 0u);
}

TEST(TransferSetup, SendSettingsFromTheOptions) {
    XferOpts o;
    o.max_rate = 1e6;
    o.start_rate = 5e5;
    o.interactive = true;
    o.resume = false;
    // Names a file, not a directory; the pid keeps concurrent runs apart.
    auto dir = std::filesystem::temp_directory_path() / ("ostrand-log-" + std::to_string(::getpid()));
    o.log = dir.string();
    {
        // p and its log callback end with this scope, before the file is read back.
        auto p = open_log_file(o, 1.5).value();
        EXPECT_EQ(p.max_rate, 1e6);
        EXPECT_TRUE(p.timed);
        EXPECT_EQ(p.time_limit, 1500 * kMs);
        EXPECT_TRUE(p.observer);
        EXPECT_FALSE(p.resume);
        ASSERT_TRUE(p.log);
        p.log("t,rate");
    }
    std::ifstream f(dir);
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "t,rate");
    std::filesystem::remove(dir);
}

}  // namespace
}  // namespace ostrand
