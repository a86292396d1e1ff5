#include "receive_link/send_job.hpp"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/answers.hpp"
#include "api/desktop_calls.hpp"
#include "api/email_code.hpp"
#include "api/link_calls.hpp"
#include "engine/data/tree_list.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "receive_link/desktop_upload.hpp"
#include "receive_link/limits.hpp"
#include "receive_link/receive_link.hpp"
#include "server_transfer/roads/https_tries.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

constexpr int kCodeTries = 5;

// What the named paths hold, as the upload will carry it.
struct Chosen {
    std::vector<fs::path> paths;
    std::vector<FileEntry> files;
    std::uint64_t bytes = 0;
};

Result<Chosen> choose_files(const std::vector<std::string>& named, const NoticeSink& notices) {
    for (const auto& p : named)
        if (!path_meta_nofollow(p)) return failf("{} is not here", p);
    Chosen c;
    c.paths = OST_TRY(scan_tree(std::vector<fs::path>(named.begin(), named.end())));
    if (c.paths.empty()) return fail("there is nothing to send: the folder is empty");
    auto listed = list_send_files(c.paths, notices);
    if (!listed) return std::unexpected(std::move(listed).error().context("could not read what was named"));
    for (auto& [path, size] : listed->files) {
        c.files.push_back({std::move(path), size});
        c.bytes += size;
    }
    if (c.files.empty()) return fail("there is nothing to send: the folder is empty");
    return c;
}

// The address the submission carries, proved with a mailed code when the page asks for that.
Result<std::optional<std::string>> sender_email(const ApiClient& api, const ReceiveLink& link,
                                                const receive_link::Page& page, const SendJob& args,
                                                const SendWorld& world, const NoticeSink& note) {
    if (page.invite) {
        note.notice("invited as " + clean_peer_text(page.invite->email));
        return std::nullopt;
    }
    if (!page.require_email && !page.verify_email) return args.email;
    std::string email = args.email ? *args.email : OST_TRY(world.ask("Your email address", false));
    if (!page.verify_email) return email;

    if (!OST_TRY(receive_link::send_email_code(api, link.token, email)))
        return fail(
            "this server cannot send email right now, so it cannot check your address. Try again later, or use the "
            "link in a browser.");
    note.notice("a 6-digit code is on its way to " + clean_peer_text(email));
    for (int attempt = 1;; ++attempt) {
        std::string typed = OST_TRY(world.ask("Code from the email", false));
        std::string code;
        for (char c : typed)
            if (c >= '0' && c <= '9') code += c;
        auto confirmed = receive_link::confirm_email_code(api, link.token, email, code);
        if (confirmed) return email;
        // Too many tries, the server says: another code typed would be one more.
        const Refusal* refused = find_refusal(confirmed.error());
        if (attempt == kCodeTries || (refused && refused->status == 429))
            return std::unexpected(std::move(confirmed).error());
        // Shown even when quiet: the question comes again right after it.
        world.notice.notice(confirmed.error().chain_text());
    }
}

// The --field answers (a later one for the same id wins), then a typed answer for every required
// question still open, in the page's order.
Result<std::map<std::string, std::string>> form_answers(const SendJob& args, const receive_link::Page& page,
                                                        const SendWorld& world) {
    std::map<std::string, std::string> form;
    for (const auto& f : args.fields) {
        auto eq = f.find('=');
        if (eq == std::string::npos) return failf("--field {}: write it as ID=VALUE", f);
        form.insert_or_assign(std::string(trim_unicode(std::string_view(f).substr(0, eq))), f.substr(eq + 1));
    }
    for (const auto& field : page.form_fields) {
        if (!field.required || form.contains(field.id)) continue;
        std::string prompt = clean_peer_text(field.label);
        if (field.choices && !field.choices->empty()) {
            std::vector<std::string> choices;
            for (const auto& c : *field.choices) choices.push_back(clean_peer_text(c));
            prompt += " (" + fmt::format("{}", fmt::join(choices, ", ")) + ")";
        }
        form[field.id] = OST_TRY(world.ask(prompt, false));
    }
    return form;
}

}  // namespace

