// Every accelerated ChaCha20 and Poly1305 kernel against the portable code, on random keys, nonces,
// counters (also next to the counter's wrap) and lengths.

#include <crypto/chacha20.h>
#include <crypto/chacha20_kernels.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include "cipher_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

using CipherKernelEquivalence = CipherKernelTest;

// Keeps the low eight bits of one 64-bit draw per byte. With the fixed seeds used by the callers,
// a failure at some length comes back with the same data, as long as the order of the draws is not
// changed.
std::vector<std::byte> RandomBytes(std::mt19937_64& rng, size_t n)
{
    std::vector<std::byte> out(n);
    for (auto& b : out) b = std::byte(rng());
    return out;
}

/** Encrypts `plain` from the given position and then draws one more partial block, so that both the
 *  output and the position reached are compared. */
std::vector<std::byte> StreamCrypt(std::span<const std::byte> key, ChaCha20Nonce nonce, uint32_t counter,
                                   std::span<const std::byte> plain)
{
    // Selection is global, so callers pick the kernel first and the stream is then built and used
    // entirely under that choice.
    ChaCha20Stream stream(key);
    stream.Seek(nonce, counter);
    // The 17 extra bytes continue where Crypt stopped. After 60 bytes they cover stream bytes 60
    // to 76, the last four of block 0 and the start of block 1, so a wrong leftover or block
    // counter shows up even when the ciphertext is right.
    std::vector<std::byte> out(plain.size() + 17);
    stream.Crypt(plain, std::span(out).first(plain.size()));
    stream.Keystream(std::span(out).subspan(plain.size()));
    return out;
}

TEST_P(CipherKernelEquivalence, ChaCha20MatchesThePortableCodeAtEveryLength)
{
    std::mt19937_64 rng(11);
    for (size_t len = 0; len <= 4096; ++len) {
        const auto key = RandomBytes(rng, 32), plain = RandomBytes(rng, len);
        // Elements in braces are evaluated left to right, so the two draws land in the same fields
        // with every compiler.
        const ChaCha20Nonce nonce{static_cast<uint32_t>(rng()), rng()};
        // Every tenth length starts just below the wrap of the block counter.
        const uint32_t counter = len % 10 == 0 ? static_cast<uint32_t>(0xFFFFFFFF - rng() % 12) : static_cast<uint32_t>(rng());
        // The counters near the wrap lie between 0xFFFFFFF4 and 0xFFFFFFFF, leaving 1 to 12 blocks
        // before it. A length of 1000 needs 16 blocks and therefore crosses it.
        SelectChaCha20Implementation(CHACHA20_ACCEL_NONE);
        const auto expected = StreamCrypt(key, nonce, counter, plain);
        // SetUp had already chosen this kernel, but the portable run above replaced it, so it has
        // to be selected again for each length.
        SelectChaCha20Implementation(GetParam().chacha20);
        ASSERT_EQ(StreamCrypt(key, nonce, counter, plain), expected) << m_description << " length " << len;
    }
}

TEST_P(CipherKernelEquivalence, ChaCha20KernelsMatchOnWholeBlocksInPlaceAndAsKeystream)
{
    std::mt19937_64 rng(12);
    // Small counts and those around 4, 8 and 16 meet the change from wide batches to leftover
    // blocks; 16384 blocks are one mebibyte.
    for (size_t blocks : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{8}, size_t{12}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{16384}}) {
        // The starting counter fixes where the wrap falls: 0xFFFFFFF0 has 16 blocks left, so 16
        // blocks end exactly on it and 17 cross it, while 0xFFFFFFFD has three left and wraps
        // within a run of four.
        for (const uint32_t counter : {0u, 0xFFFFFFF0u, 0xFFFFFFF1u, 0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFDu}) {
            uint32_t input[12];
            for (int i = 0; i < 8; ++i) input[i] = static_cast<uint32_t>(rng());
            input[8] = counter;
            input[9] = 0xFFFFFFFF; // the carry out of the counter wraps this word too
            input[10] = static_cast<uint32_t>(rng());
            input[11] = static_cast<uint32_t>(rng());
            // The kernels advance the state they are given, so each side works on its own copy.
            // The copies are compared afterwards, because a kernel may produce the right bytes and
            // still leave a wrong counter for the next call.
            uint32_t ref_input[12], got_input[12];
            std::copy(input, input + 12, ref_input);
            std::copy(input, input + 12, got_input);
            const auto data = RandomBytes(rng, 64 * blocks);
            // The spare byte lets the output start at offset 1. Byte 0 then stays zero in both
            // buffers, and a write before the start of the output makes the comparison fail.
            std::vector<unsigned char> ref(64 * blocks + 1), got(64 * blocks + 1);
            const auto* in = reinterpret_cast<const unsigned char*>(data.data());
            chacha20::CryptGeneric(ref_input, in, ref.data() + 1, blocks);
            // Selection decides what g_chacha20_crypt runs, so it comes before the calls. The
            // reference names CryptGeneric directly and does not depend on it.
            SelectChaCha20Implementation(GetParam().chacha20);
            // Odd output address; in place.
            std::copy(in, in + 64 * blocks, got.begin() + 1);
            // Source and destination are the same memory, so a kernel has to load its input before
            // it stores over it.
            g_chacha20_crypt(got_input, got.data() + 1, got.data() + 1, blocks);
            ASSERT_EQ(got, ref) << m_description << " blocks " << blocks << " counter " << counter;
            ASSERT_TRUE(std::equal(ref_input, ref_input + 12, got_input));
            // Keystream alone.
            std::copy(input, input + 12, ref_input);
            // Both states were advanced by the first run and must start again from the same input.
            std::copy(input, input + 12, got_input);
            chacha20::CryptGeneric(ref_input, nullptr, ref.data(), blocks);
            // A null input asks for the bare keystream. The output now starts at offset 0, so the
            // last byte of both buffers keeps its equal value from the first run, and a write past
            // the end is noticed.
            g_chacha20_crypt(got_input, nullptr, got.data(), blocks);
            ASSERT_EQ(got, ref) << m_description << " keystream, blocks " << blocks;
            ASSERT_TRUE(std::equal(ref_input, ref_input + 12, got_input));
        }
    }
}

