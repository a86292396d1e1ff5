#pragma once
// The calls of the space API, made with an API key: the server's public state, the spaces the key
// can open, the listing of one folder, a ticket for one file; with the checks every answer of these
// calls passes. Each call takes the time-out of the client it is sent on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.hpp"
#include "api/host_label.hpp"
#include "api/package_link.hpp"
#include "api/space_paths.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "proto/json.hpp"
#include "proto/json_words.hpp"
#include "server_wait/busy_wait.hpp"
#include "server_wait/call_name.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

struct PublicState {
    std::vector<std::string> features;
    static auto json_members() {
        using namespace json;
        return record<PublicState>("PublicState",
                                   field("features", &PublicState::features, std::vector<std::string>{}));
    }
};

struct Card {
    std::string id;
    std::string name;
    std::string kind;  // "personal" for the user's own space
    std::string level;
    static auto json_members() {
        using namespace json;
        return record<Card>("Card", field("id", &Card::id), field("name", &Card::name), field("kind", &Card::kind),
                            field("level", &Card::level));
    }
};

struct Home {
    std::vector<Card> spaces;
    static auto json_members() {
        using namespace json;
        return record<Home>("Home", field("spaces", &Home::spaces));
    }
};

struct Item {
    std::string name;
    std::string kind;  // "folder" marks a folder
    static auto json_members() {
        using namespace json;
        return record<Item>("Item", field("name", &Item::name), field("kind", &Item::kind));
    }
};

struct Listing {
    std::vector<Item> items;
    static auto json_members() {
        using namespace json;
        return record<Listing>("Listing", field("items", &Listing::items));
    }
};

// A request of `method` to `url` carrying "authorization: Bearer {token}". A token that cannot be a
// header value makes the sending fail, without the token in the message.
HttpRequest bearer_header(std::string method, std::string url, std::string_view token);

// A failed send becomes "could not reach {host}" over the client's error (marked Again unless a
// certificate or the proxy refused); an answer goes through check_upgrade_required.
Result<HttpResponse> check_server_reply(std::expected<HttpResponse, HttpFailure> sent, std::string_view host);

// `request` sent on `client` through check_server_reply, in the one loop of every call within
// `tries`; each wait for a busy server is said on `notice`. So are the waits of every call below.
Result<HttpResponse> send_space_request(const HttpClient& client, const HttpRequest& request, const NoticeSink& notice,
                                        CallTries tries = kDefaultCallTries);

// A refused status in our words, naming the server (host_label_of) and, but for a busy server and a
// refused key, the call, with the server's message when its body has one: "{host} refused the
// folder listing (403 Forbidden): {message}", "the list of spaces failed: {host} answered 500
// Internal Server Error"; a 401 says where the API key came from. Marked by refusal_retry.
Error status_error(HttpResponse& answer);

// The whole body read as T; a failure is the client's own error.
template <class T>
Result<T> read_answer_record(HttpResponse answer) {
    // Only a 2xx carries the record; a redirect, never followed, is said as such.
    if (answer.status() < 200 || answer.status() > 299) return std::unexpected(status_error(answer));
    auto body = OST_TRY(answer.read_all());
    auto record = json::from_answer<T>(body);
    if (!record)
        return std::unexpected(std::move(record).error().context(
            host_label_of(answer.shown_url()) + " answered " + call_name(answer.shown_url()) +
            " in a way this version does not understand"));
    return std::move(*record);
}

Result<Listing> read_listing_answer(HttpResponse answer);

// Succeeds when the server offers spaces (unauthenticated GET of /api/v1/server/state).
Result<void> fetch_server_state(const HttpClient& client, std::string_view server, const NoticeSink& notice,
                                CallTries tries = kDefaultCallTries);

// GET /api/v1/home with the key; the cards in the server's order.
Result<std::vector<Card>> list_spaces(const HttpClient& client, const ResolvedServer& server, const NoticeSink& notice,
                                      CallTries tries = kDefaultCallTries);

// "~" finds the first personal space; another name the first card equal to it ignoring ASCII case.
Result<const Card*> find_space(const std::vector<Card>& cards, std::string_view name);

// GET /api/v1/spaces/{id}/files?path={path} with the key.
Result<Listing> list_folder(const HttpClient& client, const ResolvedServer& server, const Card& space,
                            std::string_view path, const NoticeSink& notice, CallTries tries = kDefaultCallTries);

// POST /api/v1/transfers/ticket with the key: a ticket to download the file at `path` of `space`,
// or with `upload` to upload one there (replacing a file of that name).
Result<Issued> request_space_ticket(const HttpClient& client, const ResolvedServer& server, const Card& space,
                                    std::string_view path, bool upload, const NoticeSink& notice,
                                    CallTries tries = kDefaultCallTries);

}  // namespace ostrand
