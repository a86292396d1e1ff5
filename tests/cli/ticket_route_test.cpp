// Whether a ticket's HTTPS route may be used, against the test server's capabilities; the route
// preference; and the listing of a ticket's files with the names the server chooses checked.

#include <gtest/gtest.h>

#include <fstream>

#include "cli/route.hpp"
#include "cli/ticket_listing.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/pem.hpp"
#include "tools/testserver/harness.hpp"

namespace ostrand::cli {
namespace {

namespace fs = std::filesystem;
using testserver::json;

class TicketServer : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = testserver::make_pki(tmp_.path() / "pki");
        server_ = std::make_unique<testserver::Server>(pki_);
        std::ifstream in(pki_.pem("ca"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        replace_extra_certificates({read_pem_lenient(text).at(0).der});
        fs::create_directories(tmp_ / "store");
    }
    Ticket ticket(json request) {
        request["root"] = (tmp_ / "store").string();
        return *parse_ticket(server_->mint(request)["ticket"].get<std::string>());
    }
    void caps(std::vector<std::string> c) { server_->load({{"version", {{"version", "2.16.0"}, {"capabilities", c}}}}); }

    testserver::TempDir tmp_;
    testserver::Pki pki_;
    std::unique_ptr<testserver::Server> server_;
};

TEST_F(TicketServer, HttpsRouteByTransportAndCapabilities) {
    const Ticket up = ticket({{"v", 1}, {"d", "upload"}}), down = ticket({{"v", 1}, {"d", "download"}});
    server_->clear_log();
    for (const char* direct : {"udp", "tcp"}) EXPECT_FALSE(*https_route_for_ticket(up, direct, false)) << direct;
    EXPECT_TRUE(server_->log().empty()) << "udp and tcp ask nothing";
    caps({"ticket-https", "data-probe"});
    EXPECT_TRUE(*https_route_for_ticket(down, "auto", false));
    EXPECT_FALSE(*https_route_for_ticket(up, "auto", false)) << "an upload needs route-handoff";
    EXPECT_TRUE(*https_route_for_ticket(up, "https", false));
    caps({});
    EXPECT_FALSE(*https_route_for_ticket(down, "auto", false));
    auto refused = https_route_for_ticket(down, "https", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "127.0.0.1 does not offer transfers over HTTPS; leave out --transport https");
    EXPECT_EQ(route_preference("https"), RouteKind::Https);
    EXPECT_EQ(route_preference("tcp"), RouteKind::Tcp);
    EXPECT_EQ(route_preference("ssh"), RouteKind::None);
    EXPECT_EQ(route_preference("UDP"), RouteKind::None);
    EXPECT_EQ(route_label(RouteKind::Udp), "Ostrand (UDP)");
    EXPECT_EQ(route_report_name(RouteKind::Tcp), "tcp");
}

TEST_F(TicketServer, ListingPlacesEveryFileInsideTheDestination) {
    const fs::path dest = tmp_ / "dl";
    fs::create_directories(dest / "a");
    std::ofstream(dest / "a" / "b.txt") << "here";
    const fs::path hold = dest / ".ostrand-held";
    EXPECT_EQ(route_match_named({"a/b.txt", 3, 7}, dest, std::nullopt)->dest, dest / "a" / "b.txt");
    EXPECT_EQ(route_match_named({"a/b.txt", 3, 7}, dest, hold)->dest, hold / "a" / "b.txt");
    EXPECT_EQ(route_match_named({"a/new.txt", 3, 7}, dest, hold)->dest, dest / "a" / "new.txt");
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", "a\\b", ".ostrand-part/x", "a/.ostrand-held"})
        EXPECT_FALSE(route_match_named({bad, 1, std::nullopt}, dest, std::nullopt)) << bad;

    const Ticket folder = ticket({{"v", 2}, {"d", "download"}, {"n", "pack"}});
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", 200},
                    {"body", R"({"files":[{"path":"a/b.txt","bytes":3},{"path":"../../x","bytes":1}]})"}});
    ApiClient api = *build_api_client(ticket_base_url(folder), false, "ostrand-cli/2.16.0 (linux; x86_64)");
    EXPECT_FALSE(list_ticket_files(api, folder, {dest}, {}, std::nullopt));

    const Ticket one = ticket({{"v", 1}, {"d", "download"}, {"n", "reports/q3.pdf"}});
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", 200},
                    {"body", R"({"files":[{"path":"","bytes":9,"modified":5},{"path":"z","bytes":1}]})"}});
    auto entries = list_ticket_files(api, one, {fs::path(dest.string() + "/")}, {}, std::nullopt);
    ASSERT_TRUE(entries) << entries.error().chain_text();
    auto& down = std::get<std::vector<DownloadEntry>>(*entries);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].dest, fs::path(dest.string() + "/") / "q3.pdf");
    EXPECT_EQ(down[0].bytes, 9u);
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", 200}, {"body", R"({"files":[]})"}});
    EXPECT_EQ(list_ticket_files(api, one, {dest / "f"}, {}, std::nullopt).error().chain_text(),
              "the server listed no file for this ticket");

    // An upload ties each local file to what was named, leaving out the skipped ones.
    fs::create_directories(tmp_ / "photos");
    std::ofstream(tmp_ / "photos" / "a.jpg") << "a";
    std::ofstream(tmp_ / "photos" / "b.jpg") << "b";
    const Ticket up = ticket({{"v", 2}, {"d", "upload"}});
    auto ups = list_ticket_files(api, up, {tmp_ / "photos"}, {"photos/b.jpg"}, std::nullopt);
    ASSERT_TRUE(ups);
    auto& u = std::get<std::vector<UploadEntry>>(*ups);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].name, "photos/a.jpg");
    EXPECT_EQ(u[0].local, tmp_ / "photos" / "a.jpg");
    EXPECT_EQ(match_named_sources("music/x", {tmp_ / "photos"}).error().chain_text(),
              "cannot find music/x among what was named");
}

}  // namespace
}  // namespace ostrand::cli