// Computes a tag in one Update when piece is 0, otherwise in steps of that size. Zero needs its
// own branch, since a loop advancing by 0 would not end.
std::vector<std::byte> Tag(std::span<const std::byte> key, std::span<const std::byte> msg, size_t piece)
{
    Poly1305 poly(key);
    if (piece == 0) {
        poly.Update(msg);
    } else {
        for (size_t i = 0; i < msg.size(); i += piece) poly.Update(msg.subspan(i, std::min(piece, msg.size() - i)));
    }
    std::vector<std::byte> tag(Poly1305::TAGLEN);
    poly.Finalize(tag);
    return tag;
}

TEST_P(CipherKernelEquivalence, Poly1305MatchesThePortableCodeAtEveryLength)
{
    std::mt19937_64 rng(13);
    const std::vector<std::byte> ones(4096 + 1, std::byte{0xff});
    for (size_t len = 0; len <= 4096; ++len) {
        // Random keys and messages, and every fifth time the all-ones key and message, which keep the
        // accumulator's limbs at their largest.
        const bool extreme = len % 5 == 0;
        const auto key = extreme ? std::vector<std::byte>(32, std::byte{0xff}) : RandomBytes(rng, 32);
        const auto msg = extreme ? std::vector<std::byte>(ones.begin(), ones.begin() + len) : RandomBytes(rng, len);
        // The piece is drawn once and used for both implementations, so they see identical splits:
        // the whole message when the length is a multiple of 3, otherwise steps of 1 to 40 bytes
        // that leave partial blocks between calls.
        const size_t piece = len % 3 == 0 ? 0 : 1 + rng() % 40;
        SelectPoly1305Implementation(POLY1305_ACCEL_NONE);
        const auto expected = Tag(key, msg, piece);
        SelectPoly1305Implementation(GetParam().poly1305);
        ASSERT_EQ(Tag(key, msg, piece), expected) << m_description << " length " << len;
    }
}

TEST_P(CipherKernelEquivalence, Poly1305MatchesThePortableCodeOnOneMebibyteInUnevenPieces)
{
    std::mt19937_64 rng(15);
    // The five bytes beyond 2^20 leave a partial block at the end of the message.
    const auto msg = RandomBytes(rng, (1 << 20) + 5);
    for (const bool extreme : {false, true}) {
        const auto key = extreme ? std::vector<std::byte>(32, std::byte{0xff}) : RandomBytes(rng, 32);
        const auto data = extreme ? std::vector<std::byte>(msg.size(), std::byte{0xff}) : msg;
        // 1000 is 62 blocks and 8 bytes, so every second piece starts in the middle of a block.
        // 70001 is 4375 blocks and one byte, so the alignment moves on by one byte per piece.
        for (const size_t piece : {size_t{0}, size_t{1000}, size_t{70001}}) {
            SelectPoly1305Implementation(POLY1305_ACCEL_NONE);
            const auto expected = Tag(key, data, piece);
            SelectPoly1305Implementation(GetParam().poly1305);
            ASSERT_EQ(Tag(key, data, piece), expected) << m_description << " piece " << piece;
        }
    }
}

