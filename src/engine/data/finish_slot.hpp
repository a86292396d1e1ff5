#pragma once
// A sink's finish, run on a thread of its own so that the transfer polls it without waiting: the
// file sink's and the tree sink's alike. The slot's drop waits for the thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/transport/sink.hpp"
#include "platform/error.hpp"

namespace ostrand {

class FinishSlot {
public:
    // Runs `work` on a thread named `name`; the system's error when no thread can start.
    static Result<std::unique_ptr<FinishSlot>> start(std::string name, std::function<FinishOutcome()> work);

    ~FinishSlot();
    FinishSlot(const FinishSlot&) = delete;
    FinishSlot& operator=(const FinishSlot&) = delete;

    // The finish's outcome once its work has ended (its thread joined then), not_ready before;
    // given once.
    FinishOutcome poll();

private:
    struct Ended {
        std::atomic<bool> done{false};
        FinishOutcome outcome;
    };

    FinishSlot() = default;

    std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
    std::thread thread_;
};

// The outcome of the finish in `slot`, if one runs and it has ended: the slot is emptied then.
FinishOutcome poll_finish_slot(std::unique_ptr<FinishSlot>& slot);

}  // namespace ostrand
