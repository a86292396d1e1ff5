#include <climits>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/sink_driver.hpp"
#include "pieces/dest_names.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class DestNames : public testing_support::TempDirTest {};

// Only the names still to be made are judged, each against the folder it would be made in, and
// the whole path against the system's limit; a refusal is final and says nothing was written.
TEST_F(DestNames, NamesStillToBeMadeMustFitTheirFolder) {
    const std::size_t name_max = static_cast<std::size_t>(::pathconf(dir_.c_str(), _PC_NAME_MAX));
    const std::string fits(name_max, 'f'), too_long(name_max + 1, 'n');
    std::string deep;
    while (deep.size() < PATH_MAX) deep += std::string(100, 'd') + "/";
    const std::string over = std::to_string(name_max + 1) + " bytes, longer than the " + std::to_string(name_max) +
                             " this file system allows; nothing was written";
    struct Case {
        const char* what;
        fs::path dest;
        std::string refused;  // the end of the refusal; "" when it passes
    } cases[] = {
        {"a name that fits", dir_ / fits, ""},
        {"folders still to be made, each fitting", dir_ / "a" / "b" / fits, ""},
        {"a name one byte too long", dir_ / too_long, over},
        {"a folder still to be made too long", dir_ / too_long / "x.bin", over},
        {"a path past the system's limit", dir_ / deep / "x.bin",
         "longer than the " + std::to_string(PATH_MAX - 1) + " this system allows; nothing was written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = check_dest_name(c.dest);
        if (c.refused.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().chain_text();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().chain_text().ends_with(c.refused)) << r.error().chain_text();
        EXPECT_EQ(retry_class(r.error()), Retry::Final);
    }
    EXPECT_TRUE(fs::is_empty(dir_)) << "a check makes nothing";
}

}  // namespace
}  // namespace ostrand
