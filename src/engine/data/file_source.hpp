#pragma once
// The source of one regular file: four reader threads read runs ahead of the lanes (hashing each
// as BLAKE3 subtrees while it is hot when verifying), one merge thread puts them back in file
// order and hands them out through a bounded queue, and joins the subtrees into the file's hash
// at the end, reading back only the chunks that straddle two runs.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/data/treehash.hpp"
#include "engine/transport/channel.hpp"
#include "engine/transport/source.hpp"
#include "platform/file_io.hpp"

namespace ostrand {

// Bytes of read buffers allocated by all file sources of the process.
std::atomic<std::uint64_t>& source_buffer_bytes();
inline constexpr std::uint64_t kSourceBufferBudget = 256ull << 20;

namespace file_source_detail {

struct ChunkMsg {
    std::vector<std::uint8_t> buf;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<Error> err;
};

struct RunState {
    std::uint64_t run_bytes = 0;
    std::atomic<std::uint64_t> allocated{0};   // buffers this source ever allocated
    std::atomic<std::uint64_t> accounted{0};   // buffers counted in source_buffer_bytes now
    std::atomic<bool> stop{false};
    ~RunState();
    void free_buffer(std::vector<std::uint8_t>& buf);
};

struct Shared {
    UniqueFd file;
    std::mutex held_mutex;
    std::optional<HeldList> held;
    std::atomic<bool> incomplete{false};
    std::mutex hashes_mutex;
    SubtreeHashes hashes;  // of the runs read so far, when verifying
};

}  // namespace file_source_detail

class FileSource final : public Source {
public:
    ~FileSource() override;

    std::optional<std::uint64_t> size() const override { return size_; }
    std::string name() const override;
    bool synthetic() const override { return false; }
    Result<void> start(std::uint64_t block_size) override;
    void set_held(const HeldList& held) override;
    Result<bool> read(std::uint64_t offset, std::span<std::uint8_t> dst) override;
    Result<std::unique_ptr<SourceReader>> reader() override;
    std::uint64_t stop() override { return 0; }
    Result<std::optional<std::string>> finish() override;
    std::optional<std::uint32_t> mode() const override { return 0644; }
    std::optional<std::int64_t> mtime() const override { return mtime_; }
    std::uint64_t index_len() const override { return 0; }
    bool is_tree() const override { return false; }

    // The digest already known for this size and mtime; held runs may then go unread.
    void set_known_digest(std::string digest) { known_digest_ = std::move(digest); }

private:
    friend Result<std::unique_ptr<FileSource>> file_source_from(File, const std::filesystem::path&, bool);
    FileSource() = default;
    void release();

    using ChunkMsg = file_source_detail::ChunkMsg;
    std::filesystem::path path_;
    std::shared_ptr<file_source_detail::Shared> shared_;
    std::uint64_t size_ = 0;
    std::optional<std::int64_t> mtime_;
    bool verify_ = false;
    std::optional<std::string> known_digest_;

    std::uint64_t block_size_ = 0;
    chan::Receiver<ChunkMsg> chunks_;
    chan::Sender<std::vector<std::uint8_t>> pool_;
    std::shared_ptr<file_source_detail::RunState> run_state_;
    std::shared_ptr<std::optional<Blake3Digest>> digest_;
    std::thread merge_;
    std::vector<std::thread> readers_;
    std::optional<ChunkMsg> kept_;  // chunk of the in-order `read`
};

// Opens a regular file for sending; nothing is read until `start`.
Result<std::unique_ptr<FileSource>> open_file_source(const std::filesystem::path& path, bool verify);
// The same over a file the caller opened; `path` names it.
Result<std::unique_ptr<FileSource>> file_source_from(File file, const std::filesystem::path& path, bool verify);

}  // namespace ostrand
