#pragma once
// The source of one regular file, read ahead of the lanes (and hashed when verifying) by the
// read-ahead of the file-backed sources.

#include <filesystem>
#include <memory>

#include "engine/data/read_ahead.hpp"
#include "engine/transport/source.hpp"
#include "platform/fd.hpp"
#include "platform/file_stamp.hpp"

namespace ostrand {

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
    std::optional<std::string> kept_digest(const HeldList& ranges) override;
    std::uint64_t stop() override { return 0; }
    Result<std::optional<std::string>> finish() override;
    std::optional<std::uint32_t> mode() const override { return mode_; }
    std::optional<std::int64_t> mtime() const override { return mtime_; }
    std::uint64_t index_len() const override { return 0; }
    bool is_tree() const override { return false; }

    // The digest already known for this size and mtime; held runs may then go unread.
    void set_known_digest(std::string digest) { known_digest_ = std::move(digest); }

private:
    friend Result<std::unique_ptr<FileSource>> file_source_from(File, const std::filesystem::path&, bool);
    FileSource();
    StreamRead file_read() const;

    std::filesystem::path path_;
    std::shared_ptr<const File> file_;
    FileStamp stamp_;  // at open; the file has changed under the copy once it differs
    std::uint64_t size_ = 0;
    std::optional<std::int64_t> mtime_;
    std::uint32_t mode_ = 0;  // the bits the copy carries
    bool verify_ = false;
    std::optional<std::string> known_digest_;
    ReadAhead ahead_;
};

// Opens a regular file for sending; nothing is read until `start`.
Result<std::unique_ptr<FileSource>> open_file_source(const std::filesystem::path& path, bool verify);
// The same over a file the caller opened; `path` names it.
Result<std::unique_ptr<FileSource>> file_source_from(File file, const std::filesystem::path& path, bool verify);

}  // namespace ostrand
