/*
 * Checks the totals and set hashes that kernel::ComputeUTXOStats gathers from a coin database
 * against values worked out here from the byte layout. A database test builds a list of TestCoin,
 * writes it with Store through a cache into a CCoinsViewDB in a scratch directory, then runs the
 * walk with a lookup for the fixture's best block. The expected hashes come from HashForm, fed
 * either to a double SHA-256 over sorted coins or to a MuHash, so the list stays the reference for
 * what was stored. The CoinStatsHash tests need no database and call the per-coin hash functions
 * directly.
 */
#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/hex_base.h>
#include <crypto/muhash.h>
#include <crypto/sha256.h>
#include <dbwrapper.h>
#include <txdb.h>
#include <util/check.h>

#include <storage/storage_test_util.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** One coin of the test set, kept as the test's own record of what was stored. */
struct TestCoin {
    COutPoint outpoint;
    Coin coin;
};

// The first byte decides the order among most txids and the last one breaks ties: (0x05, 1) sorts
// before (0x05, 2), and both before (0x80, 3).
Txid MakeTxid(uint8_t first, uint8_t last)
{
    uint256 h;
    h.data()[0] = first;
    h.data()[31] = last;
    return Txid::FromUint256(h);
}

Coin MakeCoin(CAmount value, size_t script_size, uint32_t height, bool coinbase)
{
    // The filler is the low byte of the length, so a 22-byte script is filled with 0x16 and a
    // 300-byte one with 0x2c. A size of 0 gives an empty script, which the next line must not
    // index.
    Bytes script(script_size, uint8_t(script_size));
    if (!script.empty()) script[0] = 0x51; // never OP_RETURN, which the cache would drop
    return Coin{CTxOut{value, CScript(std::span<const uint8_t>(script))}, int(height), coinbase};
}

