#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/data/record_thread.hpp"

namespace ostrand {
namespace {

// A slow record never holds up the thread that asks for it; the last step runs on the record
// thread once that record is done; nothing runs after the end.
TEST(RecordThread, RecordsRunBesideTheCallerAndTheLastStepAfterThem) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> writes{0};
    std::atomic<bool> in_first{false};
    std::thread::id writer;
    RecordThread t([&] {
        writer = std::this_thread::get_id();
        if (writes.fetch_add(1) == 0) {
            in_first = true;
            released.wait();
        }
    });
    t.request();
    while (!in_first) std::this_thread::yield();  // the caller is free while the record is slow
    t.request();
    t.request();
    std::thread::id last_on;
    t.retire([&] { last_on = std::this_thread::get_id(); });
    release.set_value();
    t.end();
    EXPECT_EQ(writes.load(), 1) << "a retire forgets records asked for and not begun";
    EXPECT_NE(writer, std::this_thread::get_id());
    EXPECT_EQ(last_on, writer);
    t.request();
    t.end();
    EXPECT_EQ(writes.load(), 1);
}

TEST(RecordThread, RequestsWhileAWriteRunsBecomeOneMoreRecord) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> writes{0};
    std::atomic<bool> in_first{false};
    RecordThread t([&] {
        if (writes.fetch_add(1) == 0) {
            in_first = true;
            released.wait();
        }
    });
    t.request();
    while (!in_first) std::this_thread::yield();
    t.request();
    t.request();
    release.set_value();
    for (int i = 0; i < 2000 && writes.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.end();
    EXPECT_EQ(writes.load(), 2);
}

}  // namespace
}  // namespace ostrand
