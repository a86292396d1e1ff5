#include "engine/session/password.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "proto/secret.hpp"

namespace ostrand {

LockedSecret::LockedSecret() {
    void* p = std::aligned_alloc(LockedSecret::kCapacity, LockedSecret::kCapacity);
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, kCapacity);
    (void)::mlock(p, kCapacity);
    data_ = static_cast<std::uint8_t*>(p);
}

LockedSecret::LockedSecret(std::span<const std::uint8_t> bytes) : LockedSecret() {
    len_ = bytes.size() < kCapacity ? bytes.size() : kCapacity;
    std::memcpy(data_, bytes.data(), len_);
}

LockedSecret::LockedSecret(LockedSecret&& o) noexcept : data_(o.data_), len_(o.len_) {
    o.data_ = nullptr;
    o.len_ = 0;
}

LockedSecret& LockedSecret::operator=(LockedSecret&& o) noexcept {
    if (this != &o) {
        release();
        data_ = o.data_;
        len_ = o.len_;
        o.data_ = nullptr;
        o.len_ = 0;
    }
    return *this;
}

LockedSecret::~LockedSecret() { release(); }

void LockedSecret::release() {
    if (!data_) return;
    secure_wipe(data_, kCapacity);
    (void)::munlock(data_, kCapacity);
    std::free(data_);
    data_ = nullptr;
    len_ = 0;
}

LockedSecret LockedSecret::copy() const { return LockedSecret(bytes()); }

void wipe_string(std::string& s) {
    if (!s.empty()) secure_wipe(s.data(), s.size());
    s.clear();
}

LockedSecret lock_secret(std::string&& text) {
    LockedSecret s(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    wipe_string(text);
    return s;
}

std::string describe_password_source(const std::optional<PasswordSource>& source) {
    if (!source) return "the password";
    if (source->kind == PasswordSource::Kind::Env) return "the password in $" + source->name;
    return "the password in " + source->name;
}

Result<LockedSecret> read_password_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail_os(fmt::format("cannot read password file {}", path), errno, Retry::Local);
    File f(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_os(fmt::format("cannot read password file {}", path), errno, Retry::Local);
    // A pipe or device at the path would block or never end.
    if (!S_ISREG(st.st_mode)) return failf("{} is not a file", path);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (st.st_uid != ::geteuid()) return failf("password file {} belongs to another user", path);
    if ((st.st_mode & 077) != 0)
        return failf("password file {} can be read by other users; make it private with chmod 600", path);

    // Only the first line matters and only its first 4096 bytes are kept, so the file is read
    // straight into the locked buffer and nowhere else.
    LockedSecret s;
    std::span<char> buf = s.buffer();
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail_os(fmt::format("cannot read password file {}", path), errno, Retry::Local);
        }
        if (r == 0) break;
        std::size_t before = got;
        got += static_cast<std::size_t>(r);
        bool line_end = false;
        for (std::size_t i = before; i < got; ++i) line_end = line_end || buf[i] == '\n' || buf[i] == '\r';
        if (line_end) break;
    }
    std::size_t len = 0;
    while (len < got && buf[len] != '\n' && buf[len] != '\r') ++len;
    secure_wipe(buf.data() + len, got - len);
    s.set_size(len);
    if (len == 0) return failf("the password file {} is empty", path);
    return s;
}

Result<std::optional<PasswordSource>> check_password_source(const std::optional<std::string>& password_env,
                                                            const std::optional<std::string>& password_file) {
    if (password_env) {
        const char* v = std::getenv(password_env->c_str());
        if (v == nullptr || *v == '\0')
            return failf("--password-env {}: that environment variable is not set", *password_env);
        return PasswordSource{PasswordSource::Kind::Env, *password_env, nullptr};
    }
    if (password_file) {
        auto meta = path_meta_nofollow(*password_file);
        if (!meta)
            return fail_os(fmt::format("cannot read password file {}", *password_file), meta.error().os_errno(),
                           Retry::Local);
        if (meta->directory || meta->link) return failf("{} is not a file", *password_file);
        auto secret = std::make_shared<const LockedSecret>(OST_TRY(read_password_file(*password_file)));
        return PasswordSource{PasswordSource::Kind::File, *password_file, std::move(secret)};
    }
    return std::optional<PasswordSource>{};
}

}  // namespace ostrand
