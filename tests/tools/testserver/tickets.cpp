#include "tickets.hpp"

#include <filesystem>

#include "platform/random.hpp"
#include "proto/hello.hpp"
#include "proto/hex.hpp"

namespace testserver {

namespace fs = std::filesystem;

namespace {

std::uint64_t count_files(const fs::path& target) {
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) return 1;
    std::uint64_t n = 0;
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) ++n;
    return n;
}

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    ostrand::random_bytes(b);
    return ostrand::hex_encode(b);
}

}  // namespace

std::shared_ptr<DeskTicket> TicketDesk::add(const json& r) {
    auto d = std::make_shared<DeskTicket>();
    ostrand::Ticket& t = d->ticket;
    t.version = static_cast<std::uint8_t>(r.value("v", 2));
    t.direction = r.value("d", std::string("upload"));
    t.path = r.value("n", std::string());
    std::string bind;
    {
        std::lock_guard lock(mu_);
        t.host = r.value("host", default_host_);
        bind = bind_;
    }
    t.token = random_hex(24);
    std::uint8_t rb[4];
    ostrand::random_bytes(rb);
    const std::uint32_t lanes = r.value("lanes", 4u);
    t.lane_ids = ostrand::id_block_from((std::uint32_t{rb[0]} << 24) | (std::uint32_t{rb[1]} << 16) | (rb[2] << 8) | rb[3],
                                 lanes);
    d->root = r.at("root").get<std::string>();
    d->target = r.contains("target") ? fs::path(r["target"].get<std::string>()) : t.path.empty() ? d->root : d->root / t.path;
    t.file_count = r.contains("c") ? r["c"].get<std::uint64_t>() : (t.direction == "download" ? count_files(d->target) : 0);
    d->manifest_reading = r.value("manifest_reading", 0);
    d->seed_pending = r.value("seed_pending", 0);
    d->checking = r.value("checking", 0);
    d->port = DataPort::open(t, d->target, r.value("silent", false), r.value("rate", 0.0), bind);
    if (d->port) d->port->set_muted(r.value("muted", false));
    if (!d->port) throw std::runtime_error("cannot open a data port");
    t.data_port = d->port->port();
    if (r.value("tcp", true)) t.tcp_port = d->port->port();
    d->text = ostrand::ticket_text(t);
    std::lock_guard lock(mu_);
    d->id = "t" + std::to_string(next_++);
    by_id_[d->id] = d;
    by_token_[t.token] = d;
    return d;
}

json TicketDesk::mint(const json& request) {
    auto d = add(request);
    json out{{"id", d->id}, {"ticket", d->text}, {"port", d->ticket.data_port}};
    out["tcp"] = d->ticket.tcp_port ? json(*d->ticket.tcp_port) : json(nullptr);
    out["token"] = d->ticket.token;
    return out;
}

std::string TicketDesk::mint_single(const std::string& parent_token, const std::string& path) {
    auto parent = find(parent_token);
    if (!parent) return {};
    json r{{"root", parent->root.string()}, {"v", 1}, {"d", "upload"}, {"lanes", parent->ticket.lane_ids.size()},
           {"host", parent->ticket.host}, {"tcp", parent->ticket.tcp_port.has_value()}};
    r["n"] = parent->ticket.path.empty() ? path : parent->ticket.path + "/" + path;
    return add(r)->text;
}

std::shared_ptr<DeskTicket> TicketDesk::find(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return nullptr;
    return it->second;
}

json TicketDesk::counters(const std::string& id) const {
    std::shared_ptr<DeskTicket> d;
    {
        std::lock_guard lock(mu_);
        auto it = by_id_.find(id);
        if (it == by_id_.end()) return json();
        d = it->second;
    }
    PortCounters c = d->port->counters();
    return json{{"sessions", c.sessions}, {"failed", c.failed}, {"moved", c.moved},
                {"resumed", c.resumed},   {"probes", c.probes}, {"last_error", c.last_error}};
}

}  // namespace testserver

namespace testserver {

bool TicketDesk::mute(const std::string& id, bool muted) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end() || !it->second->port) return false;
    it->second->port->set_muted(muted);
    return true;
}

bool TicketDesk::client_gone(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end() || !it->second->port) return false;
    it->second->port->end_session_of_gone_client();
    return true;
}

std::optional<std::string> TicketDesk::advertise(const std::string& id, std::uint16_t port) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    DeskTicket& d = *it->second;
    d.ticket.data_port = port;
    d.ticket.tcp_port.reset();
    d.text = ostrand::ticket_text(d.ticket);
    return d.text;
}

}  // namespace testserver
