/*
 * Serves a ticket's file bytes over HTTP: ranged downloads, uploads sent in numbered parts, and
 * single ranges written beside a running data port session. Each call first finds its ticket by
 * header, then runs its own handler with the current settings. An upload is created or resumed,
 * its parts are written into a part file and noted in a resume record, and finish checks the whole
 * file and renames it to its target. The upload handlers share one table under a mutex, while the
 * range call keeps no entry there and works through the ticket's port.
 */
#include "endpoints_ticket_https.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "platform/file_io.hpp"
#include "server_transfer/clashes/local_digests.hpp"

namespace testserver {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "/api/v1/transfers/ticket/";

// A relative '/'-path below `root`; nothing when it would leave it.
std::optional<fs::path> below(const fs::path& root, const std::string& rel) {
    if (rel.empty() || rel.front() == '/') return std::nullopt;
    fs::path out = root;
    std::size_t start = 0;
    // The bound is <= so that a path ending in a slash gets one more turn: for "a/" start becomes
    // 2, the last piece is empty, and the path is refused like "a//b".
    while (start <= rel.size()) {
        auto end = rel.find('/', start);
        std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        out /= part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The file a ticket call names: the target itself for a one-file ticket, else the path below it.
std::optional<fs::path> named_file(const DeskTicket& d, const std::optional<std::string>& path) {
    // A missing and an empty path mean the same: the ticket's own target, with no check by
    // below().
    if (!path || path->empty()) return d.target;
    return below(d.target, *path);
}

// Gives both ends inclusive. With size 100, "bytes=10-" becomes 10 to 99 and "bytes=10-500" is cut
// to 10 to 99. A form without a first number, such as "bytes=-5", makes stoull throw and so yields
// nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& text, std::uint64_t size) {
    if (text.rfind("bytes=", 0) != 0) return std::nullopt;
    auto dash = text.find('-', 6);
    if (dash == std::string::npos) return std::nullopt;
    try {
        std::uint64_t first = std::stoull(text.substr(6, dash - 6));
        std::uint64_t last = dash + 1 < text.size() ? std::stoull(text.substr(dash + 1)) : size - 1;
        last = std::min(last, size - 1);
        // An empty file has no valid range. This test also discards the size - 1 computed above,
        // which wraps round when size is 0.
        if (size == 0 || first > last) return std::nullopt;
        return std::make_pair(first, last);
    } catch (...) {
        return std::nullopt;
    }
}

// One unfinished upload. It lives in Uploads::by_id from the create call until finish has renamed
// its part file.
struct Upload {
    std::string id;
    fs::path target;
    fs::path part;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds, as the engine's resume record keeps it
    // Fixed when the upload is created. A later change of the partBytes setting does not move the
    // offsets of an upload already begun, since the part call multiplies by this value.
    std::uint64_t part_bytes = 0;
    // Half-open [start, end) byte ranges. Parts are added through add_range, which keeps them
    // sorted and merged.
    ostrand::ByteRanges held;
};

// The plain sum is right only for ranges that do not overlap, otherwise shared bytes would count
// twice.
std::uint64_t covered(const ostrand::ByteRanges& r) {
    std::uint64_t n = 0;
    for (auto [s, e] : r) n += e - s;
    return n;
}

// Adds [s, e) and merges ranges that overlap or just touch: {0-8} plus 8-16 gives {0-16}. The
// create call relies on this, because it looks for a single range that covers a whole part.
ostrand::ByteRanges add_range(ostrand::ByteRanges r, std::uint64_t s, std::uint64_t e) {
    r.emplace_back(s, e);
    std::sort(r.begin(), r.end());
    ostrand::ByteRanges out;
    for (auto [a, b] : r) {
        if (!out.empty() && a <= out.back().second) out.back().second = std::max(out.back().second, b);
        else out.emplace_back(a, b);
    }
    return out;
}

// mu guards both maps, the uploads in them and next. parts_in_flight is atomic because the part
// call counts itself before it takes the lock.
class Uploads {
public:
    std::mutex mu;
    std::map<std::string, Upload> by_id;
    std::map<std::string, std::string> by_key;  // target + fingerprint -> id
    int next = 1;
    std::atomic<std::uint64_t> parts_in_flight{0};
};

// Text that is not JSON gives a null value instead of an exception, which the create call then
// turns into a 400 through its is_object() test.
json parse_body(const httplib::Request& req) {
    try {
        return json::parse(req.body);
    } catch (...) {
        return json();
    }
}

}  // namespace

void add_ticket_https_endpoints(httplib::Server& server, Store& store, TicketDesk& desk) {
    // Shared ownership: the upload handlers capture this pointer by value, so the table outlives
    // this function.
    auto uploads = std::make_shared<Uploads>();
    // Wraps each handler so that an unknown ticket is answered with 404 before the handler runs.
    // The settings are fetched per request, so a changed state takes effect on the next call.
    auto on = [&](const char* method, const std::string& pattern, auto body) {
        route(server, store, method, kPrefix + pattern,
              [&desk, &store, body](const httplib::Request& req, const Fault* fault) -> Answer {
                  auto d = desk.find(req.get_header_value("x-ostrand-ticket"));
                  if (!d) return error_answer(404, "ticket_unknown", "This ticket is not known here.");
                  return body(req, *d, store.get("ticket_https"), fault);
              });
    };

    on("GET", "content", [](const httplib::Request& req, DeskTicket& d, const json& settings, const Fault* fault) -> Answer {
        auto file = named_file(d, query_param(req, "path"));
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec)) return error_answer(404, "not_found", "no such file");
        const std::uint64_t size = fs::file_size(*file, ec);
        Answer a;
        a.content_type = "application/octet-stream";
        std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
        // The ignore_range fault skips this branch, so the whole file is sent without a
        // Content-Range although a range was asked for.
        if (req.has_header("range") && !(fault && fault->ignore_range)) {
            auto r = parse_range(req.get_header_value("range"), size);
            if (!r) return error_answer(416, "range", "that range is not in the file");
            first = r->first;
            last = r->second;
            // Shifts the bytes really sent. With shift_start 1, a request for 100-199 sends from
            // 101, and the Content-Range below names the shifted bounds unless the fault supplies
            // its own text.
            if (fault) {
                first = static_cast<std::uint64_t>(static_cast<std::int64_t>(first) + fault->shift_start);
                last = std::min(static_cast<std::uint64_t>(static_cast<std::int64_t>(last) + fault->shift_end), size - 1);
            }
            a.status = 206;
            a.headers.emplace_back("Content-Range", fault && fault->content_range
                                                        ? *fault->content_range
                                                        : "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                              "/" + std::to_string(size));
        }
        a.from_file = true;
        a.file_path = file->string();
        a.file_offset = first;
        // Both ends are inclusive, hence the + 1; an empty file needs its own case, or it would
        // claim one byte.
        a.file_length = size == 0 ? 0 : last - first + 1;
        const double rate = settings.is_object() ? settings.value("rate", 0.0) : 0.0;
        if (rate > 0) {
            a.chunk = 64 * 1024;
            // The pause per chunk that yields the wanted rate: at 1048576 bytes per second, a
            // 65536-byte chunk gets 62500 microseconds.
            a.chunk_delay_us = static_cast<std::uint64_t>(1e6 * static_cast<double>(a.chunk) / rate);
        }
        return a;
    });

