#pragma once
// The one rule by which a listener judges a first hello it has not answered yet, whichever road it
// came by (a UDP datagram, a stream's hello): a nonce answered before is a replay; one that does
// not open is another key's only when the key id it names is not this key's for its nonce (a hello
// of this key changed on the way, or one that names none, draws no word); where the clock window
// holds, one sealed outside it is told how far off, and one without a sealed time goes unanswered.
// Pure: the time comes in, nothing is sent.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "engine/transport/seen_nonces.hpp"
#include "platform/time_units.hpp"
#include "proto/secret.hpp"

namespace ostrand {

enum class FirstHello : std::uint8_t {
    Fresh,      // opens, within the window where one holds, its nonce never answered
    Replayed,   // its nonce was answered before
    BusyAgain,  // its nonce was answered busy, and its client may hear that again (the word was lost)
    OtherKey,   // does not open, and names a key id that is not this key's
    Damaged,    // does not open, and names this key's id or none
    Untimed,    // opens without a sealed time where the window holds
    ClockOff,   // sealed outside the window
};

struct FirstHelloRule {
    const Key32& shared;
    SeenNonces* seen = nullptr;  // none: no nonce was answered before
    bool timed = false;          // a sealed time within the window is asked for
};

// The opening of a hello, asked for only once the rule needs it: none when it does not open, else
// the time it was sealed at (none when it carries none).
using HelloOpener = std::function<std::optional<std::optional<std::uint64_t>>()>;

// `key_id`: what the hello names as its key id; none for a hello that names none (an older
// client's). `now_s`: this side's wall clock. A BusyAgain is counted against its repeats here.
FirstHello judge_first_hello(const FirstHelloRule& rule, std::span<const std::uint8_t, 16> nonce,
                             std::optional<std::uint32_t> key_id, const HelloOpener& open, std::uint64_t now_s,
                             std::optional<std::uint64_t>* sealed = nullptr);

// True when `key_id` is not this key's for `nonce`: the hello was sealed under another key.
bool names_another_key(const Key32& shared, std::span<const std::uint8_t, 16> nonce, std::uint32_t key_id);

// The words a listener sends unsealed, where a datagram's source may be forged (another key's), for
// the whole process on the caller's clock: a client with another key asks about three times a
// second and hears the first, and junk past the budget costs no key id.
class UnsealedBudget {
public:
    // True, and counted, while this second has room.
    bool spend(MonoTime now);
    // True while this second has room, counting nothing.
    bool room(MonoTime now);

private:
    static constexpr std::uint32_t kPerSecond = 20;
    MonoTime start_{};
    std::uint32_t sent_ = 0;
};
// The process's one budget of words to another key's hellos; safe to share between threads.
bool other_key_word_room(MonoTime now);
bool spend_other_key_word(MonoTime now);

}  // namespace ostrand
