#pragma once
// The SSH option group turned into the engine's SSH settings, and the check of a copy's stored
// SSH password before any session starts.

#include "cli/parse/args.hpp"
#include "engine/session/remote_spec.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// The SSH options as the sessions use them, the password source named but not checked.
SshSettings ssh_settings_of(const SshArgs& args);

// The SSH settings of a copy with its password source checked: the variable must hold a value; a
// password file is read here, once, into locked memory, and the password service answers from
// that buffer. The variable wins when both are given.
Result<SshSettings> read_ssh_password(const SshArgs& args);

}  // namespace ostrand::cli
