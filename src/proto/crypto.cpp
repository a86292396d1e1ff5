#include "proto/crypto.hpp"

// The cipher method calls below are the only way to OpenSSL's built-in GCM without the provider
// layer; they are marked deprecated in 3.0 but kept through 3.x.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <bit>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "platform/fault.hpp"
#include "platform/random.hpp"

namespace ostrand {

void secure_wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

namespace {

static_assert(constants::kHelloSalt.size() == 15 && constants::kHelloLabel.size() == 5 &&
              constants::kSessionSalt.size() == 17 && constants::kMasterLabel.size() == 6 &&
              constants::kReplyLabel.size() == 8 && constants::kClientToServer.size() == 3 &&
              constants::kServerToClient.size() == 3 && constants::kStreamLabel.size() == 6 &&
              constants::kKeySuffix.size() == 4 && constants::kIvSuffix.size() == 3 &&
              constants::kKeyIdSalt.size() == 15 && constants::kKeyIdLabel.size() == 6);

const EVP_MD* sha256() {
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!m) fault("key derivation failed");
        return m;
    }();
    return md;
}

constexpr std::size_t kShaBlock = 64;
constexpr std::size_t kShaLen = 32;

// HMAC-SHA256 (RFC 2104) of the concatenated `parts` under `key`, straight over the digest. The
// library's KDF and MAC layers look their digest up by name on every call, which made one key
// derivation cost about 7 us, and a listener under a flood of junk first hellos derives a key for
// each of them.
void hmac_sha256(Bytes key, std::span<const Bytes> parts, std::span<std::uint8_t, kShaLen> out) {
    SecretBytes<kShaBlock> k0;
    SecretBytes<kShaBlock> pad;
    SecretBytes<kShaLen> inner;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) fault("key derivation failed");
    bool ok = true;
    if (key.size() > kShaBlock) {
        unsigned n = 0;
        ok = EVP_DigestInit_ex2(ctx, sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
             EVP_DigestFinal_ex(ctx, k0.data(), &n) == 1;
    } else if (!key.empty()) {
        std::memcpy(k0.data(), key.data(), key.size());
    }
    for (std::size_t i = 0; i < kShaBlock; ++i) pad.data()[i] = k0.data()[i] ^ 0x36;
    ok = ok && EVP_DigestInit_ex2(ctx, sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad.data(), kShaBlock) == 1;
    for (Bytes part : parts) ok = ok && (part.empty() || EVP_DigestUpdate(ctx, part.data(), part.size()) == 1);
    unsigned n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &n) == 1;
    for (std::size_t i = 0; i < kShaBlock; ++i) pad.data()[i] = k0.data()[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex2(ctx, sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad.data(), kShaBlock) == 1 &&
         EVP_DigestUpdate(ctx, inner.data(), kShaLen) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) fault("key derivation failed");
}

// Through the provider layer OpenSSL 3.0 spends about 200 ns of every packet on parameter lookups
// by name (the iv length on each nonce, the tag as a parameter list), more than a third of sealing
// 1424 bytes. A cipher method of our own over the library's built-in AES-256-GCM functions takes
// the direct route: same algorithm and bytes, no lookups. FIPS mode, or a library without the
// built-in cipher, keeps the provider's.
EVP_CIPHER* direct_gcm() {
    if (EVP_default_properties_is_fips_enabled(nullptr)) return nullptr;
    const EVP_CIPHER* base = EVP_aes_256_gcm();
    auto init = EVP_CIPHER_meth_get_init(base);
    auto body = EVP_CIPHER_meth_get_do_cipher(base);
    auto ctrl = EVP_CIPHER_meth_get_ctrl(base);
    auto cleanup = EVP_CIPHER_meth_get_cleanup(base);
    int size = EVP_CIPHER_impl_ctx_size(base);
    if (!init || !body || !ctrl || size <= 0 || EVP_CIPHER_get_key_length(base) != 32) return nullptr;
    EVP_CIPHER* m = EVP_CIPHER_meth_new(NID_aes_256_gcm, EVP_CIPHER_get_block_size(base), 32);
    if (!m) return nullptr;
    bool ok = EVP_CIPHER_meth_set_iv_length(m, static_cast<int>(kIvLen)) == 1 &&
              EVP_CIPHER_meth_set_flags(m, EVP_CIPHER_get_flags(base)) == 1 &&
              EVP_CIPHER_meth_set_impl_ctx_size(m, size) == 1 && EVP_CIPHER_meth_set_init(m, init) == 1 &&
              EVP_CIPHER_meth_set_do_cipher(m, body) == 1 && EVP_CIPHER_meth_set_ctrl(m, ctrl) == 1 &&
              (!cleanup || EVP_CIPHER_meth_set_cleanup(m, cleanup) == 1);
    if (!ok) {
        EVP_CIPHER_meth_free(m);
        return nullptr;
    }
    return m;
}

