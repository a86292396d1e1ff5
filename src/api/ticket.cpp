#include "api/ticket.hpp"

#include <fmt/format.h>

#include "platform/decimal.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/base64.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::string_view kScheme = "ostrand://";
constexpr std::string_view kTicketPrefix = "ticket/";
// Decimal digits only, 1 to 65535.
std::optional<std::uint16_t> port_of(std::string_view s) {
    if (s.size() > 16) return std::nullopt;
    const auto v = parse_decimal(s);
    if (!v || *v == 0 || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool v6_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }

}  // namespace

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    return base64_decode(text, Base64Form::UrlUnpadded);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return base64_encode(bytes, Base64Form::UrlUnpadded); }

Error err_not_a_ticket(Error decode_error) {
    return std::move(decode_error).context("this does not look like a transfer ticket");
}

std::string unquoted_reader_text(std::string_view text) {
    // The reader names a value as: string "..." , integer `...`, floating point `...`, boolean `...`.
    struct Quoted {
        std::string_view lead, shown;
        char close;
    };
    static constexpr Quoted kQuoted[] = {{"string \"", "a string", '"'},
                                         {"integer `", "an integer", '`'},
                                         {"floating point `", "a number", '`'},
                                         {"boolean `", "a boolean", '`'}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        for (const auto& q : kQuoted) {
            if (!text.substr(i).starts_with(q.lead)) continue;
            std::size_t j = i + q.lead.size();
            while (j < text.size() && text[j] != q.close) j += text[j] == '\\' ? 2 : 1;
            out += q.shown;
            i = std::min(j, text.size());
            replaced = true;
            break;
        }
        if (!replaced) out += text[i];
    }
    return out;
}

Result<Ticket> parse_ticket(std::string_view text) {
    std::string_view rest = trim_unicode(text);
    if (rest.size() >= kScheme.size() && rest.starts_with(kScheme)) {
        rest.remove_prefix(kScheme.size());
        while (rest.starts_with(kTicketPrefix)) rest.remove_prefix(kTicketPrefix.size());
    }
    auto bytes = base64url_decode(rest);
    if (!bytes) return std::unexpected(err_not_a_ticket(std::move(bytes).error()));
    std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto t = json::from_json<Ticket>(json_text);
    if (!t)
        return std::unexpected(Error::msg(unquoted_reader_text(t.error().chain_text()))
                                   .context("this transfer ticket is not readable"));
    if (t->version != 1 && t->version != 2)
        return failf("this ticket is version {}, and this program understands up to version 2. Update ostrand.", t->version);
    if (t->lane_ids.empty()) return fail("this transfer ticket names no lanes");
    if (t->data_port == 0) return fail("this transfer ticket names no port");
    if (t->direction != "upload" && t->direction != "download") return fail("this transfer ticket does not say which way the file goes");
    return std::move(*t);
}

std::string ticket_text(const Ticket& t) {
    std::string j = json::to_json(t);
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(j.data()), j.size()));
}

HostPort split_host_port(std::string_view raw, std::uint16_t default_port) {
    std::string_view text = trim_unicode(raw);
    HostPort out{std::string(text), 0};
    std::optional<std::uint16_t> port;
    if (text.starts_with('[')) {
        auto close = text.find(']', 1);
        if (close != std::string_view::npos && close > 1) {
            if (close + 1 == text.size()) {
                out.host = std::string(text);
            } else if (text[close + 1] == ':') {
                if (auto p = port_of(text.substr(close + 2))) {
                    out.host = std::string(text.substr(0, close + 1));
                    port = p;
                }
            }
        }
    } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view before = text.substr(0, colon);
        if (before.find(':') == std::string_view::npos) {
            if (auto p = port_of(text.substr(colon + 1))) {
                out.host = std::string(before);
                port = p;
            }
        }
    }
    if (default_port != 0 && default_port != 443) out.port = default_port;
    else out.port = port.value_or(443);
    return out;
}

std::string ticket_base_url(const Ticket& t) {
    HostPort hp = split_host_port(t.host, t.https_port);
    if (hp.port == 443) return "https://" + hp.host;
    return fmt::format("https://{}:{}", hp.host, hp.port);
}

Result<void> check_ticket_host(std::string_view text, std::string_view what) {
    auto bad = [&] { return failf("{} is not a host name or address", what); };
    std::string_view host = text;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return bad();
        for (char c : text.substr(1, close - 1))
            if (!v6_char(c)) return bad();
        std::string_view after = text.substr(close + 1);
        if (!after.empty() && (!after.starts_with(':') || !port_of(after.substr(1)))) return bad();
        return {};
    }
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        if (!port_of(text.substr(colon + 1))) return bad();
        host = text.substr(0, colon);
    }
    if (host.empty() || host.size() > 253) return bad();
    for (char c : host)
        if (!name_char(c)) return bad();
    return {};
}

Result<std::string> ticket_host_choice(const Ticket& t, const std::optional<std::string>& ticket_host,
                                       std::string_view fallback) {
    if (!t.host.empty()) OST_TRY(check_ticket_host(t.host, "the server address in this ticket"));
    if (ticket_host) {
        OST_TRY(check_ticket_host(*ticket_host, fmt::format("--ticket-host {}", clean_peer_text(*ticket_host))));
        return *ticket_host;
    }
    return t.host.empty() ? std::string(fallback) : t.host;
}

bool names_a_folder(const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (!s.empty() && (s.back() == '/' || s.back() == '\\')) return true;
    auto m = path_meta(p);
    return m && m->directory;
}

}  // namespace ostrand
