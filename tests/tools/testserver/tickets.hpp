#pragma once
// The ticket desk: tickets minted through the control port, each with its target in a storage
// folder of the test's own and a data port keyed from its token, looked up by the token that the
// ticket calls carry. Scripted behaviour per ticket: how many times the manifest and seed calls
// answer with progress before their result.
//
// Mint (POST /tickets on the control port), every key optional but "root":
//   {"root": "/abs/storage", "v": 2, "d": "upload", "n": "inbox", "lanes": 4,
//    "tcp": true,             // false: the ticket names no TCP port
//    "host": "127.0.0.1:PORT" // the ticket's "h"; "" for a server without a hostname
//    "silent": false,         // the data port takes datagrams and answers none
//    "muted": false,          // the same until POST /tickets/ID/mute {"muted": false} lets it through
//    "rate": 0,               // bytes per second the data port sends at most
//    "c": 0,                  // files the ticket covers (downloads: counted from the target when absent)
//    "target": "/abs/path",   // what the data port serves or stores, instead of root / n
//    "manifest_reading": 0, "seed_pending": 0, "checking": 0}   // progress answers first
// Answer: {"id": ID, "ticket": TEXT, "port": P, "tcp": T}. GET /tickets/ID: the data port's
// counters {"sessions","failed","moved","resumed","probes","last_error"}. POST /tickets/ID/advertise
// {"port": N}: {"ticket": TEXT}, the same ticket naming N as its data port and no TCP port.
// POST /tickets/ID/gone: the data port's running UDP session ends now, its client gone.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/ticket.hpp"
#include "data_port.hpp"

namespace testserver {

using json = nlohmann::json;

struct DeskTicket {
    std::string id;
    ostrand::Ticket ticket;
    std::string text;
    std::filesystem::path root;
    std::filesystem::path target;  // root / n
    std::unique_ptr<DataPort> port;
    // Scripted progress answers still to give, and the seed's result; under `mu`.
    std::mutex mu;
    int manifest_reading = 0;
    int seed_pending = 0;
    int checking = 0;
    std::optional<std::uint64_t> seed_reused;
};

class TicketDesk {
public:
    // The "h" of tickets minted without a host: the HTTPS port's address, known once it listens.
    // The data ports bind `bind` (the address the HTTPS port listens on).
    void set_hosts(std::string default_host, std::string bind) {
        std::lock_guard lock(mu_);
        default_host_ = std::move(default_host);
        bind_ = std::move(bind);
    }

    // The mint answer, or an error text.
    json mint(const json& request);
    // A one-file upload ticket for `path` below the target of the ticket `parent`.
    std::string mint_single(const std::string& parent_token, const std::string& path);
    json counters(const std::string& id) const;
    // Mutes or lets through the data port of ticket `id`; false when there is none.
    bool mute(const std::string& id, bool muted);
    // Ends the running session of ticket `id`'s data port, whose client is gone; false when there
    // is no such port.
    bool client_gone(const std::string& id);
    // The ticket `id` re-issued naming `port` as its data port (a relay in front of the real one)
    // and no TCP port; nothing when there is no such ticket.
    std::optional<std::string> advertise(const std::string& id, std::uint16_t port);

    // The ticket with this token; nothing when there is none.
    std::shared_ptr<DeskTicket> find(const std::string& token) const;

private:
    std::shared_ptr<DeskTicket> add(const json& request);

    std::string default_host_;
    std::string bind_ = "127.0.0.1";
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<DeskTicket>> by_id_;
    std::map<std::string, std::shared_ptr<DeskTicket>> by_token_;
    int next_ = 1;
};

}  // namespace testserver
