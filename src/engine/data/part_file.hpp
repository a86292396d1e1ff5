#pragma once
// Part files and part folders beside a destination and the small state files that go with them:
// their names, the hold a run keeps on them against other copies, and opening without following
// links (refusing links and files of other users). Their state files are replaced whole with
// write_record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/data/place.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/state_file.hpp"
#include "proto/own_names.hpp"

namespace ostrand {

// Sorted, non-overlapping [start, end) byte ranges.
using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Where a package file is fetched: "NAME.ostrand-part" beside it; everything else keeps
// ".NAME.ostrand-part" beside the file or folder it receives.
enum class PartForm { hidden, visible };

// The one naming of what a copy keeps beside entry `name` of a folder: its part file or part
// folder, whose records add their suffixes to this name. Where the name, or the longest one made
// from it (a record's temporary while it is replaced), would pass the system's limit on a name,
// the part is kHashedPartStem and 32 hex digits of the entry name's BLAKE3, so that the next run
// finds the same name again, and no other entry's part has it. Bytes of `name` that are not UTF-8
// are replaced. `round` names the ones a copy stands aside to where another user holds those
// before (own_part_place): round 0 is the name above, where every release kept it; rounds up to
// kPartRounds are this user's own, kHashedPartStem and 32 hex digits made from the user, the round
// and `name`, which the next try finds again; from kPartRounds on a name of that form no one can
// foresee.
inline constexpr unsigned kPartRounds = 4;
std::string part_leaf(std::string_view name, PartForm form = PartForm::hidden, unsigned round = 0);

// True when `leaf` is one of the names part_leaf gives entry `name` before round kPartRounds: the
// part a copy of `name` found again.
bool is_part_leaf_of(std::string_view name, std::string_view leaf, PartForm form = PartForm::hidden);

// The part folder of a set of several sources inside the folder they go into: a name of this
// user's own that the next try of the same set (`set`, what tells sets apart) finds again, one of
// a few (`round`) where another user holds the first; none from the round kPartRounds on,
// where it is a name no one can foresee: kSetPartStem and 32 hex digits, a form no NAME's part has.
std::string set_part_leaf(std::string_view set, unsigned round);
// The same for the folder a folder download holds clashing files in: kHoldFolderName first, then
// kHoldStem and 32 hex digits.
std::string hold_folder_leaf(unsigned round);

// The one choice of where a copy keeps its part, for single names and sets alike: in the folder of
// `beside`, the first of the names `leaf` gives round by round where nothing stands, at the part's
// name or at its records' (".resume", ".seed", ".done"), that another user made (a link included)
// or others can write. So nothing made beside a destination stops a copy, nothing made there is
// touched, and a stopped copy finds its part again while the folder holds what it held. Fails with
// refuse_foreign_entry's refusal only when a few of the names no one can foresee are held as well.
Result<Place> own_part_place(const Place& beside, const std::function<std::string(unsigned round)>& leaf);
// own_part_place of the part of `dest` itself: part_leaf of its name, round by round.
Result<Place> part_place_of(const Place& dest, PartForm form = PartForm::hidden);

// "/data/big.iso" -> "/data/.big.iso.ostrand-part" (part_leaf); a bare name gets the parent ".".
// Fails with "bad file name {dest}" when the destination has no last component.
Result<std::filesystem::path> part_file_name(const std::filesystem::path& dest);
// The part of `dest` as part_place_of chooses it in dest's folder `dir`, held open: its path
// beside `dest`. A file that this user may not put at `dest` (refuse_unreplaceable) fails first.
Result<std::filesystem::path> part_file_name(const File& dir, const std::filesystem::path& dest,
                                             PartForm form = PartForm::hidden);

// `p` with `suffix` appended to its full name ("x.ostrand-part" -> "x.ostrand-part.resume").
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);
inline std::filesystem::path resume_path_of(const std::filesystem::path& part) {
    return with_suffix(part, kResumeSuffix);
}
inline std::filesystem::path seed_path_of(const std::filesystem::path& part) {
    return with_suffix(part, kSeedSuffix);
}
// The resume record beside the part at `part`.
inline Place resume_place_of(const Place& part) { return part.sibling(part.name + std::string(kResumeSuffix)); }

struct PartOpen {
    File file;
    bool fresh = true;  // false: an existing part file whose content stays
};

// A part file or part folder is held by the run writing it: an advisory lock on it that ends with
// the process, so a run that crashed holds nothing. Where the file system has no such locks,
// nothing is held and every try succeeds. False: another copy holds it.
bool hold_part(const File& part);
// Lets go of the hold (a stopped run hands its part over to the next try).
void let_part_go(const File& part);
// The process that holds `part` (from the system's table of locks), when it can be told.
std::optional<std::int64_t> part_holder(const File& part);
// "another copy is writing {dest}", with " (process {holder})" when that is known, which a later
// try may get past.
Error another_copy_writing(const std::filesystem::path& dest, std::optional<std::int64_t> holder = std::nullopt);
// The same, naming the process that holds `held` when it can be told.
Error another_copy_writing(const std::filesystem::path& dest, const File& held);

