/*
 * Checks the saved plan that lets a delta copy reuse bytes of the old destination: its JSON form,
 * its place beside the part file, and what it must pass before use. A plan records the target's
 * size and time and the state of the basis, and reading or opening it compares these again. The
 * later tests take runs like those in a plan, cut out the ranges already held, split runs into
 * jobs and let several workers copy them into the part file.
 */
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/data/delta_plan.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/place.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ostrand::testing::slurp;

// Each test gets a new folder with a 36-byte destination and the name of its part file; the part
// itself is not created here.
class DeltaPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-plan-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        dest = dir / "file.bin";
        put(dest, basis_bytes);
        part = *part_file_name(dest);
    }
    void TearDown() override { fs::remove_all(dir); }

    static void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
    // A valid plan of a 100-byte target over the destination as it is now.
    Plan plan_for(const fs::path& basis) {
        // Size and change time come from the basis as it stands, so call this after the last put
        // to it. Both runs fit: 50 + 20 is within the 100 target bytes and 5 + 20 within the 36 of
        // the basis.
        auto m = path_meta_nofollow(basis);
        return Plan{1, 100, 42, fs::absolute(basis).string(), m->size, *mtime_ns(*m), {{0, 0, 10}, {50, 5, 20}}};
    }

    const std::string basis_bytes = std::string("0123456789abcdefghijklmnopqrstuvwxyz");  // 36 bytes
    fs::path dir, dest, part;
};

TEST(SeedPlanJson, CompactFormAndUtf8Check) {
    Plan p{1, 100, -3, "/d/\"q\".bin", 36, 1700000000123456789ull, {{0, 0, 10}, {50, 5, 20}}};
    auto text = write_seed_plan(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"v":1,"size":100,"mtime":-3,"basis":"/d/\"q\".bin","basis_size":36,)"
                     R"("basis_changed":1700000000123456789,"runs":[{"at":0,"from":0,"len":10},{"at":50,"from":5,"len":20}]})");
    // The byte 0xff never occurs in UTF-8, so this path cannot go into the JSON text.
    p.basis = "/d/\xff.bin";
    auto bad = write_seed_plan(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "path contains invalid UTF-8 characters");
}

TEST_F(DeltaPlanTest, ReadAcceptsOnlyItsOwnTarget) {
    Plan p = plan_for(dest);
    ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part), p));
    EXPECT_FALSE(fs::exists(seed_path_of(part).string() + ".tmp"));
    auto back = read_seed_plan(part, 100, 42);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    // A size or time that is off by one means the plan belongs to another target.
    EXPECT_FALSE(read_seed_plan(part, 101, 42));
    EXPECT_FALSE(read_seed_plan(part, 100, 43));

    std::string text = *write_seed_plan(p);
    // Space around the object is allowed; trailing text, another version, a repeated or missing
    // key and a value that is not an object are refused.
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"  " + text + "\n", true},
        {text + "x", false},
        {std::string(text).replace(text.find("\"v\":1"), 5, "\"v\":2"), false},
        {std::string(text).replace(text.find(",\"basis_size\""), 0, ",\"basis\":\"/x\""), false},  // repeated
        {std::string(text).erase(text.find(",\"basis_changed\""), text.find(",\"runs\"") - text.find(",\"basis_changed\"")), false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        put(seed_path_of(part), c.text);
        EXPECT_EQ(read_seed_plan(part, 100, 42).has_value(), c.accepted) << c.text;
    }

    // A plan reached through a link is not read.
    fs::remove(seed_path_of(part));
    // This is the text accepted above, so the link alone is the reason for the refusal.
    put(dir / "elsewhere", text);
    fs::create_symlink(dir / "elsewhere", seed_path_of(part));
    EXPECT_FALSE(read_seed_plan(part, 100, 42));
}

TEST_F(DeltaPlanTest, FailedWriteKeepsOldPlan) {
    // A part file whose plan's name the system takes, but not the temporary name beside it.
    dest = dir / std::string(225, 'd');
    put(dest, basis_bytes);
    // This name has 1 + 225 + 13 = 239 bytes. The plan's suffix still fits in the usual limit of
    // 255, but the four more of .tmp do not.
    part = dir / ("." + std::string(225, 'd') + ".ostrand-part");
    Plan p = plan_for(dest);
    put(seed_path_of(part), *write_seed_plan(p));
    Plan q = p;
    q.runs.clear();
    auto w = write_seed_plan_beside(*place_of_path(part), q);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().chain_text().starts_with("cannot write beside " + part.string() + ": "));
    EXPECT_EQ(*read_seed_plan(part, 100, 42), p);
}

