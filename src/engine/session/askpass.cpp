/*
 * Answers ssh's prompts over a loopback TCP socket. start_askpass_server binds the socket and
 * starts one thread, which gathers requests in askpass_service, checks their token and answers
 * from the stored password, a remembered answer or the console. ask_password_service is the asking
 * side: it sends a token line and a prompt line, then reads one line back, and a connection closed
 * without a line means no answer. Tokens, counts and remembered answers share AskpassState under
 * its mutex, which stays held while a console prompt is open.
 */
#include "engine/session/askpass.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/pty.hpp"
#include "platform/random.hpp"
#include "platform/tcp.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "platform/time_units.hpp"
#include "proto/hex.hpp"
#include "proto/peer_text.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// The order decides mixed texts: one with both "passphrase" and "password" is a Passphrase, and
// "yes/no" beats both, so a question is not answered with a stored password.
PromptKind classify_prompt(std::string_view prompt) {
    std::string lower = lower_ascii(prompt);
    if (lower.find("yes/no") != std::string::npos) return PromptKind::Question;
    if (lower.find("passphrase") != std::string::npos) return PromptKind::Passphrase;
    if (lower.find("password") != std::string::npos) return PromptKind::Password;
    return PromptKind::Other;
}

Result<LockedSecret> prompt_console(std::string_view prompt, std::stop_token stop) {
    PromptKind kind = classify_prompt(prompt);
    {
        // The SSH server writes some prompts itself (keyboard-interactive).
        const std::string shown = clean_peer_lines(prompt);
        // Held for the writing alone, so other output is not blocked while the user types.
        std::lock_guard lk(stderr_lock());
        if (std::fwrite(shown.data(), 1, shown.size(), stderr) != shown.size() || std::fflush(stderr) != 0)
            return fail(Error::os(errno ? errno : EIO));
    }
    auto tty = open_console();
    if (!tty || ::isatty(tty->fd()) != 1) return fail("no console for the SSH prompt");
    // Declared after `tty`, so it is destroyed first, while the descriptor is still open.
    EchoOff echo;
    // A prompt of kind Other is hidden too, since what it asks for may be secret.
    bool echo_off = kind != PromptKind::Question;
    if (echo_off && !echo.engage(tty->fd())) return fail("could not turn off console echo");
    LockedSecret answer;
    // The line is read straight into the secret's own buffer, so no plain copy is left behind
    // here; the size is set once the length is known.
    auto n = read_console_line(tty->fd(), answer.buffer(), stop);
    if (!n) return fail(std::move(n).error().context("could not read the answer to the SSH prompt"));
    answer.set_size(*n);
    // With echo off the user's Enter did not show, so the line is ended here.
    if (echo_off) write_stderr("\n");
    return answer;
}

namespace {

// Every byte is compared even after a difference, so the time tells nothing about where two
// strings of equal length differ. A difference in length returns at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool token_known(const AskpassState& st, std::string_view token) {
    bool found = false;
    // The comparison stands left of `||`, so it runs for each token even after a match; swapped,
    // the loop would stop comparing at the first hit.
    for (const auto& t : st.tokens) found = constant_time_equal(t, token) || found;
    return found;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A request is the token and the prompt lines, 2048 bytes at most for both.
constexpr std::size_t kRequestMax = 2048;
// From its connection to its last byte: a helper writes its request at once, and a connection
// that trickles it is dropped at this limit without holding up the others.
constexpr Duration kRequestTime = 2 * kSec;
// Without a wake-up, the stop is looked at this often.
constexpr Duration kStopLook = 100 * kMs;
// Connections read side by side; beyond this many, the oldest is dropped.
constexpr std::size_t kPendingMax = 32;

// Two newlines end a request; a full buffer ends it as well, so a sender without newlines cannot
// make it grow.
bool request_complete(std::string_view buf) {
    return buf.size() >= kRequestMax || std::ranges::count(buf, '\n') >= 2;
}

// "abc\nPassword: \n" gives the token "abc" and the prompt "Password: ", whose trailing space
// stays. Without a newline the whole buffer is the token and the prompt is empty. Text that is not
// UTF-8 gives nothing.
std::optional<std::pair<std::string, std::string>> parse_request(std::string_view buf) {
    std::size_t first_end = buf.find('\n');
    std::string token(buf.substr(0, first_end));
    std::string prompt;
    if (first_end != std::string::npos) {
        std::size_t second_end = buf.find('\n', first_end + 1);
        prompt = buf.substr(first_end + 1, second_end == std::string::npos ? std::string::npos
                                                                            : second_end - first_end - 1);
    }
    if (!valid_utf8(token) || !valid_utf8(prompt)) return std::nullopt;
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\r' ||
                              token.back() == '\n' || token.back() == '\v' || token.back() == '\f'))
        token.pop_back();
    while (!prompt.empty() && (prompt.back() == '\r' || prompt.back() == '\n')) prompt.pop_back();
    return std::pair{std::move(token), std::move(prompt)};
}

