#pragma once
// The transfer ticket that an Ostrand Server issues for one transfer: its text form (an optional
// "ostrand://" scheme and "ticket/" prefixes, then URL-safe Base64 without padding of a JSON
// record), the record `Ticket` with its checks, and the server addresses it names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct Ticket {
    std::uint8_t version = 0;               // format version: 1 or 2
    std::string host;                       // the server's host[:port]; empty when it has no hostname
    std::uint16_t https_port = 0;           // 0 and 443 mean the standard one
    std::uint16_t data_port = 0;            // of the direct route (UDP)
    std::optional<std::uint16_t> tcp_port;  // of the direct route
    std::vector<std::uint32_t> lane_ids;    // the first names the ticket's HTTPS calls
    std::string token;                      // a secret, never shown
    std::string direction;                  // "upload" or "download", as this side sees it
    std::string path;                       // on the server
    std::uint64_t file_count = 0;           // of a download
    // Carried, not used.
    std::uint64_t b = 0;
    std::string r;
    std::uint64_t x = 0;
    std::uint64_t k = 0;

    bool upload() const { return direction == "upload"; }
    bool download() const { return direction == "download"; }
    bool operator==(const Ticket&) const = default;

    // The wire keys are one letter each.
    static auto json_members() {
        using namespace json;
        return record<Ticket>(
            "Ticket", field("v", &Ticket::version), field("h", &Ticket::host, std::string()),
            field("w", &Ticket::https_port, std::uint16_t{0}), field("p", &Ticket::data_port),
            field("t", &Ticket::tcp_port, std::nullopt), field("i", &Ticket::lane_ids), field("s", &Ticket::token),
            field("d", &Ticket::direction), field("n", &Ticket::path, std::string()),
            field("b", &Ticket::b, std::uint64_t{0}), field("r", &Ticket::r, std::string()),
            field("x", &Ticket::x, std::uint64_t{0}), field("c", &Ticket::file_count, std::uint64_t{0}),
            field("k", &Ticket::k, std::uint64_t{0}));
    }
};

// URL-safe Base64 without padding; the error names the fault, never the text.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// "this does not look like a transfer ticket" over the decoder's reason.
Error err_not_a_ticket(Error decode_error);

// The ticket text read and checked. Messages never quote what the ticket holds.
Result<Ticket> parse_ticket(std::string_view text);

// The ticket's text form as a server writes it (the object form, bare).
std::string ticket_text(const Ticket& t);

struct HostPort {
    std::string host;  // an IPv6 address keeps its brackets
    std::uint16_t port = 443;
    bool operator==(const HostPort&) const = default;
};

// "host[:port]" or "[v6]:port" split; a non-standard default port wins over one in the text.
HostPort split_host_port(std::string_view text, std::uint16_t default_port);

// The HTTPS base address of the ticket's server: "https://{host}" or "https://{host}:{port}".
std::string ticket_base_url(const Ticket& t);

// A host the ticket or --ticket-host may name before it becomes part of an address: a name, an
// IPv4 address or a bracketed IPv6 address, with an optional port; nothing of "/?#@\", no space
// and no control byte. Fails with "{what} is not a host name or address".
Result<void> check_ticket_host(std::string_view text, std::string_view what);

// Where a ticket's transfer connects: --ticket-host when given, else the ticket's own host, else
// `fallback` (a receive link's own server; empty when there is none, and then so is the answer).
// Every host named is checked, the ticket's own even when --ticket-host stands in for it.
Result<std::string> ticket_host_choice(const Ticket& t, const std::optional<std::string>& ticket_host,
                                       std::string_view fallback);

// True for an existing folder, or a path text ending in "/" or "\".
bool names_a_folder(const std::filesystem::path& p);

// The text of `text` with what a ticket reader quotes left out (strings and numbers a reader
// names in its message), so that no part of a ticket reaches an error line.
std::string unquoted_reader_text(std::string_view text);

}  // namespace ostrand
