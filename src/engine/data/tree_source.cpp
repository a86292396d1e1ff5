#include "engine/data/tree_source.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/data/tree_list.hpp"
#include "proto/hex.hpp"

extern "C" {
#include <blake3.h>
}

namespace ostrand {

namespace {

using namespace tree_source_detail;
using file_source_detail::RunState;
using Buffer = std::vector<std::uint8_t>;

struct RunMsg {
    std::uint64_t index = 0;
    bool held = false;
    Buffer buf;
    std::optional<Error> err;
    std::uint64_t pos = 0;
    std::uint64_t length = 0;
};

// A buffer from the pool, else a new one within the process-wide budget, else wait and retry;
// false once the source is stopping or the pool is gone.
bool get_buffer(RunState& rs, chan::Receiver<Buffer>& pool, Buffer& out) {
    for (;;) {
        std::optional<Buffer> got;
        if (pool.try_recv(got) == chan::Status::item) {
            out = std::move(*got);
            return true;
        }
        if (rs.stop.load()) return false;
        auto& budget = source_buffer_bytes();
        bool ok = false;
        if (rs.allocated.load() < 2) {
            budget.fetch_add(rs.run_bytes);
            ok = true;
        } else {
            std::uint64_t cur = budget.load();
            while (!ok && cur + rs.run_bytes <= kSourceBufferBudget)
                ok = budget.compare_exchange_weak(cur, cur + rs.run_bytes);
        }
        if (ok) {
            rs.allocated.fetch_add(1);
            rs.accounted.fetch_add(1);
            out.assign(rs.run_bytes, 0);
            return true;
        }
        auto st = pool.recv_for(got, std::chrono::milliseconds(20));
        if (st == chan::Status::item) {
            out = std::move(*got);
            return true;
        }
        if (st == chan::Status::closed) return false;
    }
}

bool run_held(Held& h, std::uint64_t p, std::uint64_t len) {
    std::lock_guard l(h.mutex);
    if (!h.list) return false;
    auto it = std::upper_bound(h.list->begin(), h.list->end(), p,
                               [](std::uint64_t v, const auto& r) { return v < r.second; });
    return it != h.list->end() && it->first <= p && p + len <= it->second;
}

void read_tree_runs(std::shared_ptr<const TreeListing> listing, std::shared_ptr<Held> held,
                    std::shared_ptr<std::atomic<std::uint64_t>> next, std::shared_ptr<RunState> rs,
                    chan::Receiver<Buffer> pool, chan::Sender<RunMsg> out, std::uint64_t runs, std::uint64_t size,
                    bool hash) {
    SlotCache cache;
    for (;;) {
        Buffer buf;
        if (!get_buffer(*rs, pool, buf)) return;
        std::uint64_t k = next->fetch_add(1);
        if (k >= runs) {
            rs->free_buffer(buf);
            return;
        }
        std::uint64_t p = k * rs->run_bytes;
        std::uint64_t len = std::min(rs->run_bytes, size - p);
        RunMsg msg{k, run_held(*held, p, len), {}, std::nullopt, p, len};
        if (msg.held && !hash) {
            rs->free_buffer(buf);
            msg.length = 0;
        } else {
            if (buf.size() < rs->run_bytes) buf.resize(rs->run_bytes);
            auto r = read_packed(*listing, cache, std::span(buf).first(len), p);
            if (r) {
                msg.buf = std::move(buf);
            } else {
                rs->free_buffer(buf);
                msg.err = Error::msg(fmt::format("read failed at packed byte {}: {}", p, r.error().chain_text()));
            }
        }
        if (!out.send(std::move(msg))) return;
    }
}

void merge_tree_runs(std::shared_ptr<RunState> rs, bool hash, chan::Receiver<RunMsg> runs, chan::Sender<Chunk> chunks,
                     chan::Sender<Buffer> pool, std::shared_ptr<std::optional<Blake3Digest>> digest) {
    std::optional<blake3_hasher> hasher;
    if (hash) {
        hasher.emplace();
        blake3_hasher_init(&*hasher);
    }
    std::map<std::uint64_t, RunMsg> waiting;
    std::uint64_t expect = 0;
    while (auto msg = runs.recv()) {
        waiting.emplace(msg->index, std::move(*msg));
        for (auto it = waiting.find(expect); it != waiting.end(); it = waiting.find(expect)) {
            RunMsg m = std::move(it->second);
            waiting.erase(it);
            ++expect;
            if (m.err) {
                chunks.send(Chunk{{}, m.pos, m.length, std::move(m.err)});
                return;
            }
            if (hasher && !m.buf.empty()) blake3_hasher_update(&*hasher, m.buf.data(), m.length);
            if (m.held) {
                if (!m.buf.empty() && !pool.send(std::move(m.buf))) rs->free_buffer(m.buf);
                continue;
            }
            if (!chunks.send(Chunk{std::move(m.buf), m.pos, m.length, std::nullopt})) return;
        }
    }
    if (hasher) {
        Blake3Digest d;
        blake3_hasher_finalize(&*hasher, d.data(), d.size());
        *digest = d;
    }
}

class TreeSourceReader final : public SourceReader {
public:
    TreeSourceReader(std::shared_ptr<const TreeListing> l, chan::Sender<Buffer> pool, chan::Receiver<Chunk> chunks,
                     std::shared_ptr<RunState> rs, std::uint64_t block)
        : listing_(std::move(l)), pool_(std::move(pool)), chunks_(std::move(chunks)), rs_(std::move(rs)),
          block_(block) {}
    ~TreeSourceReader() override { give_back(); }

