#pragma once
// The SSH start-up of the far side: the job (BootRequest with the transfer options XferOpts), the
// far side's one-line answer (BootReply), and ssh_boot, which runs "ostrand serve JOB" through
// ssh, hands it the session secret on its input and reads the answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/ssh_stderr.hpp"
#include "engine/transport/cc/rate_policy.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/process.hpp"
#include "proto/json.hpp"
#include "proto/msg.hpp"
#include "proto/secret.hpp"

namespace ostrand {

enum class TransportChoice : std::uint8_t { Auto, Udp, Tcp, Ssh, Https };

std::string_view policy_name(RatePolicy p);
std::string_view transport_name(TransportChoice t);

}  // namespace ostrand

namespace ostrand::json {

template <>
struct Codec<RatePolicy> {
    static void write(Writer& w, RatePolicy v);
    static bool read(Reader& r, RatePolicy& v);
};

template <>
struct Codec<TransportChoice> {
    static void write(Writer& w, TransportChoice v);
    static bool read(Reader& r, TransportChoice& v);
};

}  // namespace ostrand::json

namespace ostrand {

class AskpassServer;
class OtherRouteRanges;
struct SshSettings;

// The engine's transfer options. The members from `policy` to `lanes` travel inside the job;
// the rest stay on the client.
struct XferOpts {
    RatePolicy policy = RatePolicy::Auto;  // "auto" (default_policy) when a job names none
    double max_rate = 0;    // bytes per second
    double min_rate = 0;
    double start_rate = 0;
    std::optional<double> expect_rate;  // written as null when not finite
    std::uint64_t mtu = 0;              // 0: not given
    std::uint64_t gso = 1;
    bool verify = true;
    bool fsync = false;
    TransportChoice transport = TransportChoice::Auto;
    std::uint64_t streams = 8;
    std::string tcp_cc;
    bool resume = true;
    std::uint64_t lanes = 0;  // 0: not given

    bool start_rate_given = false;
    std::optional<std::string> log;  // --log path
    bool interactive = false;        // live lines shown
    // Where the lines to the user go: the command line's sink. A far side's or a listener's copy
    // shows no live lines and keeps the silent one it is made with.
    NoticeSink notices = silent_notices();
    // A download's receiver shares its progress with the HTTPS tail beside it and takes the
    // tail's writes through its gate.
    std::shared_ptr<OtherRouteRanges> tail_share;

    static auto json_members() {
        using namespace json;
        return record<XferOpts>("XferOpts", field("policy", &XferOpts::policy, RatePolicy::Auto),
                                field("max_rate", &XferOpts::max_rate), field("min_rate", &XferOpts::min_rate),
                                field("start_rate", &XferOpts::start_rate),
                                field("expect_rate", &XferOpts::expect_rate), field("mtu", &XferOpts::mtu),
                                field("gso", &XferOpts::gso), field("verify", &XferOpts::verify),
                                field("fsync", &XferOpts::fsync),
                                field("transport", &XferOpts::transport, TransportChoice::Auto),
                                field("streams", &XferOpts::streams, std::uint64_t{8}),
                                field("tcp_cc", &XferOpts::tcp_cc, std::string()),
                                field("resume", &XferOpts::resume, true),
                                field("lanes", &XferOpts::lanes, std::uint64_t{4}));
    }
};

// The job a client hands to the far side.
struct BootRequest {
    std::uint32_t v = 1;
    std::string op;  // the far side's part: "recv" or "send"
    std::optional<std::string> path;
    std::vector<std::string> extra;
    bool sink = false;
    // A send job's reply names the paths it sends (the matches of wildcards among `path` and `extra`).
    bool list = false;
    std::uint16_t port = 0;
    XferOpts xfer;
    std::optional<std::uint64_t> seed;  // left out when none

    static auto json_members() {
        using namespace json;
        return record<BootRequest>(
            "BootRequest", field("v", &BootRequest::v), field("op", &BootRequest::op),
            field("path", &BootRequest::path), field("extra", &BootRequest::extra, std::vector<std::string>{}),
            field("sink", &BootRequest::sink), field("list", &BootRequest::list, false),
            field("port", &BootRequest::port), field("xfer", &BootRequest::xfer),
            field("seed", &BootRequest::seed).omit_empty());
    }
};

// The far side's one-line answer.
struct BootReply {
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> tcp_port;
    std::vector<std::uint32_t> conn_ids;
    std::string version;
    std::optional<std::string> error;
    std::vector<std::string> paths;
    std::optional<msg::Why> why;  // how the far side judged `error`

    static auto json_members() {
        using namespace json;
        return record<BootReply>("BootReply", field("port", &BootReply::port),
                                 field("tcp_port", &BootReply::tcp_port),
                                 field("conn_ids", &BootReply::conn_ids, std::vector<std::uint32_t>{}),
                                 field("version", &BootReply::version), field("error", &BootReply::error),
                                 field("paths", &BootReply::paths, std::vector<std::string>{}),
                                 field("why", &BootReply::why).omit_empty());
    }
};

// The JSON reader's error when `text` is no BootReply.
Result<BootReply> read_boot_reply(std::string_view text);
Result<BootRequest> read_boot_request(std::string_view text);

// "unexpected reply from the remote side: {}" over the reader's error; the line and the reader's
// message are cleaned of control characters before they go into the message.
Result<BootReply> parse_boot_reply(std::string_view trimmed_line);

// "{remote_path} serve {hex of the compact job JSON}".
std::string far_side_command(std::string_view remote_path, const BootRequest& job);

// A started far side: its ssh child (standard input still open: its end tells the far side the
// client is gone), the reader of its error output, the session secret and the reply. The reader
// comes first, so that it outlives the child's pipes and reads to the end of the far side.
struct BootedRemote {
    SshStderr far_lines;
    Child child;
    Key32 secret;
    BootReply reply;
};

inline constexpr std::chrono::seconds kBootReplyWait{120};

// Runs the far side's serve command through ssh, writes the secret line, and waits up to
// `reply_wait` for the reply line. The reply's fields are not looked at. The far side's error
// output and ssh's go to the settings' notices, and so do, as warnings, the lines the far shell
// printed before the reply; when the far side ends without a reply, ssh's exit status is told in
// words over ssh's last line, and classes the error, unless the far command ran and printed only
// text of its own, which is final.
Result<BootedRemote> ssh_boot(const SshSettings& settings, std::string_view destination, const BootRequest& job,
                              AskpassServer* askpass, std::chrono::milliseconds reply_wait = kBootReplyWait);

// The far side's error in its reply, as the far side judged it and named after `destination`
// ("{destination}: {error}").
Error far_reply_error(const BootReply& reply, std::string_view destination);

// The checks a session makes on a reply to a "send" or "recv" job: the far side's error
// (far_reply_error), the version (the child is stopped; "ostrand {} on {} does not match ostrand {} here;
// install the same version on both sides") and the port ("remote side gave no port").
Result<void> check_boot_reply(BootedRemote& booted, std::string_view destination);

// The version test alone.
Result<void> check_remote_version(std::string_view remote_version, std::string_view destination);

}  // namespace ostrand

