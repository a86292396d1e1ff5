#pragma once
// The machine a speed check looks at: the root its system files (/proc, /sys, container markers)
// are read under, its processor count, its environment and its processor test. The check reads
// nothing of the system but through this, so it can be pointed at a prepared tree.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::speedcheck {

struct Machine {
    std::filesystem::path root = "/";
    std::function<std::uint32_t()> logical_processors;
    // A variable's value; nothing when it is unset or not valid text.
    std::function<std::optional<std::string>(const std::string& name)> env;
    // Payload bits per second of the processor test on `threads` threads, each running `run`.
    std::function<std::uint64_t(std::uint32_t threads, std::chrono::nanoseconds run)> processor_test;

    // An absolute system path ("/proc/meminfo") below the root.
    std::filesystem::path system_path(std::string_view absolute) const;
};

// This machine: root "/", the process's affinity set, its environment, the real processor test.
Machine this_machine();

// The whole file as text, read to its end (files under /proc report size 0); nothing when it
// cannot be opened or read or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Whether the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

}  // namespace ostrand::speedcheck
