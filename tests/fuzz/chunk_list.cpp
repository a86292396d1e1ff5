// parse_chunk_list on arbitrary bytes: it must refuse or accept without reading past the input,
// and whatever it accepts must be consistent and encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/data/chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto list = ostrand::parse_chunk_list(in);
    if (!list) return 0;
    std::uint64_t sum = 0;
    for (const auto& e : list->entries) {
        if (e.len == 0 || e.len > 4ull * list->chunk_size) std::abort();
        sum += e.len;
    }
    if (sum != list->size || !ostrand::valid_chunk_size(list->chunk_size)) std::abort();
    auto back = ostrand::encode_chunk_list(*list);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
    return 0;
}
