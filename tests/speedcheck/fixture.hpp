#pragma once
// Small machines for the speed check: a temporary tree holding the system files a test gives,
// with a fixed processor count, environment and processor test.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "speedcheck/machine.hpp"

namespace ostrand::speedcheck::testing {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-speedcheck-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Each processor-test thread counts as 1 Gbit/s.
inline constexpr std::uint64_t kFakeThreadRate = 1'000'000'000;

// A machine whose system files are `files` (absolute system path to content) under `root`.
inline Machine fixture_machine(const fs::path& root, const std::map<std::string, std::string>& files,
                               std::map<std::string, std::string> env = {}, std::uint32_t cpus = 3) {
    for (const auto& [path, text] : files) write_file(root / path.substr(1), text);
    Machine m;
    m.root = root;
    m.logical_processors = [cpus] { return cpus; };
    m.env = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    m.processor_test = [](std::uint32_t threads, std::chrono::nanoseconds) { return threads * kFakeThreadRate; };
    return m;
}

}  // namespace ostrand::speedcheck::testing
