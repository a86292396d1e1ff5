// lying_peer LIE ARGS...: this build's ostrand run with ARGS (as `serve` on the far side of a copy
// over SSH, or as `cp` uploading to a listener), except that every offer it makes lies as LIE says:
//   name=HEX  the offered name is the bytes HEX spells (a NUL among them, say), the data as it is;
//   size=N    the offer names N bytes, while the data sent, its count and its hash stay the real ones.
// The offer is made by one function of the transport, source_offer; this program defines it again
// and is linked with --allow-multiple-definition so that its own definition is the one used.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/fault.hpp"
#include "proto/hex.hpp"

namespace {

std::optional<std::string> lying_name;
std::optional<std::uint64_t> lying_size;

bool read_lie(std::string_view lie) {
    if (lie.starts_with("name=")) {
        auto bytes = ostrand::hex_decode(lie.substr(5));
        if (!bytes) return false;
        lying_name = std::string(bytes->begin(), bytes->end());
        return true;
    }
    if (lie.starts_with("size=")) {
        lying_size = std::strtoull(std::string(lie.substr(5)).c_str(), nullptr, 10);
        return true;
    }
    return false;
}

}  // namespace

namespace ostrand {

msg::Offer source_offer(const Source& source, std::optional<std::uint64_t> size, std::uint64_t block, bool resume) {
    return msg::Offer{.file_id = 0,
                      .name = lying_name.value_or(source.name()),
                      .size = lying_size ? lying_size : size,
                      .block = static_cast<std::uint32_t>(block),
                      .synthetic = source.synthetic(),
                      .mode = source.mode(),
                      .mtime = source.mtime(),
                      .resume = resume,
                      .tree = source.is_tree(),
                      .index_len = source.index_len()};
}

}  // namespace ostrand

int main(int argc, char** argv) {
    if (argc < 3 || !read_lie(argv[1])) {
        std::fprintf(stderr, "usage: lying_peer name=HEX|size=N OSTRAND_ARGS...\n");
        return 2;
    }
    ostrand::install_fault_handlers();
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return ostrand::cli::program_main(static_cast<int>(args.size() - 1), args.data());
}
