#include "engine/transport/seen_nonces.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/state_file.hpp"
#include "platform/trace.hpp"
#include "proto/wire.hpp"

namespace ostrand {

namespace {

// The record: one entry per nonce, the nonce and its hello's sealed time (u64, big-endian).
constexpr std::size_t kEntry = SeenNonces::kNonce + 8;

// Whether a hello sealed at `t` is still believed at `now`, so that its nonce must still be known.
bool still_believed(std::uint64_t t, std::uint64_t now) { return t + SeenNonces::kClockWindowS >= now; }

// The entries of a record still believed at `now`; a damaged tail is dropped.
std::map<std::array<std::uint8_t, SeenNonces::kNonce>, std::uint64_t> read_record(const std::filesystem::path& path,
                                                                                   std::uint64_t now) {
    std::map<std::array<std::uint8_t, SeenNonces::kNonce>, std::uint64_t> out;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return out;
    auto bytes = read_state_file(path);
    if (!bytes) {
        trace("hello record not read: {}", bytes.error().chain_text());
        return out;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
    for (std::size_t at = 0; at + kEntry <= bytes->size(); at += kEntry) {
        std::array<std::uint8_t, SeenNonces::kNonce> n{};
        std::memcpy(n.data(), p + at, n.size());
        const std::uint64_t t = load_be64(p + at + n.size());
        if (still_believed(t, now)) out[n] = t;
    }
    return out;
}

}  // namespace

std::uint64_t SeenNonces::now_unix_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

SeenNonces::SeenNonces() = default;

SeenNonces::SeenNonces(std::optional<std::filesystem::path> record) : record_(std::move(record)) {
    if (!record_) return;
    for (const auto& [n, t] : read_record(*record_, now_unix_s())) (void)add_locked(n, t);
}

bool SeenNonces::covers(std::optional<std::uint64_t> unix_s) { return covers(unix_s, now_unix_s()); }

bool SeenNonces::covers(std::optional<std::uint64_t> unix_s, std::uint64_t now) {
    if (!unix_s) return false;
    const std::uint64_t t = *unix_s;
    return t + kClockWindowS >= now && t <= now + kClockWindowS;
}

std::string SeenNonces::clock_refusal(std::uint64_t unix_s) { return clock_refusal(unix_s, now_unix_s()); }

std::string SeenNonces::clock_refusal(std::uint64_t unix_s, std::uint64_t now) {
    if (unix_s < now) return fmt::format("this computer's clock is {} s behind the listener's", now - unix_s);
    return fmt::format("this computer's clock is {} s ahead of the listener's", unix_s - now);
}

bool SeenNonces::contains(std::span<const std::uint8_t, kNonce> nonce) const {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    return set_.contains(n);
}

bool SeenNonces::add_locked(const Nonce& n, std::optional<std::uint64_t> sealed_s) {
    if (!set_.insert(n).second) return false;
    order_.push_back(n);
    if (sealed_s) sealed_[n] = *sealed_s;
    if (order_.size() > kKept) {
        set_.erase(order_.front());
        busy_.erase(order_.front());
        sealed_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

// Written whole, merged with what another listener sharing the record wrote meanwhile: only the
// nonces of hellos still believed, so it stays as small as a clock window's hellos. A hint: a crash
// that loses it lets a capture from just before be answered, and that answer opens nothing without
// the key.
void SeenNonces::write_record_locked() {
    const std::uint64_t now = now_unix_s();
    std::erase_if(sealed_, [&](const auto& e) { return !still_believed(e.second, now); });
    auto all = read_record(*record_, now);
    for (const auto& [n, t] : sealed_) all[n] = t;
    std::string bytes(all.size() * kEntry, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    for (const auto& [n, t] : all) {
        std::memcpy(p, n.data(), n.size());
        store_be64(p + n.size(), t);
        p += kEntry;
    }
    if (auto w = write_state_file(*record_, bytes, StateDurability::hint); !w)
        trace("hello record not written: {}", w.error().chain_text());
}

bool SeenNonces::add(std::span<const std::uint8_t, kNonce> nonce, std::optional<std::uint64_t> sealed_s) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    if (!add_locked(n, sealed_s)) return false;
    if (record_ && sealed_s) write_record_locked();
    return true;
}

bool SeenNonces::add_busy(std::span<const std::uint8_t, kNonce> nonce, std::optional<std::uint64_t> sealed_s) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    // One answered before (a client that lost the race for the session) is busy from now on.
    busy_.try_emplace(n, 0);
    if (!add_locked(n, sealed_s)) return false;
    if (record_ && sealed_s) write_record_locked();
    return true;
}

void SeenNonces::forget(std::span<const std::uint8_t, kNonce> nonce) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    if (set_.erase(n) == 0) return;
    busy_.erase(n);
    std::erase(order_, n);
    if (sealed_.erase(n) != 0 && record_) write_record_locked();
}

bool SeenNonces::repeat_busy(std::span<const std::uint8_t, kNonce> nonce) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    auto it = busy_.find(n);
    if (it == busy_.end() || it->second >= kBusyRepeats) return false;
    ++it->second;
    return true;
}

}  // namespace ostrand