    Result<RunClaim> next_run() override {
        if (done_) return RunClaim::end();
        give_back();
        std::optional<Chunk> got;
        switch (chunks_.try_recv(got)) {
            case chan::Status::empty:
            case chan::Status::timeout:
                return RunClaim::pending();
            case chan::Status::closed:
                done_ = true;
                return RunClaim::end();
            case chan::Status::item:
                break;
        }
        if (got->err) return std::unexpected(std::move(*got->err));
        hand_ = std::move(*got);
        return RunClaim::make_run(hand_->pos / block_, (hand_->length + block_ - 1) / block_);
    }

    Result<void> read_in_hand(std::uint64_t q, std::span<std::uint8_t> dst) override {
        if (!hand_) return failf("no chunk in hand for byte {}", q);
        if (q < hand_->pos || q + dst.size() > hand_->pos + hand_->length)
            return failf("byte {} is outside the chunk in hand", q);
        if (!dst.empty()) std::memcpy(dst.data(), hand_->buf.data() + (q - hand_->pos), dst.size());
        return {};
    }

    Result<void> read_at(std::uint64_t q, std::span<std::uint8_t> dst) override {
        auto r = read_packed(*listing_, cache_, dst, q);
        if (!r) return std::unexpected(std::move(r).error().context(fmt::format("read failed at packed byte {}", q)));
        return {};
    }

private:
    void give_back() {
        if (!hand_) return;
        if (!pool_.send(std::move(hand_->buf))) rs_->free_buffer(hand_->buf);
        hand_.reset();
    }

    std::shared_ptr<const TreeListing> listing_;
    chan::Sender<Buffer> pool_;
    chan::Receiver<Chunk> chunks_;
    std::shared_ptr<RunState> rs_;
    std::uint64_t block_;
    SlotCache cache_;
    std::optional<Chunk> hand_;
    bool done_ = false;
};

}  // namespace

TreeSource::TreeSource(TreeListing listing, bool hash)
    : listing_(std::make_shared<const TreeListing>(std::move(listing))),
      held_(std::make_shared<Held>()),
      hash_(hash) {}

TreeSource::~TreeSource() { release(); }

std::unique_ptr<TreeSource> new_tree_source(TreeListing listing, bool verify) {
    return std::make_unique<TreeSource>(std::move(listing), verify);
}

Result<std::unique_ptr<TreeSource>> open_tree_source(const std::vector<std::filesystem::path>& paths, bool hash,
                                                     bool keep_top_names) {
    if (paths.empty()) return fail("no paths to send");
    auto listing = OST_TRY(list_tree(paths, tree_root_name(paths), keep_top_names));
    return new_tree_source(std::move(listing), hash);
}

std::optional<std::int64_t> TreeSource::mtime() const {
    auto d = blake3_oneshot(std::span(reinterpret_cast<const std::uint8_t*>(listing_->index.data()),
                                      listing_->index.size()));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(i)];
    return static_cast<std::int64_t>(v & ~(1ull << 63));
}

