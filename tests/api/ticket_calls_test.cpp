// The ticket calls about clashes, replacement, the server's copy, placed files, the lane, listings
// and deltas, with their bodies as the server receives them and their answers scripted on the test
// server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/delta_calls.hpp"
#include "api/lane_calls.hpp"
#include "api/ticket_call_fixture.hpp"
#include "api/ticket_calls.hpp"
#include "api/ticket_clashes.hpp"
#include "api/ticket_files.hpp"
#include "api/ticket_placed.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using testserver::json;

// Runs the ticket calls one at a time against scripted answers and compares the request bodies,
// the parsed results and the error texts. The fixture's ticket has lanes 7 and 8, and calls that
// name a lane use the first. Scripted answers for a call are used up in order, and the log grows
// until it is cleared, so the order of script, call and check matters within a test. Calls that
// poll sleep on the fake clock, which turns limits of many seconds into an exact number of
// requests.
class TicketCalls : public TicketCallTest {};

TEST_F(TicketCalls, ClashBodiesAndAnswers) {
    // One scripted answer serves both calls below.
    script("clashes", 200, R"({"clashes":[]})", 2);
    ASSERT_TRUE(check_ticket_clashes(api_, ticket_, {{"a b/é.txt", 5}, {"c", 0}}, false));
    ASSERT_TRUE(check_ticket_clashes(api_, ticket_, {}, true));
    // With the last argument false the body says "checksum":false; with true the key is left out,
    // as the second body shows.
    EXPECT_EQ(body("clashes", 0), R"({"checksum":false,"files":[{"bytes":5,"path":"a b/é.txt"},{"bytes":0,"path":"c"}],"lane":7})");
    EXPECT_EQ(body("clashes", 1), R"({"files":[],"lane":7})");
    EXPECT_EQ(testserver::logged_header(sent("clashes")[0], "x-ostrand-ticket"), "the-token");
    EXPECT_EQ(testserver::logged_header(sent("clashes")[0], "content-type"), "application/json");

    // An entry may be an object or an array of values by position. A missing or null list, a null
    // path, a negative size, nine positions and text after the JSON are refused. A key given twice
    // is refused only if the reader knows it: "bytes" fails, "zz" passes.
    struct Case {
        const char* answer;
        bool readable;
    } cases[] = {
        {R"({})", false},
        {R"({"clashes":null})", false},
        {R"([])", false},
        {R"({"clashes":[{"path":"a"}]})", true},
        {R"({"clashes":[["a",true,5]]})", true},
        {R"({"clashes":[["a",true,5,null,null,null,null,null,1]]})", false},
        {R"({"clashes":[{"path":"a","bytes":1,"bytes":2}]})", false},
        {R"({"clashes":[{"path":"a","zz":1,"zz":2}]})", true},
        {R"({"clashes":[{"path":null}]})", false},
        {R"({"clashes":[{"path":"a","bytes":-1}]})", false},
        {R"({"clashes":[{"path":"a","arriving":{}}]})", true},
        {R"({"clashes":[{"path":"a","arriving":null}]})", true},
        {R"({"clashes":[]} x)", false},
    };
    for (const auto& c : cases) {
        // Each round scripts one answer and uses it up, so nothing is left over for the next case.
        script("clashes", 200, c.answer);
        auto got = check_ticket_clashes(api_, ticket_, {{"a", 1}}, false);
        EXPECT_EQ(got.has_value(), c.readable) << c.answer;
        if (!got) {
            // rfind from position 0 that returns 0 means the text starts with this; what follows
            // it is left open.
            EXPECT_EQ(got.error().chain_text().rfind(api_.host_label + " answered in a way this version does not understand", 0), 0u);
        }
    }
    script("clashes", 200, R"({"clashes":[["a",true,5],{"path":"b","arriving":{}},{"path":"c","arriving":null}]})");
    auto got = *check_ticket_clashes(api_, ticket_, {}, false);
    ASSERT_EQ(got.size(), 3u);
    // In the array form the second value is the folder flag and the third the size.
    EXPECT_TRUE(got[0].folder);
    EXPECT_EQ(got[0].bytes, std::optional<std::uint64_t>(5));
    // An empty "arriving" object still means a file is on its way, with 0 bytes done and no known
    // total; null means none is.
    ASSERT_TRUE(got[1].arriving);
    EXPECT_EQ(got[1].arriving->done, 0u);
    EXPECT_FALSE(got[1].arriving->total);
    EXPECT_FALSE(got[2].arriving);
    // A refusal reaches the caller as the server's words.
    script("clashes", 403, R"({"error":{"code":"no","message":"not for you"}})");
    EXPECT_EQ(check_ticket_clashes(api_, ticket_, {}, false).error().chain_text(), "not for you");
}

