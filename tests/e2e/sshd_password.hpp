#pragma once
// A throwaway password-only account for the password road against the real sshd: made with
// useradd and a random password when the tests run as root, removed with userdel at the end.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/random.hpp"
#include "proto/hex.hpp"

namespace ostrand::testing {

class PasswordUser {
public:
    // Nothing, with `why` filled, when the account cannot be made here.
    static std::unique_ptr<PasswordUser> create(std::string& why) {
        if (::geteuid() != 0) {
            why = "not root: no account can be made";
            return nullptr;
        }
        auto u = std::unique_ptr<PasswordUser>(new PasswordUser());
        if (!u->make(why)) return nullptr;
        return u;
    }
    ~PasswordUser() {
        if (made_) remove_account();
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    // The account's own home, where the far side may read and write.
    const std::filesystem::path& home() const { return home_; }

    // A folder (or file) that the account owns.
    void give(const std::filesystem::path& p) const { (void)::chown(p.c_str(), uid_, gid_); }

private:
    PasswordUser() = default;

    void remove_account() const {
        Command c;
        c.program = "userdel";
        c.args = {"-f", name_};
        (void)run_capture(c);
    }

    bool make(std::string& why) {
        name_ = "ostrand-pwtest-" + std::to_string(::getpid());
        std::array<std::uint8_t, 12> raw{};
        ostrand::random_bytes(raw);
        password_ = hex_encode(raw);
        char tmpl[] = "/tmp/ostrand-pwuser-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why = "no temporary folder";
            return false;
        }
        home_ = tmpl;
        ::chmod(home_.c_str(), 0755);
        // An account left by a killed run of the same process id.
        if (::getpwnam(name_.c_str()) != nullptr) remove_account();

        Command add;
        add.program = "useradd";
        add.args = {"-M", "-N", "-d", home_.string(), "-s", "/bin/sh", name_};
        auto r = run_capture(add);
        if (!r || r->status.code != 0) {
            why = "useradd failed: " + (r ? r->err : r.error().chain_text());
            return false;
        }
        made_ = true;
        passwd* pw = ::getpwnam(name_.c_str());
        if (pw == nullptr) {
            why = "the new account is not known";
            return false;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        give(home_);

        // The password goes through a pipe, never an argument list.
        Command set;
        set.program = "chpasswd";
        set.in = Stdio::Pipe;
        set.out = Stdio::Null;
        set.err = Stdio::Null;
        auto child = spawn(set);
        if (!child) {
            why = "chpasswd failed: " + child.error().chain_text();
            return false;
        }
        std::string line = name_ + ":" + password_ + "\n";
        (void)write_all_fd(child->in.fd(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        child->in.reset();
        auto st = child->wait();
        if (!st || st->code != 0) {
            why = "chpasswd failed";
            return false;
        }
        return true;
    }

    std::string name_;
    std::string password_;
    std::filesystem::path home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

}  // namespace ostrand::testing
