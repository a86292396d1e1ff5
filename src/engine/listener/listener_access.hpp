#pragma once
// What a lab listener lets a client reach: the paths a client asks it to send and the name it asks
// it to save under, resolved inside the listener's folder. A client's text is first placed below
// the folder from its words alone ("." and ".." as written, absolute paths compared component by
// component, so "/data" is not taken as holding "/data2"): what lies outside is never looked up,
// and the answer for it is the same whether it exists or not. Below the folder a path to send may
// pass links that stay inside it; a place to save into may pass none.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/source_choice.hpp"
#include "engine/transport/hello_accept.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"

namespace ostrand {

// A result or the refusal text meant for the client (a plain message, not an error chain).
template <class T>
using Granted = std::expected<T, std::string>;

inline constexpr std::size_t kMaxWantPaths = 32;
inline constexpr std::size_t kMaxClientPath = 4096;

// True when canonical `path` is canonical `folder` or lies below it, compared by components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The paths to send, canonical and inside the folder, in the order of `want`.
Granted<std::vector<std::filesystem::path>> list_listener_folder(const std::filesystem::path& folder,
                                                                 const std::vector<std::string>& want);

// The place to save into, as plain components below the folder (empty for the folder itself, a
// trailing separator when it must be a folder): an existing entry inside the folder, or a new name
// in an existing folder inside it, with no link on the way or at the entry. Folders are never
// created. What is written goes through open_confined_receive_sink, which checks the same again
// on the folders it opens.
Granted<std::filesystem::path> resolve_listener_target(const std::filesystem::path& folder, const std::string& to);

// The answerer a listener hands to accept_udp_hello for lane 0, made from --sink and --dir.
HelloAnswerer answer_listener_request(bool discard, std::optional<std::filesystem::path> folder);

// The same decision for one hello body.
HelloAnswer listener_answer(bool discard, const std::optional<std::filesystem::path>& folder, const HelloBody& body);

// Opens a path granted above for reading and checks on the file actually opened that it still lies
// inside the folder, so a link swapped in after the grant cannot lead out. Refusal: "{shown} is
// outside the folder this listener serves".
Result<File> open_granted(const std::filesystem::path& folder, const std::filesystem::path& granted,
                          std::string_view shown);

// The source of a send from the listener's folder: each granted path is opened and checked with
// open_granted, and the source reads through those handles only (`shown` names them to the client).
// Names of one folder that become one once made UTF-8 are dealt with as `clashes` says (list_tree).
Result<std::unique_ptr<Source>> open_granted_source(const std::filesystem::path& folder,
                                                    const std::vector<std::filesystem::path>& granted,
                                                    const std::vector<std::string>& shown, bool verify,
                                                    const NoticeSink& notices,
                                                    NameClashes clashes = NameClashes::Refuse);

}  // namespace ostrand
