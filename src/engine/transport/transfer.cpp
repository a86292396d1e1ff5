#include "engine/transport/transfer.hpp"

namespace ostrand {

bool kept_bytes_proven(Source& source, const HeldList& ranges, const std::optional<std::string>& stated) {
    if (!stated) return false;
    const std::optional<std::string> own = source.kept_digest(ranges);
    return own && *own == *stated;
}

Error kept_part_unproven() {
    return Error::unproven("the receiver's part file holds bytes that are not this source's; it is dropped and sent again");
}

bool kept_part_was_unproven(const Error& e) { return e.has(ErrorKind::Unproven); }

msg::Offer source_offer(const Source& source, std::optional<std::uint64_t> size, std::uint64_t block, bool resume) {
    return msg::Offer{.file_id = 0,
                      .name = source.name(),
                      .size = size,
                      .block = static_cast<std::uint32_t>(block),
                      .synthetic = source.synthetic(),
                      .mode = source.mode(),
                      .mtime = source.mtime(),
                      .resume = resume,
                      .tree = source.is_tree(),
                      .index_len = source.index_len(),
                      .into = source.into_folder() ? std::optional<bool>(true) : std::nullopt};
}

SockAddr wake_address(const SockAddr& local) {
    if (local == SockAddr::any(local.family(), local.port())) return SockAddr::loopback(local.family(), local.port());
    return local;
}

}  // namespace ostrand
