#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/pipe_lines.hpp"

namespace ostrand {
namespace {

// Runs the reader on a pipe fed with `bytes` (then closed) and gives its one item.
Result<std::string> read_item(std::string_view bytes, bool close_writer = true, std::size_t limit = 30000) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto slot = std::make_shared<LineSlot>();
    std::thread t([f = File(fds[0]), slot, limit]() mutable { read_pipe_lines(std::move(f), slot, limit); });
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (close_writer) ::close(fds[1]);
    auto item = slot->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    t.join();
    if (!close_writer) ::close(fds[1]);
    EXPECT_TRUE(item.has_value());
    return item ? std::move(*item) : fail("no item");
}

// The far shell's lines (a login banner) come before the reply line; the reading stops after it.
TEST(PipeLines, TakesTheFarShellsLinesUpToTheReplyLine) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\n"},
        {"Welcome to far\nLast login: today\n  {\"a\":1}\r\n{\"b\":2}\n",
         "Welcome to far\nLast login: today\n  {\"a\":1}\r\n"},
        {"reply\r\nmore\n", "reply\r\nmore\n"},
        {"no line end", "no line end"},
        {"", ""},
        {std::string(20000, 'x') + "\n{}\nrest", std::string(20000, 'x') + "\n{}\n"},
    };
    for (const auto& c : cases) {
        auto r = read_item(c.bytes);
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(*r, c.text);
    }
}

// A far side that floods its output is not read on to the end: past the limit the reader stops.
TEST(PipeLines, ALineLongerThanTheLimitIsAnError) {
    auto r = read_item(std::string(20000, 'x') + "\n", false, 16384);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the reply from the remote side is longer than 16384 bytes");
    EXPECT_TRUE(is_overlong_reply(r.error()));
    EXPECT_FALSE(is_overlong_reply(Error::msg("stream did not contain valid UTF-8")));
    // A far shell's lines count towards the limit: a flood of short lines is stopped the same way.
    std::string lines;
    for (int i = 0; i < 9000; ++i) lines += "a\n";
    auto flood = read_item(lines, false, 16384);
    ASSERT_FALSE(flood);
    EXPECT_TRUE(is_overlong_reply(flood.error()));
    auto fits = read_item(std::string(16383, 'x') + "\n", true, 16384);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 16384u);
}

TEST(PipeLines, EndsAfterTheReplyLineWhileTheWriterStaysOpen) {
    auto r = read_item("Welcome\n{\"a\":1}\nsecond\n", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Welcome\n{\"a\":1}\n");
}

// A far side that never answers and never closes its output cannot keep the reader: a stop
// request ends it as the end of the output would, so that its owner can join it.
TEST(PipeLines, StopRequestEndsTheWaitOnAnOpenPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    File writer(fds[1]);
    auto slot = std::make_shared<LineSlot>();
    std::jthread t([f = File(fds[0]), slot](std::stop_token stop) mutable { read_pipe_lines(std::move(f), slot, kReplyLineLimit, stop); });
    t.request_stop();
    t.join();
    auto item = slot->wait_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "");
}

TEST(PipeLines, InvalidUtf8IsAnError) {
    auto r = read_item("\xff\xfe\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "stream did not contain valid UTF-8");
}

TEST(PipeLines, SlotWaitEndsAtDeadlineOrClose) {
    LineSlot idle;
    EXPECT_FALSE(idle.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
    LineSlot closed;
    closed.close();
    EXPECT_FALSE(closed.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    LineSlot twice;
    twice.send(std::string("one"));
    twice.send(std::string("two"));
    auto item = twice.wait_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "one");
}

TEST(PipeLines, DefaultPolicyIsAuto) { EXPECT_EQ(default_policy(), "auto"); }

}  // namespace
}  // namespace ostrand
