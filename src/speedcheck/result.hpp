#pragma once
// The records of one speed check: what the caller asks for, and everything it found, ready for
// the verdict and the report. Rates are bits per second, sizes bytes; unset means not measured.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speedcheck/cpu.hpp"
#include "speedcheck/locations.hpp"

namespace ostrand::speedcheck {

struct SpeedCheckInput {
    std::vector<CheckLocation> locations;
    std::uint64_t test_size = 0;  // only used to say how much free space a test needs
    std::shared_ptr<BucketTester> bucket_tester;
    std::uint32_t threads = 0;  // all-threads processor test: 0 means 1, above 512 means 512
    std::chrono::nanoseconds processor_run = kProcessorRun;  // per processor-test thread
};

inline constexpr const char* kBufferFixCommand =
    "sysctl -w net.core.rmem_max=16777216 && sysctl -w net.core.wmem_max=16777216";

struct NetworkFacts {
    bool link_speed_known = false;
    std::uint64_t link_speed = 0;  // meaningful only when known
    std::optional<std::uint64_t> udp_receive_limit;
    std::optional<std::uint64_t> udp_send_limit;
    std::optional<std::string> buffer_fix_command;  // set when the receive limit is below 8 MiB
    std::string card_note;
    std::optional<std::uint32_t> mtu;
    Answer uses_host_network = Answer::NotMeasured;
};

// In this order, which is also the order of rows in a list.
enum class PartKind : std::uint8_t { Network, Processor, StagingDisk, Storage };

// "Network", "Processor", "Staging disk", "Storage".
const char* part_kind_name(PartKind kind);

struct PartRow {
    std::optional<std::uint64_t> value;  // what this part can carry
    std::string name;
    std::string detail;  // what was measured, or empty
    std::optional<std::string> note;  // why there is no value
    bool is_limit = false;
    PartKind kind = PartKind::Network;
};

struct Finding {
    std::string id;
    std::string text;
    std::string more;      // documentation address and anchor
    std::string severity;  // "warning" or "note"
    std::optional<std::string> fix_command;
    std::optional<std::string> fix_note;
};

struct SpeedCheckResult {
    std::optional<std::uint64_t> can_receive;
    std::optional<std::uint64_t> can_send;
    std::optional<double> load_percent;
    std::string processor_model;
    std::uint64_t one_thread_rate = 0;
    std::uint64_t all_threads_rate = 0;
    std::uint32_t cores = 1;
    std::uint32_t threads_used = 1;
    std::optional<std::uint64_t> memory_total;
    std::optional<std::uint64_t> memory_available;
    std::optional<std::uint64_t> memory_used_by_self;
    NetworkFacts network;
    std::string summary;
    std::string advice;
    std::vector<PartRow> receive_parts;
    std::vector<PartRow> send_parts;
    std::vector<LocationResult> locations;
    std::vector<Finding> findings;
    std::optional<std::string> region;
    std::optional<PartKind> limiting_part;
};

}  // namespace ostrand::speedcheck
