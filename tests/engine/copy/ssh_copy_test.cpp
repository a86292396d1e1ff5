// The small pieces of the SSH copy roads and of serve that need no far side.

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/copy/ssh_copy.hpp"
#include "engine/serve/serve.hpp"
#include "engine/transport/discard_sink.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

// A scratch folder that lives as long as the object. Its name depends on the process id alone, so
// two of these alive at once in one process would share a folder, and the first to go would remove
// it under the other.
struct Dir {
    fs::path path = fs::temp_directory_path() / fmt::format("ssh-copy-unit-{}", ::getpid());
    Dir() { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
};

TEST(SshCopyPieces, NamesAFolder) {
    Dir d;
    std::ofstream(d.path / "file") << "x";
    struct Case {
        std::string text;
        bool folder;
    };
    // A folder is an existing directory, or a text that ends in a slash or backslash even when
    // nothing is there yet; a plain missing name and an empty text are not.
    for (const Case& c : {Case{d.path.string(), true}, Case{(d.path / "file").string(), false},
                          Case{(d.path / "later/").string(), true}, Case{(d.path / "later\\").string(), true},
                          Case{(d.path / "later").string(), false}, Case{"", false}})
        EXPECT_EQ(names_a_folder(c.text), c.folder) << c.text;
}

TEST(SshCopyPieces, LocalSourcesExpandOnlyWithAPattern) {
    Dir d;
    for (auto n : {"b.txt", "a.txt", "c.log"}) std::ofstream(d.path / n) << n;
    // Without a pattern the texts pass unchanged, even a missing one.
    auto plain = expand_local_sources({(d.path / "zz").string(), (d.path / "a.txt").string()}, stderr_notices(), true).value();
    EXPECT_EQ(plain, (std::vector<fs::path>{d.path / "zz", d.path / "a.txt"}));
    // The matches come back sorted, a.txt before b.txt although b.txt was written first, and
    // c.log, which has no pattern, keeps its place after them.
    auto globbed = expand_local_sources({(d.path / "*.txt").string(), (d.path / "c.log").string()}, stderr_notices(), true).value();
    EXPECT_EQ(globbed, (std::vector<fs::path>{d.path / "a.txt", d.path / "b.txt", d.path / "c.log"}));
    auto none = expand_local_sources({(d.path / "*.zip").string()}, stderr_notices(), true);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().chain_text().find("no files matched"), std::string::npos);
}

TEST(ServePieces, LaneCountAndReplyLine) {
    // Zero lanes asked for still gives one, and 40 is held to 16.
    EXPECT_EQ(serve_lane_count(0), 1u);
    EXPECT_EQ(serve_lane_count(5), 5u);
    EXPECT_EQ(serve_lane_count(40), 16u);
    EXPECT_EQ(boot_reply_line(47701, std::nullopt, {7, 8}, std::nullopt, {}),
              "{\"port\":47701,\"tcp_port\":null,\"conn_ids\":[7,8],\"version\":\"2.16.0\",\"error\":null,\"paths\":[]}\n");
    // A reply that carries just an error survives the round trip: the null port reads back as an
    // empty optional.
    auto err = read_boot_reply(boot_reply_line(std::nullopt, std::nullopt, {}, "bad", {})).value();
    EXPECT_FALSE(err.port);
    EXPECT_EQ(err.error, "bad");
}

TEST(ServePieces, PathsToSendSkipsEmptyEntries) {
    Dir d;
    std::ofstream(d.path / "a") << "a";
    EXPECT_EQ(paths_to_send(std::string(), {"", (d.path / "a").string()}, stderr_notices()).value(), std::vector<fs::path>{d.path / "a"});
    // With nothing but empty entries the call fails instead of returning an empty list.
    auto none = paths_to_send(std::nullopt, {"", ""}, stderr_notices());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain_text(), "no path to send");
}

TEST(ServePieces, SinkJobsDiscardEverything) {
    Dir d;
    ServeSinkFactory f(XferOpts{}, d.path, true);
    // The factory was built with true as its last argument, so even a named offer opens a sink
    // that creates nothing in the folder.
    auto s = f.open(msg::Offer{.name = "x.bin", .size = 10}).value();
    EXPECT_NE(dynamic_cast<DiscardSink*>(s.get()), nullptr);
    EXPECT_TRUE(fs::is_empty(d.path));
}

}  // namespace
}  // namespace ostrand
