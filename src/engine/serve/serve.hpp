#pragma once
// The far side of a copy over SSH: `serve JOB` reads the job, opens the shared UDP port (and a TCP
// listener for fallback streams), answers with one BootReply line, takes the session secret from
// its input and then runs the job over whichever transport the client reaches it by.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/boot.hpp"
#include "engine/stream/stream_frames.hpp"
#include "engine/transport/conn.hpp"
#include "engine/transport/net.hpp"
#include "engine/transport/sink.hpp"
#include "engine/transport/source.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "proto/msg.hpp"
#include "proto/secret.hpp"

namespace ostrand {

inline constexpr std::uint16_t kServePort = 47700;
inline constexpr std::uint64_t kMaxServeLanes = 16;

// The stream road, supplied by the stream fallback; left empty, a stream session fails with
// "the stream road is not available yet".
struct ServeRoads {
    // Runs the job over a complete session of fallback streams and closes them; a send job comes
    // with its source, opened and checked before the reply.
    std::function<Result<void>(std::vector<SealedStream> streams, const BootRequest& job,
                               std::unique_ptr<Source> source)>
        streams;
};

// Where serve talks to its client: standard input and output unless a test says otherwise, and
// the sink of its notices (standard error, which ssh carries to the client's terminal).
struct ServeIo {
    int in = 0;
    int out = 1;
    NoticeSink notices;
};

// The whole far side. Writes its reply itself; the caller prints the error.
Result<void> serve_job(std::string_view job, const ServeRoads& roads, ServeIo io);

// The job's `path` (when not empty) and every non-empty `extra`, expanded: "no path to send" when
// none is left, else the errors of the expansion; what a pattern's expansion skips is said to
// `notices`.
Result<std::vector<std::filesystem::path>> paths_to_send(const std::optional<std::string>& path,
                                                         const std::vector<std::string>& extra,
                                                         const NoticeSink& notices);

// The folder a receive writes in (serve's, or a download's here), checked before anything starts.
// Both machines are the user's, so the path is named as the user wrote it (a listener names only
// what lies below its folder). What depends on the offer (a file's own name, the folders a set of
// files creates) is the sink's.
Result<void> check_receive_destination(const std::string& dest);

// 1 for 0, else at most 16.
std::uint64_t serve_lane_count(std::uint64_t asked);

// One BootReply line, JSON in its field order.
std::string boot_reply_line(std::optional<std::uint16_t> port, std::optional<std::uint16_t> tcp_port,
                            const std::vector<std::uint32_t>& ids, std::optional<std::string> error,
                            std::vector<std::string> paths, std::optional<msg::Why> why = std::nullopt);

// Opens one sink per offer of a UDP receive: the discard sink, or the receive sink under the
// destination with the offer's resume flag only when the job allows resuming. Given `notices`, a
// part another copy holds is waited for there (HeldPartWait), saying so on them.
class ServeSinkFactory {
public:
    ServeSinkFactory(XferOpts xfer, std::filesystem::path destination, bool sink,
                     std::optional<NoticeSink> notices = std::nullopt)
        : xfer_(std::move(xfer)), destination_(std::move(destination)), sink_(sink), notices_(std::move(notices)) {}
    Result<std::unique_ptr<Sink>> open(const msg::Offer& offer) const;

private:
    XferOpts xfer_;
    std::filesystem::path destination_;
    bool sink_;
    std::optional<NoticeSink> notices_;
};

}  // namespace ostrand
