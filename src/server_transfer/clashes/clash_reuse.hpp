#pragma once
// Reuse of the copy already at the target when one file of a ticket transfer goes ahead over it:
// a download compares the server's block list with the file here and leaves a plan of the blocks
// to keep; an upload lets the server compare the local file's blocks with its copy and seed what
// matches. Best effort: any failure sends the whole file, with at most a one-line warning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "api/ticket.hpp"
#include "engine/data/place.hpp"
#include "platform/wait_clock.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// What a comparison with the server's copy left for the upload of one file: the file's size and
// time when it was compared, and its whole BLAKE3 digest, which lets the engine skip reading what
// the server already holds.
struct UploadCompare {
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;
    std::string digest;
};

struct CompareResult {
    std::uint64_t reused = 0;
    std::optional<UploadCompare> upload;  // what the upload session needs to send only the change
};

// Prepares a delta against the copy already there when the run's `facts` say the server offers
// "delta", its waits on the server's reading on `clock`; never fails (at most a one-line warning).
// A download's plan is written in `local`'s folder.
CompareResult compare_with_server_copy(const Ticket& t, const Place& local, bool quiet, bool insecure,
                                       const ServerFactsOnce& facts, const WaitClock& clock,
                                       const NoticeSink& notice);

}  // namespace ostrand
