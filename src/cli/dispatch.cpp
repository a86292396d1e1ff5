#include "cli/dispatch.hpp"

#include <array>
#include <cerrno>

#include "cli/handoff.hpp"
#include "cli/send_cmd.hpp"
#include "platform/random.hpp"
#include "proto/hex.hpp"

namespace ostrand::cli {

bool is_link(std::string_view first_word) { return first_word.find("://") != std::string_view::npos; }

ListenArgs effective_listen_args(ListenArgs args) {
    if (args.lanes == 0) args.lanes = 1;
    return args;
}

Result<void> keygen(std::FILE* out) {
    std::array<std::uint8_t, 32> key{};
    random_bytes(key);
    std::string line = hex_encode(key) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
        return fail_os("could not write the key", errno);
    return {};
}

namespace {

Result<void> get_arm(GetArgs args) {
    if (is_link(args.link)) return get_package_link(std::move(args));
    ServerArgs server{args.server, args.token, args.insecure};
    return space_download(args.link, args.dest, server, args);
}

Result<void> send_arm(SendArgs args) {
    if (is_link(args.link)) return send_to_receive_link(std::move(args));
    ServerArgs server{args.server, args.token, args.insecure};
    std::string local = args.paths.front();
    return space_upload(args.link, local, server, args);
}

}  // namespace

Result<void> dispatch(Commands command) {
    struct Arms {
        Result<void> operator()(CpArgs& a) { return cp_arm(a); }
        Result<void> operator()(GetArgs& a) { return get_arm(std::move(a)); }
        Result<void> operator()(SendArgs& a) { return send_arm(std::move(a)); }
        Result<void> operator()(SpacesArgs& a) { return spaces_command(std::move(a)); }
        Result<void> operator()(LsArgs& a) { return ls_command(std::move(a)); }
        Result<void> operator()(BenchArgs& a) { return bench_command(std::move(a)); }
        Result<void> operator()(DoctorArgs& a) { return doctor_command(std::move(a)); }
        Result<void> operator()(Serve& a) { return serve_job(a.job); }
        Result<void> operator()(ListenArgs& a) { return run_listener(effective_listen_args(std::move(a))); }
        Result<void> operator()(DaemonArgs&) {
            return fail("the ostrand daemon is not built for this system yet; serve opens its own port");
        }
        Result<void> operator()(Keygen&) { return keygen(stdout); }
        Result<void> operator()(Relay& a) { return run_relay(a.port); }
    };
    return std::visit(Arms{}, command);
}

ErrorEnd error_end(const Error& e, bool remote_side) {
    if (const auto* m = e.find(ErrorKind::Mismatch)) return {3, "ostrand: error: " + m->message + "\n"};
    std::string prefix = remote_side ? "ostrand (remote side): error: " : "ostrand: error: ";
    return {1, prefix + e.chain_text() + "\n"};
}

bool is_remote_side(const Commands& command) {
    return std::holds_alternative<Serve>(command) || std::holds_alternative<Relay>(command);
}

}  // namespace ostrand::cli
