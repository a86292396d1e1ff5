#pragma once
// The far-side end of a fallback stream carried through SSH: joins standard input and output to
// the local fallback port, both ways, without looking at the bytes.

#include <cstdint>

#include "platform/error.hpp"

namespace ostrand {

// Connects to `port` on 127.0.0.1, else on ::1, and copies standard input to the connection on
// a second thread (shutting down the sending direction at the input's end) while this thread
// copies the connection to standard output. Returns when the connection's direction to us ends:
// success when the server closed it or standard output went away, an error when receiving
// failed. A side that takes nothing for a stream's silence limit (the server of the input, standard
// output of the connection's bytes) ends the relay too. The input thread is stopped and joined
// first, whatever it was waiting for.
Result<void> relay_local_port(std::uint16_t port);

}  // namespace ostrand
