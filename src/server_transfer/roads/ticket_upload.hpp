#pragma once
// One local file of an upload ticket over the server's HTTPS API: the upload opened (or found
// again by the file's fingerprint), the parts the server lacks handed to the ranged send, each
// with its BLAKE3 checksum and checked against the file as the upload began, and the upload closed
// with the whole file's checksum.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "pieces/rate_pacer.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "server_transfer/vocab/ticket_entries.hpp"

namespace ostrand {

struct PartView {
    std::uint32_t index = 0;
    bool received = false;
    static auto json_members() {
        using namespace json;
        return record<PartView>("PartView", field("index", &PartView::index), field("received", &PartView::received));
    }
};

// The server's answer to the create call.
struct UploadView {
    std::string id;
    std::uint64_t part_bytes = 0;
    std::vector<PartView> parts;
    std::uint64_t received = 0;
    std::uint64_t max_in_flight = 0;
    static auto json_members() {
        using namespace json;
        return record<UploadView>("View", field("id", &UploadView::id), field("partBytes", &UploadView::part_bytes),
                                  field("parts", &UploadView::parts), field("received", &UploadView::received),
                                  field("maxInFlight", &UploadView::max_in_flight));
    }
};

struct UploadOutcome {
    bool complete = false;    // false: halted by the stop flag, the upload stays open
    std::uint64_t bytes = 0;  // sent by this call
};

// `stop` may be null (the file is then carried to its end or its error); `counter` is shared by
// the files of one transfer and `progress` is told its value after each part. `pacer` (none: no
// pace) is the run's --max-rate.
Result<UploadOutcome> upload_file_parts(const ApiClient& api, const Ticket& t, const UploadEntry& entry,
                                        std::uint64_t connections, const std::atomic<bool>* stop,
                                        std::atomic<std::uint64_t>& counter, const HttpsProgress& progress,
                                        RatePacer* pacer = nullptr);

// "{length}-{mtime in ns}" (a time before 1970 counts as 0).
std::string upload_fingerprint(std::uint64_t length, std::int64_t mtime_sec, std::uint32_t mtime_nsec);

// The part numbers still to send, ascending.
std::vector<std::uint64_t> missing_parts(std::uint64_t size, std::uint64_t part_bytes, const std::vector<PartView>& parts);

// The upload id as one percent-encoded path segment; "." and ".." and an empty id are refused.
Result<std::string> upload_id_segment(const ApiClient& api, std::string_view id);

}  // namespace ostrand
