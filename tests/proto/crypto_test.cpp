#include <algorithm>

#include <gtest/gtest.h>

#include "proto/crypto.hpp"
#include "proto/hex.hpp"

using namespace ostrand;

namespace {

std::vector<std::uint8_t> unhex(std::string_view h) { return hex_decode(h).value(); }

Key32 key_of(std::string_view h) { return key_from_hex(h).value(); }

std::vector<std::uint8_t> seq(std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

// Tag of an empty plaintext sealed under packet number 0: pins a derived key and iv.
std::string empty_tag(PacketKey& k) {
    std::vector<std::uint8_t> b(16);
    k.seal(0, b, 0);
    return hex_encode(b);
}

const Key32 kShared = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::vector<std::uint8_t> kClientNonce = seq(0xa0, 16);
const std::vector<std::uint8_t> kServerNonce = seq(0xb0, 16);

std::span<const std::uint8_t, 16> n16(const std::vector<std::uint8_t>& v) { return std::span(v).first<16>(); }

}  // namespace

TEST(Crypto, Rfc5869Hkdf) {
    struct Case {
        std::vector<std::uint8_t> ikm, salt, info;
        std::string_view prk, okm;
    } cases[] = {
        {std::vector<std::uint8_t>(22, 0x0b), seq(0, 13), seq(0xf0, 10),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {seq(0, 80), seq(0x60, 80), seq(0xb0, 80), "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {std::vector<std::uint8_t>(22, 0x0b), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // The input and the info given in two parts must give the same result as in one.
        std::span ikm(c.ikm);
        Key32 prk = hkdf_extract(c.salt, {ikm.first(5), ikm.subspan(5)});
        EXPECT_EQ(hex_encode(prk.span()), c.prk);
        std::vector<std::uint8_t> okm(c.okm.size() / 2);
        std::span info(c.info);
        hkdf_expand(prk.span(), {info.first(info.size() / 2), info.subspan(info.size() / 2)}, okm);
        EXPECT_EQ(hex_encode(okm), c.okm);
    }
}

TEST(Crypto, NistAes256GcmVectors) {
    struct Case {
        std::string_view key, iv, plain, aad, cipher, tag;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
         "57ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
         "0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        auto key = unhex(c.key);
        auto iv = unhex(c.iv);
        PacketKey k{std::span(key).first<32>(), std::span(iv).first<12>()};
        auto aad = unhex(c.aad);
        auto buf = aad;
        auto plain = unhex(c.plain);
        buf.insert(buf.end(), plain.begin(), plain.end());
        buf.resize(buf.size() + 16);
        k.seal(0, buf, aad.size());
        EXPECT_EQ(hex_encode(std::span(buf).subspan(aad.size())), std::string(c.cipher) + std::string(c.tag));
        // The same context then opens (direction switches per call).
        auto n = k.open(0, buf, aad.size());
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, plain.size());
        EXPECT_EQ(hex_encode(std::span(buf).subspan(aad.size(), *n)), c.plain);
        // A copy made after that use, for another thread, seals the vector again on a context of
        // its own, and the original still opens what it sealed.
        PacketKey twin = k.clone();
        auto again = aad;
        again.insert(again.end(), plain.begin(), plain.end());
        again.resize(again.size() + 16);
        twin.seal(0, again, aad.size());
        EXPECT_EQ(hex_encode(std::span(again).subspan(aad.size())), std::string(c.cipher) + std::string(c.tag));
        ASSERT_TRUE(k.open(0, again, aad.size()));
        EXPECT_EQ(hex_encode(std::span(again).subspan(aad.size(), plain.size())), c.plain);
    }
}

TEST(Crypto, GoldenDerivationsAndSealedPacket) {
    Key32 master = derive_session_master(kShared, n16(kClientNonce), n16(kServerNonce));
    EXPECT_EQ(hex_encode(master.span()), "461cc427267354a3a60c6c30f0b15ba48601364533a66a2307b287873927a995");
    PacketKey hello = derive_hello_keys(kShared, n16(kClientNonce));
    EXPECT_EQ(empty_tag(hello), "705a979afff0154ff49e09c575735f3b");
    PacketKey reply = derive_reply_key(master);
    EXPECT_EQ(empty_tag(reply), "2b9e3d48a5fea8b25eb4b4572e322c1e");
    PacketKey e1 = derive_epoch_key(master, Direction::ClientToServer, 1);
    EXPECT_EQ(empty_tag(e1), "885bc71276722534cddeb9bd8c10c7c6");
    PacketKey e0 = derive_epoch_key(master, Direction::ServerToClient, 0);
    EXPECT_EQ(empty_tag(e0), "67533640d3b15ea29d185bf001cf06f6");
    PacketKey stream = derive_stream_keys(kShared, Direction::ServerToClient, 2);
    EXPECT_EQ(empty_tag(stream), "a733a9bb5e3561937f40cc0bdb8a7098");

    const std::uint64_t pn = 4194305;  // epoch 1
    std::vector<std::uint8_t> d(16);
    write_packet_header(make_header(pn, 7, PacketType::Control), d);
    for (char c : std::string_view("hello")) d.push_back(static_cast<std::uint8_t>(c));
    d.resize(d.size() + 16);
    EpochKeys tx(master, Direction::ClientToServer);
    seal_with_epoch_key(tx, pn, d);
    EXPECT_EQ(hex_encode(d), "3501000000000007000000000040000113b979b5a9553d0ecf3bfa9fd58d80aee93bccada1");
    EpochKeys rx(master, Direction::ClientToServer);
    auto n = open_with_epoch_key(rx, pn, d);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 16 + static_cast<long>(*n)), "hello");
}