TEST_F(TicketCalls, StopCallNamesTheFirstLane) {
    // The call is judged by the request it sent: one stop, for lane 7 only, although the ticket
    // has two lanes.
    send_stop_call(api_, ticket_);
    ASSERT_EQ(sent("stop").size(), 1u);
    EXPECT_EQ(body("stop"), R"({"lane":7,"reason":"paused"})");
    EXPECT_EQ(testserver::logged_header(sent("stop")[0], "x-ostrand-ticket"), "the-token");
}

TEST_F(TicketCalls, ReplaceServerCopyAndPlaced) {
    script("replace", 200, R"({"replacing":0})");
    script("replace", 200, R"({"replacing":7})");
    // A count of 0 is as good an answer as 7; only a missing, negative or wrongly shaped one
    // fails.
    EXPECT_TRUE(request_replace(api_, ticket_, {"b", "a"}));
    EXPECT_TRUE(request_replace(api_, ticket_, {"x"}));
    // The paths keep the order the caller gave, "b" before "a".
    EXPECT_EQ(body("replace"), R"({"lane":7,"paths":["b","a"]})");
    for (const char* bad : {R"({})", R"({"replacing":-1})", R"([])"}) {
        script("replace", 200, bad);
        EXPECT_FALSE(request_replace(api_, ticket_, {"x"})) << bad;
    }

    // These four answers are taken in order by the four fetches below.
    script("file", 200, R"({})");
    script("file", 200, R"({"file":null})");
    script("file", 200, R"({"file":{}})");
    script("file", 200, R"([])");
    // A missing or null file is a successful answer that says the server has no copy, so the outer
    // result holds an empty optional.
    EXPECT_FALSE(*fetch_remote_file(api_, ticket_, 12, false));
    EXPECT_FALSE(*fetch_remote_file(api_, ticket_, 12, true));
    // An empty object is different: the copy exists, but its size and state are unknown.
    auto empty = fetch_remote_file(api_, ticket_, 12, true);
    ASSERT_TRUE(empty && *empty);
    EXPECT_FALSE((*empty)->bytes);
    EXPECT_FALSE((*empty)->checking);
    // An array in place of the object is an error, not an absent copy.
    EXPECT_FALSE(fetch_remote_file(api_, ticket_, 12, true));
    // As with clashes, the checksum key is sent only to decline the checksum.
    EXPECT_EQ(body("file", 0), R"({"bytes":12,"checksum":false,"lane":7})");
    EXPECT_EQ(body("file", 1), R"({"bytes":12,"lane":7})");

    script("placed", 200, R"({})");
    script("placed", 200, R"({"renamed":[{"path":"a"},["a","b"]]})");
    // A null list is refused, whereas a missing one, as in the first answer, means nothing was
    // renamed.
    script("placed", 200, R"({"renamed":null})");
    auto nothing = fetch_placed(api_, ticket_);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->placing);
    EXPECT_TRUE(nothing->renamed.empty());
    auto two = *fetch_placed(api_, ticket_);
    ASSERT_EQ(two.renamed.size(), 2u);
    // An entry without a saved name is kept with an empty one, so callers have to expect that.
    EXPECT_EQ(two.renamed[0].saved_as, "");
    EXPECT_EQ(two.renamed[1].saved_as, "b");
    EXPECT_FALSE(fetch_placed(api_, ticket_));
    // This call sends an empty object and names no lane.
    EXPECT_EQ(body("placed"), "{}");

    report_lane_outcome(api_, ticket_, "deferred", 0);
    EXPECT_EQ(body("outcome"), R"({"bytes":0,"lane":7,"outcome":"deferred"})");
    // A ticket without lanes has nothing to report on: no request goes out, and the count stays at
    // the one from above.
    Ticket no_lane = ticket_;
    no_lane.lane_ids.clear();
    report_lane_outcome(api_, no_lane, "kept", 0);
    EXPECT_EQ(sent("outcome").size(), 1u);
}

