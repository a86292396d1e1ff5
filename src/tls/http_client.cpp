#include "tls/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "platform/text.hpp"
#include "platform/trace.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/https_proxy.hpp"
#include "tls/tls_config.hpp"
#include "tls/transport_words.hpp"

namespace ostrand {

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Body bytes held ahead of the reader before the transfer pauses.
constexpr std::size_t kAheadLimit = 4 * 1024 * 1024;
constexpr std::size_t kIdleTransfers = 32;
// How long a wait lasts at most while a request's cancel flag may be set.
constexpr milliseconds kCancelLook{50};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string seconds_text(milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return fmt::format("{:.3f} s", static_cast<double>(d.count()) / 1000.0);
}

// "less than 1 KiB/s arrived for 60 s (too slow)", `how` being "arrived" or "went out".
std::string too_slow_text(const LowSpeedLimit& low, std::string_view how) {
    const std::uint64_t rate = low.bytes_per_second;
    std::string floor = rate % 1024 == 0 ? fmt::format("{} KiB/s", rate / 1024) : fmt::format("{} bytes/s", rate);
    return fmt::format("less than {} {} for {} (too slow)", floor, how, seconds_text(low.stretch));
}

}  // namespace

// One connection's worth of libcurl state, reused request after request.
struct HttpTransfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* header_list = nullptr;
    TlsPeer peer;
    TlsPeer proxy_peer;  // an https:// proxy's, checked whether or not the client is insecure
    bool insecure = false;

    // Head of the answer being received.
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;
    bool head_done = false;

    // Body: bytes go straight into the reader's buffer while it waits, else into `ahead`.
    std::span<std::uint8_t> sink;
    std::size_t sink_filled = 0;
    std::string ahead;
    std::size_t ahead_pos = 0;
    bool paused = false;

    // The streamed body of the request under way, kept as long as the transfer may still ask for it.
    std::shared_ptr<BodyStream> body_stream;
    std::uint64_t body_sent = 0;
    bool body_failed = false;

    bool added = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    steady::time_point last_activity;

    // The floor-rate watch: body bytes moved either way, the stretch being measured and what had
    // moved at its start, and when the caller last took the transfer back.
    std::uint64_t moved = 0;
    std::optional<steady::time_point> stretch_start;
    std::uint64_t stretch_moved = 0;
    std::optional<steady::time_point> left_drive;

    HttpTransfer() {
        multi = curl_multi_init();
        easy = curl_easy_init();
    }
    ~HttpTransfer() {
        detach();
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (header_list) curl_slist_free_all(header_list);
    }

    void detach() {
        if (added) curl_multi_remove_handle(multi, easy);
        added = false;
    }

    void reset_answer() {
        status = 0;
        headers.clear();
        head_done = false;
        sink = {};
        sink_filled = 0;
        ahead.clear();
        ahead_pos = 0;
        paused = false;
        done = false;
        result = CURLE_OK;
        errbuf[0] = '\0';
        moved = 0;
        stretch_start.reset();
        left_drive.reset();
    }

    std::size_t ahead_size() const { return ahead.size() - ahead_pos; }

    static std::size_t on_read(char* data, std::size_t size, std::size_t n, void* p) {
        auto* t = static_cast<HttpTransfer*>(p);
        if (!t->body_stream) return 0;
        std::uint64_t left = t->body_stream->size - t->body_sent;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, left));
        if (want == 0) return 0;
        auto got = t->body_stream->read(t->body_sent, std::span(reinterpret_cast<std::uint8_t*>(data), want));
        // A body that cannot be read whole must not reach the server shortened.
        if (!got || *got == 0 || *got > want) {
            t->body_failed = true;
            return CURL_READFUNC_ABORT;
        }
        t->body_sent += *got;
        t->moved += *got;
        t->last_activity = steady::now();
        return *got;
    }

    // The library goes back to the body's start when it sends the request again on a fresh
    // connection.
    static int on_seek(void* p, curl_off_t offset, int origin) {
        auto* t = static_cast<HttpTransfer*>(p);
        if (!t->body_stream || origin != SEEK_SET || offset < 0 ||
            static_cast<std::uint64_t>(offset) > t->body_stream->size)
            return CURL_SEEKFUNC_CANTSEEK;
        t->body_sent = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
        auto* t = static_cast<HttpTransfer*>(p);
        std::size_t len = size * n;
        std::string_view line(data, len);
        t->last_activity = steady::now();
        if (line.starts_with("HTTP/")) {
            t->headers.clear();
            t->status = 0;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                unsigned v = 0;
                for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    v = v * 10 + static_cast<unsigned>(line[i] - '0');
                t->status = static_cast<std::uint16_t>(std::min(v, 999u));
            }
            return len;
        }
        std::string_view content = trim(line);
        if (content.empty()) {
            // The end of a head; an interim (1xx) head is followed by another.
            if (t->status >= 200) t->head_done = true;
            return len;
        }
        auto colon = content.find(':');
        if (colon != std::string_view::npos)
            t->headers.push_back({lower_ascii(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
        return len;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
        auto* t = static_cast<HttpTransfer*>(p);
        std::size_t len = size * n;
        std::size_t room = t->sink.size() - t->sink_filled;
        if (room == 0 && t->ahead_size() >= kAheadLimit) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->last_activity = steady::now();
        t->moved += len;
        std::size_t direct = std::min(room, len);
        if (direct > 0) {
            std::memcpy(t->sink.data() + t->sink_filled, data, direct);
            t->sink_filled += direct;
        }
        if (direct < len) {
            if (t->ahead_pos > 0 && t->ahead_pos == t->ahead.size()) {
                t->ahead.clear();
                t->ahead_pos = 0;
            }
            t->ahead.append(data + direct, len - direct);
        }
        return len;
    }

    // The HTTPS library calls this for the handshake with an https:// proxy as well as for the
    // server's, without saying which. Its own certificate check is on for the server's handshake
    // unless the client is insecure, and the opposite way round for the proxy's (HttpClient::send),
    // and the context it hands over is already set up so: that tells the two apart.
    static CURLcode on_ssl_ctx(CURL*, void* ctx, void* p) {
        auto* t = static_cast<HttpTransfer*>(p);
        auto* c = static_cast<SSL_CTX*>(ctx);
        bool library_checks = (SSL_CTX_get_verify_mode(c) & SSL_VERIFY_PEER) != 0;
        bool proxy = library_checks == t->insecure;
        if (proxy && !t->proxy_peer.config) return CURLE_SSL_CONNECT_ERROR;  // no https:// proxy this client named
        const TlsPeer* peer = proxy ? &t->proxy_peer : t->insecure ? nullptr : &t->peer;
        return prepare_client_context(c, peer) ? CURLE_OK : CURLE_SSL_CIPHER;
    }

    enum class Drive { Ready, Done, TimedOut, TooSlow, Cancelled };

    // Whether the body has stayed below the floor for a whole stretch; starts the next stretch when
    // one ended above it. Nothing is measured while `moving` is false.
    bool below_floor(const std::optional<LowSpeedLimit>& low, bool moving, steady::time_point now) {
        if (!low || !moving) {
            stretch_start.reset();
            return false;
        }
        if (!stretch_start || now - *stretch_start >= low->stretch) {
            const auto floor = low->bytes_per_second * static_cast<std::uint64_t>(low->stretch.count()) / 1000;
            if (stretch_start && moved - stretch_moved < floor) return true;
            stretch_start = now;
            stretch_moved = moved;
        }
        return false;
    }

    // Moves the transfer on until `ready()` holds, it ends, a limit passes or `cancel` is set;
    // once `partial()` holds, also as soon as nothing more is at hand. The floor rate is watched
    // while `moving()` holds, on the time spent in here alone.
    template <class Ready, class Partial, class Moving>
    Drive drive(Ready ready, Partial partial, std::optional<steady::time_point> deadline,
                std::optional<milliseconds> idle, const std::optional<LowSpeedLimit>& low, Moving moving,
                const std::atomic<bool>* cancel) {
        if (stretch_start && left_drive) *stretch_start += steady::now() - *left_drive;
        const Drive d = drive_on(ready, partial, deadline, idle, low, moving, cancel);
        left_drive = steady::now();
        return d;
    }

    template <class Ready, class Partial, class Moving>
    Drive drive_on(Ready ready, Partial partial, std::optional<steady::time_point> deadline,
                   std::optional<milliseconds> idle, const std::optional<LowSpeedLimit>& low, Moving moving,
                   const std::atomic<bool>* cancel) {
        for (;;) {
            if (cancel && cancel->load()) return Drive::Cancelled;
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
                    done = true;
                    result = m->data.result;
                }
            }
            if (ready()) return Drive::Ready;
            if (done) return Drive::Done;
            if (below_floor(low, moving(), steady::now())) return Drive::TooSlow;
            if (partial()) {
                int events = 0;
                curl_multi_poll(multi, nullptr, 0, 0, &events);
                if (events == 0) return Drive::Ready;
                continue;
            }
            auto now = steady::now();
            // A cancel flag is looked at between waits: they are short while one may come.
            auto wait = cancel ? kCancelLook : milliseconds(1000);
            if (deadline) {
                if (now >= *deadline) return Drive::TimedOut;
                wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline - now));
            }
            if (idle) {
                auto quiet_until = last_activity + *idle;
                if (now >= quiet_until) return Drive::TimedOut;
                wait = std::min(wait, std::chrono::ceil<milliseconds>(quiet_until - now));
            }
            if (stretch_start)
                wait = std::min(wait, std::chrono::ceil<milliseconds>(*stretch_start + low->stretch - now));
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 1)), nullptr);
        }
    }

    // Why the transfer ended, in our words.
    std::string curl_text() const { return transport_words(result, errbuf, peer.refused, os_errno()); }

    // Why a handshake failed, the verifier's own reason first when it refused the certificate
    // (`refused`): the library loses it inside an https:// proxy's tunnel.
    std::string handshake_text(int refused) const { return transport_words(result, errbuf, refused, os_errno()); }

    // The system's error of the last failed connection, 0 when none.
    int os_errno() const {
        long err = 0;
        if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
        return static_cast<int>(err);
    }
};

struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<HttpTransfer>> idle;
};

bool valid_header_value(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpSettings settings) {
    if (!valid_header_value(settings.user_agent))
        return fail("the user agent holds a character that a header value cannot hold");
    init_curl_once();
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

std::unique_ptr<HttpTransfer> HttpClient::take_transfer() const {
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->idle.empty()) {
            auto t = std::move(pool_->idle.back());
            pool_->idle.pop_back();
            return t;
        }
    }
    auto t = std::make_unique<HttpTransfer>();
    if (!t->multi || !t->easy) return nullptr;
    return t;
}

void HttpClient::give_back(std::unique_ptr<HttpTransfer> t) const {
    if (!t) return;
    // An answer left half read leaves its connection in no state to carry another request.
    bool reusable = t->done && t->result == CURLE_OK;
    t->detach();
    t->body_stream.reset();
    if (!reusable) return;
    std::lock_guard lock(pool_->mutex);
    if (pool_->idle.size() < kIdleTransfers) pool_->idle.push_back(std::move(t));
}

namespace {

// The library's receive buffer: large answers come in few, large pieces.
constexpr long kReceiveBuffer = 512L * 1024L;

// Why a header of the request cannot be sent, if one cannot. A value may be a key: it is never
// repeated in the text.
std::optional<std::string> unsendable_header(const std::vector<HttpHeader>& headers) {
    for (const auto& h : headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), token_char))
            return "a request header has a name that cannot be sent";
        if (!valid_header_value(h.value))
            return "the request header " + h.name + " holds a character that a header value cannot hold";
    }
    return std::nullopt;
}

