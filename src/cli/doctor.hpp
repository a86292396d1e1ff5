#pragma once
// The doctor command: runs the speed check in the folders given, prints its report, and with a
// host runs `ostrand doctor` there through one plain `ssh` child and appends the far report. Its
// test folders are removed when it ends, when it is stopped by a signal (exit code 130), and, as
// left-overs of a stopped run, when the next run starts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parse/args.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "speedcheck/locations.hpp"

namespace ostrand::cli {

// The host to check as well: trimmed, trailing ":" removed; "bad host '{}'" when nothing is left
// or it starts with "-"; the "give the host without a path" error when a ":" is left and no "[".
Result<std::string> doctor_host(const std::string& given);

// `given` made absolute against `cwd` without touching the disk: repeated separators and "."
// components dropped, ".." kept as written.
std::filesystem::path absolute_folder(std::string_view given, const std::filesystem::path& cwd);

// One location per folder ("." when none is given), repeats as paths dropped: id "folder-N",
// the last component as the name (the whole path when there is none), role "root". `cwd` is
// only needed for a relative folder; "cannot find the folder {}" when it is empty or missing.
Result<std::vector<speedcheck::CheckLocation>> doctor_locations(const std::vector<std::string>& paths,
                                                                const Result<std::filesystem::path>& cwd);

// The word for a POSIX shell: unchanged when made only of letters, digits and "-_./=:@%+,",
// otherwise in single quotes with each quote inside written '\''.
std::string shell_quote(std::string_view word);

// ssh [-p PORT] [-i IDENTITY] [-o OPTION]... -T -- HOST 'REMOTE' doctor --size SIZE [--quiet]
// [--path FOLDER]..., with the far end's words quoted for its shell.
Command far_doctor_command(const DoctorArgs& args, const std::string& host);

// A progress line: overwriting itself on a console, a whole "ostrand: N% text" line elsewhere.
std::string progress_line(std::uint8_t percent, std::string_view text, bool console);

// The far end's output as printed here: invalid UTF-8 replaced, and control characters other
// than line feed and tab removed, so the far machine cannot drive this terminal.
std::string far_report_text(std::string_view raw);

Result<void> doctor_command(DoctorArgs args);

}  // namespace ostrand::cli
