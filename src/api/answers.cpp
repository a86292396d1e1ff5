#include "api/answers.hpp"

#include "api/host_label.hpp"
#include "platform/build_version.hpp"
#include "platform/retry_class.hpp"
#include "platform/text.hpp"
#include "platform/version_number.hpp"
#include "proto/json_words.hpp"
#include "proto/peer_text.hpp"
#include "server_wait/busy_wait.hpp"
#include "server_wait/call_name.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/status_text.hpp"

namespace ostrand {

namespace {

std::string page_of(const std::string& docs_url) {
    if (docs_url.size() >= 8 && docs_url.size() <= 200 && docs_url.starts_with("https://") &&
        !has_white_space_or_control(docs_url))
        return docs_url;
    return std::string(kDownloadPage);
}

// The body of an HTTP 426 answer.
struct UpgradeBody {
    UpgradeRequired error;
    static auto json_members() {
        using namespace json;
        return record<UpgradeBody>("Body", field("error", &UpgradeBody::error));
    }
};

}  // namespace

Error classify_transport_error(const ApiClient& api, const HttpFailure& failure) {
    const std::string& chain = failure.text;
    // The proxy's certificate is no fault of the server's: the failure names the proxy itself.
    if (failure.proxy_refused || failure.lasting) return failure.error().retry(Retry::Final);
    if (failure.certificate)
        return Error::msg(api.host_label +
                          "'s security certificate could not be verified, so nothing was sent. Ask the server's "
                          "administrator to fix its certificate. " +
                          (extra_certificates().empty()
                               ? std::string("If your company uses its own certificate authority, add it to Ostrand: "
                                             "in Ostrand Desktop's settings, or with --ca-file. (")
                               : std::string("The certificates you added (in Ostrand Desktop's settings, OSTRAND_CA_FILE or "
                                             "--ca-file) do not vouch for it either. (")) +
                          chain + ")")
            .retry(Retry::Final);
    // A time-out, a reset or a refused connection may pass; a later try finds out.
    if (failure.timed_out)
        return Error::msg(api.host_label + " took too long to answer. Check your connection, then try again.")
            .retry(Retry::Again);
    return Error::msg("Could not reach " + api.host_label + ". Check your connection, then try again. (" + chain + ")")
        .retry(Retry::Again);
}

Result<HttpResponse> send_api_once(const ApiClient& api, const HttpRequest& request) {
    auto sent = api.client->send(request);
    if (!sent) return std::unexpected(classify_transport_error(api, sent.error()));
    return std::move(*sent);
}

Result<HttpResponse> send_api_request(const ApiClient& api, const HttpRequest& request, const BusyRules& rules) {
    return send_while_busy(rules, api_busy_world(api), [&] { return send_api_once(api, request); });
}

BusyWorld api_busy_world(const ApiClient& api) { return BusyWorld{*api.clock, api.notice, api.tries}; }

Result<json::Any> read_api_answer(const ApiClient& api, HttpResponse answer) {
    std::uint16_t status = answer.status();
    if (status >= 200 && status <= 299) {
        auto body = answer.read_all();
        if (!body)
            return std::unexpected(std::move(body).error().context(api.host_label +
                                                                   " answered in a way this version does not understand"));
        auto value = json::from_answer<json::Any>(*body);
        if (!value)
            return std::unexpected(std::move(value).error().context(api.host_label +
                                                                    " answered in a way this version does not understand"));
        return std::move(*value);
    }
    ErrorDetail detail = read_error_body(answer).value_or(ErrorDetail{});
    if (status == 426 && api.identity) {
        return std::unexpected(Error::mismatch(upgrade_hint_text(api.identity->kind == ClientKind::Desktop,
                                                                 api.identity->version, api.host_label,
                                                                 detail.upgrade())));
    }
    const Retry verdict = refusal_retry(status);
    // A server that failed (not one busy for now) is named with the call it failed, and its words follow.
    if (status >= 500 && status != 503) {
        std::string text = call_name(answer.shown_url()) + " failed: " + api.host_label + " answered " + status_text(status);
        if (!trim_unicode(detail.message).empty()) text += ": " + clean_peer_text(detail.message);
        return std::unexpected(Error::refused({status, clean_peer_text(detail.code), std::move(text)}).retry(verdict));
    }
    if (!detail.message.empty())
        return std::unexpected(
            Error::refused({status, clean_peer_text(detail.code), clean_peer_text(detail.message)}).retry(verdict));
    std::string text;
    switch (status) {
    case 401:
    case 403: text = "This link needs to be opened again from the page you were sent."; break;
    case 404:
        text = "This link no longer works: it may have expired, been used, or been switched off. Ask the person who "
               "sent it for a new one.";
        break;
    case 429: text = "Too many tries. Wait a minute, then try again."; break;
    case 503: text = api.host_label + " is busy. Try again in a few minutes."; break;
    default:
        text = status >= 300 && status <= 399
                   ? api.host_label + " answered " + status_text(status) +
                         ", pointing elsewhere; ostrand follows no redirect, so that nothing it sends goes to another "
                         "address"
                   : api.host_label + " refused: " + status_text(status);
        break;
    }
    return std::unexpected(Error::refused({status, clean_peer_text(detail.code), std::move(text)}).retry(verdict));
}

std::optional<ErrorDetail> read_error_body(HttpResponse& answer) {
    auto body = answer.read_all();
    if (!body) return std::nullopt;
    auto parsed = json::from_json<ErrorBody>(*body);
    if (!parsed) return std::nullopt;
    return std::move(parsed->error);
}

std::string upgrade_hint_text(bool desktop, std::string_view this_version, std::string_view host,
                              const UpgradeRequired& upgrade) {
    bool for_desktop = upgrade.component == "desktop" ? true : upgrade.component == "cli" ? false : desktop;
    std::string who = for_desktop ? "Ostrand Desktop" : "the Ostrand command line";
    std::string page = page_of(upgrade.docs_url);
    std::string h = clean_peer_text(host);
    std::string this_v(this_version);
    if (parse_version(upgrade.minimum_version))
        return h + " needs " + who + " " + clean_peer_text(upgrade.minimum_version) + " or later; this one is " +
               this_v + ". Nothing was copied. Download the update: " + clean_peer_text(page);
    return h + " needs a newer version of " + who + "; this one is " + this_v +
           ". Nothing was copied. Download the update: " + clean_peer_text(page);
}

Result<HttpResponse> check_upgrade_required(HttpResponse answer) {
    if (answer.status() != 426) return answer;
    std::string host = host_label_of(answer.shown_url());
    UpgradeRequired upgrade;
    if (auto body = answer.read_all()) {
        if (auto parsed = json::from_json<UpgradeBody>(*body)) upgrade = std::move(parsed->error);
    }
    return std::unexpected(Error::mismatch(upgrade_hint_text(false, this_version(), host, upgrade)));
}

const Error::Link* find_upgrade_required(const Error& e) { return e.find(ErrorKind::Mismatch); }

Retry refusal_retry(std::uint16_t status) { return http_status_retry(status); }

const Refusal* find_refusal(const Error& e) {
    const auto* link = e.find(ErrorKind::Refused);
    return link && link->refusal ? &*link->refusal : nullptr;
}

Error server_too_old_error() {
    return Error::msg("This Ostrand Server is older than this app. Ask your administrator to update it.");
}

}  // namespace ostrand
