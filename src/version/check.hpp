#pragma once
// The server version check: which client versions the server accepts and whether it runs a newer
// release than this one. Each server command starts it on a thread of its own beside its first
// requests and collects it (show_update_notice) before any file data moves: a refusal stops the
// command with `Mismatch` (exit code 3); a newer server gives the update notice at most once a
// day. A check that fails in any way says nothing. The version call itself is the server API's
// (`version_calls`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "api/version_calls.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

struct VersionVerdict {
    enum class Kind : std::uint8_t { Nothing, Update, Refuse };
    Kind kind = Kind::Nothing;
    std::string text;  // Update: the server's version as sent; Refuse: the message
};

// The lowest server version this program works with.
inline constexpr std::string_view kLowestServerVersion = "0.5.0";

// Asks `server_address` + "/api/v1/version" within `limit` (and `limit` again for the body); a
// refusal names the server by host_label_of(server_address). Never fails: every failure is Nothing.
VersionVerdict check_server_version(const HttpClient& client, std::string_view server_address, bool desktop,
                                    std::string_view this_version,
                                    std::chrono::milliseconds limit = std::chrono::seconds(3));

// The check of an API client's own identity against facts the caller already has (a run that
// reads them more than once asks once); Nothing when the client has no identity.
VersionVerdict api_version_verdict(const ApiClient& api, const ServerFacts& facts);

// The handle of a check running on its own thread. Dropping it unjoined abandons the check: the
// thread runs on by itself and its verdict is lost.
class VersionCheck {
public:
    VersionCheck() = default;
    static VersionCheck start(std::function<VersionVerdict()> body);
    // Waits for the verdict; a thread that failed counts as Nothing. Joins at most once.
    VersionVerdict join();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The check of the `get` and space commands: this program's version against `server_address`.
VersionCheck start_web_version_check(std::shared_ptr<HttpClient> client, std::string server_address);

// The check of an API client: its own identity; Nothing at once when it has none.
VersionCheck start_api_version_check(const ApiClient& api);

// Checks still running (abandoned ones included). The program ends without running its exit
// handlers while one is, so no running check meets a library that is being torn down.
std::size_t running_version_checks();

struct NoticeSettings {
    const WaitClock* clock = &system_wait_clock();
    std::function<std::optional<std::filesystem::path>()> state_dir;
    NoticeSink notice;
};
// The real clock and state folder; the notice goes to `notice` whether it is quiet or not, as
// show_update_notice takes its own `quiet`.
NoticeSettings system_notice_settings(NoticeSink notice);

// Joins the check: Refuse fails with `Mismatch`; Update prints the notice unless `quiet` or one
// was shown today (the day is kept in the state folder's "update-notice").
Result<void> show_update_notice(VersionCheck check, bool quiet, const NoticeSettings& settings);

// Whole days since 1970-01-01 UTC; 0 before it.
std::uint64_t day_number(std::chrono::system_clock::time_point t);

}  // namespace ostrand