// The URL's host as the library reads it; empty when it cannot.
std::string url_host(const std::string& url) {
    std::string host;
    CURLU* u = curl_url();
    char* h = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
        host = h;
    }
    if (h) curl_free(h);
    if (u) curl_url_cleanup(u);
    return host;
}

// The connection's settings, the same for every request of a client: HTTPS only and never a
// redirect, this program's own trust for the server and for an https:// proxy.
void set_connection_options(HttpTransfer& t, const HttpSettings& settings, const std::optional<HttpsProxy>& proxy) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // Behind a proxy (https_proxy, ALL_PROXY) the proxy's answer to CONNECT is no answer of the
    // server's: only the server's head may reach on_header.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &HttpTransfer::on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    // The trust is this program's own: nothing from libcurl's default bundle.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, settings.insecure ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, settings.insecure ? 0L : 2L);
    // "" keeps the library from finding a proxy of its own in the environment (no_proxy still
    // applies). An https:// proxy's certificate is judged by the program's verifier against the
    // proxy's own name, with the same trust, even for an insecure client (on_ssl_ctx); the
    // library's own check of it is the opposite of the server's, and never looks at the name.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, settings.insecure ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    if (settings.connect_timeout)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
}

// The request itself: its headers, method and body.
void set_request_options(HttpTransfer& t, const HttpRequest& request) {
    CURL* e = t.easy;
    if (t.header_list) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    // No "Expect: 100-continue" wait before a body.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& h : request.headers)
        t.header_list = curl_slist_append(t.header_list, (h.name + ": " + h.value).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || request.body) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    t.body_stream = request.body_stream;
    t.body_sent = 0;
    t.body_failed = false;
    if (request.body_stream) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_stream->size));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpTransfer::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &HttpTransfer::on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    } else if (request.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }
}

