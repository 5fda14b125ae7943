/*
 * Checks two filters: a rolling one that forgets its oldest keys a generation at a time, and the
 * BIP 37 transaction filter. BloomKey makes keys and BloomTestTx makes transactions, both
 * reproducibly, so a test can rebuild what it inserted instead of storing it. BloomTestMurmur
 * gives the expected bit positions without using the filter's own hashing. The tests share no
 * state, but order matters within each one, because an insert, a reset or a successful match can
 * change what the filter answers next.
 */
#include <bloom.h>

#include <primitives/transaction.h>
#include <script/modern_sig_script.h>
#include <script/script.h>
#include <crypto/hex_base.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using BloomBytes = std::vector<unsigned char>;

//! MurmurHash3 x86_32 written out here from its published description, so that the filter's bit positions are
//! checked against a second implementation.
uint32_t BloomTestMurmur(uint32_t seed, const BloomBytes& data)
{
    const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    // Holds for r from 1 to 31 only, as a shift by 32 would be undefined. The calls here use 13
    // and 15.
    auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    uint32_t h = seed;
    const size_t blocks = data.size() / 4;
    for (size_t i = 0; i < blocks; ++i) {
        // Each byte is widened before its shift: promoted to int instead, a byte of 128 or more
        // shifted by 24 would not fit. Building the block by index reads it as little-endian on
        // any host.
        uint32_t k = uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8 | uint32_t(data[4 * i + 2]) << 16 |
                     uint32_t(data[4 * i + 3]) << 24;
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    uint32_t k = 0;
    const size_t tail = blocks * 4;
    // The one to three bytes left over fall through from the highest to the lowest. A 21-byte key
    // has five full blocks and enters at case 1; a length divisible by four mixes in nothing here.
    switch (data.size() & 3) {
    case 3: k ^= uint32_t(data[tail + 2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(data[tail + 1]) << 8; [[fallthrough]];
    case 1:
        k ^= data[tail];
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
    }
    h ^= uint32_t(data.size());
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// Repeats the four little-endian bytes of n over the key and adds each position's index, modulo
// 256: n = 0x0102 starts 02 02 02 03 06. With four bytes or more, different n give different keys
// of the same size, since each of the first four bytes fixes one byte of n.
BloomBytes BloomKey(uint32_t n, size_t size = 32)
{
    BloomBytes key(size);
    for (size_t i = 0; i < size; ++i) key[i] = uint8_t((n >> (8 * (i % 4))) + i);
    return key;
}

TEST(RollingBloomFilterTest, InstanceTableFollowsFromTheConstructionRule)
{
    struct Row {
        uint32_t elements;
        double rate;
        int hash_count;
        size_t words;
    };
    // The last row spells out its size: 10 elements make generations of 5, three of them hold 15
    // keys, and 15 / ln 2 is about 21.6, so 22 bits. That rounds up to one group of 64, which
    // takes two words.
    const Row rows[] = {
        {5000, 0.001, 10, 3370},
        {50000, 0.000001, 20, 67396},
        {120000, 0.000001, 20, 161750},
        {48000, 0.000001, 20, 64700},
        {10, 0.5, 1, 2 * ((uint64_t(std::ceil(-1.0 * 3 * 5 / std::log(0.5))) + 63) / 64)},
    };
    for (const Row& row : rows) {
        const RollingBloomFilter filter{row.elements, row.rate};
        EXPECT_EQ(filter.HashCount(), row.hash_count) << row.elements;
        EXPECT_EQ(filter.WordCount(), row.words) << row.elements;
        EXPECT_EQ(filter.EntriesPerGeneration(), int((row.elements + 1) / 2));
    }
}

TEST(RollingBloomFilterTest, HashCountIsClampedToOneToFifty)
{
    // By the base-two logarithm, a rate of 0.5 needs exactly one hash, 0.9 about 0.15 and 1e-30
    // about 99.7, so the last two land on the lower and the upper bound.
    EXPECT_EQ(RollingBloomFilter(100, 0.5).HashCount(), 1);
    EXPECT_EQ(RollingBloomFilter(100, 0.9).HashCount(), 1);
    EXPECT_EQ(RollingBloomFilter(100, 1e-30).HashCount(), 50);
}

TEST(RollingBloomFilterTest, DegenerateParametersStayUsable)
{
    // A rate of 1 or no elements asks for no bits: the filter still works on one word pair.
    for (const auto& [n, rate] : {std::pair{100u, 1.0}, std::pair{0u, 0.001}, std::pair{100u, 2.0}}) {
        // The logarithm of the rate is zero for 1 and positive for 2, so neither yields a
        // meaningful size by formula.
        RollingBloomFilter filter{n, rate};
        EXPECT_GE(filter.WordCount(), 2u);
        filter.Insert(BloomKey(1));
        EXPECT_TRUE(filter.Contains(BloomKey(1)));
    }
}

TEST(RollingBloomFilterTest, KeepsTheLastNKeysAndForgetsOldOnes)
{
    constexpr uint32_t n = 1000;
    RollingBloomFilter filter{n, 0.000001};
    // Five times n insertions make the filter reuse its generations several times. The presence
    // check runs at every 97th step only, as it looks up as many as n keys. At i = 1067 it covers
    // keys 68 to 1067; below n it starts at 0, where the subtraction could wrap.
    for (uint32_t i = 0; i < 5 * n; ++i) {
        filter.Insert(BloomKey(i));
        if (i % 97 == 0) {
            // Every key of the last n insertions is present at any moment.
            for (uint32_t j = i >= n ? i - n + 1 : 0; j <= i; ++j) ASSERT_TRUE(filter.Contains(BloomKey(j))) << i << " " << j;
        }
    }
    // 3 * (n + 1) / 2 insertions after key 0 of a fresh generation, it is gone.
    RollingBloomFilter fresh{n, 0.000001};
    fresh.Insert(BloomKey(0xdead0000));
    // With n = 1000 this inserts 1500 more keys. Three generations of 500 hold the first key and
    // 1499 others, so the last insertion needs the space of the oldest generation.
    for (uint32_t i = 1; i <= 3 * ((n + 1) / 2); ++i) fresh.Insert(BloomKey(i));
    EXPECT_FALSE(fresh.Contains(BloomKey(0xdead0000)));
    uint32_t false_positives = 0;
    // These keys are 33 bytes long and the inserted ones 32, so each hit is a false positive. At
    // one in a million, 10000 lookups should give about 0.01 of them.
    for (uint32_t i = 0; i < 10000; ++i) false_positives += fresh.Contains(BloomKey(0x70000000 + i, 33));
    EXPECT_LE(false_positives, 2u);
}

TEST(RollingBloomFilterTest, ResetForgetsEverything)
{
    RollingBloomFilter filter{100, 0.001};
    // At 50 entries a generation these keys span two, so the reset has to drop more than the
    // current one.
    for (uint32_t i = 0; i < 100; ++i) filter.Insert(BloomKey(i));
    filter.Reset();
    uint32_t present = 0;
    for (uint32_t i = 0; i < 100; ++i) present += filter.Contains(BloomKey(i));
    EXPECT_LE(present, 1u);
}

// A reset of a filter that holds nothing skips clearing the table: whatever was inserted since the last reset, within
// one generation, exactly filling it or across generations, is gone after the next one, and so after a second.
TEST(RollingBloomFilterTest, ResetAfterAnyInsertionForgetsIt)
{
    // With 50 entries a generation, 49, 50 and 51 lie around the first boundary, and 175 reaches
    // into a fourth generation, when the oldest has already been overwritten.
    for (const uint32_t inserted : {1u, 49u, 50u, 51u, 175u}) {
        SCOPED_TRACE(inserted);
        RollingBloomFilter filter{100, 0.001}; // 50 entries a generation
        filter.Reset();
        for (uint32_t i = 0; i < inserted; ++i) filter.Insert(BloomKey(i));
        // Shows that the filter did hold something, without which the zero count after the reset
        // would prove nothing.
        ASSERT_TRUE(filter.Contains(BloomKey(inserted - 1)));
        filter.Reset();
        uint32_t present = 0;
        for (uint32_t i = 0; i < inserted; ++i) present += filter.Contains(BloomKey(i));
        EXPECT_EQ(present, 0u); // a cleared table matches nothing
        // This second reset in a row finds an empty filter. The insertion after it must count as
        // content again, or the last reset would leave the key behind.
        filter.Reset();
        filter.Insert(BloomKey(0xbeef));
        EXPECT_TRUE(filter.Contains(BloomKey(0xbeef)));
        filter.Reset();
        EXPECT_FALSE(filter.Contains(BloomKey(0xbeef)));
    }
}

TEST(TxBloomFilterTest, BitPositionsFollowTheSeedRule)
{
    TxBloomFilter filter{64, 7, 0x1234abcd, BLOOM_UPDATE_NONE};
    const BloomBytes key = BloomKey(42, 21);
    filter.Insert(key);
    std::vector<bool> expected(64 * 8);
    for (uint32_t i = 0; i < 7; ++i) {
        // BIP 37: seed_i = i * 0xFBA4C795 + tweak, the same as tweak - i * 73087083 modulo 2^32.
        const uint32_t seed = uint32_t(0x1234abcdu - i * 73087083u);
        expected[BloomTestMurmur(seed, key) % (64 * 8)] = true;
    }
    for (size_t bit = 0; bit < expected.size(); ++bit) {
        // Bits are numbered from the lowest of each byte, so bit 13 is mask 0x20 of byte 1.
        // Comparing all 512 also catches a bit set in excess.
        EXPECT_EQ(bool((filter.data[bit / 8] >> (bit % 8)) & 1), expected[bit]) << bit;
    }
    EXPECT_TRUE(filter.Contains(key));
}

TEST(TxBloomFilterTest, LimitsAreInclusive)
{
    struct Row {
        size_t bytes;
        uint32_t funcs;
        bool within;
    };
    // The two refused rows exceed one limit each, by one, so each limit is tested alone.
    for (const Row& row : {Row{36000, 50, true}, Row{36001, 50, false}, Row{36000, 51, false}, Row{0, 0, true}}) {
        EXPECT_EQ(TxBloomFilter(row.bytes, row.funcs, 0, 0).WithinLimits(), row.within) << row.bytes << " " << row.funcs;
    }
}

TEST(TxBloomFilterTest, FilterloadWireForm)
{
    const TxBloomFilter filter{3, 11, 0x01020304, BLOOM_UPDATE_ALL};
    DataStream stream;
    stream << filter;
    // The first group is a length byte of 3 and three zero filter bytes, not a four-byte integer.
    // The hash count and the tweak follow in little-endian order, then one byte of flags.
    EXPECT_EQ(EncodeHex(stream), "03000000" "0b000000" "04030201" "01");
    TxBloomFilter read;
    stream >> read;
    EXPECT_EQ(read.data, filter.data);
    EXPECT_EQ(read.hash_count, 11u);
    EXPECT_EQ(read.tweak, 0x01020304u);
    EXPECT_EQ(read.flags, BLOOM_UPDATE_ALL);
}

CMutableTransaction BloomTestTx(std::vector<CScript> outputs, COutPoint prevout = COutPoint{}, CScript sig = {})
{
    CMutableTransaction mtx;
    // A null prevout is replaced by a fixed outpoint, because a sole input with a null one would
    // make the transaction a coinbase. Calls with the same arguments give the same txid.
    if (prevout.IsNull()) {
        uint256 h;
        h.data()[0] = 0x99;
        prevout = COutPoint{Txid::FromUint256(h), 3};
    }
    mtx.vin.emplace_back(prevout, sig);
    for (CScript& s : outputs) mtx.vout.emplace_back(1000, std::move(s));
    return mtx;
}

TEST(TxBloomFilterTest, EmptyFilterMatchesEverythingAndIgnoresInserts)
{
    TxBloomFilter filter;
    filter.Insert(BloomKey(1));
    // An empty filter has no bit to set, and reducing a hash modulo zero bits would be undefined.
    EXPECT_TRUE(filter.data.empty());
    EXPECT_TRUE(filter.Contains(BloomKey(2)));
    EXPECT_TRUE(filter.MatchAndUpdate(CTransaction{BloomTestTx({CScript{}})}));
}

TEST(TxBloomFilterTest, UpdateModes)
{
    const BloomBytes key(33, 0x02);     // a public key
    const BloomBytes keyhash(20, 0x5a); // a key hash
    uint256 program;
    program.data()[5] = 0x77;
    const CScript multisig = BuildScriptFrom(OP_1, key, OP_1, OP_CHECKMULTISIG);
    const CScript pubkeyhash = BuildScriptFrom(OP_DUP, OP_HASH160, keyhash, OP_EQUALVERIFY, OP_CHECKSIG);
    const CScript modern = MakeModernSigOutputScript(program, 1, 1);
    const BloomBytes program_bytes(program.begin(), program.end());

    struct Row {
        const char* name;
        uint8_t mode;
        CScript script;
        BloomBytes element; //!< what the filter holds
        // Whether matching the funding transaction added its outpoint to the filter. The mode
        // decides only this; the funding transaction itself matches in every row.
        bool spender_matches;
    };
    const Row rows[] = {
        {"mode 0, pubkeyhash", BLOOM_UPDATE_NONE, pubkeyhash, keyhash, false},
        {"mode 1, pubkeyhash", BLOOM_UPDATE_ALL, pubkeyhash, keyhash, true},
        {"mode 1, multisig", BLOOM_UPDATE_ALL, multisig, key, true},
        {"mode 2, pubkeyhash", BLOOM_UPDATE_P2PUBKEY_ONLY, pubkeyhash, keyhash, false},
        {"mode 2, multisig", BLOOM_UPDATE_P2PUBKEY_ONLY, multisig, key, true},
        {"mode 2, checkmodernsig", BLOOM_UPDATE_P2PUBKEY_ONLY, modern, program_bytes, false},
        {"mode 3, multisig", BLOOM_UPDATE_MASK, multisig, key, false},
    };
    for (const Row& row : rows) {
        // Each row needs a new filter, as a match may add an outpoint that would carry over.
        TxBloomFilter filter{1000, 10, 5, row.mode};
        filter.Insert(row.element);
        // The script sits at output 1 behind an empty one, so an outpoint added with the wrong
        // index would show in the two spenders below.
        const CTransaction funding{BloomTestTx({CScript{}, row.script})};
        EXPECT_TRUE(filter.MatchAndUpdate(funding)) << row.name;
        // A spender of output 1 with nothing else in common matches only through the added outpoint.
        const CTransaction spender{BloomTestTx({CScript{}}, COutPoint{funding.GetHash(), 1})};
        EXPECT_EQ(filter.MatchAndUpdate(spender), row.spender_matches) << row.name;
        const CTransaction other{BloomTestTx({CScript{}}, COutPoint{funding.GetHash(), 0})};
        EXPECT_FALSE(filter.MatchAndUpdate(other)) << row.name;
    }
}

TEST(TxBloomFilterTest, MatchesByTxidOutpointAndInputPush)
{
    const CTransaction tx{BloomTestTx({CScript{}})};
    TxBloomFilter by_txid{1000, 10, 0, BLOOM_UPDATE_NONE};
    by_txid.Insert(std::span<const unsigned char>{tx.GetHash().begin(), tx.GetHash().end()});
    EXPECT_TRUE(by_txid.MatchAndUpdate(tx));

    TxBloomFilter by_prevout{1000, 10, 0, BLOOM_UPDATE_NONE};
    by_prevout.InsertOutPoint(tx.vin[0].prevout);
    EXPECT_TRUE(by_prevout.MatchAndUpdate(tx));

    const BloomBytes sig(71, 0x30);
    TxBloomFilter by_sig{1000, 10, 0, BLOOM_UPDATE_NONE};
    by_sig.Insert(sig);
    EXPECT_TRUE(by_sig.MatchAndUpdate(CTransaction{BloomTestTx({CScript{}}, COutPoint{}, BuildScriptFrom(sig))}));
    // This transaction has the same input outpoint and output but no signature push, so only the
    // push can have caused the match above.
    EXPECT_FALSE(by_sig.MatchAndUpdate(tx));
}

TEST(TxBloomFilterTest, OutputScriptIsExaminedOnlyUpToAParseFailure)
{
    const BloomBytes element(20, 0x44);
    TxBloomFilter filter{1000, 10, 0, BLOOM_UPDATE_NONE};
    filter.Insert(element);
    // OP_PUSHDATA2 claiming 65535 bytes ends the walk, so the element's push after it is never reached.
    CScript broken = BuildScriptFrom(OP_1);
    broken.push_back(0x4d);
    broken.push_back(0xff);
    broken.push_back(0xff);
    const CScript after = BuildScriptFrom(element);
    broken.insert(broken.end(), after.begin(), after.end());
    EXPECT_FALSE(filter.MatchAndUpdate(CTransaction{BloomTestTx({broken})}));
    // The same element before the failure matches.
    CScript early = BuildScriptFrom(element);
    // A push opcode without its length bytes also fails to parse, but only after the element's
    // push has been examined.
    early.push_back(0x4d);
    EXPECT_TRUE(filter.MatchAndUpdate(CTransaction{BloomTestTx({early})}));
}

} // namespace
