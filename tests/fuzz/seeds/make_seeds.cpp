// fuzz_seeds OUT: writes the starting corpus of every fuzz target into OUT/NAME/, each input made
// by the code under test itself (listings of a real tree, records and plans as the sinks write
// them, frames as a stream writer seals them, replies as serve writes them), in the layout the
// target's input has (see each target's opening comment).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "api/ticket.hpp"
#include "engine/data/chunk.hpp"
#include "engine/data/delta_plan.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/serve/serve.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/path_memory.hpp"
#include "engine/stream/stream_frames.hpp"
#include "fuzz_support.hpp"
#include "proto/crypto.hpp"
#include "proto/hello.hpp"
#include "proto/hex.hpp"
#include "proto/msg.hpp"
#include "proto/wire.hpp"

namespace fs = std::filesystem;
using namespace ostrand;
using ostrand::fuzz::Output;

namespace {

// Set by main before the first seed is written. Both seed overloads end up writing below it, so no
// seeding function takes the output folder as a parameter.
fs::path g_out;

// Writes one input to OUT/target/name. The target's folder is created on each call, which does
// nothing when it already exists, so the seeding functions can run in any order.
void seed(std::string_view target, std::string_view name, std::span<const std::uint8_t> bytes) {
    fs::path d = g_out / std::string(target);
    fs::create_directories(d);
    fuzz::write_file(d / std::string(name), fuzz::as_text(bytes));
}
// Lets text go through the same path as raw bytes. The view's length is what counts, so a zero
// byte inside a std::string would not cut the seed short.
void seed(std::string_view target, std::string_view name, std::string_view text) {
    seed(target, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A small real tree: nested folders, an empty folder, empty and non-empty files, odd names.
fs::path make_tree(const fs::path& base) {
    fs::path t = base / "photos";
    fs::create_directories(t / "2024" / "summer");
    fs::create_directories(t / "empty");
    fuzz::write_file(t / "a.jpg", "12345");
    // The file sizes are 5, 300, 0 and 8 bytes, 313 in sum, which keeps the lengths and offsets
    // cast to 16 and 32 bits further down well within range.
    fuzz::write_file(t / "2024" / "summer" / "b c.png", std::string(300, 'x'));
    fuzz::write_file(t / "2024" / "zero", "");
    fuzz::write_file(t / "caf\xc3\xa9 \"q\".txt", "tab\there");
    // Lies beside the photos tree, not inside it, so the listings of photos don't pick it up. The
    // third listing names it as a second root.
    fs::create_directories(base / "single");
    fuzz::write_file(base / "single" / "one", "1");
    return t;
}

// The order of this vector matters for names: the functions that take it number their seeds by
// position, so listing 3 is the empty folder in each of them. Each result is dereferenced at once,
// so a tree that can't be listed has no handling here.
std::vector<TreeListing> listings(const fs::path& base) {
    fs::path t = make_tree(base);
    std::vector<TreeListing> out;
    out.push_back(*list_tree({t}, "photos", true, ostrand::stderr_notices()));
    out.push_back(*list_tree({t}, "photos", false, ostrand::stderr_notices()));
    out.push_back(*list_tree({t / "a.jpg", base / "single"}, "files", false, ostrand::stderr_notices()));
    out.push_back(*list_tree({t / "empty"}, "empty", true, ostrand::stderr_notices()));
    return out;
}

void tree_index_seeds(const std::vector<TreeListing>& ls) {
    int i = 0;
    for (const auto& l : ls) seed("tree_index", "listing-" + std::to_string(i++), l.index);
    // Written by hand to mix entry forms in one index: arrays of two and of five elements, and an
    // object with named members. The line ending is a separate literal because escapes are not
    // processed inside a raw string.
    seed("tree_index", "array-form", R"({"v":1,"name":"t","entries":[["a",3],["d",0,493,5,true],{"p":"d/b","s":4}]})"
                                     "\r\n");
}

void tree_payload_seeds(const std::vector<TreeListing>& ls) {
    int i = 0;
    for (const auto& l : ls) {
        // One address space covers both parts: the index takes 0 to L and the file bytes follow
        // from L to S.
        const std::uint64_t L = l.index_len(), S = L + l.total;
        // In order, then shuffled with file bytes before the index, a repeat and read-backs.
        Output in_order;
        // The input opens with a flags byte, the index length, the index and the total of file
        // bytes. After that come operations of seven bytes each: a code, a 32-bit offset and a
        // 16-bit length.
        in_order.u8(0).u16(static_cast<std::uint16_t>(L)).bytes(l.index).u32(static_cast<std::uint32_t>(l.total));
        // Steps of 100 from offset 0. Unless S is a multiple of 100 the last one reaches past the
        // end: with S = 250 the steps start at 0, 100 and 200, and the last asks for 100 bytes
        // where 50 remain.
        for (std::uint64_t p = 0; p < S; p += 100) in_order.u8(0).u32(static_cast<std::uint32_t>(p)).u16(100);
        in_order.u8(3).u32(0).u16(static_cast<std::uint16_t>(S));
        seed("tree_payload", "in-order-" + std::to_string(i), in_order.data());

        Output shuffled;
        shuffled.u8(i % 2 ? 3 : 1).u16(static_cast<std::uint16_t>(L)).bytes(l.index).u32(static_cast<std::uint32_t>(l.total));
        shuffled.u8(0).u32(static_cast<std::uint32_t>(L)).u16(64);
        // Starts in the middle of the index and runs on past its end into the file bytes. With L =
        // 100 it covers 50 to 150, so one operation straddles the border between the two parts.
        shuffled.u8(1).u32(static_cast<std::uint32_t>(L / 2)).u16(static_cast<std::uint16_t>(L));
        shuffled.u8(3).u32(static_cast<std::uint32_t>(L)).u16(10);
        // Supplies the first half of the index, with one byte of overlap. With L = 100 it covers 0
        // to 51 while the earlier piece began at 50, so no gap is left in the index even when L is
        // odd.
        shuffled.u8(0).u32(0).u16(static_cast<std::uint16_t>(L / 2 + 1));
        shuffled.u8(0).u32(0).u16(7);
        shuffled.u8(3).u32(0).u16(static_cast<std::uint16_t>(S));
        // The counter moves on here, after the second seed, so the in-order and shuffled inputs of
        // one listing carry the same number.
        seed("tree_payload", "shuffled-" + std::to_string(i++), shuffled.data());
    }
}

// A memory file to catch what a writer seals.
struct Tap {
    Fd fd{::memfd_create("seed", MFD_CLOEXEC)};
    std::vector<std::uint8_t> bytes() const {
        // Seeking to the end yields the size. The offset is shared with duplicates of this
        // descriptor, so it is left at the end, where a writer would go on appending, and pread
        // then reads from 0 without moving it.
        off_t n = ::lseek(fd.get(), 0, SEEK_END);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
        if (n) (void)::pread(fd.get(), out.data(), out.size(), 0);
        return out;
    }
};

// Lets a real StreamWriter produce a run of frames in memory, opens the seals again, and stores
// the result three times: whole, marked for damage, and cut short.
void stream_frame_seeds() {
    Key32 k;
    for (std::size_t i = 0; i < 32; ++i) k.span()[i] = static_cast<std::uint8_t>(i * 7 + 1);  // the target's key
    Tap tap;
    // The writer gets a duplicate descriptor because it owns and closes what it is given. Both
    // refer to the same memory file, so tap can still read what was written.
    StreamWriter w{derive_stream_keys(k, Direction::ClientToServer, 0), ByteWriter{Fd(::dup(tap.fd.get()))}, 0, {}};
    auto frame = [&](std::uint8_t type, std::uint64_t value, std::string_view payload) {
        // The payload goes in after kFrameHeaderLen bytes, and the rest of kFrameOverhead stays
        // free behind it, since write_frame fills in the header and seals within this same buffer.
        std::vector<std::uint8_t> b(payload.size() + kFrameOverhead);
        std::copy(payload.begin(), payload.end(), b.begin() + kFrameHeaderLen);
        (void)write_frame(w, type, value, b);
    };
    (void)send_stream_control(w, msg::Offer{0, "big.iso", 3000, 1424, false, 0644, 17, true, false, 0, std::nullopt, {}});
    // The values of the data frames are running offsets: 15 bytes at 0, then 2000 bytes at 15, so
    // the end frame and the Eof message both give 2015.
    frame(kFrameData, 0, "some file bytes");
    frame(kFrameData, 15, std::string(2000, 'z'));
    frame(kFrameEnd, 2015, "");
    (void)send_stream_control(w, msg::Eof{2, 2015});
    (void)send_stream_control(w, msg::Close{true, std::nullopt, true});
    auto sealed = tap.bytes();
    // The target seals again itself: undo the seals so it gets the frames as the writer laid them out.
    PacketKey open = derive_stream_keys(k, Direction::ClientToServer, 0);
    // Walks the frames in the order they were written, because n must equal the counter each frame
    // was sealed with, starting at 0. The payload length is read big-endian from byte 4 of the
    // header, so a payload of 15 bytes moves o on by 15 + kFrameOverhead.
    for (std::size_t o = 0, n = 0; o + kFrameOverhead <= sealed.size(); ++n) {
        std::size_t len = load_be32(&sealed[o + 4]);
        (void)open_packet(open, n, std::span(sealed).subspan(o, len + kFrameOverhead), kFrameHeaderLen);
        o += len + kFrameOverhead;
    }
    // The first byte is the target's mode. With 0 it seals the frames itself and damages nothing.
    std::vector<std::uint8_t> in{0};
    in.insert(in.end(), sealed.begin(), sealed.end());
    seed("stream_frame", "copy", in);
    // No frame byte changes here: mode bit 1 makes the target flip a bit in the last frame after
    // sealing it.
    in[0] = 2;  // the last frame damaged
    seed("stream_frame", "damaged", in);
    in[0] = 0;
    // The header of the last frame survives and still announces the full length, so the target
    // expects "stream closed inside a frame" and not a plain "stream closed".
    in.resize(in.size() - 5);  // cut inside the last frame
    seed("stream_frame", "cut", in);
}

// Covers both directions of the exchange: reply lines for success, for an error and for a list of
// paths, then two job requests as JSON and one in the form that goes on a command line.
void boot_seeds() {
    seed("boot", "reply", boot_reply_line(47700, 47700, {1, 2}, std::nullopt, {}));
    seed("boot", "reply-error", boot_reply_line(std::nullopt, std::nullopt, {}, "unsupported version 2", {}));
    seed("boot", "reply-glob", boot_reply_line(std::nullopt, std::nullopt, {}, std::nullopt, {"/data/a b", "/data/\xc3\xa9"}));
    BootRequest send;
    send.op = "send";
    send.path = "/data/big.iso";
    send.extra = {"/data/more"};
    send.port = 47700;
    send.xfer.max_rate = 1.25e9;
    send.xfer.expect_rate = 3.5e8;
    BootRequest recv;
    recv.op = "recv";
    recv.path = "incoming/";
    recv.sink = true;
    recv.seed = 12345;
    recv.xfer.policy = RatePolicy::Background;
    recv.xfer.transport = TransportChoice::Tcp;
    recv.xfer.tcp_cc = "bbr";
    seed("boot", "job-send", json::to_json(send));
    seed("boot", "job-recv", json::to_json(recv));
    std::string cmd = far_side_command("ostrand", recv);
    // Keeps just the argument after "serve ", whose six characters are the 6 being added. This
    // relies on the command containing that word followed by a space.
    seed("boot", "job-hex", cmd.substr(cmd.find("serve ") + 6));
}

void resume_record_seeds() {
    auto put = [](std::string_view name, const ResumeState& s) {
        Output o;
        // Flags 0 makes the target take the expected size and mtime from the record and create a
        // part file of that size, so a sound record gets past those comparisons.
        o.u8(0).bytes(write_resume_record(s));
        seed("resume_record", name, o.data());
    };
    put("two-ranges", ResumeState{1, 3000, 0, {{0, 1024}, {2048, 3000}}});
    // Two ranges that meet at 10 without overlapping. The target accepts them as they stand, and
    // its snapshot then merges them: the prefix grows to 10, then to 20.
    put("touching", ResumeState{1, 20, 1700000000, {{0, 10}, {10, 20}}});
    put("none-held", ResumeState{1, 5, -3, {}});
    // A record without an mtime parses, but the target requires one in whatever is accepted, so
    // this seed exercises the refusal.
    put("no-mtime", ResumeState{1, 5, std::nullopt, {{0, 5}}});
}

void tree_resume_seeds(const std::vector<TreeListing>& ls) {
    int i = 0;
    for (const auto& l : ls) {
        const std::uint64_t L = l.index_len(), S = L + l.total;
        for (std::uint8_t flags : {0, 8}) {
            // Holds the whole index and the file bytes except the first, so the gap lies right at
            // the border: with L = 200 and S = 513 the ranges are 0 to 200 and 201 to 513.
            std::string rec = write_resume_record(ResumeState{.size = S, .mtime = 17, .ranges = {{0, L}, {L + 1, S}}, .index_len = L});
            // With at most one byte after the index, the second range would be empty or reversed:
            // S = L would give L + 1 to L. One range over everything takes its place.
            if (S <= L + 1) rec = write_resume_record(ResumeState{.size = S, .mtime = 17, .ranges = {{0, S}}, .index_len = L});
            Output o;
            o.u8(flags).u16(static_cast<std::uint16_t>(rec.size())).bytes(rec).bytes(l.index);
            seed("tree_resume", "listing-" + std::to_string(i) + "-" + std::to_string(flags), o.data());
        }
        // Advances after both flag values, so the names pair up as listing-0-0 and listing-0-8.
        ++i;
    }
}

void delta_plan_seeds() {
    // The basis is the target's "{dir}/f" of basis_size bytes, changed at basis_changed.
    auto put = [](std::string_view name, const Plan& p, std::vector<std::uint32_t> held) {
        // The plan's text is stored behind a 16-bit length because the numbers in held follow it
        // directly, four bytes each, up to the end of the input.
        std::string text = *write_seed_plan(p);
        Output o;
        o.u8(0).u16(static_cast<std::uint16_t>(text.size())).bytes(text);
        for (auto h : held) o.u32(h);
        seed("delta_plan", name, o.data());
    };
    const std::uint64_t t = 1'700'000'000'123'456'789ull;
    // The runs touch the limits without passing them: 900 + 100 ends exactly at the 1000 bytes of
    // the basis, and 4000 + 1000 exactly at the file's 5000. The stretch from 600 to 4000 has no
    // run.
    put("runs", Plan{1, 5000, 1700000000, "{dir}/f", 1000, t, {{0, 0, 500}, {500, 900, 100}, {4000, 0, 1000}}}, {100, 200});
    // The first two runs are neighbours in the file, 0 to 90 and 90 to 180, yet take the same
    // basis bytes from 10, so they can't be joined into one longer run.
    put("adjacent-and-repeated", Plan{1, 2000, 0, "{dir}/f", 1000, t, {{0, 10, 90}, {90, 10, 90}, {1900, 0, 100}}},
        {0, 50, 95, 1950});
    put("empty", Plan{1, 10, -5, "{dir}/f", 1000, t, {}}, {});
}

void path_memory_seeds(const fs::path& tmp) {
    fs::path d = tmp / "state";
    (void)save_path_record_in(d, "ssh:alice@host", 1.25e8, 12.5, 4, 1'700'000'000);
    (void)save_path_record_in(d, "udp:[::1]:47700", 2e9, 0.08, 8, 1'700'000'100);
    (void)save_path_record_in(d, "ssh:alice@host", 9.5e7, 11.0, 4, 1'700'000'200);
    // Three saves leave two routes, since the third used the first one's key again. The leading 0
    // keeps flags bit 0 clear; otherwise the target would grow the file to a sparse one and never
    // compare the parsed records.
    seed("path_memory", "two-routes", Output().u8(0).bytes(fuzz::read_text(d / "paths.json")).data());
    seed("path_memory", "array-record", Output().u8(0).bytes(R"({"ssh:x":[1000,1.5,4,1700000000,3]})").data());
}

void hello_seeds() {
    ClientHelloFields c;
    c.size = 1232;
    c.lanes = 4;
    c.client = "ostrand/0.1.0 (linux)";
    seed("hello", "client", Output().u8(0).bytes(client_hello_json(c)).data());
    // Adds to the same object, so the second client seed carries the fields of the first as well
    // as these.
    c.want = {"/data/a", "b c"};
    c.max = 125000000;
    c.to = "incoming";
    seed("hello", "client-lab", Output().u8(9).bytes(client_hello_json(c)).data());
    HelloReplyFields r;
    r.lanes = 2;
    r.ids = {8, 9};
    r.pull = true;
    seed("hello", "reply", Output().u8(0).bytes(hello_reply_json(r)).data());
    // The quotes inside the text make the writer escape them. The lanes and ids set above stay in
    // place, so this reply has an error beside otherwise normal fields.
    r.error = "no such file: \"x\"";
    seed("hello", "reply-error", Output().u8(200).bytes(hello_reply_json(r)).data());
}

// These inputs are the bare JSON of a message, with no flags byte in front.
void msg_seeds() {
    seed("msg", "offer",
         encode_msg_json(msg::Offer{1, "photos", 9000, 1424, false, 0755, 17, true, true, 321, std::nullopt, {}}));
    seed("msg", "accept", encode_msg_json(msg::Accept{1, 1 << 20, {{0, 3}, {7, 9}}}));
    seed("msg", "done", encode_msg_json(msg::Done{9000, "ab", true, 0, 0.25, 1, 2.5}));
    seed("msg", "close", encode_msg_json(msg::Close{false, "disk full", false}));
}

void chunk_list_seeds() {
    ChunkList l;
    l.chunk_size = 64u << 10;
    for (std::uint32_t len : {70000u, 30000u, 65536u}) {
        ChunkEntry e;
        e.len = len;
        // The low byte of the length gives the entries different hashes: 112 for 70000, 48 for
        // 30000 and 0 for 65536.
        e.hash[0] = static_cast<std::uint8_t>(len);
        l.entries.push_back(e);
        // Keeps the list's size equal to the sum of its entries, 165536 in the end. The first
        // entry, at 70000, is longer than the chunk size of 65536.
        l.size += len;
    }
    seed("chunk_list", "three", encode_chunk_list(l));
    seed("chunk_list", "empty", encode_chunk_list(ChunkList{{}, 0, 1u << 20}));
}

// Sealed the way a lane seals them, under the packet target's session master.
void packet_seeds() {
    Key32 shared;
    std::uint8_t n[16] = {};
    const Key32 master = derive_session_master(shared, n, n);
    // Builds a packet in the order sealing needs: header, payload appended by the callback, room
    // for the tag, then the seal in place. The same pn goes into the header and the seal, and the
    // keys are made afresh for each packet, so no seed depends on another.
    auto put = [&](std::string_view name, PacketType type, std::uint64_t pn, auto&& payload) {
        std::vector<std::uint8_t> d(kHeaderLen);
        write_packet_header(make_header(pn, 4, type), d);
        payload(d);
        d.resize(d.size() + kTagLen);
        EpochKeys tx(master, Direction::ClientToServer);
        tx.seal(pn, d);
        seed("packet", name, d);
    };
    put("data", PacketType::Data, 7, [](std::vector<std::uint8_t>& d) {
        d.resize(d.size() + kDataHeaderLen);
        // Has to run before the 1424 body bytes are appended, because it finds the data header as
        // the last kDataHeaderLen bytes of the buffer.
        write_data_header(std::span(d).last(kDataHeaderLen), 0, 123456, 42);
        d.insert(d.end(), 1424, 0xab);
    });
    put("ack", PacketType::Ack, 9, [](std::vector<std::uint8_t>& d) {
        AckPacket a;
        a.largest = 100;
        a.bytes_received = 1 << 20;
        // Ranges run from the newest packets down with gaps between them, and the first one ends
        // at a.largest.
        std::vector<AckRange> ranges{{90, 100}, {50, 80}, {1, 10}};
        write_ack_payload(d, a, ranges, 1232);
    });
    put("control", PacketType::Control, 11, [](std::vector<std::uint8_t>& d) {
        std::string m = encode_msg_json(msg::Eof{2, 2015});
        write_control_payload(d, 3, 2, std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
    });
    put("path_check", PacketType::PathCheck, 13, [](std::vector<std::uint8_t>& d) {
        PathToken token{};
        token.fill(0x5a);
        write_path_check_payload(d, PathCheckKind::Answer, token);
    });
}

}  // namespace

// Tickets as a server writes them (both forms, every prefix) and a few it would refuse.
void ticket_seeds() {
    Ticket t;
    t.version = 2;
    t.host = "files.example.org:8443";
    t.data_port = 47710;
    t.tcp_port = 47710;
    t.lane_ids = {4000, 4001, 4002};
    t.token = "0123456789abcdef";
    t.direction = "download";
    t.path = "reports/q3";
    t.file_count = 12;
    const std::string text = ticket_text(t);
    seed("ticket", "bare", text);
    seed("ticket", "scheme", "ostrand://ticket/" + text);
    // Starts from the full ticket and changes it to the other form: version 1, an upload, a
    // bracketed IPv6 host without a port, and no TCP port.
    Ticket one = t;
    one.version = 1;
    one.direction = "upload";
    one.host = "[::1]";
    one.tcp_port.reset();
    seed("ticket", "upload_v6", ticket_text(one));
    // Encodes JSON as given, bypassing ticket_text, so tickets can be made that a Ticket object
    // could not express, such as a version that is a string.
    auto b64 = [](std::string_view json) {
        return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    };
    seed("ticket", "array", b64(R"([1,"h",443,9,null,[1],"x","upload"])"));
    seed("ticket", "version3", b64(R"({"v":3,"p":9,"i":[1],"s":"x","d":"upload"})"));
    seed("ticket", "mistyped", b64(R"({"v":"x","p":9,"i":[1],"s":7,"d":"upload"})"));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT\n");
        return 2;
    }
    g_out = argv[1];
    const fs::path tmp = fuzz::fresh_dir("seeds");
    // Comes first among the steps because three of the seeding functions reuse these listings. The
    // tree and the path memory's state folder sit under different names in tmp, so they don't mix.
    auto ls = listings(tmp / "tree");
    tree_index_seeds(ls);
    tree_payload_seeds(ls);
    stream_frame_seeds();
    boot_seeds();
    resume_record_seeds();
    tree_resume_seeds(ls);
    delta_plan_seeds();
    path_memory_seeds(tmp);
    hello_seeds();
    msg_seeds();
    chunk_list_seeds();
    packet_seeds();
    ticket_seeds();
    return 0;
}
