// Whether a ticket's HTTPS route may be used, against the test server's capabilities; the route
// preference; and the listing of a ticket's files with the names the server chooses checked.

#include <fstream>

#include <gtest/gtest.h>

#include "api/ticket_calls.hpp"
#include "server_transfer/race/route_choice.hpp"
#include "server_transfer/ticket_server_fixture.hpp"
#include "server_transfer/vocab/ticket_listing.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using testserver::json;

class TicketServer : public TicketServerTest {
protected:
    void caps(std::vector<std::string> c) { server_->load({{"version", {{"version", "2.16.0"}, {"capabilities", c}}}}); }
    // The HTTPS route of a run of its own, which asks the server's facts afresh.
    // The route for `transport`, each call tried once.
    static Result<std::optional<ApiClient>> route(const Ticket& t, std::string_view transport) {
        Result<ApiClient> api = ticket_api_client(t);
        if (api) api->tries = {.max_tries = 1};
        return https_route_for_ticket(t, transport, false, ServerFactsOnce(std::move(api)));
    }
};

TEST_F(TicketServer, HttpsRouteByTransportAndCapabilities) {
    const Ticket up = mint({{"v", 1}, {"d", "upload"}}), down = mint({{"v", 1}, {"d", "download"}});
    server_->clear_log();
    for (const char* direct : {"udp", "tcp"}) EXPECT_FALSE(*route(up, direct)) << direct;
    EXPECT_TRUE(server_->log().empty()) << "udp and tcp ask nothing";
    caps({"ticket-https", "data-probe"});
    EXPECT_TRUE(*route(down, "auto"));
    EXPECT_FALSE(*route(up, "auto")) << "an upload needs route-handoff";
    EXPECT_TRUE(*route(up, "https"));
    caps({});
    EXPECT_FALSE(*route(down, "auto"));
    auto refused = route(down, "https");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "127.0.0.1:" + std::to_string(server_->port()) +
                                                " does not offer transfers over HTTPS; leave out --transport https");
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
    // A link of the user's on the way is a clash: held when asked about, else refused; the file
    // behind it never counts as the target.
    fs::create_directories(tmp_ / "elsewhere");
    fs::create_directory_symlink(tmp_ / "elsewhere", dest / "a" / "link");
    std::ofstream(tmp_ / "elsewhere" / "x.txt") << "mine";
    for (const char* behind : {"a/link/x.txt", "a/link/new.txt", "a/link/deeper/new.txt"}) {
        auto held = route_match_named({behind, 3, 7}, dest, hold);
        ASSERT_TRUE(held) << behind;
        EXPECT_EQ(held->dest, hold / behind);
        EXPECT_EQ(held->root, hold);
        auto refused = route_match_named({behind, 3, 7}, dest, std::nullopt);
        ASSERT_FALSE(refused) << behind;
        EXPECT_EQ(refused.error().chain_text(),
                  (dest / "a" / "link").string() + " is a link; files cannot be stored here through a link");
        EXPECT_TRUE(refused.error().has(ErrorKind::Final));
    }
    EXPECT_EQ(route_match_named({"a/new.txt", 3, 7}, dest, hold)->root, dest);

    const Ticket folder = mint({{"v", 2}, {"d", "download"}, {"n", "pack"}});
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", 200},
                    {"body", R"({"files":[{"path":"a/b.txt","bytes":3},{"path":"../../x","bytes":1}]})"}});
    ApiClient api = *build_api_client(ticket_base_url(folder), false, "ostrand-cli/2.16.0 (linux; x86_64)");
    EXPECT_FALSE(list_ticket_files(api, folder, {dest}, {}, std::nullopt, stderr_notices()));

    const Ticket one = mint({{"v", 1}, {"d", "download"}, {"n", "reports/q3.pdf"}});
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", 200},
                    {"body", R"({"files":[{"path":"","bytes":9,"modified":5},{"path":"z","bytes":1}]})"}});
    auto entries = list_ticket_files(api, one, {fs::path(dest.string() + "/")}, {}, std::nullopt, stderr_notices());
    ASSERT_TRUE(entries) << entries.error().chain_text();
    auto& down = std::get<std::vector<DownloadEntry>>(*entries);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].dest, fs::path(dest.string() + "/") / "q3.pdf");
    EXPECT_EQ(down[0].bytes, 9u);
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", 200}, {"body", R"({"files":[]})"}});
    EXPECT_EQ(list_ticket_files(api, one, {dest / "f"}, {}, std::nullopt, stderr_notices()).error().chain_text(),
              "the server listed no file for this ticket");

    // An upload ties each local file to what was named, leaving out the skipped ones.
    fs::create_directories(tmp_ / "photos");
    std::ofstream(tmp_ / "photos" / "a.jpg") << "a";
    std::ofstream(tmp_ / "photos" / "b.jpg") << "b";
    const Ticket up = mint({{"v", 2}, {"d", "upload"}});
    auto ups = list_ticket_files(api, up, {tmp_ / "photos"}, {"photos/b.jpg"}, std::nullopt, stderr_notices());
    ASSERT_TRUE(ups);
    auto& u = std::get<std::vector<UploadEntry>>(*ups);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].name, "photos/a.jpg");
    EXPECT_EQ(u[0].local, tmp_ / "photos" / "a.jpg");
    EXPECT_EQ(match_named_sources("music/x", {tmp_ / "photos"}).error().chain_text(),
              "cannot find music/x among what was named");
}

