#include <fstream>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session/remote_spec.hpp"

namespace ostrand {
namespace {

TEST(RemoteSpec, SshFormTable) {
    struct Case {
        const char* text;
        bool remote;
        const char* destination;
        const char* host;
        const char* path;
    } cases[] = {
        {"user@host:/data/", true, "user@host", "host", "/data/"},
        {"host:", true, "host", "host", "."},
        {"host:x:y", true, "host", "host", "x:y"},
        {"a@b@host:p", true, "a@b@host", "host", "p"},
        {":x", false, "", "", ""},
        {"/tmp/a:b", false, "", "", ""},
        {"./a:b", false, "", "", ""},
        {"-x:y", false, "", "", ""},
        {"dir/a:b", false, "", "", ""},
        {"plain", false, "", "", ""},
        {"", false, "", "", ""},
        // ssh takes an IPv6 address without its brackets, a zone kept.
        {"[2001:db8::5]:/srv", true, "2001:db8::5", "2001:db8::5", "/srv"},
        {"user@[2001:db8::5]:x", true, "user@2001:db8::5", "2001:db8::5", "x"},
        {"[fe80::1%eth0]:x", true, "fe80::1%eth0", "fe80::1%eth0", "x"},
        {"[2001:db8::5]/srv", false, "", "", ""},
        {"[2001:db8::5", false, "", "", ""},
        {"[2001:db8::5]", false, "", "", ""},
        // The first "@[" anywhere sends the text to the bracket rule.
        {"host:dir/a@[b]:c", true, "host:dir/a@b", "b", "c"},
        {"host:dir/a@[b", false, "", "", ""},
        // Home folders are the far side's to read.
        {"host:~", true, "host", "host", "~"},
        {"host:~/", true, "host", "host", "~/"},
        {"host:~/f", true, "host", "host", "~/f"},
        {"user@[::1]:~//a/b", true, "user@::1", "::1", "~//a/b"},
        {"host:~bob/f", true, "host", "host", "~bob/f"},
        {"host:a/~/f", true, "host", "host", "a/~/f"},
        // No rule for drive letters.
        {"C:\\data\\x.iso", true, "C", "C", "\\data\\x.iso"},
        {"\\\\server\\share\\x", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto got = split_remote_spec(c.text);
        ASSERT_EQ(got.has_value(), c.remote) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->destination, c.destination) << c.text;
        EXPECT_EQ(got->host, c.host) << c.text;
        EXPECT_EQ(got->path, c.path) << c.text;
    }
}

TEST(RemoteSpec, DirectUrlTable) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* path;
    } good[] = {
        {"OSTRAND://Lab:47710/isos/", "Lab", 47710, "isos/"},
        {"ostrand://lab", "lab", 47700, ""},
        {"ostrand://lab/", "lab", 47700, ""},
        {"ostrand://[::1]", "::1", 47700, ""},
        {"ostrand://[::1]:9/a/b", "::1", 9, "a/b"},
        {"ostrand://host:+47710/x", "host", 47710, "x"},
        {"ostrand://host:65535/x", "host", 65535, "x"},
        {"ostrand://10.0.0.1:1/x@y", "10.0.0.1", 1, "x@y"},
    };
    for (const auto& c : good) {
        auto r = parse_direct_url(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().chain_text();
        ASSERT_TRUE(r->has_value()) << c.text;
        EXPECT_EQ((*r)->host, c.host) << c.text;
        EXPECT_EQ((*r)->port, c.port) << c.text;
        EXPECT_EQ((*r)->path, c.path) << c.text;
    }

    for (const char* other : {"", "ostrand:/", "ostrand:/host/x", "/srv/ostrand://x", "host:p"}) {
        auto r = parse_direct_url(other);
        ASSERT_TRUE(r) << other;
        EXPECT_FALSE(r->has_value()) << other;
    }

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"ostrand://user@lab/x",
         "ostrand://user@lab/x: a listener has no user names. Write ostrand://HOST[:PORT]/PATH"},
        {"ostrand://[::1/x", "ostrand://[::1/x: an IPv6 address needs its closing ]"},
        {"ostrand://[::1]x/", "ostrand://[::1]x/: write the port as [ADDRESS]:PORT"},
        {"ostrand://[::1]:x/", "ostrand://[::1]:x/: 'x' is not a port"},
        {"ostrand://::1/",
         "ostrand://::1/: write an IPv6 address in brackets, as ostrand://[2001:db8::5]/PATH"},
        {"ostrand://", "ostrand://: no host. Write ostrand://HOST[:PORT]/PATH"},
        {"ostrand:///x", "ostrand:///x: no host. Write ostrand://HOST[:PORT]/PATH"},
        {"ostrand://[]/x", "ostrand://[]/x: no host. Write ostrand://HOST[:PORT]/PATH"},
        {"ostrand://:5/x", "ostrand://:5/x: no host. Write ostrand://HOST[:PORT]/PATH"},
        {"ostrand://host:0/x", "ostrand://host:0/x: '0' is not a port"},
        {"ostrand://host:65536/x", "ostrand://host:65536/x: '65536' is not a port"},
        {"ostrand://host:99999999999999999999/x",
         "ostrand://host:99999999999999999999/x: '99999999999999999999' is not a port"},
        {"ostrand://host:/x", "ostrand://host:/x: '' is not a port"},
        {"ostrand://host:+/x", "ostrand://host:+/x: '+' is not a port"},
        {"ostrand://host:-/x", "ostrand://host:-/x: '-' is not a port"},
        {"ostrand://host:-5/x", "ostrand://host:-5/x: '-5' is not a port"},
        {"ostrand://host:5a/x", "ostrand://host:5a/x: '5a' is not a port"},
    };
    for (const auto& c : bad) {
        auto r = parse_direct_url(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain_text(), c.error);
        EXPECT_EQ(r.error().links().size(), 1u) << c.text;  // no cause
    }
}