using Answer = std::shared_ptr<const LockedSecret>;

Answer shared(LockedSecret s) { return std::make_shared<const LockedSecret>(std::move(s)); }

// The source's own buffer when the copy's check read it; else read now.
Result<Answer> stored_password(const PasswordSource& src) {
    // Shares the buffer instead of copying the secret.
    if (src.secret) return src.secret;
    if (src.kind == PasswordSource::Kind::File) return shared(OST_TRY(read_password_file(src.name)));
    const char* v = std::getenv(src.name.c_str());
    if (v == nullptr)
        return fail(Error::msg("environment variable not found")
                        .context(fmt::format("the environment variable {} is not set", src.name)));
    std::string_view value(v);
    if (!valid_utf8(value))
        return fail(Error::msg("environment variable was not valid unicode")
                        .context(fmt::format("the environment variable {} is not set", src.name)));
    return shared(LockedSecret(as_bytes(value)));
}

// The answer for one request, or nothing (an error already printed, or none to give).
std::optional<Answer> answer_for(AskpassState& st, const std::string& token, const std::string& prompt,
                                 std::stop_token stop) {
    // The caller holds the state's mutex, so one prompt at a time is open and the counts and
    // answers below need no lock of their own.
    PromptKind kind = classify_prompt(prompt);
    const ConsolePrompt& ask = st.console;
    auto report = [&st](const Error& e) { st.notices.quieted(false).notice(e.chain_text()); };
    auto console = [&]() -> std::optional<LockedSecret> {
        auto a = ask ? ask(prompt) : prompt_console(prompt, stop);
        if (!a) {
            // A prompt cut short because the session is over is no failure to report.
            if (!stop.stop_requested()) report(a.error());
            return std::nullopt;
        }
        return std::move(*a);
    };
    // These are typed anew each time: neither counted nor remembered.
    if (kind == PromptKind::Question || kind == PromptKind::Other) {
        auto typed = console();
        if (!typed) return std::nullopt;
        return shared(std::move(*typed));
    }

    // Counted per token and prompt, so a repeat means that ssh did not accept the earlier answer.
    // The count stops at its maximum; wrapping to 0 would make a repeat look like a first ask.
    std::uint32_t& count = st.asks[{token, prompt}];
    std::uint32_t n = count;
    if (count < UINT32_MAX) ++count;
    if (kind == PromptKind::Passphrase || !st.source) {
        auto it = st.answers.find(prompt);
        // A second token asking the same prompt for the first time gets the answer typed for the
        // first one. If either asks again, n is 1, the console opens and the new answer replaces
        // the old.
        if (n == 0 && it != st.answers.end()) return shared(it->second.copy());
        auto typed = console();
        if (!typed) return std::nullopt;
        st.answers.insert_or_assign(prompt, typed->copy());
        return shared(std::move(*typed));
    }
    // The stored password is offered once per token and prompt, because sending the same one again
    // would not change the outcome.
    if (n >= 1) {
        // ssh asks up to three times; one notice per child is enough.
        if (n == 1) report(Error::msg("the SSH server refused " + describe_password_source(st.source)));
        return std::nullopt;
    }
    auto pw = stored_password(*st.source);
    if (!pw) {
        report(pw.error());
        return std::nullopt;
    }
    return std::move(*pw);
}

// A malformed request, an unknown token or a missing answer all end without a byte written; the
// caller then drops the connection.
void serve_one(int fd, std::string_view request, AskpassState& st, std::stop_token stop) {
    auto req = parse_request(request);
    if (!req) return;
    std::optional<Answer> answer;
    {
        // Covers the token check and the answer, not the write below. The answer is a shared
        // pointer, so its buffer outlives the lock.
        std::lock_guard lk(st.mu);
        if (!token_known(st, req->first)) return;
        answer = answer_for(st, req->first, req->second, stop);
    }
    if (!answer) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The newline marks the answer as whole, and the asking side takes a reply without one as no
    // answer. It is sent only after the secret went out in full.
    if (fd_write_all(fd, (*answer)->bytes(), true)) (void)fd_write_all(fd, as_bytes("\n"), true);
}

// A connection whose request is still coming in.
struct Pending {
    Fd conn;
    std::string request;
    MonoTime deadline;
};

// Reads what `p` has for us; true when its request is whole (or it ended) and it leaves the list.
bool take_input(Pending& p, AskpassState& st, std::stop_token stop) {
    for (;;) {
        char tmp[512];
        // Cannot be 0, which would make recv look like the end of the stream: a request of 2048
        // bytes has already been served. With 2000 bytes gathered, at most 48 more are read.
        std::size_t want = std::min(sizeof tmp, kRequestMax - p.request.size());
        ssize_t n = ::recv(p.conn.get(), tmp, want, 0);
        if (n < 0 && errno == EINTR) continue;
        // Nothing to read yet keeps the connection in the list; other errors drop it.
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        if (n > 0) p.request.append(tmp, static_cast<std::size_t>(n));
        // A sender that closes its side early is still served with what it sent.
        if (n == 0 || request_complete(p.request)) {
            serve_one(p.conn.get(), p.request, st, stop);
            return true;
        }
    }
}

// Runs until the handle asks it to stop; every wait looks at the stop request, so the handle can
// join it even while a prompt is open. Requests are read side by side, each within its own time,
// so that no connection can make another wait for it.
void askpass_service(std::stop_token stop, Fd listener, std::shared_ptr<AskpassState> st) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Declared after `wake`, so it is unregistered before the descriptor closes. If the stop was
    // asked for already, the callback runs right here.
    std::stop_callback on_stop(stop, [&wake] {
        if (wake.valid()) (void)::eventfd_write(wake.get(), 1);
    });
    std::vector<Pending> pending;
    std::vector<pollfd> polled;
    while (!stop.stop_requested()) {
        const MonoTime now = MonoClock::now();
        polled.assign({{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}});
        // With the eventfd a stop ends the wait itself, so it may be endless; without one, poll
        // returns every 100 ms to look.
        int timeout_ms = wake.valid() ? -1 : static_cast<int>(kStopLook / kMs);
        for (const auto& p : pending) {
            polled.push_back({p.conn.get(), POLLIN, 0});
            // Rounded up to whole milliseconds: 0.3 ms left waits 1 ms, where rounding down would
            // spin with a timeout of 0. The inner min keeps a passed deadline at 0, since a
            // negative timeout would wait forever.
            const int left = static_cast<int>((p.deadline - std::min(now, p.deadline) + kMs - kNs) / kMs);
            timeout_ms = timeout_ms < 0 ? left : std::min(timeout_ms, left);
        }
        int r = ::poll(polled.data(), polled.size(), timeout_ms);
        if (r < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(10 * kMs);
            continue;
        }
        if (stop.stop_requested()) return;
        // Looked at before the new connections are appended, so the indexes still match. One past
        // its time is read once more before it goes: a request that came whole while a prompt held
        // this thread is served, late as it is.
        for (std::size_t i = pending.size(); i-- > 0;) {
            const bool late = pending[i].deadline <= MonoClock::now();
            // Slots 0 and 1 are the listener and the wake-up, so connection i is polled at i + 2.
            // Going backwards, an erase shifts only entries already looked at.
            const bool done = (polled[i + 2].revents != 0 || late) && take_input(pending[i], *st, stop);
            if (done || late) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (polled[0].revents == 0) continue;
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn.valid()) {
            // A listener that keeps failing (descriptor limits) must not spin.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) std::this_thread::sleep_for(10 * kMs);
            continue;
        }
        // New connections are appended, so the front is the oldest.
        if (pending.size() >= kPendingMax) pending.erase(pending.begin());
        pending.push_back({std::move(conn), {}, MonoClock::now() + kRequestTime});
    }
}