    on("POST", "uploads", [uploads](const httplib::Request& req, DeskTicket& d, const json& settings, const Fault*) -> Answer {
        json body = parse_body(req);
        if (!body.is_object() || !body.contains("fingerprint") || !body.contains("size"))
            return error_answer(400, "bad_request", "fingerprint and size are needed");
        const std::string fingerprint = body["fingerprint"];
        const std::uint64_t size = body["size"];
        auto target = named_file(d, body.contains("path") ? std::optional<std::string>(body["path"]) : std::nullopt);
        if (!target) return error_answer(400, "bad_path", "that path is not allowed");
        // The digits after the dash are divided by 1000000000 to get whole seconds:
        // "5-1700000000123456789" gives 1700000000. Without a dash the time is 0.
        const auto dash = fingerprint.find('-');
        const std::int64_t mtime =
            dash == std::string::npos ? 0 : static_cast<std::int64_t>(std::stoull(fingerprint.substr(dash + 1)) / 1000000000ull);
        const std::uint64_t part_bytes = settings.is_object() ? settings.value("partBytes", 8ull << 20) : 8ull << 20;
        const std::uint64_t max_in_flight = settings.is_object() ? settings.value("maxInFlight", 8ull) : 8ull;
        // The handoff from the data port: what its session held counts once the session is over
        // (a receiver that hears nothing more ends within its 30 s of sender silence).
        if (d.port) d.port->wait_for_uploads_to_end(std::chrono::seconds(35));

        // Taken only after the wait above, which can last 35 seconds and would otherwise hold up
        // the part and finish calls of every upload.
        std::lock_guard lock(uploads->mu);
        // Repeating the call with the same target and fingerprint finds the running upload again;
        // another fingerprint for the same target starts a new one.
        const std::string key = target->string() + "\n" + fingerprint;
        Upload* u = nullptr;
        if (auto it = uploads->by_key.find(key); it != uploads->by_key.end()) u = &uploads->by_id[it->second];
        if (!u) {
            Upload fresh;
            fresh.id = "up" + std::to_string(uploads->next++);
            fresh.target = *target;
            fresh.part = *ostrand::part_file_name(*target);
            fresh.size = size;
            fresh.mtime = mtime;
            fresh.part_bytes = part_bytes;
            std::error_code ec;
            fs::create_directories(target->parent_path(), ec);
            // What the data port (or an earlier upload) left in the engine's part file counts.
            if (auto st = ostrand::read_resume_record(fresh.part, ostrand::resume_path_of(fresh.part), size, mtime))
                fresh.held = st->ranges;
            else {
                // Without a usable record the old bytes cannot be relied on, so the file is
                // emptied and then stretched to its full size. Parts can then arrive in any order,
                // each written at its own offset.
                int fd = ::open(fresh.part.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd >= 0) {
                    (void)::ftruncate(fd, static_cast<off_t>(size));
                    ::close(fd);
                }
            }
            uploads->by_key[key] = fresh.id;
            // std::move is only a cast here, so fresh.id is still intact when it serves as the map
            // key. The pointer stays valid because std::map does not relocate its elements.
            u = &(uploads->by_id[fresh.id] = std::move(fresh));
        }
        json parts = json::array();
        std::uint64_t received = 0;
        // Rounds up: 20 bytes in parts of 8 give (20 + 7) / 8 = 3 parts, the last covering 16 to
        // 20. An empty file has none.
        const std::uint64_t count = u->part_bytes ? (size + u->part_bytes - 1) / u->part_bytes : 0;
        for (std::uint64_t n = 0; n < count; ++n) {
            const std::uint64_t s = n * u->part_bytes, e = std::min(size, s + u->part_bytes);
            // A part counts only when one held range covers it completely. A partly held part is
            // left out of the answer, so it has to be sent again in full.
            bool have = std::any_of(u->held.begin(), u->held.end(), [&](auto r) { return r.first <= s && r.second >= e; });
            if (have) {
                parts.push_back({{"index", n}, {"received", true}});
                received += e - s;
            }
        }
        return json_answer(200, {{"id", u->id},
                                 {"partBytes", u->part_bytes},
                                 {"parts", parts},
                                 {"received", received},
                                 {"maxInFlight", max_in_flight}});
    });