void TreeSource::release() {
    chunks_.reset();
    pool_.reset();
    if (run_state_) run_state_->stop.store(true);
    if (merge_.joinable()) merge_.join();
    // The readers see the stop flag, or a closed run channel once the merge is gone.
    for (auto& t : readers_)
        if (t.joinable()) t.join();
    readers_.clear();
}

Result<void> TreeSource::start(std::uint64_t block_size) {
    if (block_size == 0) return fail("block size 0");
    release();
    kept_.reset();
    block_size_ = block_size;
    auto rs = std::make_shared<RunState>();
    rs->run_bytes = block_size * kRunBlocks;
    auto [chunk_tx, chunk_rx] = chan::make<Chunk>(32);
    auto [pool_tx, pool_rx] = chan::make<Buffer>();
    auto [run_tx, run_rx] = chan::make<RunMsg>(8);
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::uint64_t size = listing_->payload_size();
    const std::uint64_t runs = (size + rs->run_bytes - 1) / rs->run_bytes;
    digest_ = std::make_shared<std::optional<Blake3Digest>>();
    run_state_ = rs;
    for (int i = 0; i < 4; ++i) {
        auto t = spawn_named("ostrand-tread", [=, l = listing_, h = held_, hash = hash_] {
            read_tree_runs(l, h, next, rs, pool_rx, run_tx, runs, size, hash);
        });
        if (!t) {
            run_rx.reset();
            release();
            return fail(std::move(t).error());
        }
        readers_.push_back(std::move(*t));
    }
    run_tx.reset();
    pool_rx.reset();
    auto m = spawn_named("ostrand-tmerge", [rs, hash = hash_, run_rx, chunk_tx, pool_tx, d = digest_]() mutable {
        merge_tree_runs(rs, hash, std::move(run_rx), std::move(chunk_tx), std::move(pool_tx), d);
    });
    run_rx.reset();
    if (!m) {
        release();
        return fail(std::move(m).error());
    }
    merge_ = std::move(*m);
    chunks_ = std::move(chunk_rx);
    pool_ = std::move(pool_tx);
    return {};
}

void TreeSource::set_held(const HeldList& held) {
    if (held.empty()) return;
    std::lock_guard l(held_->mutex);
    held_->list = held;
}

Result<bool> TreeSource::read(std::uint64_t q, std::span<std::uint8_t> dst) {
    auto covers = [&] { return kept_ && kept_->pos <= q && q + dst.size() <= kept_->pos + kept_->length; };
    while (!covers()) {
        if (!chunks_) return fail("tree source not started");
        std::optional<Chunk> got;
        auto st = chunks_.try_recv(got);
        if (st == chan::Status::empty) return false;
        if (st == chan::Status::closed) return fail("tree stream ended early");
        if (got->err) return std::unexpected(std::move(*got->err));
        if (kept_ && !(pool_ && pool_.send(std::move(kept_->buf)))) run_state_->free_buffer(kept_->buf);
        kept_ = std::move(got);
    }
    if (!dst.empty()) std::memcpy(dst.data(), kept_->buf.data() + (q - kept_->pos), dst.size());
    return true;
}

Result<std::unique_ptr<SourceReader>> TreeSource::reader() {
    if (!chunks_ || !pool_) return fail("tree source not started");
    return std::make_unique<TreeSourceReader>(listing_, pool_, chunks_, run_state_, block_size_);
}

Result<std::optional<std::string>> TreeSource::finish() {
    release();
    if (digest_ && *digest_) return std::optional<std::string>(hex_encode(**digest_));
    return std::optional<std::string>{};
}

}  // namespace ostrand
