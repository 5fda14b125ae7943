/*
 * Checks the Poly1305 authenticator, the one-shot AEAD and the rekeying AEAD against fixed
 * vectors, against each other and on altered input. The two parameterised suites run once per
 * kernel choice, the fixture selecting kernels before the body and restoring the portable ones
 * afterwards; the plain TEST cases select nothing themselves. Test data starts as uint8_t vectors
 * and passes through B into the std::byte spans the ciphers take. Sealed output is the ciphertext
 * followed by a 16-byte tag, and the buffer sizes below depend on that layout.
 */
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include "cipher_kernels.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> B(const std::vector<uint8_t>& v)
{
    std::vector<std::byte> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = std::byte{v[i]};
    return out;
}

// The vector made by B(key) is destroyed at the end of the declaration of poly, so the constructor
// has to take what it needs from the key instead of keeping a view of it.
std::string PolyTag(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg)
{
    Poly1305 poly(B(key));
    std::vector<std::byte> tag(Poly1305::TAGLEN);
    poly.Update(B(msg)).Finalize(tag);
    return Hex(tag);
}

using Poly1305Kernels = CipherKernelTest;

TEST_P(Poly1305Kernels, Rfc8439Vectors)
{
    const struct {
        const char* key;
        std::vector<uint8_t> msg;
        const char* tag;
    } cases[] = {
        // Section 2.5.2.
        {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", Bytes("Cryptographic Forum Research Group"),
         "a8061dc1305136c6c22b8baf0c0127a9"},
        // Appendix A.3 #5 and #6: h reaching p, and s wrapping modulo 2^128.
        {"0200000000000000000000000000000000000000000000000000000000000000", std::vector<uint8_t>(16, 0xff),
         "03000000000000000000000000000000"},
        {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff", FromHex("02000000000000000000000000000000"),
         "03000000000000000000000000000000"},
        // The largest clamped r and s, with a partial last block.
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", std::vector<uint8_t>(100, 0xff),
         "b99c030d7ce939bb6607393e68656f22"},
    };
    for (const auto& c : cases) EXPECT_EQ(PolyTag(FromHex(c.key), c.msg), c.tag) << c.key;
}

TEST_P(Poly1305Kernels, SplitUpdatesGiveTheSameTag)
{
    const auto key = PatternBytes(32, 1), msg = PatternBytes(100, 2);
    const std::string whole = PolyTag(key, msg);
    // The sizes sit around the 16-byte block: 1 fills a block byte by byte, 16 stays aligned, 15,
    // 17 and 33 drift across block boundaries. The last piece is shortened to what is left, so 33
    // cuts the 100 bytes into 33, 33, 33 and 1.
    for (size_t piece : {1, 15, 16, 17, 33}) {
        Poly1305 poly(B(key));
        const auto m = B(msg);
        for (size_t pos = 0; pos < m.size(); pos += piece) poly.Update(std::span(m).subspan(pos, std::min(piece, m.size() - pos)));
        std::vector<std::byte> tag(16);
        poly.Finalize(tag);
        EXPECT_EQ(Hex(tag), whole) << piece;
    }
}

std::vector<std::byte> Seal(ChaCha20Poly1305Aead& aead, const std::vector<std::byte>& p1, const std::vector<std::byte>& p2,
                            const std::vector<std::byte>& aad, ChaCha20Nonce nonce)
{
    // Encrypt insists on an output of exactly both parts plus EXPANSION, so the buffer is sized
    // here and not grown later.
    std::vector<std::byte> cipher(p1.size() + p2.size() + ChaCha20Poly1305Aead::EXPANSION);
    aead.Encrypt(p1, p2, aad, nonce, cipher);
    return cipher;
}

using ChaCha20Poly1305Kernels = CipherKernelTest;

