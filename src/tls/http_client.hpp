#pragma once
// The blocking HTTPS client that every call to an Ostrand Server goes through. A request returns
// once the answer's head has arrived; its body is then read in pieces by the caller. Only https is
// spoken and redirects are never followed, so credentials never travel in the clear or to another
// origin. Trust is the program's own (tls_config.hpp) unless the client is insecure. The proxy
// variables apply as the HTTPS library reads them (https_proxy.hpp, and no_proxy); a proxy only
// carries the TLS connection and its own answer is never taken for the server's. An https://
// proxy is held to its own name with the same trust, insecure client or not.
//
// Limits, all client settings: the connect time-out; the request time-out, which bounds sending and
// the arrival of the head, and bounds reading the body once more from the first read; a silence
// limit, after which an answer that sends nothing counts as broken off; and a floor rate, below
// which a body that moves at all, sent or received, counts as broken off once it has stayed there
// for a stretch. Limits run on real time; the time a caller keeps the body waiting for its own
// reads does not count against the floor.
//
// A client is shared by several threads; each request uses a connection of its own, kept for later
// requests to the same server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace ostrand {

// A body that brings fewer than `bytes_per_second` x `stretch` bytes within a stretch, while this
// program waits on it, counts as broken off: a trickle never holds a transfer for ever, where a
// silence limit alone would let one byte a second through.
struct LowSpeedLimit {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds stretch{0};
};

// Below 1 KiB/s a 32 MiB piece would take over nine hours; a 2G link of 100 kbit/s still gives
// each of eight connections half again as much. A minute lets a congested path and a server's
// garbage collection pass without ending a try.
inline constexpr LowSpeedLimit kDefaultLowSpeed{1024, std::chrono::seconds(60)};

struct HttpSettings {
    std::string user_agent;
    std::optional<std::chrono::milliseconds> connect_timeout;  // none: the library's own
    std::optional<std::chrono::milliseconds> timeout;          // none: no limit
    std::optional<std::chrono::milliseconds> idle_timeout;     // none: no limit
    std::optional<LowSpeedLimit> low_speed = kDefaultLowSpeed; // none: no floor
    bool insecure = false;  // any server certificate is accepted (still TLS 1.2 or 1.3)
};

struct HttpHeader {
    std::string name;  // lower case in answers
    std::string value;
};

// A request body read in pieces as it is sent, straight into the client's send buffer, so a large
// body never sits in memory whole. `read` fills up to the span's size with the body's bytes from
// offset `at` and returns how many it gave; it must give exactly `size` bytes in all, and fails the
// request by returning an error. Reads name their offset, so that the body can be sent again from
// its start (a request sent twice, or a connection found dead once the body began).
struct BodyStream {
    std::uint64_t size = 0;
    std::function<Result<std::size_t>(std::uint64_t at, std::span<std::uint8_t>)> read;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // The address as errors and OSTRAND_DEBUG traces show it (a link's token left out); empty: url.
    std::string shown_url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    std::shared_ptr<BodyStream> body_stream;  // instead of `body`
    std::optional<std::chrono::milliseconds> timeout;  // instead of the client's
    // Once this is set, waiting for the head or for more of the body ends at once and the
    // connection is dropped: a caller told to stop never sits out a slow server's time-outs.
    const std::atomic<bool>* cancel = nullptr;
};

// A request that got no answer (connecting, the TLS handshake, sending, or waiting for the head
// failed). `text` is the client's description followed by its causes, joined by ": ".
struct HttpFailure {
    std::string text;
    bool timed_out = false;
    // The https:// proxy's certificate was refused, not the server's: `text` names the proxy.
    bool proxy_refused = false;
    // No new try can change it (an address that is not https://).
    bool lasting = false;
    // The server's certificate was refused: `text` says why.
    bool certificate = false;
    Error error() const { return Error::msg(text); }
};

class HttpClient;
struct HttpTransfer;

class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    std::uint16_t status() const { return status_; }
    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
    const std::vector<HttpHeader>& headers() const { return headers_; }
    const std::string& shown_url() const { return shown_url_; }
    // The host as the address writes it ("example.org", "[::1]").
    const std::string& host() const { return host_; }

    // Up to buf.size() bytes of the body; 0 at its end.
    Result<std::size_t> read(std::span<std::uint8_t> buf);
    // The rest of the body; more than `limit` bytes fails.
    Result<std::string> read_all(std::size_t limit = 64 * 1024 * 1024);

private:
    friend class HttpClient;
    HttpResponse() = default;

    std::shared_ptr<const HttpClient> client_;
    std::unique_ptr<HttpTransfer> transfer_;
    std::uint16_t status_ = 0;
    std::vector<HttpHeader> headers_;
    std::string shown_url_;
    std::string host_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::chrono::steady_clock::time_point> body_deadline_;
    const std::atomic<bool>* cancel_ = nullptr;
    bool reading_ = false;  // the body's first read has come
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Fails when a setting cannot be used (a user agent that is no valid header value).
    static Result<std::shared_ptr<HttpClient>> create(HttpSettings settings);
    ~HttpClient();

    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

    const HttpSettings& settings() const { return settings_; }

private:
    friend class HttpResponse;
    explicit HttpClient(HttpSettings settings);
    // Connections are kept between requests inside the transfers that own them.
    std::unique_ptr<HttpTransfer> take_transfer() const;
    void give_back(std::unique_ptr<HttpTransfer> t) const;

    HttpSettings settings_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// A header value that a request may carry: no byte below 0x20 other than tab, and no 0x7F.
bool valid_header_value(std::string_view value);

// Frees the TLS library's state of the calling thread now rather than at its exit: for a thread
// whose caller may end the program as soon as it has the thread's answer.
void release_thread_tls_state();

}  // namespace ostrand
