// The space calls against the test server: the server's state, the spaces, the lookup of a space
// by name, and the checks every answer passes.

#include <fstream>

#include <gtest/gtest.h>

#include "api/spaces.hpp"
#include "platform/notices.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using testserver::json;

// Makes the space calls against a local test server and checks both what they return and what the
// server logged. SetUp builds one HTTP client and one resolved server with the key "k1"; tests
// change that key or load other server data before they call. The state call takes only the
// address, while listing spaces and folders takes the whole resolved server and sends its key. The
// lookup by name needs no server and works on cards made in the test.
class SpaceCalls : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        HttpSettings s;
        s.timeout = std::chrono::seconds(10);
        client_ = http_client(s);
        // The base ends in two slashes, so each test also depends on their being trimmed: the
        // faults and the log are keyed by exact paths such as "/api/v1/server/state".
        resolved_ = {server_->base() + "//", "k1", false};
    }

    // The server as every message names it.
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    std::shared_ptr<HttpClient> client_;
    ResolvedServer resolved_;
};

TEST_F(SpaceCalls, ServerStateNeedsTheSpacesFeature) {
    struct Case {
        // Features the client does not know are passed over, and the name is matched with its
        // case: "Spaces" does not stand for "spaces".
        json features;
        bool ok;
    } cases[] = {{json::array({"x", "spaces"}), true}, {json::array(), false}, {json::array({"Spaces"}), false}};
    for (const auto& c : cases) {
        server_->load({{"features", c.features}});
        auto r = fetch_server_state(*client_, resolved_.server, silent_notices());
        EXPECT_EQ(r.has_value(), c.ok) << c.features.dump();
        if (!c.ok) {
            EXPECT_EQ(r.error().chain_text(), server_too_old_error().chain_text());
        }
    }
    // An answer that lacks the feature list altogether must fail as well, even with status 200.
    server_->fault({{"path", "/api/v1/server/state"}, {"status", 200}, {"body", "{}"}});
    EXPECT_FALSE(fetch_server_state(*client_, resolved_.server, silent_notices()).has_value());

    // Asked once more after a passing refusal; the tries spent, the refusal is said.
    server_->fault({{"path", "/api/v1/server/state"}, {"status", 500}, {"body", ""}, {"times", 2}});
    auto refused = fetch_server_state(*client_, resolved_.server, silent_notices(), {.max_tries = 2});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain_text(), "the server's status call failed: " + host() + " answered 500 Internal Server Error");

    // A list of the wrong type is reported as unreadable, which differs from a readable list
    // without the feature.
    server_->fault({{"path", "/api/v1/server/state"}, {"status", 200}, {"body", "{\"features\":1}"}});
    auto unreadable = fetch_server_state(*client_, resolved_.server, silent_notices());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().chain_text().starts_with("the server status was not readable: "));

    auto log = server_->requests("/api/v1/server/state");
    ASSERT_FALSE(log.empty());
    // No key travels with this call, as it runs before the user's key is needed.
    EXPECT_FALSE(testserver::logged_header(log[0], "authorization").has_value());
}

TEST_F(SpaceCalls, UpgradeRequiredOnAnyCallIsAMismatch) {
    server_->load({{"keys", {"k1"}}, {"spaces", {{{"id", "s"}, {"name", "S"}, {"kind", "team"}, {"level", "v"}}}}});
    for (const char* path : {"/api/v1/server/state", "/api/v1/home", "/api/v1/spaces/s/files"}) {
        // The body is not JSON, so the status 426 has to be acted on before anything tries to
        // parse the answer.
        server_->fault({{"path", path}, {"status", 426}, {"body", "<html>"}});
        Error e;
        if (std::string(path) == "/api/v1/server/state") e = fetch_server_state(*client_, resolved_.server, silent_notices()).error();
        else if (std::string(path) == "/api/v1/home") e = list_spaces(*client_, resolved_, silent_notices()).error();
        else e = list_folder(*client_, resolved_, Card{"s", "S", "team", "v"}, "", silent_notices()).error();
        // Callers can tell this case by its kind; the text must also be the same whichever of the
        // three calls met it.
        ASSERT_TRUE(e.has(ErrorKind::Mismatch)) << path;
        EXPECT_EQ(e.chain_text(), host() + " needs a newer version of the Ostrand command line; this one is 2.16.0. "
                                           "Nothing was copied. Download the update: " +
                                      std::string(kDownloadPage));
    }
}

TEST_F(SpaceCalls, KeyTravelsAsBearerAndRefusalsSayWhich) {
    server_->load({{"keys", {"k1"}}});
    resolved_.token = "wrong";
    auto spaces = list_spaces(*client_, resolved_, silent_notices());
    ASSERT_FALSE(spaces.has_value());
    // The message names both places the key can come from, followed by the reason for the refusal.
    EXPECT_EQ(spaces.error().chain_text(), host() + " did not accept the API key given in OSTRAND_TOKEN (or --token): that "
                                                    "API key is not known here; check that it is whole and has not "
                                                    "expired or been revoked");
    EXPECT_EQ(testserver::logged_header(server_->requests("/api/v1/home").at(0), "authorization"), "Bearer wrong");

    resolved_.token = "k1";
    // The key is valid this time, so the refusal is about the unknown space and is worded with the
    // call and status.
    auto listing = list_folder(*client_, resolved_, Card{"no such", "S", "team", "v"}, "a", silent_notices());
    ASSERT_FALSE(listing.has_value());
    EXPECT_TRUE(listing.error().chain_text().starts_with(host() + " refused the folder listing (404 Not Found)"))
        << listing.error().chain_text();

    // A control character may not stand in an HTTP header value, so this ends as a failed request
    // and not as a refused key.
    resolved_.token = "k\x01";
    auto bad = list_spaces(*client_, resolved_, silent_notices());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().chain_text().starts_with("could not reach " + host() + ": ")) << bad.error().chain_text();
}

TEST(FindSpace, ByNameOrPersonal) {
    // Card 1 is a team space that happens to be named "~", and cards 2 and 3 differ only in case.
    std::vector<Card> cards = {{"1", "~", "team", ""},          {"2", "Marketing", "team", ""},
                               {"3", "MARKETING", "team", ""},  {"4", "Mine", "personal", ""},
                               {"5", "\xC3\x89t\xC3\xA9", "team", ""}};
    // "~" goes by the kind "personal" and not by the name, so card 4 is found and card 1 is passed
    // over.
    EXPECT_EQ((*find_space(cards, "~"))->id, "4");
    // Both 2 and 3 match when case is ignored; the first in the list wins.
    EXPECT_EQ((*find_space(cards, "marketing"))->id, "2");
    EXPECT_EQ((*find_space(cards, "\xC3\x89t\xC3\xA9"))->id, "5");
    // Case is ignored for ASCII letters only: a small é does not find the É of card 5.
    EXPECT_EQ(find_space(cards, "\xC3\xA9t\xC3\xA9").error().chain_text(), "there is no space called \xC3\xA9t\xC3\xA9");
    // Without a personal space the lookup fails, even though a team space bears the name "~".
    std::vector<Card> shared_only = {{"1", "~", "team", ""}};
    EXPECT_EQ(find_space(shared_only, "~").error().chain_text(), "you have no My files space");
}

}  // namespace
