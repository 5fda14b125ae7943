/*
 * Checks the SHA-3 and SHAKE functions in their one-shot, incremental, block-wise, four-way and
 * rider forms, and the Keccak permutation kernels below them. Fixed digests anchor the one-shot
 * calls and the reference permutation; the other forms are then compared with these. Incremental
 * contexts follow one order: init, absorb, finalize, and for the SHAKEs squeeze and release after
 * that. The four-way tests repeat their body for each kernel the processor offers; that selection
 * is process-wide and is put back when a test ends.
 */
#include <crypto/fips202.h>
#include <crypto/hex_base.h>
#include <crypto/sha3.h>
#include <crypto/sha3_kernels.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Byte i is (7 * i + 3) mod 256: 3, 10, 17 and so on, repeating after 256 bytes. The digests in
// Vectors() depend on this sequence, so a change here invalidates them.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

enum class Fn { Sha3_256, Sha3_384, Sha3_512, Shake128, Shake256 };

/** One-shot digest (40 output bytes for the SHAKEs). */
std::string OneShot(Fn fn, const std::vector<uint8_t>& in)
{
    // SHA-3 digests have a fixed length, so the buffer must match the function chosen. For the
    // SHAKEs 40 bytes is less than one rate block (168 or 136), so the first block supplies the
    // whole output.
    std::vector<uint8_t> out(fn == Fn::Sha3_256 ? 32 : fn == Fn::Sha3_384 ? 48 : fn == Fn::Sha3_512 ? 64 : 40);
    switch (fn) {
    case Fn::Sha3_256: Sha3_256Hash(out.data(), in.data(), in.size()); break;
    case Fn::Sha3_384: Sha3_384Hash(out.data(), in.data(), in.size()); break;
    case Fn::Sha3_512: Sha3_512Hash(out.data(), in.data(), in.size()); break;
    case Fn::Shake128: Shake128(out.data(), out.size(), in.data(), in.size()); break;
    case Fn::Shake256: Shake256(out.data(), out.size(), in.data(), in.size()); break;
    }
    return EncodeHex(out);
}

/** The same digest through the incremental contexts, absorbing the input in pieces whose sizes
 *  cycle through `pieces` (byte by byte by default). */
std::string Incremental(Fn fn, const std::vector<uint8_t>& in, const std::vector<size_t>& pieces = {1})
{
    std::vector<uint8_t> out(fn == Fn::Sha3_256 ? 32 : fn == Fn::Sha3_384 ? 48 : fn == Fn::Sha3_512 ? 64 : 40);
    auto feed = [&](auto* ctx, auto absorb) {
        for (size_t pos = 0, i = 0; pos < in.size(); ++i) {
            // Cuts the last piece to what is left. A size of 0 makes an empty absorb call and does
            // not advance, so the list needs at least one size above 0 for the loop to end. An
            // empty input makes no absorb call.
            const size_t n = std::min(pieces[i % pieces.size()], in.size() - pos);
            absorb(ctx, in.data() + pos, n);
            pos += n;
        }
    };
    switch (fn) {
    case Fn::Sha3_256: { Sha3_256IncCtx c; Sha3_256IncInit(&c); feed(&c, Sha3_256IncAbsorb); Sha3_256IncFinalize(out.data(), &c); break; }
    case Fn::Sha3_384: { Sha3_384IncCtx c; Sha3_384IncInit(&c); feed(&c, Sha3_384IncAbsorb); Sha3_384IncFinalize(out.data(), &c); break; }
    case Fn::Sha3_512: { Sha3_512IncCtx c; Sha3_512IncInit(&c); feed(&c, Sha3_512IncAbsorb); Sha3_512IncFinalize(out.data(), &c); break; }
    // The SHAKEs finalise first and squeeze afterwards, as their output has no fixed length, and
    // their context is released at the end; the SHA-3 finalise writes the digest itself.
    case Fn::Shake128: { Shake128IncCtx c; Shake128IncInit(&c); feed(&c, Shake128IncAbsorb); Shake128IncFinalize(&c); Shake128IncSqueeze(out.data(), out.size(), &c); Shake128IncRelease(&c); break; }
    case Fn::Shake256: { Shake256IncCtx c; Shake256IncInit(&c); feed(&c, Shake256IncAbsorb); Shake256IncFinalize(&c); Shake256IncSqueeze(out.data(), out.size(), &c); Shake256IncRelease(&c); break; }
    }
    return EncodeHex(out);
}

