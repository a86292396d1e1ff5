// Frames of the fallback streams read off a byte pipe. Input: mode (u8), then the stream's bytes.
// Every complete frame whose header is well formed is sealed in place first (unless mode bit 0 is
// set), so the fuzzer steers headers, lengths and payloads past the tamper check; mode bit 1
// damages the last of them after sealing.
//
// What must hold: read_frame gives exactly the frames that were sealed, then the one error that
// fits what follows them ("stream closed" for a short header, "bad frame on stream" for reserved
// bits or an oversized length, "stream closed inside a frame" for a cut frame, the tamper check
// for a damaged one), never reading past the stream; each frame it gives, written again, is the
// same bytes; the control reader and the reader thread agree with the frames.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/stream/stream_frames.hpp"
#include "fuzz_support.hpp"
#include "platform/tcp.hpp"
#include "proto/wire.hpp"

using namespace ostrand;
using ostrand::fuzz::Input;

namespace {

const Key32& secret() {
    static const Key32 k = [] {
        Key32 s;
        for (std::size_t i = 0; i < 32; ++i) s.span()[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return s;
    }();
    return k;
}

// A file in memory holding `bytes`, positioned at its start.
Fd memory_file(std::span<const std::uint8_t> bytes) {
    Fd fd(::memfd_create("frames", MFD_CLOEXEC));
    FUZZ_CHECK(fd.valid());
    if (!bytes.empty()) FUZZ_CHECK(fd_write_all(fd.get(), bytes, false).has_value());
    FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
    return fd;
}

std::vector<std::uint8_t> file_bytes(const Fd& fd) {
    off_t n = ::lseek(fd.get(), 0, SEEK_END);
    FUZZ_CHECK(n >= 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    if (n) FUZZ_CHECK(fd_read_exact(fd.get(), out).has_value());
    return out;
}

StreamReader reader_over(std::span<const std::uint8_t> bytes, std::uint16_t index = 0) {
    return StreamReader{derive_stream_keys(secret(), Direction::ClientToServer, index),
                        ByteReader{memory_file(bytes)}, 0, {}};
}

struct Frame {
    std::uint8_t type = 0;
    std::uint64_t value = 0;
    std::vector<std::uint8_t> payload;
    std::size_t at = 0;  // where its sealed bytes start in the stream
};

enum class End { closed, bad, cut, tamper };

const char* end_text(End e) {
    switch (e) {
    case End::closed: return "stream closed";
    case End::bad: return "bad frame on stream";
    case End::cut: return "stream closed inside a frame";
    case End::tamper: return "packet failed the tamper check";
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    const std::uint8_t mode = in.u8();
    auto rest = in.rest();
    std::vector<std::uint8_t> stream(rest.begin(), rest.end());

    // Seal the frames the way a writer would and note what the reader must give back.
    std::vector<Frame> frames;
    End end = End::closed;
    {
        PacketKey seal = derive_stream_keys(secret(), Direction::ClientToServer, 0);
        std::size_t o = 0;
        for (;;) {
            std::size_t left = stream.size() - o;
            if (left < kFrameHeaderLen) break;
            std::uint32_t len = load_be32(&stream[o + 4]);
            if (len > kMaxFramePayload || stream[o + 1] || stream[o + 2] || stream[o + 3]) {
                end = End::bad;
                break;
            }
            if (left < kFrameOverhead || left - kFrameOverhead < len) {
                end = End::cut;
                break;
            }
            if (mode & 1) {
                end = End::tamper;
                break;
            }
            Frame f{stream[o], load_be64(&stream[o + 8]),
                    std::vector<std::uint8_t>(stream.begin() + static_cast<long>(o + kFrameHeaderLen),
                                              stream.begin() + static_cast<long>(o + kFrameHeaderLen + len)),
                    o};
            seal_packet(seal, frames.size(), std::span(stream).subspan(o, kFrameOverhead + len), kFrameHeaderLen);
            frames.push_back(std::move(f));
            o += kFrameOverhead + len;
        }
        if ((mode & 2) && !frames.empty()) {
            const Frame& last = frames.back();
            stream[last.at + kFrameOverhead + last.payload.size() - 1] ^= 1;
            frames.pop_back();
            stream.resize(last.at + kFrameOverhead + last.payload.size());
            end = End::tamper;
        }
    }

    // read_frame gives the frames, then the error, and its counter counts only the good ones.
    {
        StreamReader r = reader_over(stream);
        std::vector<std::uint8_t> buf;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto h = read_frame(r, buf);
            FUZZ_CHECK(h.has_value());
            FUZZ_CHECK(h->type == frames[i].type && h->value == frames[i].value);
            FUZZ_CHECK(buf == frames[i].payload);
            FUZZ_CHECK(r.counter == i + 1);
        }
        auto h = read_frame(r, buf);
        FUZZ_CHECK(!h.has_value());
        FUZZ_CHECK(h.error().chain_text().starts_with(end_text(end)));
        FUZZ_CHECK(r.counter == frames.size());
    }

    // Written again, every frame is the same bytes.
    {
        StreamWriter w{derive_stream_keys(secret(), Direction::ClientToServer, 0), ByteWriter{memory_file({})}, 0, {}};
        std::size_t upto = 0;
        for (const Frame& f : frames) {
            std::vector<std::uint8_t> buf(f.payload.size() + kFrameOverhead);
            std::copy(f.payload.begin(), f.payload.end(), buf.begin() + kFrameHeaderLen);
            FUZZ_CHECK(write_frame(w, f.type, f.value, buf).has_value());
            upto = f.at + buf.size();
        }
        auto written = file_bytes(w.io.fd);
        FUZZ_CHECK(written.size() == upto && std::equal(written.begin(), written.end(), stream.begin()));
    }

    // read_control_message: the first control message of a known kind, or the error before it.
    {
        StreamReader r = reader_over(stream);
        auto m = read_control_message(r);
        bool decided = false;
        for (const Frame& f : frames) {
            if (f.type != kFrameControl) {
                FUZZ_CHECK(!m && m.error().chain_text().starts_with("unexpected frame type"));
                decided = true;
                break;
            }
            MsgParse p = parse_msg(fuzz::as_text(f.payload));
            if (p.outcome == MsgParse::Outcome::UnknownKind) continue;
            if (p.outcome == MsgParse::Outcome::Bad) {
                FUZZ_CHECK(!m && m.error().chain_text().starts_with("bad control message"));
            } else {
                FUZZ_CHECK(m && encode_msg_json(*m) == encode_msg_json(*p.msg));
            }
            decided = true;
            break;
        }
        if (!decided) FUZZ_CHECK(!m && m.error().chain_text().starts_with(end_text(end)));
    }

    // The reader thread of a stream (run here on this thread) hands on one event per frame and
    // ends with one failure; stream 0 goes on past its end frame for control messages only.
    {
        const std::uint16_t index = (mode & 4) ? 1 : 0;
        auto [tx, rx] = chan::make<StreamEvent>();
        control_reader_thread(reader_over(stream, index), index, std::move(tx));
        std::vector<StreamEvent> events;
        while (auto e = rx.recv()) events.push_back(std::move(*e));
        // Different keys for stream 1: its first complete frame fails the tamper check.
        std::size_t k = 0;
        bool end_seen = false, stopped = false;
        auto next = [&]() -> StreamEvent& {
            FUZZ_CHECK(k < events.size());
            return events[k++];
        };
        for (const Frame& f : frames) {
            if (index != 0) break;
            bool known = f.type == kFrameData || f.type == kFrameEnd || f.type == kFrameControl;
            if (!known || (end_seen && f.type != kFrameControl)) {
                auto& e = next();
                FUZZ_CHECK(e.kind == StreamEvent::Kind::failed && e.error.chain_text() == "unexpected frame type " + std::to_string(f.type));
                stopped = true;
                break;
            }
            if (f.type == kFrameData) {
                auto& e = next();
                FUZZ_CHECK(e.kind == StreamEvent::Kind::data && e.value == f.value && e.payload == f.payload);
            } else if (f.type == kFrameEnd) {
                auto& e = next();
                FUZZ_CHECK(e.kind == StreamEvent::Kind::end && e.value == f.value);
                end_seen = true;
            } else {
                MsgParse p = parse_msg(fuzz::as_text(f.payload));
                if (p.outcome == MsgParse::Outcome::UnknownKind) continue;
                auto& e = next();
                if (p.outcome == MsgParse::Outcome::Bad) {
                    FUZZ_CHECK(e.kind == StreamEvent::Kind::failed && e.error.chain_text() == "bad control message");
                    stopped = true;
                    break;
                }
                FUZZ_CHECK(e.kind == StreamEvent::Kind::control && e.msg &&
                           encode_msg_json(*e.msg) == encode_msg_json(*p.msg));
            }
        }
        if (!stopped) {
            auto& e = next();
            FUZZ_CHECK(e.kind == StreamEvent::Kind::failed);
            if (index == 0) FUZZ_CHECK(e.error.chain_text().starts_with(end_text(end)));
        }
        FUZZ_CHECK(k == events.size());
    }
    return 0;
}
