#include "routes.hpp"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace testserver {

namespace {

constexpr std::uint64_t kDefaultChunk = 256 * 1024;
constexpr std::size_t kLoggedBodyBytes = 64 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Answer scripted(const Fault& f) {
    Answer a;
    a.status = *f.status;
    a.body = f.body;
    for (const auto& [k, v] : f.headers) {
        std::string lk = k;
        for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lk == "content-type") a.content_type = v;
        else a.headers.emplace_back(k, v);
    }
    return a;
}

void write_answer(const Answer& a, const std::optional<Fault>& fault, httplib::Response& res) {
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    std::uint64_t length = a.from_file ? a.file_length : a.body.size();
    if (length == 0) {
        res.set_content("", a.content_type);
        return;
    }
    std::uint64_t chunk = fault && fault->chunk ? fault->chunk : a.chunk ? a.chunk : kDefaultChunk;
    std::uint64_t delay_us = fault && fault->chunk_delay_ms ? fault->chunk_delay_ms * 1000 : a.chunk_delay_us;
    std::optional<std::uint64_t> cut = fault ? fault->cut_after : std::nullopt;
    std::optional<std::uint64_t> trickle = fault ? fault->trickle_after : std::nullopt;
    const std::uint64_t trickle_us = fault ? fault->trickle_ms * 1000 : 0;
    // A test plants a link while the client holds this answer half read.
    std::string hold = fault ? fault->hold_until_link : std::string();
    std::uint64_t hold_after = fault ? fault->hold_after : 0;
    auto fd = std::make_shared<int>(-1);
    if (a.from_file) *fd = ::open(a.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    res.set_content_provider(
        static_cast<std::size_t>(length), a.content_type,
        [a, chunk, delay_us, cut, trickle, trickle_us, fd, hold, hold_after](std::size_t offset, std::size_t left,
                                                                             httplib::DataSink& sink) {
            if (cut && offset >= *cut) return false;
            std::size_t n = std::min<std::size_t>(left, chunk);
            if (cut) n = std::min<std::size_t>(n, *cut - offset);
            if (trickle && offset < *trickle) n = std::min<std::size_t>(n, *trickle - offset);
            if (trickle && offset >= *trickle) {
                // A client that gave up has closed the connection: the write below fails and ends this.
                std::this_thread::sleep_for(std::chrono::microseconds(trickle_us));
                n = 1;
            }
            if (!hold.empty() && offset < hold_after) n = std::min<std::size_t>(n, hold_after - offset);
            if (!hold.empty() && offset >= hold_after) {
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                struct stat st {};
                while (!(::lstat(hold.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (delay_us) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            if (!a.from_file) return sink.write(a.body.data() + offset, n);
            std::string buf(n, '\0');
            ssize_t got = ::pread(*fd, buf.data(), n, static_cast<off_t>(a.file_offset + offset));
            if (got <= 0) return false;
            return sink.write(buf.data(), static_cast<std::size_t>(got));
        },
        [fd](bool) {
            if (*fd >= 0) ::close(*fd);
        });
}

}  // namespace

Answer json_answer(int status, const json& body) {
    Answer a;
    a.status = status;
    a.body = body.dump();
    return a;
}

Answer error_answer(int status, const std::string& code, const std::string& message) {
    return json_answer(status, {{"error", {{"code", code}, {"message", message}}}});
}

std::string raw_query(const httplib::Request& req) {
    auto q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::span<const std::uint8_t> body_bytes(const httplib::Request& req) {
    return {reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()};
}

std::optional<std::string> query_param(const httplib::Request& req, const std::string& name) {
    std::string q = raw_query(req);
    std::size_t start = 0;
    while (start <= q.size()) {
        std::size_t end = q.find('&', start);
        if (end == std::string::npos) end = q.size();
        std::string pair = q.substr(start, end - start);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

void route(httplib::Server& server, Store& store, const std::string& method, const std::string& pattern,
           Endpoint endpoint) {
    // `early`: the fault taken before the body was read, when it was read here.
    auto handle = [&store, endpoint](const httplib::Request& req, httplib::Response& res,
                                     std::optional<std::optional<Fault>> early) {
        // The library would cut our answer down to the asked range and set its own Content-Range.
        const_cast<httplib::Request&>(req).ranges.clear();

        RequestFacts facts{req.method, req.path, raw_query(req), {}};
        json headers = json::array();
        for (const auto& [k, v] : req.headers) {
            std::string lk = k;
            for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The library files the connection's addresses among the headers.
            if (lk == "local_addr" || lk == "local_port" || lk == "remote_addr" || lk == "remote_port") continue;
            facts.headers.emplace_back(lk, v);
            headers.push_back({lk, v});
        }
        // Only the head of a body is kept: tests read calls' JSON and the first bytes of content, and
        // every read of the log copies it whole.
        store.record({{"method", req.method}, {"path", req.path}, {"query", facts.query}, {"headers", headers},
                      {"body", req.body.substr(0, kLoggedBodyBytes)}, {"body_size", req.body.size()}});

        std::optional<Fault> fault = early ? std::move(*early) : store.take_fault(facts);
        if (fault && fault->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        if (fault && fault->hold_until_asked &&
            !store.wait_for_requests(req.method, req.path, fault->hold_until_asked, std::chrono::seconds(20))) {
            Answer gone{.status = 410, .content_type = "text/plain", .body = "held too long: the other calls never came"};
            write_answer(gone, std::nullopt, res);
            return;
        }
        if (fault && fault->close) {
            ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
            return;
        }
        Answer a = fault && fault->status ? scripted(*fault) : endpoint(req, fault ? &*fault : nullptr);
        write_answer(a, fault, res);
    };
    auto handler = [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, std::nullopt); };
    // An upload's body is read here rather than by the library, so that a fault can take it slowly:
    // after `trickle_after` bytes, one read (of at most the library's 4 KiB) each `trickle_ms`.
    auto reading = [&store, handle](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& content) {
        RequestFacts facts{req.method, req.path, raw_query(req), {}};
        for (const auto& [k, v] : req.headers) {
            std::string lk = k;
            for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            facts.headers.emplace_back(lk, v);
        }
        std::optional<Fault> fault = store.take_fault(facts);
        std::string body;
        content([&](const char* data, std::size_t n) {
            if (fault && fault->trickle_after && body.size() >= *fault->trickle_after)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault->trickle_ms));
            body.append(data, n);
            return true;
        });
        const_cast<httplib::Request&>(req).body = std::move(body);
        handle(req, res, std::optional<std::optional<Fault>>(std::move(fault)));
    };
    if (method == "GET") server.Get(pattern, handler);
    else if (method == "POST") server.Post(pattern, handler);
    else if (method == "PUT") server.Put(pattern, reading);
    else if (method == "DELETE") server.Delete(pattern, handler);
}

void add_fallback_endpoints(httplib::Server& server, Store& store) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
        route(server, store, method, ".*", [](const httplib::Request&, const Fault*) {
            return error_answer(404, "not_found", "no such endpoint");
        });
}

}  // namespace testserver
