#pragma once
// A copy in which this machine receives, and the close-out steps both copy drivers, serve and
// listen share: the run report's transport fields, the small-buffer warning, the send side's
// settings with its rate log, and the wait for the far side's ssh child.

#include <optional>
#include <string>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/run_report.hpp"
#include "engine/data/sink_choice.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/process.hpp"

namespace ostrand {

inline constexpr std::uint64_t kSmallUdpBuffer = 8'388'608;
inline constexpr std::uint64_t kReceiveBaseWindow = 268'435'456;

// "files" for several paths; else the last component of the one path.
std::string fetch_display_name(const std::vector<std::string>& remote_paths);

Result<void> copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                              const std::string& local_dest, const XferOpts& opts, RunReport& report);

Result<void> run_copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                                  const ClientTarget& target, const XferOpts& opts, RunReport& report);

// Quick: look once (still running is success). Else wait up to 10 s, then stop it and fail.
Result<void> finish_remote(Child& child, bool quick);

void fill_report_transport(RunReport& report, const Conn& lane0);

// The warning text (without the prefix), or nothing when both buffers are large enough.
std::optional<std::string> small_udp_buffer_warning(std::int64_t snd, std::int64_t rcv);
void note_small_udp_buffers(const Conn& lane0, bool interactive);

// The send side's settings from the options and an optional time limit, with the rate log
// writer when --log names a file ("cannot create log {}").
Result<SendParams> open_log_file(const XferOpts& opts, std::optional<double> time_limit_s);

// Seconds to nanoseconds for a time limit: negatives count as 0, too large saturates.
std::uint64_t time_limit_ns(double seconds);

// Rate saved for a receiving copy: new bytes per second scaled to the wire's packet overhead.
double received_wire_rate(std::uint64_t bytes, std::uint64_t resumed, double seconds, std::size_t payload);

}  // namespace ostrand