TEST_P(ChaCha20Poly1305Kernels, Rfc8439Section282)
{
    std::vector<uint8_t> key;
    for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<uint8_t>(i));
    ChaCha20Poly1305Aead aead(B(key));
    const auto plain = B(Bytes(SUNSCREEN)), aad = B(FromHex("50515253c0c1c2c3c4c5c6c7"));
    // Nonce 07:00:00:00:40:41:42:43:44:45:46:47.
    const ChaCha20Nonce nonce{7, 0x4746454443424140};
    // The nonce fields are serialised little-endian: 7 becomes 07 00 00 00, and the 64-bit half is
    // written with its bytes reversed so that it comes out as 40 41 up to 47.
    const auto sealed = Seal(aead, plain, {}, aad, nonce);
    EXPECT_EQ(Hex(sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
              "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
              "c64b61161ae10b594f09e26a7e902ecbd0600691");

    // Any split of the plaintext seals to the same bytes, and any split decrypts it.
    for (size_t split : {size_t{0}, size_t{1}, size_t{64}, plain.size()}) {
        // Splits 0 and plain.size() leave one part empty, 1 puts the seam inside the first 64-byte
        // keystream block, and 64 puts it exactly between two blocks.
        const std::vector<std::byte> p1(plain.begin(), plain.begin() + split), p2(plain.begin() + split, plain.end());
        EXPECT_EQ(Hex(Seal(aead, p1, p2, aad, nonce)), Hex(sealed)) << split;
        std::vector<std::byte> o1(split), o2(plain.size() - split);
        ASSERT_TRUE(aead.Decrypt(sealed, aad, nonce, o1, o2));
        EXPECT_EQ(Hex(o1) + Hex(o2), Hex(plain));
    }
}

