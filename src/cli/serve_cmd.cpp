/*
 * Connects the far side's commands to the engine: it copies command arguments into the engine's
 * settings and supplies the console for notices. Only keygen does work of its own, writing a
 * random key and then checking who can read the file it went to.
 */
#include "cli/serve_cmd.hpp"

#include <array>
#include <cerrno>
#include <vector>

#include "cli/console.hpp"
#include "engine/listener/listen.hpp"
#include "engine/serve/serve.hpp"
#include "engine/serve/serve_streams.hpp"
#include "engine/session/key_file.hpp"
#include "engine/stream/relay.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/random.hpp"
#include "proto/hex.hpp"

namespace ostrand::cli {

// run_listener passes `lanes` on as it stands, so this has to be applied before it.
ListenArgs effective_listen_args(ListenArgs args) {
    if (args.lanes == 0) args.lanes = 1;
    return args;
}

Result<void> keygen(std::FILE* out) {
    std::array<std::uint8_t, 32> key{};
    random_bytes(key);
    std::string line = hex_encode(key) + "\n";
    // The flush belongs to the check: buffered output can fail only when it is flushed, for
    // instance on a full disk.
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
        return fail_os("could not write the key", errno);
    // `keygen > lab.key` under the usual umask leaves the key readable by everyone.
    const std::filesystem::path fd_path = "/proc/self/fd/" + std::to_string(::fileno(out));
    // The key is already written, so if the metadata cannot be read, the warning is skipped and
    // the command still succeeds.
    if (auto meta = path_meta(fd_path)) {
        std::error_code ec;
        // The link's target gives the warning the file's real name; if it cannot be read, the
        // /proc path stands in.
        auto target = std::filesystem::read_symlink(fd_path, ec);
        warn_if_key_file_exposed(ec ? fd_path : target, *meta, console_notices());
    }
    return {};
}

Result<void> serve_job(const std::string& job) {
    ServeRoads roads;
    roads.streams = [](std::vector<SealedStream> streams, const BootRequest& job,
                       std::unique_ptr<Source> source) -> Result<void> {
        return dispatch_job(std::move(streams), job.op, job.path, job.extra, job.sink, job.xfer, console_notices(),
                            std::move(source));
    };
    // The leading :: selects the engine's function rather than this one of the same name.
    return ::ostrand::serve_job(job, roads, ServeIo{.notices = console_notices()});
}
Result<void> run_listener(const ListenArgs& args) {
    ListenSettings s{.notices = console_notices()};
    s.bind = args.bind;
    s.key_file = args.key_file;
    s.sink = args.sink;
    // Without a directory argument, the default in ListenSettings stays.
    if (args.dir) s.dir = *args.dir;
    s.once = args.once;
    s.quiet = args.quiet;
    s.lanes = args.lanes;
    return ::ostrand::run_listener(s);
}
Result<void> run_relay(std::uint16_t port) { return relay_local_port(port); }

}  // namespace ostrand::cli
