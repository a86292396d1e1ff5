#pragma once
// How an endpoint answers, and the one wrapper every HTTPS endpoint is registered through: it
// logs the request, applies a scripted fault that matches it, and writes the answer itself (the
// HTTP library's own Range handling must never rewrite what an endpoint or a fault chose).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "fault.hpp"
#include "store.hpp"

namespace testserver {

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::string body;
    // A file's bytes instead of `body`: `length` bytes from `offset` of `path`.
    std::string file_path;
    std::uint64_t file_offset = 0;
    std::uint64_t file_length = 0;
    bool from_file = false;
    // The body in pieces of `chunk` bytes, each after `chunk_delay_us` (a throttle; 0: none).
    std::uint64_t chunk = 0;
    std::uint64_t chunk_delay_us = 0;
};

Answer json_answer(int status, const json& body);
// {"error": {"code": code, "message": message}}
Answer error_answer(int status, const std::string& code, const std::string& message);

// The raw query of a request (after '?'), and one parameter of it decoded ('+' stays '+').
std::string raw_query(const httplib::Request& req);
std::optional<std::string> query_param(const httplib::Request& req, const std::string& name);
// The request body as bytes, for the file and parsing calls that take them.
std::span<const std::uint8_t> body_bytes(const httplib::Request& req);

// An endpoint: the request and the fault that matched it (nothing when none did).
using Endpoint = std::function<Answer(const httplib::Request&, const Fault*)>;

void route(httplib::Server& server, Store& store, const std::string& method, const std::string& pattern,
           Endpoint endpoint);

// One family of endpoints each.
void add_version_endpoints(httplib::Server& server, Store& store);
void add_space_endpoints(httplib::Server& server, Store& store);
void add_link_endpoints(httplib::Server& server, Store& store);
class TicketDesk;
// The desktop ticket call mints real upload tickets at the desk.
void add_receive_endpoints(httplib::Server& server, Store& store, TicketDesk& desk);
void add_control_endpoints(httplib::Server& server, Store& store);
// Any other request: logged, open to faults, else 404. Registered after every family.
void add_fallback_endpoints(httplib::Server& server, Store& store);

}  // namespace testserver
