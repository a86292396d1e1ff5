#pragma once
// Control messages of a transfer: one compact JSON object whose member "t" names the kind.
//
//   std::string text = encode_msg_json(Msg{msg::Eof{.blocks = 3, .bytes = 9000}});
//   Result<Msg> m = decode_msg_json(text);                  // UDP control channel
//   MsgParse p = parse_msg(text);                           // stream frames: unknown kinds pass
//   if (auto e = peer_error_text(*m)) return fail(*e);      // reject / error from the peer
//   queue(Msg{error_msg(err)});                             // an Error crosses whole

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "proto/json.hpp"

namespace ostrand {

namespace msg {

// How the side that met a failure judged it, beside its words: what a retry can change (the
// chain's verdict: "again", "local", "final" or "local_final"), the system's cause (errno by its
// name, which unlike its number is the same on every system, and the system's text) and the file
// it concerns (its last name only: no folder of one machine is shown on the other). Every member
// may be absent: a peer that sends none is judged Again, as an unmarked failure is here.
struct Why {
    std::optional<std::string> retry;
    std::optional<std::string> os_error;
    std::optional<std::string> cause;
    std::optional<std::string> path;

    static auto json_members() {
        using json::field;
        return json::record<Why>("Why", field("retry", &Why::retry).omit_empty(),
                                 field("os_error", &Why::os_error).omit_empty(),
                                 field("cause", &Why::cause).omit_empty(), field("path", &Why::path).omit_empty());
    }
    bool operator==(const Why&) const = default;
};

struct Offer {
    std::uint32_t file_id = 0;
    std::string name;
    std::optional<std::uint64_t> size;
    std::uint32_t block = 0;
    bool synthetic = false;
    std::optional<std::uint32_t> mode;
    std::optional<std::int64_t> mtime;
    bool resume = true;
    bool tree = false;
    std::uint64_t index_len = 0;
    // A set of several named sources: its top names go into the destination folder itself rather
    // than into a folder of the set's name. Left out otherwise, so a peer that predates it reads
    // the offer as before.
    std::optional<bool> into;
    // What the sender left out of the folder for its names, one sentence for each group, for the
    // receiver to end its copy failing with once the rest is in place. Left out when nothing was.
    std::vector<std::string> left_out;

    static constexpr std::string_view json_tag = "offer";
    static auto json_members() {
        using json::field;
        return json::record<Offer>("Offer", field("file_id", &Offer::file_id), field("name", &Offer::name),
                                   field("size", &Offer::size), field("block", &Offer::block),
                                   field("synthetic", &Offer::synthetic), field("mode", &Offer::mode),
                                   field("mtime", &Offer::mtime), field("resume", &Offer::resume, true),
                                   field("tree", &Offer::tree, false),
                                   field("index_len", &Offer::index_len, std::uint64_t{0}),
                                   field("into", &Offer::into).omit_empty(),
                                   field("left_out", &Offer::left_out, std::vector<std::string>{}).omit_empty());
    }
    bool operator==(const Offer&) const = default;
};

// Runs of blocks held: first and last block number, both included.
using BlockRun = std::pair<std::uint64_t, std::uint64_t>;

struct Accept {
    std::uint32_t file_id = 0;
    std::uint64_t max_data = 0;
    std::vector<BlockRun> have;
    // Lower-case hex BLAKE3 of the bytes `have` names, in its order: the sender checks it against
    // its own bytes before it skips them. Without it nothing held is trusted.
    std::optional<std::string> kept{};

    static constexpr std::string_view json_tag = "accept";
    static auto json_members() {
        using json::field;
        return json::record<Accept>("Accept", field("file_id", &Accept::file_id),
                                    field("max_data", &Accept::max_data),
                                    field("have", &Accept::have, std::vector<BlockRun>{}),
                                    field("kept", &Accept::kept).omit_empty());
    }
    bool operator==(const Accept&) const = default;
};

struct Reject {
    std::string reason;
    std::optional<Why> why = {};

    static constexpr std::string_view json_tag = "reject";
    static auto json_members() {
        return json::record<Reject>("Reject", json::field("reason", &Reject::reason),
                                    json::field("why", &Reject::why).omit_empty());
    }
    bool operator==(const Reject&) const = default;
};

struct Eof {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;

    static constexpr std::string_view json_tag = "eof";
    static auto json_members() {
        return json::record<Eof>("Eof", json::field("blocks", &Eof::blocks), json::field("bytes", &Eof::bytes));
    }
    bool operator==(const Eof&) const = default;
};

struct Hash {
    std::uint64_t bytes = 0;
    std::string blake3;

    static constexpr std::string_view json_tag = "hash";
    static auto json_members() {
        return json::record<Hash>("Hash", json::field("bytes", &Hash::bytes), json::field("blake3", &Hash::blake3));
    }
    bool operator==(const Hash&) const = default;
};

struct Done {
    std::uint64_t bytes = 0;
    std::optional<std::string> blake3;
    bool committed = false;
    std::uint64_t rcvbuf_drops = 0;
    double cpu_s = 0.0;  // written as 0.0 when not finite
    std::uint64_t stalls = 0;
    double stall_ms = 0.0;  // written as 0.0 when not finite