TEST_F(TicketCalls, WaitingForTheServersCopyEndsAfter30sWithoutProgress) {
    script("file", 200, R"({"file":{"bytes":3,"checking":{"done":1,"total":9}}})", 1000);
    std::vector<std::uint64_t> shown;
    // Packs each reading into one number: 1 done of 9 gives 1 * 100 + 9 = 109.
    const CheckingShown show = [&](const Checking& c) { shown.push_back(c.done * 100 + c.total); };
    auto got = wait_remote_file(api_, ticket_, 3, show);
    ASSERT_TRUE(got && *got);
    // Giving up is not an error here; the caller gets the last answer, still marked as being
    // checked.
    EXPECT_TRUE((*got)->checking);
    // One request at the start and one after each second up to 30 s make 31.
    EXPECT_EQ(sent("file").size(), 31u);
    EXPECT_EQ(shown, std::vector<std::uint64_t>(31, 109)) << "every answer's reading is the caller's to show";
    // Most of the 1000 scripted answers are still waiting and would be served before the new ones,
    // and the old log would spoil the count below.
    server_->clear_faults();
    server_->clear_log();
    script("file", 200, R"({"file":{"bytes":3,"checking":{"done":1,"total":9}}})");
    script("file", 200, R"({"file":{"bytes":3,"checksum":"ab"}})");
    // An empty callback is allowed, even though the first answer is one that would be shown.
    got = wait_remote_file(api_, ticket_, 3, {});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->checksum, std::optional<std::string>("ab"));
    // The second answer no longer has "checking", which ends the wait at once.
    EXPECT_EQ(sent("file").size(), 2u);
}

TEST_F(TicketCalls, ManifestAnswers) {
    // One chunk of 20000 bytes covers the whole file, so the list agrees with its own size.
    ChunkList list;
    list.chunk_size = 65536;
    list.size = 20000;
    list.entries = {{20000, {}}};
    auto wire = encode_chunk_list(list);
    const std::string bytes(wire.begin(), wire.end());
    struct Case {
        const char* name;
        int status;
        std::string body;
        json headers;
        std::string want;  // "ready N", "reading D T", "absent", or the error's start
    } cases[] = {
        {"plus", 200, bytes, {{"x-ostrand-mtime", "+17"}}, "ready 17"},
        {"minus", 200, bytes, {{"x-ostrand-mtime", "-5"}}, "ready -5"},
        {"missing", 200, bytes, json::object(), "the server did not say when its file was changed"},
        {"empty", 200, bytes, {{"x-ostrand-mtime", ""}}, "the server did not say when its file was changed"},
        {"sign", 200, bytes, {{"x-ostrand-mtime", "-"}}, "the server did not say when its file was changed"},
        {"letter", 200, bytes, {{"x-ostrand-mtime", "12a"}}, "the server did not say when its file was changed"},
        {"overflow", 200, bytes, {{"x-ostrand-mtime", "9223372036854775808"}}, "the server did not say when its file was changed"},
        {"highest", 200, bytes, {{"x-ostrand-mtime", "9223372036854775807"}}, "ready 9223372036854775807"},
        {"lowest", 200, bytes, {{"x-ostrand-mtime", "-9223372036854775808"}}, "ready -9223372036854775808"},
        {"below lowest", 200, bytes, {{"x-ostrand-mtime", "-9223372036854775809"}}, "the server did not say when its file was changed"},
        {"beyond 64 bits", 200, bytes, {{"x-ostrand-mtime", "18446744073709551616"}}, "the server did not say when its file was changed"},
        {"leading zeros", 200, bytes, {{"x-ostrand-mtime", "-0042"}}, "ready -42"},
        {"two signs", 200, bytes, {{"x-ostrand-mtime", "+-1"}}, "the server did not say when its file was changed"},
        {"long body", 200, bytes + "x", {{"x-ostrand-mtime", "1"}}, "the chunk list is cut short or too long"},
        {"claimed size", 200, std::string(bytes).replace(16, 4, std::string("\xff\xff\xff\x0f", 4)), {{"x-ostrand-mtime", "1"}},
         "the chunk list is cut short or too long"},
        {"reading", 202, R"({"checking":{"done":5}})", json::object(), "reading 5 0"},
        {"reading more", 202, R"({"checking":{"done":1,"total":2},"eta":9})", json::object(), "reading 1 2"},
        {"reading none", 202, R"({})", json::object(), api_.host_label + " answered in a way this version does not understand"},
        {"reading negative", 202, R"({"checking":{"done":-1}})", json::object(),
         api_.host_label + " answered in a way this version does not understand"},
        {"no content", 204, "", json::object(), "absent"},
        {"created", 201, "{}", json::object(), "absent"},
    };
    // A 200 needs both a readable list and a change time: one optional sign, then digits only,
    // within the signed 64-bit range. A 202 means the server is still reading, and a missing total
    // reads as 0. The other 2xx answers, 201 and 204, count as no manifest.
    for (const auto& c : cases) {
        script("manifest", c.status, c.body, 1, c.headers);
        // The largest possible size keeps the caller's limit from causing any of the refusals
        // here.
        auto got = fetch_manifest(api_, ticket_, UINT64_MAX);
        std::string text;
        if (!got) text = got.error().chain_text();
        else if (auto* r = std::get_if<ManifestReady>(&*got)) text = "ready " + std::to_string(r->mtime);
        else if (auto* r = std::get_if<ManifestReading>(&*got))
            text = "reading " + std::to_string(r->checking.done) + " " + std::to_string(r->checking.total);
        else text = "absent";
        EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.name << ": " << text;
    }
    EXPECT_EQ(body("manifest"), R"({"lane":7})");
    Ticket no_lane = ticket_;
    no_lane.lane_ids.clear();
    server_->clear_log();
    // Both calls notice the missing lane before they send anything, which the empty log confirms.
    EXPECT_EQ(fetch_manifest(api_, no_lane, UINT64_MAX).error().chain_text(), "the ticket names no lane");
    EXPECT_EQ(seed_upload(api_, no_lane, list, 1, {}).error().chain_text(), "the ticket names no lane");
    EXPECT_TRUE(server_->log().empty());
}

