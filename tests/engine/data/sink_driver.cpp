#include "sink_driver.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

namespace ostrand::testing_support {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t x = rng();
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) v[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
    }
    return v;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string b3sum(const std::filesystem::path& p) {
    std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    std::string out = f && std::fgets(buf, sizeof buf, f) ? std::string(buf, 64) : "";
    if (f) ::pclose(f);
    return out;
}

void TempDirTest::SetUp() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(n.begin(), n.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("ostrand-t-" + std::to_string(::getpid()) + "-" + n);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
}

void TempDirTest::TearDown() { std::filesystem::remove_all(dir_); }

Result<void> drive(Source& src, Sink& sink, const DriveOptions& opt) {
    OST_TRY(src.start(opt.block));
    auto r = OST_TRY(src.reader());
    std::vector<DrivenBlock> blocks;
    for (;;) {
        auto c = OST_TRY(r->next_run());
        if (c.kind == RunClaim::Kind::end) break;
        if (c.kind == RunClaim::Kind::pending) {
            std::this_thread::yield();
            continue;
        }
        for (std::uint64_t i = c.first; i < c.first + c.count; ++i) {
            auto it = std::upper_bound(opt.skip_blocks.begin(), opt.skip_blocks.end(), i,
                                       [](std::uint64_t v, const auto& p) { return v < p.first; });
            bool skip = it != opt.skip_blocks.begin() && std::prev(it)->second >= i;
            if (skip) continue;
            std::uint64_t off = i * opt.block;
            std::uint64_t n = std::min(opt.block, *src.size() - off);
            DrivenBlock b{off, std::vector<std::uint8_t>(n)};
            OST_TRY(r->read_in_hand(off, b.bytes));
            blocks.push_back(std::move(b));
        }
    }
    std::mt19937 rng(opt.seed);
    switch (opt.order) {
        case Order::in_order:
            break;
        case Order::reversed:
            std::reverse(blocks.begin(), blocks.end());
            break;
        case Order::shuffled:
            std::shuffle(blocks.begin(), blocks.end(), rng);
            break;
        case Order::duplicates: {
            std::size_t n = blocks.size();
            for (std::size_t i = 0; i < n; i += 3) blocks.push_back(blocks[i]);
            std::shuffle(blocks.begin(), blocks.end(), rng);
            break;
        }
        case Order::held_back: {
            // Every fifth block comes last, as retransmissions behind the forward runs.
            std::stable_partition(blocks.begin(), blocks.end(), [&](const DrivenBlock& b) { return (b.offset / opt.block) % 5 != 0; });
            break;
        }
    }
    if (opt.stop_after && *opt.stop_after < blocks.size()) blocks.resize(*opt.stop_after);
    return write_blocks(sink, blocks, opt.writers);
}

Result<void> write_blocks(Sink& sink, const std::vector<DrivenBlock>& blocks, int writers) {
    std::mutex m;
    std::optional<Error> first_error;
    std::vector<std::thread> threads;
    const std::size_t n = static_cast<std::size_t>(std::max(1, writers));
    for (std::size_t t = 0; t < n; ++t) {
        threads.emplace_back([&, t, w = std::shared_ptr<SinkWriter>(sink.writer())] {
            for (std::size_t i = t; i < blocks.size(); i += n) {
                auto res = w->write(blocks[i].offset, blocks[i].bytes);
                if (!res) {
                    std::lock_guard l(m);
                    if (!first_error) first_error = res.error();
                    return;
                }
            }
            auto res = w->flush();
            if (!res) {
                std::lock_guard l(m);
                if (!first_error) first_error = res.error();
            }
        });
    }
    for (auto& th : threads) th.join();
    if (first_error) return std::unexpected(*first_error);
    return {};
}

FinishOutcome wait_finish(Sink& sink) {
    for (;;) {
        auto o = sink.poll_finish();
        if (o.ready()) return o;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace ostrand::testing_support

namespace ostrand::testing_support {

SyncLog::SyncLog() {
    set_sync_recorder([this](SyncStep step, const std::filesystem::path& path) {
        // Resolved now: a path through a folder's descriptor (/proc/self/fd/N/...) names nothing
        // once the descriptor is closed.
        std::error_code ec;
        auto real = std::filesystem::weakly_canonical(path, ec);
        std::lock_guard l(mu_);
        steps_.emplace_back(step, ec ? path : real);
    });
}

SyncLog::~SyncLog() { set_sync_recorder({}); }

int SyncLog::first(SyncStep step, const std::filesystem::path& path) const {
    std::lock_guard l(mu_);
    const auto want = std::filesystem::weakly_canonical(path);
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].first == step && std::filesystem::weakly_canonical(steps_[i].second) == want)
            return static_cast<int>(i);
    return -1;
}

std::string SyncLog::text() const {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& [step, path] : steps_)
        out += (step == SyncStep::flush ? "flush " : "rename ") + path.string() + "\n";
    return out;
}

}  // namespace ostrand::testing_support
