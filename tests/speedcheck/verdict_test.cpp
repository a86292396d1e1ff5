/*
 * Checks how measured rates become a summary, one piece of advice and a list of findings. The
 * verdict tests build part rows, let mark_limit choose the slowest one and then pass the lists to
 * write_verdict, together with the locations that supply the disk kind. The findings test calls
 * collect_findings directly and fixes both the wording and the order of its output. Rates are in
 * bits per second, while the summary gives disk speeds in bytes, so 1,000,000,000 reads as 125
 * MB/s.
 */
#include <gtest/gtest.h>

#include "speedcheck/run.hpp"
#include "speedcheck/verdict.hpp"

namespace ostrand::speedcheck {
namespace {

PartRow row(PartKind kind, std::optional<std::uint64_t> value, std::string detail = "") {
    PartRow r;
    r.kind = kind;
    r.name = part_kind_name(kind);
    r.value = value;
    r.detail = std::move(detail);
    return r;
}

// The name is the id plus "-name", so a test can tell whether a text was built from the name or
// from the id. The role is "root" until a test sets another one.
LocationResult folder(std::string id, std::string path, std::optional<std::uint64_t> write,
                      std::optional<std::uint64_t> read, std::optional<std::string> kind = {}) {
    LocationResult l;
    l.id = id;
    l.name = id + "-name";
    l.shown_path = std::move(path);
    l.role = "root";
    l.write_rate = write;
    l.read_rate = read;
    l.disk_kind = std::move(kind);
    return l;
}

TEST(SpeedCheckVerdict, SummaryNamesTheSlowerDirection) {
    std::vector<LocationResult> locs = {folder("f1", "/fast", 2'000'000'000, 900'000'000),
                                        folder("f2", "/slow", 3'000'000'000, 600'000'000, "hdd")};
    // The staging row has no value and must be passed over, not taken as zero, or it would become
    // the limit of receiving.
    std::vector<PartRow> receive = {row(PartKind::Processor, 800'000'000, "CPU"), row(PartKind::StagingDisk, {}),
                                    storage_row(locs, Flow::Receiving)};
    std::vector<PartRow> send = {row(PartKind::Processor, 800'000'000, "CPU"), storage_row(locs, Flow::Sending)};
    receive[1].note = "No staging location was given, so it was not measured.";
    EXPECT_EQ(receive[2].value, 2'000'000'000u);  // the slowest writer
    EXPECT_EQ(send[1].detail, "/slow");           // the slowest reader
    // mark_limit returns the index of the slowest row. Receiving has 800 Mbit/s for the processor
    // against 2 Gbit/s for storage, so row 0; sending has 800 against 600, so row 1.
    EXPECT_EQ(mark_limit(receive), 0u);
    EXPECT_EQ(mark_limit(send), 1u);
    // Sending is named because its limit of 600 Mbit/s is below the 800 of receiving. 600,000,000
    // bits divided by 8 gives the 75 MB/s in the text. The row holds only the path "/slow", so the
    // "hdd" behind the advice has to come from the locations.
    Verdict v = write_verdict(receive, send, locs, std::nullopt);
    EXPECT_EQ(v.summary,
              "This server can send at about 600 Mbit/s. The limit is the storage disk (/slow), which reads at 75 MB/s.");
    EXPECT_EQ(v.advice, "Move this storage to an SSD or NVMe disk to go faster.");
    EXPECT_EQ(v.limiting_part, PartKind::Storage);

    // The processor as the limit of both lists: receiving is named.
    send[1].value = 900'000'000;
    // Storage now reads faster than the processor works, so the limit moves from row 1 to row 0.
    // The list must be marked again, because the verdict would otherwise start from the old mark.
    mark_limit(send);
    v = write_verdict(receive, send, locs, 70.0);
    EXPECT_EQ(v.summary,
              "This server can receive at about 800 Mbit/s. The limit is the processor (CPU), which can encrypt and "
              "check about 800 Mbit/s.");
    EXPECT_EQ(v.advice, "Stop other work on this server, or use more processor cores to go faster.");
    // A load of 70.0 percent already counts as busy, and 69.9 does not. Only the advice changes at
    // that border.
    EXPECT_EQ(write_verdict(receive, send, locs, 69.9).advice,
              "Use a server with more or faster processor cores to go faster.");

    std::vector<PartRow> none = {row(PartKind::Processor, {})};
    none[0].note = "x";
    // No row has a value, so there is nothing to mark and the verdict has no limiting part. The
    // note on the row must not be mistaken for a measurement.
    mark_limit(none);
    v = write_verdict(none, none, {}, std::nullopt);
    EXPECT_EQ(v.summary, "The speed check could not measure this server's path.");
    EXPECT_EQ(v.advice, "Run it again, and send the report to support if it keeps happening.");
    EXPECT_FALSE(v.limiting_part);
}

TEST(SpeedCheckVerdict, LimitTextsAndAdvice) {
    struct Case {
        PartKind kind;
        std::optional<std::string> disk;
        const char* summary_end;
        const char* advice;
    };
    // The advice depends on the kind of part and, for disks, on the kind of disk. An unknown kind
    // for staging and an "ssd" for storage both end in the general advice to use a faster disk.
    for (const Case& c : {
             Case{PartKind::Network, {}, "the network connection, which runs at 1 Gbit/s.",
                  "Use a faster network connection to go faster."},
             Case{PartKind::StagingDisk, "hdd", "the staging disk (/d), which writes at 125 MB/s.",
                  "Put staging on an SSD or NVMe disk to go faster."},
             Case{PartKind::StagingDisk, "network", "the staging disk (/d), which writes at 125 MB/s.",
                  "Put staging on a local disk instead of a network share to go faster."},
             Case{PartKind::StagingDisk, {}, "the staging disk (/d), which writes at 125 MB/s.",
                  "Put staging on a faster disk to go faster."},
             Case{PartKind::Storage, "network", "the storage disk (/d), which writes at 125 MB/s.",
                  "Check the storage system behind that network share to go faster."},
             Case{PartKind::Storage, "ssd", "the storage disk (/d), which writes at 125 MB/s.",
                  "Put this storage on a faster disk to go faster."},
         }) {
        std::string detail = c.kind == PartKind::Network ? "This server's network card" : "/d";
        // The processor is twice as fast as the row under test, so the tested row is the limit in
        // each case.
        std::vector<PartRow> rows = {row(c.kind, 1'000'000'000, detail), row(PartKind::Processor, 2'000'000'000)};
        mark_limit(rows);
        // The sending list is empty, so the verdict can only name receiving, and the disk texts
        // say "writes" and not "reads".
        Verdict v = write_verdict(rows, {}, {folder("x", "/d", 1, 1, c.disk)}, std::nullopt);
        EXPECT_TRUE(v.summary.ends_with(c.summary_end)) << v.summary;
        EXPECT_EQ(v.advice, c.advice);
    }
}

TEST(SpeedCheckVerdict, FindingsAndTheirOrder) {
    NetworkFacts net;
    net.udp_receive_limit = 212992;
    net.buffer_fix_command = "fix";
    net.link_speed_known = true;
    net.link_speed = 1'000'000'000;  // exactly 1 Gbit/s: the buffers pass
    net.uses_host_network = Answer::No;

    LocationResult staging = folder("s", "/s", 1, 1);
    staging.role = "staging";
    staging.same_disk_as_staging = Answer::No;  // its own answer never counts
    LocationResult share = folder("n", "/n", 1, {}, "network");
    share.same_disk_as_staging = Answer::No;
    share.read_may_be_cached = true;
    share.skip_note = "Reading failed.";
    share.status = LocationStatus::FolderError;
    LocationResult bucket = folder("b", "/b", {}, {});
    bucket.role = "bucket";
    bucket.region = "us-east-1";
    bucket.skip_note = "Not tested: the cloud test was not chosen.";
    bucket.status = LocationStatus::BucketNotChosen;
    LocationResult near = bucket;
    near.id = "e";
    near.name = "e-name";
    // The region differs from the server's only in case, so this bucket must not get a region
    // warning. The bucket without a region must not get one either.
    near.region = "EU-WEST-1";
    // Nothing follows the prefix here, so the code that capitalises the first letter of the rest
    // meets an empty string.
    near.skip_note = "Not tested: ";
    LocationResult unregioned = bucket;
    unregioned.id = "u";
    unregioned.name = "u-name";
    unregioned.region.reset();
    // The first letter after the prefix takes two bytes in UTF-8. Capitalising a single byte as
    // ASCII would leave it small, but the finding must begin with "É".
    unregioned.skip_note = "Not tested: été";

    auto findings = collect_findings(net, {staging, share, bucket, near, unregioned}, "eu-west-1");
    std::vector<std::string> ids;
    // Joining id and severity lets one comparison check which findings exist, how serious they are
    // and their order. Warnings come before notes. A folder error is a warning, while a bucket
    // that was not chosen for the test is only a note.
    for (const auto& f : findings) ids.push_back(f.id + "/" + f.severity);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "staging-second-copy-n/warning", "bucket-region-b/warning", "not-measured-n/warning",
                       "docker-bridge/note", "network-share-n/note", "cached-numbers-n/note",
                       "not-measured-b/note", "not-measured-e/note", "not-measured-u/note"}));
    EXPECT_EQ(findings[1].text,
              "The bucket b-name is in us-east-1, but this server is in eu-west-1. Transfers to and from it are slower "
              "and cost extra.");
    EXPECT_EQ(findings[2].text, "n-name was not fully measured. Reading failed.");
    EXPECT_TRUE(findings[2].more.ends_with("#folder-error"));
    // The prefix "Not tested: " is cut from the skip note, because the sentence before it already
    // says so, and the rest starts with a capital.
    EXPECT_EQ(findings[6].text, "b-name was not tested. The cloud test was not chosen.");
    EXPECT_EQ(findings[7].text, "e-name was not tested. ");
    EXPECT_EQ(findings[8].text, "u-name was not tested. Été");

    // Above 1 Gbit/s, or with no usable speed, the buffers are too small.
    net.link_speed = 10'000'000'000;
    auto f = collect_findings(net, {}, std::nullopt);
    // This stops the test on a mismatch, so the checks below do not run on some other finding. The
    // text uses thousands: 212992 bytes are written as 213.0 kB.
    ASSERT_EQ(f.front().id, "udp-buffers");
    EXPECT_EQ(f.front().text, "The system limits a UDP buffer to 213.0 kB, which is too small to pass 1 Gbit/s.");
    EXPECT_EQ(f.front().fix_command, "fix");
    // The speed field still holds 10 Gbit/s, but it no longer counts as known, and the finding has
    // to appear all the same.
    net.link_speed_known = false;
    EXPECT_EQ(collect_findings(net, {}, std::nullopt).front().id, "udp-buffers");
    // Without a staging location no place gets the second-copy finding.
    EXPECT_EQ(collect_findings(NetworkFacts{}, {share}, std::nullopt).front().id, "not-measured-n");
}

}  // namespace
}  // namespace ostrand::speedcheck
