#pragma once
// What a client asks of a lab listener over fallback streams, before its copy starts: the paths it
// fetches (with its rate cap) or the name to save its upload under, and the listener's answer. The
// UDP road carries the same in its first hello; over streams it is the first frame of stream 0, so
// it is also the frame that proves which streams are the client's.
//
//   request (client):   control frame {"t":"request","want":[..],"max":m,"to":".."}
//   answer (listener):  control frame {"t":"granted","pull":b,"put":b}, or an Error with its refusal
//
// A copy that names nothing (an upload into the listener's folder under its own name) sends no
// request: its first frame is its offer, as from clients that predate requests.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/stream/stream_frames.hpp"
#include "platform/time_units.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct StreamRequest {
    std::string t = "request";
    std::vector<std::string> want;
    std::uint64_t max = 0;
    std::optional<std::string> to;
    // The client's feature words, as its UDP hello lists them; none from an older release.
    std::vector<std::string> feat;

    static auto json_members() {
        using json::field;
        return json::record<StreamRequest>("StreamRequest", field("t", &StreamRequest::t),
                                           field("want", &StreamRequest::want, std::vector<std::string>{}),
                                           field("max", &StreamRequest::max, std::uint64_t{0}),
                                           field("to", &StreamRequest::to).omit_empty(),
                                           field("feat", &StreamRequest::feat, std::vector<std::string>{})
                                               .omit_empty());
    }
    bool operator==(const StreamRequest&) const = default;
};

struct StreamGrant {
    std::string t = "granted";
    bool pull = false;
    bool put = false;

    static auto json_members() {
        using json::field;
        return json::record<StreamGrant>("StreamGrant", field("t", &StreamGrant::t),
                                         field("pull", &StreamGrant::pull, false),
                                         field("put", &StreamGrant::put, false));
    }
    bool operator==(const StreamGrant&) const = default;
};

// How long a client waits for the answer to its request: a listener answers at once when its turn
// comes, and tells a client it cannot take that it is busy within 1.5 s; one that predates
// requests never answers.
inline constexpr Duration kStreamGrantWait = 10 * kSec;

// "the paths are too long to ask the listener for" (Final) for a request longer than the first
// frame a listener reads (kMaxFirstFrameLen).
Result<void> send_stream_request(StreamWriter& stream0, const StreamRequest& request);

// Stream 0's first frame at the listener: a request, or the first message of a copy that asks
// nothing, handed back to be read by the copy.
using StreamOpening = std::variant<StreamRequest, Msg>;
Result<StreamOpening> read_stream_opening(StreamReader& stream0);

Result<void> send_stream_grant(StreamWriter& stream0, const StreamGrant& grant);

// The listener's answer: its grant, or its refusal (a Peer error, as any message of the far side's
// own words). "the listener did not answer our request over TCP" when nothing comes in
// `wait`.
Result<StreamGrant> read_stream_grant(StreamReader& stream0, Duration wait = kStreamGrantWait);

}  // namespace ostrand
