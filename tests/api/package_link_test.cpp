// Package links: reading a link, the join of server-named paths, sizes, Retry-After, the wording
// of refused link calls and the credentials each call carries.

#include <fstream>

#include <gtest/gtest.h>

#include "api/package_link.hpp"
#include "pieces/fetch_part.hpp"
#include "platform/retry_class.hpp"
#include "support/peak_memory.hpp"
#include "tls/extra_certificates.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using testserver::json;

TEST(PackageLinkText, FormsAndFaults) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        ParsedPackageLink want;
    } cases[] = {
        {"  https://h.example/r/TOK/  ", "", {"https://h.example", "h.example", "TOK"}},
        {"https://h.example/r/TOK?x=1#f", "", {"https://h.example", "h.example", "TOK"}},
        {"https://h.example:8443/r/TOK", "", {"https://h.example:8443", "h.example:8443", "TOK"}},
        {"https://h.example:443/r/TOK", "", {"https://h.example:443", "h.example", "TOK"}},
        {"https://[::1]:8443/r/TOK", "", {"https://[::1]:8443", "[::1]:8443", "TOK"}},
        {"https://h/r/a%2Fb", "", {"https://h", "h", "a%2Fb"}},
        {"http://h/r/TOK", "a package link starts https://; plain http would send the link in the clear", {}},
        {"HTTPS://h/r/TOK", "give the package link as it appears in the email, starting https://", {}},
        {"ftp://h/r/TOK", "give the package link as it appears in the email, starting https://", {}},
        {"https://h", "this link has no package in it", {}},
        {"https://h/x/TOK", "this is not a package link; it should look like https://HOST/r/TOKEN", {}},
        {"https://h/r/", "this is not a package link; it should look like https://HOST/r/TOKEN", {}},
        {"https://h/R/TOK", "this is not a package link; it should look like https://HOST/r/TOKEN", {}},
        {"https://h/r/TOK/more", "this is not a package link; it should look like https://HOST/r/TOKEN", {}},
        {"https://h/r/..", "this is not a package link; it should look like https://HOST/r/TOKEN", {}},
        {"https://h/r/.", "this is not a package link; it should look like https://HOST/r/TOKEN", {}},
        {"https://user@h/r/TOK", "this link has no server in it", {}},
        {"https:///r/TOK", "this link has no server in it", {}},
    };
    for (const auto& c : cases) {
        auto got = parse_package_link(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, c.want) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error().chain_text(), c.error) << c.text;
        }
    }
}

TEST(SafeJoin, StaysInsideTheFolder) {
    EXPECT_EQ(*safe_join_server_path("dl", "a/b.txt"), std::filesystem::path("dl/a/b.txt"));
    EXPECT_EQ(*safe_join_server_path("dl", "a//b/"), std::filesystem::path("dl/a/b"));
    for (std::string bad : std::vector<std::string>{"/etc/x", "../x", "a/../b", "a\\b", "c:x", ".", "//", std::string("a\0b", 3)}) {
        auto r = safe_join_server_path("dl", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error().chain_text().starts_with("the server named a file outside the package folder ("))
            << r.error().chain_text();
        EXPECT_TRUE(r.error().chain_text().ends_with("); nothing was written"));
    }
    EXPECT_EQ(safe_join_server_path("dl", "").error().chain_text(), "the server named a file with no name; nothing was written");
    EXPECT_EQ(safe_join_server_path("dl", "../a\nb").error().chain_text().find('\n'), std::string::npos);
}

