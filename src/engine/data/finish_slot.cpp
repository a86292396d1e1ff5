/*
 * The worker thread stores its outcome in a block it shares with the slot, then sets a flag with
 * release order. A poll that sees the flag with acquire order can therefore take the outcome
 * without a lock.
 */
#include "engine/data/finish_slot.hpp"

#include "engine/transport/channel.hpp"

namespace ostrand {

Result<std::unique_ptr<FinishSlot>> FinishSlot::start(std::string name, std::function<FinishOutcome()> work) {
    std::unique_ptr<FinishSlot> slot(new FinishSlot());
    auto t = spawn_named(std::move(name), [ended = slot->ended_, work = std::move(work)] {
        ended->outcome = work();
        ended->done.store(true, std::memory_order_release);
    });
    if (!t) return fail(std::move(t).error());
    slot->thread_ = std::move(*t);
    return slot;
}

FinishSlot::~FinishSlot() {
    if (thread_.joinable()) thread_.join();
}

FinishOutcome FinishSlot::poll() {
    if (!ended_->done.load(std::memory_order_acquire)) return FinishOutcome::not_ready();
    if (thread_.joinable()) thread_.join();
    return std::move(ended_->outcome);
}

FinishOutcome poll_finish_slot(std::unique_ptr<FinishSlot>& slot) {
    if (!slot) return FinishOutcome::not_ready();
    FinishOutcome out = slot->poll();
    // The poll has moved the outcome out, so the slot goes too and a later call reports not_ready.
    if (out.ready()) slot.reset();
    return out;
}

}  // namespace ostrand