    on("PUT", R"(uploads/([^/]+)/part/(\d+))",
       [uploads](const httplib::Request& req, DeskTicket&, const json& settings, const Fault*) -> Answer {
           // More parts at once than the upload's view allowed are refused, as a real server would;
           // "partDelayMs" holds each part that long so that parts overlap.
           const std::uint64_t allowed =
               std::max<std::uint64_t>(settings.is_object() ? settings.value("maxInFlight", 8ull) : 8ull, 1);
           const std::uint64_t now_in_flight = ++uploads->parts_in_flight;
           // Undoes the increment on every way out, including the 429 just below, so refused parts
           // do not use up the allowance.
           struct Leave {
               std::atomic<std::uint64_t>& n;
               ~Leave() { --n; }
           } leave{uploads->parts_in_flight};
           if (now_in_flight > allowed) return error_answer(429, "too_many_parts", "more parts at once than allowed");
           if (settings.is_object() && settings.value("partDelayMs", 0) > 0)
               std::this_thread::sleep_for(std::chrono::milliseconds(settings.value("partDelayMs", 0)));
           // Locked after the delay, so that delayed parts really overlap and are counted
           // together; the checks and the writing then run one at a time.
           std::lock_guard lock(uploads->mu);
           auto it = uploads->by_id.find(req.matches[1]);
           if (it == uploads->by_id.end()) return error_answer(404, "upload_unknown", "no such upload");
           Upload& u = it->second;
           const std::uint64_t n = std::stoull(req.matches[2]);
           const std::uint64_t s = n * u.part_bytes;
           if (s >= u.size) return error_answer(400, "bad_part", "no such part");
           const std::uint64_t e = std::min(u.size, s + u.part_bytes);
           // The last part may be shorter: with size 20 and parts of 8, part 2 must have exactly 4
           // bytes, and part 3 was refused above because it starts at 24.
           if (req.body.size() != e - s) return error_answer(400, "bad_length", "the part has the wrong length");
           if (query_param(req, "checksum").value_or("") != blake3_hex(req.body))
               return error_answer(400, "checksum_mismatch", "the part's checksum does not match its bytes");
           int fd = ::open(u.part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
           if (fd < 0) return error_answer(500, "storage", "cannot open the part file");
           // One write call moves at most about 2 GiB, so a whole-file part needs the loop.
           auto w = ostrand::pwrite_all(fd, body_bytes(req), s);
           ::fsync(fd);
           ::close(fd);
           if (!w) return error_answer(500, "storage", "cannot write the part");
           // Reached only after the write succeeded, so neither held nor the resume record written
           // next names a range whose write failed.
           u.held = add_range(u.held, s, e);
           ostrand::ResumeState st{1, u.size, u.mtime, u.held};
           (void)ostrand::write_state_file(ostrand::resume_path_of(u.part), ostrand::write_resume_record(st));
           return json_answer(200, {{"received", true}});
       });

    on("POST", R"(uploads/([^/]+)/finish)",
       [uploads](const httplib::Request& req, DeskTicket&, const json&, const Fault*) -> Answer {
           std::lock_guard lock(uploads->mu);
           auto it = uploads->by_id.find(req.matches[1]);
           if (it == uploads->by_id.end()) return error_answer(404, "upload_unknown", "no such upload");
           Upload& u = it->second;
           if (covered(u.held) != u.size) return error_answer(409, "parts_missing", "parts are still missing");
           const std::string want = parse_body(req).value("checksum", "");
           if (ostrand::hash_file_blake3(u.part, {}).value_or("") != want)
               return error_answer(400, "checksum_mismatch", "the file's checksum does not match");
           std::error_code ec;
           // The record and table entries are dropped only after the rename has worked. If it
           // fails, the upload is still known and finish can be called again.
           fs::rename(u.part, u.target, ec);
           if (ec) return error_answer(500, "storage", "cannot place the file");
           fs::remove(ostrand::resume_path_of(u.part), ec);
           for (auto k = uploads->by_key.begin(); k != uploads->by_key.end();)
               k = k->second == u.id ? uploads->by_key.erase(k) : std::next(k);
           // Must come last: u refers into this entry, and the loop above still compares against
           // u.id.
           uploads->by_id.erase(it);
           return json_answer(200, json::object());
       });

    // A range uploaded beside the data port's upload session: written into the part file that
    // session fills and shared with it; the answer says how far the session holds the file.
    on("PUT", "range", [](const httplib::Request& req, DeskTicket& d, const json&, const Fault*) -> Answer {
        auto not_ready = [] { return error_answer(409, "session_not_ready", "no session receives this file yet"); };
        // A ticket without a data port, or whose session is not in the receiving state, gets the
        // 409.
        if (!d.port || d.port->tail()->state.load() != ostrand::ShareState::Receiving) return not_ready();
        std::uint64_t first = 0, last = 0, size = 0;
        const std::string cr = req.get_header_value("content-range");
        if (std::sscanf(cr.c_str(), "bytes %lu-%lu/%lu", &first, &last, &size) != 3 || first > last || last >= size ||
            req.body.size() != last - first + 1)
            return error_answer(400, "bad_range", "the Content-Range does not describe the body");
        auto part = ostrand::part_file_name(d.target);
        if (!part) return not_ready();
        std::error_code ec;
        const auto part_size = fs::file_size(*part, ec);
        // A part file whose size cannot be read, for example because it does not exist yet, counts
        // as not ready rather than as an error.
        if (ec) return not_ready();
        if (part_size != size) return error_answer(400, "size_mismatch", "the file being received has another size");
        // Through the session's gate: only blocks the session does not hold, into its own file.
        auto w = d.port->tail()->write(first, body_bytes(req));
        if (!w) return error_answer(500, "storage", "cannot write the range");
        // Two levels of result: an empty w is a storage failure, while a false value inside it
        // means the write was not taken, which is answered like a session that is not ready.
        if (!*w) return not_ready();
        d.port->add_tail_range(first, last + 1, size);
        Answer a;
        a.status = 204;
        a.content_type.clear();
        a.headers.emplace_back("x-ostrand-front", std::to_string(d.port->tail()->held_prefix.load()));
        return a;
    });

    // Changes nothing on the server; it confirms the stop for any known ticket.
    on("POST", "stop", [](const httplib::Request&, DeskTicket&, const json&, const Fault*) {
        return json_answer(200, {{"stopped", true}});
    });
}

}  // namespace testserver