// On success the descriptor is back in blocking mode and the caller must close it.
Result<int> connect_with_timeout(const SockAddr& to, Duration timeout) {
    int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::os(errno));
    if (::connect(fd, to.raw(), to.raw_len()) != 0) {
        if (errno != EINPROGRESS) {
            // Saved first, because close may change errno.
            int e = errno;
            ::close(fd);
            return fail(Error::os(e));
        }
        pollfd p{fd, POLLOUT, 0};
        int r = 0;
        while ((r = ::poll(&p, 1, static_cast<int>(timeout / kMs))) < 0 && errno == EINTR) {
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writable means only that the attempt has ended; SO_ERROR tells whether it failed.
        if (r == 0) soerr = ETIMEDOUT;
        else if (r < 0) soerr = errno;
        else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
            ::close(fd);
            return fail(Error::os(soerr));
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

AskpassServer& AskpassServer::operator=(AskpassServer&& o) noexcept {
    if (this != &o) {
        // Ends our own service before its state is replaced. The moved-from object has no joinable
        // thread left, so its destructor does nothing.
        stop();
        addr_ = o.addr_;
        state_ = std::move(o.state_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

AskpassServer::~AskpassServer() { stop(); }

void AskpassServer::stop() {
    // Covers a server never started, moved from or already stopped, so a second call does nothing.
    if (!thread_.joinable()) return;
    // Asked first, so that a prompt holding the state's lock lets go of it.
    thread_.request_stop();
    {
        // Released before the join, since the thread may need this mutex to finish a request. One
        // that gets it after the clearing finds no known token and sends no answer.
        std::lock_guard lk(state_->mu);
        state_->answers.clear();  // each LockedSecret zeroes itself
        state_->tokens.clear();
    }
    thread_.join();
    state_.reset();
}

// The token is 32 hex digits from 16 random bytes. Without a running service it is returned but
// registered nowhere.
std::string AskpassServer::add_token() {
    std::array<std::uint8_t, 16> raw{};
    random_bytes(raw);
    std::string token = hex_encode(raw);
    secure_wipe(raw.data(), raw.size());
    if (state_) {
        std::lock_guard lk(state_->mu);
        state_->tokens.push_back(token);
    }
    return token;
}

Result<AskpassServer> start_askpass_server(std::optional<PasswordSource> source, NoticeSink notices,
                                           ConsolePrompt console) {
    const char* ctx = "cannot open a local socket for the SSH password";
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail_os(ctx, errno);
    // Port 0 lets the system choose a free one; getsockname below reads it back for the address
    // the asking side needs.
    SockAddr local = SockAddr::loopback(AF_INET, 0);
    if (::bind(fd, local.raw(), local.raw_len()) != 0 || ::listen(fd, 16) != 0) {
        int e = errno;
        ::close(fd);
        return fail_os(ctx, e);
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        int e = errno;
        ::close(fd);
        return fail(Error::os(e));
    }
    AskpassServer s;
    s.addr_ = SockAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), len);
    s.state_ = std::make_shared<AskpassState>(std::move(notices));
    s.state_->source = std::move(source);
    s.state_->console = std::move(console);
    // From here the Fd owns the listener; the failures above had to close it by hand.
    Fd listener(fd);
    try {
        // jthread passes its own stop token as the first argument, which is what request_stop in
        // `stop` reaches.
        s.thread_ = std::jthread(askpass_service, std::move(listener), s.state_);
    } catch (const std::system_error& e) {
        return fail_os(ctx, e.code().value());
    }
    return s;
}

Result<std::optional<LockedSecret>> ask_password_service(std::string_view addr, std::string_view token,
                                                         std::string_view prompt) {
    auto to = SockAddr::parse(addr);
    if (!to) return fail(Error::msg("invalid socket address syntax").context("bad askpass address"));
    auto fd = connect_with_timeout(*to, 2 * kSec);
    if (!fd) return fail(std::move(fd).error().context("could not reach ostrand for the SSH password"));
    // Closes the socket on each return below, the early ones included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{*fd};

    std::string request;
    request.reserve(token.size() + prompt.size() + 2);
    request.append(token);
    request.push_back('\n');
    // Line breaks become spaces, because a newline would end the prompt early: "A\nB" is sent as
    // "A B".
    for (char c : prompt) request.push_back(c == '\r' || c == '\n' ? ' ' : c);
    request.push_back('\n');
    OST_TRY(fd_write_all(*fd, as_bytes(request), true));

    std::array<std::uint8_t, 4098> reply{};
    // Wipes the reply on every way out, also when reading fails halfway.
    struct Wiper {
        std::array<std::uint8_t, 4098>& b;
        ~Wiper() { secure_wipe(b.data(), b.size()); }
    } wiper{reply};
    std::size_t got = 0;
    // Reads until the other side closes or the buffer is full, as an answer may come in pieces.
    while (got < reply.size()) {
        ssize_t n = ::recv(*fd, reply.data() + got, reply.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::size_t lf = 0;
    while (lf < got && reply[lf] != '\n') ++lf;
    // No newline means no answer was given, while a lone newline is an answer that is empty.
    if (lf == got) return std::optional<LockedSecret>{};
    return std::optional<LockedSecret>(LockedSecret(std::span<const std::uint8_t>(reply.data(), lf)));
}

}  // namespace ostrand