TEST(ChaCha20Poly1305Aead, EmptyMessageSealsToTheTagAlone)
{
    ChaCha20Poly1305Aead aead(B(PatternBytes(32)));
    const auto key = B(FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    // The key for the expected tag arrives through SetKey and not the constructor, so this also
    // checks that replacing a key takes effect.
    aead.SetKey(key);
    const auto sealed = Seal(aead, {}, {}, {}, {0, 0});
    EXPECT_EQ(Hex(sealed), "10324f800a160bd9a1794255be7ec29d");
    std::vector<std::byte> none;
    EXPECT_TRUE(aead.Decrypt(sealed, {}, {0, 0}, none, none));
}

TEST(ChaCha20Poly1305Aead, AnyFlippedBitIsRejectedAndWritesNothing)
{
    ChaCha20Poly1305Aead aead(B(PatternBytes(32, 4)));
    const auto plain = B(PatternBytes(40, 5)), aad = B(PatternBytes(7, 6));
    const ChaCha20Nonce nonce{1, 2};
    const auto sealed = Seal(aead, plain, {}, aad, nonce);
    // 40 + 16 sealed bytes are 448 bits, so 64 positions are tried. A step of 7 is shorter than a
    // byte and shares no factor with 8, so each byte of ciphertext and tag is hit and the bit
    // position within the byte keeps changing.
    for (size_t bit = 0; bit < sealed.size() * 8; bit += 7) {
        auto bad = sealed;
        bad[bit / 8] ^= std::byte(1 << (bit % 8));
        // The 0x5a filling tells an untouched buffer from one that was written or zeroed before
        // the tag was rejected.
        std::vector<std::byte> out(plain.size(), std::byte{0x5a}), none;
        EXPECT_FALSE(aead.Decrypt(bad, aad, nonce, out, none)) << bit;
        EXPECT_EQ(out, std::vector<std::byte>(plain.size(), std::byte{0x5a}));
    }
    for (size_t bit = 0; bit < aad.size() * 8; ++bit) {
        auto bad_aad = aad;
        bad_aad[bit / 8] ^= std::byte(1 << (bit % 8));
        std::vector<std::byte> out(plain.size()), none;
        EXPECT_FALSE(aead.Decrypt(sealed, bad_aad, nonce, out, none)) << bit;
    }
    std::vector<std::byte> out(plain.size()), none;
    EXPECT_FALSE(aead.Decrypt(sealed, aad, {1, 3}, out, none));
}

TEST(ForwardSecureAead, NoncesFollowPacketAndRekeyCounters)
{
    const auto key = B(PatternBytes(32, 8));
    const uint32_t interval = 224;
    ForwardSecureAead fs(key, interval);
    ChaCha20Poly1305Aead reference(key);
    const auto plain = B(PatternBytes(5, 9));
    // The bound is inclusive on purpose: packets 0 to 223 use the first key with nonce (packet,
    // 0), and packet 224 is the first one after the rekey.
    for (uint32_t packet = 0; packet <= interval; ++packet) {
        std::vector<std::byte> got(plain.size() + 16);
        fs.Encrypt(std::span(plain).first(1), std::span(plain).subspan(1), {}, got);
        if (packet == interval) {
            // The second key is block 1 of the keystream of nonce (0xFFFFFFFF, 0); its first packet is (0, 1).
            std::vector<std::byte> block(64);
            // The next key comes from the keystream of the current one, so this must run before
            // SetKey replaces it.
            reference.Keystream({0xFFFFFFFF, 0}, block);
            reference.SetKey(std::span(block).first(32));
            EXPECT_EQ(Hex(got), Hex(Seal(reference, plain, {}, {}, {0, 1})));
        } else {
            EXPECT_EQ(Hex(got), Hex(Seal(reference, plain, {}, {}, {packet, 0}))) << packet;
        }
    }
}

TEST(ForwardSecureAead, ReceiverMovesOnEvenAfterAForgedPacket)
{
    const auto key = B(PatternBytes(32, 10));
    // With an interval of 1 the key changes after each packet, so c1 opens only if the receiver
    // has already stepped past packet 0, whose forgery it refused.
    ForwardSecureAead sender(key, 1), receiver(key, 1);
    const auto plain = B(PatternBytes(20, 11));
    std::vector<std::byte> c0(36), c1(36), out(20), none;
    sender.Encrypt(plain, {}, {}, c0);
    sender.Encrypt(plain, {}, {}, c1);
    EXPECT_NE(Hex(c0), Hex(c1)); // a new key (and nonce) for every packet
    auto forged = c0;
    forged[0] ^= std::byte{1};
    EXPECT_FALSE(receiver.Decrypt(forged, {}, out, none));
    ASSERT_TRUE(receiver.Decrypt(c1, {}, out, none));
    EXPECT_EQ(Hex(out), Hex(plain));
}

TEST(ChaCha20Poly1305AeadDeathTest, WrongSizesAreProgrammingErrors)
{
    const auto key = B(PatternBytes(32));
    ChaCha20Poly1305Aead aead(key);
    // A cipher buffer of 19 bytes is one short of the 4 + 16 needed.
    std::vector<std::byte> plain(4), cipher(4 + 15);
    // The expected text is a regular expression matched against the failed assertion's message,
    // hence the escaped brackets and plus signs. Renaming a variable in those assertions breaks
    // the match.
    EXPECT_DEATH(aead.Encrypt(plain, {}, {}, {0, 0}, cipher), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(ChaCha20Poly1305Aead(std::span(key).first(31)), "key.size\\(\\) == KEYLEN");
    Poly1305 poly(key);
    std::vector<std::byte> tag(15);
    EXPECT_DEATH(poly.Finalize(tag), "out.size\\(\\) == TAGLEN");
}

// Both suites are aliases of one fixture but are registered under their own names, so each needs
// its own instantiation to run.
INSTANTIATE_TEST_SUITE_P(AllKernels, Poly1305Kernels, ::testing::ValuesIn(CIPHER_KERNEL_CHOICES), CipherKernelName);
INSTANTIATE_TEST_SUITE_P(AllKernels, ChaCha20Poly1305Kernels, ::testing::ValuesIn(CIPHER_KERNEL_CHOICES),
                         CipherKernelName);

} // namespace
