#include "cli/spaces_cmd.hpp"

#include <cstdio>

#include "api/spaces.hpp"
#include "cli/console.hpp"
#include "cli/xfer_opts.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/drivers/web_client.hpp"
#include "server_transfer/roads/https_tries.hpp"
#include "version/check.hpp"

namespace ostrand::cli {

namespace {

Result<void> write_stdout(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return fail_os("could not write the listing", errno);
    return {};
}

// Resolves the server, builds the client, checks the server's state and collects the version
// check: the start every space command shares.
Result<std::pair<ResolvedServer, WebClient>> open_server(const ServerArgs& args, const CallTries& tries) {
    auto server = OST_TRY(resolve_server_args(args.server, args.token, args.insecure));
    auto web = OST_TRY(build_web_client(server));
    // A failure here abandons the version check unheard.
    OST_TRY(fetch_server_state(*web.client, server.server, console_notices(), tries));
    OST_TRY(show_update_notice(std::move(web.version_check), false, system_notice_settings(console_notices())));
    return std::pair{std::move(server), std::move(web)};
}

// Every call of the command has its tries, all before one deadline counted from its start.
Result<CallTries> command_tries(const RetryArgs& args) {
    return call_tries(OST_TRY(retry_policy_of(args)), system_wait_clock());
}

}  // namespace

Result<void> spaces_command(SpacesArgs args) {
    const CallTries tries = OST_TRY(command_tries(args.retry_args));
    auto [server, web] = OST_TRY(open_server(args.server_args, tries));
    auto cards = OST_TRY(list_spaces(*web.client, server, console_notices(), tries));
    std::string out;
    for (const auto& c : cards)
        out += clean_peer_text(c.name) + "\t" + (c.kind == "personal" ? "personal" : "shared") + "\t" +
               clean_peer_text(c.level) + "\n";
    return write_stdout(out);
}

Result<void> ls_command(LsArgs args) {
    const CallTries tries = OST_TRY(command_tries(args.retry_args));
    auto [server, web] = OST_TRY(open_server(args.server_args, tries));
    auto place = OST_TRY(parse_space_path(args.place));
    auto cards = OST_TRY(list_spaces(*web.client, server, console_notices(), tries));
    const Card* space = OST_TRY(find_space(cards, place.space));
    auto listing = OST_TRY(list_folder(*web.client, server, *space, place.path, console_notices(), tries));
    std::string out;
    for (const auto& item : listing.items) out += clean_peer_text(item.name) + (item.kind == "folder" ? "/\n" : "\n");
    return write_stdout(out);
}

}  // namespace ostrand::cli
