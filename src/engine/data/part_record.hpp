#pragma once
// The one record every road keeps beside a part file or part folder, from which a later run learns
// which of its bytes are there: its layout, its writer and its reader. One JSON object,
//
//   {"v":1,"size":3000,"mtime":0,"ranges":[[0,1024],[2048,3000]]}
//
// "size" is the whole file's (a folder's: its packed payload's), "mtime" the time the sender offered
// (null: none), "ranges" what is on disk, ascending and apart. A road adds the members it needs, left
// out when unset: a folder its index's length ("index_len"), a server's file which file the part
// holds ("file") and the version its bytes came under ("validator"), and a part file filled by one
// stream says so ("stream"): its length is then what it holds, and it has no ranges. "ranges" are
// bytes flushed to the disk; "written" (with "boot", the kernel's boot id then) also names bytes
// written and not yet flushed, which outlive the writer's process but not the machine: they count
// only while the machine has not started again since, and a reader that knows nothing of them
// keeps to "ranges". Anything else
// (a package file's done marker of part numbers, written by older versions) is no record: the part
// starts afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/data/part_file.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct ResumeState {
    std::uint32_t v = 1;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime{};  // seconds since 1970 as the sender offered it
    ByteRanges ranges{};
    std::optional<std::uint64_t> index_len{};
    std::optional<std::string> file{};
    std::optional<std::string> validator{};
    std::optional<bool> stream{};
    std::optional<std::string> boot{};
    std::optional<ByteRanges> written{};

    bool by_stream() const { return stream.value_or(false); }

    static auto json_members() {
        using namespace json;
        return record<ResumeState>("ResumeState", field("v", &ResumeState::v), field("size", &ResumeState::size),
                                   field("mtime", &ResumeState::mtime),
                                   field("index_len", &ResumeState::index_len).omit_empty(),
                                   field("file", &ResumeState::file).omit_empty(),
                                   field("validator", &ResumeState::validator).omit_empty(),
                                   field("stream", &ResumeState::stream).omit_empty(),
                                   field("boot", &ResumeState::boot).omit_empty(),
                                   field("written", &ResumeState::written).omit_empty(),
                                   field("ranges", &ResumeState::ranges));
    }
};

// This machine's boot id, or nothing where the system does not tell it.
const std::optional<std::string>& this_boot();

// What a part holds by its record: "written" when it was made since this machine last started,
// else "ranges".
const ByteRanges& held_by_record(const ResumeState& state);

// Sets what `state` says is held: `flushed` as its ranges, and `written` beside them on a machine
// that names its boot (flushed ranges within written ones).
void set_held(ResumeState& state, ByteRanges written, const ByteRanges& flushed);

// The record's text, compact.
std::string write_resume_record(const ResumeState& state);

// The record in `text`, or nothing when it is not one: another layout, a member missing ("mtime"
// may be null, not absent), a version other than 1, a range that is empty, ranges that overlap,
// descend or pass "size" (in "ranges" or "written"), ranges beside "stream", or "written" without
// "boot" or without all of "ranges".
std::optional<ResumeState> read_part_record(std::string_view text);

// The record in `text` when it describes a part file of `part_size` bytes holding a file of `size`
// bytes and time `mtime`, with `null_matches` a record without a time taken for a file without one.
std::optional<ResumeState> accept_resume_record(std::string_view text, std::uint64_t size,
                                                std::optional<std::int64_t> mtime, std::uint64_t part_size,
                                                bool null_matches = false);

// The record of part file `part` at `record`, when accept_resume_record takes it (a record or a
// file without a time matches nothing) and it is this user's, read without following a link
// (refuse_foreign_part).
std::optional<ResumeState> read_resume_record(const std::filesystem::path& part,
                                              const std::filesystem::path& record, std::uint64_t size,
                                              std::optional<std::int64_t> mtime);

// The ranges of part + ".resume" when read_resume_record accepts it.
std::optional<ByteRanges> load_resume_sidecar(const std::filesystem::path& part, std::uint64_t size,
                                              std::int64_t mtime);

}  // namespace ostrand
