// Every place where a name or a text the peer chose reaches an error, a notice or a report line:
// each shows what the peer wrote, with no control character left to act on the user's terminal.

#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/copy/retry.hpp"
#include "engine/data/sink_choice.hpp"
#include "engine/data/tree_index.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/connect.hpp"
#include "proto/msg.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

// Sets the terminal's title, hides what follows, and a C1 control sequence introducer.
const std::string kEvil = "report:\x1b]0;PWNED\x07\x1b[8m\xc2\x9b" "2J";
// The same as a JSON string's contents.
const std::string kEvilJson = R"(report:\u001b]0;PWNED\u0007\u001b[8m\u009b2J)";

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

std::string failure(const Result<void>& r) { return r ? std::string("(no failure)") : r.error().chain_text(); }

template <class T>
std::string failure(const Result<T>& r) {
    return r ? std::string("(no failure)") : r.error().chain_text();
}

class PeerTextPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrand-peer-text-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PeerTextPlaces, NoControlCharacterReachesTheScreen) {
    auto index_with = [](const std::string& entries) { return R"({"v":1,"name":"t","entries":[)" + entries + "]}"; };
    struct Place {
        const char* name;
        std::function<std::string()> shown;
    };
    const Place places[] = {
        {"a receiver's refusal", [] { return peer_error_text(msg::Reject{"cannot take " + kEvil})->chain_text(); }},
        {"the other side's error", [] { return peer_error_text(msg::Error{"failed: " + kEvil})->chain_text(); }},
        {"a listener's refusal in its hello",
         [] {
             HelloOutcome refused;
             refused.error = "the listener does not have " + kEvil;
             return failure(check_listener_reply(refused, ListenerRequest{{kEvil}, std::nullopt}));
         }},
        {"the far side's start-up error",
         [] {
             BootedRemote booted;
             booted.reply.error = "cannot open " + kEvil;
             return failure(check_boot_reply(booted, "host"));
         }},
        {"the far side's version", [] { return failure(check_remote_version(kEvil, "host")); }},
        {"an unreadable start-up reply", [] { return failure(parse_boot_reply(R"({"version":1,"x":")" + kEvil)); }},
        {"a bad path in a tree index",
         [&] { return failure(read_tree_index(index_with(R"({"p":"d/)" + kEvilJson + R"(/.."})"), dir_ / "a")); }},
        {"a reserved name in a tree index",
         [&] {
             // The gate names the refused name itself.
             return failure(read_tree_index(index_with(R"({"p":"d/.)" + kEvilJson.substr(7) + R"(.ostrand-part"})"),
                                            dir_ / "b"));
         }},
        {"a path listed twice in a tree index",
         [&] {
             const std::string e = R"({"p":")" + kEvilJson.substr(7) + R"("})";
             return failure(read_tree_index(index_with(e + "," + e), dir_ / "c"));
         }},
        {"an offered file name",
         [&] {
             return failure(open_receive_sink(dir_, kEvil + "/..", 1, std::nullopt, true, false, 0, true));
         }},
        {"the retry notice",
         [] {
             std::string said;
             RetryWorld w{.now = [] { return std::chrono::steady_clock::time_point{}; },
                          .sleep = [](double) {},
                          .random16 = [] { return std::uint16_t{0}; },
                          .notice = [&](std::string_view line) { said += line; }};
             RetryPolicy two;
             two.max_tries = 2;
             (void)retry_with_backoff(two, "cp", "download",
                                      [](RunReport&) -> Result<void> {
                                          // A failure the far side marked as passing: it is tried again.
                                          return fail(*peer_error_text(msg::Error{kEvil, msg::Why{.retry = "again"}}));
                                      },
                                      w);
             return said;
         }},
        // On the far side of a download these lines go through ssh straight to the user's terminal.
        {"a skipped entry of a folder being sent",
         [&] {
             fs::create_directories(dir_ / "send");
             fs::create_symlink("nowhere", dir_ / "send" / kEvil);
             // Through the caller's sink, which shows it unless quiet.
             std::string said;
             auto listed = list_tree({dir_ / "send"}, "send", false,
                                     NoticeSink([&](std::string_view line) { said += line; }));
             return listed ? said : listed.error().chain_text();
         }},
    };
    for (const auto& p : places) {
        std::string text = p.shown();
        while (text.ends_with('\n')) text.pop_back();  // a notice is one whole line
        EXPECT_FALSE(has_control(text)) << p.name << ": " << text;
        EXPECT_THAT(text, ::testing::HasSubstr("PWNED")) << p.name << ": the peer's name is still shown";
    }
}

}  // namespace
}  // namespace ostrand
