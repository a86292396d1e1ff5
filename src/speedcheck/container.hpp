#pragma once
// Whether the speed check runs inside a container: a container's network card is virtual, a
// bridged network adds work per packet, and UDP buffer limits can only be raised on the host.

#include "speedcheck/machine.hpp"

namespace ostrand::speedcheck {

// True at the first marker found: "/.dockerenv", "/run/.containerenv", or a control-group line of
// process 1, then of this process, naming docker, containerd, kubepods or lxc. Never fails: a
// file that cannot be read counts as absent.
bool detect_container(const Machine& machine);

}  // namespace ostrand::speedcheck