struct Sha3Vector {
    Fn fn;
    std::vector<uint8_t> input;
    const char* hex;
};

// FIPS 202 values: the empty message, "abc", the 1600-bit message of 0xa3 bytes, the 448-bit
// message of the SHA-2 examples, and inputs of rate - 1, rate and rate + 1 bytes (Pattern).
const std::vector<Sha3Vector>& Vectors()
{
    // The rates are 136, 104 and 72 bytes for SHA3-256, SHA3-384 and SHA3-512, and 168 and 136 for
    // the SHAKEs. One byte short of the rate, the domain bits and the final padding bit share a
    // byte (0x06 | 0x80 = 0x86 for SHA-3); at the rate exactly, the padding takes a further block.
    // The table is built on the first call and then shared.
    static const std::vector<Sha3Vector> v{
        {Fn::Sha3_256, {}, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {Fn::Sha3_256, Bytes("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {Fn::Sha3_256, std::vector<uint8_t>(200, 0xa3), "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
        {Fn::Sha3_256, Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {Fn::Sha3_256, Pattern(135), "d9dcf1f98e49a79b0643a9e68fef48079ff8777c5e7e7f93469ded65f192ac71"},
        {Fn::Sha3_256, Pattern(136), "743bd32e775ac7387a57d4d574c89ddef5ebcb08bb5cc6b88c55a27b5035cc45"},
        {Fn::Sha3_256, Pattern(137), "01d47e8d6dce6e3dcbf1baa6f845b6ace4ef74bd17da8176ecc49bc35dbe5d21"},
        {Fn::Sha3_384, {}, "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
        {Fn::Sha3_384, Bytes("abc"), "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
        {Fn::Sha3_384, Pattern(103), "278a05f99eb8cce92583ed5cc7f0f1db39e15c6fe7eec3470d8faac66606dd9415eff75920fd39e03e08452c74aa3d76"},
        {Fn::Sha3_384, Pattern(104), "f89b2364b91de0445508314c65afc20664d0a3e01544d4e13e87d798ec341b07f146a3e71a5c1919e8061f733a8ffe4a"},
        {Fn::Sha3_384, Pattern(105), "aa637e2b76610e009335ce271afd9348f499e85239d86c220077827ab29d9975a0479d7a0ffa95bded7c3446b5bcd0b0"},
        {Fn::Sha3_512, {}, "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
        {Fn::Sha3_512, Bytes("abc"), "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
        {Fn::Sha3_512, Pattern(71), "a02d5795bffd44cb0ac3cc3401ae89056b8017242eaf7e802033e974672ce7945811760c3b0d9578bc51bf90c364636ac87cda9b4f3e45620ea9c030421e9d86"},
        {Fn::Sha3_512, Pattern(72), "2ec0da5ff440c192d33033c4257eb39dcbd27edd7e41b5ac8db9daf13db501a2ef938151aaddd82f600335654f77512cbcc926ec5abb05b79282ec716d685618"},
        {Fn::Sha3_512, Pattern(73), "d26d1f9fc91b1d6c31405cc4a546f246fa7777f698d956c26a15170bccdd696aab3ee2e0597ee6f33bc7ac0336b1e4bfa0cc4355ab9faf8111cf27312640fd65"},
        {Fn::Shake128, {}, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef263cb1eea988004b93"},
        {Fn::Shake128, Pattern(167), "bb961bb015521037905f9baf69ce60dd3ba73f6ead09a559c8d8a85e10753bca9a8a96b773b3dbae"},
        {Fn::Shake128, Pattern(168), "d4f73f3b6c4b72d05f45ed1f80b5774409f9cf336fc202bffa42ac38a6d3fbee3d8bdcebc4fbd562"},
        {Fn::Shake128, Pattern(169), "30454dd0f630ab1bb8fada554060d54012efdbb8e782d013f83a16af1282ca8158bbd3cd16300be2"},
        {Fn::Shake256, {}, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200"},
        {Fn::Shake256, Pattern(135), "0213fc98352f009fafdf8ee1ea36391485a85aa6f6c07a5cd81266d21eb17f9af3e3a6aa4a5e0379"},
        {Fn::Shake256, Pattern(136), "c00f43811e5b4a38e14e3c06d8a5ce34115a19cd604ce5bac6c3823b76046d5c6b149f173bef3089"},
        {Fn::Shake256, Pattern(137), "3c983983487bcbe74feba53b35bb1e05812379cb4116d9761f78d2ce3177866edc88e750bfaf43bd"},
    };
    return v;
}

} // namespace

TEST(Fips202, OneShotAndIncrementalMatchStandardValues)
{
    for (const Sha3Vector& v : Vectors()) {
        SCOPED_TRACE(testing::Message() << "function " << int(v.fn) << ", " << v.input.size() << " bytes");
        EXPECT_EQ(OneShot(v.fn, v.input), v.hex);
        EXPECT_EQ(Incremental(v.fn, v.input), v.hex);
    }
}

TEST(Fips202, IncrementalContextsMatchStandardValuesForAnyPieceSizes)
{
    // Pieces that start and end inside lanes, whole lanes, whole blocks and more than a block, and
    // an empty piece between others.
    const std::vector<std::vector<size_t>> splits{{3, 61}, {8}, {9}, {2, 0, 64}, {135, 1}, {137}, {1000}};
    for (const Sha3Vector& v : Vectors()) {
        // Sizes repeat in turn: 137 bytes with {3, 61} go in as 3, 61, 3, 61, 3 and 6. The longest
        // vector has 200 bytes, so {1000} is a single absorb call.
        for (const auto& split : splits) {
            SCOPED_TRACE(testing::Message() << "function " << int(v.fn) << ", " << v.input.size() << " bytes, pieces from " << split[0]);
            EXPECT_EQ(Incremental(v.fn, v.input, split), v.hex);
        }
    }
}

TEST(Fips202, Sha3_256ObjectMatchesStandardValuesForAnyWriteSplit)
{
    for (const Sha3Vector& v : Vectors()) {
        if (v.fn != Fn::Sha3_256) continue;
        // The last size is longer than the message, which is then written in one call; for the
        // empty message Finalize follows construction with no Write at all.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{137}, v.input.size() + 1}) {
            SCOPED_TRACE(testing::Message() << v.input.size() << " bytes in pieces of " << piece);
            Sha3_256 h;
            for (size_t pos = 0; pos < v.input.size(); pos += piece) {
                h.Write(std::span(v.input).subspan(pos, std::min(piece, v.input.size() - pos)));
            }
            std::vector<uint8_t> out(Sha3_256::OUTPUT_SIZE);
            h.Finalize(out);
            EXPECT_EQ(EncodeHex(out), v.hex);
        }
    }
}

TEST(Fips202, Sha3_256ResetForgetsEarlierInput)
{
    Sha3_256 h;
    std::vector<uint8_t> out(Sha3_256::OUTPUT_SIZE);
    // 300 bytes are two full blocks of 136 and 28 bytes over, so Reset has both a permuted state
    // and a partly filled block to forget.
    h.Write(Pattern(300)).Reset().Write(Bytes("abc")).Finalize(out);
    EXPECT_EQ(EncodeHex(out), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Fips202Death, Sha3_256FinalizeRequiresExactOutputSize)
{
    std::vector<uint8_t> out(31);
    // The buffer is one byte short of the 32 needed. The pattern is a regular expression matched
    // against the assertion's text, so the brackets are escaped, and rewording that assertion
    // breaks this test.
    EXPECT_DEATH(Sha3_256().Finalize(out), "output.size\\(\\) == OUTPUT_SIZE");
}

TEST(Fips202, ShakeStreamIsIndependentOfSqueezeSplit)
{
    const std::vector<uint8_t> msg = Pattern(33);
    std::vector<uint8_t> whole(600);
    Shake256(whole.data(), whole.size(), msg.data(), msg.size());
    // Last 32 bytes of the 600-byte stream, cross-checked against an independent implementation.
    EXPECT_EQ(EncodeHex(std::span(whole).last(32)), "76347b21396fdbe4792aa7d20e9c88a6b8a0ba54914e527e0654e528644e3742");

    Shake256IncCtx ctx;
    Shake256IncInit(&ctx);
    Shake256IncAbsorb(&ctx, msg.data(), 20);
    Shake256IncAbsorb(&ctx, msg.data() + 20, 13);
    Shake256IncFinalize(&ctx);
    std::vector<uint8_t> pieces;
    // These add up to 600. The first three end at byte 136, a block boundary; the next takes one
    // whole block; 300 starts on a boundary and ends inside a block, and 28 goes on from there.
    for (size_t n : {1, 0, 135, 136, 300, 28}) {
        std::vector<uint8_t> part(n + 1, 0xee); // a guard byte after the part must stay untouched
        Shake256IncSqueeze(part.data(), n, &ctx);
        EXPECT_EQ(part[n], 0xee);
        pieces.insert(pieces.end(), part.begin(), part.begin() + n);
    }
    Shake256IncRelease(&ctx);
    EXPECT_EQ(pieces, whole);

    // The block form gives the same stream a whole block at a time.
    Shake128Ctx block;
    Shake128Absorb(&block, msg.data(), msg.size());
    std::vector<uint8_t> blocks(4 * SHAKE128_RATE), expected(4 * SHAKE128_RATE);
    Shake128SqueezeBlocks(blocks.data(), 1, &block);
    Shake128Ctx copy;
    // The clone is taken after one block and delivers the other three, so the result is right only
    // if it carries the stream's position. Both contexts are released, each on its own.
    Shake128Clone(&copy, &block);
    Shake128SqueezeBlocks(blocks.data() + SHAKE128_RATE, 3, &copy);
    Shake128Release(&copy);
    Shake128Release(&block);
    Shake128(expected.data(), expected.size(), msg.data(), msg.size());
    // Bytes 568 to 599 are held against a fixed value, so that an error common to the one-shot and
    // block forms would still show.
    EXPECT_EQ(EncodeHex(std::span(expected).subspan(568, 32)), "b6d1861549f37572f931a77e538dff1e82ae06cb03d29be549b8c46488223cf4");
    EXPECT_EQ(expected, blocks);
}

TEST(Fips202, ClonedIncrementalContextContinuesIndependently)
{
    const std::vector<uint8_t> msg = Pattern(200);
    Shake128IncCtx a, b;
    Shake128IncInit(&a);
    Shake128IncAbsorb(&a, msg.data(), 100);
    // 100 bytes is less than the 168-byte rate, so the clone must take over a partly filled block.
    // From here a goes on to 200 bytes and b to 168, and each has to match a one-shot call on its
    // own prefix.
    Shake128IncClone(&b, &a);
    Shake128IncAbsorb(&a, msg.data() + 100, 100);
    Shake128IncAbsorb(&b, msg.data() + 100, 68); // b ends exactly on the block boundary (168)
    Shake128IncFinalize(&a);
    Shake128IncFinalize(&b);
    std::vector<uint8_t> out_a(40), out_b(40), want_a(40), want_b(40);
    Shake128IncSqueeze(out_a.data(), 40, &a);
    Shake128IncSqueeze(out_b.data(), 40, &b);
    Shake128IncRelease(&a);
    Shake128IncRelease(&b);
    Shake128(want_a.data(), 40, msg.data(), 200);
    Shake128(want_b.data(), 40, msg.data(), 168);
    EXPECT_EQ(out_a, want_a);
    EXPECT_EQ(out_b, want_b);

    Sha3_512IncCtx s, t;
    Sha3_512IncInit(&s);
    Sha3_512IncAbsorb(&s, msg.data(), 50);
    Sha3_512IncClone(&t, &s);
    // 50 + 23 = 73, one more than the 72-byte rate, so t runs into a second block and s does not.
    // Finalising s must not disturb t.
    Sha3_512IncAbsorb(&t, msg.data() + 50, 23);
    std::vector<uint8_t> d1(64), d2(64), w1(64), w2(64);
    Sha3_512IncFinalize(d1.data(), &s);
    Sha3_512IncFinalize(d2.data(), &t);
    Sha3_512Hash(w1.data(), msg.data(), 50);
    Sha3_512Hash(w2.data(), msg.data(), 73);
    EXPECT_EQ(d1, w1);
    EXPECT_EQ(d2, w2);
}

/** Runs a body once with each Keccak x4 kernel this processor has, restoring the default after. */
class KeccakX4Kernels : public ::testing::Test
{
protected:
    // Runs after a failed assertion too, so later tests do not inherit a narrower selection.
    ~KeccakX4Kernels() override { SelectKeccakX4Implementation(KECCAK_X4_ALL); }

    template <class F>
    void ForEachKernel(F&& body)
    {
        std::set<std::string> done;
        for (const unsigned permitted : {0u, unsigned{KECCAK_X4_AVX2}, unsigned{KECCAK_X4_ALL}}) {
            const std::string name = SelectKeccakX4Implementation(permitted);
            if (!done.insert(name).second) continue; // not on this processor: an earlier run covered the fallback
            SCOPED_TRACE(name);
            // A fatal assertion in the body leaves only the body, so the loop still goes on to the
            // remaining kernels.
            body();
        }
    }
};

TEST_F(KeccakX4Kernels, FourWayPermutationEqualsFourReferencePermutations)
{
    ForEachKernel([] {
        std::mt19937_64 rng(20240817);
        for (int round = 0; round < 50; ++round) {
            // The four-way form is indexed by lane, then state, so that equal lanes of the four
            // states lie next to each other; the reference takes one state at a time, hence the
            // swapped indices.
            uint64_t x4[25][4];
            uint64_t single[4][25];
            for (int k = 0; k < 25; ++k)
                for (int j = 0; j < 4; ++j) x4[k][j] = single[j][k] = rng();
            KeccakF1600x4(x4);
            for (int j = 0; j < 4; ++j) {
                sha3::KeccakF1600Reference(single[j]);
                for (int k = 0; k < 25; ++k) ASSERT_EQ(x4[k][j], single[j][k]) << "round " << round << " state " << j << " lane " << k;
            }
        }
    });
}

TEST_F(KeccakX4Kernels, FourWayPlusOnePermutationEqualsFiveReferencePermutations)
{
    ForEachKernel([] {
        std::mt19937_64 rng(20261217);
        // Random states, then the all-zero and all-one states in either part.
        for (int round = 0; round < 52; ++round) {
            uint64_t x4[25][4], one[25], want4[4][25], want1[25];
            for (int k = 0; k < 25; ++k) {
                // Round 50 sets the four states to ones and the single one to zeros, round 51 the
                // reverse, so a value crossing between the two parts would show.
                for (int j = 0; j < 4; ++j) x4[k][j] = want4[j][k] = round == 50 ? ~uint64_t{0} : round == 51 ? 0 : rng();
                one[k] = want1[k] = round == 50 ? 0 : round == 51 ? ~uint64_t{0} : rng();
            }
            KeccakF1600x4PlusOne(x4, one);
            sha3::KeccakF1600Reference(want1);
            for (int k = 0; k < 25; ++k) ASSERT_EQ(one[k], want1[k]) << "round " << round << " single state lane " << k;
            for (int j = 0; j < 4; ++j) {
                sha3::KeccakF1600Reference(want4[j]);
                for (int k = 0; k < 25; ++k) ASSERT_EQ(x4[k][j], want4[j][k]) << "round " << round << " state " << j << " lane " << k;
            }
        }
    });
}

TEST(Fips202, ReferencePermutationGivesTheStandardDigestOfTheEmptyMessage)
{
    // SHA3-256 of the empty message is one padded block: the domain bits in byte 0, the final bit
    // in the last byte of the 136-byte rate; the digest is the first four lanes after one permutation.
    uint64_t st[25] = {};
    // 0x06 holds the two domain bits of SHA-3 and the first padding bit. Lane 16 covers bytes 128
    // to 135, low byte first, so its top bit is the top bit of byte 135, the last of the rate.
    st[0] = 0x06;
    st[16] = 0x8000000000000000ULL;
    sha3::KeccakF1600Reference(st);
    std::vector<uint8_t> digest(32);
    // Lanes are read low byte first: byte 9, for example, is lane 1 shifted right by 8 bits.
    for (int i = 0; i < 32; ++i) digest[i] = uint8_t(st[i / 8] >> (8 * (i % 8)));
    EXPECT_EQ(EncodeHex(digest), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST(Fips202, SinglePermutationKernelsEqualTheReference)
{
    struct Kernel {
        const char* name;
        void (*fn)(uint64_t (&)[25]);
    };
    std::vector<Kernel> kernels{{"selected", KeccakF1600}, {"generic", sha3::KeccakF1600Generic}};
#if defined(__x86_64__) && defined(__GNUC__)
    // Calling this kernel on a processor without BMI2 would stop the program on an illegal
    // instruction, so it joins the list only after the check.
    if (sha3::Bmi2Usable()) kernels.push_back({"bmi2", sha3::KeccakF1600Bmi2});
#endif
    for (const Kernel& k : kernels) {
        SCOPED_TRACE(k.name);
        std::mt19937_64 rng(99);
        // Random states, and the all-zero and all-one states (the complemented lanes of the generic
        // kernel turn the latter into a state with both).
        for (int round = 0; round < 52; ++round) {
            uint64_t a[25], b[25];
            for (int i = 0; i < 25; ++i) a[i] = b[i] = round == 50 ? 0 : round == 51 ? ~uint64_t{0} : rng();
            sha3::KeccakF1600Reference(a);
            k.fn(b);
            for (int i = 0; i < 25; ++i) ASSERT_EQ(a[i], b[i]) << "state " << round << " lane " << i;
        }
    }
}

TEST_F(KeccakX4Kernels, FourWayShakeStreamsEqualTheSingleBlockForm)
{
    ForEachKernel([] {
        // Lengths below one block, at the padding edge, exactly one block and across blocks.
        for (const size_t len : {size_t{0}, size_t{34}, size_t{66}, size_t{135}, size_t{136}, size_t{167}, size_t{168}, size_t{400}}) {
            SCOPED_TRACE(len);
            std::vector<uint8_t> in[4];
            for (int j = 0; j < 4; ++j) {
                in[j] = Pattern(len);
                // Gives the four streams different inputs (masks 0x00, 0x5a, 0xb4 and 0x0e), so
                // swapped streams would be noticed; at length 0 they are necessarily the same.
                for (auto& b : in[j]) b ^= uint8_t(0x5a * j);
            }
            const uint8_t* const inp[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
            std::vector<uint8_t> out128[4], out256[4];
            uint8_t* o128[4];
            uint8_t* o256[4];
            for (int j = 0; j < 4; ++j) {
                out128[j].resize(3 * SHAKE128_RATE);
                out256[j].resize(3 * SHAKE256_RATE);
                o128[j] = out128[j].data();
                o256[j] = out256[j].data();
            }
            // Contexts left dirty, as by an earlier use: absorbing must not keep any of it.
            Shake128x4Ctx c128;
            std::memset(&c128, 0xa5, sizeof(c128));
            Shake128x4Absorb(&c128, inp, len);
            Shake128x4SqueezeBlocks(o128, 1, &c128);
            // The squeeze continues the streams, but moving the output pointers is left to the
            // caller. One block and then two must equal three in a row.
            for (int j = 0; j < 4; ++j) o128[j] += SHAKE128_RATE;
            Shake128x4SqueezeBlocks(o128, 2, &c128);
            Shake128x4Release(&c128);
            Shake256x4Ctx c256;
            std::memset(&c256, 0x5a, sizeof(c256));
            Shake256x4Absorb(&c256, inp, len);
            Shake256x4SqueezeBlocks(o256, 3, &c256);
            Shake256x4Release(&c256);
            for (int j = 0; j < 4; ++j) {
                std::vector<uint8_t> want128(3 * SHAKE128_RATE), want256(3 * SHAKE256_RATE);
                Shake128(want128.data(), want128.size(), in[j].data(), len);
                Shake256(want256.data(), want256.size(), in[j].data(), len);
                EXPECT_EQ(out128[j], want128) << "stream " << j;
                EXPECT_EQ(out256[j], want256) << "stream " << j;
            }
        }
    });
}

TEST_F(KeccakX4Kernels, RiderGivesTheShake256StreamAloneAndBesideFourWaySqueezes)
{
    ForEachKernel([] {
        // Inputs ending inside a block, exactly on one (the padding then takes a block of its own) and
        // after it, split into pieces with empty ones and a piece across a block boundary.
        for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{
                 {}, {0}, {32}, {64, 2, 8, 32}, {135}, {136}, {100, 0, 36}, {137}, {64, 2, 0, 1246}, {1312}, {2592}}) {
            size_t total = 0;
            for (size_t n : pieces) total += n;
            SCOPED_TRACE(testing::Message() << pieces.size() << " pieces, " << total << " bytes");
            const std::vector<uint8_t> msg = Pattern(total);
            std::vector<uint8_t> want(2 * SHAKE256_RATE);
            Shake256(want.data(), want.size(), msg.data(), msg.size());

            // The pieces lie end to end in msg, but the rider receives them as separate pointers
            // and lengths. An empty piece has the same pointer as the piece after it.
            std::vector<const uint8_t*> ptrs;
            size_t pos = 0;
            for (size_t n : pieces) {
                ptrs.push_back(msg.data() + pos);
                pos += n;
            }
            // Alone, Shake256RiderFinish has to do the whole absorption. Beside a squeeze, input
            // is absorbed along with the four streams and the finish does what is left; the output
            // must be the same either way.
            for (const bool beside : {false, true}) {
                SCOPED_TRACE(beside ? "beside a four-way squeeze" : "alone");
                Shake256Rider rider;
                Shake256RiderInit(&rider, ptrs.data(), pieces.data(), int(pieces.size()));
                if (beside) {
                    // Eight blocks from four SHAKE128 streams, more permutations than the longest
                    // input needs but for the large keys: those are finished alone afterwards.
                    uint8_t seeds[4][34] = {{1}, {2}, {3}, {4}};
                    const uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
                    std::vector<uint8_t> got(4 * 8 * SHAKE128_RATE);
                    uint8_t* const out[4] = {&got[0], &got[8 * SHAKE128_RATE], &got[16 * SHAKE128_RATE], &got[24 * SHAKE128_RATE]};
                    Shake128x4Ctx ctx;
                    Shake128x4Absorb(&ctx, in, sizeof(seeds[0]));
                    // 2592 bytes fill 19 blocks of 136 with 8 bytes over, so with padding they
                    // need 20 permutations, more than the eight four-way blocks here; the finish
                    // is left with the remainder.
                    Shake128x4SqueezeBlocksBeside(out, 8, &ctx, &rider);
                    Shake128x4Release(&ctx);
                    // The four streams are checked as well, since the rider must not disturb them.
                    for (int j = 0; j < 4; ++j) {
                        std::vector<uint8_t> alone(8 * SHAKE128_RATE);
                        Shake128(alone.data(), alone.size(), seeds[j], sizeof(seeds[j]));
                        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out[j])) << "stream " << j;
                    }
                }
                std::vector<uint8_t> got(2 * SHAKE256_RATE);
                Shake256RiderFinish(got.data(), SHAKE256_RATE, &rider);
                // After the finish the rider's context serves as an ordinary block context: the
                // second 136 bytes come from it, which shows that the state was left at the right
                // point in the stream.
                Shake256SqueezeBlocks(got.data() + SHAKE256_RATE, 1, &rider.m_ctx);
                Shake256Release(&rider.m_ctx);
                EXPECT_EQ(EncodeHex(got), EncodeHex(want));
            }
        }
    });
}

TEST_F(KeccakX4Kernels, OpenRiderAbsorbsItsInputAsItIsWritten)
{
    ForEachKernel([] {
        // A public key's shape: a 32-byte seed, then rows of 320 bytes written one at a time, with a
        // four-way squeeze of two blocks after each row; an empty growth and a last row that ends the
        // input exactly on a block boundary as well (32 + 320 * 4 + 48 = 1360 = 10 blocks).
        for (const std::vector<size_t>& rows : std::vector<std::vector<size_t>>{{320, 320, 320, 320}, {320, 0, 320, 320, 320, 48}, {0}}) {
            size_t total = 32;
            for (size_t n : rows) total += n;
            SCOPED_TRACE(total);
            const std::vector<uint8_t> full = Pattern(total);
            // The unwritten part is zero, so a rider that read beyond the announced length would
            // give a wrong digest. The vector has its full size from the start because the rider
            // keeps a pointer into it, and a reallocation would leave that pointer dangling.
            std::vector<uint8_t> key(total, 0); // written row by row, as key generation does
            std::memcpy(key.data(), full.data(), 32);
            std::vector<uint8_t> want(64);
            Shake256(want.data(), want.size(), full.data(), full.size());

            const uint8_t* const start[1] = {key.data()};
            const size_t written[1] = {32};
            Shake256Rider rider;
            // The final argument leaves the input open: the 32 bytes given here are a beginning,
            // and no padding may be added until a growth marks the end.
            Shake256RiderInit(&rider, start, written, 1, true);
            EXPECT_FALSE(Shake256RiderDue(&rider)); // a partial block of an open input waits
            uint8_t seeds[4][34] = {{5}, {6}, {7}, {8}};
            const uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
            Shake128x4Ctx ctx;
            Shake128x4Absorb(&ctx, in, sizeof(seeds[0]));
            std::vector<uint8_t> blocks(4 * 2 * SHAKE128_RATE);
            uint8_t* const out[4] = {&blocks[0], &blocks[2 * SHAKE128_RATE], &blocks[4 * SHAKE128_RATE], &blocks[6 * SHAKE128_RATE]};
            size_t pos = 32;
            for (size_t r = 0; r < rows.size(); ++r) {
                std::memcpy(key.data() + pos, full.data() + pos, rows[r]);
                pos += rows[r];
                // The row must be in place before this call, which lets the rider read it. After a
                // first row of 320 bytes 352 are known: two full blocks, and 80 bytes that wait
                // for more. The last row closes the input, and in the {0} case that happens
                // without a new byte.
                Shake256RiderGrow(&rider, rows[r], r + 1 == rows.size());
                Shake128x4SqueezeBlocksBeside(out, 2, &ctx, &rider);
            }
            Shake128x4Release(&ctx);
            std::vector<uint8_t> got(64);
            // Completes whatever the squeezes between rows left over. In the 1360-byte case the
            // input fills ten blocks exactly, so the padding needs an eleventh.
            Shake256RiderFinish(got.data(), got.size(), &rider);
            Shake256Release(&rider.m_ctx);
            EXPECT_EQ(EncodeHex(got), EncodeHex(want));
        }
    });
}