/** RFC 8439 section 2.8 built from the stream and the authenticator directly. */
std::vector<std::byte> SealByConstruction(std::span<const std::byte> key, std::span<const std::byte> plain,
                                          std::span<const std::byte> aad, ChaCha20Nonce nonce)
{
    ChaCha20Stream stream(key);
    stream.Seek(nonce, 0);
    std::vector<std::byte> block0(64), out(plain.size() + 16);
    // The authenticator needs just 32 bytes of block 0, but all 64 are drawn so that the stream
    // stands at block 1 when the plaintext is encrypted.
    stream.Keystream(block0);
    stream.Crypt(plain, std::span(out).first(plain.size()));
    std::vector<std::byte> mac_data(aad.begin(), aad.end());
    // Rounds up to a multiple of 16 and fills with zeros: 13 bytes become 16, while 0 and 16 stay
    // as they are, so no padding block is added to aligned data.
    mac_data.resize((mac_data.size() + 15) / 16 * 16);
    mac_data.insert(mac_data.end(), out.begin(), out.begin() + plain.size());
    // The associated data already ends on a multiple of 16, so rounding the total pads the
    // ciphertext alone.
    mac_data.resize((mac_data.size() + 15) / 16 * 16);
    for (const uint64_t n : {uint64_t{aad.size()}, uint64_t{plain.size()}}) {
        // Appends the length as eight bytes, lowest first: 300 is 0x012c and gives 2c 01 and six
        // zeros. The lengths are those before padding, associated data first.
        for (int i = 0; i < 8; ++i) mac_data.push_back(std::byte(n >> (8 * i)));
    }
    Poly1305 poly{std::span(block0).first(32)};
    poly.Update(mac_data).Finalize(std::span(out).last(16));
    return out;
}

TEST_P(CipherKernelEquivalence, AeadFollowsItsConstructionAtEveryShortLength)
{
    std::mt19937_64 rng(16);
    // One selection serves the whole test, because the reference runs on the same kernels. What is
    // compared is how the AEAD puts them together, not the kernels themselves.
    SelectChaCha20Implementation(GetParam().chacha20);
    SelectPoly1305Implementation(GetParam().poly1305);
    for (size_t len = 0; len <= 600; ++len) {
        const auto key = RandomBytes(rng, 32), plain = RandomBytes(rng, len), aad = RandomBytes(rng, len % 19);
        const ChaCha20Nonce nonce{static_cast<uint32_t>(rng()), rng()};
        // The test for zero avoids a modulo by zero. For other lengths the split stays below len,
        // so the second part has at least one byte.
        const size_t split = len ? rng() % len : 0;
        ChaCha20Poly1305Aead aead(key);
        std::vector<std::byte> sealed(len + 16);
        aead.Encrypt(std::span(plain).first(split), std::span(plain).subspan(split), aad, nonce, sealed);
        ASSERT_EQ(sealed, SealByConstruction(key, plain, aad, nonce)) << m_description << " length " << len;
        std::vector<std::byte> back(len);
        ASSERT_TRUE(aead.Decrypt(sealed, aad, nonce, std::span(back).first(split), std::span(back).subspan(split)));
        ASSERT_EQ(back, plain);
        // A rejected message leaves both parts as they were.
        sealed[rng() % sealed.size()] ^= std::byte{0x20};
        std::fill(back.begin(), back.end(), std::byte{0xa5});
        ASSERT_FALSE(aead.Decrypt(sealed, aad, nonce, std::span(back).first(split), std::span(back).subspan(split)));
        ASSERT_EQ(back, std::vector<std::byte>(len, std::byte{0xa5})) << m_description << " length " << len;
    }
}

TEST_P(CipherKernelEquivalence, AeadMatchesThePortableCodeAtEveryLength)
{
    // Every length to four kilobytes, so that the fused paths meet every split of a message into whole batches of
    // eight blocks, pieces of them and the two plaintext parts; decryption of each result too.
    std::mt19937_64 rng(17);
    for (size_t len = 0; len <= 4096; ++len) {
        const auto key = RandomBytes(rng, 32), plain = RandomBytes(rng, len), aad = RandomBytes(rng, rng() % 40);
        const ChaCha20Nonce nonce{static_cast<uint32_t>(rng()), rng()};
        // Unlike a draw modulo len, this can also give len itself, which leaves the second part
        // empty.
        const size_t split = len ? rng() % (len + 1) : 0;
        std::vector<std::byte> expected(len + 16), got(len + 16);
        SelectChaCha20Implementation(CHACHA20_ACCEL_NONE);
        SelectPoly1305Implementation(POLY1305_ACCEL_NONE);
        ChaCha20Poly1305Aead(key).Encrypt(std::span(plain).first(split), std::span(plain).subspan(split), aad, nonce,
                                          expected);
        SelectChaCha20Implementation(GetParam().chacha20);
        SelectPoly1305Implementation(GetParam().poly1305);
        // A new object is built after the switch, so its key setup as well as its sealing runs
        // under the kernels being tested.
        ChaCha20Poly1305Aead aead(key);
        aead.Encrypt(std::span(plain).first(split), std::span(plain).subspan(split), aad, nonce, got);
        ASSERT_EQ(got, expected) << m_description << " length " << len << " split " << split;
        std::vector<std::byte> back(len);
        ASSERT_TRUE(aead.Decrypt(got, aad, nonce, std::span(back).first(split), std::span(back).subspan(split)));
        ASSERT_EQ(back, plain) << m_description << " length " << len;
    }
}

