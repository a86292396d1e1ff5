#include "engine/data/file_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include "proto/hex.hpp"

namespace ostrand {

std::atomic<std::uint64_t>& source_buffer_bytes() {
    static std::atomic<std::uint64_t> bytes{0};
    return bytes;
}

namespace file_source_detail {

RunState::~RunState() { source_buffer_bytes().fetch_sub(accounted.load() * run_bytes); }

void RunState::free_buffer(std::vector<std::uint8_t>& buf) {
    if (buf.capacity() == 0) return;
    std::vector<std::uint8_t>().swap(buf);
    accounted.fetch_sub(1);
    source_buffer_bytes().fetch_sub(run_bytes);
}

}  // namespace file_source_detail

namespace {

using namespace file_source_detail;
using Buffer = std::vector<std::uint8_t>;

struct RunMsg {
    std::uint64_t index = 0;
    bool held = false;
    Buffer buf;
    std::optional<Error> err;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Gets a buffer for the next run; false when the thread should end.
bool take_buffer(RunState& rs, chan::Receiver<Buffer>& pool, Buffer& out) {
    for (;;) {
        std::optional<Buffer> got;
        if (pool.try_recv(got) == chan::Status::item) {
            out = std::move(*got);
            return true;
        }
        if (rs.stop.load()) return false;
        auto& total = source_buffer_bytes();
        bool may = false;
        if (rs.allocated.load() < 2) {
            total.fetch_add(rs.run_bytes);
            may = true;
        } else {
            std::uint64_t cur = total.load();
            while (cur + rs.run_bytes <= kSourceBufferBudget) {
                if (total.compare_exchange_weak(cur, cur + rs.run_bytes)) {
                    may = true;
                    break;
                }
            }
        }
        if (may) {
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

bool run_is_held(Shared& sh, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard l(sh.held_mutex);
    if (!sh.held) return false;
    const auto& list = *sh.held;
    auto it = std::lower_bound(list.begin(), list.end(), offset + length,
                               [](const auto& r, std::uint64_t v) { return r.second < v; });
    return it != list.end() && it->first <= offset && offset + length <= it->second;
}

// The file's hash is too slow on one core for a fast path: each reader hashes the subtrees that
// lie wholly inside its run while the bytes are still in cache.
void hash_run(Shared& sh, std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t size) {
    auto entries = hash_subtrees(offset, bytes, size);
    std::lock_guard l(sh.hashes_mutex);
    for (const auto& e : entries) collect_subtree_hashes(sh.hashes, e);
}

void reader_loop(std::shared_ptr<Shared> sh, std::shared_ptr<RunState> rs,
                 std::shared_ptr<std::atomic<std::uint64_t>> next, std::uint64_t runs, std::uint64_t size,
                 bool verify, bool hash_needed, chan::Receiver<Buffer> pool, chan::Sender<RunMsg> out) {
    for (;;) {
        Buffer buf;
        if (!take_buffer(*rs, pool, buf)) return;
        std::uint64_t k = next->fetch_add(1);
        if (k >= runs) {
            rs->free_buffer(buf);
            return;
        }
        std::uint64_t offset = k * rs->run_bytes;
        std::uint64_t length = std::min(rs->run_bytes, size - offset);
        bool held = run_is_held(*sh, offset, length);
        RunMsg msg{k, held, {}, std::nullopt, offset, length};
        if (held && !hash_needed) {
            rs->free_buffer(buf);
            msg.length = 0;
        } else {
            if (buf.size() < rs->run_bytes) buf.resize(rs->run_bytes);
            auto r = pread_exact(sh->file.get(), std::span(buf).first(length), offset);
            if (r) {
                if (verify) hash_run(*sh, offset, std::span(buf).first(length), size);
                msg.buf = std::move(buf);
            } else {
                rs->free_buffer(buf);
                msg.err = std::move(r).error().context(fmt::format("read failed at byte {}", offset));
            }
        }
        if (!out.send(std::move(msg))) return;
    }
}

void merge_loop(std::shared_ptr<Shared> sh, std::shared_ptr<RunState> rs, bool verify, std::uint64_t size,
                chan::Receiver<RunMsg> runs, chan::Sender<ChunkMsg> chunks, chan::Sender<Buffer> pool,
                std::shared_ptr<std::optional<Blake3Digest>> digest) {
    std::map<std::uint64_t, RunMsg> waiting;
    std::uint64_t expect = 0;
    while (auto msg = runs.recv()) {
        std::uint64_t idx = msg->index;
        waiting.emplace(idx, std::move(*msg));
        for (auto it = waiting.find(expect); it != waiting.end(); it = waiting.find(expect)) {
            RunMsg m = std::move(it->second);
            waiting.erase(it);
            ++expect;
            if (m.err) {
                chunks.send(ChunkMsg{{}, m.offset, m.length, std::move(m.err)});
                return;
            }
            if (m.held && m.buf.empty()) {
                if (verify) sh->incomplete.store(true);
                continue;
            }
            if (m.held) {
                if (!pool.send(std::move(m.buf))) rs->free_buffer(m.buf);
                continue;
            }
            if (!chunks.send(ChunkMsg{std::move(m.buf), m.offset, m.length, std::nullopt})) return;
        }
    }
    if (!verify || sh->incomplete.load()) return;
    // Every run was read and hashed: join the subtrees, reading back what straddles two runs.
    SubtreeHashes hashes;
    {
        std::lock_guard l(sh->hashes_mutex);
        hashes = std::move(sh->hashes);
    }
    hashes.set_total(size);
    std::vector<std::uint8_t> buf;
    auto d = root_from_subtrees(hashes, size, fd_reader(sh->file.get()), buf);
    if (d) *digest = *d;
}

class FileSourceReader final : public SourceReader {
public:
    FileSourceReader(chan::Sender<Buffer> pool, chan::Receiver<ChunkMsg> chunks, std::shared_ptr<Shared> sh,
                     std::shared_ptr<RunState> rs, std::uint64_t block)
        : pool_(std::move(pool)), chunks_(std::move(chunks)), shared_(std::move(sh)), rs_(std::move(rs)),
          block_(block) {}

    ~FileSourceReader() override { give_back(); }

    Result<RunClaim> next_run() override {
        if (done_) return RunClaim::end();
        give_back();
        std::optional<ChunkMsg> got;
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
        return RunClaim::make_run(hand_->offset / block_, (hand_->length + block_ - 1) / block_);
    }

    Result<void> read_in_hand(std::uint64_t offset, std::span<std::uint8_t> dst) override {
        if (!hand_) return failf("no chunk in hand for byte {}", offset);
        if (offset < hand_->offset || offset + dst.size() > hand_->offset + hand_->length)
            return failf("byte {} is outside the chunk in hand (file changed during the copy?)", offset);
        if (!dst.empty()) std::memcpy(dst.data(), hand_->buf.data() + (offset - hand_->offset), dst.size());
        return {};
    }

    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
        auto r = pread_exact(shared_->file.get(), dst, offset);
        if (!r) return fail(std::move(r).error().context(fmt::format("read failed at byte {}", offset)));
        return {};
    }

private:
    void give_back() {
        if (!hand_) return;
        if (!pool_.send(std::move(hand_->buf))) rs_->free_buffer(hand_->buf);
        hand_.reset();
    }

    chan::Sender<Buffer> pool_;
    chan::Receiver<ChunkMsg> chunks_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<RunState> rs_;
    std::uint64_t block_;
    std::optional<ChunkMsg> hand_;
    bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<FileSource>> open_file_source(const std::filesystem::path& path, bool verify) {
    // Non-blocking, so that a FIFO cannot stall the open; only regular files are sent.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail_os(fmt::format("cannot open {}", path.string()), errno);
    return file_source_from(File(fd), path, verify);
}

Result<std::unique_ptr<FileSource>> file_source_from(File file, const std::filesystem::path& path, bool verify) {
    const int fd = file.fd();
    auto sh = std::make_shared<Shared>();
    sh->file = std::move(file);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::os(errno));
    if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path.string());
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::unique_ptr<FileSource> src(new FileSource());
    src->path_ = path;
    src->shared_ = std::move(sh);
    src->size_ = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) src->mtime_ = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    src->verify_ = verify;
    return src;
}

FileSource::~FileSource() { release(); }

std::string FileSource::name() const {
    auto n = path_.filename().string();
    if (n.empty() || n == "." || n == "..") return "file";
    // Non-UTF-8 bytes are replaced so the offer carries valid text.
    std::string out;
    for (std::size_t i = 0; i < n.size();) {
        unsigned char c = static_cast<unsigned char>(n[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= n.size();
        for (std::size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(n[i + j]) >> 6) == 2;
        if (ok) {
            out.append(n, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void FileSource::release() {
    chunks_.reset();
    pool_.reset();
    kept_.reset();
    if (run_state_) run_state_->stop.store(true);
    if (merge_.joinable()) merge_.join();
    for (auto& t : readers_)
        if (t.joinable()) t.join();
    readers_.clear();
}

Result<void> FileSource::start(std::uint64_t block_size) {
    release();
    block_size_ = block_size;
    auto rs = std::make_shared<RunState>();
    rs->run_bytes = block_size * kRunBlocks;
    auto [chunk_tx, chunk_rx] = chan::make<ChunkMsg>(32);
    auto [pool_tx, pool_rx] = chan::make<Buffer>();
    auto [run_tx, run_rx] = chan::make<RunMsg>(8);
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t runs = (size_ + rs->run_bytes - 1) / rs->run_bytes;
    bool hash_needed = verify_ && !known_digest_;
    digest_ = std::make_shared<std::optional<Blake3Digest>>();
    run_state_ = rs;
    for (int i = 0; i < 4; ++i) {
        auto t = spawn_named("ostrand-read", [=, sh = shared_, size = size_, verify = verify_] {
            reader_loop(sh, rs, next, runs, size, verify, hash_needed, pool_rx, run_tx);
        });
        if (!t) {
            rs->stop.store(true);
            return fail(std::move(t).error());
        }
        readers_.push_back(std::move(*t));
    }
    run_tx.reset();
    pool_rx.reset();
    {
        std::lock_guard l(shared_->hashes_mutex);
        shared_->hashes = SubtreeHashes(size_);
    }
    shared_->incomplete.store(false);
    auto m = spawn_named("ostrand-merge", [sh = shared_, rs, verify = verify_, size = size_, run_rx, chunk_tx, pool_tx,
                                           d = digest_]() mutable {
        merge_loop(sh, rs, verify, size, std::move(run_rx), std::move(chunk_tx), std::move(pool_tx), d);
    });
    run_rx.reset();
    if (!m) {
        rs->stop.store(true);
        return fail(std::move(m).error());
    }
    merge_ = std::move(*m);
    chunks_ = std::move(chunk_rx);
    pool_ = std::move(pool_tx);
    return {};
}

void FileSource::set_held(const HeldList& held) {
    if (held.empty()) return;
    std::lock_guard l(shared_->held_mutex);
    shared_->held = held;
}

Result<bool> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> dst) {
    auto covers = [&] {
        return kept_ && kept_->offset <= offset && offset + dst.size() <= kept_->offset + kept_->length;
    };
    while (!covers()) {
        if (!chunks_) return fail("file source not started");
        std::optional<ChunkMsg> got;
        auto st = chunks_.try_recv(got);
        if (st == chan::Status::empty) return false;
        if (st == chan::Status::closed) return fail("file ended early (was it changed during the copy?)");
        if (got->err) return std::unexpected(std::move(*got->err));
        if (kept_ && !pool_.send(std::move(kept_->buf))) run_state_->free_buffer(kept_->buf);
        kept_ = std::move(got);
    }
    if (!dst.empty()) std::memcpy(dst.data(), kept_->buf.data() + (offset - kept_->offset), dst.size());
    return true;
}

Result<std::unique_ptr<SourceReader>> FileSource::reader() {
    if (!chunks_ || !pool_) return fail("file source not started");
    return std::make_unique<FileSourceReader>(pool_, chunks_, shared_, run_state_, block_size_);
}

Result<std::optional<std::string>> FileSource::finish() {
    release();
    if (digest_ && *digest_) return std::optional<std::string>(hex_encode(**digest_));
    if (shared_->incomplete.load() && known_digest_) return std::optional<std::string>(known_digest_);
    return std::optional<std::string>{};
}

}  // namespace ostrand