// Why a request ended before its answer's head, for the failure text.
struct NoAnswer {
    std::string why;
    bool timed_out = false;
    bool proxy_refused = false;
    bool certificate = false;  // the server's certificate was refused
};

// "its certificate has expired" said of a certificate already named: "it has expired".
std::string about_it(std::string words) {
    constexpr std::string_view its = "its certificate ";
    return words.starts_with(its) ? "it " + words.substr(its.size()) : words;
}

NoAnswer no_answer(HttpTransfer& t, const std::optional<HttpsProxy>& proxy) {
    if (t.proxy_peer.refused != X509_V_OK)
        return {.why = "the proxy " + proxy->label + "'s certificate could not be verified (" +
                       about_it(t.handshake_text(t.proxy_peer.refused)) +
                       "). If your company's proxy has a certificate from an authority of its own, add that "
                       "authority's certificate with --ca-file.",
                .proxy_refused = true};
    // A proxy that turned the tunnel down answered itself; the server was never reached.
    long connect_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (proxy && connect_code == 407)
        return {.why = "the proxy " + proxy->label + " asks for a login (it answered 407 Proxy Authentication "
                       "Required). Give the proxy's user name and password in https_proxy "
                       "(https://USER:PASSWORD@HOST:PORT), or ask its administrator for them.",
                .proxy_refused = true};
    if (proxy && connect_code >= 300 && connect_code <= 499)
        return {.why = "the proxy " + proxy->label + " refused to connect to the server (it answered " +
                       std::to_string(connect_code) + "). Check the proxy settings (https_proxy), or ask the proxy's "
                       "administrator to let the server through.",
                .proxy_refused = true};
    // One that could not reach the server may pass, as the server's own silence does.
    if (proxy && connect_code >= 500)
        return {.why = "the proxy " + proxy->label + " could not connect to the server (it answered " +
                       std::to_string(connect_code) + ")"};
    std::string text = t.body_failed ? std::string("the body being sent could not be read whole")
                                     : t.handshake_text(t.peer.refused);
    return {.why = std::move(text),
            .timed_out = t.result == CURLE_OPERATION_TIMEDOUT,
            .certificate = !t.body_failed && certificate_failure(t.result, t.peer.refused)};
}

// Why a request is not sent at all: a header that cannot travel, or an address that is not HTTPS.
std::optional<std::string> unsent_reason(const HttpRequest& request) {
    if (auto why = unsendable_header(request.headers)) return why;
    if (!request.url.starts_with("https://"))
        return "it is not an https:// address, and this program speaks only HTTPS to a server, so that nothing "
               "travels unprotected";
    return std::nullopt;
}