// Computed apart, with `openssl kdf -keylen 4 -kdfopt digest:SHA256 -kdfopt hexkey:KEY -kdfopt
// salt:ostrand-keyid-1 -kdfopt hexinfo:HEX("key id")NONCE HKDF`: a listener of another build or
// language that derives them so tells the same keys apart.
TEST(Crypto, KeyIdsAreHkdfOfTheKeyAndTheClientNonce) {
    struct Case {
        const char* what;
        Key32 key;
        std::vector<std::uint8_t> nonce;
        std::uint32_t id;
    } cases[] = {
        {"the key", kShared, kClientNonce, 0x2330c0beu},
        {"the same key, another nonce", kShared, kServerNonce, 0x308753cau},
        {"another key, the same nonce", key_of("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"),
         kClientNonce, 0x69d4cd89u},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_key_id(c.key, n16(c.nonce)), c.id) << c.what;
}

namespace {

struct EpochFixture : ::testing::Test {
    Key32 master = derive_session_master(kShared, n16(kClientNonce), n16(kServerNonce));
    EpochKeys tx{master, Direction::ServerToClient};
    EpochKeys rx{master, Direction::ServerToClient};

    std::vector<std::uint8_t> sealed(std::uint64_t pn) {
        std::vector<std::uint8_t> d(16 + 8 + 16, 0x5a);
        write_packet_header(make_header(pn, 1, PacketType::Data), d);
        tx.seal(pn, d);
        return d;
    }
    std::string open(std::uint64_t pn) {
        auto d = sealed(pn);
        auto r = rx.open(pn, d);
        return r ? "ok" : std::string(r.error());
    }
    static std::uint64_t pn_of(std::uint64_t epoch) { return epoch << kEpochShift | 3; }
};

}  // namespace

TEST_F(EpochFixture, AcceptanceWindowBeforeAnythingOpened) {
    EXPECT_EQ(4194303u >> kEpochShift, 0u);
    EXPECT_EQ(4194304u >> kEpochShift, 1u);
    EXPECT_EQ(open(8388608), "packet number out of range");
    EXPECT_FALSE(rx.highest_opened());
    EXPECT_EQ(open(8388607), "ok");
    EXPECT_EQ(rx.highest_opened(), 1u);
}

