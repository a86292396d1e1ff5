// Packet parsing and opening with arbitrary datagrams.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/hello.hpp"
#include "proto/wire.hpp"

using namespace ostrand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the key derivation runs once per process and not for each input.
    static const Key32 master = [] {
        Key32 shared;
        std::uint8_t n[16] = {};
        return derive_session_master(shared, n, n);
    }();
    std::span<const std::uint8_t> in(data, size);

    if (auto h = parse_packet_header(in)) {
        // Opened on a copy, so the parsers below still read the input's own bytes.
        std::vector<std::uint8_t> d(in.begin(), in.end());
        EpochKeys rx(master, Direction::ClientToServer);
        (void)rx.open(h->number, d);
        // Parsed without waiting for open to succeed, since mutated input would almost never carry
        // a valid tag. The datagram must hold at least a header and a tag, or the unsigned length
        // would wrap.
        std::span<const std::uint8_t> payload = in.subspan(kHeaderLen, in.size() - kHeaderLen - kTagLen);
        AckPacket a;
        if (parse_ack_payload(payload, a)) {
            // What reads back writes again and reads the same ranges.
            std::vector<std::uint8_t> out;
            write_ack_payload(out, a, a.ranges, 1u << 20);
            AckPacket b;
            if (!parse_ack_payload(out, b) || b.ranges != a.ranges) __builtin_trap();
        }
        (void)parse_data_payload(payload);
        (void)parse_control_payload(payload);
        if (auto c = parse_path_check_payload(payload)) {
            std::vector<std::uint8_t> out;
            write_path_check_payload(out, c->kind, c->token);
            // Compares only as many bytes as were written; payload may continue after them.
            if (!std::equal(out.begin(), out.end(), payload.begin())) __builtin_trap();
        }
    }
    // Reads back-to-back varints until one is refused; the loop ends only because next moves
    // forward.
    std::size_t pos = 0;
    while (auto v = read_varint(in, pos)) pos = v->next;

    // open_hello_datagram gets this copy, while read_hello_body takes the raw input with whatever
    // length field it holds.
    std::vector<std::uint8_t> hello(in.begin(), in.end());
    static PacketKey key = derive_reply_key(master);
    (void)open_hello_datagram(key, hello);
    (void)read_hello_body(in);
    return 0;
}
