#include "proto/hello.hpp"

#include <algorithm>
#include <cstring>

#include "platform/random.hpp"

namespace ostrand {

namespace {

// The bodies as the two sides write them, in their own key order; a member that holds nothing is
// left out, so "max" comes only with "want" and "pull" and "put" only when true.
struct ClientHello {
    std::uint64_t v = 1;
    std::uint32_t size = 0;
    std::uint64_t lanes = 0;
    std::optional<std::string> client;
    std::vector<std::string> feat;
    std::vector<std::string> want;
    std::optional<std::uint64_t> max;
    std::optional<std::string> to;
    std::optional<std::uint64_t> t;
    static auto json_members() {
        using namespace json;
        return record<ClientHello>("ClientHello", field("v", &ClientHello::v), field("size", &ClientHello::size),
                                   field("lanes", &ClientHello::lanes), field("client", &ClientHello::client).omit_empty(),
                                   field("feat", &ClientHello::feat), field("want", &ClientHello::want).omit_empty(),
                                   field("max", &ClientHello::max).omit_empty(), field("to", &ClientHello::to).omit_empty(),
                                   field("t", &ClientHello::t).omit_empty());
    }
};

struct HelloReply {
    std::uint64_t v = 1;
    std::uint64_t lanes = 0;
    std::vector<std::uint32_t> ids;
    std::vector<std::string> feat;
    std::optional<bool> pull;
    std::optional<bool> put;
    std::optional<std::string> error;
    static auto json_members() {
        using namespace json;
        return record<HelloReply>("HelloReply", field("v", &HelloReply::v), field("lanes", &HelloReply::lanes),
                                  field("ids", &HelloReply::ids).omit_empty(), field("feat", &HelloReply::feat),
                                  field("pull", &HelloReply::pull).omit_empty(), field("put", &HelloReply::put).omit_empty(),
                                  field("error", &HelloReply::error).omit_empty());
    }
};

std::optional<bool> only_true(bool b) { return b ? std::optional<bool>(true) : std::nullopt; }

}  // namespace

std::string client_hello_json(const ClientHelloFields& f) {
    ClientHello h{1, f.size, f.lanes, f.client, hello_features(), f.want, std::nullopt, f.to, std::nullopt};
    if (f.time != 0) h.t = f.time;
    if (!f.want.empty()) h.max = f.max;
    return json::to_json(h);
}

std::string hello_reply_json(const HelloReplyFields& f) {
    return json::to_json(
        HelloReply{1, f.lanes, f.ids, hello_features(), only_true(f.pull), only_true(f.put), f.error});
}

bool build_hello_datagram(std::span<std::uint8_t> out, const PacketHeader& h,
                          std::span<const std::uint8_t, kNonceLen> nonce, std::string_view json, PacketKey& key) {
    std::size_t s = out.size();
    if (s < kHelloOverhead || json.size() > s - kHelloOverhead || json.size() > 0xFFFF) return false;
    write_packet_header(h, out);
    std::memcpy(out.data() + 16, nonce.data(), kNonceLen);
    store_be16(out.data() + 32, static_cast<std::uint16_t>(json.size()));
    std::memcpy(out.data() + 34, json.data(), json.size());
    std::memset(out.data() + 34 + json.size(), 0, s - 34 - json.size());
    key.seal(h.number, out, kHelloAssocLen);
    return true;
}

std::span<const std::uint8_t, kNonceLen> hello_nonce(std::span<const std::uint8_t> datagram) {
    return datagram.subspan(16).first<kNonceLen>();
}

WireResult<std::size_t> open_hello_datagram(PacketKey& key, std::span<std::uint8_t> datagram) {
    if (datagram.size() < kHeaderLen) return std::unexpected(WireError("packet too short"));
    return key.open(load_be64(datagram.data() + 8), datagram, kHelloAssocLen);
}

HelloBody read_hello_body(std::span<const std::uint8_t> d) {
    if (d.size() < 34) return {};
    std::size_t len = load_be16(d.data() + 32);
    if (len + kHelloOverhead > d.size()) return {};
    std::string_view text(reinterpret_cast<const char*>(d.data() + 34), len);
    // Only an object counts; the reader would also take a record written as an array.
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') return {};
    auto body = json::from_json<HelloBody>(text);
    if (!body) return {};
    return std::move(*body);
}

namespace {
constexpr std::string_view kOtherKeyJson = R"({"v":1,"lanes":0,"error":"another key"})";
}  // namespace

std::vector<std::uint8_t> other_key_refusal(std::uint32_t key_id, std::span<const std::uint8_t, kNonceLen> nonce) {
    std::vector<std::uint8_t> d(kHelloOverhead + kOtherKeyJson.size(), 0);
    write_packet_header(make_header(0, key_id, PacketType::HelloReply, 1), d);
    std::memcpy(d.data() + 16, nonce.data(), kNonceLen);
    store_be16(d.data() + 32, static_cast<std::uint16_t>(kOtherKeyJson.size()));
    std::memcpy(d.data() + 34, kOtherKeyJson.data(), kOtherKeyJson.size());
    return d;
}

bool is_other_key_refusal(std::span<const std::uint8_t> d, std::uint32_t key_id,
                          std::span<const std::uint8_t, kNonceLen> nonce) {
    auto h = parse_packet_header(d);
    if (!h || h->type != static_cast<std::uint8_t>(PacketType::HelloReply) || h->lane != key_id) return false;
    auto n = hello_nonce(d);
    return std::equal(n.begin(), n.end(), nonce.begin()) && read_hello_body(d).error == kAnotherKey;
}

std::vector<std::uint32_t> id_block_from(std::uint32_t r, std::uint32_t n) {
    std::uint32_t m = n == 0 ? 1 : n;
    std::uint32_t q = r / m;
    std::uint32_t base = q == 0 ? 0 : (q - 1) * m;
    std::vector<std::uint32_t> ids(m);
    for (std::uint32_t i = 0; i < m; ++i) ids[i] = base + i;
    return ids;
}

std::vector<std::uint32_t> random_id_block(std::uint32_t n) {
    std::uint8_t b[4];
    random_bytes(b);
    return id_block_from(load_be32(b), n);
}

}  // namespace ostrand