const EVP_CIPHER* gcm_cipher() {
    static EVP_CIPHER* c = [] {
        EVP_CIPHER* x = direct_gcm();
        if (!x) x = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (!x) fault("bad key length");
        return x;
    }();
    return c;
}

}  // namespace

// HKDF (RFC 5869) over SHA-256. An empty salt is the hash length of zeros, which as an HMAC key is
// the same as no key at all.
Key32 hkdf_extract(Bytes salt, std::initializer_list<Bytes> ikm_parts) {
    Key32 prk;
    hmac_sha256(salt, std::span(ikm_parts.begin(), ikm_parts.size()), prk.span());
    return prk;
}

void hkdf_expand(Bytes prk, std::initializer_list<Bytes> info_parts, std::span<std::uint8_t> out) {
    if (out.size() > 255 * kShaLen) fault("key derivation failed");
    SecretBytes<kShaLen> t;
    std::size_t have = 0;
    for (std::uint8_t i = 1; have < out.size(); ++i) {
        std::vector<Bytes> parts;
        parts.reserve(info_parts.size() + 2);
        if (i > 1) parts.push_back(t.span());
        parts.insert(parts.end(), info_parts.begin(), info_parts.end());
        const std::uint8_t counter[1] = {i};
        parts.push_back(counter);
        hmac_sha256(prk, parts, t.span());
        const std::size_t take = std::min(kShaLen, out.size() - have);
        std::memcpy(out.data() + have, t.data(), take);
        have += take;
    }
}

// ---- PacketKey ----------------------------------------------------------------------------

PacketKey::PacketKey(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kIvLen> iv) {
    std::memcpy(iv_.data(), iv.data(), kIvLen);
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_CipherInit_ex2(ctx_, gcm_cipher(), key.data(), nullptr, 1, nullptr) != 1)
        fault("bad key length");
}

PacketKey::PacketKey(PacketKey&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), iv_(o.iv_) {
    secure_wipe(o.iv_.data(), kIvLen);
}

PacketKey& PacketKey::operator=(PacketKey&& o) noexcept {
    if (this != &o) {
        EVP_CIPHER_CTX_free(ctx_);  // cleanses the key schedule
        ctx_ = std::exchange(o.ctx_, nullptr);
        iv_ = o.iv_;
        secure_wipe(o.iv_.data(), kIvLen);
    }
    return *this;
}

PacketKey::~PacketKey() {
    EVP_CIPHER_CTX_free(ctx_);
    secure_wipe(iv_.data(), kIvLen);
}

PacketKey PacketKey::clone() const {
    PacketKey k;
    k.iv_ = iv_;
    k.ctx_ = EVP_CIPHER_CTX_new();
    if (!k.ctx_ || EVP_CIPHER_CTX_copy(k.ctx_, ctx_) != 1) fault("bad key length");
    return k;
}

void PacketKey::nonce(std::uint64_t pn, std::uint8_t out[kIvLen]) const {
    // One 8-byte XOR: byte-wise updates stall the 8-byte reload that follows them.
    std::uint64_t tail;
    std::memcpy(&tail, iv_.data() + kIvLen - 8, 8);
    tail ^= std::endian::native == std::endian::little ? std::byteswap(pn) : pn;
    std::memcpy(out, iv_.data(), kIvLen - 8);
    std::memcpy(out + kIvLen - 8, &tail, 8);
}

