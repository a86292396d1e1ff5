// The start-up exchange over SSH: the far side's one-line reply as the client reads it
// (parse_boot_reply) and the job as serve reads it (hex, then a BootRequest).
//
// What must hold: a text is accepted only as one JSON value with nothing after it; what is
// accepted, written again (also by serve's own reply writer and the client's command line), reads
// back equal; a refused reply's message is clean text (valid UTF-8, no control characters), since
// it is shown to the user.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/serve/serve.hpp"
#include "engine/session/boot.hpp"
#include "fuzz_support.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"

using namespace ostrand;

namespace {

bool same_reply(const BootReply& a, const BootReply& b, bool version) {
    return a.port == b.port && a.tcp_port == b.tcp_port && a.conn_ids == b.conn_ids &&
           (!version || a.version == b.version) && a.error == b.error && a.paths == b.paths;
}

bool clean_text(std::string_view s) {
    if (!valid_utf8(s)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    }
    return true;
}

void check_reply(std::string_view text) {
    auto reply = parse_boot_reply(text);
    if (!reply) {
        FUZZ_CHECK(clean_text(reply.error().chain_text()));
        return;
    }
    FUZZ_CHECK(!parse_boot_reply(std::string(text) + "x").has_value());
    auto back = read_boot_reply(json::to_json(*reply));
    FUZZ_CHECK(back && same_reply(*back, *reply, true));
    // serve's writer gives one line that reads back equal, with this build's version.
    std::string line = boot_reply_line(reply->port, reply->tcp_port, reply->conn_ids, reply->error, reply->paths, reply->why);
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    auto served = parse_boot_reply(std::string_view(line).substr(0, line.size() - 1));
    FUZZ_CHECK(served && same_reply(*served, *reply, false) && served->version == this_version());
}

void check_job(std::string_view text) {
    auto job = read_boot_request(text);
    if (!job) return;
    FUZZ_CHECK(!read_boot_request(std::string(text) + "x").has_value());
    const std::string again = json::to_json(*job);
    auto back = read_boot_request(again);
    FUZZ_CHECK(back && json::to_json(*back) == again);
    // The client's command line carries the job as hex; serve reads the same job out of it.
    const std::string prefix = "ostrand serve ";
    std::string cmd = far_side_command("ostrand", *job);
    FUZZ_CHECK(cmd.starts_with(prefix));
    auto bytes = hex_decode(std::string_view(cmd).substr(prefix.size()));
    FUZZ_CHECK(bytes.has_value());
    auto served = read_boot_request(fuzz::as_text(*bytes));
    FUZZ_CHECK(served && json::to_json(*served) == again);
    auto lanes = serve_lane_count(job->xfer.lanes);
    FUZZ_CHECK(lanes >= 1 && lanes <= kMaxServeLanes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_reply(text);
    check_job(text);
    // serve's JOB argument: hex around a job, white space allowed around it.
    if (auto bytes = hex_decode(text)) check_job(fuzz::as_text(*bytes));
    return 0;
}
