#include "engine/stream/stream_request.hpp"

#include <cstring>
#include <string_view>

#include "engine/stream/stream_handshake.hpp"
#include "platform/poll.hpp"

namespace ostrand {

namespace {

Result<void> send_record(StreamWriter& w, const std::string& json) {
    std::vector<std::uint8_t> buf(json.size() + kFrameOverhead, 0);
    std::memcpy(buf.data() + kFrameHeaderLen, json.data(), json.size());
    return write_frame(w, kFrameControl, 0, buf);
}

// The next control frame's text and its kind word.
struct ControlText {
    std::string text;
    std::string kind;
};

Result<ControlText> read_control_text(StreamReader& r) {
    std::vector<std::uint8_t> buf;
    FrameHead h = OST_TRY(read_frame(r, buf));
    if (h.type != kFrameControl) return failf("unexpected frame type {} while waiting for a control message", h.type);
    ControlText out{std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), {}};
    if (auto tag = json::from_json<msg::Tag>(out.text)) out.kind = tag->t;
    return out;
}

}  // namespace

Result<void> send_stream_request(StreamWriter& stream0, const StreamRequest& request) {
    std::string json = json::to_json(request);
    // The listener's accept loop would drop a longer first frame unread.
    if (json.size() > kMaxFirstFrameLen) return fail("the paths are too long to ask the listener for", Retry::Final);
    return send_record(stream0, json);
}

Result<void> send_stream_grant(StreamWriter& stream0, const StreamGrant& grant) {
    return send_record(stream0, json::to_json(grant));
}

Result<StreamOpening> read_stream_opening(StreamReader& stream0) {
    for (;;) {
        ControlText c = OST_TRY(read_control_text(stream0));
        if (c.kind == "request") {
            auto request = json::from_json<StreamRequest>(c.text);
            if (!request) return fail(std::move(request).error().context("bad request"));
            return StreamOpening(std::move(*request));
        }
        MsgParse p = parse_msg(c.text);
        switch (p.outcome) {
        case MsgParse::Outcome::UnknownKind: continue;  // a proof, or a kind of a later release
        case MsgParse::Outcome::Bad: return fail(std::move(*p.error).context("bad control message"));
        case MsgParse::Outcome::Message: return StreamOpening(std::move(*p.msg));
        }
    }
}

Result<StreamGrant> read_stream_grant(StreamReader& stream0, Duration wait) {
    const MonoTime until = MonoClock::now() + wait;
    for (;;) {
        const MonoTime now = MonoClock::now();
        if (now >= until || !poll_readable(stream0.io.fd.get(), to_ns(until - now)))
            return fail(
                "the listener did not answer our request over TCP: a listener of an older release takes a named "
                "path over UDP alone. Install the current ostrand on that machine to copy a named path over TCP.",
                Retry::Final);
        ControlText c = OST_TRY(read_control_text(stream0));
        if (c.kind == "granted") {
            auto grant = json::from_json<StreamGrant>(c.text);
            if (!grant) return fail(std::move(grant).error().context("bad answer to our request"));
            return std::move(*grant);
        }
        MsgParse p = parse_msg(c.text);
        if (p.outcome == MsgParse::Outcome::UnknownKind) continue;
        if (p.outcome == MsgParse::Outcome::Bad) return fail(std::move(*p.error).context("bad control message"));
        if (auto said = peer_error_text(*p.msg)) return std::unexpected(std::move(*said));
        return fail("unexpected answer to our request " + msg_debug_text(*p.msg));
    }
}

}  // namespace ostrand
