#pragma once
// The server's facts (its version and optional features) for one run with that server: asked at
// most once, by the first step that reads them, and handed down to every step that does (the
// version check, the route choice, the comparison with the server's copy, the folder's delta
// tickets and the HTTPS tail), so a run asks the version call once however many of them read it. A
// server that cannot be asked, or whose answer failed, offers no feature and gives the version
// check nothing to say.

#include <memory>
#include <string_view>

#include "api/api_client.hpp"
#include "api/version_calls.hpp"
#include "platform/error.hpp"
#include "version/check.hpp"

namespace ostrand {

class ServerFactsOnce {
public:
    // No server to ask: every read fails.
    ServerFactsOnce();
    // The server `api` names, or why no client for it could be made.
    explicit ServerFactsOnce(Result<ApiClient> api);

    // The answer, asked on the first read; a read on another thread meanwhile waits for it.
    const Result<ServerFacts>& get() const;
    // True when the answer lists `feature` exactly; false when there is no answer.
    bool offers(std::string_view feature) const;
    // The client the facts are asked with, its tries and notices, for the run's other calls to the
    // same server; or why there is none.
    const Result<ApiClient>& api() const;

    // The version check of the run's own identity on a thread of its own, judged from the facts;
    // Nothing at once, without asking, when there is no client or it has no identity.
    VersionCheck start_version_check() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrand
