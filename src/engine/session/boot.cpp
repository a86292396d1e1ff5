#include "engine/session/boot.hpp"

#include <array>
#include <thread>

#include "engine/session/pipe_lines.hpp"
#include "engine/session/ssh.hpp"
#include "engine/session/ssh_reason.hpp"
#include "engine/transport/conn.hpp"
#include "platform/build_version.hpp"
#include "platform/fault.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/trace.hpp"
#include "proto/hex.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::array<std::string_view, 3> kPolicyNames{"auto", "fixed", "background"};
constexpr std::array<std::string_view, 5> kTransportNames{"auto", "udp", "tcp", "ssh", "https"};

template <std::size_t N>
std::string unknown_variant(std::string_view got, const std::array<std::string_view, N>& names) {
    std::string s = fmt::format("unknown variant `{}`, expected one of ", got);
    for (std::size_t i = 0; i < N; ++i) s += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return s;
}

// A unit enum from its name, or from the one-key object form {"name": null}.
template <class E, std::size_t N>
bool read_unit_enum(json::Reader& r, E& v, const std::array<std::string_view, N>& names, std::string_view expected) {
    std::string name;
    bool object = r.peek() == json::Reader::Kind::Object;
    if (object) {
        if (!r.begin_object(expected)) return false;
        if (!r.next_key(name)) return r.ok() && r.fail("invalid value: empty map, expected " + std::string(expected));
    } else if (r.peek() == json::Reader::Kind::String) {
        if (!r.read_string(name)) return false;
    } else {
        return r.fail_type(expected);
    }
    std::size_t i = 0;
    while (i < N && names[i] != name) ++i;
    if (i == N) return r.fail(unknown_variant(name, names));
    v = static_cast<E>(i);
    if (object) {
        if (!r.take_null()) return r.ok() && r.fail_type("unit variant");
        std::string extra;
        if (r.next_key(extra)) return r.fail("invalid type: map, expected " + std::string(expected));
        return r.ok();
    }
    return true;
}

// Why the far side ended before its answer, from ssh's exit status and its last line.
Error not_started(const ExitStatus& st, std::string_view reason, std::string_view program, std::string_view destination) {
    std::string what;
    if (!st.code) {
        what = fmt::format("the remote side did not start: ssh was ended by signal {}", st.signal);
    } else if (*st.code == kShellNotFound) {
        // The shell's 127: the command was not found.
        what = program.find('/') == std::string_view::npos
                   ? fmt::format("the remote side did not start: {} has no {} on its PATH. Install ostrand there, or "
                                 "name its place with --remote-path",
                                 destination, program)
                   : fmt::format("the remote side did not start: {} has no program {}. Install ostrand there, or "
                                 "name its place with --remote-path",
                                 destination, program);
    } else if (*st.code == kShellCannotRun) {
        what = fmt::format("the remote side did not start: the shell on {} could not run {}. Check that it is "
                           "ostrand and that this user may run it, or name another with --remote-path",
                           destination, program);
    } else if (*st.code == kSshFailed) {
        // ssh's own end before the far command answered: the login, where the start makes it.
        what = fmt::format("ssh login to {} failed", destination);
    } else if (*st.code < kShellSignalBase) {
        // The program ran and ended on its own without a reply: ostrand always replies before it
        // ends, so this one is something else, and a new try runs the same thing again.
        what = fmt::format("the remote side did not start: {} on {} ended (exit status {}) without answering, so it "
                           "is not ostrand. Name ostrand there with --remote-path",
                           program, destination, *st.code);
        return ssh_failure(std::move(what), st, reason).retry(Retry::Final);
    } else {
        what = fmt::format("the remote side did not start: {} on {} ended (exit status {}) without answering. Is it "
                           "ostrand? Name ostrand there with --remote-path",
                           program, destination, *st.code);
    }
    return ssh_failure(std::move(what), st, reason);
}

// What the far side's standard output held up to its reply: the far shell's own lines first (a
// login script's banner, a wrapper's words), then the reply line, trimmed; empty when none came.
struct FarOutput {
    std::vector<std::string_view> shell_lines;
    std::string_view reply;
};

