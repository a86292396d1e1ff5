#pragma once
// End-to-end runs of `cp --ticket` against the test server's ticket desk: a storage folder the
// tickets' targets live in, a local folder, minted tickets, and runs on a pseudo-terminal.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/server_fixture.hpp"
#include "support/child_process.hpp"

namespace e2e {

class TicketRun : public ServerRun {
protected:
    void SetUp() override {
        ServerRun::SetUp();
        fs::create_directories(store());
        fs::create_directories(local());
    }

    fs::path store() const { return tmp_ / "store"; }
    fs::path local() const { return tmp_ / "local"; }

    // Whatever is left beside the files (part files, records) below `dir`.
    static std::vector<std::string> hidden_files(const fs::path& dir) {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
        return out;
    }

    // Mints a ticket with the storage folder as its root.
    json mint(json request) {
        request["root"] = store().string();
        return server_->mint(request);
    }
    std::string ticket(json request) { return mint(std::move(request))["ticket"].get<std::string>(); }

    void capabilities(std::vector<std::string> caps, std::string min_cli = "2.0.0") {
        server_->load({{"version",
                        {{"version", "2.16.0"}, {"minClient", {{"cli", min_cli}, {"desktop", "2.0.0"}}}, {"capabilities", caps}}}});
    }

    lab::Ran cp(const std::string& ticket, std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<std::string> a{"cp", "--ticket", ticket};
        a.insert(a.end(), args.begin(), args.end());
        return run(a, std::move(env));
    }

    // The data port's counters once `sessions` sessions have ended there (the server may finish a
    // moment after the client).
    json port_counters(const json& minted, std::uint64_t sessions) {
        json c;
        for (int i = 0; i < 500; ++i) {
            c = server_->counters(minted["id"]);
            if (c["sessions"].get<std::uint64_t>() >= sessions) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return c;
    }

    // The outcome bodies posted to the server, in order.
    std::vector<json> outcomes() const {
        std::vector<json> out;
        for (auto& r : server_->requests("/api/v1/transfers/ticket/outcome")) out.push_back(json::parse(r["body"].get<std::string>()));
        return out;
    }

    struct OnTerminal {
        int rc = -1;
        std::string shown;
    };
    // Runs ostrand on a pseudo-terminal and types `answer` and a line end once `prompt` shows.
    OnTerminal on_terminal(std::vector<std::string> args, const std::string& prompt, const std::string& answer,
                           std::vector<std::string> extra_env = {}) {
        args.insert(args.begin(), {OSTRAND_BIN, "--ca-file", pki_.pem("ca").string()});
        std::vector<std::string> e = env(std::move(extra_env));
        int master = -1;
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            for (auto& kv : e) {
                if (kv.find('=') == std::string::npos) ::unsetenv(kv.c_str());
                else ::putenv(const_cast<char*>(kv.c_str()));
            }
            std::vector<char*> av;
            for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            ::execv(av[0], av.data());
            ::_exit(127);
        }
        OnTerminal out;
        bool sent = false;
        for (;;) {
            char buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.shown.append(buf, static_cast<std::size_t>(n));
            if (!sent && out.shown.find(prompt) != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::string typed = answer + "\n";
                (void)!::write(master, typed.data(), typed.size());
                sent = true;
            }
        }
        ::close(master);
        int st = 0;
        ::waitpid(pid, &st, 0);
        out.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }
};

using ostrand::testing::count_of;

}  // namespace e2e
