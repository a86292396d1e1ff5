// The route memory ("paths.json") read back from the state folder. Input: flags (u8), then the
// file's bytes; flags bit 0 leaves the file a sparse file of 1 TiB (its text, then zeros).
//
// What must hold: a damaged file gives an empty memory, never a crash or a huge allocation; a memory that reads is
// exactly what the JSON reader makes of the text, written again it reads back equal, a save on
// top of it keeps every other route, and the options tuned from any of its records stay within
// their bounds (4 or 8 lanes, rates never above the maximum).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "engine/session/path_memory.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
using namespace ostrand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    const std::uint8_t flags = in.u8();
    const std::string_view text = fuzz::as_text(in.rest());
    const fs::path dir = fuzz::fresh_dir("m");
    fuzz::write_file(dir / "paths.json", text);
    if (flags & 1) {
        fuzz::grow_sparse(dir / "paths.json");
        FUZZ_CHECK(load_path_history_in(dir).empty());
        return 0;
    }

    PathHistory h = load_path_history_in(dir);
    auto direct = json::from_json<PathHistory>(text);
    FUZZ_CHECK(h == (direct ? *direct : PathHistory{}));

    const std::string again = path_history_json(h);
    auto back = json::from_json<PathHistory>(again);
    FUZZ_CHECK(back && *back == h);
    FUZZ_CHECK(path_history_json(*back) == again);

    const std::uint64_t now = 1'700'000'000;
    for (const auto& [key, rec] : h) {
        for (bool given : {false, true}) {
            RouteTuning o;
            o.max_rate = 50'000'000;
            o.start_rate = 2'500'000;
            o.start_rate_given = given;
            RouteTuning t = tune_from_record(rec, now, o);
            FUZZ_CHECK(t.lanes && (*t.lanes == 4 || *t.lanes == 8));
            FUZZ_CHECK(t.start_rate <= o.max_rate);
            if (given) FUZZ_CHECK(t.start_rate == o.start_rate);
            FUZZ_CHECK(t.expect_rate.has_value() == path_record_fresh(rec, now));
            if (t.expect_rate) FUZZ_CHECK(*t.expect_rate <= o.max_rate && *t.expect_rate > 0);
        }
    }

    // A save for one route keeps every other route as it was.
    FUZZ_CHECK(save_path_record_in(dir, "ssh:fuzz", 1e6, 2.5, 4, now).has_value());
    PathHistory saved = load_path_history_in(dir);
    for (const auto& [key, rec] : h)
        if (key != "ssh:fuzz") FUZZ_CHECK(saved.count(key) == 1 && saved.at(key) == rec);
    FUZZ_CHECK(saved.count("ssh:fuzz") == 1 && saved.at("ssh:fuzz").rate == 1e6);
    return 0;
}