TEST_F(TicketCalls, SeedSendsTheListOnceAndPollsWithEmptyBodies) {
    // Three chunks of 20000 bytes add up to the stated 60000.
    ChunkList list;
    list.chunk_size = 65536;
    list.size = 60000;
    list.entries = {{20000, {}}, {20000, {}}, {20000, {}}};
    // The change time is signed and goes into the address as it is, here -1 for a time before
    // 1970.
    EXPECT_EQ(seed_url(api_, ticket_, -1), api_.base + "/api/v1/transfers/ticket/seed?lane=7&mtime=-1&progress=1");
    // A null or missing "reused" means the server is still at work, and the empty object shows as
    // a blank step at 0/0. A "reused" of 0 is a final result, so the two must not be confused.
    script("seed", 200, R"({"reused":null,"step":"copy","checking":{"done":3,"total":9}})");
    script("seed", 200, R"({})");
    script("seed", 200, R"({"reused":0})");
    std::vector<std::string> steps;
    const SeedShown show = [&](const SeedPending& p) {
        steps.push_back(fmt::format("{} {}/{}", p.step, p.checking.done, p.checking.total));
    };
    auto reused = seed_upload(api_, ticket_, list, -1, show);
    ASSERT_TRUE(reused) << reused.error().chain_text();
    EXPECT_EQ(*reused, 0u);
    EXPECT_EQ(steps, (std::vector<std::string>{"copy 3/9", " 0/0"})) << "each answer but the last is shown";
    auto seeds = sent("seed");
    ASSERT_EQ(seeds.size(), 3u);
    EXPECT_EQ(seeds[0]["body_size"], 80u);
    EXPECT_EQ(seeds[0]["body"].get<std::string>().substr(0, 4), "OSD1");
    // Only the first request carries the chunk list; the polls after it send nothing.
    EXPECT_EQ(seeds[1]["body_size"], 0u);
    EXPECT_EQ(seeds[0]["query"], "lane=7&mtime=-1&progress=1");
    EXPECT_EQ(testserver::logged_header(seeds[0], "content-type"), "application/octet-stream");
    // Three requests with a wait of 500 ms between each two.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
    // A server whose progress stands still is given up after 30 s.
    script("seed", 200, R"({"reused":null,"step":"compare","checking":{"done":1,"total":9}})", 1000);
    // Step and count are the same in each answer, so nothing counts as progress, and the 1000
    // answers outlast the limit.
    auto stuck = seed_upload(api_, ticket_, list, 1, {});
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().chain_text(), "the server made no progress comparing its copy for 30 s");
}