// The names the direct route's tree index refuses are refused here too, at any depth; names that
// only look like them are not.
TEST(SafeJoin, RefusesTheProgramsOwnNames) {
    // A package's own part is "NAME.ostrand-part" beside NAME, with its ".done" marker.
    for (const char* bad : {".ostrand-part/x", "a/.ostrand-held/b", "a/.ostrand-index", ".ostrand-part",
                            "a.bin.ostrand-part", "d/a.bin.ostrand-part.done", "d/.a.bin.ostrand-part.resume"}) {
        auto r = safe_join_server_path("dl", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().chain_text(),
                  std::string("the server named a file this program keeps for itself (") + bad + "); nothing was written");
    }
    for (const char* fine : {"a.bin.ostrand-part.txt", ".ostrand-partx/y", "x/.ostrand", "ostrand-part"})
        EXPECT_TRUE(safe_join_server_path("dl", fine).has_value()) << fine;
}

// A package that lists two files of one name, or a size no file could have, is the server's
// fault: it would be written in whatever order the files came, or could never be made.
TEST(PackageFiles, ListingsNoDownloadCouldFollowAreRefused) {
    struct Case {
        std::vector<PackageFile> files;
        std::string error;  // empty: accepted
    } cases[] = {
        {{{"a/b.txt", 1, {}}, {"a/c.txt", 1, {}}, {"b.txt", kLargestListedFile, {}}}, ""},
        {{{"a/b.txt", 1, {}}, {"c", 2, {}}, {"a/b.txt", 3, {}}}, "the server listed a/b.txt twice; nothing was written"},
        {{{"a//b.txt/", 1, {}}, {"a/b.txt", 3, {}}}, "the server listed a/b.txt twice; nothing was written"},
        {{{"A.txt", 1, {}}, {"a.txt", 3, {}}}, ""},
        {{{"x\x1b[2J", 1, {}}, {"x\x1b[2J", 3, {}}}, "the server listed x?[2J twice; nothing was written"},
        {{{"big", kLargestListedFile + 1, {}}},
         "the server lists big at 70368744177665 bytes, more than a file here can be; nothing was written"},
    };
    for (const auto& c : cases) {
        Package p;
        p.files = c.files;
        auto r = check_package_files(p);
        if (c.error.empty()) EXPECT_TRUE(r.has_value()) << r.error().chain_text();
        else EXPECT_EQ(r ? std::string("accepted") : r.error().chain_text(), c.error);
    }
}

// A long listing costs a small multiple of its text at its peak, read and checked.
TEST(PackageFiles, PeakMemoryOfALongListingIsASmallMultipleOfIt) {
    if (ostrand::testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's redzones and quarantine set the peak";
    std::string text = R"({"subject":"s","sender":"a@example.org","needsPasscode":false,"totalBytes":0,"fileCount":0,)"
                       R"("unlocked":true,"files":[)";
    for (int i = 0; text.size() < (12u << 20); ++i)
        text += fmt::format(R"({{"path":"f{:02}/file-{:07}.bin","size":{}}},)", i % 40, i, 4096 + i);
    text.back() = ']';
    text += "}";
    auto growth = ostrand::testing::peak_memory_growth([&] {
        auto p = ostrand::json::from_json<Package>(text);
        if (!p || !check_package_files(*p)) std::abort();
    });
    ASSERT_TRUE(growth.has_value());
    const double times = static_cast<double>(*growth) / static_cast<double>(text.size());
    std::printf("peak growth %.2f times the %zu bytes of the listing\n", times, text.size());
    EXPECT_LT(times, 3.8);
}

TEST(SizeText, Decimal) {
    EXPECT_EQ(format_server_size(0), "0 bytes");
    EXPECT_EQ(format_server_size(999), "999 bytes");
    EXPECT_EQ(format_server_size(1000), "1.0 KB");
    EXPECT_EQ(format_server_size(1234567), "1.2 MB");
    EXPECT_EQ(format_server_size(999950), "1000.0 KB");
    EXPECT_EQ(format_server_size(1000000000000000000ull), "1000.0 PB");
}

class LinkCalls : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        link_ = package_link();
    }

    PackageLink link_;
};

// What a server says when the 429 is about wrong passcodes.
constexpr const char* kGuesses = R"({"error":{"code":"too_many_passcodes","message":"wait"}})";

