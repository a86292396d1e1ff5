#include "engine/data/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace ostrand {

std::atomic<std::uint64_t>& source_buffer_bytes() {
    static std::atomic<std::uint64_t> bytes{0};
    return bytes;
}

namespace read_ahead_detail {

RunState::~RunState() { source_buffer_bytes().fetch_sub(accounted.load() * run_bytes); }

void RunState::free_buffer(std::vector<std::uint8_t>& buf) {
    if (buf.capacity() == 0) return;
    std::vector<std::uint8_t>().swap(buf);
    accounted.fetch_sub(1);
    source_buffer_bytes().fetch_sub(run_bytes);
}

}  // namespace read_ahead_detail

namespace {

using namespace read_ahead_detail;
using Buffer = std::vector<std::uint8_t>;

struct RunMsg {
    std::uint64_t index = 0;
    bool held = false;
    Buffer buf;
    std::optional<Error> err;
    std::uint64_t pos = 0;
    std::uint64_t length = 0;
};

// One more buffer within the process-wide budget; every read-ahead may hold two whatever the
// budget, counted as held now, since one given up for good (a skipped run, the end) comes back.
bool grant_buffer(RunState& rs) {
    auto& budget = source_buffer_bytes();
    for (std::uint64_t held = rs.accounted.load(); held < 2;) {
        if (rs.accounted.compare_exchange_weak(held, held + 1)) {
            budget.fetch_add(rs.run_bytes);
            return true;
        }
    }
    std::uint64_t cur = budget.load();
    while (cur + rs.run_bytes <= kSourceBufferBudget) {
        if (budget.compare_exchange_weak(cur, cur + rs.run_bytes)) {
            rs.accounted.fetch_add(1);
            return true;
        }
    }
    return false;
}

// A buffer from the pool, else a new one, else wait and retry; false once stopping, the pool is
// gone, or every run was claimed meanwhile: whoever claimed the last ones may have given up the
// buffers this reader waits for, and a waiting reader keeps the stream from ending.
bool take_buffer(RunState& rs, chan::Receiver<Buffer>& pool, Buffer& out, const std::atomic<std::uint64_t>& next,
                 std::uint64_t runs) {
    for (;;) {
        std::optional<Buffer> got;
        if (pool.try_recv(got) == chan::Status::item) {
            out = std::move(*got);
            return true;
        }
        if (rs.stop.load() || next.load() >= runs) return false;
        if (grant_buffer(rs)) {
            out.assign(rs.buffer_bytes, 0);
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

bool run_held(Held& h, std::uint64_t pos, std::uint64_t len) {
    std::lock_guard l(h.mutex);
    if (!h.list) return false;
    auto it = std::upper_bound(h.list->begin(), h.list->end(), pos,
                               [](std::uint64_t v, const auto& r) { return v < r.second; });
    return it != h.list->end() && it->first <= pos && pos + len <= it->second;
}

// One core's BLAKE3 is slower than a fast path: each reader hashes the subtrees lying wholly
// inside its run while the bytes are still in cache.
void hash_run(Hashes& h, std::uint64_t pos, std::span<const std::uint8_t> bytes, std::uint64_t size) {
    auto entries = hash_subtrees(pos, bytes, size);
    std::lock_guard l(h.mutex);
    for (const auto& e : entries) collect_subtree_hashes(h.subtrees, e);
}

void reader_loop(std::shared_ptr<Held> held, std::shared_ptr<Hashes> hashes, std::shared_ptr<RunState> rs,
                 std::shared_ptr<std::atomic<std::uint64_t>> next, std::uint64_t runs, std::uint64_t size,
                 bool read_held, const StreamRead& read, chan::Receiver<Buffer> pool, chan::Sender<RunMsg> out) {
    for (;;) {
        // Readers with nothing left to read take no buffer: making one writes every page of it,
        // which for a small file costs more than the whole read.
        if (next->load() >= runs) return;
        Buffer buf;
        if (!take_buffer(*rs, pool, buf, *next, runs)) return;
        std::uint64_t k = next->fetch_add(1);
        if (k >= runs) {
            rs->free_buffer(buf);
            return;
        }
        std::uint64_t pos = k * rs->run_bytes;
        std::uint64_t len = std::min(rs->run_bytes, size - pos);
        RunMsg msg{k, run_held(*held, pos, len), {}, std::nullopt, pos, len};
        if (msg.held && !read_held) {
            rs->free_buffer(buf);
            msg.length = 0;
        } else {
            if (buf.size() < rs->buffer_bytes) buf.resize(rs->buffer_bytes);
            auto r = read(std::span(buf).first(len), pos);
            if (r) {
                if (hashes) hash_run(*hashes, pos, std::span(buf).first(len), size);
                msg.buf = std::move(buf);
            } else {
                rs->free_buffer(buf);
                msg.err = std::move(r).error();
            }
        }
        if (!out.send(std::move(msg))) return;
    }
}

// The lanes' readers hold the chunk channel too and may outlive the read-ahead's own end of it,
// so a full channel is waited on in steps that see a stop or a drain; false leaves `c` whole.
bool hand_out(chan::Sender<Chunk>& chunks, Chunk& c, const RunState& rs) {
    while (!rs.stop.load() && !rs.drain.load()) {
        switch (chunks.send_for(c, std::chrono::milliseconds(20))) {
            case chan::Status::item:
                return true;
            case chan::Status::closed:
                return false;
            default:
                break;
        }
    }
    return false;
}

// `read` serves the join of the subtrees, which reads back the chunks straddling two runs.
void merge_loop(std::shared_ptr<Held> held, std::shared_ptr<Hashes> hashes, std::shared_ptr<RunState> rs,
                std::uint64_t total_runs, std::uint64_t size, StreamRead read, chan::Receiver<RunMsg> runs,
                chan::Sender<Chunk> chunks, chan::Sender<Buffer> pool,
                std::shared_ptr<std::optional<Blake3Digest>> digest) {
    std::map<std::uint64_t, RunMsg> waiting;
    std::uint64_t expect = 0;
    while (auto msg = runs.recv()) {
        waiting.emplace(msg->index, std::move(*msg));
        for (auto it = waiting.find(expect); it != waiting.end(); it = waiting.find(expect)) {
            RunMsg m = std::move(it->second);
            waiting.erase(it);
            ++expect;
            if (m.err) {
                Chunk failed{{}, m.pos, m.length, std::move(m.err)};
                hand_out(chunks, failed, *rs);
                return;
            }
            if (m.held && m.buf.empty()) {
                if (hashes) held->skipped.store(true);
                continue;
            }
            if (!m.held) {
                Chunk c{std::move(m.buf), m.pos, m.length, std::nullopt};
                if (hand_out(chunks, c, *rs)) continue;
                if (!rs->drain.load()) return;
                m.buf = std::move(c.buf);
            }
            if (!pool.send(std::move(m.buf))) rs->free_buffer(m.buf);
        }
    }
    // Readers that stopped early leave runs unhashed: no digest of the whole then.
    if (!hashes || held->skipped.load() || expect != total_runs) return;
    SubtreeHashes subtrees;
    {
        std::lock_guard l(hashes->mutex);
        subtrees = std::move(hashes->subtrees);
    }
    subtrees.set_total(size);
    PositionalReader back = [&read](std::uint64_t pos, std::span<std::uint8_t> dst) -> Result<std::size_t> {
        OST_TRY(read(dst, pos));
        return dst.size();
    };
    std::vector<std::uint8_t> buf;
    if (auto d = root_from_subtrees(subtrees, size, back, buf)) *digest = *d;
}

class ReadAheadReader final : public SourceReader {
public:
    ReadAheadReader(chan::Sender<Buffer> pool, chan::Receiver<Chunk> chunks, std::shared_ptr<RunState> rs,
                    std::uint64_t block, StreamRead read_at, std::string_view outside_hint)
        : pool_(std::move(pool)), chunks_(std::move(chunks)), rs_(std::move(rs)), block_(block),
          read_at_(std::move(read_at)), outside_hint_(outside_hint) {}

    ~ReadAheadReader() override { give_back(); }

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

    Result<void> read_in_hand(std::uint64_t pos, std::span<std::uint8_t> dst) override {
        if (!hand_) return failf("no chunk in hand for byte {}", pos);
        if (pos < hand_->pos || pos + dst.size() > hand_->pos + hand_->length)
            return failf("byte {} is outside the chunk in hand{}", pos, outside_hint_);
        if (!dst.empty()) std::memcpy(dst.data(), hand_->buf.data() + (pos - hand_->pos), dst.size());
        return {};
    }

    Result<void> read_at(std::uint64_t pos, std::span<std::uint8_t> dst) override { return read_at_(dst, pos); }

private:
    void give_back() {
        if (!hand_) return;
        if (!pool_.send(std::move(hand_->buf))) rs_->free_buffer(hand_->buf);
        hand_.reset();
    }

    chan::Sender<Buffer> pool_;
    chan::Receiver<Chunk> chunks_;
    std::shared_ptr<RunState> rs_;
    std::uint64_t block_;
    StreamRead read_at_;
    std::string_view outside_hint_;
    std::optional<Chunk> hand_;
    bool done_ = false;
};

}  // namespace

ReadAhead::ReadAhead(ReadAheadTexts texts) : texts_(texts), held_(std::make_shared<Held>()) {}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop() {
    chunks_.reset();
    pool_.reset();
    kept_.reset();
    if (run_state_) run_state_->stop.store(true);
    if (merge_.joinable()) merge_.join();
    for (auto& t : readers_)
        if (t.joinable()) t.join();
    readers_.clear();
}

void ReadAhead::finish() {
    if (hash_ && run_state_ && merge_.joinable() && !held_->skipped.load()) {
        run_state_->drain.store(true);
        chunks_.reset();
        pool_.reset();
        kept_.reset();
        merge_.join();  // it ends once the readers have passed the last run
    }
    stop();
}

Result<void> ReadAhead::start(ReadAheadPlan plan) {
    if (plan.block_size == 0) return fail("block size 0");
    stop();
    block_size_ = plan.block_size;
    hash_ = plan.hash;
    auto rs = std::make_shared<RunState>();
    rs->run_bytes = plan.block_size * kRunBlocks;
    auto [chunk_tx, chunk_rx] = chan::make<Chunk>(32);
    auto [pool_tx, pool_rx] = chan::make<Buffer>();
    auto [run_tx, run_rx] = chan::make<RunMsg>(8);
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::uint64_t size = plan.size;
    const std::uint64_t runs = (size + rs->run_bytes - 1) / rs->run_bytes;
    rs->buffer_bytes = std::clamp<std::uint64_t>(size, 1, rs->run_bytes);
    digest_ = std::make_shared<std::optional<Blake3Digest>>();
    run_state_ = rs;
    held_->skipped.store(false);
    std::shared_ptr<Hashes> hashes;
    if (plan.hash) {
        hashes = std::make_shared<Hashes>();
        hashes->subtrees = SubtreeHashes(size);
    }
    for (int i = 0; i < 4; ++i) {
        auto t = spawn_named(std::string(plan.reader_thread),
                             [=, held = held_, read_held = plan.read_held, make = plan.thread_read] {
                                 StreamRead read = make();
                                 reader_loop(held, hashes, rs, next, runs, size, read_held, read, pool_rx, run_tx);
                             });
        if (!t) {
            // The readers already started fail to send once the run channel is gone.
            run_rx.reset();
            stop();
            return fail(std::move(t).error());
        }
        readers_.push_back(std::move(*t));
    }
    run_tx.reset();
    pool_rx.reset();
    auto m = spawn_named(std::string(plan.merge_thread), [held = held_, hashes, rs, runs, size,
                                                          make = plan.thread_read, run_rx, chunk_tx, pool_tx,
                                                          d = digest_]() mutable {
        merge_loop(held, hashes, rs, runs, size, hashes ? make() : StreamRead{}, std::move(run_rx),
                   std::move(chunk_tx), std::move(pool_tx), d);
    });
    run_rx.reset();
    if (!m) {
        stop();
        return fail(std::move(m).error());
    }
    merge_ = std::move(*m);
    chunks_ = std::move(chunk_rx);
    pool_ = std::move(pool_tx);
    return {};
}

void ReadAhead::set_held(const HeldList& held) {
    if (held.empty()) return;
    std::lock_guard l(held_->mutex);
    held_->list = held;
}

Result<bool> ReadAhead::read(std::uint64_t pos, std::span<std::uint8_t> dst) {
    auto covers = [&] { return kept_ && kept_->pos <= pos && pos + dst.size() <= kept_->pos + kept_->length; };
    while (!covers()) {
        if (!chunks_) return fail(std::string(texts_.not_started));
        std::optional<Chunk> got;
        auto st = chunks_.try_recv(got);
        if (st == chan::Status::empty) return false;
        if (st == chan::Status::closed) return fail(std::string(texts_.ended_early));
        if (got->err) return std::unexpected(std::move(*got->err));
        if (kept_ && !(pool_ && pool_.send(std::move(kept_->buf)))) run_state_->free_buffer(kept_->buf);
        kept_ = std::move(got);
    }
    if (!dst.empty()) std::memcpy(dst.data(), kept_->buf.data() + (pos - kept_->pos), dst.size());
    return true;
}

Result<std::unique_ptr<SourceReader>> ReadAhead::reader(StreamRead read_at) {
    if (!chunks_ || !pool_) return fail(std::string(texts_.not_started));
    return std::make_unique<ReadAheadReader>(pool_, chunks_, run_state_, block_size_, std::move(read_at),
                                             texts_.outside_hint);
}

}  // namespace ostrand