TEST_F(TicketCalls, DeltaWaitsEndWhateverTheServerSays) {
    ChunkList list;
    list.chunk_size = 65536;
    list.size = 60000;
    list.entries = {{20000, {}}, {20000, {}}, {20000, {}}};
    // Progress that keeps moving is given up after the whole wait; here 3 s of the test's clock.
    for (int i = 1; i <= 20; ++i)
        script("seed", 200, fmt::format(R"({{"reused":null,"step":"{}","checking":{{"done":{},"total":99}}}})",
                                        i % 2 ? "copy" : "compare", i));
    // This success would be the 21st answer and is never reached.
    script("seed", 200, R"({"reused":5})");
    // The last argument limits the whole wait. Each answer brings a new step and a higher count,
    // so the limit on standing still does not apply.
    auto seeded = seed_upload(api_, ticket_, list, 1, {}, 3s);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().chain_text(), "the server took too long to compare its copy");
    // Polls at 0, 0.5, 1 and so on up to 3 s make seven requests.
    EXPECT_EQ(sent("seed").size(), 7u);

    // A download compare's reading: the same, every 1 s; then no delta.
    server_->clear_faults();
    for (int i = 1; i <= 20; ++i) script("manifest", 202, fmt::format(R"({{"checking":{{"done":{},"total":99}}}})", i));
    std::vector<std::uint64_t> shown;
    auto read = wait_for_manifest(api_, ticket_, 40000, [&](const Checking& c) { shown.push_back(c.done); }, 3s);
    ASSERT_TRUE(read) << read.error().chain_text();
    // Running out of time is no error here, unlike in the seed call: the caller is told there is
    // no manifest and can go on without a delta.
    EXPECT_TRUE(std::holds_alternative<ManifestAbsent>(*read));
    // Polls at 0, 1, 2 and 3 s give four readings.
    EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // The server's list is read for a copy of up to twice the size of the one here, no larger.
    auto wire = encode_chunk_list(list);
    const std::string bytes(wire.begin(), wire.end());
    // The list describes 60000 bytes. With 30000 here the limit is exactly 60000 and the list is
    // accepted; with 29999 it is 59998 and the list is refused.
    for (std::uint64_t here : {30000u, 29999u}) {
        server_->clear_faults();
        script("manifest", 200, bytes, 1, {{"x-ostrand-mtime", "9"}});
        auto got = wait_for_manifest(api_, ticket_, here, {});
        if (here == 30000u) {
            ASSERT_TRUE(got) << got.error().chain_text();
            EXPECT_EQ(std::get<ManifestReady>(*got).chunks, list);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().chain_text(), "the chunk list is cut short or too long");
        }
    }
    // Doubling this value would wrap round to 0 and refuse every list, so the limit stops at the
    // largest number instead.
    EXPECT_EQ(manifest_size_limit(UINT64_MAX / 2 + 1), UINT64_MAX);
}

TEST_F(TicketCalls, ListingAndItsReader) {
    script("files", 200, R"({"files":[{"path":"a","bytes":3,"modified":5},{"path":"b","bytes":0,"modified":null},["c",1]]})");
    auto files = fetch_ticket_files(api_, ticket_);
    ASSERT_TRUE(files) << files.error().chain_text();
    // A null or missing change time becomes an empty optional, and the array form gives the path
    // and then the size.
    EXPECT_EQ(*files, (std::vector<Listed>{{"a", 3, 5}, {"b", 0, std::nullopt}, {"c", 1, std::nullopt}}));
    // A listing needs the size of each file, while a clash entry may leave it out.
    EXPECT_FALSE(read_listed(R"([{"path":"a"}])"));
    // A repeated key is refused even when both values agree.
    EXPECT_FALSE(read_listed(R"([{"path":"a","bytes":1,"bytes":1}])"));
    // The list itself is required: without it the call fails and does not report an empty ticket.
    script("files", 200, R"({})");
    EXPECT_FALSE(fetch_ticket_files(api_, ticket_));
    // A size no file here could have is the server's fault, refused before anything is made for it.
    script("files", 200, R"({"files":[{"path":"a","bytes":3},{"path":"huge","bytes":1152921504606846976}]})");
    // The size is 2 to the power of 60. One such entry fails the whole listing, although "a" is
    // fine, and the error names the entry at fault.
    auto huge = fetch_ticket_files(api_, ticket_);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().chain_text(),
              "the server lists huge at 1152921504606846976 bytes, more than a file here can be; nothing was written");
}

}  // namespace
}  // namespace ostrand
