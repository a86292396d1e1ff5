#pragma once
// The one way a finished download takes its name, on every road: a link put at the destination
// while the file arrived is refused (where the place refuses links), the file put in place is the
// one that was checked and never whatever has the part file's name now, and whatever renamed over
// the destination straight after is reported rather than taken for the checked file.

#include <functional>

#include "engine/data/place.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// Renames the part file onto the destination in the same folder, replacing what is there (a link
// there is replaced, never followed).
Result<void> rename_part_into_place(const Place& from, const Place& to);

// Puts `part`, which must still be the file `checked`, at `dest`. `renamed` runs as soon as the
// rename is done, before the look that follows it, so the caller's records match what is on disk
// whatever that look finds. Failures: "{part} was replaced while the file arrived, so it was not
// kept"; "{dest} was replaced as it was put in place"; the rename's own.
Result<void> put_in_place(const Place& part, const Place& dest, const FileMeta& checked,
                          const std::function<void()>& renamed = {});

}  // namespace ostrand