TEST_F(DeltaPlanTest, OpenSeedBasisChecksEverything) {
    auto nothing = [](Plan&) {};
    // The refused runs overstep by little: 91 + 10 is 101 of 100 target bytes, and 27 + 10 is 37
    // of 36 basis bytes. In the wrapping row 2^64 - 3 plus 10 comes to 7, which would pass a plain
    // check of the sum.
    struct Case {
        const char* what;
        std::function<void(Plan&)> edit;
        bool used;
    } cases[] = {
        {"valid", nothing, true},
        {"no runs", [](Plan& p) { p.runs.clear(); }, true},
        {"adjacent runs", [](Plan& p) { p.runs = {{0, 0, 10}, {10, 0, 10}}; }, true},
        {"basis read twice", [](Plan& p) { p.runs = {{0, 3, 10}, {20, 3, 10}}; }, true},
        {"version 2", [](Plan& p) { p.v = 2; }, false},
        {"empty run", [](Plan& p) { p.runs = {{0, 0, 0}}; }, false},
        {"overlap in target", [](Plan& p) { p.runs = {{0, 0, 10}, {9, 0, 5}}; }, false},
        {"past the target", [](Plan& p) { p.runs = {{91, 0, 10}}; }, false},
        {"past the basis", [](Plan& p) { p.runs = {{0, 27, 10}}; }, false},
        {"wrapping sum", [](Plan& p) { p.runs = {{0, ~0ull - 2, 10}}; }, false},
        {"basis grew", [](Plan& p) { p.basis_size += 1; }, false},
        {"basis touched", [](Plan& p) { p.basis_changed += 100; }, false},
        {"missing basis", [this](Plan& p) { p.basis = (dir / "gone").string(); }, false},
    };
    for (const auto& c : cases) {
        Plan p = plan_for(dest);
        c.edit(p);
        // Opening deletes a plan it refuses, so each case writes its own again.
        ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part), p));
        auto seed = open_seed_basis(part, 100, 42);
        EXPECT_EQ(seed.has_value(), c.used) << c.what;
        EXPECT_EQ(fs::exists(seed_path_of(part)), c.used) << c.what;
        if (seed) {
            EXPECT_EQ(seed->runs, p.runs) << c.what;
        }
    }
}

TEST_F(DeltaPlanTest, PlantedPlanCannotNameAnotherFile) {
    fs::path other = dir / "secret";
    // The other file has the same bytes, and its plan states its true size and time, so only the
    // path can cause the refusal.
    put(other, basis_bytes);
    ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part), plan_for(other)));
    EXPECT_FALSE(open_seed_basis(part, 100, 42));
    EXPECT_FALSE(fs::exists(seed_path_of(part)));

    // The destination spelled another way is still the destination.
    Plan p = plan_for(dest);
    p.basis = (dir / "." / "file.bin").string();
    ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part), p));
    EXPECT_TRUE(open_seed_basis(part, 100, 42));
}

TEST(RunsStillMissing, CutsOutHeldRanges) {
    std::vector<Reuse> runs{{100, 1000, 100}, {300, 0, 50}};
    EXPECT_EQ(runs_still_missing(runs, {}), runs);
    // Held ranges leave out their end. Holding 120 to 150 splits the first run, and its second
    // part starts 50 further on in both files, at 150 and 1050.
    EXPECT_EQ(runs_still_missing(runs, {{120, 150}}),
              (std::vector<Reuse>{{100, 1000, 20}, {150, 1050, 50}, {300, 0, 50}}));
    // The range 190 to 310 covers the end of one run and the start of the next, so the second goes
    // on at 310 from basis offset 10 and stops at 340.
    EXPECT_EQ(runs_still_missing(runs, {{0, 110}, {130, 140}, {190, 310}, {340, 400}}),
              (std::vector<Reuse>{{110, 1010, 20}, {140, 1040, 50}, {310, 10, 30}}));
    EXPECT_EQ(runs_still_missing(runs, {{0, 1000}}), std::vector<Reuse>{});
    auto q = queue_reuse_runs(runs);
    EXPECT_TRUE(q.copied.empty());
    EXPECT_EQ(q.pending, runs);
}

TEST_F(DeltaPlanTest, CopyWorkersFillThePartFile) {
    constexpr std::uint64_t M = kCopyJobMax;
    std::string big(3 * M + 123, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
    put(dest, big);
    // The first piece splits into M, M and 5 bytes, the second into M and 116, which gives five
    // jobs. The second piece ends exactly at the last byte of the basis.
    std::vector<Reuse> pieces{{10, 0, 2 * M + 5}, {2 * M + 100, 2 * M + 7, M + 116}};
    auto jobs = split_copy_jobs(pieces);
    ASSERT_EQ(jobs.size(), 5u);
    // A job names the basis offset first, the reverse of a run. The list runs backwards because
    // workers take from its back, so copying begins at the front of the file.
    EXPECT_EQ(jobs.back(), (CopyJob{0, 10, M}));
    EXPECT_EQ(jobs.front(), (CopyJob{2 * M + 7 + M, 2 * M + 100 + M, 116}));

    auto basis = open_read(dest);
    auto p = take_part(*place_of_path(part), dest, PartKind::file);
    ASSERT_TRUE(basis && p);
    CopyJobList list;
    list.jobs = jobs;
    std::atomic<bool> stop{false};
    std::vector<Result<void>> results(3);
    {
        std::vector<std::jthread> workers;
        // Each worker writes to its own result slot, so no lock is needed there; leaving the block
        // joins the threads before the results are read.
        for (auto& r : results) workers.emplace_back([&, rp = &r] { *rp = copy_basis_jobs(*basis, p->file, list, stop); });
    }
    for (auto& r : results) EXPECT_TRUE(r);
    std::string got = slurp(part);
    for (const Reuse& r : pieces) EXPECT_EQ(got.substr(r.at, r.len), big.substr(r.from, r.len));

    // A job reaching past the end of the basis fails and stops the others.
    list.jobs = {{0, 0, 10}, {big.size() - 5, 0, 10}};
    stop = false;
    auto r = copy_basis_jobs(*basis, p->file, list, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "short read");
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(list.jobs.size(), 1u);
}

}  // namespace
}  // namespace ostrand