// Appends the low n bytes of v, lowest first, and drops the rest: 300 with n = 4 becomes 2c 01 00
// 00.
void PutLE(Bytes& out, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

/** The hash form of one coin, written from the byte layout: txid, index, height * 2 + coinbase,
 *  amount, CompactSize script length, script. */
Bytes HashForm(const TestCoin& c)
{
    Bytes b(c.outpoint.hash.begin(), c.outpoint.hash.end());
    PutLE(b, c.outpoint.n, 4);
    // Widened before doubling so that the largest height still fits: 0x7fffffff without the
    // coinbase bit gives 0xfffffffe, which just fills the 4 bytes. Height 100 with the bit gives
    // 201.
    PutLE(b, uint64_t{c.coin.nHeight} * 2 + c.coin.fCoinBase, 4);
    PutLE(b, uint64_t(c.coin.out.nValue), 8);
    const size_t len = c.coin.out.scriptPubKey.size();
    if (len < 253) {
        b.push_back(uint8_t(len));
    } else {
        // The 3-byte CompactSize form holds lengths from 253 to 65535, enough for the scripts used
        // here; 9000 is written as fd 28 23.
        b.push_back(0xfd);
        PutLE(b, len, 2);
    }
    b.insert(b.end(), c.coin.out.scriptPubKey.begin(), c.coin.out.scriptPubKey.end());
    return b;
}

uint256 Sha256d(const Bytes& data)
{
    uint256 once, twice;
    CSHA256().Write(data.data(), data.size()).Finalize(once.data());
    CSHA256().Write(once.data(), once.size()).Finalize(twice.data());
    return twice;
}

/** The serialized hash as the walk must produce it: coins ordered by txid bytes, then index. */
uint256 ExpectedSerializedHash(std::vector<TestCoin> coins)
{
    std::sort(coins.begin(), coins.end(), [](const TestCoin& a, const TestCoin& b) {
        const int c = std::memcmp(a.outpoint.hash.begin(), b.outpoint.hash.begin(), 32);
        return c != 0 ? c < 0 : a.outpoint.n < b.outpoint.n;
    });
    Bytes all;
    for (const TestCoin& c : coins) {
        const Bytes f = HashForm(c);
        all.insert(all.end(), f.begin(), f.end());
    }
    return Sha256d(all);
}

// No sorting is needed, because a MuHash depends only on which elements are in the set; the hash
// form of each coin is one element.
uint256 ExpectedMuHash(const std::vector<TestCoin>& coins)
{
    MuHash3072 set;
    for (const TestCoin& c : coins) set.Insert(HashForm(c));
    uint256 out;
    set.Finalize(out);
    return out;
}

/** A block-index entry for the view's best block, and the lookup that finds only it. */
struct BestBlock {
    // The index entry points at this member and the lookup captures this, so the object must stay
    // where it was built and outlive every lookup taken from it. A copy's entry would still point
    // at the hash of the source.
    uint256 hash;
    CBlockIndex index;

    BestBlock(uint8_t b, int32_t height)
    {
        hash.data()[0] = b;
        index.phashBlock = &hash;
        index.nHeight = height;
    }
    kernel::BlockIndexLookup Lookup() const
    {
        return [this](const uint256& h) -> const CBlockIndex* { return h == hash ? &index : nullptr; };
    }
};

class CoinStatsTest : public GlobalLogger
{
protected:
    ScratchDir m_dir;
    BestBlock m_best{0xb1, 812};

    DBParams Params() const
    {
        return DBParams{.path = m_dir.Path() / "chainstate", .cache_size = size_t{1} << 20, .obfuscate_values = true};
    }

    // Returns void because ASSERT_TRUE can only be used in such functions. Each coin is copied
    // into the cache, since the list is still needed to compute the expected values. The best
    // block hash must be set before the write-back, as the later walk hands it to the block
    // lookup.
    void Store(CCoinsViewDB& db, const std::vector<TestCoin>& coins) const
    {
        CCoinsViewCache cache{&db};
        for (const TestCoin& c : coins) cache.InsertCoin(c.outpoint, Coin{c.coin}, false);
        cache.SetBestBlockHash(m_best.hash);
        ASSERT_TRUE(cache.WriteBackAndClear());
    }

    /** Txid bytes chosen so that key order differs from insertion order; one transaction with three
     *  outputs given out of order, a script long enough for a 3-byte CompactSize, an empty script. */
    static std::vector<TestCoin> SmallSet()
    {
        // Two txids share the first byte 0x05 and differ only in the last, so the whole txid has
        // to be compared. The coins below also reach the ends of their ranges: amounts 0 and
        // MAX_MONEY, and a height of 0x7fffffff.
        const Txid t1 = MakeTxid(0xc0, 1), t2 = MakeTxid(0x05, 2), t3 = MakeTxid(0x80, 3), t4 = MakeTxid(0x05, 1);
        return {
            {COutPoint{t1, 7}, MakeCoin(50 * COIN, 25, 100, true)},
            {COutPoint{t1, 0}, MakeCoin(1234, 22, 100, true)},
            {COutPoint{t1, 300}, MakeCoin(1, 300, 100, true)},
            {COutPoint{t2, 1}, MakeCoin(99999, 10, 7, false)},
            {COutPoint{t3, 0}, MakeCoin(0, 34, 0x7fffffff, false)},
            {COutPoint{t4, 5}, MakeCoin(MAX_MONEY, 0, 1, false)},
        };
    }
};

} // namespace

