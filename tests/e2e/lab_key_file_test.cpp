// A lab key file that other users can read still opens sessions, both to the listener and from
// the copy, each saying so once; a private one says nothing.

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using ostrand::testing::slurp;

class LabKeyFile : public LabDir {};

TEST_F(LabKeyFile, OpenToOthersWarnsAndStillWorks) {
    write_random(root / "f.bin", 100'000, 7);
    for (auto mode : {fs::perms(0644), fs::perms(0600)}) {
        fs::permissions(key, mode);
        const bool open = mode == fs::perms(0644);
        const std::string warning =
            "ostrand: warning: key file " + key.string() + " can be read by other users; make it private with chmod 600\n";
        const auto in = root / (open ? "in-open" : "in-private");
        fs::create_directories(in);
        Listener l(key, {"--dir", in.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        Ran up = run({"cp", "--key-file", key.string(), (root / "f.bin").string(), l.url()}, state_env());
        ASSERT_EQ(up.rc, 0) << up.err;
        EXPECT_EQ(slurp(in / "f.bin"), slurp(root / "f.bin"));
        EXPECT_EQ(up.err.starts_with(warning), open) << up.err;
        EXPECT_EQ(ostrand::testing::count_of(up.err, "warning"), open ? 1u : 0u) << up.err;
        EXPECT_EQ(l.err().starts_with(warning), open) << l.err();
        EXPECT_EQ(ostrand::testing::count_of(l.err(), "warning"), open ? 1u : 0u) << l.err();
    }
}

}  // namespace
