#pragma once
// What both copy drivers, serve and listen set a UDP transfer up and close it out with: the send
// side's settings with its rate log, the receive window, the small-buffer warning, and the run
// report's transport fields.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/session/boot.hpp"
#include "engine/session/run_report.hpp"
#include "engine/transport/conn.hpp"
#include "engine/transport/transfer.hpp"

namespace ostrand {

inline constexpr std::uint64_t kSmallUdpBuffer = 8'388'608;
inline constexpr std::uint64_t kReceiveBaseWindow = 268'435'456;

void fill_report_transport(RunReport& report, const Conn& lane0);

// The warning text (without the prefix), or nothing when both buffers are large enough.
std::optional<std::string> small_udp_buffer_warning(std::int64_t snd, std::int64_t rcv);
// Warns through the options' notices, when live lines are shown.
void note_small_udp_buffers(const Conn& lane0, const XferOpts& opts);

// The send side's settings from the options and an optional time limit, with the rate log
// writer when --log names a file ("cannot create log {}").
Result<SendParams> open_log_file(const XferOpts& opts, std::optional<double> time_limit_s);

// A time limit given in seconds as a span: negatives count as none, too large saturates.
Duration time_limit_span(double seconds);

}  // namespace ostrand