TEST_F(CoinStatsTest, SmallSetMatchesAnIndependentComputation)
{
    const std::vector<TestCoin> coins = SmallSet();
    CCoinsViewDB db{Params(), {}};
    Store(db, coins);

    CAmount total = 0;
    uint64_t bogo = 0;
    for (const TestCoin& c : coins) {
        total += c.coin.out.nValue;
        // Each coin counts 50 plus its script length. Here the scripts add up to 391 bytes and the
        // six coins add 300, so the sum is 691.
        bogo += 50 + c.coin.out.scriptPubKey.size();
    }

    struct Case {
        CoinStatsHashKind kind;
        uint256 expect;
    };
    // The kind changes only the hash. Kind None leaves it all zero, while each count and total
    // below must be the same in the three runs.
    const Case cases[] = {
        {CoinStatsHashKind::Serialized, ExpectedSerializedHash(coins)},
        {CoinStatsHashKind::MuHash, ExpectedMuHash(coins)},
        {CoinStatsHashKind::None, uint256{}},
    };
    for (const Case& c : cases) {
        const auto stats = kernel::ComputeUTXOStats(c.kind, &db, m_best.Lookup());
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->hash_serialized, c.expect) << int(c.kind);
        EXPECT_EQ(stats->height, 812);
        EXPECT_EQ(stats->hashBlock, m_best.hash);
        EXPECT_EQ(stats->tx_count, 4u) << "three outputs of one transaction count once";
        EXPECT_EQ(stats->output_count, coins.size());
        EXPECT_EQ(stats->coins_count, coins.size());
        EXPECT_EQ(stats->bogo_size, bogo);
        EXPECT_EQ(stats->total_amount, total);
        EXPECT_EQ(stats->disk_size, db.EstimateSize());
        EXPECT_FALSE(stats->from_index);
        EXPECT_EQ(stats->total_unspendable_amount, 0);
    }
    // If the two expected hashes were equal, a walk that mixed up the kinds would pass unnoticed.
    EXPECT_NE(cases[0].expect, cases[1].expect);
    EXPECT_EQ(BogoSizeOf(MakeCoin(1, 10, 1, false).out.scriptPubKey), 60u);
}

TEST_F(CoinStatsTest, LargeIndexesAndLongScriptsHashInNumericOrder)
{
    // Output 16512 takes three key bytes and sorts before 16511 (two bytes) in the database; the hash form is in
    // numeric order. A script longer than the hasher's buffer goes to SHA-256 in one piece.
    const Txid t = MakeTxid(0x42, 9);
    // As a VarInt, 16511 is ff 7f and 16512 is 80 80 00, so byte order puts the larger index
    // first. The walk has to put the outputs of one transaction back in numeric order before it
    // hashes them.
    const std::vector<TestCoin> coins{
        {COutPoint{t, 16512}, MakeCoin(3, 25, 10, false)},
        {COutPoint{t, 16511}, MakeCoin(2, 25, 10, false)},
        {COutPoint{t, 2}, MakeCoin(1, 9000, 10, false)},
        {COutPoint{MakeTxid(0x43, 1), 0}, MakeCoin(4, 4095, 11, false)},
    };
    CCoinsViewDB db{Params(), {}};
    Store(db, coins);
    const auto stats = kernel::ComputeUTXOStats(CoinStatsHashKind::Serialized, &db, m_best.Lookup());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->hash_serialized, ExpectedSerializedHash(coins));
    EXPECT_EQ(stats->tx_count, 2u);
}

TEST_F(CoinStatsTest, EmptySet)
{
    CCoinsViewDB db{Params(), {}};
    // No coin is written, but the best block hash still is, and the walk needs it to find the
    // height.
    Store(db, {});
    // The double SHA-256 of no bytes, and the MuHash of the empty set.
    const uint256 empty_sha256d = Sha256d({});
    // The fixed text lists the bytes in memory order. It also pins down the Sha256d helper, on
    // which the other expected hashes rest.
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(empty_sha256d.data(), 32)),
              "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    uint256 empty_muhash;
    MuHash3072().Finalize(empty_muhash);

    for (const auto& [kind, expect] : {std::pair{CoinStatsHashKind::Serialized, empty_sha256d},
                                       std::pair{CoinStatsHashKind::MuHash, empty_muhash},
                                       std::pair{CoinStatsHashKind::None, uint256{}}}) {
        const auto stats = kernel::ComputeUTXOStats(kind, &db, m_best.Lookup());
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->hash_serialized, expect);
        EXPECT_EQ(stats->tx_count, 0u);
        EXPECT_EQ(stats->output_count, 0u);
        EXPECT_EQ(stats->coins_count, 0u);
        EXPECT_EQ(stats->bogo_size, 0u);
        // The total is an optional value: an empty set must give a zero that is present, not an
        // absent total.
        EXPECT_EQ(stats->total_amount, CAmount{0});
    }
}