TEST_F(LinkCalls, RefusalsInTheGetCommandsWords) {
    server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", json::array()}}}}}});
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        json fault;
        std::string message;
    } cases[] = {
        {{{"status", 429}, {"headers", {{"Retry-After", "0"}}}, {"body", kGuesses}},
         "too many wrong passcodes; try again in 1 seconds"},
        {{{"status", 429}, {"headers", {{"Retry-After", "600"}}}, {"body", kGuesses}},
         "too many wrong passcodes; try again in 600 seconds"},
        {{{"status", 429}, {"body", kGuesses}}, "too many wrong passcodes; try again in 60 seconds"},
        // Said of no passcode, a 429 is a busy server's.
        {{{"status", 429}}, host + " is busy (429 Too Many Requests); try again in a few minutes"},
        // No passcode was asked for or given: what the server said, not a passcode's words.
        {{{"status", 401}, {"body", R"({"error":{"message":"nope"}})"}},
         host + " refused the package call (401 Unauthorized): nope"},
        {{{"status", 403}}, host + " refused the package call (403 Forbidden)"},
        {{{"status", 403}, {"body", R"({"error":{"code":"passcode_required","message":"a passcode is needed"}})"}},
         "the passcode is not right. Ask the sender for it, then add --passcode CODE."},
        {{{"status", 404}}, "this link does not work: it may have expired or been withdrawn. Ask the sender for a new one."},
        {{{"status", 500}, {"body", R"({"error":{"code":"full","message":"disk full"}})"}},
         "the package call failed: " + host + " answered 500 Internal Server Error: disk full"},
        {{{"status", 500}, {"body", R"({"error":{"message":"a\u001b[2Jb"}})"}},
         "the package call failed: " + host + " answered 500 Internal Server Error: a?[2Jb"},
        {{{"status", 500}}, "the package call failed: " + host + " answered 500 Internal Server Error"},
        {{{"status", 503}, {"body", R"({"error":{"message":5}})"}}, host + " answered 503 Service Unavailable"},
    };
    // One try each: the answer as the user reads it once the tries are spent.
    link_.tries = {.max_tries = 1};
    for (auto c : cases) {
        c.fault["path"] = "/api/v1/r/tok";
        server_->fault(c.fault);
        auto r = fetch_package(link_);
        ASSERT_FALSE(r.has_value()) << c.fault.dump();
        EXPECT_EQ(r.error().chain_text(), c.message);
        EXPECT_FALSE(r.error().has(ErrorKind::Refused));
    }
    server_->fault({{"path", "/api/v1/r/tok"}, {"status", 426}});
    auto r = fetch_package(link_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has(ErrorKind::Mismatch));
}

// With a passcode given, a 401 or 403 is about it, and a 429 about wrong guesses is final at once,
// whatever the tries allow: asking again would be one more guess.
TEST_F(LinkCalls, APasscodeGivenMakesItsRefusalsAndItsTriesFinal) {
    server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", json::array()}}}}}});
    struct Case {
        json fault;
        std::string message;
    } cases[] = {
        {{{"status", 401}, {"body", R"({"error":{"message":"nope"}})"}},
         "the passcode is not right. Ask the sender for it, then add --passcode CODE."},
        {{{"status", 403}}, "the passcode is not right. Ask the sender for it, then add --passcode CODE."},
        {{{"status", 429}, {"times", 5}}, "too many wrong passcodes; try again in 60 seconds"},
        {{{"status", 429}, {"times", 5}, {"headers", {{"Retry-After", "30"}}}, {"body", kGuesses}},
         "too many wrong passcodes; try again in 30 seconds"},
    };
    link_.passcode = "1234";
    link_.tries = {.max_tries = 5};
    for (auto c : cases) {
        server_->clear_log();
        server_->clear_faults();
        c.fault["path"] = "/api/v1/r/tok";
        server_->fault(c.fault);
        auto r = fetch_package(link_);
        ASSERT_FALSE(r.has_value()) << c.fault.dump();
        EXPECT_EQ(r.error().chain_text(), c.message);
        EXPECT_TRUE(is_final(retry_class(r.error()))) << c.fault.dump();
        EXPECT_EQ(server_->requests("/api/v1/r/tok").size(), 1u) << c.fault.dump();
    }
}

