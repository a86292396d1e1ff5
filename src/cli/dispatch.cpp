#include "cli/dispatch.hpp"

#include "cli/bench_cmd.hpp"
#include "cli/console.hpp"
#include "cli/doctor.hpp"
#include "cli/get_cmd.hpp"
#include "cli/send_cmd.hpp"
#include "cli/serve_cmd.hpp"
#include "cli/spaces_cmd.hpp"
#include "platform/notices.hpp"
#include "platform/stop_signals.hpp"
#include "proto/peer_text.hpp"

namespace ostrand::cli {

Result<void> dispatch(Commands command) {
    struct Arms {
        // A copy stopped by a signal still leaves what it received to resume from, and says so once
        // the receiving side has recorded it.
        Result<void> operator()(CpArgs& a) {
            if (a.no_resume) take_stop_signals();
            else
                take_stop_signals([] {
                    const NoticeSink& notices = console_notices();
                    // The live status line and the terminal's "^C" end without a line break.
                    if (notices.terminal()) notices("\n");
                    notices.notice(kStoppedCopyResumes);
                });
            return cp_arm(a);
        }
        Result<void> operator()(GetArgs& a) { return get_command(std::move(a)); }
        Result<void> operator()(SendArgs& a) { return send_command(std::move(a)); }
        Result<void> operator()(SpacesArgs& a) { return spaces_command(std::move(a)); }
        Result<void> operator()(LsArgs& a) { return ls_command(std::move(a)); }
        Result<void> operator()(BenchArgs& a) { return bench_command(std::move(a)); }
        Result<void> operator()(DoctorArgs& a) { return doctor_command(std::move(a)); }
        Result<void> operator()(Serve& a) {
            take_stop_signals();
            return serve_job(a.job);
        }
        Result<void> operator()(ListenArgs& a) { return run_listener(effective_listen_args(std::move(a))); }
        Result<void> operator()(DaemonArgs&) {
            return fail("the ostrand daemon is not built for this system yet; serve opens its own port");
        }
        Result<void> operator()(Keygen&) { return keygen(stdout); }
        Result<void> operator()(Relay& a) { return run_relay(a.port); }
    };
    return std::visit(Arms{}, command);
}

int end_with_error(const Error& e, bool remote_side, const NoticeSink& notices) {
    // A chain may name what a peer named (a file of the far side's folder, the server's words);
    // the far side's line goes to the user's terminal through ssh.
    if (const auto* m = e.find(ErrorKind::Mismatch)) {
        notices.error(clean_peer_lines(m->message));
        return code_of(Exit::Mismatch);
    }
    // The far side's failure that the client reported to it is the client's to say, once; and so
    // is one the far side told the client whole.
    if (remote_side && (e.has(ErrorKind::Peer) || e.was_told())) return code_of(Exit::Failed);
    (remote_side ? notices.on_remote_side() : notices).error(clean_peer_lines(e.chain_text()));
    return code_of(Exit::Failed);
}

bool is_remote_side(const Commands& command) {
    return std::holds_alternative<Serve>(command) || std::holds_alternative<Relay>(command);
}

}  // namespace ostrand::cli
