#include "cli/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/askpass_helper.hpp"
#include "cli/console.hpp"
#include "cli/dispatch.hpp"
#include "cli/parse/definition.hpp"
#include "cli/parse/exit.hpp"
#include "cli/url_word.hpp"
#include "platform/build_version.hpp"
#include "platform/notices.hpp"
#include "platform/process.hpp"
#include "platform/stop_signals.hpp"
#include "platform/thread.hpp"
#include "platform/trace.hpp"
#include "tls/trusted_certificates.hpp"
#include "version/check.hpp"

namespace ostrand::cli {

namespace {

void write_text(std::FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

// What the command line may hold that other users must not read: a ticket, an API key, a
// receive link's or a package's passcode.
std::vector<std::string_view> command_line_secrets(const Commands& command) {
    std::vector<const std::optional<std::string>*> found;
    if (auto* a = std::get_if<CpArgs>(&command)) found = {&a->ticket};
    else if (auto* a = std::get_if<GetArgs>(&command)) found = {&a->token, &a->passcode};
    else if (auto* a = std::get_if<SendArgs>(&command)) found = {&a->token, &a->passcode};
    else if (auto* a = std::get_if<SpacesArgs>(&command)) found = {&a->server_args.token};
    else if (auto* a = std::get_if<LsArgs>(&command)) found = {&a->server_args.token};
    std::vector<std::string_view> out;
    for (const auto* f : found)
        if (*f) out.push_back(**f);
    return out;
}

// The URL of the package or receive link on the command line, whose token is as secret as a passcode.
std::optional<std::string_view> command_line_url(const Commands& command) {
    std::string_view first;
    if (auto* a = std::get_if<GetArgs>(&command)) first = a->link;
    else if (auto* a = std::get_if<SendArgs>(&command)) first = a->link;
    if (!is_url(first)) return std::nullopt;
    return first;
}

// Where a URL's path begins: the address before it may stay in sight, the token within it not.
std::size_t url_path_start(std::string_view url) {
    auto slash = url.find('/', url.find("://") + 3);
    return slash == std::string_view::npos ? url.size() : slash + 1;
}

}  // namespace

int program_main(int argc, char** argv) {
    // ssh starts this program as its password helper; then the arguments are ssh's prompt, not a
    // command line.
    if (std::getenv("OSTRAND_SSH_ASKPASS") != nullptr) {
        auto r = run_askpass_helper();
        if (r) return *r;
        console_notices().notice(r.error().chain_text());
        return code_of(Exit::Failed);
    }

    (void)start_instant();
    raise_process_priority();
    set_client_name(user_agent());

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    Matches matches;
    {
        RootSpec root = build_cli();
        auto outcome = parse_args(root, args);
        if (auto* exit = std::get_if<ParseExit>(&outcome)) {
            write_text(stdout, exit->out);
            write_text(stderr, exit->err);
            if (!exit->error.empty()) console_notices().error(exit->error);
            return exit->code;
        }
        matches = std::move(std::get<Matches>(outcome));
    }
    auto command = commands_from_matches(matches);
    if (!command) {
        console_notices().error(render_usage_error(build_cli(), nullptr, command.error().chain_text()));
        return code_of(Exit::Usage);
    }
    std::vector<std::string> ca_file = std::move(matches.global_values);
    // Once read, other users' `ps` no longer shows the secrets.
    for (std::string_view secret : command_line_secrets(*command)) wipe_argument(argc, argv, secret);
    if (auto url = command_line_url(*command)) wipe_argument_tail(argc, argv, *url, url_path_start(*url));

    if (auto r = load_trusted_certificates(ca_file); !r) {
        console_notices().error(r.error().chain_text());
        return code_of(Exit::Failed);
    }

    bool remote_side = is_remote_side(*command);
    auto result = dispatch(std::move(*command));
    // A failure a stop signal caused (Ctrl-C reaches the ssh a copy started too) is the stop's: the
    // process ends as stopped once the stop's work is done, not with the far side's loss.
    if (!result && stop_signal_came()) await_stop_end();
    int code = code_of(Exit::Ok);
    if (!result) code = end_with_error(result.error(), remote_side, console_notices());
    // A version check abandoned by its command may still be inside the HTTPS library: the exit
    // handlers would tear that library down under it, so the process ends without them.
    if (running_version_checks() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace ostrand::cli