TEST_F(CoinStatsTest, SameOutputsUnderTwoTxidsAreTwoTransactions)
{
    std::vector<TestCoin> coins;
    // Index, amount, script and height repeat under both txids, so only the change of txid can
    // tell the walk that a second transaction has begun.
    for (const Txid& t : {MakeTxid(0x10, 0), MakeTxid(0x20, 0)}) {
        coins.push_back({COutPoint{t, 0}, MakeCoin(10, 20, 5, false)});
        coins.push_back({COutPoint{t, 1}, MakeCoin(20, 20, 5, false)});
    }
    CCoinsViewDB db{Params(), {}};
    Store(db, coins);
    const auto stats = kernel::ComputeUTXOStats(CoinStatsHashKind::Serialized, &db, m_best.Lookup());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->tx_count, 2u);
    EXPECT_EQ(stats->output_count, 4u);
    EXPECT_EQ(stats->hash_serialized, ExpectedSerializedHash(coins));
}

TEST_F(CoinStatsTest, AmountOverflowLeavesOnlyTheTotalAbsent)
{
    // Stored amounts are bounded (coin records compress amounts up to about 2^64 / 10), so the
    // overflow comes from many coins of MAX_MONEY: 4392 of them exceed the signed 64-bit range.
    const size_t n = size_t(std::numeric_limits<CAmount>::max() / MAX_MONEY) + 1;
    std::vector<TestCoin> coins;
    for (size_t i = 0; i < n; ++i) {
        // The counter is split over two txid bytes to keep the txids distinct: 300 gives first
        // byte 0x2c and last byte 0x01. The last byte stays at or below 0x11, so the coin added
        // after the loop cannot collide.
        coins.push_back({COutPoint{MakeTxid(uint8_t(i), uint8_t(i >> 8)), 0}, MakeCoin(MAX_MONEY, 20, 1, false)});
    }
    // This txid sorts after all the others, so a small amount follows the overflow. The total must
    // stay absent instead of starting again from it.
    coins.push_back({COutPoint{MakeTxid(0xff, 0xff), 0}, MakeCoin(5, 20, 1, false)});
    CCoinsViewDB db{Params(), {}};
    Store(db, coins);
    const auto stats = kernel::ComputeUTXOStats(CoinStatsHashKind::MuHash, &db, m_best.Lookup());
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->total_amount.has_value());
    EXPECT_EQ(stats->output_count, coins.size());
    EXPECT_EQ(stats->tx_count, coins.size());
    // 70 is 50 plus the 20-byte script.
    EXPECT_EQ(stats->bogo_size, coins.size() * 70);
    EXPECT_EQ(stats->hash_serialized, ExpectedMuHash(coins));
}

TEST_F(CoinStatsTest, InterruptionEndsTheWalkWithTheException)
{
    CCoinsViewDB db{Params(), {}};
    Store(db, SmallSet());
    int calls = 0;
    const auto stop_at_third = [&] {
        // Thrown from inside the walk's own call, the exception must pass through ComputeUTXOStats
        // unchanged and not become an empty result.
        if (++calls == 3) throw StopHashingException();
    };
    try {
        (void)kernel::ComputeUTXOStats(CoinStatsHashKind::Serialized, &db, m_best.Lookup(), stop_at_third);
        ADD_FAILURE() << "the walk did not stop";
    } catch (const StopHashingException& e) {
        EXPECT_STREQ(e.what(), "ComputeUTXOStats interrupted.");
    }
    // Still 3 after the catch: the walk made no further call once the callback had thrown.
    EXPECT_EQ(calls, 3);

    // The callback runs once per record.
    calls = 0;
    const auto count = [&] { ++calls; };
    ASSERT_TRUE(kernel::ComputeUTXOStats(CoinStatsHashKind::None, &db, m_best.Lookup(), count));
    EXPECT_EQ(calls, int(SmallSet().size()));
}

