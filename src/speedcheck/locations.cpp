#include "speedcheck/locations.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "speedcheck/container.hpp"
#include "speedcheck/formats.hpp"

namespace ostrand::speedcheck {

std::string_view status_id(LocationStatus s) {
    switch (s) {
        case LocationStatus::FolderMissing: return "folder-missing";
        case LocationStatus::FolderNoRoom: return "folder-no-room";
        case LocationStatus::FolderNoWrite: return "folder-no-write";
        case LocationStatus::FolderError: return "folder-error";
        case LocationStatus::BucketNotChosen: return "bucket-not-chosen";
        case LocationStatus::BucketReadOnly: return "bucket-read-only";
        case LocationStatus::BucketSettings: return "bucket-settings";
        case LocationStatus::BucketDenied: return "bucket-denied";
        case LocationStatus::BucketMissing: return "bucket-missing";
        case LocationStatus::BucketNetwork: return "bucket-network";
        case LocationStatus::BucketError: return "bucket-error";
        case LocationStatus::NotMeasured: return "not-measured";
    }
    return "not-measured";
}

std::string_view status_severity(LocationStatus s) {
    // A folder the check cannot measure says nothing about the machine: nothing to act on.
    return s == LocationStatus::BucketNotChosen || s == LocationStatus::NotMeasured ||
                   s == LocationStatus::FolderNoRoom
               ? "note"
               : "warning";
}

std::string shown_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

namespace {

std::vector<std::string_view> path_parts(const std::string& p) {
    std::vector<std::string_view> parts;
    std::string_view s(p);
    if (!s.empty() && s.front() == '/') parts.push_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view part = s.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// The text after an OS error's own " (os error N)" is cut, as the note shows the system's words.
std::string system_words(const Error& e) {
    std::string text(e.links().empty() ? std::string_view{} : std::string_view(e.links().back().message));
    if (auto cut = text.find(" (os error"); cut != std::string::npos) text.resize(cut);
    return text;
}

LocationResult folder_result(const CheckLocation& place, std::uint64_t test_size, const Machine& machine) {
    LocationResult r;
    r.id = place.id;
    r.name = place.name;
    r.role = place.role;
    r.region = place.region;
    r.label = place.label;
    r.shown_path = shown_path(place.path);
    auto meta = path_meta(place.path);
    if (!meta && meta.error().os_errno() == ENOENT) {
        r.status = LocationStatus::FolderMissing;
        r.skip_note = detect_container(machine)
                          ? r.shown_path +
                                " does not exist inside the Ostrand container. If it is a folder on the host, mount it "
                                "into the container (a volume in your Compose file), restart Ostrand and run the check "
                                "again."
                          : r.shown_path +
                                " does not exist on this server. Check that its disk is connected and mounted, then run "
                                "the check again.";
    } else if (!meta) {
        r.status = LocationStatus::FolderNoWrite;
        r.skip_note = "This server cannot open " + r.shown_path + " (" + system_words(meta.error()) +
                      "). Check that Ostrand's user may read and write there.";
    } else if (!meta->directory) {
        r.status = LocationStatus::FolderMissing;
        r.skip_note = r.shown_path + " is a file, not a folder. Point this location at a folder.";
    } else {
        std::uint64_t need = test_size > UINT64_MAX / 3 ? UINT64_MAX : test_size * 3;
        r.status = LocationStatus::FolderNoRoom;
        r.skip_note = "This check does not measure disks, so nothing was written to " + r.shown_path +
                      " (a disk test would need " + size_text(need) + " free there).";
    }
    return r;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_parts(a.native()) == path_parts(b.native());
}

std::vector<LocationResult> check_locations(const std::vector<CheckLocation>& places, std::uint64_t test_size,
                                            const std::shared_ptr<BucketTester>& bucket_tester,
                                            const Machine& machine, const LocationProgress& progress) {
    std::vector<LocationResult> results;
    std::vector<std::pair<std::filesystem::path, LocationResult>> seen;
    const std::size_t n = places.size();
    for (std::size_t i = 0; i < n; ++i) {
        const CheckLocation& place = places[i];
        LocationResult r;
        if (place.role == "bucket") {
            if (bucket_tester) {
                r = bucket_tester->test(place);
            } else {
                r.id = place.id;
                r.name = place.name;
                r.role = place.role;
                r.region = place.region;
                r.label = place.label;
                r.shown_path = shown_path(place.path);
                r.status = LocationStatus::BucketNotChosen;
                r.skip_note =
                    "Not tested: the cloud test was not chosen. A bucket is only tested when you tick Include next to "
                    "it before you run the check on the Speed check page, because the test writes a temporary file "
                    "your provider may charge for.";
            }
        } else {
            auto earlier = std::find_if(seen.begin(), seen.end(),
                                        [&](const auto& s) { return same_path(s.first, place.path); });
            if (earlier != seen.end()) {
                r = earlier->second;
                r.id = place.id;
                r.name = place.name;
                r.role = place.role;
                r.region = place.region;
                r.label = place.label;
                r.same_disk_as_staging = Answer::NotMeasured;
            } else {
                r = folder_result(place, test_size, machine);
            }
            seen.emplace_back(place.path, r);
        }
        results.push_back(std::move(r));
        if (progress) {
            std::size_t pct = std::min<std::size_t>(30 + 65 * (i + 1) / n, 95);
            progress(static_cast<std::uint8_t>(pct), place.name);
        }
    }
    return results;
}

}  // namespace ostrand::speedcheck
