#include "server_wait/call_name.hpp"

#include <optional>
#include <utility>

namespace ostrand {

namespace {

// The path of `url` without its scheme, authority, query and fragment.
std::string_view path_of(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto slash = url.find('/');
        url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    }
    return url.substr(0, url.find_first_of("?#"));
}

// The part of `path` after "{prefix}{one segment}", or nothing when it does not start so.
std::optional<std::string_view> after_segment(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    const auto slash = path.find('/');
    if (slash == 0) return std::nullopt;
    return slash == std::string_view::npos ? std::string_view() : path.substr(slash);
}

constexpr std::pair<std::string_view, std::string_view> kApiCalls[] = {
    {"/api/v1/version", "the version check"},
    {"/api/v1/server/state", "the server's status call"},
    {"/api/v1/home", "the list of spaces"},
    {"/api/v1/transfers/ticket", "the ticket request"},
    {"/api/v1/transfers/ticket/files", "the listing of the ticket's files"},
    {"/api/v1/transfers/ticket/content", "a range of the download"},
    {"/api/v1/transfers/ticket/done", "the call that ends the transfer"},
    {"/api/v1/transfers/ticket/stop", "the call that stops the transfer"},
    {"/api/v1/transfers/ticket/outcome", "the report of a lane's outcome"},
    {"/api/v1/transfers/ticket/placed", "the report of where the files were placed"},
    {"/api/v1/transfers/ticket/clashes", "the check of files already there"},
    {"/api/v1/transfers/ticket/file", "the call about the server's copy"},
    {"/api/v1/transfers/ticket/uploads", "the start of an upload"},
    {"/api/v1/receive/desktop/send", "the upload information call"},
    {"/api/v1/receive/desktop/ticket", "the upload ticket request"},
    {"/api/v1/receive/desktop/finish", "the call that finishes the upload"},
    {"/api/v1/receive/desktop/status", "the virus scan's status call"},
    {"/api/v1/transfers/ticket/manifest", "the delta's manifest call"},
    {"/api/v1/transfers/ticket/single", "a large file's ticket request"},
    {"/api/v1/transfers/ticket/replace", "the request to replace files"},
    {"/api/v1/transfers/ticket/range", "a range of the upload"},
    {"/api/v1/transfers/ticket/seed", "the delta's seed call"},
};

constexpr std::pair<std::string_view, std::string_view> kLinkCalls[] = {
    {"", "the receive link call"},
    {"/submissions", "the submission"},
    {"/email-code", "the e-mail code request"},
    {"/email-code/confirm", "the e-mail code check"},
};

}  // namespace

std::string call_name(std::string_view url) {
    std::string_view path = path_of(url);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    for (const auto& [known, name] : kApiCalls)
        if (path == known) return std::string(name);
    if (path.starts_with("/api/v1/transfers/ticket/uploads/")) return "a part of the upload";
    if (auto rest = after_segment(path, "/api/v1/spaces/"); rest && *rest == "/files") return "the folder listing";
    if (auto rest = after_segment(path, "/api/v1/send/"))
        for (const auto& [known, name] : kLinkCalls)
            if (*rest == known) return std::string(name);
    if (auto rest = after_segment(path, "/api/v1/r/")) {
        if (rest->empty()) return "the package call";
        if (*rest == "/ticket") return "the package's ticket request";
        if (*rest == "/file") return "a range of the package's file";
        return "a call of the package";
    }
    return "the call to " + std::string(path.empty() ? std::string_view("/") : path);
}

}  // namespace ostrand
