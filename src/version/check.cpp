#include "version/check.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/answers.hpp"
#include "api/host_label.hpp"
#include "api/space_paths.hpp"
#include "api/version_calls.hpp"
#include "platform/decimal.hpp"
#include "platform/state_dir.hpp"
#include "platform/state_file.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "version/version.hpp"

namespace ostrand {

namespace {

std::atomic<std::size_t> g_running{0};

constexpr std::string_view kNoticeFile = "update-notice";

std::optional<std::uint64_t> stored_day(std::string_view text) {
    text = trim_unicode(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    return parse_decimal(text);
}

}  // namespace

struct VersionCheck::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    VersionVerdict verdict;
};

namespace {

VersionVerdict judge_server_version(const ServerFacts& facts, std::string_view host_label, bool desktop,
                                    std::string_view this_version) {
    const std::string& min = desktop ? facts.min_client.desktop : facts.min_client.cli;
    std::string who = desktop ? "Ostrand Desktop" : "the Ostrand command line";
    std::string host = clean_peer_text(host_label);
    auto ours = parse_version(this_version);
    auto lowest = parse_version(min);
    if (ours && lowest && *ours < *lowest)
        return {VersionVerdict::Kind::Refuse, host + " needs " + who + " " + clean_peer_text(min) +
                                                  " or later; this one is " + std::string(this_version) +
                                                  ". Nothing was copied. Download the update: " +
                                                  std::string(kDownloadPage)};
    auto server = parse_version(facts.version);
    if (!server) return {};
    if (*server < *parse_version(kLowestServerVersion))
        return {VersionVerdict::Kind::Refuse,
                host + " runs Ostrand Server " + clean_peer_text(facts.version) + ", and this version of " + who +
                    " needs Ostrand Server " + std::string(kLowestServerVersion) +
                    " or later. Nothing was copied. Ask the server's administrator to update it: " +
                    std::string(kDownloadPage)};
    if (ours && *ours < *server) return {VersionVerdict::Kind::Update, facts.version};
    return {};
}

}  // namespace

VersionVerdict check_server_version(const HttpClient& client, std::string_view server_address, bool desktop,
                                    std::string_view this_version, std::chrono::milliseconds limit) {
    auto facts = fetch_version_answer(client, server_address, limit);
    if (!facts) return {};
    return judge_server_version(*facts, host_label_of(server_address), desktop, this_version);
}

VersionVerdict api_version_verdict(const ApiClient& api, const ServerFacts& facts) {
    if (!api.identity) return {};
    return judge_server_version(facts, api.host_label, api.identity->kind == ClientKind::Desktop,
                                api.identity->version);
}

VersionCheck VersionCheck::start(std::function<VersionVerdict()> body) {
    VersionCheck check;
    check.state_ = std::make_shared<State>();
    g_running.fetch_add(1);
    std::thread([state = check.state_, body = std::move(body)]() mutable {
        VersionVerdict verdict;
        try {
            verdict = body();
        } catch (...) {
            verdict = {};
        }
        // The thread is not joined: whoever waits for the verdict may end the program at once, so
        // the client the check held and this thread's TLS state go before the verdict is published.
        body = nullptr;
        release_thread_tls_state();
        {
            std::lock_guard lock(state->mutex);
            state->verdict = std::move(verdict);
            state->done = true;
        }
        state->cv.notify_all();
        g_running.fetch_sub(1);
    }).detach();
    return check;
}

VersionVerdict VersionCheck::join() {
    if (!state_) return {};
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->done; });
    return state->verdict;
}

VersionCheck start_web_version_check(std::shared_ptr<HttpClient> client, std::string server_address) {
    return VersionCheck::start([client = std::move(client), address = trim_trailing_slashes(server_address)] {
        return check_server_version(*client, address, false, this_version());
    });
}

VersionCheck start_api_version_check(const ApiClient& api) {
    if (!api.identity) return VersionCheck::start([] { return VersionVerdict{}; });
    return VersionCheck::start([client = api.client, base = api.base, desktop = api.identity->kind == ClientKind::Desktop,
                                version = api.identity->version] {
        return check_server_version(*client, base, desktop, version);
    });
}

std::size_t running_version_checks() { return g_running.load(); }

NoticeSettings system_notice_settings(NoticeSink notice) {
    return NoticeSettings{
        .clock = &system_wait_clock(), .state_dir = [] { return state_dir(); }, .notice = notice.quieted(false)};
}

std::uint64_t day_number(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) / 86400 : 0;
}

Result<void> show_update_notice(VersionCheck check, bool quiet, const NoticeSettings& settings) {
    VersionVerdict verdict = check.join();
    switch (verdict.kind) {
    case VersionVerdict::Kind::Nothing: return {};
    case VersionVerdict::Kind::Refuse: return std::unexpected(Error::mismatch(verdict.text));
    case VersionVerdict::Kind::Update: break;
    }
    if (quiet) return {};
    auto dir = settings.state_dir ? settings.state_dir() : std::nullopt;
    if (!dir) return {};
    std::uint64_t today = day_number(settings.clock->wall());
    auto path = *dir / std::string(kNoticeFile);
    if (auto text = read_state_file(path)) {
        auto day = stored_day(*text);
        if (day && *day >= today) return {};
    }
    settings.notice.notice("An update is available: Ostrand " + clean_peer_text(verdict.text) +
                           ". Download: " + std::string(kDownloadPage));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (!ec) (void)write_state_file(path, std::to_string(today));
    return {};
}

}  // namespace ostrand
