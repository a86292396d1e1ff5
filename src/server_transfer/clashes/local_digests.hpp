#pragma once
// The local file's side of a compare with the server's copy: its whole BLAKE3 digest as the
// server writes its checksums (`hash_file_blake3`), and an upload delta's chunk list, built in one
// pass with that digest while the server is asked to start reading its copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "engine/data/chunk.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// The chunk size of an upload delta: the power of two at or above size / 100000, within 64 KiB
// and 4 MiB.
std::uint32_t upload_chunk_size(std::uint64_t size);

struct UploadChunks {
    ChunkList chunks;
    Blake3Bytes digest{};
};

// The chunk list of `file` (read from its start; closed at the end) and its whole BLAKE3 digest,
// while one manifest request runs beside it.
Result<UploadChunks> build_upload_chunk_list(const ApiClient& api, const Ticket& t, File file, std::uint32_t chunk_size,
                                             std::uint64_t total, const ChunkProgress& progress);

// The whole file's BLAKE3 digest as 64 lower-case hex digits; nothing when it cannot be read or
// `progress` (bytes hashed, length when opened) answers false.
std::optional<std::string> hash_file_blake3(const std::filesystem::path& path,
                                            const std::function<bool(std::uint64_t, std::uint64_t)>& progress);

}  // namespace ostrand
