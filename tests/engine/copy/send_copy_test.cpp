#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/copy/send_copy.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/listener/listen.hpp"
#include "engine/stream/stream_fixture.hpp"
#include "engine/transport/transfer.hpp"

namespace ostrand {
namespace {

TEST(CopyDriver, LaneCountOfASource) {
    struct Case {
        std::optional<std::uint64_t> size;
        bool user;
        std::uint64_t tuned, expected;
    } cases[] = {
        {100 * 1024, false, 8, 1},
        {100 * 1024, true, 4, 4},
        {524'287, false, 4, 1},
        {524'288, false, 4, 4},
        {std::nullopt, false, 8, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(lanes_for_source(c.size, c.user, c.tuned), c.expected);
}

// A receiver that keeps bytes it cannot prove (one that states no digest of them, say) may not
// drop them when told: the tries after such a one ask it for no resume at all.
TEST(CopyDriver, TriesAfterAnUnprovenKeptPartOfferNoResume) {
    XferOpts opts;
    opts.resume = true;
    UploadTries tries;
    EXPECT_TRUE(tries.next(opts).resume);
    EXPECT_FALSE(tries.ended(fail("the path is gone")));
    EXPECT_TRUE(tries.next(opts).resume);
    EXPECT_FALSE(tries.ended(std::unexpected(kept_part_unproven().context("cannot copy f"))));
    EXPECT_FALSE(tries.next(opts).resume);
    EXPECT_TRUE(tries.ended({}));
    EXPECT_FALSE(tries.next(opts).resume);
}

TEST(CopyDriver, UnconfirmedSaveText) {
    EXPECT_EQ(err_save_not_confirmed().chain_text(),
              "the server did not confirm that it saved the file, so it may not be there; send it again");
}

// What a sink was told, from whichever thread.
struct Told {
    std::mutex mu;
    std::string text;
    NoticeSink sink() {
        return NoticeSink([this](std::string_view t) {
            std::lock_guard lock(mu);
            text += t;
        });
    }
};

// A copy to a listener run in this process, over each road: the listener's lines and the copy's
// own (its status line among them) go to the sinks each end was given, and nothing else reaches
// standard error.
TEST(CopyDriver, BothEndsWriteTheirLinesThroughTheirSinks) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        TransportChoice transport;
        const char* session_line;  // how the listener's line about the session goes on after its peer
    } cases[] = {
        {"udp", TransportChoice::Udp, ": "},
        {"tcp", TransportChoice::Tcp, " over TCP x"},
    };
    const fs::path dir = fs::temp_directory_path() / ("ostrand-copy-lines-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "data.bin") << std::string(200'000, 'd');
    const Key32 key = stream_testing::test_key();
    for (const Case& c : cases) {
        auto sockets = open_listener_sockets(SockAddr::loopback(AF_INET, 0));
        ASSERT_TRUE(sockets) << sockets.error().chain_text();
        const SockAddr at = sockets->addr;
        Told listener_told, copy_told;
        ListenSettings s{.notices = listener_told.sink()};
        s.sink = true;
        s.once = true;
        XferOpts opts;
        opts.transport = c.transport;
        opts.interactive = true;
        opts.notices = copy_told.sink();
        auto source = open_send_source({dir / "data.bin"}, true, stderr_notices());
        ASSERT_TRUE(source) << source.error().chain_text();
        RunReport report;
        Result<void> r;
        ::testing::internal::CaptureStderr();
        {
            std::jthread listener([&] { (void)run_listener_on(s, key, std::move(*sockets)); });
            r = copy_to_remote(ListenerRemote{at, key}, **source, std::nullopt, opts, std::nullopt, report);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain_text();
        EXPECT_EQ(err, "") << c.name;
        EXPECT_NE(listener_told.text.find(" listening on " + at.to_string() + " ("), std::string::npos)
            << c.name << ": " << listener_told.text;
        // Named after the client that proved its keys, over either transport.
        const std::string peer = "\nfrom 127.0.0.1:";
        const auto line = listener_told.text.find(peer);
        ASSERT_NE(line, std::string::npos) << c.name << ": " << listener_told.text;
        const auto after = listener_told.text.find_first_not_of("0123456789", line + peer.size());
        EXPECT_EQ(listener_told.text.compare(after, std::strlen(c.session_line), c.session_line), 0)
            << c.name << ": " << listener_told.text;
        // The final status line replaces the live one and ends the row.
        EXPECT_NE(copy_told.text.find("\rdata.bin "), std::string::npos) << c.name << ": " << copy_told.text;
        EXPECT_NE(copy_told.text.find(" 100% "), std::string::npos) << c.name << ": " << copy_told.text;
        EXPECT_TRUE(copy_told.text.ends_with("\n")) << c.name << ": " << copy_told.text;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrand
