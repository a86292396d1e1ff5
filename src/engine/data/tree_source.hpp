#pragma once
// The source of a folder (or several named paths) sent as one packed payload, read ahead of the
// lanes (and hashed whole) by the read-ahead of the file-backed sources.

#include <filesystem>
#include <memory>

#include "engine/data/payload.hpp"
#include "engine/data/read_ahead.hpp"
#include "engine/transport/source.hpp"
#include "platform/notices.hpp"

namespace ostrand {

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
    std::optional<std::string> kept_digest(const HeldList& ranges) override;
    std::uint64_t stop() override { return 0; }
    Result<std::optional<std::string>> finish() override;
    // The listed folder's own bits; a set of named paths arrives as a folder like any made there.
    std::optional<std::uint32_t> mode() const override { return listing_->root_mode.value_or(kNamedFolderMode); }
    std::optional<std::int64_t> mtime() const override;
    std::uint64_t index_len() const override { return listing_->index_len(); }
    bool is_tree() const override { return true; }
    bool into_folder() const override { return into_folder_; }
    std::vector<std::string> left_out() const override {
        return listing_->offers_left_out ? listing_->left_out : std::vector<std::string>{};
    }
    // What the listing left out for its names, one sentence each, whether the offer names it or not.
    const std::vector<std::string>& listed_left_out() const { return listing_->left_out; }
    // Offers a set of several named paths for its top names to go into the receiver's folder.
    void set_into_folder(bool into) { into_folder_ = into && listing_->roots.size() > 1; }

    const TreeListing& listing() const { return *listing_; }

private:
    std::shared_ptr<const TreeListing> listing_;
    bool hash_ = false;
    bool into_folder_ = false;
    ReadAhead ahead_;
};

// Wraps a finished listing; nothing is read until `start`.
std::unique_ptr<TreeSource> new_tree_source(TreeListing listing, bool verify);
// Lists `paths` (keep_top_names as for list_tree) into a tree source that is not started.
Result<std::unique_ptr<TreeSource>> open_tree_source(const std::vector<std::filesystem::path>& paths, bool hash,
                                                     bool keep_top_names, const NoticeSink& notices,
                                                     NameClashes clashes = NameClashes::Refuse);

}  // namespace ostrand
