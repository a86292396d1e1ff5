#pragma once
// The folders `doctor` owns inside each tested folder: the work folder ".ostrand" and the test
// folder ".ostrand/speedcheck" in it. Nothing here follows a link: the tested folder is opened,
// then ".ostrand" and "speedcheck" below it without following links, and everything is deleted
// relative to those open folders, so a link planted at either name cannot lead the removal
// anywhere else.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "speedcheck/locations.hpp"

namespace ostrand::speedcheck {

inline constexpr const char* kWorkFolder = ".ostrand";
inline constexpr const char* kTestFolder = "speedcheck";

// What a doctor run removes when it ends or is stopped: the test folder of every location, and
// the work folders that were not there before it started (when they are empty).
struct CleanupState {
    std::vector<CheckLocation> locations;
    std::vector<std::filesystem::path> new_work_folders;
};

// The work folder of every location at whose path nothing can be seen, a link not followed.
std::vector<std::filesystem::path> new_work_folders(const std::vector<CheckLocation>& locations);

// Removes the test folder of every location that is not a bucket, when it is a real folder;
// the number of files removed. Errors are passed over.
std::uint64_t clear_test_folders(const std::vector<CheckLocation>& locations);

// clear_test_folders, then each new work folder when it is empty; the count of the first.
std::uint64_t doctor_cleanup(const CleanupState& state);

}  // namespace ostrand::speedcheck
