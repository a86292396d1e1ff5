#pragma once
// A doctor run: the speed check in the folders given, its report on standard output with the
// verdict and progress lines on standard error, and with a host `ostrand doctor` run there through
// one plain `ssh` child and the far report appended. Its test folders are removed when it ends,
// when it is stopped by a signal (exit code 130), and, as left-overs of a stopped run, when the
// next run starts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/process.hpp"
#include "speedcheck/locations.hpp"

namespace ostrand::speedcheck {

// How the far machine is reached: `SSH [-p PORT] [-i IDENTITY] [-o OPTION]... HOST REMOTE doctor`.
struct DoctorSsh {
    std::string ssh;  // the ssh program
    std::optional<std::uint16_t> port;
    std::optional<std::string> identity;
    std::vector<std::string> options;
    std::string remote_path;  // ostrand on the far machine
};

// One doctor run, its values already read from the command line.
struct DoctorJob {
    std::vector<std::string> paths;  // folders here as given; "." when none
    std::uint64_t test_size = 0;     // bytes a disk test would write in each folder, more than zero
    std::string size_text;           // the size as given: handed to the far end
    bool quiet = false;              // no notices or progress lines, here or there
    std::optional<std::string> host;     // the machine to check as well, as given
    std::vector<std::string> far_paths;  // folders there
    DoctorSsh far;
};

// The host to check as well: trimmed, trailing ":" removed; "bad host '{}'" when nothing is left
// or it starts with "-"; the "give the host without a path" error when a ":" is left and no "[".
Result<std::string> doctor_host(const std::string& given);

// `given` made absolute against `cwd` without touching the disk: repeated separators and "."
// components dropped, ".." kept as written.
std::filesystem::path absolute_folder(std::string_view given, const std::filesystem::path& cwd);

// One location per folder ("." when none is given), repeats as paths dropped: id "folder-N",
// the last component as the name (the whole path when there is none), role "root". `cwd` is
// only needed for a relative folder; "cannot find the folder {}" when it is empty or missing.
Result<std::vector<CheckLocation>> doctor_locations(const std::vector<std::string>& paths,
                                                    const Result<std::filesystem::path>& cwd);

// The word for a POSIX shell: unchanged when made only of letters, digits and "-_./=:@%+,",
// otherwise in single quotes with each quote inside written '\''.
std::string shell_quote(std::string_view word);

// ssh [-p PORT] [-i IDENTITY] [-o OPTION]... -T -- HOST 'REMOTE' doctor --size SIZE [--quiet]
// [--path FOLDER]..., with the far end's words quoted for its shell.
Command far_doctor_command(const DoctorJob& job, const std::string& host);

// A progress line: overwriting itself where `notices` reaches a terminal, a whole "ostrand: N% text"
// notice elsewhere. Nothing when `notices` is quiet.
void show_progress(const NoticeSink& notices, std::uint8_t percent, std::string_view text);

// The far end's output as printed here: invalid UTF-8 replaced, and control characters other
// than line feed and tab removed, so the far machine cannot drive this terminal.
std::string far_report_text(std::string_view raw);

// The whole run; the host is checked before the folders, and both before anything is written.
// Its own lines go to `notices`, quieted when the job is.
Result<void> run_doctor(const DoctorJob& job, const NoticeSink& notices);

}  // namespace ostrand::speedcheck