TEST(RemoteSpec, ResolveHostAddr) {
    struct Case {
        const char* host;
        const char* want;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:47710"},
        {"::1", "[::1]:47710"},
        // A name with both families gives its IPv4 address.
        {"localhost", "127.0.0.1:47710"},
    };
    for (const auto& c : cases) {
        auto a = resolve_host_addr(c.host, 47710);
        ASSERT_TRUE(a) << c.host << ": " << a.error().chain_text();
        EXPECT_EQ(a->to_string(), c.want);
    }
    auto bad = resolve_host_addr("[::1]", 1);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().chain_text().starts_with("cannot resolve [::1]: ")) << bad.error().chain_text();
    EXPECT_EQ(bad.error().links().size(), 2u);
}

class KeyFileDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrand-remote-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        key = dir / "lab.key";
        std::ofstream(key) << std::string(64, 'a') << "\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir, key;
    NoticeSink silent{[](std::string_view) {}};
};

TEST_F(KeyFileDir, ListenerTargetAndConnectAddress) {
    auto t = listener_target(DirectUrl{"127.0.0.1", 47710, "isos/"}, key, silent);
    ASSERT_TRUE(t) << t.error().chain_text();
    const auto& l = std::get<ListenerRemote>(*t);
    EXPECT_EQ(l.addr.to_string(), "127.0.0.1:47710");
    EXPECT_EQ(l.key.data()[0], 0xaa);
    EXPECT_EQ(l.key.data()[31], 0xaa);

    struct Case {
        const char* text;
        const char* want;  // empty: the system's first answer, whichever family
        std::uint16_t port;
    } good[] = {
        {"127.0.0.1:9", "127.0.0.1:9", 9},
        {"[::1]:47710", "[::1]:47710", 47710},
        {"localhost:5", "", 5},
    };
    for (const auto& c : good) {
        auto r = parse_listen_address(c.text, key, silent);
        ASSERT_TRUE(r) << c.text << ": " << r.error().chain_text();
        const auto& a = std::get<ListenerRemote>(*r).addr;
        if (*c.want) {
            EXPECT_EQ(a.to_string(), c.want);
        }
        EXPECT_EQ(a.port(), c.port);
    }

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"127.0.0.1", "bad address 127.0.0.1: invalid socket address"},
        {"localhost:x", "bad address localhost:x: invalid port value"},
        {"localhost:70000", "bad address localhost:70000: invalid port value"},
        {"[::1]:", "bad address [::1]:: invalid port value"},
    };
    for (const auto& c : bad) {
        auto r = parse_listen_address(c.text, key, silent);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain_text(), c.error);
    }
    auto unknown = parse_listen_address("no-such-host.invalid:5", key, silent);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().chain_text().starts_with("bad address no-such-host.invalid:5: "));
}

TEST_F(KeyFileDir, AddressErrorsComeBeforeKeyErrors) {
    // The address is resolved first: a bad address hides a missing key file.
    auto r = listener_target(DirectUrl{"[x", 1, ""}, dir / "missing.key", silent);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain_text().starts_with("cannot resolve [x: "));
    auto k = listener_target(DirectUrl{"127.0.0.1", 1, ""}, dir / "missing.key", silent);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().chain_text(), fmt::format("cannot read key file {}/missing.key: No such "
                                                  "file or directory (os error 2)",
                                                  dir.string()));
}

}  // namespace
}  // namespace ostrand
