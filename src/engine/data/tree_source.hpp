#pragma once
// The source of a folder (or several named paths) sent as one packed payload: four reader threads
// read runs ahead of the lanes, one merge thread puts them back in payload order and hashes the
// whole payload, per-lane readers hand the runs out.

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/data/file_source.hpp"
#include "engine/data/payload.hpp"
#include "engine/transport/channel.hpp"
#include "engine/transport/source.hpp"

namespace ostrand {

namespace tree_source_detail {

struct Chunk {
    std::vector<std::uint8_t> buf;
    std::uint64_t pos = 0;
    std::uint64_t length = 0;
    std::optional<Error> err;
};

struct Held {
    std::mutex mutex;
    std::optional<HeldList> list;
};

}  // namespace tree_source_detail

class TreeSource final : public Source {
public:
    TreeSource(TreeListing listing, bool hash);
    ~TreeSource() override;

    std::optional<std::uint64_t> size() const override { return listing_->payload_size(); }
    std::string name() const override { return listing_->name; }
    bool synthetic() const override { return false; }
    Result<void> start(std::uint64_t block_size) override;
    void set_held(const HeldList& held) override;
    Result<bool> read(std::uint64_t offset, std::span<std::uint8_t> dst) override;
    Result<std::unique_ptr<SourceReader>> reader() override;
    std::uint64_t stop() override { return 0; }
    Result<std::optional<std::string>> finish() override;
    std::optional<std::uint32_t> mode() const override { return 0755; }
    std::optional<std::int64_t> mtime() const override;
    std::uint64_t index_len() const override { return listing_->index_len(); }
    bool is_tree() const override { return true; }

    const TreeListing& listing() const { return *listing_; }

private:
    void release();
    using Chunk = tree_source_detail::Chunk;

    std::shared_ptr<const TreeListing> listing_;
    std::shared_ptr<tree_source_detail::Held> held_;
    bool hash_ = false;
    std::uint64_t block_size_ = 0;
    chan::Receiver<Chunk> chunks_;
    chan::Sender<std::vector<std::uint8_t>> pool_;
    std::shared_ptr<file_source_detail::RunState> run_state_;
    std::shared_ptr<std::optional<Blake3Digest>> digest_;
    std::thread merge_;
    std::vector<std::thread> readers_;
    std::optional<Chunk> kept_;
};

// Wraps a finished listing; nothing is read until `start`.
std::unique_ptr<TreeSource> new_tree_source(TreeListing listing, bool verify);
// Lists `paths` (keep_top_names as for list_tree) into a tree source that is not started.
Result<std::unique_ptr<TreeSource>> open_tree_source(const std::vector<std::filesystem::path>& paths, bool hash,
                                                     bool keep_top_names);

}  // namespace ostrand