TEST_F(EpochFixture, WindowAndCacheAroundTheHighestEpoch) {
    // Reach epochs 4 and 5 step by step.
    for (std::uint64_t e = 0; e <= 5; ++e) ASSERT_EQ(open(pn_of(e)), "ok") << e;
    EXPECT_EQ(rx.cached_epochs(), (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(open(pn_of(3)), "packet number out of range");
    EXPECT_EQ(open(pn_of(7)), "packet number out of range");
    EXPECT_EQ(open(pn_of(6)), "ok");
    EXPECT_EQ(rx.highest_opened(), 6u);
    EXPECT_EQ(rx.cached_epochs(), (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(open(pn_of(4)), "packet number out of range");
    EXPECT_EQ(open(pn_of(7)), "ok");
    EXPECT_EQ(rx.cached_epochs(), (std::vector<std::uint64_t>{6, 7}));
    EXPECT_EQ(open(pn_of(6)), "ok");
    EXPECT_EQ(rx.highest_opened(), 7u);
}

TEST_F(EpochFixture, OlderEpochOpensFromTheCacheUntilEvicted) {
    ASSERT_EQ(open(pn_of(1)), "ok");
    ASSERT_EQ(open(pn_of(0)), "ok");  // below the highest, still in the window
    EXPECT_EQ(rx.highest_opened(), 1u);
    ASSERT_EQ(open(pn_of(2)), "ok");  // evicts 0; the last entry takes its place
    EXPECT_EQ(rx.cached_epochs(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(open(pn_of(1)), "ok");
    EXPECT_EQ(open(pn_of(0)), "packet number out of range");
}

TEST_F(EpochFixture, TamperedPacketsLeaveNoTrace) {
    ASSERT_EQ(open(pn_of(0)), "ok");
    auto good = sealed(pn_of(1));
    for (std::size_t bit = 0; bit < good.size() * 8; bit += 7) {
        auto d = good;
        d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        std::uint64_t pn = load_be64(d.data() + 8);
        if (pn != pn_of(1)) continue;  // a flipped packet number is another packet
        auto r = rx.open(pn, d);
        ASSERT_FALSE(r) << bit;
        EXPECT_EQ(r.error(), "packet failed the tamper check");
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 16, d.end() - 16), std::vector<std::uint8_t>(8, 0)) << bit;
        EXPECT_EQ(rx.highest_opened(), 0u);
        EXPECT_EQ(rx.cached_epochs(), (std::vector<std::uint64_t>{0}));
    }
    std::vector<std::uint8_t> shorty(31);
    EXPECT_EQ(rx.open(0, shorty).error(), "packet too short");
}

// Forged packets aimed at an epoch that has not opened yet cost one derivation for that epoch,
// not one each, and a real packet of that epoch still opens with the key they made.
TEST_F(EpochFixture, JunkInANewEpochDerivesItsKeyOnce) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> opened;  // before the junk
        std::vector<std::uint64_t> junk_epochs;
        std::uint64_t real;  // opened after it
    };
    const Case cases[] = {
        {"the next epoch", {0, 1, 2, 3}, {4}, 4},
        {"both unopened epochs of the window, in turn", {1}, {2, 0}, 2},
        {"epochs 0 and 1 before anything opened", {}, {1, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EpochKeys keys{master, Direction::ServerToClient};
        for (std::uint64_t e : c.opened) {
            auto d = sealed(pn_of(e));
            ASSERT_TRUE(keys.open(pn_of(e), d));
        }
        std::uint64_t before = keys.derivations();
        auto cached = keys.cached_epochs();
        for (int i = 0; i < 1000; ++i) {
            std::uint64_t e = c.junk_epochs[static_cast<std::size_t>(i) % c.junk_epochs.size()];
            auto junk = sealed(pn_of(e) + static_cast<std::uint64_t>(i));
            junk[20] ^= 0x01;
            auto r = keys.open(pn_of(e) + static_cast<std::uint64_t>(i), junk);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "packet failed the tamper check");
        }
        EXPECT_EQ(keys.derivations() - before, c.junk_epochs.size());
        EXPECT_EQ(keys.cached_epochs(), cached);
        auto real = sealed(pn_of(c.real));
        ASSERT_TRUE(keys.open(pn_of(c.real), real));
        EXPECT_EQ(keys.highest_opened(), c.real);
        EXPECT_EQ(keys.derivations() - before, c.junk_epochs.size());
    }
}

// Each open hands the context its own expected tag: on a key already in use, a packet whose tag
// or body was changed is refused between good ones, and never checked against an earlier tag.
TEST_F(EpochFixture, CachedKeyChecksEachPacketsOwnTag) {
    ASSERT_EQ(open(pn_of(0)), "ok");
    for (std::size_t at : {std::size_t{20}, std::size_t{39}}) {  // payload byte, last tag byte
        auto good = sealed(pn_of(0) + at);
        auto bad = good;
        bad[at] ^= 0x01;
        auto r = rx.open(pn_of(0) + at, bad);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error(), "packet failed the tamper check");
        auto ok = rx.open(pn_of(0) + at, good);
        ASSERT_TRUE(ok) << at;
        EXPECT_EQ(std::vector<std::uint8_t>(good.begin() + 16, good.end() - 16), std::vector<std::uint8_t>(8, 0x5a));
        // The previous packet's tag does not open another packet.
        auto other = sealed(pn_of(0) + at + 1);
        std::copy(good.end() - 16, good.end(), other.end() - 16);
        EXPECT_FALSE(rx.open(pn_of(0) + at + 1, other)) << at;
    }
    EXPECT_EQ(rx.cached_epochs(), (std::vector<std::uint64_t>{0}));
}

// The keys handed to other threads: the sealing key of a number seals as seal() does, and the
// current key is that of the highest epoch opened, none before any opened.
TEST_F(EpochFixture, KeysForOtherThreadsAreTheEpochsOwn) {
    EXPECT_EQ(rx.current_key(), nullptr);
    ASSERT_EQ(open(pn_of(0)), "ok");
    ASSERT_EQ(open(pn_of(1)), "ok");
    ASSERT_EQ(open(pn_of(0) + 1), "ok");
    ASSERT_NE(rx.current_key(), nullptr);
    const std::uint64_t pn = pn_of(1) + 7;
    std::vector<std::uint8_t> by_seal = sealed(pn);
    std::vector<std::uint8_t> by_copy(by_seal.size(), 0x5a);
    write_packet_header(make_header(pn, 1, PacketType::Data), by_copy);
    PacketKey copy = tx.sealing_key(pn).clone();
    copy.seal(pn, by_copy, kHeaderLen);
    EXPECT_EQ(by_copy, by_seal);
    PacketKey opener = rx.current_key()->clone();
    ASSERT_TRUE(opener.open(pn, by_copy, kHeaderLen));
    // Epoch 0's packets do not open under epoch 1's key.
    auto old = sealed(pn_of(0) + 9);
    EXPECT_FALSE(opener.open(pn_of(0) + 9, old, kHeaderLen));
}

TEST_F(EpochFixture, SenderCacheRotates) {
    sealed(pn_of(0));
    sealed(pn_of(1));
    EXPECT_EQ(tx.cached_epochs(), (std::vector<std::uint64_t>{0, 1}));
    sealed(pn_of(2));
    EXPECT_EQ(tx.cached_epochs(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(Crypto, EmptyPlaintextOpens) {
    PacketKey k = derive_reply_key(kShared);
    std::vector<std::uint8_t> b(32 + 16);
    k.seal(9, b, 32);
    auto n = k.open(9, b, 32);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(k.open(10, b, 32));
}

TEST(Hex, EncodeDecodeAndKeys) {
    std::uint8_t b[] = {0x00, 0x0F, 0xA0};
    EXPECT_EQ(hex_encode(b), "000fa0");
    EXPECT_EQ(hex_decode("0FA0").value(), hex_decode("0fa0").value());
    EXPECT_EQ(hex_decode("0FA0").value(), (std::vector<std::uint8_t>{0x0f, 0xa0}));
    EXPECT_EQ(hex_decode("abc").error().chain_text(), "hex string has an odd length");
    EXPECT_EQ(hex_decode("0g").error().chain_text(), "bad hex digit");
    std::string k64(64, 'a');
    EXPECT_TRUE(key_from_hex(k64));
    EXPECT_EQ(key_from_hex(std::string(63, 'a')).error().chain_text(), "hex string has an odd length");
    EXPECT_EQ(key_from_hex(std::string(62, 'a')).error().chain_text(), "key must be 64 hex digits, got 62");
    for (std::size_t at : {0u, 31u, 63u}) {
        std::string bad = k64;
        bad[at] = 'g';
        EXPECT_EQ(key_from_hex(bad).error().chain_text(), "bad hex digit");
    }
    EXPECT_EQ(key_from_hex(std::string(62, 'a') + "g0").error().chain_text(), "bad hex digit");
}