TEST_P(CipherKernelEquivalence, AeadOpensWithoutAssociatedDataAtEveryShortLength)
{
    // The transport's frames carry no associated data, and a short opening then runs the tag beside the keystream's
    // rounds: every length up to seven blocks, each message sealed by the portable code, opened, and refused once
    // one bit of it or of its tag is changed, its plaintext buffers left as they were.
    std::mt19937_64 rng(18);
    for (size_t len = 0; len <= 448; ++len) {
        const auto key = RandomBytes(rng, 32), plain = RandomBytes(rng, len);
        const ChaCha20Nonce nonce{static_cast<uint32_t>(rng()), rng()};
        const size_t split = len ? rng() % (len + 1) : 0;
        std::vector<std::byte> sealed(len + 16);
        SelectChaCha20Implementation(CHACHA20_ACCEL_NONE);
        SelectPoly1305Implementation(POLY1305_ACCEL_NONE);
        // Sealed as a single part but opened in two below, so the position of the split must not
        // influence the result.
        ChaCha20Poly1305Aead(key).Encrypt(plain, {}, {}, nonce, sealed);
        SelectChaCha20Implementation(GetParam().chacha20);
        SelectPoly1305Implementation(GetParam().poly1305);
        ChaCha20Poly1305Aead aead(key);
        std::vector<std::byte> back(len);
        ASSERT_TRUE(aead.Decrypt(sealed, {}, nonce, std::span(back).first(split), std::span(back).subspan(split)))
            << m_description << " length " << len;
        ASSERT_EQ(back, plain) << m_description << " length " << len;
        // Flips exactly one bit. The buffer holds at least the 16 tag bytes, so the modulo is
        // valid at length 0 too, where the change can fall in the tag alone.
        sealed[rng() % sealed.size()] ^= std::byte{uint8_t(1u << (rng() % 8))};
        std::fill(back.begin(), back.end(), std::byte{0x5a});
        ASSERT_FALSE(aead.Decrypt(sealed, {}, nonce, std::span(back).first(split), std::span(back).subspan(split)))
            << m_description << " length " << len;
        ASSERT_EQ(back, std::vector<std::byte>(len, std::byte{0x5a})) << m_description << " length " << len;
    }
}

TEST_P(CipherKernelEquivalence, AeadOfOneMebibyteMatchesThePortableCode)
{
    std::mt19937_64 rng(14);
    const auto key = RandomBytes(rng, 32), plain = RandomBytes(rng, 1 << 20), aad = RandomBytes(rng, 13);
    const ChaCha20Nonce nonce{static_cast<uint32_t>(rng()), rng()};
    std::vector<std::byte> expected(plain.size() + 16), got(plain.size() + 16);
    SelectChaCha20Implementation(CHACHA20_ACCEL_NONE);
    SelectPoly1305Implementation(POLY1305_ACCEL_NONE);
    // A first part of one byte makes the second start at keystream offset 1, so nearly the whole
    // mebibyte lies off the 64-byte block grid.
    ChaCha20Poly1305Aead(key).Encrypt(std::span(plain).first(1), std::span(plain).subspan(1), aad, nonce, expected);
    SelectChaCha20Implementation(GetParam().chacha20);
    SelectPoly1305Implementation(GetParam().poly1305);
    ChaCha20Poly1305Aead aead(key);
    aead.Encrypt(std::span(plain).first(1), std::span(plain).subspan(1), aad, nonce, got);
    ASSERT_EQ(got, expected) << m_description;
    std::vector<std::byte> back1(1), back2(plain.size() - 1);
    ASSERT_TRUE(aead.Decrypt(got, aad, nonce, back1, back2));
    EXPECT_EQ(back1[0], plain[0]);
    EXPECT_TRUE(std::equal(back2.begin(), back2.end(), plain.begin() + 1));
}

// The portable choice is part of the list, so one round compares the portable code with itself and
// checks the tests' own logic.
INSTANTIATE_TEST_SUITE_P(AllKernels, CipherKernelEquivalence, ::testing::ValuesIn(CIPHER_KERNEL_CHOICES),
                         CipherKernelName);

} // namespace