// Each packet sets only its nonce: the key schedule and the 12-byte iv length stay from setup. The
// associated data, the body and the tag go straight to the cipher (EVP_Cipher): for one packet the
// update and final steps' checks and buffering cost about as much as the nonce's own setup.
void PacketKey::seal(std::uint64_t pn, std::span<std::uint8_t> buf, std::size_t a) {
    if (buf.size() < a + kTagLen) fault("seal_packet: buffer shorter than associated data and tag");
    std::uint8_t n[kIvLen];
    nonce(pn, n);
    std::uint8_t* p = buf.data();
    const auto len = static_cast<unsigned>(buf.size() - a - kTagLen);
    bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, n, 1, nullptr) == 1 &&
              (a == 0 || EVP_Cipher(ctx_, nullptr, p, static_cast<unsigned>(a)) >= 0) &&
              (len == 0 || EVP_Cipher(ctx_, p + a, p + a, len) >= 0) && EVP_Cipher(ctx_, nullptr, nullptr, 0) >= 0 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), p + a + len) == 1;
    if (!ok) fault("encryption failed");
}

WireResult<std::size_t> PacketKey::open(std::uint64_t pn, std::span<std::uint8_t> buf, std::size_t a) {
    if (buf.size() < a + kTagLen) return std::unexpected(WireError("packet too short"));
    std::uint8_t n[kIvLen];
    nonce(pn, n);
    std::uint8_t* p = buf.data();
    std::size_t plain = buf.size() - a - kTagLen;
    const auto len = static_cast<unsigned>(plain);
    // The context copies the expected tag (decryption never reaches the tag bytes), and the final
    // step compares the tags in constant time.
    bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, n, 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), p + a + plain) == 1 &&
              (a == 0 || EVP_Cipher(ctx_, nullptr, p, static_cast<unsigned>(a)) >= 0) &&
              (len == 0 || EVP_Cipher(ctx_, p + a, p + a, len) >= 0) && EVP_Cipher(ctx_, nullptr, nullptr, 0) >= 0;
    if (!ok) {
        if (plain) std::memset(p + a, 0, plain);
        return std::unexpected(WireError("packet failed the tamper check"));
    }
    return plain;
}

// ---- Derivations --------------------------------------------------------------------------

PacketKey derive_packet_key(Bytes prk, Bytes label, Bytes context) {
    SecretBytes<32> key;
    SecretBytes<kIvLen> iv;
    hkdf_expand(prk, {label, context, as_bytes(constants::kKeySuffix)}, key.span());
    hkdf_expand(prk, {label, context, as_bytes(constants::kIvSuffix)}, iv.span());
    return PacketKey(key.span(), iv.span());
}

PacketKey derive_hello_keys(const Key32& shared, std::span<const std::uint8_t, 16> client_nonce) {
    Key32 prk = hkdf_extract(as_bytes(constants::kHelloSalt), {shared.span()});
    return derive_packet_key(prk.span(), as_bytes(constants::kHelloLabel), client_nonce);
}

Key32 derive_session_master(const Key32& shared, std::span<const std::uint8_t, 16> client_nonce,
                            std::span<const std::uint8_t, 16> server_nonce) {
    Key32 prk = hkdf_extract(as_bytes(constants::kSessionSalt), {shared.span(), client_nonce, server_nonce});
    Key32 master;
    hkdf_expand(prk.span(), {as_bytes(constants::kMasterLabel)}, master.span());
    return master;
}

PacketKey derive_reply_key(const Key32& master) {
    return derive_packet_key(master.span(), as_bytes(constants::kReplyLabel), {});
}

Bytes direction_label(Direction d) {
    return as_bytes(d == Direction::ClientToServer ? constants::kClientToServer : constants::kServerToClient);
}

PacketKey derive_epoch_key(const Key32& master, Direction d, std::uint64_t epoch) {
    std::uint8_t ctx[8];
    store_be64(ctx, epoch);
    return derive_packet_key(master.span(), direction_label(d), ctx);
}

