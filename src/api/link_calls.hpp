#pragma once
// The calls addressed to a receive link (origin + "/api/v1/send/" + token + a suffix): the frame
// they share, the link's page (`Page`: what the link asks of a sender) and the submission that
// opens an upload (`Opened`: its upload token). The link token goes into the path as it is (the
// caller admits only letters, digits, '-' and '_'); errors and traces show "[token]" instead. Each
// call is one request within the API client's own time-out.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "tls/http_client.hpp"

namespace ostrand::receive_link {

// One question of the link's form.
struct FormField {
    std::string id;  // the key of the answer in the submission's form
    std::string kind;
    std::string label;
    bool required = false;
    std::optional<std::vector<std::string>> choices;

    static auto json_members() {
        using namespace json;
        return record<FormField>("FormField", field("id", &FormField::id, std::string()),
                                 field("kind", &FormField::kind, std::string()),
                                 field("label", &FormField::label, std::string()),
                                 field("required", &FormField::required, false),
                                 field("choices", &FormField::choices));
    }
};

// The invitation of a link made for one person.
struct Invited {
    std::string email;
    static auto json_members() {
        using namespace json;
        return record<Invited>("Invited", field("email", &Invited::email, std::string()));
    }
};

// The answer of the page call; every key optional.
struct Page {
    std::string name;
    std::string owner_name;
    std::string message;
    std::string state;  // files are taken only when "active"
    bool needs_passcode = false;  // asked without the right passcode
    bool require_email = false;
    bool verify_email = false;
    std::vector<FormField> form_fields;
    std::optional<Invited> invite;
    bool desktop = false;

    static auto json_members() {
        using namespace json;
        return record<Page>("Page", field("name", &Page::name, std::string()),
                            field("ownerName", &Page::owner_name, std::string()),
                            field("message", &Page::message, std::string()),
                            field("state", &Page::state, std::string()),
                            field("needsPasscode", &Page::needs_passcode, false),
                            field("requireEmail", &Page::require_email, false),
                            field("verifyEmail", &Page::verify_email, false),
                            field("formFields", &Page::form_fields, std::vector<FormField>{}),
                            field("invite", &Page::invite), field("desktop", &Page::desktop, false));
    }
};

// The body of the submission call. Members in byte order of their keys; "email" and "name" only
// when present, "form" always (its entries in byte order of the ids).
struct NewSubmission {
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::map<std::string, std::string> form;

    static auto json_members() {
        using namespace json;
        return record<NewSubmission>("NewSubmission", field("email", &NewSubmission::email).omit_empty(),
                                     field("name", &NewSubmission::name).omit_empty(),
                                     field("form", &NewSubmission::form));
    }
};

// The answer of the submission call; both keys required.
struct Opened {
    std::string submission_id;
    std::string upload_token;  // a secret: sent only as x-ostrand-upload, never shown

    static auto json_members() {
        using namespace json;
        return record<Opened>("Opened", field("submissionId", &Opened::submission_id),
                              field("uploadToken", &Opened::upload_token));
    }
};

// A request of the receive-link frame: `body` as compact JSON with its content type, then the
// passcode header when one is known.
HttpRequest link_request(const ApiClient& api, std::string method, std::string_view token, std::string_view suffix,
                         std::optional<std::string> body, const std::optional<std::string>& passcode);

// GET {base}/api/v1/send/{token}, with x-ostrand-passcode when a passcode is given.
Result<Page> fetch_link_page(const ApiClient& api, std::string_view token, const std::optional<std::string>& passcode);

// POST {base}/api/v1/send/{token}/submissions, with x-ostrand-passcode when a passcode is given.
Result<Opened> open_submission(const ApiClient& api, std::string_view token, const std::optional<std::string>& passcode,
                               const NewSubmission& submission);

}  // namespace ostrand::receive_link
