#pragma once
// Name clashes of a ticket download of several files: files whose destination already exists
// arrive in the hold folder ".ostrand-held" inside the destination, and are settled afterwards
// (asked, compared or replaced), with any an earlier run left unsettled. Every move out of the
// hold folder goes through folders opened without following a link.

#include <filesystem>
#include <optional>

#include "platform/error.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// The destination made canonical joined with the hold folder's name. Copies held by an earlier
// run that was stopped before it settled them stay there.
Result<std::filesystem::path> prepare_hold_folder(const std::filesystem::path& dest);

// Resolves the held files (an earlier run's among them) against the destination's copies by the
// if-exists mode (`ask` answering the question), then removes the hold folder.
Result<void> settle_held_files(const std::filesystem::path& dest, const std::filesystem::path& hold, bool quiet,
                               std::optional<IfExists> option, const ReplaceAsker& ask,
                               const NoticeSink& notice);

}  // namespace ostrand
