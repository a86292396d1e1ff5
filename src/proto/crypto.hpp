#pragma once
// Key schedule and packet protection: HKDF-SHA256 and AES-256-GCM over OpenSSL 3 EVP.
//
//   Key32 master = derive_session_master(shared, client_nonce, server_nonce);
//   PacketKey reply = derive_reply_key(master);             // hello reply, associated length 32
//   EpochKeys tx(master, Direction::ClientToServer);        // client sends / server receives c2s
//   EpochKeys rx(master, Direction::ServerToClient);
//   tx.seal(pn, datagram);                                  // header (16) is the associated data
//   WireResult<size_t> n = rx.open(pn, datagram);           // plaintext at offset 16
//
// A PacketKey keeps one prepared cipher context and only changes the nonce per packet. Key bytes
// are wiped when released and never formatted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/secret.hpp"
#include "proto/wire.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ostrand {

using Bytes = std::span<const std::uint8_t>;

// Fixed protocol constants; both sides must hold the same bytes.
namespace constants {
inline constexpr std::string_view kHelloSalt = "ostrand-hello-1";      // 15
inline constexpr std::string_view kHelloLabel = "hello";               // 5
inline constexpr std::string_view kSessionSalt = "ostrand-session-1";  // 17
inline constexpr std::string_view kMasterLabel = "master";             // 6
inline constexpr std::string_view kReplyLabel = "srvreply";            // 8
inline constexpr std::string_view kClientToServer = "c2s";             // 3
inline constexpr std::string_view kServerToClient = "s2c";             // 3
inline constexpr std::string_view kStreamLabel = "stream";             // 6
inline constexpr std::string_view kKeySuffix = " key";                 // 4
inline constexpr std::string_view kIvSuffix = " iv";                   // 3
inline constexpr std::string_view kKeyIdSalt = "ostrand-keyid-1";      // 15
inline constexpr std::string_view kKeyIdLabel = "key id";              // 6
}  // namespace constants

inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// HKDF-SHA256 (RFC 5869).
Key32 hkdf_extract(Bytes salt, std::initializer_list<Bytes> ikm_parts);
// Fills `out` (at most 255 * 32 bytes); the info is the concatenation of `info_parts`.
void hkdf_expand(Bytes prk, std::initializer_list<Bytes> info_parts, std::span<std::uint8_t> out);

inline constexpr std::size_t kIvLen = 12;
inline constexpr std::size_t kEpochShift = 22;  // 2^22 packets per epoch

// An AES-256-GCM key prepared once, with its 12-byte iv. Nonce = iv with the packet number
// (8 bytes big-endian) XORed into its last 8 bytes.
class PacketKey {
public:
    PacketKey(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kIvLen> iv);
    PacketKey(PacketKey&& o) noexcept;
    PacketKey& operator=(PacketKey&& o) noexcept;
    PacketKey(const PacketKey&) = delete;
    PacketKey& operator=(const PacketKey&) = delete;
    ~PacketKey();

    // buf = associated (a bytes) ‖ plaintext ‖ 16 bytes of tag room; encrypts in place. A buffer
    // shorter than a + 16 is a caller fault.
    void seal(std::uint64_t pn, std::span<std::uint8_t> buf, std::size_t a);
    // Plaintext length, decrypted in place at offset a; "packet too short" or "packet failed the
    // tamper check" (the plaintext area is then zeroed).
    WireResult<std::size_t> open(std::uint64_t pn, std::span<std::uint8_t> buf, std::size_t a);
    // A second context of the same key and iv, for another thread: one context is never used by
    // two threads at once.
    PacketKey clone() const;

private:
    PacketKey() = default;
    void nonce(std::uint64_t pn, std::uint8_t out[kIvLen]) const;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::array<std::uint8_t, kIvLen> iv_{};
};

inline void seal_packet(PacketKey& k, std::uint64_t pn, std::span<std::uint8_t> buf, std::size_t a) {
    k.seal(pn, buf, a);
}
inline WireResult<std::size_t> open_packet(PacketKey& k, std::uint64_t pn, std::span<std::uint8_t> buf,
                                           std::size_t a) {
    return k.open(pn, buf, a);
}

