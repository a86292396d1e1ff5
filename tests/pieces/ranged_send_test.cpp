// The ranged send's own reading of a file that the roads' tests reach only through a server: a
// piece's body read at whatever offsets the client names, and the checksum of a piece. The roads
// themselves are tested against the test server in the ticket and tail tests.

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <unistd.h>

#include <blake3.h>
#include <gtest/gtest.h>

#include "pieces/ranged_send.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class RangedSendFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-send-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        data_.resize(3 * 1024 * 1024 + 11);
        for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
        std::ofstream(dir_ / "f", std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::shared_ptr<const File> open() {
        auto f = open_read(dir_ / "f");
        EXPECT_TRUE(f.has_value());
        return std::make_shared<const File>(std::move(*f));
    }

    fs::path dir_;
    std::string data_;
};

// Read in the client's pieces, in order or again from an earlier offset, a range's body is the
// file's bytes there; a file that ends first fails the read and keeps where it ended.
TEST_F(RangedSendFile, ABodyGivesTheFilesBytesAtTheOffsetsAskedAndFailsWhereTheFileEnds) {
    const std::uint64_t start = 1000, end = data_.size() - 7;
    auto failure = std::make_shared<std::optional<Error>>();
    auto body = file_range_body(open(), start, end, failure);
    ASSERT_EQ(body->size, end - start);
    std::string got(body->size, '\0');
    auto read_at = [&](std::uint64_t at, std::size_t n) {
        auto r = body->read(at, std::span(reinterpret_cast<std::uint8_t*>(got.data()) + at, n));
        return r ? *r : 0;
    };
    for (std::uint64_t at = 0; at < body->size;) at += read_at(at, std::min<std::size_t>(65536, body->size - at));
    EXPECT_TRUE(got == data_.substr(start, end - start));
    std::fill(got.begin(), got.end(), '\0');
    EXPECT_EQ(read_at(5, 100), 100u);  // a rewind
    EXPECT_EQ(got.substr(5, 100), data_.substr(start + 5, 100));
    EXPECT_FALSE(failure->has_value());

    fs::resize_file(dir_ / "f", start + 4096);
    EXPECT_EQ(read_at(4000, 200), 0u);
    ASSERT_TRUE(failure->has_value());
    EXPECT_EQ((*failure)->chain_text(),
              "read failed at byte " + std::to_string(start + 4096) + ": the file ends there, before its piece does");
}

TEST_F(RangedSendFile, ADigestIsOfThePiecesBytesAlone) {
    auto f = open();
    for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {3, 4}, {17, data_.size()}}) {
        Blake3Digest want{};
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, data_.data() + start, end - start);
        blake3_hasher_finalize(&h, want.data(), want.size());
        auto got = range_digest(*f, start, end);
        ASSERT_TRUE(got.has_value()) << start;
        EXPECT_EQ(*got, want) << start;
    }
    EXPECT_FALSE(range_digest(*f, data_.size() - 1, data_.size() + 1).has_value());
}

}  // namespace
}  // namespace ostrand
