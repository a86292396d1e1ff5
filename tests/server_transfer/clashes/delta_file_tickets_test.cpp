// The single-file tickets a folder upload asks for so that its large replaced files travel as
// deltas: which files get one, and which answers of the server leave a file out.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/ticket_call_fixture.hpp"
#include "server_transfer/clashes/delta_file_tickets.hpp"

namespace ostrand {
namespace {

class DeltaFileTickets : public TicketCallTest {};

TEST_F(DeltaFileTickets, SingleFileTicketsForLargeReplacedFiles) {
    namespace fs = std::filesystem;
    const fs::path dir = tmp_.path() / "photos";
    fs::create_directories(dir);
    auto sized = [&](const std::string& name, std::uint64_t size) {
        std::ofstream(dir / name).close();
        fs::resize_file(dir / name, size);
    };
    sized("small.raw", 7u << 20);
    sized("big.raw", 8u << 20);
    sized("big2.raw", 9u << 20);
    const std::vector<fs::path> sources{dir};
    Ticket single;
    single.version = 1;
    single.direction = "upload";
    single.lane_ids = {1};
    single.data_port = 1;
    single.token = "one";
    single.host = api_.host_label;
    ticket_.host = api_.host_label;
    const std::string issued = R"({"ticket":")" + ticket_text(single) + R"("})";

    // Without "delta.folder": one version call, no ticket request.
    auto none = request_delta_file_tickets(api_, ServerFactsOnce(api_), ticket_, sources,
                                           {"photos/small.raw", "photos/big.raw", "music/x"});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(server_->requests("/api/v1/version").size(), 1u);
    EXPECT_TRUE(sent("single").empty());

    server_->load({{"version", {{"version", "2.16.0"}, {"capabilities", {"delta.folder"}}}}});
    // One try each: the first file's request refused, the next one's answered.
    api_.tries = {.max_tries = 1};
    script("single", 500, "");
    script("single", 200, issued);
    auto one = request_delta_file_tickets(api_, ServerFactsOnce(api_), ticket_, sources,
                                          {"photos/small.raw", "photos/big.raw", "photos/big2.raw"});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].remote_path, "photos/big2.raw");
    EXPECT_EQ(one[0].local_path, dir / "big2.raw");
    EXPECT_EQ(body("single", 0), R"({"lane":7,"path":"photos/big.raw"})");

    server_->clear_log();
    script("single", 404, "");
    EXPECT_TRUE(
        request_delta_file_tickets(api_, ServerFactsOnce(api_), ticket_, sources, {"photos/big.raw", "photos/big2.raw"})
            .empty());
    EXPECT_EQ(sent("single").size(), 1u);
    // An empty answer, or a ticket of another server, leaves the path out.
    Ticket elsewhere = single;
    elsewhere.host = "elsewhere.example.org";
    script("single", 200, "{}");
    script("single", 200, R"({"ticket":")" + ticket_text(elsewhere) + R"("})");
    EXPECT_TRUE(
        request_delta_file_tickets(api_, ServerFactsOnce(api_), ticket_, sources, {"photos/big.raw", "photos/big2.raw"})
            .empty());
}


}  // namespace
}  // namespace ostrand
