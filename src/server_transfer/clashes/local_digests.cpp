#include "server_transfer/clashes/local_digests.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <thread>
#include <vector>

#include <blake3.h>

#include "api/delta_calls.hpp"
#include "proto/hex.hpp"

namespace ostrand {

std::uint32_t upload_chunk_size(std::uint64_t size) {
    std::uint64_t c = std::bit_ceil(std::max<std::uint64_t>(size / 100000, 1));
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c, 65536, 4194304));
}

Result<UploadChunks> build_upload_chunk_list(const ApiClient& api, const Ticket& t, File file, std::uint32_t chunk_size,
                                             std::uint64_t total, const ChunkProgress& progress) {
    // The server starts reading its copy while this side hashes its own.
    std::jthread warm([&api, &t, total] { warm_up_manifest(api, t, total); });
    UploadChunks out;
    auto list = hash_chunks_and_file(file, chunk_size, total, progress, out.digest);
    if (!list) return std::unexpected(std::move(list).error());
    out.chunks = std::move(*list);
    return out;
}

std::optional<std::string> hash_file_blake3(const std::filesystem::path& path,
                                            const std::function<bool(std::uint64_t, std::uint64_t)>& progress) {
    auto f = open_read(path);
    if (!f) return std::nullopt;
    auto meta = file_meta(*f);
    if (!meta) return std::nullopt;
    const std::uint64_t length = meta->size;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, 16u << 20)));
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint64_t count = 0;
    for (;;) {
        auto n = read_full(*f, buf);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        blake3_hasher_update(&h, buf.data(), *n);
        count += *n;
        if (progress && !progress(count, length)) return std::nullopt;
    }
    std::array<std::uint8_t, 32> d{};
    blake3_hasher_finalize(&h, d.data(), d.size());
    return hex_encode(d);
}

}  // namespace ostrand
