#pragma once
// What the speed check reads from the kernel's files: memory, the default network card and its
// speed, UDP buffer limits, processor count, load and model, and the cloud region from the
// environment. A file that cannot be read or a number that does not parse leaves its value unset.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "speedcheck/machine.hpp"
#include "speedcheck/result.hpp"

namespace ostrand::speedcheck {

// An unsigned decimal number: an optional "+", then digits only; nothing on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The file trimmed and read as parse_unsigned does.
std::optional<std::uint64_t> read_number_file(const std::filesystem::path& path);

// The kB count of the first line "KEY:" of a /proc/meminfo-style text, in bytes; a count of 2^54
// or more gives nothing.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key);

// A /proc/net/route line that is an up default route through a plainly named interface: its
// metric (4294967295 when unreadable) and interface name.
std::optional<std::pair<std::uint32_t, std::string>> parse_route_line(std::string_view line);

// AWS_REGION, else AWS_DEFAULT_REGION when the first is unset or not text; trimmed, nothing when
// empty.
std::optional<std::string> cloud_region(const Machine& machine);

struct MemoryFacts {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> used_by_self;
};
MemoryFacts probe_memory(const Machine& machine);

NetworkFacts probe_network(const Machine& machine);

struct ProcessorFacts {
    std::uint32_t cores = 1;
    std::optional<double> load_percent;
    std::string model;
};
ProcessorFacts probe_processor(const Machine& machine);

}  // namespace ostrand::speedcheck