TEST_F(TicketServer, AFailedVersionCallOffersNoHttpsRouteAndTheNoticesSayWhichRoute) {
    const Ticket down = mint({{"v", 1}, {"d", "download"}});
    caps({"ticket-https", "data-probe", "route-handoff"});
    server_->fault({{"path", "/api/v1/version"}, {"status", 500}, {"times", 2}});
    EXPECT_FALSE(*route(down, "auto"));
    // Asked for HTTPS, the user hears that the server could not be asked, and why.
    EXPECT_EQ(route(down, "https").error().chain_text(),
              "could not ask 127.0.0.1:" + std::to_string(server_->port()) +
                  " whether it offers transfers over HTTPS: the version check failed: 127.0.0.1:" +
                  std::to_string(server_->port()) + " answered 500 Internal Server Error");
    EXPECT_TRUE(*route(down, "auto")) << "answered again, the same server offers it";

    // A host that is more than host[:port] becomes no URL and no request.
    Ticket odd = down;
    odd.host = "127.0.0.1@evil.example";
    server_->clear_log();
    EXPECT_FALSE(route(odd, "auto"));
    EXPECT_TRUE(server_->log().empty());

    std::string said;
    const NoticeSink sink = [&](std::string_view t) { said += t; };
    print_route_notice(false, RouteNotice::OverHttps, RouteKind::None, sink);
    print_route_notice(false, RouteNotice::Switched, RouteKind::Tcp, sink);
    print_route_notice(false, RouteNotice::Stopped, RouteKind::Udp, sink);
    print_route_notice(true, RouteNotice::Switched, RouteKind::Udp, sink);
    EXPECT_EQ(said,
              "ostrand: Connected over HTTPS. Checking for a faster route\n"
              "ostrand: Switched to Ostrand (TCP)\n"
              "ostrand: Ostrand (UDP) stopped working. Continuing over HTTPS\n");
}

