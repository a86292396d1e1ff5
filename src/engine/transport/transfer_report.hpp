/*
 * Holds the closing figures of a transfer as two plain structs, one for each side, and maps them
 * to JSON. Members start at zero, false, empty or absent, so a figure nobody filled in reads as
 * that and not as garbage. Each struct's `json_members` pairs a key with a pointer to the member
 * behind it, which lets the JSON code work on a report without knowing its fields. A new member
 * therefore needs its entry there as well.
 */
#pragma once
// What each side of a UDP transfer reports at its end, as records the run report carries.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json.hpp"

namespace ostrand {

// What the UDP send side reports at the end of a transfer.
struct SenderReport {
    std::string name;
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::uint64_t lanes = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_retransmitted = 0;  // resent for a loss
    std::uint64_t packets_tail_copies = 0;    // sent once more at the end, with no loss behind them
    std::uint64_t packets_lost = 0;
    std::uint64_t packets_spurious = 0;
    std::uint64_t bytes_on_wire = 0;
    double rtt_min_ms = 0;
    double rtt_avg_ms = 0;
    double peak_rate_mbps = 0;
    // The key carries no unit, unlike `rtt_min_ms` or `cpu_limited_s`; a value of 1.25e9 here
    // means 10 Gbit/s.
    double end_rate = 0;    // bytes per second
    double end_btl_bw = 0;  // bytes per second
    double cpu_limited_s = 0;
    double cwnd_limited_s = 0;
    std::uint64_t local_send_drops = 0;
    std::uint64_t delay_cuts = 0;
    std::uint64_t loss_cuts = 0;
    // Three states: absent when the hashes were not compared, otherwise whether they matched.
    // Testing only whether it holds a value would take a mismatch for success.
    std::optional<bool> verified;
    std::optional<std::string> source_blake3;
    std::optional<std::string> peer_blake3;
    // The `receiver_` prefix keeps this and the next three apart from the sender's own figures;
    // `ReceiverReport` has them without it.
    std::uint64_t receiver_rcvbuf_drops = 0;
    double receiver_cpu_s = 0;
    std::uint64_t receiver_stalls = 0;
    double receiver_stall_ms = 0;
    std::uint64_t resumed_bytes = 0;
    bool close_confirmed = false;

    // Static, so the list can be had from the type alone, with no report at hand. The return type
    // is deduced, so the body must stay visible in this header.
    static auto json_members() {
        using namespace json;
        using S = SenderReport;
        // The compiler does not check a key against its member: renaming a member leaves the key
        // as it was, and a forgotten entry still compiles. The zero for `packets_tail_copies` is
        // spelled `std::uint64_t{0}` to have the member's type, as a bare 0 would be an int.
        return record<S>(
            "SenderReport", field("name", &S::name), field("bytes", &S::bytes),
            field("seconds", &S::seconds), field("lanes", &S::lanes),
            field("packets_sent", &S::packets_sent),
            field("packets_retransmitted", &S::packets_retransmitted),
            field("packets_tail_copies", &S::packets_tail_copies, std::uint64_t{0}),
            field("packets_lost", &S::packets_lost), field("packets_spurious", &S::packets_spurious),
            field("bytes_on_wire", &S::bytes_on_wire), field("rtt_min_ms", &S::rtt_min_ms),
            field("rtt_avg_ms", &S::rtt_avg_ms), field("peak_rate_mbps", &S::peak_rate_mbps),
            field("end_rate", &S::end_rate), field("end_btl_bw", &S::end_btl_bw),
            field("cpu_limited_s", &S::cpu_limited_s), field("cwnd_limited_s", &S::cwnd_limited_s),
            field("local_send_drops", &S::local_send_drops), field("delay_cuts", &S::delay_cuts),
            field("loss_cuts", &S::loss_cuts), field("verified", &S::verified),
            field("source_blake3", &S::source_blake3), field("peer_blake3", &S::peer_blake3),
            field("receiver_rcvbuf_drops", &S::receiver_rcvbuf_drops),
            field("receiver_cpu_s", &S::receiver_cpu_s),
            field("receiver_stalls", &S::receiver_stalls),
            field("receiver_stall_ms", &S::receiver_stall_ms),
            field("resumed_bytes", &S::resumed_bytes),
            field("close_confirmed", &S::close_confirmed));
    }
};

// What the UDP receive side reports at the end of a transfer.
struct ReceiverReport {
    std::string name;
    std::string dest;
    std::uint64_t bytes = 0;
    std::uint64_t resumed_bytes = 0;
    double seconds = 0;
    std::uint64_t lanes = 0;
    std::uint64_t packets = 0;
    std::uint64_t duplicate_packets = 0;
    std::uint64_t duplicate_blocks = 0;
    std::uint64_t bad_packets = 0;
    std::uint64_t acks_sent = 0;
    std::optional<std::string> blake3;
    // Absent is a third state, distinct from a false the sender's side led to.
    std::optional<bool> sender_ok;
    // A plain bool, unlike the sender's: false alone does not tell a mismatch from a check that
    // never ran.
    bool verified = false;
    std::uint64_t rcvbuf_drops = 0;
    double cpu_s = 0;
    std::uint64_t stalls = 0;
    double stall_ms = 0;

    static auto json_members() {
        using namespace json;
        using R = ReceiverReport;
        // Separate from the sender's list, so a key both sides share, such as `resumed_bytes`, has
        // to be changed in both.
        return record<R>(
            "ReceiverReport", field("name", &R::name), field("dest", &R::dest),
            field("bytes", &R::bytes), field("resumed_bytes", &R::resumed_bytes),
            field("seconds", &R::seconds), field("lanes", &R::lanes),
            field("packets", &R::packets), field("duplicate_packets", &R::duplicate_packets),
            field("duplicate_blocks", &R::duplicate_blocks), field("bad_packets", &R::bad_packets),
            field("acks_sent", &R::acks_sent), field("blake3", &R::blake3),
            field("sender_ok", &R::sender_ok), field("verified", &R::verified),
            field("rcvbuf_drops", &R::rcvbuf_drops), field("cpu_s", &R::cpu_s),
            field("stalls", &R::stalls), field("stall_ms", &R::stall_ms));
    }
};

}  // namespace ostrand
