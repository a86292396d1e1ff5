#pragma once
// The one name a server goes by in messages ({host}), whichever road or call speaks of it: the
// authority of its address as the user wrote it (an IPv6 literal in its brackets), less the port
// every https address has unless it says otherwise (:443). Two servers on one host stay apart by
// their ports; a server on the usual port reads as its host alone.

#include <string>
#include <string_view>

namespace ostrand {

// The label of `address`: an https:// URL (whose path, query and fragment are left out) or an
// authority alone ("files.example.org", "127.0.0.1:8443", "[::1]:8443").
std::string host_label_of(std::string_view address);

}  // namespace ostrand
