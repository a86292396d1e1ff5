#pragma once
// End-to-end runs of the ostrand binary against a test server of the test's own: a scratch folder
// with its own home, state and configuration folders, the per-run certificates, and the server.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "tools/testserver/harness.hpp"

namespace e2e {

namespace fs = std::filesystem;
using testserver::json;

class ServerRun : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = testserver::make_pki(tmp_ / "pki");
        for (const char* d : {"home", "state", "config", "dl"}) fs::create_directories(tmp_ / d);
        start_server("localhost");
    }

    void start_server(const std::string& cert, const std::string& host = "127.0.0.1") {
        server_.reset();
        server_ = std::make_unique<testserver::Server>(pki_, cert, host);
    }

    // The environment of every run: its own folders, no trust, server or proxy settings from
    // outside, then `extra` ("NAME=value" sets, "NAME" removes).
    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        std::vector<std::string> e = {
            "HOME=" + (tmp_ / "home").string(),       "XDG_STATE_HOME=" + (tmp_ / "state").string(),
            "XDG_CONFIG_HOME=" + (tmp_ / "config").string(), "SSL_CERT_FILE", "SSL_CERT_DIR", "OSTRAND_CA_FILE",
            "OSTRAND_SERVER", "OSTRAND_TOKEN", "OSTRAND_IF_EXISTS", "OSTRAND_DEBUG", "LOCALAPPDATA",
            "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
        };
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // Runs ostrand trusting the test authority through --ca-file.
    lab::Ran run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        args.insert(args.begin(), {"--ca-file", pki_.pem("ca").string()});
        return lab::run(std::move(args), env(std::move(extra_env)));
    }
    // Runs ostrand with nothing added to its trust.
    lab::Ran run_plain(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        return lab::run(std::move(args), env(std::move(extra_env)));
    }

    std::string link(const std::string& token = "tok") const { return server_->base() + "/r/" + token; }
    fs::path dl() const { return tmp_ / "dl"; }

    // Runs `get LINK DL` until it asks for `path`, whose answer the server holds until a link stands
    // at `folder`; then moves `folder` to `moved` and puts a link to `outside` in its place. The
    // run's exit code (nothing if it did not end) and error text.
    std::pair<std::optional<int>, std::string> get_planting_link(const std::string& path, const fs::path& folder,
                                                                 const fs::path& moved, const fs::path& outside,
                                                                 const std::vector<std::string>& extra = {}) {
        using namespace std::chrono_literals;
        std::vector<std::string> args{OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "get"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(link());
        args.push_back(dl().string());
        e2e::Proc get(args, env());
        while (server_->requests(path).empty() && !get.wait(20ms)) {
        }
        EXPECT_TRUE(fs::is_directory(folder)) << get.err();
        fs::rename(folder, moved);
        fs::create_directory_symlink(outside, folder);
        auto rc = get.wait(120s);
        return {rc, get.err()};
    }

    static void write(const fs::path& p, const std::string& s) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }

    testserver::TempDir tmp_;
    testserver::Pki pki_;
    std::unique_ptr<testserver::Server> server_;
};

}  // namespace e2e
