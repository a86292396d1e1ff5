#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/session/boot.hpp"
#include "engine/session/pipe_lines.hpp"
#include "proto/hex.hpp"

namespace ostrand {
namespace {

TEST(BootReply, ReadsFullAndMinimalReplies) {
    auto full = read_boot_reply(
        R"({"port":47700,"tcp_port":47700,"conn_ids":[1,2],"version":"2.16.0","error":null,"paths":[]})");
    ASSERT_TRUE(full) << full.error().chain_text();
    EXPECT_EQ(full->port, 47700);
    EXPECT_EQ(full->tcp_port, 47700);
    EXPECT_EQ(full->conn_ids, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(full->version, "2.16.0");
    EXPECT_FALSE(full->error);
    EXPECT_TRUE(full->paths.empty());

    auto minimal = read_boot_reply(R"(  {"x":{"deep":[1]},"version":"2.16.0","port":null}  )");
    ASSERT_TRUE(minimal) << minimal.error().chain_text();
    EXPECT_FALSE(minimal->port);
    EXPECT_FALSE(minimal->tcp_port);
    EXPECT_TRUE(minimal->conn_ids.empty());
    EXPECT_FALSE(minimal->error);
}

TEST(BootReply, RefusalsNameTheFault) {
    struct Case {
        const char* text;
        const char* message_part;
    } cases[] = {
        {R"({"port":47700})", "missing field `version`"},
        {R"({"version":"2.16.0","port":1,"port":2})", "duplicate field `port`"},
        {R"({"version":"2.16.0","port":70000})", "u16"},
        {R"({"version":"2.16.0","port":-1})", "u16"},
        {R"({"version":"2.16.0","conn_ids":[4294967296]})", "u32"},
        {R"({"version":2})", "invalid type"},
        {R"({"version":"2.16.0")", "EOF"},
        {R"("text")", "struct BootReply"},
        {R"({"version":"2.16.0"} x)", "trailing"},
    };
    for (const auto& c : cases) {
        auto r = read_boot_reply(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().chain_text().find(c.message_part), std::string::npos)
            << c.text << " -> " << r.error().chain_text();
    }
}

TEST(BootReply, ParseWrapsRefusalWithCleanedLine) {
    auto r = parse_boot_reply("hello\x1b[2J from .bashrc");
    ASSERT_FALSE(r);
    std::string text = r.error().chain_text();
    EXPECT_TRUE(text.starts_with("unexpected reply from the remote side: hello?[2J from .bashrc: ")) << text;
    // A string of the line quoted by the reader's message is cleaned as well (DEL, then U+009B CSI).
    auto quoted = parse_boot_reply("\"\x7f\xc2\x9b[2J\"");
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().chain_text(), "unexpected reply from the remote side: \"??[2J\": invalid type: string "
                                           "\"??[2J\", expected struct BootReply at line 1 column 8");
    auto missing = parse_boot_reply(R"({"port":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().chain_text().find(R"(unexpected reply from the remote side: {"port":1}: missing field `version`)"),
              std::string::npos);
}

BootRequest sample_job() {
    BootRequest job;
    job.op = "recv";
    job.xfer.max_rate = 1.25e9;
    job.xfer.min_rate = 1e6;
    job.xfer.start_rate = 5e7;
    job.xfer.expect_rate = std::numeric_limits<double>::quiet_NaN();
    job.xfer.lanes = 4;
    return job;
}

TEST(BootRequest, WrittenCompactInTableOrder) {
    EXPECT_EQ(json::to_json(sample_job()),
              R"({"v":1,"op":"recv","path":null,"extra":[],"sink":false,"list":false,"port":0,"xfer":{"policy":"auto",)"
              R"("max_rate":1250000000.0,"min_rate":1000000.0,"start_rate":50000000.0,"expect_rate":null,"mtu":0,)"
              R"("gso":1,"verify":true,"fsync":false,"transport":"auto","streams":8,"tcp_cc":"","resume":true,)"
              R"("lanes":4}})");
    BootRequest seeded = sample_job();
    seeded.seed = 7;
    seeded.path = "/data";
    std::string text = json::to_json(seeded);
    EXPECT_NE(text.find(R"("path":"/data")"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(,"seed":7})")) << text;
    auto back = read_boot_request(text);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(back->seed, 7u);
    EXPECT_EQ(back->xfer.max_rate, 1.25e9);
}

TEST(BootRequest, TransferOptionDefaultsAndRefusals) {
    const char* base = R"({"policy":%s,"max_rate":1,"min_rate":1,"start_rate":1,%s"gso":1,"verify":true,"fsync":false})";
    auto with = [&](const char* policy, const char* mtu) {
        char buf[512];
        std::snprintf(buf, sizeof buf, base, policy, mtu);
        return json::from_json<XferOpts>(buf);
    };
    auto x = with(R"("background")", R"("mtu":0,)");
    ASSERT_TRUE(x) << x.error().chain_text();
    EXPECT_EQ(x->policy, RatePolicy::Background);
    EXPECT_EQ(x->lanes, 4u);
    EXPECT_EQ(x->streams, 8u);
    EXPECT_EQ(x->transport, TransportChoice::Auto);
    EXPECT_EQ(x->tcp_cc, "");
    EXPECT_TRUE(x->resume);
    EXPECT_FALSE(x->expect_rate);

    auto obj = with(R"({"fixed":null})", R"("mtu":0,)");
    ASSERT_TRUE(obj) << obj.error().chain_text();
    EXPECT_EQ(obj->policy, RatePolicy::Fixed);

    auto no_mtu = with(R"("auto")", "");
    ASSERT_FALSE(no_mtu);
    EXPECT_NE(no_mtu.error().chain_text().find("missing field `mtu`"), std::string::npos);

    auto no_policy = json::from_json<XferOpts>(
        R"({"max_rate":1,"min_rate":1,"start_rate":1,"mtu":0,"gso":1,"verify":true,"fsync":false})");
    ASSERT_TRUE(no_policy) << no_policy.error().chain_text();
    EXPECT_EQ(policy_name(no_policy->policy), default_policy());

    auto bad = with(R"("turbo")", R"("mtu":0,)");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().chain_text().find("unknown variant `turbo`, expected one of `auto`, `fixed`, `background`"),
              std::string::npos)
        << bad.error().chain_text();
}

TEST(BootRequest, FarSideCommandCarriesHexJob) {
    BootRequest job = sample_job();
    std::string cmd = far_side_command("/opt/ostrand/bin/ostrand", job);
    const std::string prefix = "/opt/ostrand/bin/ostrand serve ";
    ASSERT_TRUE(cmd.starts_with(prefix));
    std::string hex = cmd.substr(prefix.size());
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto bytes = hex_decode(hex);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), json::to_json(job));
}

TEST(BootReply, SessionChecksInOrder) {
    struct Case {
        const char* reply;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {R"({"version":"2.16.0","error":"cannot create /data: \u001b[31mdenied"})",
         "alice@far: cannot create /data: ?[31mdenied"},
        {R"({"port":1,"version":"2.16.1"})",
         "ostrand 2.16.1 on alice@far does not match ostrand 2.16.0 here; install the same version on both sides"},
        {R"({"version":"2.16.0"})", "remote side gave no port"},
        {R"({"port":47700,"version":"2.16.0"})", nullptr},
    };
    for (const auto& c : cases) {
        BootedRemote b;
        b.reply = *read_boot_reply(c.reply);
        auto r = check_boot_reply(b, "alice@far");
        if (!c.message) {
            EXPECT_TRUE(r) << c.reply;
            continue;
        }
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().chain_text(), c.message);
        EXPECT_FALSE(r.error().has(ErrorKind::Mismatch));
    }
}

}  // namespace
}  // namespace ostrand
