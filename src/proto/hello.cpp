#include "proto/hello.hpp"

#include <cstring>

#include "platform/random.hpp"

namespace ostrand {

namespace {

void write_features(json::Writer& w) {
    w.key("feat");
    json::write_value(w, hello_features());
}

}  // namespace

std::string client_hello_json(const ClientHelloFields& f) {
    json::Writer w;
    w.begin_object();
    w.key("v");
    w.u64(1);
    w.key("size");
    w.u64(f.size);
    w.key("lanes");
    w.u64(f.lanes);
    if (f.client) {
        w.key("client");
        w.string(*f.client);
    }
    write_features(w);
    if (!f.want.empty()) {
        w.key("want");
        json::write_value(w, f.want);
        w.key("max");
        w.u64(f.max);
    }
    if (f.to) {
        w.key("to");
        w.string(*f.to);
    }
    w.end_object();
    return std::move(w).text();
}

std::string hello_reply_json(const HelloReplyFields& f) {
    json::Writer w;
    w.begin_object();
    w.key("v");
    w.u64(1);
    w.key("lanes");
    w.u64(f.lanes);
    if (!f.ids.empty()) {
        w.key("ids");
        json::write_value(w, f.ids);
    }
    write_features(w);
    if (f.pull) {
        w.key("pull");
        w.boolean(true);
    }
    if (f.put) {
        w.key("put");
        w.boolean(true);
    }
    if (f.error) {
        w.key("error");
        w.string(*f.error);
    }
    w.end_object();
    return std::move(w).text();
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
