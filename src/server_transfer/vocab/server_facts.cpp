#include "server_transfer/vocab/server_facts.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace ostrand {

struct ServerFactsOnce::State {
    Result<ApiClient> api;
    std::once_flag asked;
    std::optional<Result<ServerFacts>> facts;
};

ServerFactsOnce::ServerFactsOnce() : ServerFactsOnce(Result<ApiClient>(fail("no server to ask"))) {}

ServerFactsOnce::ServerFactsOnce(Result<ApiClient> api) : state_(std::make_shared<State>()) {
    state_->api = std::move(api);
}

const Result<ServerFacts>& ServerFactsOnce::get() const {
    std::call_once(state_->asked, [&state = *state_] {
        if (state.api)
            state.facts = fetch_server_facts(*state.api);
        else
            state.facts = std::unexpected(state.api.error());
    });
    return *state_->facts;
}

const Result<ApiClient>& ServerFactsOnce::api() const { return state_->api; }

bool ServerFactsOnce::offers(std::string_view feature) const {
    const Result<ServerFacts>& facts = get();
    return facts && facts->offers(feature);
}

VersionCheck ServerFactsOnce::start_version_check() const {
    if (!state_->api || !state_->api->identity) return VersionCheck::start([] { return VersionVerdict{}; });
    return VersionCheck::start([facts = *this] {
        const Result<ServerFacts>& got = facts.get();
        return got ? api_version_verdict(*facts.state_->api, *got) : VersionVerdict{};
    });
}

}  // namespace ostrand