FarOutput split_far_output(std::string_view text) {
    FarOutput out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = trim_ascii(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (is_reply_line(line)) out.reply = line;
        else if (!line.empty()) out.shell_lines.push_back(line);
    }
    return out;
}

// The far command ran and printed text, but ostrand's reply never came: a wrapper or a login
// script that is not ostrand, which no new try changes. The first line read as a reply is the cause.
Error shell_printed_only(std::string_view first_line, std::string_view destination) {
    return Error::msg(fmt::format("the shell on {} printed text and ostrand never answered; check that --remote-path "
                                  "names ostrand and that nothing on {} writes to standard output when ssh runs a "
                                  "command there",
                                  destination, destination))
        .retry(Retry::Final)
        .caused_by(parse_boot_reply(first_line).error());
}

void warn_shell_lines(const FarOutput& out, const SshSettings& settings, std::string_view destination) {
    for (std::string_view l : out.shell_lines)
        settings.notices.warning(
            fmt::format("the shell on {} printed this before ostrand's reply: {}", destination, clean_peer_text(l)));
}

// The far side ended without ostrand's reply: a command that ran and printed text is a wrapper or
// a login script, else its exit says why. `out`: what its standard output held.
Error ended_without_reply(const ExitStatus& st, const FarOutput& out, std::string_view reason,
                          const SshSettings& settings, std::string_view destination) {
    const bool ran = st.code && *st.code != kShellNotFound && *st.code != kShellCannotRun && *st.code != kSshFailed;
    if (ran && !out.shell_lines.empty()) return shell_printed_only(out.shell_lines.front(), destination);
    warn_shell_lines(out, settings, destination);
    return not_started(st, reason, settings.remote_path, destination);
}

// What an ended far side left in its standard output, up to a reply line's limit; read on a thread
// of its own so that a pipe some other process still holds open costs a few seconds at most.
std::string read_ended_output(File pipe) {
    auto slot = std::make_shared<LineSlot>();
    std::jthread reader([pipe = std::move(pipe), slot](std::stop_token stop) mutable {
        read_pipe_lines(std::move(pipe), slot, kReplyLineLimit, stop);
    });
    auto item = slot->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return item && *item ? std::move(**item) : std::string();
}

}  // namespace

std::string_view policy_name(RatePolicy p) { return kPolicyNames[static_cast<std::size_t>(p)]; }
std::string_view transport_name(TransportChoice t) { return kTransportNames[static_cast<std::size_t>(t)]; }

Result<BootReply> read_boot_reply(std::string_view text) { return json::from_json<BootReply>(text); }
Result<BootRequest> read_boot_request(std::string_view text) { return json::from_json<BootRequest>(text); }

Result<BootReply> parse_boot_reply(std::string_view trimmed_line) {
    auto r = read_boot_reply(trimmed_line);
    // The reader's message may quote a string of the line (an invalid type), so it is cleaned too.
    if (!r)
        return fail(Error::msg(clean_peer_text(r.error().chain_text()))
                        .context(fmt::format("unexpected reply from the remote side: {}", clean_peer_text(trimmed_line))));
    return r;
}

std::string far_side_command(std::string_view remote_path, const BootRequest& job) {
    std::string js = json::to_json(job);
    return fmt::format("{} serve {}",
                       remote_path, hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(js.data()), js.size())));
}

