#pragma once
// For tests: the per-run certificates (make_pki.sh) and a test server process of one's own, with
// its control port (load state, script faults, read the request log).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/lanes_proc.hpp"
#include "platform/wait_clock.hpp"

namespace testserver {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-ts-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// The certificates of one run: NAME.pem and NAME.key for each name make_pki.sh lists.
struct Pki {
    fs::path dir;
    fs::path pem(const std::string& name) const { return dir / (name + ".pem"); }
    fs::path key(const std::string& name) const { return dir / (name + ".key"); }
};

namespace detail {

inline void run_make_pki(const fs::path& dir, bool all) {
    std::string script = std::string(OSTRAND_SOURCE_DIR) + "/tests/tools/testserver/make_pki.sh";
    std::string cmd = script + " '" + dir.string() + "'" + (all ? " all" : "") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_pki.sh failed");
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
public:
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace detail

// `all`: also the certificates of the verifier's rarer cases (issuing authority, common name only).
// Making them takes some thirty openssl runs, and nearly every server test needs them: the first
// test of a run makes them once in the build folder, the others copy them into their own folder.
// They are valid from a day back, so a set older than twelve hours is made afresh.
inline Pki make_pki(const fs::path& dir, bool all = false) {
    if (const char* extra = std::getenv("PKI_EXTRA_SAN"); extra && *extra) {
        detail::run_make_pki(dir, all);
        return Pki{dir};
    }
    const fs::path cache = fs::path(OSTRAND_TOOLS_DIR) / "test-pki";
    fs::create_directories(cache);
    detail::FileLock lock(cache / "lock");
    const fs::path made = cache / "certificates";
    const fs::path stamp = made / "made";
    std::error_code ec;
    const auto when = fs::last_write_time(stamp, ec);
    if (ec || fs::file_time_type::clock::now() - when > std::chrono::hours(12)) {
        fs::remove_all(made);
        detail::run_make_pki(made, true);
        std::ofstream(stamp).put('\n');
    }
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(made))
        if (e.path() != stamp) fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
    return Pki{dir};
}

namespace detail {

inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A plain-HTTP call to the control port.
inline std::string control_call(int port, const std::string& method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // A stalled server fails the test here rather than at ctest's timeout.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || status != 200) {
        throw std::runtime_error("control call " + path + " failed (" + curl_easy_strerror(rc) + ", status " +
                                 std::to_string(status) + "): " + out);
    }
    return out;
}

}  // namespace detail

// A test server of its own, presenting `cert` (a name of the Pki) at `host`.
class Server {
public:
    Server(const Pki& pki, const std::string& cert = "localhost", const std::string& host = "127.0.0.1")
        : host_(host),
          ignore_sigpipe_((std::signal(SIGPIPE, SIG_IGN), true)),
          proc_({e2e::tool("testserver"), "--cert", pki.pem(cert).string(), "--key", pki.key(cert).string(), "--host",
                 host}) {
        auto line = proc_.line("testserver ", std::chrono::seconds(20));
        if (!line) throw std::runtime_error("the test server did not start: " + proc_.err());
        if (std::sscanf(line->c_str(), "testserver https=%d control=%d", &port_, &control_) != 2)
            throw std::runtime_error("unexpected test server line: " + *line);
    }

    int port() const { return port_; }
    // "https://127.0.0.1:PORT", "https://[::1]:PORT", or with another host name.
    std::string base(const std::string& name = "") const {
        std::string h = name.empty() ? host_ : name;
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        return "https://" + h + ":" + std::to_string(port_);
    }

    void load(const json& state) { detail::control_call(control_, "POST", "/state", state.dump()); }
    void fault(const json& faults) { detail::control_call(control_, "POST", "/faults", faults.dump()); }
    void clear_faults() { detail::control_call(control_, "POST", "/faults/clear", ""); }
    json log() const { return json::parse(detail::control_call(control_, "GET", "/log", "")); }
    void clear_log() { detail::control_call(control_, "POST", "/log/clear", ""); }
    void reset() { detail::control_call(control_, "POST", "/reset", ""); }

    // A ticket of the desk (see tickets.hpp): {"id", "ticket", "port", "tcp", "token"}.
    json mint(const json& request) { return json::parse(detail::control_call(control_, "POST", "/tickets", request.dump())); }
    // Mutes or lets through a minted ticket's data port.
    void mute(const std::string& id, bool muted) {
        detail::control_call(control_, "POST", "/tickets/" + id + "/mute", json{{"muted", muted}}.dump());
    }
    // Ends the running session of a minted ticket's data port, whose client the test killed.
    void client_gone(const std::string& id) { detail::control_call(control_, "POST", "/tickets/" + id + "/gone", ""); }
    // The ticket re-issued naming `port` as its data port (see tickets.hpp).
    std::string advertise(const std::string& id, std::uint16_t port) {
        return json::parse(detail::control_call(control_, "POST", "/tickets/" + id + "/advertise",
                                                json{{"port", port}}.dump()))["ticket"];
    }
    // The counters of a minted ticket's data port.
    json counters(const std::string& id) const {
        return json::parse(detail::control_call(control_, "GET", "/tickets/" + id, ""));
    }

    // The requests seen on `path`, in order.
    std::vector<json> requests(const std::string& path) const {
        std::vector<json> out;
        for (auto& r : log())
            if (r["path"] == path) out.push_back(r);
        return out;
    }

private:
    std::string host_;
    bool ignore_sigpipe_;  // a dropped connection must show up as an error, not end the test
    e2e::Proc proc_;
    int port_ = 0;
    int control_ = 0;
};

// The value of a header in a logged request; nothing when it has none.
inline std::optional<std::string> logged_header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
}

// A clock whose sleeps cost no time: each sleep moves both its clocks on by that much.
class FakeClock {
public:
    FakeClock() {
        clock_.steady = [this] {
            std::lock_guard lock(mutex_);
            return steady_start_ + elapsed_;
        };
        clock_.wall = [this] {
            std::lock_guard lock(mutex_);
            return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
        };
        clock_.sleep = [this](std::chrono::nanoseconds d) {
            std::lock_guard lock(mutex_);
            elapsed_ += d;
            slept_.push_back(d);
        };
    }
    const ostrand::WaitClock& clock() const { return clock_; }
    void set_wall(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mutex_);
        wall_start_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
    }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return slept_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::nanoseconds elapsed_{0};
    std::vector<std::chrono::nanoseconds> slept_;
    std::chrono::steady_clock::time_point steady_start_ = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
    ostrand::WaitClock clock_;
};

}  // namespace testserver
