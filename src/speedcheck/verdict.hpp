#pragma once
// What a speed check's numbers mean, in words: what the machine can move and which part holds it
// back, one sentence of advice, and the findings (things to change or to know), warnings first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speedcheck/result.hpp"

namespace ostrand::speedcheck {

// The documentation page the findings point into, an anchor word after "#".
inline constexpr std::string_view kSpeedCheckDocs = "https://ostrand.io/docs/speed-check";

struct Verdict {
    std::string summary;
    std::string advice;
    std::optional<PartKind> limiting_part;
};

// From the limits the two lists carry (their `is_limit` rows); equal limits name receiving.
Verdict write_verdict(const std::vector<PartRow>& receive_parts, const std::vector<PartRow>& send_parts,
                      const std::vector<LocationResult>& locations, std::optional<double> load_percent);

// "... to go faster." for the limiting row.
std::string advice_text(const PartRow& limit, const std::vector<LocationResult>& locations,
                        std::optional<double> load_percent);

Finding new_finding(std::string id, std::string severity, std::string_view anchor, std::string text);

// In the order they are made, then stably every warning first. `region` is this machine's.
std::vector<Finding> collect_findings(const NetworkFacts& network, const std::vector<LocationResult>& locations,
                                      const std::optional<std::string>& region);

}  // namespace ostrand::speedcheck
