#pragma once
// One file of a ticket or space transfer that meets a file of the same name at its target:
// whether it is sent over the other copy, skipped as the same file, or kept as the user said, the
// lines that end such a copy early, and the same-file test the several-file clashes share. Its
// question, clock and notices are the `TicketWorld`'s; its one wait (the server reading its copy to
// compare) is the clash calls', its progress drawn here on the compare's own row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/ticket.hpp"
#include "api/ticket_calls.hpp"
#include "api/ticket_clashes.hpp"
#include "engine/session/progress.hpp"
#include "platform/fs.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

struct ClashDecision {
    enum class Kind : std::uint8_t { Proceed, Identical, Kept };
    Kind kind = Kind::Proceed;
    std::uint64_t size = 0;  // Identical: the local file's size
};

// The if-exists mode applied to one file: `local` is the upload's source or the download's
// destination file. Only a bad OSTRAND_IF_EXISTS fails; in doubt the file is sent, except where
// that would write over a copy unasked: a download asked about asks without the server's word,
// and an upload asked about whose server cannot be asked is kept.
Result<ClashDecision> resolve_existing_file(const Ticket& t, const std::filesystem::path& local, bool quiet,
                                            std::optional<IfExists> option, const TicketWorld& world);

// "ostrand: kept {name} as it is; nothing copied", unless quiet.
void note_kept_as_is(bool quiet, std::string_view name, const NoticeSink& notice);

// Whatever --quiet says: the server could not be asked which files it already has, so none of
// them can be replaced; then `why` on a line of its own.
void note_clashes_unknown(const Error& why, const NoticeSink& notice);

// "ostrand: {name} is already there and identical (BLAKE3 verified); nothing to copy", unless
// quiet, and the JSON report (bytes = resumed = size, verified) when one is asked for.
Result<void> report_already_identical(bool quiet, const std::optional<std::filesystem::path>& json,
                                      std::string_view mode, std::string_view direction, std::string_view name,
                                      std::uint64_t size, const NoticeSink& notice);

// The file's metadata (links followed) when it can be read and is neither a folder nor a link: a
// file whose copy can be compared or replaced.
std::optional<FileMeta> plain_file(const std::filesystem::path& p);

// The progress row under which one file's comparison waits.
inline constexpr std::string_view kReadingCopyText = "the server is reading its copy to compare";

// Each answer of a wait on the server's reading told to `shown` under `text`.
CheckingShown reading_shown(StatusShown shown, std::string_view text);

// True when the local file is the server's copy: the same size and the same BLAKE3 digest. Its
// reading is shown through `notices` unless quiet.
bool same_as_server_copy(const std::filesystem::path& local, const RemoteFile& server, bool quiet,
                         const NoticeSink& notices);

}  // namespace ostrand
