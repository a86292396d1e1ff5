#include "engine/data/file_source.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/data/resume.hpp"
#include "engine/data/tree_index.hpp"
#include "platform/file_io.hpp"
#include "platform/file_stamp.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace {

constexpr ReadAheadTexts kFileTexts{"file source not started", "file ended early (was it changed during the copy?)",
                                    " (file changed during the copy?)"};

}  // namespace

FileSource::FileSource() : ahead_(kFileTexts) {}

Result<std::unique_ptr<FileSource>> open_file_source(const std::filesystem::path& path, bool verify) {
    // Non-blocking, so that a FIFO cannot stall the open; only regular files are sent.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail_os(fmt::format("cannot open {}", path.string()), errno);
    return file_source_from(File(fd), path, verify);
}

Result<std::unique_ptr<FileSource>> file_source_from(File file, const std::filesystem::path& path, bool verify) {
    const int fd = file.fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::os(errno));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()), Retry::Final);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::unique_ptr<FileSource> src(new FileSource());
    src->path_ = path;
    src->file_ = std::make_shared<const File>(std::move(file));
    src->stamp_ = stamp_of(st);
    src->size_ = static_cast<std::uint64_t>(st.st_size);
    src->mode_ = carried_mode(st.st_mode);
    if (st.st_mtim.tv_sec >= 0) src->mtime_ = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    src->verify_ = verify;
    return src;
}

FileSource::~FileSource() = default;

std::string FileSource::name() const {
    auto n = path_.filename().string();
    if (n.empty() || n == "." || n == "..") return "file";
    // Non-UTF-8 bytes are replaced so the offer carries valid text.
    return lossy_utf8(n);
}

StreamRead FileSource::file_read() const {
    // Every read is followed by a look at the file's stamp: bytes read after a change (or while it
    // was under way) are reported as such, and so is a read that ran short because the file shrank.
    return [file = file_, stamp = stamp_, path = path_](std::span<std::uint8_t> dst, std::uint64_t pos) -> Result<void> {
        auto r = pread_exact(file->get(), dst, pos);
        OST_TRY(check_unchanged(*file, stamp, path));
        if (!r) {
            // Unchanged and still short: the file says it holds more than it gives (one in /sys,
            // say), and reads so on every try.
            const Retry retry = r.error().os_errno() == 0 ? Retry::LocalFinal : Retry::Local;
            return fail(std::move(r).error().context(
                fmt::format("cannot read {}: read failed at byte {}", path.string(), pos), retry));
        }
        return {};
    };
}

Result<void> FileSource::start(std::uint64_t block_size) {
    return ahead_.start({.size = size_,
                         .block_size = block_size,
                         .hash = verify_,
                         .read_held = verify_ && !known_digest_,
                         .thread_read = [read = file_read()] { return read; }});
}

void FileSource::set_held(const HeldList& held) { ahead_.set_held(held); }

Result<bool> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> dst) { return ahead_.read(offset, dst); }

Result<std::unique_ptr<SourceReader>> FileSource::reader() { return ahead_.reader(file_read()); }

std::optional<std::string> FileSource::kept_digest(const HeldList& ranges) {
    auto d = ostrand::kept_digest(ranges, [read = file_read()](std::uint64_t pos, std::span<std::uint8_t> dst) {
        return read(dst, pos);
    });
    if (!d) return std::nullopt;
    return std::move(d->digest);
}

Result<std::optional<std::string>> FileSource::finish() {
    ahead_.finish();
    // Whatever the digest says of the bytes read, they are no copy of the file if it changed.
    OST_TRY(check_unchanged(*file_, stamp_, path_));
    if (auto d = ahead_.digest()) return std::optional<std::string>(hex_encode(*d));
    if (ahead_.skipped_held() && known_digest_) return std::optional<std::string>(known_digest_);
    return std::optional<std::string>{};
}

}  // namespace ostrand
