/*
 * Checks ChaCha20 as a block stream, as a byte stream that can stop anywhere, and as a stream that
 * replaces its own key at intervals. RFC 8439 vectors fix the basic output, and the other tests
 * compare two ways of reaching the same keystream position. The rekeying class is checked against
 * a schedule kept by hand on a plain ChaCha20Stream. Tests in the parameterized suite run for each
 * listed kernel, the others once.
 */
#include <crypto/chacha20.h>

#include "cipher_kernels.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> ByteVec(const std::vector<uint8_t>& v)
{
    std::vector<std::byte> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = std::byte{v[i]};
    return out;
}

// Gives 32 ascending bytes starting at first. The default, 00 to 1f, is the key of the RFC
// examples, and other values give unrelated streams.
std::vector<std::byte> Key(uint8_t first = 0)
{
    std::vector<std::byte> key(32);
    for (size_t i = 0; i < 32; ++i) key[i] = std::byte(first + i);
    return key;
}

using ChaCha20Kernels = CipherKernelTest;

TEST_P(ChaCha20Kernels, Rfc8439BlockFunction)
{
    // Section 2.3.2: nonce 00:00:00:09:00:00:00:4a:00:00:00:00, block counter 1.
    ChaCha20BlockStream block(Key());
    // The 12 nonce bytes are passed as a 32-bit and a 64-bit little-endian number: 00 00 00 09
    // becomes 0x09000000, and 00 00 00 4a 00 00 00 00 becomes 0x4a000000.
    block.Seek({0x09000000, 0x4a000000}, 1);
    std::vector<std::byte> out(64);
    block.Keystream(out);
    EXPECT_EQ(Hex(out), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST_P(ChaCha20Kernels, Rfc8439Encryption)
{
    // Section 2.4.2: nonce 00:00:00:00:00:00:00:4a:00:00:00:00, initial counter 1.
    const auto plain = ByteVec(Bytes(SUNSCREEN));
    const std::string expected =
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6515"
        "2ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e"
        "42874d";
    ChaCha20Stream stream(Key());
    stream.Seek({0, 0x4a000000}, 1);
    std::vector<std::byte> cipher(plain.size());
    stream.Crypt(plain, cipher);
    EXPECT_EQ(Hex(cipher), expected);

    // The same through the block layer: whole blocks, then the tail from a keystream block.
    ChaCha20BlockStream block(Key());
    block.Seek({0, 0x4a000000}, 1);
    // The 114-byte text is extended with zeros to two whole blocks. The last 14 bytes then come
    // out as bare keystream and are left out of the comparison.
    std::vector<std::byte> padded(128);
    std::copy(plain.begin(), plain.end(), padded.begin());
    block.Crypt(padded, padded);
    EXPECT_EQ(Hex(std::span(padded).first(plain.size())), expected);
}

TEST_P(ChaCha20Kernels, CounterWrapCarriesIntoFirstNonceWord)
{
    ChaCha20BlockStream wrapping(Key(7));
    // The first block uses the last counter value and the second wraps to 0, which must raise the
    // first nonce word from 5 to 6 so that keystream is not repeated.
    wrapping.Seek({5, 0x1122334455667788}, 0xFFFFFFFF);
    std::vector<std::byte> two(128);
    wrapping.Keystream(two);

    ChaCha20BlockStream fresh(Key(7));
    fresh.Seek({6, 0x1122334455667788}, 0);
    std::vector<std::byte> one(64);
    fresh.Keystream(one);
    EXPECT_EQ(Hex(std::span(two).subspan(64)), Hex(one));

    // And the counter continues from there: the next block is counter 1 of the carried nonce.
    wrapping.Keystream(std::span(two).first(64));
    // fresh has already drawn its counter 0 block, so both streams are now at counter 1.
    fresh.Keystream(one);
    EXPECT_EQ(Hex(std::span(two).first(64)), Hex(one));
}

TEST_P(ChaCha20Kernels, AnySplitOfCallsDrawsOneContinuousStream)
{
    ChaCha20Stream whole(Key(3));
    std::vector<std::byte> expected(200);
    whole.Keystream(expected);

    // The sizes add up to 200. 1 and 63 complete a block, 64 is a whole one, 5 leaves 59 bytes
    // over, 0 must change nothing, and 67 takes those 59 plus 8 from the next block.
    const size_t splits[] = {1, 63, 64, 5, 0, 67};
    ChaCha20Stream pieces(Key(3));
    std::vector<std::byte> got;
    for (size_t n : splits) {
        std::vector<std::byte> part(n);
        pieces.Keystream(part);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Hex(got), Hex(std::span(expected).first(got.size())));

    // Crypt draws from the same stream, with the same splits (zero input gives the keystream).
    ChaCha20Stream crypt(Key(3));
    std::vector<std::byte> crypted;
    for (size_t n : splits) {
        std::vector<std::byte> part(n);
        crypt.Crypt(part, part);
        crypted.insert(crypted.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Hex(crypted), Hex(got));
}

TEST(ChaCha20, SeekAndSetKeyDiscardBufferedKeystream)
{
    ChaCha20Stream stream(Key(9));
    std::vector<std::byte> first(10), again(10);
    stream.Keystream(first);
    // Ten bytes leave 54 of the first block unused. If they survived the seek, the next call would
    // return bytes 10 to 19 of the stream.
    stream.Seek({0, 0}, 0);
    stream.Keystream(again);
    EXPECT_EQ(Hex(first), Hex(again));

    // Moves the stream off its start, so that SetKey has a position to reset even though the key
    // is the same.
    stream.Keystream(again);
    stream.SetKey(Key(9));
    stream.Keystream(again);
    EXPECT_EQ(Hex(first), Hex(again));
}

TEST(ForwardSecureChaCha20, RekeysFromKeystreamAndMovesNonceEachInterval)
{
    for (uint32_t interval : {1u, 3u}) {
        ForwardSecureChaCha20 fs(Key(1), interval);
        // The same schedule by hand on a plain stream.
        auto reference = std::make_unique<ChaCha20Stream>(Key(1));
        uint64_t rekeys = 0;
        for (size_t msg = 0; msg < 10; ++msg) {
            const auto plain = ByteVec(PatternBytes(3 + 17 * msg, static_cast<uint32_t>(msg)));
            std::vector<std::byte> got(plain.size()), expected(plain.size());
            fs.Crypt(plain, got);
            reference->Crypt(plain, expected);
            EXPECT_EQ(Hex(got), Hex(expected)) << "interval " << interval << " message " << msg;
            // The 32 bytes directly after the last message become the next key, without skipping
            // to a block boundary. With interval 3 this happens after messages 2, 5 and 8.
            if ((msg + 1) % interval == 0) {
                std::vector<std::byte> key(32);
                reference->Keystream(key);
                reference = std::make_unique<ChaCha20Stream>(key);
                // Incremented before use, so the first replacement key runs under nonce {0, 1},
                // while the initial key ran under the default one.
                reference->Seek({0, ++rekeys}, 0);
            }
        }
    }
}

TEST(ForwardSecureChaCha20, DecryptingTheSameSequenceRestoresIt)
{
    // Encryption and decryption are the same XOR, so one class serves both ends. They stay in step
    // only if both process the same message lengths in the same order, since the key changes after
    // each message here.
    ForwardSecureChaCha20 sender(Key(2), 1), receiver(Key(2), 1);
    for (size_t msg = 0; msg < 5; ++msg) {
        const auto plain = ByteVec(PatternBytes(3, static_cast<uint32_t>(msg)));
        std::vector<std::byte> cipher(3), back(3);
        sender.Crypt(plain, cipher);
        receiver.Crypt(cipher, back);
        EXPECT_EQ(Hex(back), Hex(plain));
    }
}

TEST_P(ChaCha20Kernels, ForwardSecureStreamMatchesAPlainOneAcrossItsKeystreamBuffer)
{
    // Runs of frame-length fields that cross the drawn keystream batches and the key changes at every offset,
    // and messages longer than a batch (taken straight from the kernel), against the schedule by hand.
    struct Case {
        uint32_t interval;
        std::vector<size_t> lengths; // repeated until `messages` are sent
        size_t messages;
    };
    // With interval 224, 8-byte messages put the key draw at byte 1792, on a block boundary, and
    // 3-byte ones at byte 672, in the middle of a block. In the third case the key changes right
    // after an empty message, which still counts towards the interval.
    const Case cases[] = {
        {224, {8}, 1000},
        {224, {3}, 700},
        {5, {8, 3, 1, 64, 0}, 300},
        {7, {1000, 1024, 1030, 2048, 2100, 5}, 40},
        {2, {4095, 17}, 12},
    };
    for (const Case& c : cases) {
        ForwardSecureChaCha20 fs(Key(3), c.interval);
        auto reference = std::make_unique<ChaCha20Stream>(Key(3));
        uint64_t rekeys = 0;
        for (size_t msg = 0; msg < c.messages; ++msg) {
            // Six lengths against an interval of 7 shift the pattern each time, so the key changes
            // after messages of different sizes.
            const size_t len = c.lengths[msg % c.lengths.size()];
            const auto plain = ByteVec(PatternBytes(len, static_cast<uint32_t>(msg)));
            std::vector<std::byte> got(len), expected(len);
            fs.Crypt(plain, got);
            reference->Crypt(plain, expected);
            // Stops at the first difference, because a wrong position or key would make the later
            // messages differ as well.
            ASSERT_EQ(Hex(got), Hex(expected)) << m_description << " interval " << c.interval << " message " << msg;
            if ((msg + 1) % c.interval == 0) {
                std::vector<std::byte> key(32);
                reference->Keystream(key);
                reference = std::make_unique<ChaCha20Stream>(key);
                reference->Seek({0, ++rekeys}, 0);
            }
        }
    }
}

// The TEST_P bodies above run through this instantiation, once for each entry of the kernel list.
INSTANTIATE_TEST_SUITE_P(AllKernels, ChaCha20Kernels, ::testing::ValuesIn(CIPHER_KERNEL_CHOICES), CipherKernelName);

} // namespace