TEST_F(CoinStatsTest, UnreadableRecordGivesNoStatistics)
{
    {
        // This handle must be closed before the raw one opens the same directory, because LevelDB
        // lets only one handle hold the lock.
        CCoinsViewDB db{Params(), {}};
        Store(db, SmallSet());
    }
    {
        // A coin record whose value does not decode (a VarInt cut short), between good ones.
        CDBWrapper raw{Params()};
        ASSERT_TRUE(raw.Store(std::pair{uint8_t{'C'}, std::pair{MakeTxid(0x06, 0).ToUint256(), uint8_t{0}}}, uint8_t{0x80}));
    }
    CCoinsViewDB db{Params(), {}};
    // Drops the lines logged while opening, so that the last line below comes from the walk.
    m_lines.clear();
    EXPECT_FALSE(kernel::ComputeUTXOStats(CoinStatsHashKind::Serialized, &db, m_best.Lookup()));
    ASSERT_FALSE(m_lines.empty());
    EXPECT_NE(m_lines.back().find("ComputeUTXOStats: unable to read value"), std::string::npos) << m_lines.back();
}

TEST_F(CoinStatsTest, MissingBlockIndexEntryFailsTheInternalCheck)
{
    CCoinsViewDB db{Params(), {}};
    Store(db, SmallSet());
    const kernel::BlockIndexLookup none = [](const uint256&) -> const CBlockIndex* { return nullptr; };
    try {
        (void)kernel::ComputeUTXOStats(CoinStatsHashKind::None, &db, none);
        ADD_FAILURE() << "no check failed";
    } catch (const NonFatalCheckError& e) {
        // The text must contain pindex, which ties this test to the wording of the check that
        // fails.
        EXPECT_NE(std::string(e.what()).find("pindex"), std::string::npos) << e.what();
    }
}

TEST(CoinStatsHash, MuHashOfCoinsIgnoresOrderAndUndoesRemoval)
{
    std::vector<TestCoin> coins;
    // The index, amount, script length and height all follow i, so coin 0 is the extreme case:
    // amount 0, an empty script and height 0.
    for (uint8_t i = 0; i < 20; ++i) coins.push_back({COutPoint{MakeTxid(i, uint8_t(i * 7)), i}, MakeCoin(i * 1000, i, i, i % 3 == 0)});
    MuHash3072 forward, backward, partial;
    for (const TestCoin& c : coins) AddCoinToHash(forward, c.outpoint, c.coin);
    // The fixed seed keeps the generator's sequence the same in every run.
    std::mt19937 rng{2024};
    std::vector<TestCoin> shuffled = coins;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const TestCoin& c : shuffled) AddCoinToHash(backward, c.outpoint, c.coin);
    uint256 a, b;
    forward.Finalize(a);
    backward.Finalize(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ExpectedMuHash(coins));

    for (size_t i = 0; i < 10; ++i) AddCoinToHash(partial, coins[i].outpoint, coins[i].coin);
    // The set was finalized above and is used further, so Finalize must leave it able to take
    // removals. Taking coins 10 to 19 out of all twenty must equal a set that only ever held the
    // first ten.
    for (size_t i = 10; i < coins.size(); ++i) RemoveCoinFromHash(forward, coins[i].outpoint, coins[i].coin);
    uint256 c, d;
    forward.Finalize(c);
    partial.Finalize(d);
    EXPECT_EQ(c, d);
}

TEST(CoinStatsHash, SerializedFormFollowsTheByteLayout)
{
    // The bytes within the index and the amount all differ, so a wrong byte order or width shows
    // up in the comparison.
    const TestCoin c{COutPoint{MakeTxid(0xaa, 0xbb), 0x01020304}, MakeCoin(0x0102030405060708, 300, 0x123456, true)};
    Bytes got;
    VectorWriter w{got, 0};
    SerializeCoinForHash(w, c.outpoint, c.coin);
    EXPECT_EQ(got, HashForm(c));
    EXPECT_EQ(got.size(), 32u + 4 + 4 + 8 + 3 + 300);
    // The 32 txid bytes and 4 index bytes put the code at offset 36. It is 0x2468ad, so its lowest
    // byte is 0xad.
    EXPECT_EQ(got[36], uint8_t(0x123456 * 2 + 1)); // code, little-endian, coinbase bit low
}
