/*
 * Checks AES-256 as single blocks, as CBC with and without padding, and as raw rounds over many
 * blocks. Known vectors fix the expected bytes first, and the later tests build on that with round
 * trips, bad input and chosen padding. The CBC calls return the number of bytes produced, and the
 * tests expect 0 for failure. The wiping tests build objects in memory the test owns, so the bytes
 * can still be read after the destructor has run. The substitution test takes its expected values
 * from arithmetic, not from a table.
 */
#include <crypto/aes.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

const auto FIPS_KEY = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const auto CBC_KEY = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto CBC_IV = FromHex("000102030405060708090a0b0c0d0e0f");
// Kept as text because it is decoded for the input and also compared directly with EncodeHex
// output. The 128 digits are 64 bytes, or four blocks.
const char* CBC_PLAIN = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* CBC_CIPHER = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(Aes256, Fips197AppendixC3)
{
    const auto plain = FromHex("00112233445566778899aabbccddeeff");
    unsigned char out[16], back[16];
    // The block classes take the destination first, while the CBC classes below take source,
    // length and then destination.
    Aes256BlockEncryptor(FIPS_KEY.data()).Encrypt(out, plain.data());
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(out, 16)), "8ea2b7ca516745bfeafc49904b496089");
    Aes256BlockDecryptor(FIPS_KEY.data()).Decrypt(back, out);
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(back, 16)), "00112233445566778899aabbccddeeff");
}

TEST(Aes256Cbc, Sp80038aF25AndF26WithoutPadding)
{
    const auto plain = FromHex(CBC_PLAIN), cipher = FromHex(CBC_CIPHER);
    std::vector<uint8_t> out(64);
    // With padding off, 64 bytes in give 64 bytes out. With it on, the same input would give 80.
    const Aes256CbcEncryptor enc(CBC_KEY.data(), CBC_IV.data(), false);
    ASSERT_EQ(enc.Encrypt(plain.data(), 64, out.data()), 64);
    EXPECT_EQ(EncodeHex(out), CBC_CIPHER);
    // The IV is not consumed: a second call gives the same result.
    ASSERT_EQ(enc.Encrypt(plain.data(), 64, out.data()), 64);
    EXPECT_EQ(EncodeHex(out), CBC_CIPHER);

    const Aes256CbcDecryptor dec(CBC_KEY.data(), CBC_IV.data(), false);
    ASSERT_EQ(dec.Decrypt(cipher.data(), 64, out.data()), 64);
    EXPECT_EQ(EncodeHex(out), CBC_PLAIN);
}

TEST(Aes256Cbc, PaddingRoundTripsAndSizes)
{
    const Aes256CbcEncryptor enc(CBC_KEY.data(), CBC_IV.data(), true);
    const Aes256CbcDecryptor dec(CBC_KEY.data(), CBC_IV.data(), true);
    // Padding adds 1 to 16 bytes, so a plaintext that already fills its blocks grows by a whole
    // one: 15 gives 16, but 16 gives 32.
    const struct {
        int plain, cipher;
    } cases[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {64, 80}};
    for (const auto& c : cases) {
        const auto plain = PatternBytes(c.plain, c.plain);
        // Rounds down to whole blocks and adds one: 17 / 16 * 16 + 16 = 32. The back buffer has
        // the ciphertext's size, not the plaintext's, which leaves room for the padding too.
        std::vector<uint8_t> cipher(c.plain / 16 * 16 + 16), back(cipher.size());
        ASSERT_EQ(enc.Encrypt(plain.data(), c.plain, cipher.data()), c.cipher) << c.plain;
        ASSERT_EQ(dec.Decrypt(cipher.data(), c.cipher, back.data()), c.plain) << c.plain;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    }
    // A 16-byte plaintext ends in a whole block of sixteen 0x10 bytes.
    const auto plain = FromHex(CBC_PLAIN);
    std::vector<uint8_t> cipher(32), raw(32);
    ASSERT_EQ(enc.Encrypt(plain.data(), 16, cipher.data()), 32);
    // Decrypting with padding off keeps the last block in the output, where a padded decryptor
    // would check it and leave it out of the length.
    ASSERT_EQ(Aes256CbcDecryptor(CBC_KEY.data(), CBC_IV.data(), false).Decrypt(cipher.data(), 32, raw.data()), 32);
    EXPECT_EQ(EncodeHex(std::span(raw).subspan(16)), "10101010101010101010101010101010");
}

