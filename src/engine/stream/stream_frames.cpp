/*
 * Moves sealed frames over a stream's byte pipes, each wait ended by a stop request or a silence
 * limit, and hands what arrives on as messages or events. write_frame seals a buffer in place and
 * passes it to stream_write_all; read_frame collects header, payload and tag through
 * stream_read_exact, then opens them. Each half keeps its own packet counter, which has to advance
 * in step with the far side's, so frames of one half must be handled one at a time and in order. A
 * session's halves are made by split_stream_sockets, given their copy-time limit by
 * start_stream_silence and ended by close_streams. The last part renders messages as text for
 * errors.
 */
#include "engine/stream/stream_frames.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <sys/socket.h>

#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/tcp.hpp"
#include "platform/time_units.hpp"
#include "proto/wire.hpp"

namespace ostrand {

namespace {

// These texts are also markers: is_stream_stop and is_stream_wait_end recognise a wait's end by
// them, so no other single-link error should begin the same way.
constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kNoProgress = "no progress for ";

// How a bounded wait ended, as the read or write that waited fails; nothing when it may go on.
Result<void> wait_verdict(WaitEnd end, const StreamBound& b) {
    if (end == WaitEnd::stopped) return fail(std::string(kStopped), Retry::Again);
    if (end == WaitEnd::timeout) return fail(stream_silence_error(b.silence));
    return {};
}

// A limit of zero or less gives 0. The comparison comes before the multiplication so that a huge
// limit saturates instead of wrapping round to a short one; 120,000 ms gives 120,000,000,000 ns.
std::uint64_t silence_ns(const StreamBound& b) {
    constexpr auto kMostMs = std::numeric_limits<std::uint64_t>::max() / to_ns(kMs);
    if (b.silence.count() <= 0) return 0;
    const auto ms = static_cast<std::uint64_t>(b.silence.count());
    return ms >= kMostMs ? std::numeric_limits<std::uint64_t>::max() : ms * to_ns(kMs);
}

}  // namespace

Error stream_silence_error(std::chrono::milliseconds silence) {
    // The g format drops trailing zeros: 120,000 ms reads "120 s" and 1,500 ms reads "1.5 s".
    return Error::msg(fmt::format("{}{:g} s; the path or the other side is gone", kNoProgress,
                                  static_cast<double>(silence.count()) / 1000))
        .retry(Retry::Again);
}

// An error with more than one link does not count, which is why read_frame and write_frame pass a
// wait's end on without adding context.
bool is_stream_stop(const Error& e) { return e.links().size() == 1 && e.message() == kStopped; }

Result<void> stream_read_exact(int fd, std::span<std::uint8_t> dst, const StreamBound& bound) {
    std::size_t got = 0;
    while (got < dst.size()) {
        // Each pass waits with the full limit again, so a slow peer that keeps sending never runs
        // out of time; only a gap as long as the silence fails the read.
        OST_TRY(wait_verdict(wait_readable_or_stop(fd, bound.stop, silence_ns(bound)), bound));
        const std::size_t n = OST_TRY(fd_read_some(fd, dst.subspan(got)));
        if (n == 0) return fail("the other end closed the connection", Retry::Again);
        got += n;
    }
    return {};
}

Result<void> stream_write_all(const ByteWriter& io, std::span<const std::uint8_t> src, const StreamBound& bound) {
    const int fd = io.fd.get();
    std::size_t done = 0;
    while (done < src.size()) {
        // Writes first and waits only when nothing was taken, so a descriptor with room costs no
        // wait. A count of 0 here means full, not closed.
        const std::size_t n = OST_TRY(fd_write_some(fd, src.subspan(done), io.socket));
        done += n;
        if (n == 0) OST_TRY(wait_verdict(wait_writable_or_stop(fd, bound.stop, silence_ns(bound)), bound));
    }
    return {};
}

bool is_stream_wait_end(const Error& e) {
    const std::string_view m = e.message();
    return e.links().size() == 1 && (m == kStopped || m.starts_with(kNoProgress));
}

Result<FrameHead> read_frame(StreamReader& r, std::vector<std::uint8_t>& buf) {
    std::uint8_t head[kFrameHeaderLen];
    if (auto ok = stream_read_exact(r.io.fd.get(), head, r.bound); !ok)
        return fail(is_stream_wait_end(ok.error()) ? std::move(ok).error() : std::move(ok).error().context("stream closed"));
    std::uint32_t len = load_be32(head + 4);
    // The length is not yet authenticated at this point, so it is checked before it sizes the
    // buffer: at most 1,113,600 payload bytes, 1,113,632 with header and tag.
    if (len > kMaxFramePayload || head[1] != 0 || head[2] != 0 || head[3] != 0) return fail("bad frame on stream");
    buf.clear();
    buf.resize(kFrameOverhead + len);
    // The header goes back in front of the payload because it is the associated data: a changed
    // type, length or value makes the tag fail.
    std::memcpy(buf.data(), head, kFrameHeaderLen);
    if (auto ok = stream_read_exact(r.io.fd.get(), std::span(buf).subspan(kFrameHeaderLen), r.bound); !ok)
        return fail(is_stream_wait_end(ok.error()) ? std::move(ok).error()
                                                   : std::move(ok).error().context("stream closed inside a frame"));
    auto opened = open_packet(r.key, r.counter, buf, kFrameHeaderLen);
    if (!opened) return fail(std::string(opened.error()));
    // Advances only after a frame has opened. The type and value from the header are likewise
    // returned only past this point.
    ++r.counter;
    // Source and destination overlap once the payload is longer than 16 bytes, hence memmove. With
    // a payload of 100 the buffer holds 132 bytes, bytes 16 to 115 move to the front, and the
    // resize drops the rest.
    std::memmove(buf.data(), buf.data() + kFrameHeaderLen, len);
    buf.resize(len);
    return FrameHead{head[0], load_be64(head + 8)};
}

Result<void> write_frame(StreamWriter& w, std::uint8_t type, std::uint64_t value, std::span<std::uint8_t> buf) {
    // Without this check the subtraction below would wrap for a buffer under 32 bytes. The payload
    // length is taken from the buffer's size: 132 bytes mean a payload of 100.
    if (buf.size() < kFrameOverhead) fault("stream frame buffer without room for header and tag");
    buf[0] = type;
    buf[1] = buf[2] = buf[3] = 0;
    store_be32(buf.data() + 4, static_cast<std::uint32_t>(buf.size() - kFrameOverhead));
    store_be64(buf.data() + 8, value);
    seal_packet(w.key, w.counter, buf, kFrameHeaderLen);
    // Counted before the write, so a failed write still uses the number up: sealing other bytes
    // under the same key and counter would break AES-GCM. The buffer now holds ciphertext and must
    // be refilled before it is used again.
    ++w.counter;
    if (auto ok = stream_write_all(w.io, buf, w.bound); !ok)
        return fail(is_stream_wait_end(ok.error()) ? std::move(ok).error()
                                                   : std::move(ok).error().context("stream closed while sending"));
    return {};
}

Result<void> send_stream_control(StreamWriter& w, const Msg& m) {
    std::string json = encode_msg_json(m);
    std::vector<std::uint8_t> buf(json.size() + kFrameOverhead, 0);
    std::memcpy(buf.data() + kFrameHeaderLen, json.data(), json.size());
    // Writes go straight to the descriptor, so there is nothing left to flush.
    return write_frame(w, kFrameControl, 0, buf);
}

Result<Msg> read_control_message(StreamReader& r) {
    for (;;) {
        std::vector<std::uint8_t> buf;
        FrameHead h = OST_TRY(read_frame(r, buf));
        if (h.type != kFrameControl)
            return failf("unexpected frame type {} while waiting for a control message", h.type);
        MsgParse p = parse_msg(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
        switch (p.outcome) {
            // Goes on with the outer loop and a fresh buffer; the skipped frame has still advanced
            // the reader's counter.
            case MsgParse::Outcome::UnknownKind: continue;
            case MsgParse::Outcome::Bad: return fail(std::move(*p.error).context("bad control message"));
            case MsgParse::Outcome::Message: return std::move(*p.msg);
        }
    }
}

// Owns its reader, so returning closes that descriptor. A failure is sent as the last event, and a
// data or control event that cannot be sent ends the thread.
void control_reader_thread(StreamReader reader, std::uint16_t index, chan::Sender<StreamEvent> events) {
    bool end_seen = false;
    auto failed = [&](Error error) {
        StreamEvent e;
        e.kind = StreamEvent::Kind::failed;
        e.stream = index;
        e.error = std::move(error);
        events.send(std::move(e));
    };
    for (;;) {
        std::vector<std::uint8_t> buf;
        auto head = read_frame(reader, buf);
        if (!head) return failed(std::move(head).error());
        StreamEvent e;
        e.stream = index;
        e.value = head->value;
        bool known = head->type == kFrameData || head->type == kFrameEnd || head->type == kFrameControl;
        // Only stream 0 gets here after its end frame, and from then on it may carry nothing but
        // control frames.
        if (!known || (end_seen && head->type != kFrameControl))
            return failed(Error::msg(fmt::format("unexpected frame type {}", head->type)));
        if (head->type == kFrameData) {
            e.kind = StreamEvent::Kind::data;
            e.payload = std::move(buf);
            if (!events.send(std::move(e))) return;
        } else if (head->type == kFrameEnd) {
            e.kind = StreamEvent::Kind::end;
            events.send(std::move(e));
            if (index != 0) return;
            end_seen = true;
        } else {
            MsgParse p = parse_msg(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
            if (p.outcome == MsgParse::Outcome::UnknownKind) continue;
            if (p.outcome == MsgParse::Outcome::Bad) return failed(Error::msg("bad control message"));
            e.kind = StreamEvent::Kind::control;
            e.msg = std::move(p.msg);
            if (!events.send(std::move(e))) return;
        }
    }
}

void set_stream_timeouts(const std::vector<Fd>& sockets) {
    for (const Fd& s : sockets) {
        if (!s.valid()) continue;
        (void)set_recv_timeout(s.get(), kStreamIoTimeout);
        (void)set_send_timeout(s.get(), kStreamIoTimeout);
    }
}

// The wait includes the cost of the bytes about to go, less up to 100 ms of credit. At 1,000,000
// bytes per second, 100,000 bytes cost 100 ms: after an idle spell the state starts at now - 100
// ms and ends at now, so the wait is 0; a second call at the same moment moves it to now + 100 ms
// and waits 100 ms.
Duration next_send_time_at(MonoTime& state, std::uint64_t bytes, double rate, MonoTime now) {
    if (rate > 0) {
        constexpr Duration kCatchUp = 100 * kMs;
        // Keeps the subtraction from passing the clock's zero when it reads 100 ms or less.
        const MonoTime floor = now.time_since_epoch() > kCatchUp ? now - kCatchUp : MonoTime{};
        const MonoTime base = std::max(state, floor);
        const double c = static_cast<double>(bytes) / rate * 1e9;
        Duration cost{};
        // Converting a double that is NaN or out of range to an integer is undefined, so those
        // cases are settled before the cast.
        if (std::isnan(c) || c <= 0) cost = Duration{};
        else if (c >= 18446744073709551615.0) cost = Duration::max();
        else cost = duration_from_ns(static_cast<std::uint64_t>(c));
        // Compares with the room left before kNever instead of adding first, so the sum cannot
        // overflow.
        state = cost > kNever - base ? kNever : base + cost;
    } else {
        // A rate of zero or less means no pacing, and leaves no debt for a later paced call.
        state = now;
    }
    // Within what a signed count of nanoseconds holds, so the wait can be slept and added to a reading.
    constexpr Duration kLongest = duration_from_ns(std::numeric_limits<std::int64_t>::max());
    return state > now ? std::min(state - now, kLongest) : Duration{};
}

Duration next_send_time(MonoTime& state, std::uint64_t bytes, double rate) {
    return next_send_time_at(state, bytes, rate, MonoClock::now());
}

StreamSet split_stream_sockets(std::vector<SealedStream> streams) {
    StreamSet set;
    for (SealedStream& s : streams) {
        const auto own = s.socket.valid() ? recv_timeout(s.socket.get()) : std::nullopt;
        // Moving the set out keeps these tokens good, since they refer to the stop state and not
        // to the set object.
        const StreamBound bound{set.stop.get_token(), own.value_or(kStreamIoTimeout)};
        s.reader.bound = bound;
        s.writer.bound = bound;
        // All four lists get an entry for every stream, even a null child or an invalid socket, so
        // one index names the same stream in each.
        set.readers.emplace_back(std::move(s.reader));
        set.writers.emplace_back(std::move(s.writer));
        set.children.push_back(std::move(s.child));
        set.sockets.push_back(std::move(s.socket));
    }
    return set;
}

// Call it before the halves go to their threads: each carries its own copy of the bound, which a
// change here no longer reaches.
void start_stream_silence(StreamSet& set, std::chrono::milliseconds silence) {
    set_stream_timeouts(set.sockets);
    for (auto& r : set.readers)
        if (r) r->bound.silence = silence;
    for (auto& w : set.writers)
        if (w) w->bound.silence = silence;
}

void close_streams(StreamSet& set) {
    set.stop.request_stop();
    for (auto& w : set.writers) w.reset();
    for (Fd& s : set.sockets) {
        if (!s.valid()) continue;
        // A shutdown ends the connection even while a reader's duplicate descriptor is open;
        // closing this descriptor alone would not.
        tcp_shutdown(s.get(), SHUT_RDWR);
        s.reset();
    }
    // One start time serves all children: if the first takes 3 s to end, the next has 2 s left.
    const MonoTime start = MonoClock::now();
    constexpr Duration kGrace = 5 * kSec;
    for (auto& c : set.children) {
        if (!c) continue;
        for (;;) {
            auto done = c->try_wait();
            // A failed query counts as still running, so it is asked again until the grace is
            // spent.
            if (done && *done) break;
            if (MonoClock::now() - start >= kGrace) {
                // The wait below has no limit, so it must come after the request to terminate and
                // the closing of the input.
                c->terminate();
                c->close_input();
                c->wait();
                break;
            }
            std::this_thread::sleep_for(10 * kMs);
        }
    }
    set.children.clear();
}

// ---- Diagnostic rendering ------------------------------------------------------------------

namespace {

// A record (a message, or one nested in it) as "Name { member: value, ... }".
template <class R>
    requires requires { R::json_members(); }
// Declared ahead of the container overloads, whose elements may be records; the definition has to
// follow debug_record, which it calls.
void debug_value(std::string& out, const R& rec);

void debug_value(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}
void debug_value(std::string& out, bool b) { out += b ? "true" : "false"; }
void debug_value(std::string& out, double d) {
    // Whole numbers below 1e15 keep one decimal, so 3 shows as 3.0 and still reads as a
    // floating-point value.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) out += fmt::format("{:.1f}", d);
    else out += fmt::format("{}", d);
}
// A bool also meets this constraint, but the plain overload above is preferred for it.
template <class T>
    requires std::is_integral_v<T>
void debug_value(std::string& out, T v) {
    out += fmt::format("{}", v);
}
template <class A, class B>
void debug_value(std::string& out, const std::pair<A, B>& p) {
    out += '(';
    debug_value(out, p.first);
    out += ", ";
    debug_value(out, p.second);
    out += ')';
}
template <class T>
void debug_value(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        debug_value(out, v[i]);
    }
    out += ']';
}
template <class T>
void debug_value(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    debug_value(out, *v);
    out += ')';
}
// Walks the record's own member table in order, so a member added to json_members shows up here
// without a change, as long as a debug_value overload takes its type.
template <class R>
std::string debug_record(const R& rec) {
    auto desc = R::json_members();
    std::string out(desc.name);
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... member) {
            auto one = [&](const auto& mb) {
                if (!first) out += ", ";
                first = false;
                out += mb.name;
                out += ": ";
                debug_value(out, rec.*(mb.ptr));
            };
            (one(member), ...);
        },
        desc.members);
    out += " }";
    return out;
}

template <class R>
    requires requires { R::json_members(); }
void debug_value(std::string& out, const R& rec) {
    out += debug_record(rec);
}

}  // namespace

std::string msg_debug_text(const Msg& m) {
    return std::visit([](const auto& rec) { return debug_record(rec); }, m);
}

}  // namespace ostrand
