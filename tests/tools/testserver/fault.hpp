#pragma once
// Scripted faults: each matches the next N requests of a method and path (and optionally a query
// text or a header) and changes what the server does with them.
//
// JSON form, every key optional except as noted:
//   {"method": "GET", "path": "/api/v1/version"  (or "path_prefix": "/api/v1/r/"),
//    "query_contains": "path=a", "header": ["range", "bytes=0-"],   // header value: a prefix
//    "times": 1,
//    "after": 2,               // the first two requests it matches pass untouched
//    "status": 503, "headers": {"Retry-After": "1"}, "body": "raw text",  // a whole scripted answer
//    "body_hex": "4f5344",     // a binary body instead of "body"
//    "delay_ms": 3000,         // the head comes this late
//    "close": true,            // the connection closes without any answer
//    "chunk": 65536, "chunk_delay_ms": 20,   // the body in small, slow pieces
//    "cut_after": 1000,        // the connection drops after this many body bytes
//    "trickle_after": 1048576, "trickle_ms": 1000,  // after that many body bytes, one byte each
//                              // trickle_ms (1000 when not given) to the end; of a PUT's request
//                              // body, one read of at most 4 KiB each trickle_ms
//    "ignore_range": true,     // a ranged file request gets 200 and the whole file
//    "ignore_if_range": true,  // a package file's range is sent whatever version If-Range names
//    "range_shift": [0, -10],  // the bytes sent: asked start and end moved by these (Content-Range says so)
//    "content_range": "bytes 0-9/99",  // this Content-Range text instead of the true one
//    "hold_until_link": "/some/path", "hold_after": 65536,  // the body stops after that many bytes
//                              until a link stands at the path (at most two minutes)
//    "hold_until_asked": 4,    // the answer waits until this many requests of its method and path
//                              have come (at most 20 s; then it is a 410 Gone): calls side by side
//    "listed_names": 1000000,  // a ticket's listing names that many more files of one byte
//                              (many/000000 ...), which the server does not have
//    "listed_extra": 1000}     // a ticket's listing lists every file that many bytes larger than
//                              the server serves it

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testserver {

struct RequestFacts {
    std::string method;
    std::string path;
    std::string query;  // raw
    std::vector<std::pair<std::string, std::string>> headers;  // names lower case
};

struct Fault {
    std::string method;
    std::string path;
    std::string path_prefix;
    std::string query_contains;
    std::optional<std::pair<std::string, std::string>> header;
    std::int64_t times = 1;
    std::int64_t after = 0;

    std::optional<int> status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint64_t delay_ms = 0;
    bool close = false;
    std::uint64_t chunk = 0;
    std::uint64_t chunk_delay_ms = 0;
    std::optional<std::uint64_t> cut_after;
    std::optional<std::uint64_t> trickle_after;
    std::uint64_t trickle_ms = 1000;
    bool ignore_range = false;
    bool ignore_if_range = false;
    std::int64_t shift_start = 0;
    std::int64_t shift_end = 0;
    std::optional<std::string> content_range;
    std::string hold_until_link;
    std::uint64_t hold_after = 0;
    std::uint64_t hold_until_asked = 0;
    std::uint64_t listed_names = 0;
    std::uint64_t listed_extra = 0;

    bool matches(const RequestFacts& r) const;
};

Fault fault_from_json(const nlohmann::json& j);

}  // namespace testserver