TEST(Aes256Cbc, BadSizesAndArgumentsFail)
{
    const auto data = PatternBytes(48);
    std::vector<uint8_t> out(64);
    const Aes256CbcEncryptor pad(CBC_KEY.data(), CBC_IV.data(), true), nopad(CBC_KEY.data(), CBC_IV.data(), false);
    // Empty input counts as a failure even with padding on, where one block of pure padding would
    // be conceivable.
    EXPECT_EQ(pad.Encrypt(data.data(), 0, out.data()), 0);
    EXPECT_EQ(nopad.Encrypt(data.data(), 20, out.data()), 0);
    EXPECT_EQ(pad.Encrypt(nullptr, 16, out.data()), 0);
    EXPECT_EQ(pad.Encrypt(data.data(), 16, nullptr), 0);
    const Aes256CbcDecryptor dec(CBC_KEY.data(), CBC_IV.data(), true);
    EXPECT_EQ(dec.Decrypt(data.data(), 0, out.data()), 0);
    // Ciphertext has to be whole blocks, so 20 bytes are refused whatever they contain.
    EXPECT_EQ(dec.Decrypt(data.data(), 20, out.data()), 0);
    EXPECT_EQ(dec.Decrypt(nullptr, 16, out.data()), 0);
}

TEST(Aes256Cbc, InvalidPaddingIsRejected)
{
    // Encrypt chosen last blocks without padding, then decrypt them with padding on.
    const Aes256CbcEncryptor raw(CBC_KEY.data(), CBC_IV.data(), false);
    const Aes256CbcDecryptor dec(CBC_KEY.data(), CBC_IV.data(), true);
    // Takes the block by value, so base stays unchanged between cases. with_last(base, 12, 4) sets
    // bytes 12 to 15 to 4, which is valid padding after 12 data bytes.
    auto with_last = [](std::vector<uint8_t> block, size_t from, uint8_t value) {
        for (size_t i = from; i < 16; ++i) block[i] = value;
        return block;
    };
    const auto base = PatternBytes(16, 9);
    // A result of 0 covers two situations: malformed padding, and the well-formed block of sixteen
    // 16s that leaves no data. The return value alone does not tell them apart.
    const struct {
        std::vector<uint8_t> plain;
        int expected;
    } cases[] = {
        {with_last(base, 15, 0), 0},                                  // n = 0
        {with_last(base, 0, 17), 0},                                  // n = 17
        {with_last(base, 15, 0xff), 0},                               // n = 255
        {[&] { auto b = with_last(base, 12, 4); b[12] = 5; return b; }(), 0}, // one padding byte differs
        {with_last(base, 12, 4), 12},
        {with_last(base, 0, 16), 0},                                  // nothing but padding
        {with_last(base, 15, 1), 15},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> cipher(16), out(16);
        ASSERT_EQ(raw.Encrypt(c.plain.data(), 16, cipher.data()), 16);
        EXPECT_EQ(dec.Decrypt(cipher.data(), 16, out.data()), c.expected) << EncodeHex(c.plain);
    }
}

// Constructs a T in a local byte array, destroys it by hand and looks at what is left in the
// array. The array starts zeroed, so bytes that the constructor does not write cannot spoil the
// final check.
template <typename T, typename... Args>
bool WipedOnDestruction(Args&&... args)
{
    alignas(T) unsigned char storage[sizeof(T)] = {};
    T* obj = new (storage) T(std::forward<Args>(args)...);
    // Without this the test would also pass for a T that keeps nothing in its own storage, as the
    // array would be zero throughout.
    const bool had_key = std::any_of(storage, storage + sizeof(T), [](unsigned char b) { return b != 0; });
    obj->~T();
    return had_key && std::all_of(storage, storage + sizeof(T), [](unsigned char b) { return b == 0; });
}