TEST_F(LinkCalls, PackageRecordsReadLeniently) {
    auto read = [&](const std::string& body) {
        server_->fault({{"path", "/api/v1/r/tok"}, {"status", 200}, {"body", body}});
        return fetch_package(link_);
    };
    auto p = read(R"({"subject":"s","sender":"a","needsPasscode":false,"totalBytes":3,"fileCount":1,"unlocked":true,)"
                  R"("files":[{"path":"x","size":3,"extra":1}],"expiresAt":null,"downloadKey":null,"other":{}})");
    ASSERT_TRUE(p.has_value()) << p.error().chain_text();
    EXPECT_FALSE(p->expires_at.has_value());
    EXPECT_FALSE(p->download_key.has_value());
    EXPECT_TRUE(p->folders.empty());
    EXPECT_FALSE(p->fast_path);

    for (std::string bad :
         {R"({"subject":"s","needsPasscode":false,"totalBytes":3,"fileCount":1,"unlocked":true,"files":[]})",
          R"({"subject":"s","sender":"a","needsPasscode":false,"totalBytes":-1,"fileCount":1,"unlocked":true,"files":[]})",
          R"({"subject":"s","sender":"a","needsPasscode":false,"totalBytes":1,"fileCount":1,"unlocked":true,"files":[{"path":"x","size":1.5}]})",
          R"({"subject":"s","subject":"t","sender":"a","needsPasscode":false,"totalBytes":1,"fileCount":1,"unlocked":true,"files":[]})"}) {
        auto r = read(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error().chain_text().starts_with("the server's answer was not a package: ")) << r.error().chain_text();
    }
}

TEST_F(LinkCalls, KeyReplacesThePasscodeOnceKnown) {
    server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", json::array()}}}}}});
    link_.passcode = "1234";
    ASSERT_TRUE(fetch_package(link_).has_value());
    link_.download_key = "dk";
    ASSERT_TRUE(fetch_package(link_).has_value());
    link_.passcode.reset();
    link_.download_key.reset();
    ASSERT_TRUE(fetch_package(link_).has_value());
    auto log = server_->requests("/api/v1/r/tok");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(testserver::logged_header(log[0], "x-ostrand-passcode"), "1234");
    EXPECT_FALSE(testserver::logged_header(log[0], "x-ostrand-key").has_value());
    EXPECT_EQ(testserver::logged_header(log[1], "x-ostrand-key"), "dk");
    EXPECT_FALSE(testserver::logged_header(log[1], "x-ostrand-passcode").has_value());
    EXPECT_FALSE(testserver::logged_header(log[2], "x-ostrand-key").has_value());
    EXPECT_FALSE(testserver::logged_header(log[2], "x-ostrand-passcode").has_value());
}

TEST_F(LinkCalls, NoAnswerNamesTheCertificateOrTheServer) {
    replace_extra_certificates({});
    auto r = fetch_package(link_);
    ASSERT_FALSE(r.has_value());
    std::string text = r.error().chain_text();
    EXPECT_TRUE(text.starts_with("127.0.0.1's certificate could not be verified (")) << text;
    EXPECT_TRUE(text.ends_with("add that certificate with --ca-file."));
    EXPECT_EQ(text.find("/r/tok"), std::string::npos) << "the token stays out of messages";

    link_.origin = "https://127.0.0.1:1";
    r = fetch_package(link_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().chain_text().starts_with("could not reach 127.0.0.1: ")) << r.error().chain_text();
    EXPECT_EQ(r.error().chain_text().find("/r/tok"), std::string::npos);
}

}  // namespace
