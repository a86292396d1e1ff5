#pragma once
// Hello datagrams that open a lane, their JSON body, and the block of lane ids of a session.
//
// Datagram of S bytes: header (16) ‖ nonce (16, clear) ‖ u16 length L ‖ JSON ‖ zeros ‖ tag (16);
// bytes 0..31 are the associated data. A first hello (flags 0), which leaves the lane ids to the
// listener, names its key id (derive_key_id) as its lane: a reader that predates it never read
// that lane, and the tag covers it.
//
//   client: build_hello_datagram(buf, make_header(n, lane, PacketType::Hello, flags), cnonce,
//                                client_hello_json(fields), hello_key);
//   server: PacketKey k = derive_hello_keys(shared, hello_nonce(d));
//           if (open_hello_datagram(k, d)) HelloBody b = read_hello_body(d);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"

namespace ostrand {

inline constexpr std::size_t kHelloMinSize = 1232;  // shorter hellos and replies are ignored
inline constexpr std::size_t kHelloAssocLen = 32;   // header and nonce
inline constexpr std::size_t kHelloOverhead = 50;   // header, nonce, length and tag
inline constexpr std::size_t kNonceLen = 16;

// The feature word of a peer that answers path checks (wire.hpp): a server challenges no other.
inline constexpr std::string_view kPathCheckFeature = "pathcheck";
// The feature word of a peer that proves each further lane as it proves the first: the client sends
// the proof on each and waits for its confirmation, and the server takes the lane's client to be the
// address whose reply's keys that proof opens under.
inline constexpr std::string_view kLaneProofFeature = "laneproof";
// The feature word of a client that ends its copy failing with the names an offer says were left
// out (msg::Offer::left_out): a sender leaves names out only for such a client, and refuses the
// folder naming them for any other, which would end well without them.
inline constexpr std::string_view kLeftOutFeature = "leftout";

// The feature words every writer lists.
inline const std::vector<std::string>& hello_features() {
    static const std::vector<std::string> f{"pace", "until", "checkprog", std::string(kPathCheckFeature),
                                            std::string(kLaneProofFeature), std::string(kLeftOutFeature)};
    return f;
}

// What a reader makes of a client hello or a reply; every key may be absent.
struct HelloBody {
    std::optional<std::uint64_t> lanes;
    std::vector<std::uint32_t> ids;
    std::optional<std::string> client;
    std::vector<std::string> want;
    std::uint64_t max = 0;
    bool pull = false;
    std::optional<std::string> to;
    std::optional<std::string> error;
    bool put = false;
    std::vector<std::string> feat;
    std::optional<std::uint64_t> t;

    static auto json_members() {
        using json::field;
        using Strings = std::vector<std::string>;
        return json::record<HelloBody>(
            "HelloBody", field("lanes", &HelloBody::lanes), field("ids", &HelloBody::ids, std::vector<std::uint32_t>{}),
            field("client", &HelloBody::client), field("want", &HelloBody::want, Strings{}),
            field("max", &HelloBody::max, std::uint64_t{0}), field("pull", &HelloBody::pull, false),
            field("to", &HelloBody::to), field("error", &HelloBody::error), field("put", &HelloBody::put, false),
            field("feat", &HelloBody::feat, Strings{}), field("t", &HelloBody::t));
    }
    bool operator==(const HelloBody&) const = default;
};

struct ClientHelloFields {
    std::uint32_t size = 0;              // the datagram's own size S
    std::uint64_t lanes = 1;             // lanes asked for
    std::optional<std::string> client;   // the user-agent text, when the program recorded one
    std::vector<std::string> want;       // paths asked of a lab listener (flags 0 only)
    std::uint64_t max = 0;               // with want: maximum rate, bytes per second
    std::optional<std::string> to;       // path a lab listener is asked to save under (flags 0 only)
    // When the client sealed it, in Unix seconds: a listener answers a hello only while its own
    // record of the nonces it answered covers that time, so a capture from before it started is
    // refused. 0: not written.
    std::uint64_t time = 0;
};
// {"v":1,"size":S,"lanes":n[,"client":..],"feat":[..][,"want":[..],"max":m][,"to":..][,"t":s]}
std::string client_hello_json(const ClientHelloFields& f);

struct HelloReplyFields {
    std::uint64_t lanes = 0;             // lanes granted
    std::vector<std::uint32_t> ids;      // written only when not empty
    bool pull = false;
    bool put = false;
    std::optional<std::string> error;    // the listener's refusal
};
// {"v":1,"lanes":n[,"ids":[..]],"feat":[..][,"pull":true][,"put":true][,"error":..]}
std::string hello_reply_json(const HelloReplyFields& f);

// Fills all of `out` (S bytes) and seals it with `key` under the header's packet number. False,
// with nothing sealed, when the JSON does not fit (L + 50 > S) or S is below 50.
bool build_hello_datagram(std::span<std::uint8_t> out, const PacketHeader& h,
                          std::span<const std::uint8_t, kNonceLen> nonce, std::string_view json, PacketKey& key);

// Bytes 16..31 of a hello datagram (at least 32 bytes long).
std::span<const std::uint8_t, kNonceLen> hello_nonce(std::span<const std::uint8_t> datagram);

// Opens a whole hello datagram in place (associated length 32, the header's packet number).
WireResult<std::size_t> open_hello_datagram(PacketKey& key, std::span<std::uint8_t> datagram);

// Reads the body of an opened hello datagram of `datagram.size()` bytes. Never fails: any problem
// gives the empty body.
HelloBody read_hello_body(std::span<const std::uint8_t> datagram);

// A listener's word that a first hello's key id is not its key's: the hello does not open under its
// key, and it names another. Having no key of the client's it cannot seal it, so it is the layout of
// a reply in clear, 89 bytes and so far below any hello: header (type 2, flags 1, lane = the key id
// the hello showed, number 0) ‖ the hello's nonce ‖ u16 L ‖ {"v":1,"lanes":0,"error":"another key"} ‖
// 16 zero bytes. A reader that predates it drops it, as any reply that does not open.
inline constexpr std::string_view kAnotherKey = "another key";
std::vector<std::uint8_t> other_key_refusal(std::uint32_t key_id, std::span<const std::uint8_t, kNonceLen> nonce);
// True when `d` is that word in answer to the hello of `nonce` with `key_id` (a hello whose key id
// was changed on the way draws the word under the changed one): only one who saw the hello, the
// listener or someone on the path, can have made it.
bool is_other_key_refusal(std::span<const std::uint8_t> d, std::uint32_t key_id,
                          std::span<const std::uint8_t, kNonceLen> nonce);

// max(n, 1) consecutive lane ids starting at a multiple of max(n, 1), from 4 random bytes.
std::vector<std::uint32_t> random_id_block(std::uint32_t n);
// The same from a given random value r.
std::vector<std::uint32_t> id_block_from(std::uint32_t r, std::uint32_t n);

}  // namespace ostrand
