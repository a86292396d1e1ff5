#include "store.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <blake3.h>

#include "proto/hex.hpp"

namespace testserver {

namespace fs = std::filesystem;

namespace {

json default_state() {
    return json{
        {"version", {{"version", "2.16.0"}, {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}}, {"capabilities", json::array()}}},
        {"features", json::array({"spaces"})},
        {"keys", json::array()},
        {"spaces", json::array()},
        {"listings", json::object()},
        {"packages", json::object()},
        {"receiveLinks", json::object()},
    };
}

// The files (with their sizes and sources) and every folder under `dir`, in name order.
void expand_dir(json& package) {
    fs::path dir = package["dir"].get<std::string>();
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    json files = package.value("files", json::array());
    json folders = package.value("folders", json::array());
    for (const auto& p : entries) {
        std::string rel = fs::relative(p, dir).generic_string();
        if (fs::is_directory(p)) folders.push_back(rel);
        else files.push_back({{"path", rel}, {"size", fs::file_size(p)}, {"source", p.string()}});
    }
    package["files"] = files;
    package["folders"] = folders;
}

}  // namespace

Store::Store() : state_(default_state()) {}

void Store::load(const json& state) {
    json s = default_state();
    for (auto& [k, v] : state.items()) s[k] = v;
    for (auto& [token, package] : s["packages"].items()) {
        if (package.contains("dir")) expand_dir(package);
        for (auto& f : package["files"]) {
            if (!f.contains("size")) {
                if (f.contains("source")) f["size"] = fs::file_size(f["source"].get<std::string>());
                else f["size"] = f.value("data", "").size();
            }
        }
    }
    std::lock_guard lock(mutex_);
    state_ = std::move(s);
}

void Store::reset() {
    std::lock_guard lock(mutex_);
    state_ = default_state();
    faults_.clear();
    log_.clear();
}

json Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return state_.value(key, json());
}

bool Store::key_accepted(const std::string& authorization) const {
    std::lock_guard lock(mutex_);
    for (const auto& k : state_["keys"])
        if (authorization == "Bearer " + k.get<std::string>()) return true;
    return false;
}

std::optional<json> Store::package(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto& p = state_["packages"];
    if (!p.contains(token)) return std::nullopt;
    return p[token];
}

json Store::update(const std::string& key, const std::function<json(json&)>& change) {
    std::lock_guard lock(mutex_);
    return change(state_[key]);
}

std::optional<ServedFile> Store::package_file(const std::string& token, const std::string& path) const {
    auto p = package(token);
    if (!p) return std::nullopt;
    for (const auto& f : (*p)["files"]) {
        if (f.value("path", "") != path) continue;
        return ServedFile{path, f["size"].get<std::uint64_t>(), f.value("source", ""), f.value("data", "")};
    }
    return std::nullopt;
}

void Store::add_faults(const json& faults) {
    std::lock_guard lock(mutex_);
    if (faults.is_array())
        for (const auto& f : faults) faults_.push_back(fault_from_json(f));
    else
        faults_.push_back(fault_from_json(faults));
}

void Store::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<Fault> Store::take_fault(const RequestFacts& request) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->times <= 0 || !it->matches(request)) continue;
        if (it->after > 0) {
            --it->after;
            return std::nullopt;
        }
        Fault f = *it;
        if (--it->times == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

void Store::record(json entry) {
    {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
    }
    recorded_.notify_all();
}

bool Store::wait_for_requests(const std::string& method, const std::string& path, std::uint64_t n,
                              std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, limit, [&] {
        std::uint64_t seen = 0;
        for (const json& e : log_)
            if (e["method"] == method && e["path"] == path) ++seen;
        return seen >= n;
    });
}

json Store::log() const {
    std::lock_guard lock(mutex_);
    return json(log_);
}

void Store::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::string blake3_hex(const std::string& bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    std::array<std::uint8_t, 32> d{};
    blake3_hasher_finalize(&h, d.data(), d.size());
    return ostrand::hex_encode(d);
}

}  // namespace testserver
