#include <gtest/gtest.h>

#include "server_wait/call_name.hpp"

namespace ostrand {
namespace {

// A failure names the call it is about, from its address alone, whatever the query or the token.
TEST(CallName, EachCallOfTheServerByItsAddress) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h:8443/api/v1/version", "the version check"},
        {"https://h/api/v1/server/state", "the server's status call"},
        {"https://h/api/v1/home", "the list of spaces"},
        {"https://h/api/v1/home/", "the list of spaces"},
        {"https://h/api/v1/spaces/s%201/files?path=a", "the folder listing"},
        {"https://h/api/v1/transfers/ticket", "the ticket request"},
        {"https://h/api/v1/transfers/ticket/content?lane=1", "a range of the download"},
        {"https://h/api/v1/transfers/ticket/done", "the call that ends the transfer"},
        {"https://h/api/v1/transfers/ticket/uploads/u1/part/3?checksum=ab", "a part of the upload"},
        {"https://h/api/v1/r/[token]", "the package call"},
        {"https://h/api/v1/r/[token]/ticket", "the package's ticket request"},
        {"https://h/api/v1/r/[token]/file?path=a", "a range of the package's file"},
        {"https://h/api/v1/send/[token]", "the receive link call"},
        {"https://h/api/v1/send/[token]/email-code/confirm", "the e-mail code check"},
        {"https://h/api/v1/receive/desktop/finish", "the call that finishes the upload"},
        {"https://h/api/v1/elsewhere?x=1", "the call to /api/v1/elsewhere"},
        {"https://h", "the call to /"},
        {"/api/v1/home", "the list of spaces"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_name(c.url), c.name) << c.url;
}

}  // namespace
}  // namespace ostrand
