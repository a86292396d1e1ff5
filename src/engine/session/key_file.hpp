#pragma once
// The shared key of lab mode: 32 bytes kept in a file as 64 hex digits (what keygen writes).

#include <filesystem>

#include "platform/error.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// "cannot read key file {path}" over the system's error, or "bad key file {path}" over the
// decoding error.
Result<Key32> read_key_file(const std::filesystem::path& path);

}  // namespace ostrand