// Key = Expand(prk, label ‖ context ‖ " key", 32); iv = Expand(prk, label ‖ context ‖ " iv", 12).
PacketKey derive_packet_key(Bytes prk, Bytes label, Bytes context);
// Keys of the client hello: Extract(hello salt, shared key), then the hello label and the nonce.
PacketKey derive_hello_keys(const Key32& shared, std::span<const std::uint8_t, 16> client_nonce);
// Expand(Extract(session salt, shared ‖ client nonce ‖ server nonce), master label, 32).
Key32 derive_session_master(const Key32& shared, std::span<const std::uint8_t, 16> client_nonce,
                            std::span<const std::uint8_t, 16> server_nonce);
// Key of the hello reply (and the stream handshake's answer): the master used directly as prk.
PacketKey derive_reply_key(const Key32& master);

enum class Direction : std::uint8_t { ClientToServer = 0, ServerToClient = 1 };
Bytes direction_label(Direction d);

// Packet key of epoch e for one direction.
PacketKey derive_epoch_key(const Key32& master, Direction d, std::uint64_t epoch);
// The key id a hello shows in clear: 4 bytes of Expand(Extract(key id salt, shared), key id label ‖
// client nonce), big-endian. A listener with another key tells by it that a hello which does not
// open was sealed under a key, not its own; bound to the nonce, it tells an observer nothing that
// links two hellos of one key, and nothing of the key.
std::uint32_t derive_key_id(const Key32& shared, std::span<const std::uint8_t, 16> client_nonce);
// Key of one fallback stream and direction: label "stream", context = direction label ‖ index.
PacketKey derive_stream_keys(const Key32& secret, Direction d, std::uint16_t index);

// One direction's packet keys of a lane, by epoch (packet number >> 22), with a two-entry cache of
// the epochs that opened. A key derived for an epoch of the window that has not opened yet waits
// aside (at most the two such epochs), so forged packets aimed at it cost one derivation per epoch,
// not one per packet. The sending instance of a client and the receiving instance of a server use
// ClientToServer.
class EpochKeys {
public:
    EpochKeys(const Key32& master, Direction d);

    // datagram = header (16, associated) ‖ payload ‖ 16 bytes of tag room.
    void seal(std::uint64_t pn, std::span<std::uint8_t> datagram);
    // Payload length; "packet too short", "packet failed the tamper check", "packet number out of
    // range" (an epoch outside the acceptance window: nothing is derived).
    WireResult<std::size_t> open(std::uint64_t pn, std::span<std::uint8_t> datagram);

    // The key that seals pn, derived when its epoch is new: what a helper thread's copy is made of.
    const PacketKey& sealing_key(std::uint64_t pn);
    // The key of the highest epoch that opened, null before any did. A packet of that epoch is
    // always in the window and its key always cached, so opening it elsewhere with a copy of this
    // key decides the same as open() here, and leaves nothing of this instance to change.
    const PacketKey* current_key() const;

    std::optional<std::uint64_t> highest_opened() const { return highest_; }
    std::vector<std::uint64_t> cached_epochs() const;
    // How many packet keys this instance has derived.
    std::uint64_t derivations() const { return derivations_; }

private:
    using Entries = std::vector<std::pair<std::uint64_t, PacketKey>>;
    PacketKey* find(std::uint64_t epoch);
    const PacketKey* find(std::uint64_t epoch) const;
    PacketKey& key_for(std::uint64_t pn);  // the sealing key, derived when new
    PacketKey& insert(std::uint64_t epoch, PacketKey key);
    bool in_window(std::uint64_t epoch) const;
    PacketKey& unproven(std::uint64_t epoch);

    std::optional<std::uint64_t> highest_;
    Entries cache_;
    Entries unproven_;  // derived for the window, nothing opened with them yet
    std::uint64_t derivations_ = 0;
    Key32 prk_;
    Direction dir_;
};

inline void seal_with_epoch_key(EpochKeys& k, std::uint64_t pn, std::span<std::uint8_t> datagram) {
    k.seal(pn, datagram);
}
inline WireResult<std::size_t> open_with_epoch_key(EpochKeys& k, std::uint64_t pn, std::span<std::uint8_t> datagram) {
    return k.open(pn, datagram);
}

}  // namespace ostrand