    static constexpr std::string_view json_tag = "done";
    static auto json_members() {
        using json::field;
        return json::record<Done>("Done", field("bytes", &Done::bytes), field("blake3", &Done::blake3),
                                  field("committed", &Done::committed, false),
                                  field("rcvbuf_drops", &Done::rcvbuf_drops, std::uint64_t{0}),
                                  field("cpu_s", &Done::cpu_s, 0.0), field("stalls", &Done::stalls, std::uint64_t{0}),
                                  field("stall_ms", &Done::stall_ms, 0.0));
    }
    bool operator==(const Done&) const = default;
};

struct Close {
    bool ok = false;
    std::optional<std::string> reason;
    bool verified = false;

    static constexpr std::string_view json_tag = "close";
    static auto json_members() {
        using json::field;
        return json::record<Close>("Close", field("ok", &Close::ok), field("reason", &Close::reason),
                                   field("verified", &Close::verified, false));
    }
    bool operator==(const Close&) const = default;
};

struct Error {
    std::string msg;  // the whole chain's text: all that a peer reading no `why` goes by
    std::optional<Why> why = {};

    static constexpr std::string_view json_tag = "error";
    static auto json_members() {
        return json::record<Error>("Error", json::field("msg", &Error::msg), json::field("why", &Error::why).omit_empty());
    }
    bool operator==(const Error&) const = default;
};

struct Pace {
    std::uint64_t bps = 0;

    static constexpr std::string_view json_tag = "pace";
    static auto json_members() { return json::record<Pace>("Pace", json::field("bps", &Pace::bps)); }
    bool operator==(const Pace&) const = default;
};

struct Wait {
    std::string reason;
    std::uint32_t ahead = 0;

    static constexpr std::string_view json_tag = "wait";
    static auto json_members() {
        return json::record<Wait>("Wait", json::field("reason", &Wait::reason), json::field("ahead", &Wait::ahead));
    }
    bool operator==(const Wait&) const = default;
};

struct Until {
    std::uint32_t file_id = 0;
    std::uint64_t block = 0;

    static constexpr std::string_view json_tag = "until";
    static auto json_members() {
        return json::record<Until>("Until", json::field("file_id", &Until::file_id),
                                   json::field("block", &Until::block));
    }
    bool operator==(const Until&) const = default;
};

struct Checking {
    std::uint64_t done = 0;

    static constexpr std::string_view json_tag = "checking";
    static auto json_members() { return json::record<Checking>("Checking", json::field("done", &Checking::done)); }
    bool operator==(const Checking&) const = default;
};

// Just the kind word of a message, for telling unknown kinds from broken messages.
struct Tag {
    std::string t;
    static auto json_members() { return json::record<Tag>("Tag", json::field("t", &Tag::t)); }
};

}  // namespace msg

// The twelve kinds, in this order (also the order of the unknown-variant error's list).
using Msg = std::variant<msg::Offer, msg::Accept, msg::Reject, msg::Eof, msg::Hash, msg::Done, msg::Close,
                         msg::Error, msg::Pace, msg::Wait, msg::Until, msg::Checking>;

namespace json {
template <>
struct UnionTraits<Msg> {
    static constexpr std::string_view key = "t";
    static constexpr std::string_view name = "Msg";
};
}  // namespace json

// The tag word of a message ("offer", ...).
std::string_view msg_kind(const Msg& m);

// Compact JSON, tag first, every field in table order; cannot fail.
std::string encode_msg_json(const Msg& m);

// Exactly one message object; only white space may follow. Errors carry the reader's text with
// " at line L column C".
Result<Msg> decode_msg_json(std::string_view bytes);

struct MsgParse {
    enum class Outcome { Message, UnknownKind, Bad };
    Outcome outcome = Outcome::Bad;
    std::optional<Msg> msg;      // Outcome::Message
    std::optional<Error> error;  // Outcome::Bad: the error of the full reading
};

// For the stream transport: a kind this build does not know is passed over, a known kind that
// does not read is a bad message.
MsgParse parse_msg(std::string_view bytes);

// `o` with as many of its left_out sentences as let its JSON fit in `max_json`, the rest counted in
// a last one ("and 3 more, each named where it was left out"); unchanged when it fits as it is.
msg::Offer offer_within(msg::Offer o, std::size_t max_json);

// A peer's reject or error as a PeerError (ErrorKind::Peer) with the marks its `why` carries; an
// error in the far side's own words, whose host the client names in front, its paths whole as the
// user named them; nothing for every other kind.
std::optional<Error> peer_error_text(const Msg& m);

// How `e` crosses the wire: its verdict, its first system cause and its path as the side named it.
msg::Why why_of(const Error& e);
// `e` as an error message and as a refusal of a file: its chain as text, and its why.
msg::Error error_msg(const Error& e);
msg::Reject reject_msg(const Error& e);
// The far side's failure told in `text` (cleaned here) with its `why`: one Peer link that carries
// the far side's verdict as its mark, its errno (0 when this system has no such name) and path.
Error far_error(std::string_view text, const std::optional<msg::Why>& why);

// Drops the parts of an error chain that are paths of their own and shortens paths inside a part
// to their last component: for a text that names no file the user gave.
std::string tidy_error_chain(std::string_view text);

}  // namespace ostrand
