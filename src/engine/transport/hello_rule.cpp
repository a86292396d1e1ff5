#include "engine/transport/hello_rule.hpp"

#include <mutex>

#include "platform/time_units.hpp"
#include "proto/crypto.hpp"

namespace ostrand {

bool names_another_key(const Key32& shared, std::span<const std::uint8_t, 16> nonce, std::uint32_t key_id) {
    return derive_key_id(shared, nonce) != key_id;
}

bool UnsealedBudget::room(MonoTime now) {
    if (now - start_ >= kSec || now < start_) {
        start_ = now;
        sent_ = 0;
    }
    return sent_ < kPerSecond;
}

bool UnsealedBudget::spend(MonoTime now) {
    if (!room(now)) return false;
    ++sent_;
    return true;
}

namespace {

std::mutex other_key_mu;
UnsealedBudget other_key_budget;

}  // namespace

bool other_key_word_room(MonoTime now) {
    std::lock_guard lock(other_key_mu);
    return other_key_budget.room(now);
}

bool spend_other_key_word(MonoTime now) {
    std::lock_guard lock(other_key_mu);
    return other_key_budget.spend(now);
}

FirstHello judge_first_hello(const FirstHelloRule& rule, std::span<const std::uint8_t, 16> nonce,
                             std::optional<std::uint32_t> key_id, const HelloOpener& open, std::uint64_t now_s,
                             std::optional<std::uint64_t>* sealed) {
    // A replay costs no opening, unless its answer was busy: then only one that opens hears it again.
    if (rule.seen && rule.seen->contains(nonce)) {
        if (!rule.seen->repeat_busy(nonce)) return FirstHello::Replayed;
        return open() ? FirstHello::BusyAgain : FirstHello::Damaged;
    }
    const auto opened = open();
    if (!opened)
        return key_id && names_another_key(rule.shared, nonce, *key_id) ? FirstHello::OtherKey : FirstHello::Damaged;
    if (sealed) *sealed = *opened;
    if (!rule.timed) return FirstHello::Fresh;
    if (!*opened) return FirstHello::Untimed;
    return SeenNonces::covers(*opened, now_s) ? FirstHello::Fresh : FirstHello::ClockOff;
}

}  // namespace ostrand
