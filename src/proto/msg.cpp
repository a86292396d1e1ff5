#include "proto/msg.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/errno_name.hpp"
#include "platform/retry_class.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

std::string_view msg_kind(const Msg& m) {
    return std::visit([](const auto& k) { return std::remove_cvref_t<decltype(k)>::json_tag; }, m);
}

std::string encode_msg_json(const Msg& m) {
    if (const auto* d = std::get_if<msg::Done>(&m); d && (!std::isfinite(d->cpu_s) || !std::isfinite(d->stall_ms))) {
        // A null here would make the peer refuse the message and stall the dialogue.
        msg::Done copy = *d;
        if (!std::isfinite(copy.cpu_s)) copy.cpu_s = 0.0;
        if (!std::isfinite(copy.stall_ms)) copy.stall_ms = 0.0;
        return json::to_json(Msg{std::move(copy)});
    }
    return json::to_json(m);
}

Result<Msg> decode_msg_json(std::string_view bytes) { return json::from_json<Msg>(bytes); }

MsgParse parse_msg(std::string_view bytes) {
    MsgParse out;
    auto full = decode_msg_json(bytes);
    if (full) {
        out.outcome = MsgParse::Outcome::Message;
        out.msg = std::move(*full);
        return out;
    }
    // The tag reading takes only an object (the record reader would also take an array).
    std::size_t first = bytes.find_first_not_of(" \t\r\n");
    bool object = first != std::string_view::npos && bytes[first] == '{';
    auto tag = object ? json::from_json<msg::Tag>(bytes) : Result<msg::Tag>(fail("not an object"));
    bool known = false;
    if (tag) known = json::detail::has_tag<Msg>(tag->t);
    if (!tag || known) {
        out.outcome = MsgParse::Outcome::Bad;
        out.error = std::move(full).error();
        return out;
    }
    out.outcome = MsgParse::Outcome::UnknownKind;
    return out;
}

msg::Offer offer_within(msg::Offer o, std::size_t max_json) {
    if (o.left_out.empty() || encode_msg_json(Msg{o}).size() <= max_json) return o;
    const std::vector<std::string> all = std::move(o.left_out);
    // Fewer sentences each time, the last one counting the rest: the count alone when none fit.
    for (std::size_t kept = all.size(); kept-- > 0;) {
        o.left_out.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept));
        o.left_out.push_back(fmt::format("and {} more, each named where it was left out", all.size() - kept));
        if (kept == 0 || encode_msg_json(Msg{o}).size() <= max_json) return o;
    }
    return o;
}

namespace {

constexpr std::string_view kRetryNames[] = {"", "again", "local", "final", "local_final"};

std::string_view retry_name(Retry r) { return kRetryNames[static_cast<std::size_t>(r)]; }

Retry retry_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kRetryNames); ++i)
        if (!name.empty() && kRetryNames[i] == name) return static_cast<Retry>(i);
    return Retry::Unmarked;
}

}  // namespace

std::optional<Error> peer_error_text(const Msg& m) {
    // The far side's own words end up on the terminal: far_error lets no control sequence through.
    if (const auto* r = std::get_if<msg::Reject>(&m))
        return far_error("the receiver refused the file: " + r->reason, r->why);
    if (const auto* e = std::get_if<msg::Error>(&m)) return far_error(e->msg, e->why);
    return std::nullopt;
}

msg::Why why_of(const Error& e) {
    msg::Why why;
    why.retry = std::string(retry_name(retry_class(e)));
    if (const auto* os = e.find(ErrorKind::Os)) {
        if (auto name = errno_name(os->os_errno); !name.empty()) why.os_error = std::string(name);
        why.cause = os->message;
    }
    if (auto p = e.path(); !p.empty()) why.path = std::string(p);
    return why;
}

msg::Error error_msg(const Error& e) { return msg::Error{e.chain_text(), why_of(e)}; }

msg::Reject reject_msg(const Error& e) { return msg::Reject{e.chain_text(), why_of(e)}; }

Error far_error(std::string_view text, const std::optional<msg::Why>& why) {
    if (!why) return Error::peer(clean_peer_text(text));
    const int err = why->os_error ? errno_from_name(*why->os_error) : 0;
    return Error::peer(clean_peer_text(text), err)
        .retry(retry_from_name(why->retry.value_or("")))
        .at(why->path ? clean_peer_text(*why->path) : std::string());
}

namespace {

bool is_abs_path(std::string_view s) {
    if (s.size() < 2) return false;
    char c0 = s[0], c1 = s[1];
    if (c0 == '/' || c0 == '\\') return c1 != '\t' && c1 != '\n' && c1 != '\f' && c1 != '\r' && c1 != ' ';
    bool letter = (c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z');
    return letter && c1 == ':' && s.size() >= 3 && (s[2] == '/' || s[2] == '\\');
}

std::string_view last_component(std::string_view p) {
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    std::size_t cut = p.find_last_of("/\\");
    return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

}  // namespace

std::string tidy_error_chain(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(": ");
        if (at == std::string_view::npos) {
            parts.push_back(text);
            break;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 2);
    }
    std::string out;
    bool any = false;
    for (std::string_view part : parts) {
        // Only a part that is nothing but a path goes: "/dst/sub/ is not a directory" is the
        // sentence a refusal hangs on, and keeps its words with the path shortened.
        const std::string_view t = trim_unicode(part);
        if (is_abs_path(t) && t.find(' ') == std::string_view::npos) continue;
        if (any) out += ": ";
        any = true;
        bool first = true;
        for (;;) {
            std::size_t sp = part.find(' ');
            std::string_view word = part.substr(0, sp);
            if (!first) out += ' ';
            first = false;
            out += is_abs_path(word) ? last_component(word) : word;
            if (sp == std::string_view::npos) break;
            part.remove_prefix(sp + 1);
        }
    }
    return out;
}

}  // namespace ostrand
