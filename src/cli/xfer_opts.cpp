#include "cli/xfer_opts.hpp"

#include "cli/console.hpp"
#include "cli/parse/values.hpp"
#include "platform/notices.hpp"
#include "platform/text.hpp"

namespace ostrand::cli {

namespace {

constexpr std::uint64_t kMaxLanes = 16;
constexpr double kMinMaxRate = 12'500;  // 100 kbit/s

std::optional<RatePolicy> policy_of(const std::string& text) {
    std::string w = lower_ascii(text);
    if (w == "auto" || w == "fair" || w == "high") return RatePolicy::Auto;
    if (w == "fixed") return RatePolicy::Fixed;
    if (w == "background" || w == "low") return RatePolicy::Background;
    return std::nullopt;
}

std::optional<TransportChoice> transport_of(const std::string& text) {
    if (text == "auto") return TransportChoice::Auto;
    if (text == "udp") return TransportChoice::Udp;
    if (text == "tcp") return TransportChoice::Tcp;
    if (text == "ssh") return TransportChoice::Ssh;
    if (text == "https") return TransportChoice::Https;
    return std::nullopt;
}

}  // namespace

Result<::ostrand::XferOpts> validate_xfer_args(const XferArgs& args, TransferChecks checks, const NoticeSink& notices) {
    auto policy = policy_of(args.policy);
    if (!policy) return failf("unknown policy '{}' (use auto, fixed or background)", args.policy);
    if (*policy == RatePolicy::Fixed && !args.max_rate)
        return fail(
            "--policy fixed sends at --max-rate all the time, so give a --max-rate (for example 500m) that your path "
            "can carry");

    ::ostrand::XferOpts o;
    o.policy = *policy;
    o.max_rate = OST_TRY(parse_rate("--max-rate", args.max_rate.value_or("25g")));
    o.min_rate = OST_TRY(parse_rate("--min-rate", args.min_rate));
    o.start_rate = OST_TRY(parse_rate("--start-rate", args.start_rate.value_or("20m")));
    o.start_rate_given = args.start_rate.has_value();
    o.expect_rate = std::nullopt;
    o.mtu = args.mtu.value_or(0);
    o.gso = effective_gso(args.gso);
    o.verify = checks.verify;
    o.fsync = checks.fsync;
    o.resume = checks.resume;
    o.streams = args.lanes.value_or(8);
    o.tcp_cc = args.tcp_cc;
    o.lanes = args.lanes.value_or(0);
    o.log = args.log;
    o.interactive = !args.quiet && notices.terminal();
    o.notices = notices.quieted(args.quiet);

    auto transport = transport_of(args.transport);
    if (!transport) return fail("--transport must be auto, udp, tcp, ssh or https");
    o.transport = *transport;
    if (args.lanes && (*args.lanes < 1 || *args.lanes > kMaxLanes))
        return failf("--lanes must be between 1 and {}", kMaxLanes);
    if (args.mtu && (*args.mtu < 1280 || *args.mtu > 9216)) return fail("--mtu must be between 1280 and 9216");
    if (!(o.max_rate >= kMinMaxRate)) return fail("--max-rate must be at least 100k (100 kbit/s)");
    if (o.max_rate < o.min_rate) return fail("--min-rate is above --max-rate");
    return o;
}

Result<::ostrand::XferOpts> validate_xfer_args(const XferArgs& args, TransferChecks checks) {
    return validate_xfer_args(args, checks, console_notices());
}

std::optional<std::filesystem::path> json_report_file(const XferArgs& args) {
    if (args.json) return std::filesystem::path(*args.json);
    return std::nullopt;
}

Result<::ostrand::RetryPolicy> retry_policy_of(const RetryArgs& args) {
    const std::uint64_t seconds = OST_TRY(parse_duration("--retry-for", args.retry_for));
    return retry_policy(!args.no_retry, args.retry_max == 0 ? 1 : args.retry_max, seconds);
}

}  // namespace ostrand::cli