std::uint32_t derive_key_id(const Key32& shared, std::span<const std::uint8_t, 16> client_nonce) {
    Key32 prk = hkdf_extract(as_bytes(constants::kKeyIdSalt), {shared.span()});
    std::uint8_t id[4];
    hkdf_expand(prk.span(), {as_bytes(constants::kKeyIdLabel), client_nonce}, id);
    return load_be32(id);
}

PacketKey derive_stream_keys(const Key32& secret, Direction d, std::uint16_t index) {
    std::uint8_t ctx[5];
    Bytes label = direction_label(d);
    std::memcpy(ctx, label.data(), 3);
    store_be16(ctx + 3, index);
    return derive_packet_key(secret.span(), as_bytes(constants::kStreamLabel), ctx);
}

// ---- EpochKeys ----------------------------------------------------------------------------

EpochKeys::EpochKeys(const Key32& master, Direction d) : prk_(master), dir_(d) {
    cache_.reserve(3);
    unproven_.reserve(2);
}

PacketKey* EpochKeys::find(std::uint64_t epoch) {
    for (auto& [e, k] : cache_)
        if (e == epoch) return &k;
    return nullptr;
}

const PacketKey* EpochKeys::find(std::uint64_t epoch) const {
    for (const auto& [e, k] : cache_)
        if (e == epoch) return &k;
    return nullptr;
}

const PacketKey* EpochKeys::current_key() const { return highest_ ? find(*highest_) : nullptr; }

PacketKey& EpochKeys::insert(std::uint64_t epoch, PacketKey key) {
    if (cache_.size() >= 2) {
        std::size_t low = 0;
        for (std::size_t i = 1; i < cache_.size(); ++i)
            if (cache_[i].first < cache_[low].first) low = i;
        if (low != cache_.size() - 1) std::swap(cache_[low], cache_.back());
        cache_.pop_back();
    }
    cache_.emplace_back(epoch, std::move(key));
    return cache_.back().second;
}

PacketKey& EpochKeys::key_for(std::uint64_t pn) {
    std::uint64_t e = pn >> kEpochShift;
    if (PacketKey* k = find(e)) return *k;
    ++derivations_;
    return insert(e, derive_epoch_key(prk_, dir_, e));
}

const PacketKey& EpochKeys::sealing_key(std::uint64_t pn) { return key_for(pn); }

void EpochKeys::seal(std::uint64_t pn, std::span<std::uint8_t> datagram) { key_for(pn).seal(pn, datagram, kHeaderLen); }

bool EpochKeys::in_window(std::uint64_t e) const {
    return !highest_ ? e < 2 : (e + 1 >= *highest_ && e <= *highest_ + 1);
}

// The window holds at most two epochs that have not opened (the highest one has), so once the
// epochs that left it are dropped there is always room and no key of the window is derived twice.
PacketKey& EpochKeys::unproven(std::uint64_t e) {
    for (auto& [pe, k] : unproven_)
        if (pe == e) return k;
    std::erase_if(unproven_, [&](const auto& entry) { return !in_window(entry.first); });
    if (unproven_.size() >= 2) unproven_.erase(unproven_.begin());
    ++derivations_;
    unproven_.emplace_back(e, derive_epoch_key(prk_, dir_, e));
    return unproven_.back().second;
}

WireResult<std::size_t> EpochKeys::open(std::uint64_t pn, std::span<std::uint8_t> datagram) {
    std::uint64_t e = pn >> kEpochShift;
    auto raise = [&] {
        if (!highest_ || *highest_ < e) highest_ = e;
    };
    if (PacketKey* k = find(e)) {
        auto r = k->open(pn, datagram, kHeaderLen);
        if (r) raise();
        return r;
    }
    if (!in_window(e)) return std::unexpected(WireError("packet number out of range"));
    auto r = unproven(e).open(pn, datagram, kHeaderLen);
    if (!r) return r;
    auto at = std::ranges::find(unproven_, e, [](const auto& entry) { return entry.first; });
    insert(e, std::move(at->second));
    unproven_.erase(at);
    raise();
    return r;
}

std::vector<std::uint64_t> EpochKeys::cached_epochs() const {
    std::vector<std::uint64_t> v;
    for (const auto& [e, k] : cache_) v.push_back(e);
    return v;
}

}  // namespace ostrand
