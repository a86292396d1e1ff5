#pragma once
// Secrets for SSH: a password held in one locked page that is zeroed before it is released, where
// a copy's stored password comes from, and the reading of a password file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrand {

// A secret of up to 4096 bytes in a zero-filled buffer locked in memory (a failure to lock is
// passed over). All 4096 bytes are zeroed, unlocked and freed when it is released.
class LockedSecret {
public:
    static constexpr std::size_t kCapacity = 4096;

    LockedSecret();
    // The first min(size, 4096) bytes of `bytes`.
    explicit LockedSecret(std::span<const std::uint8_t> bytes);
    LockedSecret(LockedSecret&& o) noexcept;
    LockedSecret& operator=(LockedSecret&& o) noexcept;
    LockedSecret(const LockedSecret&) = delete;
    LockedSecret& operator=(const LockedSecret&) = delete;
    ~LockedSecret();

    LockedSecret copy() const;
    std::span<const std::uint8_t> bytes() const { return {data_, len_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), len_}; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    // The whole buffer, for readers that fill it in place; then set_size.
    std::span<char> buffer() { return {reinterpret_cast<char*>(data_), data_ ? kCapacity : 0}; }
    void set_size(std::size_t n) { len_ = n > kCapacity ? kCapacity : n; }

private:
    void release();
    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
};

// Moves a text into a LockedSecret; every byte of the text is zeroed and the text emptied.
LockedSecret lock_secret(std::string&& text);

// Zeroes a text's bytes before it goes away.
void wipe_string(std::string& s);

// Where a copy's stored SSH password comes from: an environment variable or a file.
struct PasswordSource {
    enum class Kind : std::uint8_t { Env, File };
    Kind kind = Kind::Env;
    std::string name;  // the variable's name, or the file's path
    // A file's password as the copy's check read it, the one buffer the password service answers
    // from; without it the service reads the source when asked.
    std::shared_ptr<const LockedSecret> secret{};

    // The same origin; the secret's bytes are not compared.
    bool operator==(const PasswordSource& o) const { return kind == o.kind && name == o.name; }
};

// "the password", "the password in $NAME" or "the password in PATH".
std::string describe_password_source(const std::optional<PasswordSource>& source);

// The first line of a password file (bytes before the first CR or LF), at most 4096 bytes:
// "cannot read password file {}" over the system's error, "the password file {} is empty".
// A file owned by another user or open to others is refused, since its password is not private.
Result<LockedSecret> read_password_file(const std::string& path);

// The stored password's origin for a copy, checked before any session starts: the variable must
// hold a value, the file must be a readable private file with a password in its first line. The
// file's password stays in the source's locked buffer; the variable's value read for the check is
// not kept. The variable wins when both are given.
Result<std::optional<PasswordSource>> check_password_source(const std::optional<std::string>& password_env,
                                                            const std::optional<std::string>& password_file);

}  // namespace ostrand
