#pragma once
// The test server's shared state: what the endpoints serve (loaded through the control port), the
// scripted faults, and the log of every request the HTTPS port saw. One lock guards it all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fault.hpp"

namespace testserver {

using json = nlohmann::json;

// A file a package serves: its bytes come from `source` when set, else from `data`.
struct ServedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string source;
    std::string data;
};

class Store {
public:
    Store();

    // Replaces the state. Packages naming a "dir" get that folder's files and folders, read now.
    void load(const json& state);
    void reset();

    // A copy of one top-level part of the state ("version", "features", "keys", ...).
    json get(const std::string& key) const;
    bool key_accepted(const std::string& authorization) const;
    std::optional<json> package(const std::string& token) const;
    // Runs `change` on one top-level part of the state under the lock and gives what it returns:
    // for endpoints whose answers move on from call to call.
    json update(const std::string& key, const std::function<json(json&)>& change);
    std::optional<ServedFile> package_file(const std::string& token, const std::string& path) const;

    void add_faults(const json& faults);
    void clear_faults();
    // The first fault that matches the request, counted down; nothing when none does.
    std::optional<Fault> take_fault(const RequestFacts& request);

    void record(json entry);
    // Waits until the log holds `n` requests of `method` and `path`, at most `limit`; whether it did.
    bool wait_for_requests(const std::string& method, const std::string& path, std::uint64_t n,
                           std::chrono::milliseconds limit);
    json log() const;
    void clear_log();

private:
    mutable std::mutex mutex_;
    std::condition_variable recorded_;
    json state_;
    std::vector<Fault> faults_;
    std::vector<json> log_;
};

// The BLAKE3 digest of `bytes` in lower-case hex, as the server writes a file's checksum.
std::string blake3_hex(const std::string& bytes);

}  // namespace testserver