// The transfer made ready for this request: whose certificates it checks and the library's options.
// Gives the proxy, named to the library here rather than found by it, so that the name its
// certificate is held to is that of the proxy the library connects to.
std::optional<HttpsProxy> prepare_transfer(HttpTransfer& t, const HttpRequest& request, const HttpSettings& settings,
                                           const std::string& host) {
    t.reset_answer();
    t.insecure = settings.insecure;
    t.peer = TlsPeer{};
    t.peer.host = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    if (!settings.insecure) t.peer.config = build_tls_config();
    auto proxy = https_proxy_from_environment();
    t.proxy_peer = TlsPeer{};
    if (proxy && proxy->tls) t.proxy_peer = TlsPeer{build_tls_config(), proxy->host};

    curl_easy_reset(t.easy);
    curl_easy_setopt(t.easy, CURLOPT_URL, request.url.c_str());
    set_connection_options(t, settings, proxy);
    set_request_options(t, request);
    return proxy;
}

// Runs the request until the answer's head is in; what went wrong when it is not, with the
// transfer taken off the library's list.
std::optional<NoAnswer> await_head(HttpTransfer& t, const HttpRequest& request, const HttpSettings& settings,
                                   std::optional<milliseconds> limit, const std::optional<HttpsProxy>& proxy) {
    auto start = steady::now();
    std::optional<steady::time_point> deadline;
    if (limit) deadline = start + *limit;
    t.last_activity = start;
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK)
        return NoAnswer{.why = "the HTTPS library could not start a request"};
    t.added = true;

    // Only a streamed body is watched for its rate: the server's thinking after it is not.
    auto got = t.drive([&] { return t.head_done; }, [] { return false; }, deadline, settings.idle_timeout,
                       settings.low_speed,
                       [&] { return t.body_stream && !t.head_done && t.body_sent < t.body_stream->size; },
                       request.cancel);
    if (got == HttpTransfer::Drive::Cancelled) {
        t.detach();
        return NoAnswer{.why = "stopped before the answer came"};
    }
    if (got == HttpTransfer::Drive::TimedOut) {
        bool idle = !deadline || steady::now() < *deadline;
        t.detach();
        if (idle)
            return NoAnswer{.why = "nothing arrived for " + seconds_text(*settings.idle_timeout) + " (timed out)",
                            .timed_out = true};
        return NoAnswer{.why = "no answer within " + seconds_text(*limit) + " (timed out)", .timed_out = true};
    }
    if (got == HttpTransfer::Drive::TooSlow) {
        t.detach();
        return NoAnswer{.why = "the body being sent broke off: " + too_slow_text(*settings.low_speed, "went out")};
    }
    if (!t.head_done) {
        NoAnswer n = no_answer(t, proxy);
        t.detach();
        return n;
    }
    return std::nullopt;
}

}  // namespace

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    const std::string& shown = request.shown_url.empty() ? request.url : request.shown_url;
    auto failure = [&](NoAnswer n, bool lasting = false) {
        return std::unexpected(HttpFailure{.text = "request to " + shown + " failed: " + std::move(n.why),
                                           .timed_out = n.timed_out,
                                           .proxy_refused = n.proxy_refused,
                                           .lasting = lasting,
                                           .certificate = n.certificate});
    };
    if (auto why = unsent_reason(request)) return failure({.why = std::move(*why)}, true);
    const std::string host = url_host(request.url);

    auto t = take_transfer();
    if (!t) return failure({.why = "the HTTPS library could not start a request"});
    const auto proxy = prepare_transfer(*t, request, settings_, host);

    trace("https {} {}", request.method, shown);
    auto limit = request.timeout ? request.timeout : settings_.timeout;
    if (auto n = await_head(*t, request, settings_, limit, proxy)) return failure(std::move(*n));

    HttpResponse r;
    r.client_ = shared_from_this();
    r.status_ = t->status;
    r.headers_ = t->headers;
    r.shown_url_ = shown;
    r.host_ = host;
    r.timeout_ = limit;
    r.cancel_ = request.cancel;
    r.transfer_ = std::move(t);
    trace("https {} {}", r.status_, shown);
    return r;
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this != &o) {
        if (client_ && transfer_) client_->give_back(std::move(transfer_));
        client_ = std::move(o.client_);
        transfer_ = std::move(o.transfer_);
        status_ = o.status_;
        headers_ = std::move(o.headers_);
        shown_url_ = std::move(o.shown_url_);
        host_ = std::move(o.host_);
        timeout_ = o.timeout_;
        body_deadline_ = o.body_deadline_;
        cancel_ = o.cancel_;
        reading_ = o.reading_;
    }
    return *this;
}
HttpResponse::~HttpResponse() {
    if (client_ && transfer_) client_->give_back(std::move(transfer_));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string key = lower_ascii(name);
    for (const auto& h : headers_)
        if (h.name == key) return h.value;
    return std::nullopt;
}

