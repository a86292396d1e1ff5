// parse_ticket on arbitrary text: a ticket it accepts passes its checks, is written back to a text
// that reads as the same ticket (bare and behind every prefix), and a refusal never quotes the
// token. The input is the ticket text as a user pastes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = ostrand::parse_ticket(text);
    if (!t) {
        // The refusal is one of the reader's, worded without the ticket's values.
        const std::string chain = t.error().chain_text();
        if (chain.rfind("this does not look like a transfer ticket", 0) != 0 &&
            chain.rfind("this transfer ticket is not readable", 0) != 0 && chain.rfind("this ticket is version ", 0) != 0 &&
            chain.rfind("this transfer ticket names no", 0) != 0 &&
            chain != "this transfer ticket does not say which way the file goes")
            std::abort();
        if (chain.find('"') != std::string::npos && chain.find("string \"") != std::string::npos) std::abort();
        return 0;
    }
    if ((t->version != 1 && t->version != 2) || t->lane_ids.empty() || t->data_port == 0 ||
        (t->direction != "upload" && t->direction != "download"))
        std::abort();
    const std::string back = ostrand::ticket_text(*t);
    for (std::string form : {back, "ostrand://" + back, "ostrand://ticket/" + back, " \n" + back + "\t"}) {
        auto again = ostrand::parse_ticket(form);
        if (!again || !(*again == *t)) std::abort();
    }
    (void)ostrand::ticket_base_url(*t);
    (void)ostrand::split_host_port(t->host, t->https_port);
    return 0;
}