TEST(Aes256, RoundKeysAreWipedOnDestruction)
{
    EXPECT_TRUE(WipedOnDestruction<Aes256BlockEncryptor>(FIPS_KEY.data()));
    EXPECT_TRUE(WipedOnDestruction<Aes256BlockDecryptor>(FIPS_KEY.data()));
    // The CBC objects wipe their round keys and the IV; only the padding flag may stay.
    alignas(Aes256CbcDecryptor) unsigned char storage[sizeof(Aes256CbcDecryptor)] = {};
    // Padding is off here so that a flag left behind is a zero byte. With true, the check for all
    // zeros could fail although the key and IV are gone.
    auto* dec = new (storage) Aes256CbcDecryptor(FIPS_KEY.data(), CBC_IV.data(), false);
    dec->~Aes256CbcDecryptor();
    EXPECT_TRUE(std::all_of(storage, storage + sizeof(storage), [](unsigned char b) { return b == 0; }));
}

/** The S-box from its definition: the inverse in GF(2^8) (x^254; 0 for 0), then the affine map. */
unsigned char DefinitionSbox(unsigned char x)
{
    // Multiplies polynomials over GF(2): shifted copies of a are combined with XOR, so there are
    // no carries. Two 8-bit factors give a product of degree 14 at most.
    auto mul = [](unsigned a, unsigned b) {
        unsigned r = 0;
        for (int i = 0; i < 8; ++i) {
            if ((b >> i) & 1) r ^= a << i;
        }
        // Reduces modulo 0x11b from the top bit down, since each XOR can change lower bits that
        // are still to be examined. For 2 times 0x8d the product is 0x11a, and XOR with 0x11b
        // leaves 1, so the two are inverses.
        for (int k = 14; k >= 8; --k) {
            if ((r >> k) & 1) r ^= 0x11bu << (k - 8);
        }
        return r;
    };
    unsigned inv = 1;
    // For nonzero x, x^255 is 1, which makes x^254 the inverse. Zero stays zero and so ends as
    // 0x63.
    for (int i = 0; i < 254; ++i) inv = mul(inv, x);
    unsigned s = 0x63;
    for (int i = 0; i < 8; ++i) {
        // Each output bit is the XOR of five bits of the inverse, with indexes taken modulo 8. For
        // x = 1 the inverse is 1, bits 0 to 4 come out set (0x1f), and 0x63 ^ 0x1f = 0x7c.
        const unsigned bit = (inv >> i ^ inv >> ((i + 4) % 8) ^ inv >> ((i + 5) % 8) ^ inv >> ((i + 6) % 8) ^ inv >> ((i + 7) % 8)) & 1;
        s ^= bit << i;
    }
    return static_cast<unsigned char>(s);
}

TEST(Aes, SubstitutionMatchesItsDefinitionForEveryByte)
{
    // One round with zero round keys maps a block of sixteen equal bytes v to sixteen S(v) (ShiftRows
    // moves equal bytes); the inverse round maps them back.
    const AesSlicedBlock zero_keys[2] = {};
    std::vector<unsigned char> in(256 * 16), out(in.size()), back(in.size());
    // Block v is filled with the value v, so the 256 blocks cover every byte value, and a mix-up
    // between blocks of the same call would show.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i / 16);
    // The expectation does not depend on whether this round mixes columns: a column of four equal
    // bytes v maps to 2v ^ 3v ^ v ^ v = v.
    AesEncryptBlocks(zero_keys, 1, out.data(), in.data(), 256);
    AesDecryptBlocks(zero_keys, 1, back.data(), out.data(), 256);
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(out[i], DefinitionSbox(in[i])) << "byte " << int(in[i]);
        ASSERT_EQ(back[i], in[i]) << "byte " << int(in[i]);
    }
}

} // namespace
