#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session/key_file.hpp"

namespace ostrand {
namespace {

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrand-key-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path write(std::string_view content) {
        auto p = dir / "lab.key";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }
    std::filesystem::path dir;
    NoticeSink silent{[](std::string_view) {}};
};

TEST_F(KeyFile, ReadsTheKeyWithWhiteSpaceAround) {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += fmt::format("{:02X}", i * 7);
    for (std::string text : {hex + "\n", "  \t" + hex + "\r\n", hex}) {
        auto k = read_key_file(write(text), silent);
        ASSERT_TRUE(k) << k.error().chain_text();
        for (int i = 0; i < 32; ++i) EXPECT_EQ(k->data()[i], static_cast<std::uint8_t>(i * 7));
    }
}

// A key other users can read is still the key (keygen > lab.key makes one under the usual umask),
// with a warning to the caller's sink that says how to close it.
TEST_F(KeyFile, FileOthersCanOpenIsReadWithAWarning) {
    const std::string hex(64, 'c');
    const std::string warning = fmt::format(
        "ostrand: warning: key file {}/lab.key can be read by other users; make it private with chmod 600\n",
        dir.string());
    for (mode_t mode : {0600, 0400, 0644, 0640, 0604, 0660}) {
        std::filesystem::remove(dir / "lab.key");
        auto p = write(hex + "\n");
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        std::string err;
        auto k = read_key_file(p, NoticeSink([&](std::string_view t) { err += t; }));
        ASSERT_TRUE(k) << k.error().chain_text();
        EXPECT_EQ(k->data()[0], 0xcc);
        EXPECT_EQ(err, (mode & 077) != 0 ? warning : "") << std::oct << mode;
    }
}

TEST_F(KeyFile, ErrorTable) {
    auto bad_key = [&](std::string_view cause) {
        return fmt::format("bad key file {}/lab.key: {}", dir.string(), cause);
    };
    struct Case {
        std::string content;
        std::string error;
    } cases[] = {
        {std::string(62, 'a') + "\n", bad_key("key must be 64 hex digits, got 62")},
        {"0123456789", bad_key("key must be 64 hex digits, got 10")},
        {std::string(63, 'a'), bad_key("hex string has an odd length")},
        {std::string(63, 'a') + "g", bad_key("bad hex digit")},
        {std::string(32, 'a') + " " + std::string(32, 'a'), bad_key("hex string has an odd length")},
        {"", bad_key("key must be 64 hex digits, got 0")},
        {std::string(64, 'a') + "\xff", fmt::format("cannot read key file {}/lab.key: stream did "
                                                    "not contain valid UTF-8",
                                                    dir.string())},
    };
    for (const auto& c : cases) {
        auto k = read_key_file(write(c.content), silent);
        ASSERT_FALSE(k) << c.content;
        EXPECT_EQ(k.error().chain_text(), c.error);
    }
    auto missing = read_key_file(dir / "none.key", silent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(),
              fmt::format("cannot read key file {}/none.key: No such file or directory (os error 2)",
                          dir.string()));
    EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

}  // namespace
}  // namespace ostrand
