// lying_peer LIE ARGS...: this build's ostrand run with ARGS (as `serve` on the far side of a copy
// over SSH, or as `cp` uploading to a listener), except that every offer it makes lies as LIE says:
//   name=HEX  the offered name is the bytes HEX spells (a NUL among them, say), the data as it is;
//   size=N    the offer names N bytes, while the data sent, its count and its hash stay the real ones;
//   rename=FROMHEX:TOHEX  a folder's index names each entry component FROM as TO instead (a name
//             of ostrand's own, say), the files read and sent as they are.
// The offer is made by one function of the transport, source_offer, and the index by one of the
// data floor, write_tree_index; each lets a program change what it makes, and this one lies there.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/app.hpp"
#include "engine/data/tree_index.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/fault.hpp"
#include "proto/hex.hpp"

namespace {

std::optional<std::string> lying_name;
std::optional<std::uint64_t> lying_size;
std::optional<std::pair<std::string, std::string>> lying_rename;

std::optional<std::string> hex_text(std::string_view hex) {
    auto bytes = ostrand::hex_decode(hex);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool read_lie(std::string_view lie) {
    if (lie.starts_with("name=")) {
        lying_name = hex_text(lie.substr(5));
        return lying_name.has_value();
    }
    if (lie.starts_with("rename=")) {
        const auto colon = lie.find(':');
        if (colon == std::string_view::npos) return false;
        auto from = hex_text(lie.substr(7, colon - 7)), to = hex_text(lie.substr(colon + 1));
        if (!from || !to) return false;
        lying_rename = {*from, *to};
        return true;
    }
    if (lie.starts_with("size=")) {
        lying_size = std::strtoull(std::string(lie.substr(5)).c_str(), nullptr, 10);
        return true;
    }
    return false;
}

void lie_in_offer(ostrand::msg::Offer& offer) {
    if (lying_name) offer.name = *lying_name;
    if (lying_size) offer.size = lying_size;
}

void lie_in_index(ostrand::TreeIndex& index) {
    if (!lying_rename) return;
    for (auto& e : index.entries) {
        std::string path;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t slash = e.p.find('/', pos);
            std::string part = e.p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            path += part == lying_rename->first ? lying_rename->second : part;
            if (slash == std::string::npos) break;
            path += '/';
            pos = slash + 1;
        }
        e.p = std::move(path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !read_lie(argv[1])) {
        std::fprintf(stderr, "usage: lying_peer name=HEX|size=N|rename=HEX:HEX OSTRAND_ARGS...\n");
        return 2;
    }
    ostrand::set_offer_editor(lie_in_offer);
    ostrand::set_tree_index_editor(lie_in_index);
    ostrand::install_fault_handlers();
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return ostrand::cli::program_main(static_cast<int>(args.size() - 1), args.data());
}