// The longest a receive waits where it is for another copy of this user to let go of the part it
// would write. Its lead lane hears nothing while it waits, and a sender gives up on a lane silent
// for 30 s: the wait ends well before that, and the copy's retry takes over from there.
inline constexpr std::chrono::seconds kHeldPartWait{20};

// While one lives, take_part on this thread meets a part another copy holds by waiting up to
// `limit` for it, saying so once on `notices`, instead of failing at once: a copy held up by
// another writes on without a new session. A receive's sink factory sets one around each opening.
class HeldPartWait {
public:
    HeldPartWait(std::chrono::milliseconds limit, NoticeSink notices);
    ~HeldPartWait();
    HeldPartWait(const HeldPartWait&) = delete;
    HeldPartWait& operator=(const HeldPartWait&) = delete;

    std::chrono::milliseconds limit;
    NoticeSink notices;

private:
    HeldPartWait* outer_;
};

// What a run may take over from an earlier one: a part file or folder of this user that no one
// else may write (a file with no other name besides).
bool fit_to_take_over(const FileMeta& m);

enum class PartKind { file, folder };

// Opens the part file or part folder at `part` for this run and holds it. What is there is taken
// over when it is of the right kind, fit_to_take_over and `take_over` (called while it is held)
// says yes; otherwise our name for it is removed (a folder with all in it) and a fresh one made,
// readable and writable by the owner only. What another user made there (a link included), or
// what others can write, is never held, written or removed, by root either: that fails at once,
// final, with "cannot use {part}: it was made by another user ({user name or uid})" or "cannot
// use {part}: others can write it". Fails with another_copy_writing(dest, holder) when another
// copy holds what is there (after the HeldPartWait of this thread, if any), and with "cannot set aside {part}" over the system's reason when our
// own cannot be removed.
Result<PartOpen> take_part(const Place& part, const std::filesystem::path& dest, PartKind kind,
                           const std::function<bool(const File&)>& take_over = {});

// A fresh part file `name` in folder `dir` (take_part without taking anything over): a link there
// is removed, never followed; another copy's part file there is refused.
Result<File> create_fresh_file_at(const File& dir, const std::string& name);

// What is at `place` (a link not followed) when it is no name this user may write, as take_part
// judges a part: another user's entry (a link included), or one others can write, is refused in
// take_part's words, final, and left as it is, by root too. A record beside a part (its resume
// record, its seed plan) is written and removed only past this.
Result<void> refuse_foreign_entry(const Place& place);
// Where the system refuses this user a rename over what stands at `dest` (another user's entry in
// a sticky folder that is not this user's either, for a user without the right to remove others'
// entries there):
// "cannot replace {dest}: it was made by another user ({user name or uid})", final. A copy asks
// before it makes anything beside `dest`, so that the refusal leaves nothing of its own.
Result<void> refuse_unreplaceable(const Place& dest);

// write_state_file_at of `record` once refuse_foreign_entry lets it.
Result<void> write_record(const Place& record, std::string_view bytes);
// Removes `record` unless refuse_foreign_entry refuses it (a missing one is no failure).
Result<void> remove_record(const Place& record);
// The same for the record at `path`, in a folder reached as the path names it.
Result<void> write_record(const std::filesystem::path& path, std::string_view bytes);
Result<void> remove_record(const std::filesystem::path& path);

// Opens the existing regular file `name` in folder `dir` for reading and writing without
// following a link. A link fails with "refusing a reparse point as a part file"; a file of another
// user with "refusing a part file owned by another user"; one others may write with "refusing a
// part file others can write"; a file with another name besides this one (a hard link) with
// "refusing a part file with more than one link".
Result<File> refuse_reparse_part_at(const File& dir, const std::string& name);

// The whole content of a small state file beside a destination. A link fails with "refusing a
// reparse point as a part file"; a directory, anything not a regular file, a file of another
// user, one others may write or one with more than one name with "refusing to read a linked or
// foreign part file"; a file longer than `limit` with "file larger than {limit} bytes".
Result<std::string> refuse_foreign_part(const std::filesystem::path& path, std::uint64_t limit = kMaxStateFileLen);
// The same for `name` in folder `dir`.
Result<std::string> refuse_foreign_part_at(const File& dir, const std::string& name,
                                           std::uint64_t limit = kMaxStateFileLen);

// True while `path` (a link there not followed) names the file `held` describes. A copy that gave
// up late may find its part file taken over or already put in place by a newer try of the same
// copy; the names beside it are then that copy's, not its own.
bool still_names(const std::filesystem::path& path, const FileMeta& held);
// The same for entry `name` of folder `dir`: a file held after it was opened is still the one there.
bool still_names_at(const File& dir, const std::string& name, const FileMeta& held);

}  // namespace ostrand
