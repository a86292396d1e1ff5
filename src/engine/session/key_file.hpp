#pragma once
// The shared key of lab mode: 32 bytes kept in a file as 64 hex digits (what keygen writes).

#include <filesystem>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// "cannot read key file {path}" over the system's error, or "bad key file {path}" over the
// decoding error. A file other users can read is still read, with warn_if_key_file_exposed to
// `notices`.
Result<Key32> read_key_file(const std::filesystem::path& path, const NoticeSink& notices);

// When `meta` is that of a file that other users may open, warns "key file {path} can be read by
// other users; make it private with chmod 600" to `notices`. Only a warning: `ostrand keygen >
// lab.key` under the usual umask makes such a file.
void warn_if_key_file_exposed(const std::filesystem::path& path, const FileMeta& meta, const NoticeSink& notices);

}  // namespace ostrand