Result<BootedRemote> ssh_boot(const SshSettings& settings, std::string_view destination, const BootRequest& job,
                              AskpassServer* askpass, std::chrono::milliseconds reply_wait) {
    OST_TRY(check_ssh_destination(destination));
    Command cmd = ssh_command(settings, askpass);
    cmd.arg("-T").arg("--").arg(std::string(destination)).arg(far_side_command(settings.remote_path, job));
    cmd.in = Stdio::Pipe;
    cmd.out = Stdio::Pipe;
    cmd.err = Stdio::Pipe;
    auto started = spawn(cmd);
    if (!started) return fail(std::move(started).error().context(fmt::format("cannot run {}", settings.ssh)));
    BootedRemote b;
    b.far_lines = SshStderr::start(std::move(started->err), settings.notices, std::string(destination));
    b.child = std::move(*started);

    random_bytes(b.secret.span());
    std::string line = hex_encode(b.secret.span());
    line.push_back('\n');
    auto wrote = write_all_fd(b.child.in.fd(),
                              std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    wipe_string(line);
    if (!wrote) {
        // A far side that ended before reading (no program there, ssh refused, a wrapper that only
        // prints) closes the pipe: its exit and what it printed say why, where the broken pipe says
        // nothing. With the far side gone its output ends, so it is read here whole.
        auto st = b.child.wait_for(5000);
        if (st && *st) {
            const std::string text = read_ended_output(std::move(b.child.out));
            return fail(ended_without_reply(**st, split_far_output(text), b.far_lines.take_reason(), settings,
                                            destination));
        }
        b.child.kill();
        return fail(std::move(wrote).error());
    }

    auto slot = std::make_shared<LineSlot>();
    auto deadline = std::chrono::steady_clock::now() + reply_wait;
    // Joined on every road: a reader still waiting when this returns is stopped first.
    std::jthread reader;
    try {
        const std::size_t limit = job.list ? kListingReplyLineLimit : kReplyLineLimit;
        reader = std::jthread([pipe = std::move(b.child.out), slot, limit](std::stop_token stop) mutable {
            read_pipe_lines(std::move(pipe), slot, limit, stop);
        });
    } catch (const std::system_error&) {
        fault("cannot start the reply reader thread");
    }
    auto item = slot->wait_until(deadline);
    if (!item) {
        b.child.kill();
        return fail(fmt::format("no answer from {} over SSH in 120 s", destination), Retry::Again);
    }
    if (!*item && is_overlong_reply(item->error())) {
        // Whatever floods the output would go on: the far side is stopped rather than waited for.
        b.child.kill();
        return failf("{}; check that nothing on {} writes to standard output when ssh runs a command there",
                     item->error().message(), destination);
    }
    FarOutput out = split_far_output(*item ? std::string_view(**item) : std::string_view());
    if (out.reply.empty()) {
        auto st = b.child.wait();
        if (!st) return fail(std::move(st).error().context(fmt::format("cannot wait for {}", settings.ssh)));
        return fail(ended_without_reply(*st, out, b.far_lines.take_reason(), settings, destination));
    }
    warn_shell_lines(out, settings, destination);
    b.reply = OST_TRY(parse_boot_reply(out.reply));
    if (debug_enabled()) trace("ssh: remote side booted");
    return b;
}

Result<void> check_remote_version(std::string_view remote_version, std::string_view destination) {
    const std::string& own = this_version();
    if (remote_version != own)
        return fail(fmt::format("ostrand {} on {} does not match ostrand {} here; install the same version on both sides",
                                clean_peer_text(remote_version), destination, own),
                    Retry::Final);
    return {};
}

Error far_reply_error(const BootReply& reply, std::string_view destination) {
    return far_error(reply.error.value_or(std::string()), reply.why).on_side(std::string(destination));
}

Result<void> check_boot_reply(BootedRemote& booted, std::string_view destination) {
    if (booted.reply.error) return fail(far_reply_error(booted.reply, destination));
    if (auto v = check_remote_version(booted.reply.version, destination); !v) {
        booted.child.kill();
        return v;
    }
    if (!booted.reply.port) return fail("remote side gave no port");
    return {};
}

}  // namespace ostrand

namespace ostrand::json {

void Codec<RatePolicy>::write(Writer& w, RatePolicy v) { w.string(policy_name(v)); }
bool Codec<RatePolicy>::read(Reader& r, RatePolicy& v) { return read_unit_enum(r, v, kPolicyNames, "enum RatePolicy"); }

void Codec<TransportChoice>::write(Writer& w, TransportChoice v) { w.string(transport_name(v)); }
bool Codec<TransportChoice>::read(Reader& r, TransportChoice& v) {
    return read_unit_enum(r, v, kTransportNames, "enum Transport");
}

}  // namespace ostrand::json
