#pragma once
// The parsed command line: one record per subcommand, and the option groups several share.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server_transfer/vocab/if_exists.hpp"

namespace ostrand::cli {

struct XferArgs {
    std::optional<std::string> max_rate{};
    std::string min_rate = "0";
    std::optional<std::string> start_rate{};
    std::string policy = "auto";
    std::optional<std::uint64_t> mtu{};
    std::uint64_t gso = 64;
    std::optional<std::string> json{};
    std::optional<std::string> log{};
    bool quiet = false;
    std::string transport = "auto";
    std::string tcp_cc = "bbr";
    std::optional<std::uint64_t> lanes{};
    std::optional<IfExists> if_exists{};
    bool operator==(const XferArgs&) const = default;
};

struct SshArgs {
    std::optional<std::uint16_t> ssh_port{};
    std::optional<std::string> identity{};
    std::optional<std::string> password_env{};
    std::optional<std::string> password_file{};
    std::vector<std::string> ssh_option{};
    std::string ssh = "ssh";
    std::string remote_path = "ostrand";
    std::optional<std::string> udp_host{};
    std::uint16_t port = 47700;
    std::optional<std::string> connect{};
    std::optional<std::string> key_file{};
    bool operator==(const SshArgs&) const = default;
};

// How often and how long a command asks again what failed for now (--retry-max, --retry-for,
// --no-retry): one set on every command that talks to a server.
struct RetryArgs {
    bool no_retry = false;
    std::uint32_t retry_max = 10;
    std::string retry_for = "1h";
    bool operator==(const RetryArgs&) const = default;
};

struct ServerArgs {
    std::optional<std::string> server{};
    std::optional<std::string> token{};
    bool insecure = false;
    bool operator==(const ServerArgs&) const = default;
};

struct CpArgs {
    std::vector<std::string> paths{};
    std::optional<std::string> ticket{};
    std::optional<std::string> ticket_host{};
    bool no_verify = false;
    bool fsync = false;
    bool no_resume = false;
    bool no_retry = false;
    std::uint32_t retry_max = 10;
    std::string retry_for = "1h";
    XferArgs xfer_args{};
    SshArgs ssh_args{};
    bool operator==(const CpArgs&) const = default;
};

struct GetArgs {
    std::string link{};
    std::optional<std::string> dest{};
    std::optional<std::string> passcode{};
    bool insecure = false;
    std::optional<std::string> server{};
    std::optional<std::string> token{};
    bool https_only = false;
    XferArgs xfer_args{};
    RetryArgs retry_args{};
    bool operator==(const GetArgs&) const = default;
};

struct SendArgs {
    std::string link{};
    std::vector<std::string> paths{};
    std::optional<std::string> email{};
    std::optional<std::string> name{};
    std::optional<std::string> passcode{};
    std::vector<std::string> fields{};
    bool insecure = false;
    std::optional<std::string> server{};
    std::optional<std::string> token{};
    std::optional<std::string> ticket_host{};
    XferArgs xfer_args{};
    RetryArgs retry_args{};
    bool operator==(const SendArgs&) const = default;
};

struct SpacesArgs {
    ServerArgs server_args{};
    RetryArgs retry_args{};
    bool operator==(const SpacesArgs&) const = default;
};

struct LsArgs {
    std::string place{};
    ServerArgs server_args{};
    RetryArgs retry_args{};
    bool operator==(const LsArgs&) const = default;
};

struct BenchArgs {
    std::optional<std::string> host{};
    std::string size = "1G";
    std::optional<double> time{};
    XferArgs xfer_args{};
    SshArgs ssh_args{};
    bool operator==(const BenchArgs&) const = default;
};

struct DoctorSsh {
    std::optional<std::uint16_t> ssh_port{};
    std::optional<std::string> identity{};
    std::vector<std::string> ssh_option{};
    std::string ssh = "ssh";
    std::string remote_path = "ostrand";
    bool operator==(const DoctorSsh&) const = default;
};

struct DoctorArgs {
    std::optional<std::string> host{};
    std::vector<std::string> paths{};
    std::string size = "512M";
    std::vector<std::string> far_paths{};
    bool quiet = false;
    DoctorSsh doctor_ssh{};
    bool operator==(const DoctorArgs&) const = default;
};

struct Serve {
    std::string job{};
    bool operator==(const Serve&) const = default;
};

struct ListenArgs {
    std::string bind = "0.0.0.0:47700";
    std::string key_file{};
    bool sink = false;
    std::optional<std::string> dir{};
    bool once = false;
    bool quiet = false;
    std::uint64_t lanes = 16;
    bool operator==(const ListenArgs&) const = default;
};

struct DaemonArgs {
    std::uint16_t port = 47700;
    std::optional<std::uint64_t> workers{};
    std::uint64_t max_sessions = 256;
    bool quiet = false;
    bool operator==(const DaemonArgs&) const = default;
};

struct Keygen {
    bool operator==(const Keygen&) const = default;
};

struct Relay {
    std::uint16_t port = 0;
    bool operator==(const Relay&) const = default;
};

// One alternative per subcommand, in the order the subcommands are defined.
using Commands = std::variant<CpArgs, GetArgs, SendArgs, SpacesArgs, LsArgs, BenchArgs, DoctorArgs, Serve,
                              ListenArgs, DaemonArgs, Keygen, Relay>;

struct Cli {
    Commands command;
    std::vector<std::string> ca_file{};
};

}  // namespace ostrand::cli
