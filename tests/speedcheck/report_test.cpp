/*
 * Checks the text of the speed report at its two extremes: a result with nearly everything filled
 * in, compared with a stored golden file, and an almost empty one, searched for the lines that
 * must remain. The full result is built by hand, but its part rows, verdict and findings pass
 * through the real storage_row, mark_limit, write_verdict and collect_findings. A change of
 * wording in those functions can therefore break the golden comparison too.
 */
#include <gtest/gtest.h>

#include "speedcheck/report.hpp"
#include "speedcheck/run.hpp"
#include "speedcheck/verdict.hpp"
#include "support/test_bytes.hpp"

namespace ostrand::speedcheck {
namespace {

// The path starts at the source folder that the build passes in, so the test does not depend on
// the folder it is run from.
std::string golden(const std::string& name) {
    return ostrand::testing::slurp(std::string(OSTRAND_SOURCE_DIR) + "/tests/speedcheck/golden/" + name);
}

// A result that reaches every line the report can print.
SpeedCheckResult full_result() {
    SpeedCheckResult r;
    r.processor_model = "Example CPU 4000";
    r.cores = 8;
    r.load_percent = 12.5;
    r.one_thread_rate = 2'500'000'000;
    r.all_threads_rate = 9'000'000'000;
    r.threads_used = 4;
    r.memory_total = 16'777'216'000;
    r.memory_available = 8'000'000'000;
    r.memory_used_by_self = 6'291'456;
    r.network.link_speed_known = true;
    r.network.link_speed = 10'000'000'000;
    r.network.card_note = "This is the speed the network card reported. It is not the speed of a transfer.";
    r.network.mtu = 9000;
    r.network.uses_host_network = Answer::Yes;
    r.network.udp_receive_limit = 212992;
    r.network.udp_send_limit = 4194304;
    r.network.buffer_fix_command = kBufferFixCommand;

    LocationResult fast;
    fast.id = "store-1";
    fast.name = "archive";
    fast.shown_path = "/srv/archive";
    fast.role = "storage";
    fast.write_rate = 4'000'000'000;
    fast.read_rate = 6'000'000'000;
    fast.small_files_rate = 1200;
    fast.free_space = 2'000'000'000'000;
    fast.disk_kind = "network";
    fast.same_disk_as_staging = Answer::No;
    fast.region = "eu-west-1";
    fast.read_may_be_cached = true;
    fast.skip_note = "The small-file test stopped early.";
    // This location has rates as well as an error status and a skip note, so one entry carries
    // numbers and an explanation together.
    fast.status = LocationStatus::FolderError;
    LocationResult staging;
    staging.id = "staging";
    staging.name = "staging";
    staging.shown_path = "/staging";
    staging.role = "staging";
    staging.write_rate = 3'000'000'000;
    staging.same_disk_as_staging = Answer::Yes;
    LocationResult missing;
    missing.id = "folder-3";
    missing.name = "gone";
    missing.shown_path = "/gone";
    missing.role = "root";
    missing.status = LocationStatus::FolderMissing;
    missing.skip_note = "/gone does not exist on this server. Check that its disk is connected and mounted, then run "
                        "the check again.";
    r.locations = {fast, staging, missing};

    // The fields are filled by position: value, name, detail, note, a flag and the kind. Name,
    // detail and note all accept text, so swapping them in PartRow would still compile here and
    // put words in the wrong place.
    PartRow network{r.network.link_speed, "Network", "This server's network card", std::nullopt, false,
                    PartKind::Network};
    PartRow processor{r.all_threads_rate, "Processor", r.processor_model, std::nullopt, false, PartKind::Processor};
    PartRow staging_row{staging.write_rate, "Staging disk", "/staging", std::nullopt, false, PartKind::StagingDisk};
    // Only receiving has a staging row, so the staging disk's 3 Gbit/s can limit this list but not
    // the sending one.
    r.receive_parts = {network, processor, staging_row, storage_row(r.locations, Flow::Receiving)};
    r.send_parts = {network, processor, storage_row(r.locations, Flow::Sending)};
    // A row without a value brings its note into the report. It has no rate, so it cannot be the
    // limit.
    r.send_parts.push_back(PartRow{std::nullopt, "Storage", "", "Not there.", false, PartKind::Storage});
    // Both lists are marked before the verdict is drawn from them. Receiving is held to 3 Gbit/s
    // by staging and sending to 6 Gbit/s by reads from storage, so receiving is the slower
    // direction.
    mark_limit(r.receive_parts);
    mark_limit(r.send_parts);
    Verdict v = write_verdict(r.receive_parts, r.send_parts, r.locations, r.load_percent);
    r.summary = v.summary;
    r.advice = v.advice;
    r.limiting_part = v.limiting_part;
    // These two are typed in, not computed, and must stay equal to the smallest values in the
    // lists above. Otherwise the golden report would contradict its own rows.
    r.can_receive = 3'000'000'000;
    r.can_send = 6'000'000'000;
    r.findings = collect_findings(r.network, r.locations, std::string("us-east-1"));
    return r;
}

// The time is two seconds before 1 March of a leap year, so a slip in the calendar arithmetic
// would show as a wrong day. The whole text is compared, so even a changed space means updating
// the golden file.
TEST(SpeedCheckReport, GoldenReport) {
    // 2024-02-29 23:59:58 UTC
    EXPECT_EQ(write_speed_report(full_result(), "2.16.0 (ostrand doctor)", 1709251198), golden("full_report.txt"));
}

TEST(SpeedCheckReport, EmptyResultKeepsEveryHeading) {
    SpeedCheckResult r;
    r.processor_model = "Unknown processor";
    r.summary = "The speed check could not measure this server's path.";
    r.network.card_note = "No card.";
    std::string text = write_speed_report(r, "v", 253402300800);  // the year 10000
    // Most fragments span several lines, which checks blank lines and neighbouring headings along
    // with the words. Each search starts at the top of the text, so the order of the fragments
    // among themselves is not checked.
    for (const char* line : {"Run started: unknown\n", "\nResult\nThe speed check could not measure this server's path.\n"
                                                       "Limiting part: none found\nCan receive: not measured\n",
                             "\nReceiving, part by part\n\nSending, part by part\n\nDisks and storage\n  none were "
                             "measured\n",
                             "  Load: not measured\n", "\nMemory\n  Total: not measured\n",
                             "\nNetwork\n  Link speed: No card.\n  Packet size (MTU): not measured\n  Uses the host's "
                             "network: not measured\n",
                             "\nWhat to do\n  Nothing to change.\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(text.ends_with("  Nothing to change.\n"));

    // A limiting part whose row is in neither list still gets its kind's name.
    r.limiting_part = PartKind::StagingDisk;
    // The earlier text was written before the limiting part was set, so the report has to be
    // written again.
    EXPECT_NE(write_speed_report(r, "v", 0).find("Limiting part: Staging disk\n"), std::string::npos);
    // Zero is a real time and not a mark for a missing one. The other value is the last second
    // that still gets a date; the report above used the next one and got "unknown".
    EXPECT_EQ(utc_time_text(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(utc_time_text(253402300799), "9999-12-31 23:59:59 UTC");
}

}  // namespace
}  // namespace ostrand::speedcheck
