/*
 * Builds a Fault from its JSON script and decides whether a request fits it. Criteria left out of
 * the script stay empty, and matches passes over empty ones, so a fault without criteria fits any
 * request. The times and after counts are only stored here; matching neither reads nor changes
 * them.
 */
#include "fault.hpp"

namespace testserver {

bool Fault::matches(const RequestFacts& r) const {
    if (!method.empty() && method != r.method) return false;
    if (!path.empty() && path != r.path) return false;
    // A search limited to position 0 is a prefix test: "/api/v1/r/" fits "/api/v1/r/tok/ticket".
    if (!path_prefix.empty() && r.path.rfind(path_prefix, 0) != 0) return false;
    if (!query_contains.empty() && r.query.find(query_contains) == std::string::npos) return false;
    if (header) {
        bool found = false;
        // Names are compared exactly and the request's are lower case, so the script must use
        // lower case too. The value is a prefix: "bytes=0-" fits "bytes=0-99".
        for (const auto& [n, v] : r.headers) found = found || (n == header->first && v.rfind(header->second, 0) == 0);
        if (!found) return false;
    }
    return true;
}

Fault fault_from_json(const nlohmann::json& j) {
    Fault f;
    f.method = j.value("method", "");
    f.path = j.value("path", "");
    f.path_prefix = j.value("path_prefix", "");
    f.query_contains = j.value("query_contains", "");
    if (j.contains("header")) f.header = {j["header"][0].get<std::string>(), j["header"][1].get<std::string>()};
    f.times = j.value("times", 1);
    f.after = j.value("after", std::int64_t{0});
    if (j.contains("status")) f.status = j["status"].get<int>();
    if (j.contains("headers"))
        for (auto& [k, v] : j["headers"].items()) f.headers.emplace_back(k, v.get<std::string>());
    f.body = j.value("body", "");
    // A binary body travels as hex text.
    if (j.contains("body_hex")) {
        std::string hex = j["body_hex"].get<std::string>();
        f.body.clear();
        // Two digits make one byte, so six give three; a single digit left at the end is dropped.
        // The result replaces any plain body.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) f.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    f.delay_ms = j.value("delay_ms", 0);
    f.close = j.value("close", false);
    f.chunk = j.value("chunk", 0);
    f.chunk_delay_ms = j.value("chunk_delay_ms", 0);
    if (j.contains("cut_after")) f.cut_after = j["cut_after"].get<std::uint64_t>();
    if (j.contains("trickle_after")) f.trickle_after = j["trickle_after"].get<std::uint64_t>();
    f.trickle_ms = j.value("trickle_ms", std::uint64_t{1000});
    f.ignore_range = j.value("ignore_range", false);
    f.ignore_if_range = j.value("ignore_if_range", false);
    if (j.contains("range_shift")) {
        f.shift_start = j["range_shift"][0].get<std::int64_t>();
        f.shift_end = j["range_shift"][1].get<std::int64_t>();
    }
    if (j.contains("content_range")) f.content_range = j["content_range"].get<std::string>();
    f.listed_names = j.value("listed_names", std::uint64_t{0});
    f.listed_extra = j.value("listed_extra", std::uint64_t{0});
    f.hold_until_link = j.value("hold_until_link", "");
    f.hold_after = j.value("hold_after", 0);
    f.hold_until_asked = j.value("hold_until_asked", 0);
    return f;
}

}  // namespace testserver