Result<void> run_send_job(const SendJob& args, const SendWorld& world) {
    const bool quiet = args.quiet;
    const NoticeSink note = world.notice.quieted(quiet);

    ReceiveLink link = OST_TRY(parse_receive_link(args.link));
    ApiClient api = OST_TRY(build_api_client(link.origin, args.insecure, user_agent(), world.api));
    api.notice = note;
    // Every call of the send has the command's tries, all before the run's one deadline.
    api.tries = call_tries(args.retry, *api.clock);
    // A failure before the notice abandons the check unheard.
    VersionCheck check = start_api_version_check(api);
    Chosen chosen = OST_TRY(choose_files(args.paths, world.notice));

    std::optional<std::string> passcode;
    if (args.passcode && !trim_unicode(*args.passcode).empty()) passcode = args.passcode;
    receive_link::Page page = OST_TRY(receive_link::fetch_link_page(api, link.token, passcode));
    OST_TRY(show_update_notice(std::move(check), quiet || args.json.has_value(), system_notice_settings(world.notice)));
    if (page.state != "active")
        return fail("this link is not taking files any more. Ask the person who sent it for a new one.");
    if (page.needs_passcode) {
        if (!passcode) passcode = OST_TRY(world.ask("This link has a passcode. Passcode", true));
        page = OST_TRY(receive_link::fetch_link_page(api, link.token, passcode));
        if (page.needs_passcode)
            return fail("the passcode is not right. Ask the link's owner for it, then add --passcode CODE.");
    }
    const std::string sent_to = clean_peer_text(page.owner_name.empty() ? link.host_label : page.owner_name);
    note.notice("sending to " + sent_to + ": " + clean_peer_text(page.name));

    receive_link::NewSubmission submission;
    submission.name = args.name;
    submission.email = OST_TRY(sender_email(api, link, page, args, world, note));
    submission.form = OST_TRY(form_answers(args, page, world));
    receive_link::Opened opened = OST_TRY(receive_link::open_submission(api, link.token, passcode, submission));

    // Every limit the choice breaks, in one message, before anything moves.
    receive_link::SendInfo info = OST_TRY(receive_link::fetch_send_info(api, opened.upload_token));
    auto problems = receive_link::check_link_limits(info, chosen.files);
    if (!problems.empty()) return fail(fmt::format("{}", fmt::join(problems, "\n")));

    receive_link::Ticket ticket = OST_TRY(receive_link::request_upload_ticket(api, opened.upload_token, chosen.files));
    note.notice(fmt::format("{} file{}, {}", chosen.files.size(), chosen.files.size() == 1 ? "" : "s",
                     receive_link::format_link_size(chosen.bytes)));
    const XferOpts opts = OST_TRY(args.opts);
    if (opts.transport == TransportChoice::Https)
        return fail("a receive link takes files over Ostrand's data port; leave out --transport https");

    SendUpload job;
    job.ticket = std::move(ticket.ticket);
    job.paths = chosen.paths;
    job.ticket_host = args.ticket_host;
    job.receive_link_host = link.host;
    job.opts = opts;
    job.retry = args.retry;
    job.json = args.json;
    job.quiet = quiet;
    OST_TRY(world.upload(job));

    receive_link::Receipt receipt = OST_TRY(receive_link::finish_submission(api, opened.upload_token));
    if (!receive_link::scan_state_settled(receipt.scan_state)) {
        note.notice("waiting for the virus scan");
        receipt = receive_link::fetch_submission_status(api, opened.upload_token, std::move(receipt));
    }
    world.out(receipt_text(receipt, sent_to));
    // A file the scan stopped was not delivered, whatever the submission's own state says.
    if (receipt_blocked(receipt)) return fail("the virus scan stopped at least one file; it was not delivered");
    return {};
}

}  // namespace ostrand