Result<std::size_t> HttpResponse::read(std::span<std::uint8_t> buf) {
    if (!transfer_) return std::size_t{0};
    HttpTransfer& t = *transfer_;
    if (buf.empty()) return std::size_t{0};
    if (!body_deadline_ && timeout_) body_deadline_ = std::chrono::steady_clock::now() + *timeout_;
    if (!reading_) {
        // The body's stretches start at its first read, not while the request went out.
        reading_ = true;
        t.stretch_start.reset();
        t.left_drive.reset();
    }

    if (t.ahead_size() > 0) {
        std::size_t n = std::min(buf.size(), t.ahead_size());
        std::memcpy(buf.data(), t.ahead.data() + t.ahead_pos, n);
        t.ahead_pos += n;
        return n;
    }
    if (t.done) {
        if (t.result != CURLE_OK) return fail(fmt::format("the answer from {} stopped short: {}", shown_url_, t.curl_text()), Retry::Again);
        return std::size_t{0};
    }
    t.sink = buf;
    t.sink_filled = 0;
    if (t.paused) {
        t.paused = false;
        t.last_activity = std::chrono::steady_clock::now();
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    // The reader's buffer fills as far as the bytes at hand go: fewer, larger pieces.
    const auto& low = client_->settings().low_speed;
    auto got = t.drive([&] { return t.sink_filled == t.sink.size() || t.ahead_size() > 0; },
                       [&] { return t.sink_filled > 0; }, body_deadline_, client_->settings().idle_timeout, low,
                       [] { return true; }, cancel_);
    std::size_t n = t.sink_filled;
    t.sink = {};
    t.sink_filled = 0;
    if (got == HttpTransfer::Drive::Cancelled) {
        // The rest of the body is not wanted: the connection goes rather than being read to its end.
        t.detach();
        t.done = true;
        t.result = CURLE_ABORTED_BY_CALLBACK;
        return failf("the answer from {} was not read to its end: stopped", shown_url_);
    }
    if (got == HttpTransfer::Drive::TooSlow) {
        t.detach();
        t.done = true;
        t.result = CURLE_OPERATION_TIMEDOUT;
        return fail(fmt::format("the answer from {} stopped short: {}", shown_url_, too_slow_text(*low, "arrived")),
                    Retry::Again);
    }
    if (n > 0) return n;
    if (got == HttpTransfer::Drive::TimedOut) {
        t.detach();
        t.done = true;
        t.result = CURLE_OPERATION_TIMEDOUT;
        return fail(fmt::format("the answer from {} stopped short: nothing arrived in time (timed out)", shown_url_),
                    Retry::Again);
    }
    if (t.ahead_size() > 0) return read(buf);
    if (t.result != CURLE_OK) return fail(fmt::format("the answer from {} stopped short: {}", shown_url_, t.curl_text()), Retry::Again);
    return std::size_t{0};
}

Result<std::string> HttpResponse::read_all(std::size_t limit) {
    std::string out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        std::size_t n = OST_TRY(read(buf));
        if (n == 0) return out;
        if (out.size() + n > limit) return failf("the answer from {} is larger than {} bytes", shown_url_, limit);
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
}

void release_thread_tls_state() { OPENSSL_thread_stop(); }

}  // namespace ostrand
