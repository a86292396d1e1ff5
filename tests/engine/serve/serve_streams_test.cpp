// serve's stream road: each job kind over a real loopback stream session against the client's own
// stream copies, and the refusals the client is told about.

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/serve/serve_streams.hpp"
#include "engine/stream/stream_fixture.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/discard_sink.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace stream_testing;
using ostrand::testing::slurp;

std::string pattern_text(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return s;
}

class ServeStreams : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("ostrand-servestreams-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "out");
    }
    void TearDown() override { fs::remove_all(root); }

    // The far side's dispatch on its own thread; the session's client half is returned.
    std::vector<SealedStream> start(std::size_t n, std::string op, std::optional<std::string> path, bool sink,
                                    XferOpts xfer = {}) {
        auto pair = open_session(loop, key, n);
        far = std::async(std::launch::async, [s = std::move(pair.server), op, path, sink, xfer]() mutable {
            return dispatch_job(std::move(s), op, path, {}, sink, xfer, stderr_notices());
        });
        return std::move(pair.client);
    }

    Key32 key = test_key(3);
    AcceptLoop loop{key};
    std::future<Result<void>> far;
    fs::path root;
};

TEST_F(ServeStreams, ReceiveJobWritesTheClientsFileUnderItsPath) {
    const std::string data = pattern_text(5'000'000);
    std::ofstream(root / "big.bin", std::ios::binary) << data;
    auto client = start(4, "recv", (root / "out").string(), false);
    auto source = open_send_source({root / "big.bin"}, true, stderr_notices()).value();
    auto sent = send_over_streams(std::move(client), *source, StreamSendSettings{});
    ASSERT_TRUE(sent) << sent.error().chain_text();
    EXPECT_TRUE(sent->verified);
    auto r = far.get();
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(slurp(root / "out" / "big.bin"), data);
}

TEST_F(ServeStreams, ReceiveJobIntoTheDiscardSinkWritesNothing) {
    std::ofstream(root / "f.bin", std::ios::binary) << pattern_text(200'000);
    auto client = start(2, "recv", (root / "out").string(), true);
    auto source = open_send_source({root / "f.bin"}, true, stderr_notices()).value();
    auto sent = send_over_streams(std::move(client), *source, StreamSendSettings{});
    ASSERT_TRUE(sent) << sent.error().chain_text();
    ASSERT_TRUE(far.get());
    EXPECT_TRUE(fs::is_empty(root / "out"));
}

TEST_F(ServeStreams, SendJobSendsItsFolderToTheClient) {
    fs::create_directories(root / "tree" / "sub");
    std::ofstream(root / "tree" / "a.txt") << "alpha";
    std::ofstream(root / "tree" / "sub" / "b.bin", std::ios::binary) << pattern_text(700'000);
    auto client = start(3, "send", (root / "tree").string(), false);
    FolderTarget target{root / "out", std::nullopt};
    auto got = stream_receive_file(
        std::move(client),
        [&](const msg::Offer& o) {
            return open_folder_receive_sink(target, o.size, o.mtime, o.resume, o.tree, o.index_len, true);
        },
        StreamReceiveOptions{});
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_TRUE(got->verified);
    ASSERT_TRUE(far.get());
    EXPECT_EQ(slurp(root / "out" / "a.txt"), "alpha");
    EXPECT_EQ(slurp(root / "out" / "sub" / "b.bin"), pattern_text(700'000));
}

// Jobs the far side cannot start: its error, and the same text reaches the receiving client.
TEST_F(ServeStreams, RefusedJobsTellTheClient) {
    struct Case {
        std::string op;
        std::optional<std::string> path;
        std::string error;
    };
    const Case cases[] = {
        {"copy", "x", "unknown job 'copy'"},
        {"send", std::nullopt, "no path to send"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto client = start(2, c.op, c.path, false);
        auto got = stream_receive_file(
            std::move(client), [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> { return fail("no offer expected"); },
            StreamReceiveOptions{});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().chain_text(), "sender: " + c.error);
        auto r = far.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), c.error);
    }
}

TEST(ServeStreamSettings, TakenFromTheJobsOptions) {
    XferOpts x;
    x.max_rate = 2.5e6;
    x.verify = false;
    x.fsync = true;
    x.resume = false;
    x.interactive = true;
    auto s = serve_stream_send_settings(x);
    EXPECT_EQ(s.rate, 2.5e6);
    EXPECT_FALSE(s.resume);
    EXPECT_FALSE(s.observer);
    EXPECT_FALSE(s.time_limit);
    auto o = serve_stream_receive_options(x);
    ASSERT_TRUE(o.rate);
    EXPECT_EQ(o.rate->load(), 2'500'000u);
    EXPECT_FALSE(o.verify);
    EXPECT_TRUE(o.fsync);
    EXPECT_FALSE(o.observer);
    EXPECT_FALSE(serve_stream_receive_options(XferOpts{}).rate);
}

TEST(ServeStreamSink, DiscardSinkWhenTheJobSaysSo) {
    msg::Offer offer;
    offer.name = "f";
    offer.size = 10;
    auto dir = fs::temp_directory_path() / ("ostrand-streamsink-" + std::to_string(::getpid()));
    auto s = open_stream_sink(StreamReceiveSpec{dir, true, true, true}, offer);
    ASSERT_TRUE(s);
    EXPECT_NE(dynamic_cast<DiscardSink*>(s->get()), nullptr);
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace ostrand