TEST_F(TicketServer, ListingCasesByDirectionAndVersion) {
    const fs::path dest = tmp_ / "dl";
    fs::create_directories(dest / "a");
    std::ofstream(dest / "a" / "b.txt") << "here";
    const fs::path hold = dest / ".ostrand-held";
    const Ticket folder = mint({{"v", 2}, {"d", "download"}, {"n", "pack"}});
    const Ticket one = mint({{"v", 1}, {"d", "download"}, {"n", "reports/q3.pdf"}});
    ApiClient api = *build_api_client(ticket_base_url(folder), false, "ostrand-cli/2.16.0 (linux; x86_64)");
    auto listing = [&](const std::string& body, int status = 200) {
        server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"status", status}, {"body", body}});
    };

    // A folder download: a file already there goes to the hold folder, a new one straight in.
    listing(R"({"files":[{"path":"a/b.txt","bytes":3,"modified":7},{"path":"a//new.txt","bytes":4}],"extra":1})");
    auto got = list_ticket_files(api, folder, {dest}, {}, hold, stderr_notices());
    ASSERT_TRUE(got) << got.error().chain_text();
    const auto& down = std::get<std::vector<DownloadEntry>>(*got);
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].dest, hold / "a" / "b.txt");
    EXPECT_EQ(down[0].modified, 7);
    EXPECT_EQ(down[1].dest, dest / "a" / "new.txt");
    EXPECT_EQ(down[1].name, "a//new.txt");
    EXPECT_EQ(down[1].bytes, 4u);

    // Whatever the server names that is not a plain relative path, or no readable listing at all.
    struct Refused {
        std::string body;
        int status;
        std::string says;
    } refused[] = {
        {R"({"files":[{"path":"ok","bytes":1},{"path":"a/\u0000x","bytes":1}]})", 200, "outside the package folder"},
        {R"({"files":[{"path":"","bytes":1}]})", 200, "a file with no name"},
        {R"({"files":[{"path":"/etc/passwd","bytes":1}]})", 200, "outside the package folder (/etc/passwd)"},
        {R"({"files":[{"path":"a/.ostrand-part","bytes":1}]})", 200, "keeps for itself"},
        {R"({"files":[{"path":"x\u001b[2J/../y","bytes":1}]})", 200, "(x?[2J/../y)"},
        {R"({"listing":[]})", 200, "answered in a way this version does not understand"},
        {R"({"files":[{"path":"a","bytes":-1}]})", 200, "answered in a way this version does not understand"},
        {R"({"error":{"code":"gone","message":"that ticket has expired"}})", 410, "that ticket has expired"},
    };
    for (const auto& r : refused) {
        listing(r.body, r.status);
        auto bad = list_ticket_files(api, folder, {dest}, {}, hold, stderr_notices());
        ASSERT_FALSE(bad) << r.body;
        EXPECT_NE(bad.error().chain_text().find(r.says), std::string::npos) << bad.error().chain_text();
    }

    // A one-file download: into a folder under the last name of the ticket's path, else as given.
    struct Single {
        std::string n;
        fs::path into;
        std::optional<fs::path> want;  // none: refused
    } single[] = {
        {"reports/q3.pdf", dest, dest / "q3.pdf"},
        {"q3.pdf", dest / "q.pdf", dest / "q.pdf"},
        {"reports/..", dest, std::nullopt},
        {"reports/", dest, std::nullopt},
        {"", fs::path(dest.string() + "/"), std::nullopt},
    };
    for (const auto& c : single) {
        Ticket t = one;
        t.path = c.n;
        listing(R"({"files":[{"path":"","bytes":9},{"path":"z","bytes":1}]})");
        auto e = list_ticket_files(api, t, {c.into}, {}, std::nullopt, stderr_notices());
        if (!c.want) {
            EXPECT_FALSE(e) << c.n;
            continue;
        }
        ASSERT_TRUE(e) << c.n << ": " << e.error().chain_text();
        const auto& entries = std::get<std::vector<DownloadEntry>>(*e);
        ASSERT_EQ(entries.size(), 1u) << "only the first listed file counts";
        EXPECT_EQ(entries[0].dest, *c.want) << c.n;
        EXPECT_EQ(entries[0].name, "");
    }

    // A one-file upload: one entry for each item, with no server path; nothing is asked.
    const Ticket up = mint({{"v", 1}, {"d", "upload"}});
    server_->clear_log();
    auto ups = list_ticket_files(api, up, {tmp_ / "x", tmp_ / "y"}, {}, std::nullopt, stderr_notices());
    ASSERT_TRUE(ups);
    const auto& u = std::get<std::vector<UploadEntry>>(*ups);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].local, tmp_ / "y");
    EXPECT_EQ(u[1].name, "");
    EXPECT_TRUE(server_->log().empty());
}

}  // namespace
}  // namespace ostrand
