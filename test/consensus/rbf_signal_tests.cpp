/*
 * Checks that one input sequence at or below 0xfffffffd makes a transaction replaceable, in its
 * mutable and its immutable form alike, and that the double SHA-256 helper agrees both with Hash
 * and with a fixed digest.
 */
#include <crypto/hex_base.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <util/rbf.h>

#include <gtest/gtest.h>

#include <vector>

TEST(ReplaceabilitySignal, AnyInputAtOrBelowFfffffffdSignals)
{
    struct Case {
        std::vector<uint32_t> sequences;
        bool signals;
    };
    // One low sequence is enough wherever it stands: {0xffffffff, 0xfffffffd} signals through its
    // second input. With no inputs there is nothing to signal.
    const Case cases[] = {
        {{}, false},
        {{0xffffffff}, false},
        {{0xfffffffe, 0xffffffff}, false},
        {{0xffffffff, 0xfffffffd}, true},
        {{0}, true},
    };
    for (const auto& c : cases) {
        CMutableTransaction tx;
        for (uint32_t seq : c.sequences) {
            CTxIn in;
            in.nSequence = seq;
            tx.vin.push_back(in);
        }
        EXPECT_EQ(SignalsReplaceByFee(tx), c.signals);
        EXPECT_EQ(SignalsReplaceByFee(CTransaction(tx)), c.signals);
    }
}

TEST(DoubleSha256Span, IsSha256OfTheSha256Digest)
{
    // SHA-256("abc") = ba7816bf...; its SHA-256 is 4f8b42c2... (shown here in hash byte order).
    const std::vector<unsigned char> abc{'a', 'b', 'c'};
    EXPECT_EQ(DoubleSha256Span(abc), Hash(abc));
    const uint256 h = DoubleSha256Span(abc);
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(h.data(), h.size())), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}
