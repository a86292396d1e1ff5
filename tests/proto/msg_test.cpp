#include <cerrno>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/retry_class.hpp"
#include "proto/msg.hpp"

using namespace ostrand;

namespace {

std::string decode_error(std::string_view text) {
    auto r = decode_msg_json(text);
    return r ? std::string("ok") : r.error().chain_text();
}

}  // namespace

TEST(Msg, EveryKindEncodesTagFirstInTableOrderAndReadsBack) {
    struct Case {
        Msg m;
        std::string_view json;
    } cases[] = {
        {msg::Offer{0, "a.iso", std::nullopt, 1024, false, std::nullopt, std::nullopt, true, false, 0, std::nullopt, {}},
         R"({"t":"offer","file_id":0,"name":"a.iso","size":null,"block":1024,"synthetic":false,"mode":null,"mtime":null,"resume":true,"tree":false,"index_len":0})"},
        {msg::Offer{0, "d", 18446744073709551615ull, 65536, true, 0644, -5, false, true, 77, std::nullopt, {}},
         R"({"t":"offer","file_id":0,"name":"d","size":18446744073709551615,"block":65536,"synthetic":true,"mode":420,"mtime":-5,"resume":false,"tree":true,"index_len":77})"},
        // A set whose top names go into the destination folder; other offers leave the member out.
        {msg::Offer{0, "files", 90, 1024, false, 0755, 3, true, true, 40, true, {}},
         R"({"t":"offer","file_id":0,"name":"files","size":90,"block":1024,"synthetic":false,"mode":493,"mtime":3,"resume":true,"tree":true,"index_len":40,"into":true})"},
        // A folder the sender left names out of; other offers leave the member out.
        {msg::Offer{0, "box", 90, 1024, false, 0755, 3, true, true, 40, std::nullopt, {"a and b both become c"}},
         R"({"t":"offer","file_id":0,"name":"box","size":90,"block":1024,"synthetic":false,"mode":493,"mtime":3,"resume":true,"tree":true,"index_len":40,"left_out":["a and b both become c"]})"},
        {msg::Accept{0, 1 << 20, {}}, R"({"t":"accept","file_id":0,"max_data":1048576,"have":[]})"},
        {msg::Accept{0, 9, {{0, 3}, {7, 7}}}, R"({"t":"accept","file_id":0,"max_data":9,"have":[[0,3],[7,7]]})"},
        // The digest of what was kept; an accept without one leaves the member out.
        {msg::Accept{0, 9, {{0, 3}}, "ab"}, R"({"t":"accept","file_id":0,"max_data":9,"have":[[0,3]],"kept":"ab"})"},
        {msg::Reject{"no \"room\"\n"}, R"({"t":"reject","reason":"no \"room\"\n"})"},
        {msg::Eof{3, 9000}, R"({"t":"eof","blocks":3,"bytes":9000})"},
        {msg::Hash{5, "ab"}, R"({"t":"hash","bytes":5,"blake3":"ab"})"},
        {msg::Done{5, "ab", true, 2, 1.5, 1, 20.0},
         R"({"t":"done","bytes":5,"blake3":"ab","committed":true,"rcvbuf_drops":2,"cpu_s":1.5,"stalls":1,"stall_ms":20.0})"},
        {msg::Close{true, std::nullopt, true}, R"({"t":"close","ok":true,"reason":null,"verified":true})"},
        {msg::Error{"x: y"}, R"({"t":"error","msg":"x: y"})"},
        {msg::Pace{100}, R"({"t":"pace","bps":100})"},
        {msg::Wait{"busy", 4}, R"({"t":"wait","reason":"busy","ahead":4})"},
        {msg::Until{0, 42}, R"({"t":"until","file_id":0,"block":42})"},
        {msg::Checking{1000}, R"({"t":"checking","done":1000})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_msg_json(c.m), c.json);
        auto back = decode_msg_json(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().chain_text();
        EXPECT_EQ(*back, c.m) << c.json;
    }
}

TEST(Msg, ReadingRules) {
    // Tag last, unknown member, white space around.
    auto m = decode_msg_json(" {\"bytes\":5,\"extra\":{\"x\":[1]},\"t\":\"done\"}\n ");
    ASSERT_TRUE(m) << m.error().chain_text();
    EXPECT_EQ(std::get<msg::Done>(*m), (msg::Done{5, std::nullopt, false, 0, 0.0, 0, 0.0}));

    auto offer = decode_msg_json(R"({"t":"offer","file_id":0,"name":"n","block":1,"synthetic":false})");
    ASSERT_TRUE(offer);
    const auto& o = std::get<msg::Offer>(*offer);
    EXPECT_TRUE(o.resume);
    EXPECT_FALSE(o.tree);
    EXPECT_EQ(o.index_len, 0u);
    EXPECT_FALSE(o.size);

    auto acc = decode_msg_json(R"({"t":"accept","file_id":0,"max_data":1})");
    ASSERT_TRUE(acc);
    EXPECT_TRUE(std::get<msg::Accept>(*acc).have.empty());

    auto cpu = decode_msg_json(R"({"t":"done","bytes":1,"cpu_s":5})");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(std::get<msg::Done>(*cpu).cpu_s, 5.0);
}

TEST(Msg, ReadingErrors) {
    struct Case {
        std::string_view text, error;
    } cases[] = {
        {R"({"t":"done"})", "missing field `bytes` at line 1 column 12"},
        {R"({"bytes":1})", "missing field `t` at line 1 column 11"},
        {R"({"t":"eof","t":"eof","blocks":1,"bytes":1})", "duplicate field `t` at line 1 column 14"},
        {R"({"t":"eof","blocks":1,"blocks":1,"bytes":1})", "duplicate field `blocks` at line 1 column 30"},
        {R"({"t":"Offer"})",
         "unknown variant `Offer`, expected one of `offer`, `accept`, `reject`, `eof`, `hash`, `done`, `close`, "
         "`error`, `pace`, `wait`, `until`, `checking` at line 1 column 13"},
        {R"({"t":"offer","file_id":0,"name":"n","block":1,"synthetic":false,"resume":null})",
         "invalid type: null, expected a boolean at line 1 column 77"},
        {R"({"t":"accept","file_id":0,"max_data":1,"have":[[1,2,3]]})", "trailing characters at line 1 column 53"},
        {R"({"t":"until","file_id":4294967296,"block":1})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
        {R"({"t":"eof","blocks":1,"bytes":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 33"},
        {R"({"t":"done","bytes":1,"cpu_s":null})", "invalid type: null, expected f64 at line 1 column 34"},
        {R"({"t":"pace","bps":1} x)", "trailing characters at line 1 column 22"},
        {R"(["pace",1])", "invalid type: sequence, expected internally tagged enum Msg at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
    std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(decode_error(R"({"t":"pace","bps":1,"x":)" + deep + "}"), "recursion limit exceeded at line 1 column 152");
}

TEST(Msg, NonFiniteDurationsInDoneAreWrittenAsZero) {
    msg::Done d{1, std::nullopt, false, 0, std::nan(""), 0, INFINITY};
    EXPECT_EQ(encode_msg_json(d),
              R"({"t":"done","bytes":1,"blake3":null,"committed":false,"rcvbuf_drops":0,"cpu_s":0.0,"stalls":0,"stall_ms":0.0})");
}

TEST(Msg, ParseMsgOutcomes) {
    using O = MsgParse::Outcome;
    struct Case {
        std::string_view text;
        O outcome;
        std::string_view error;
    } cases[] = {
        {R"({"t":"eof","blocks":1,"bytes":1})", O::Message, ""},
        {"{\"t\":\"eof\",\"blocks\":1,\"bytes\":1} \n", O::Message, ""},
        {R"({"t":"brand-new","x":[1,{"y":null}]})", O::UnknownKind, ""},
        {R"({"t":"Offer"})", O::UnknownKind, ""},
        {R"({"t":"eof","bytes":1})", O::Bad, "missing field `blocks` at line 1 column 21"},
        {R"({"bytes":1})", O::Bad, "missing field `t` at line 1 column 11"},
        {R"({"t":"eof","blocks":1,"bytes":1}x)", O::Bad, "trailing characters at line 1 column 33"},
        {R"({"t":"new"}x)", O::Bad,
         "unknown variant `new`, expected one of `offer`, `accept`, `reject`, `eof`, `hash`, `done`, `close`, "
         "`error`, `pace`, `wait`, `until`, `checking` at line 1 column 11"},
        {R"({"t":"new","t":"x"})", O::Bad, "duplicate field `t` at line 1 column 14"},
        {R"({"t":5})", O::Bad, "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"({"t":"new","x":})", O::Bad, "expected value at line 1 column 16"},
        {R"(["new"])", O::Bad, "invalid type: sequence, expected internally tagged enum Msg at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto p = parse_msg(c.text);
        EXPECT_EQ(p.outcome, c.outcome) << c.text;
        if (c.outcome == O::Message) {
            EXPECT_TRUE(p.msg) << c.text;
        }
        if (c.outcome == O::Bad) {
            ASSERT_TRUE(p.error) << c.text;
            EXPECT_EQ(p.error->chain_text(), c.error) << c.text;
        }
    }
}

// A peer's error comes in its own words, its paths whole: the client names the host in front.
TEST(Msg, PeerErrorText) {
    auto r = peer_error_text(msg::Reject{"cannot create /data/x/a.iso.part: No space left on device"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has(ErrorKind::Peer));
    EXPECT_EQ(r->chain_text(), "the receiver refused the file: cannot create /data/x/a.iso.part: No space left on device");
    EXPECT_EQ(peer_error_text(msg::Reject{""})->chain_text(), "the receiver refused the file: ");
    EXPECT_EQ(peer_error_text(msg::Error{"a: /home/u/x: b"})->chain_text(), "a: /home/u/x: b");
    EXPECT_EQ(peer_error_text(msg::Error{"/srv/in/d/f is not a regular file"})->chain_text(),
              "/srv/in/d/f is not a regular file");
    EXPECT_EQ(std::move(*peer_error_text(msg::Error{"/srv/in/d/f is not a regular file"})).on_side("far").chain_text(),
              "far: /srv/in/d/f is not a regular file");
    // Control sequences of the far side never reach the terminal.
    EXPECT_EQ(peer_error_text(msg::Reject{"full\x1b]0;owned\x07 \xc2\x9b" "2J"})->chain_text(),
              "the receiver refused the file: full?]0;owned? ?2J");
    EXPECT_EQ(peer_error_text(msg::Error{"bad\r\n\x1b[31mred"})->chain_text(), "bad??" "?[31mred");
    EXPECT_FALSE(peer_error_text(msg::Accept{}));
    EXPECT_FALSE(peer_error_text(msg::Done{}));
    EXPECT_FALSE(peer_error_text(msg::Checking{}));
}

TEST(Msg, TidyErrorChain) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"cannot create D:\\dst\\a.iso.part: Access is denied", "cannot create a.iso.part: Access is denied"},
        {"a: /home/u/x: b", "a: b"},
        {"/srv/data", ""},
        {"copy /srv/data/ failed", "copy data failed"},
        {"a word of just C: stays", "a word of just C: stays"},
        {"C: x", "C: x"},
        {"see /\tx", "see /\tx"},
        {"a: : b", "a: : b"},
        {"a: ", "a: "},
        {"x:  /tmp/y : z", "x: z"},
        {"\xC2\xA0/tmp/y\xE3\x80\x80: rest", "rest"},
        {"open  c:/Users/me/f.txt  now", "open  f.txt  now"},
        {"only ///", "only "},
        {"", ""},
        // A sentence that begins with a path keeps its words: only the path is shortened.
        {"/abs/nodir/ is not a directory", "nodir is not a directory"},
        {"a: C:\\in\\x is outside the folder this listener serves: b",
         "a: x is outside the folder this listener serves: b"},
        {" /srv/in/.f.ostrand-part : write failed", "write failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(tidy_error_chain(c.in), c.out) << c.in;
}

namespace ostrand {
namespace {

// A failure crosses the wire whole: the far side's verdict, its system cause and its file come back
// as the marks of the Peer link the client rebuilds, whatever the words say.
TEST(Msg, AnErrorCrossesTheWireWithItsVerdictCauseAndPath) {
    struct Case {
        const char* name;
        Error made;           // as the far side's code makes it
        bool as_refusal;      // a refusal of the file rather than an error of the session
        Retry verdict;        // as the client judges the rebuilt error
        int os_errno;         // on the rebuilt Peer link
        std::string path;     // on the rebuilt Peer link
        std::string text;     // the rebuilt chain
    };
    const Case cases[] = {
        {"a denied source", Error::os("cannot open /srv/f.bin", EACCES).at("/srv/f.bin"), false, Retry::LocalFinal,
         EACCES, "/srv/f.bin", "cannot open /srv/f.bin: Permission denied (os error 13)"},
        {"a full far disk",
         Error::os("write failed at byte 8", ENOSPC).context("cannot write /srv/.f.ostrand-part").at("/srv/.f.ostrand-part"),
         false, Retry::LocalFinal, ENOSPC, "/srv/.f.ostrand-part",
         "cannot write /srv/.f.ostrand-part: write failed at byte 8: No space left on device (os error 28)"},
        {"a bad name refused", Error::final_refusal("bad file name '..'"), true, Retry::LocalFinal, 0, "",
         "the receiver refused the file: bad file name '..'"},
        {"a far disk that may clear", Error::os("cannot write d/f", EIO).context("receiver", Retry::Local), false,
         Retry::Local, EIO, "", "receiver: cannot write d/f: Input/output error (os error 5)"},
        {"a network failure there", Error::os("connect", ECONNRESET), false, Retry::Local, ECONNRESET, "",
         "connect: Connection reset by peer (os error 104)"},
        {"a silence there", Error::silent("no packets from the sender for 30 s"), false, Retry::Local, 0, "",
         "no packets from the sender for 30 s"},
        {"a refusal nobody marked there", Error::msg("two sources are named f"), false, Retry::LocalFinal, 0, "",
         "two sources are named f"},
    };
    for (const auto& c : cases) {
        const Msg sent = c.as_refusal ? Msg{reject_msg(c.made)} : Msg{error_msg(c.made)};
        auto read = decode_msg_json(encode_msg_json(sent));
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(*read, sent) << c.name;
        auto back = peer_error_text(*read);
        ASSERT_TRUE(back) << c.name;
        const Error::Link* far = back->find(ErrorKind::Peer);
        ASSERT_NE(far, nullptr) << c.name;
        EXPECT_EQ(retry_class(*back), c.verdict) << c.name;
        EXPECT_EQ(far->os_errno, c.os_errno) << c.name;
        EXPECT_EQ(back->path(), c.path) << c.name;
        EXPECT_EQ(back->chain_text(), c.text) << c.name;
    }
}

TEST(Msg, AnErrorWithoutItsWhyOrWithAnUnknownVerdictIsFinal) {
    auto old = decode_msg_json(R"({"t":"error","msg":"cannot open f: Permission denied"})");
    ASSERT_TRUE(old);
    EXPECT_EQ(retry_class(*peer_error_text(*old)), Retry::LocalFinal);
    auto newer = decode_msg_json(
        R"({"t":"error","msg":"x","why":{"retry":"someday","os_error":"ENOTANERRNO","cause":"?","extra":1}})");
    ASSERT_TRUE(newer);
    auto e = peer_error_text(*newer);
    EXPECT_EQ(retry_class(*e), Retry::LocalFinal);
    EXPECT_EQ(e->find(ErrorKind::Peer)->os_errno, 0);
    // A peer that reads only the text still reads the message.
    const std::string text = encode_msg_json(Msg{error_msg(Error::os("cannot open f", EACCES))});
    EXPECT_EQ(text.find(R"x({"t":"error","msg":"cannot open f: Permission denied (os error 13)","why":{)x"), 0u) << text;
}

TEST(Msg, TheFarSideNamedAfterItsHostLeadsTheChain) {
    Error e = far_error("cannot open f.bin", msg::Why{.retry = "final"}).on_side("127.0.0.1").context("download");
    EXPECT_EQ(e.chain_text(), "download: 127.0.0.1: cannot open f.bin");
    EXPECT_EQ(std::move(e).on_side("other").chain_text(), "download: 127.0.0.1: cannot open f.bin");
}

}  // namespace
}  // namespace ostrand
