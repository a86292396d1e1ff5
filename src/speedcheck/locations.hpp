#pragma once
// The places a speed check is given (folders, cloud buckets) and what it finds about each. The
// check measures no disk, so it never writes a test file: an existing folder is reported as not
// tested (a note, not a fault), and only a caller's bucket tester can bring back measurements.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speedcheck/machine.hpp"

namespace ostrand::speedcheck {

enum class LocationStatus : std::uint8_t {
    FolderMissing,
    FolderNoRoom,
    FolderNoWrite,
    FolderError,
    BucketNotChosen,
    BucketReadOnly,
    BucketSettings,
    BucketDenied,
    BucketMissing,
    BucketNetwork,
    BucketError,
    NotMeasured,
};

// "folder-no-room" and the like; also the anchor of the place's "not measured" finding.
std::string_view status_id(LocationStatus s);
// "warning" or "note".
std::string_view status_severity(LocationStatus s);

// No, yes, or not measured.
enum class Answer : std::uint8_t { No, Yes, NotMeasured };

struct CheckLocation {
    std::string id;    // "folder-1"
    std::string name;  // shown to the user
    std::filesystem::path path;
    std::string role;  // "staging", "bucket", or anything else for a storage folder
    std::optional<std::string> region;
    std::optional<std::string> label;
};

struct LocationResult {
    std::optional<std::uint64_t> write_rate;        // bits/s
    std::optional<std::uint64_t> read_rate;         // bits/s
    std::optional<std::uint64_t> small_files_rate;  // files/s
    std::optional<std::uint64_t> free_space;        // bytes
    std::string id;
    std::string name;
    std::string shown_path;
    std::string role;
    std::optional<std::string> disk_kind;  // "hdd", "network", ...
    std::optional<std::string> skip_note;
    std::optional<std::string> region;
    std::optional<std::string> label;
    bool read_may_be_cached = false;
    Answer same_disk_as_staging = Answer::NotMeasured;
    LocationStatus status = LocationStatus::NotMeasured;  // meaningful with a skip note
};

// Tests a cloud bucket for the caller; it fills every field of the result.
class BucketTester {
public:
    virtual ~BucketTester() = default;
    virtual LocationResult test(const CheckLocation& place) = 0;
};

// Called after each place with the percent of the whole run and the place's name.
using LocationProgress = std::function<void(std::uint8_t percent, const std::string& label)>;

// One result per place, in order; progress min(30 + 65 i / n, 95) after the i-th of n.
std::vector<LocationResult> check_locations(const std::vector<CheckLocation>& places, std::uint64_t test_size,
                                            const std::shared_ptr<BucketTester>& bucket_tester,
                                            const Machine& machine, const LocationProgress& progress);

// A path as shown to the user: parts that are not valid UTF-8 replaced by U+FFFD.
std::string shown_path(const std::filesystem::path& p);

// Equal as paths, component by component: repeated and trailing separators and "." components
// do not count; ".." does, unresolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ostrand::speedcheck
