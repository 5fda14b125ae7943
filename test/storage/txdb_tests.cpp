#include <txdb.h>

#include <storage/storage_test_util.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

uint256 Hash(uint8_t b)
{
    uint256 h;
    h.data()[0] = b;
    return h;
}

COutPoint DbOutpoint(uint32_t i, uint32_t n = 0)
{
    uint256 h;
    std::memcpy(h.data() + 28, &i, 4); // varies the high bytes too, so key order differs from insertion order
    h.data()[0] = uint8_t(i * 37);
    return COutPoint{Txid::FromUint256(h), n};
}

Coin DbCoin(uint32_t i)
{
    std::vector<uint8_t> script(30, uint8_t(i));
    script[0] = 0x51; // never OP_RETURN, which the cache would drop
    return Coin{CTxOut{CAmount{1000} + i, CScript(script)}, int(i), i % 2 == 0};
}

class CoinsDBTest : public GlobalLogger
{
protected:
    ScratchDir m_dir;

    DBParams Params() const
    {
        return DBParams{.path = m_dir.Path() / "chainstate", .cache_size = size_t{1} << 20, .obfuscate_values = true};
    }

    //! Writes coins [first, last) under block `to` through a cache.
    static void WriteCoins(CCoinsViewDB& db, uint32_t first, uint32_t last, const uint256& to)
    {
        CCoinsViewCache cache{&db};
        for (uint32_t i = first; i < last; ++i) cache.InsertCoin(DbOutpoint(i), DbCoin(i), false);
        cache.SetBestBlockHash(to);
        ASSERT_TRUE(cache.WriteBackAndClear());
    }
};

TEST_F(CoinsDBTest, EmptyDatabase)
{
    CCoinsViewDB db{Params(), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    EXPECT_FALSE(db.Cursor()->IsValid());
    EXPECT_FALSE(db.HasLegacyCoinRecords());
    EXPECT_FALSE(db.GetCoin(DbOutpoint(1)));
}

TEST_F(CoinsDBTest, WriteReadAndWalkInKeyOrder)
{
    {
        CCoinsViewDB db{Params(), {}};
        WriteCoins(db, 0, 300, Hash(1));
        EXPECT_EQ(db.GetBestBlock(), Hash(1));
        EXPECT_TRUE(db.GetHeadBlocks().empty());

        // Spends go out as deletions.
        CCoinsViewCache cache{&db};
        ASSERT_TRUE(cache.MarkCoinSpent(DbOutpoint(7)));
        cache.SetBestBlockHash(Hash(2));
        ASSERT_TRUE(cache.WriteBackAndKeep());
        EXPECT_FALSE(db.HaveCoin(DbOutpoint(7)));
        EXPECT_TRUE(db.HaveCoin(DbOutpoint(8)));
        EXPECT_EQ(db.GetCoin(DbOutpoint(8)), DbCoin(8));
    }
    // The coin record on disk: 'C', the txid bytes, VarInt(index); value obfuscated.
    {
        CDBWrapper raw{Params()};
        Coin coin;
        ASSERT_TRUE(raw.Fetch(std::pair{std::pair{uint8_t{0x43}, DbOutpoint(8).hash}, uint8_t{0}}, coin));
        EXPECT_EQ(coin, DbCoin(8));
        uint256 best;
        ASSERT_TRUE(raw.Fetch(uint8_t{'B'}, best));
        EXPECT_EQ(best, Hash(2));
        EXPECT_TRUE(GetDBObfuscation(raw));
        ASSERT_TRUE(raw.Store(uint8_t{'H'}, std::vector<uint256>{})); // past the coin range: ends the walk
    }
    CCoinsViewDB db{Params(), {}};
    // The database orders coins by the txid's stored bytes (all indexes here are 0).
    const auto byte_order{[](const COutPoint& a, const COutPoint& b) {
        return std::memcmp(a.hash.ToUint256().data(), b.hash.ToUint256().data(), 32) < 0;
    }};
    std::map<COutPoint, Coin, decltype(byte_order)> expected{byte_order};
    for (uint32_t i = 0; i < 300; ++i) {
        if (i != 7) expected[DbOutpoint(i)] = DbCoin(i);
    }
    const auto cursor{db.Cursor()};
    EXPECT_EQ(cursor->GetBestBlock(), Hash(2));
    auto want{expected.begin()};
    for (; cursor->IsValid(); cursor->Advance(), ++want) {
        ASSERT_NE(want, expected.end());
        COutPoint op;
        Coin coin;
        ASSERT_TRUE(cursor->ReadKey(op));
        ASSERT_TRUE(cursor->ReadValue(coin));
        EXPECT_EQ(op, want->first);
        EXPECT_EQ(coin, want->second);
    }
    EXPECT_EQ(std::distance(expected.begin(), want), long(expected.size()));
}

TEST_F(CoinsDBTest, PresenceLookupsFindTheRecordsAFlushWrote)
{
    // Output indexes at each length of their VarInt in the key (1 to 5 bytes): the key a presence lookup builds on
    // the stack is the one the flush stored, and a neighbouring index or another txid is not found.
    const std::vector<uint32_t> indexes{0, 1, 127, 128, 16511, 16512, 2113663, 2113664, 270549119, 270549120,
                                        std::numeric_limits<uint32_t>::max()};
    CCoinsViewDB db{Params(), {}};
    {
        CCoinsViewCache cache{&db};
        for (uint32_t n : indexes) cache.InsertCoin(DbOutpoint(5, n), DbCoin(n % 1000), false);
        cache.SetBestBlockHash(Hash(1));
        ASSERT_TRUE(cache.WriteBackAndClear());
    }
    for (uint32_t n : indexes) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(db.HaveCoin(DbOutpoint(5, n)));
        EXPECT_TRUE(db.HaveCoinWithoutLoading(DbOutpoint(5, n)));
        EXPECT_EQ(db.GetCoin(DbOutpoint(5, n)), DbCoin(n % 1000));
        EXPECT_FALSE(db.HaveCoin(DbOutpoint(6, n)));
        if (n != std::numeric_limits<uint32_t>::max()) {
            EXPECT_EQ(db.HaveCoin(DbOutpoint(5, n + 1)), std::find(indexes.begin(), indexes.end(), n + 1) != indexes.end());
        }
    }
    // Through the caches of the tip's stack, as the duplicate-transaction search asks.
    CCoinsViewErrorCatcher catcher{&db};
    CCoinsViewCache tip{&catcher};
    CCoinsViewCache view{&tip};
    for (uint32_t n : indexes) EXPECT_TRUE(view.HaveCoinWithoutLoading(DbOutpoint(5, n))) << n;
    EXPECT_FALSE(view.HaveCoinWithoutLoading(DbOutpoint(5, 2)));
    EXPECT_EQ(tip.CachedEntryCount(), 0u);
    EXPECT_EQ(view.CachedEntryCount(), 0u);
}

TEST_F(CoinsDBTest, CoinByTxidAgreesWithTheProbesOfEachIndex)
{
    // Each case is one txid: the indexes stored in the database, then what the tip cache does over them. The answer
    // is the first unspent index of the cache over the database, as the probe of every index finds it.
    struct Case {
        std::vector<uint32_t> stored;
        std::vector<uint32_t> spent_in_cache;
        std::vector<uint32_t> only_in_cache;
        std::vector<uint32_t> read_into_cache;
        std::optional<uint32_t> first;
    };
    const std::vector<Case> cases{
        {{}, {}, {}, {}, std::nullopt},
        {{2}, {}, {}, {}, 2},
        {{}, {}, {4}, {}, 4},
        {{0, 3}, {0}, {}, {}, 3},
        {{0}, {0}, {7}, {}, 7},
        {{0, 1}, {0, 1}, {}, {}, std::nullopt},
        {{1, 5}, {1}, {3}, {}, 3},
        {{6}, {}, {}, {6}, 6},
        {{2, 9}, {}, {5}, {}, 2},
        // 16,512 and above take a longer VarInt and sort before 16,000 in the database.
        {{16512, 16000}, {}, {}, {}, 16000},
        {{16512, 16000}, {16000}, {}, {}, 16512},
        {{70000}, {}, {}, {}, 70000},
    };
    const uint32_t first_txid{20};
    CCoinsViewDB db{Params(), {}};
    {
        CCoinsViewCache cache{&db};
        for (size_t c = 0; c < cases.size(); ++c) {
            for (uint32_t n : cases[c].stored) cache.InsertCoin(DbOutpoint(first_txid + c, n), DbCoin(n), false);
        }
        // Neighbours in key order on both sides of every case's txid.
        for (uint32_t i = 0; i < 200; ++i) cache.InsertCoin(DbOutpoint(1000 + i, i % 3), DbCoin(i), false);
        cache.SetBestBlockHash(Hash(1));
        ASSERT_TRUE(cache.WriteBackAndClear());
    }
    CCoinsViewErrorCatcher catcher{&db};
    // The same changes in two caches: one answers through FindCoinByTxid, the other through the probes.
    const auto make_tip{[&] {
        auto tip{std::make_unique<CCoinsViewCache>(&catcher)};
        for (size_t c = 0; c < cases.size(); ++c) {
            const Txid txid{DbOutpoint(first_txid + c).hash};
            for (uint32_t n : cases[c].spent_in_cache) EXPECT_TRUE(tip->MarkCoinSpent(COutPoint{txid, n}));
            for (uint32_t n : cases[c].only_in_cache) tip->InsertCoin(COutPoint{txid, n}, DbCoin(n), false);
            for (uint32_t n : cases[c].read_into_cache) EXPECT_TRUE(tip->HaveCoin(COutPoint{txid, n}));
        }
        return tip;
    }};
    const auto tip{make_tip()}, probed{make_tip()};
    const unsigned entries{tip->CachedEntryCount()};
    ASSERT_GT(entries, 3u);
    // The search in steps of a few probes each, or in one step.
    const auto search{[&](const Txid& txid, uint32_t bound, uint32_t probes) {
        CoinByTxidSearch search{txid, bound};
        uint32_t steps{1};
        while (!search.Step(*tip, db, probes)) ++steps;
        EXPECT_LE(steps, bound / probes + 1);
        return search.Found();
    }};
    // Parts of the cache smaller than its entry count are probed index by index; larger ones walk its entries.
    for (uint32_t bound : {1u, 3u, 6u, 200u, 16001u, 16513u, 70001u}) {
        for (size_t c = 0; c < cases.size(); ++c) {
            const Txid txid{DbOutpoint(first_txid + c).hash};
            const std::optional<uint32_t> first{cases[c].first && *cases[c].first < bound ? cases[c].first
                                                                                           : std::nullopt};
            const Coin probed_coin{PeekCoinByTxid(*probed, txid, bound)};
            for (uint32_t probes : {1u, 2u, 5u, 4096u, bound}) {
                if (probes < 4096 && bound > 200) continue; // many steps, each with a seek: 4096 shows the same
                SCOPED_TRACE(testing::Message() << "bound " << bound << " case " << c << " probes " << probes);
                const Coin coin{search(txid, bound, probes)};
                if (first) {
                    EXPECT_EQ(coin, DbCoin(*first));
                } else {
                    EXPECT_TRUE(coin.IsSpent());
                }
                EXPECT_EQ(coin, probed_coin);
                EXPECT_EQ(tip->CachedEntryCount(), entries); // nothing read into the cache
            }
        }
    }
    EXPECT_TRUE(search(DbOutpoint(999).hash, 66666, 66666).IsSpent());
}

TEST_F(CoinsDBTest, LegacyRecordsAreDetected)
{
    {
        CDBWrapper raw{Params()};
        ASSERT_TRUE(raw.Store(std::pair{uint8_t{'c'}, Hash(5)}, uint8_t{0}));
    }
    CCoinsViewDB db{Params(), {}};
    EXPECT_TRUE(db.HasLegacyCoinRecords());
}

TEST_F(CoinsDBTest, ReopenAndCompactKeepTheData)
{
    CCoinsViewDB db{Params(), {}};
    WriteCoins(db, 0, 100, Hash(1));
    db.ReopenWithCacheSize(size_t{2} << 20);
    EXPECT_EQ(db.GetCoin(DbOutpoint(3)), DbCoin(3));
    auto first{db.CompactFull()};
    auto second{db.CompactFull()};
    first.wait();
    second.wait();
    EXPECT_EQ(db.GetCoin(DbOutpoint(4)), DbCoin(4));
    EXPECT_TRUE(db.GetDatabaseProperty("leveldb.stats"));

    DBParams mem{Params()};
    mem.in_memory = true;
    mem.path = m_dir.Path() / "mem";
    CCoinsViewDB mem_db{mem, {}};
    WriteCoins(mem_db, 0, 10, Hash(1));
    mem_db.ReopenWithCacheSize(size_t{4} << 20);
    EXPECT_EQ(mem_db.GetCoin(DbOutpoint(3)), DbCoin(3));
}

// A flush cut into several batches that dies between them (as "-dbcrashratio" makes it) leaves no best block but
// the head-blocks marker [new, old], so that block replay knows what to redo; the redone write then completes.
TEST_F(CoinsDBTest, InterruptedFlushLeavesTheHeadBlocksMarker)
{
    {
        CCoinsViewDB db{Params(), {}};
        WriteCoins(db, 0, 50, Hash(1));
    }
    const pid_t pid{fork()};
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CCoinsViewDB db{Params(), CoinsDBOptions{.batch_write_limit = 2000, .crash_simulation_ratio = 1}};
        CCoinsViewCache cache{&db};
        for (uint32_t i = 50; i < 500; ++i) cache.InsertCoin(DbOutpoint(i), DbCoin(i), false);
        cache.SetBestBlockHash(Hash(2));
        cache.WriteBackAndClear();
        _exit(3); // not reached: the first partial batch ends the process with status 0
    }
    int status{0};
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    CCoinsViewDB db{Params(), CoinsDBOptions{.batch_write_limit = 2000}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{Hash(2), Hash(1)}));
    EXPECT_TRUE(db.HaveCoin(DbOutpoint(50)));   // part of the changes reached the disk
    EXPECT_FALSE(db.HaveCoin(DbOutpoint(499))); // but not all
    EXPECT_TRUE(db.HaveCoin(DbOutpoint(0)));
    // A partial batch holds the changes that came first in the cache's order, however they are ordered inside it.
    uint32_t written{50};
    while (written < 500 && db.HaveCoin(DbOutpoint(written))) ++written;
    for (uint32_t i = written; i < 500; ++i) EXPECT_FALSE(db.HaveCoin(DbOutpoint(i))) << i;

    // Only a write towards the marker's target is accepted. The open database has LevelDB's background thread
    // behind it, and a forked child would inherit its locks held: the child must start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CCoinsViewCache other{&db};
            other.SetBestBlockHash(Hash(3));
            other.WriteBackAndClear();
        },
        "");

    // Replay redoes the changes towards the same target and completes the transition.
    WriteCoins(db, 50, 500, Hash(2));
    EXPECT_EQ(db.GetBestBlock(), Hash(2));
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    EXPECT_TRUE(db.HaveCoin(DbOutpoint(499)));
}

// Many small batches of puts and deletes from a cache that keeps its coins: the cursor removes every spent entry as it
// passes it, while the batch still has to delete that coin's record.
TEST_F(CoinsDBTest, FlushInManyBatchesWritesEveryChange)
{
    CCoinsViewDB db{Params(), CoinsDBOptions{.batch_write_limit = 700}};
    WriteCoins(db, 0, 300, Hash(1));
    std::map<uint32_t, Coin> expected;
    for (uint32_t i = 0; i < 300; ++i) expected[i] = DbCoin(i);

    CCoinsViewCache cache{&db};
    for (uint32_t i = 0; i < 300; i += 3) {
        ASSERT_TRUE(cache.MarkCoinSpent(DbOutpoint(i)));
        expected.erase(i);
    }
    for (uint32_t i = 1; i < 300; i += 7) {
        ASSERT_TRUE(cache.MarkCoinSpent(DbOutpoint(i)));
        cache.InsertCoin(DbOutpoint(i), DbCoin(i + 1000), false); // replaced: a put over a stored record
        expected[i] = DbCoin(i + 1000);
    }
    for (uint32_t i = 300; i < 450; ++i) {
        cache.InsertCoin(DbOutpoint(i), DbCoin(i), false);
        if (i % 5 == 0) {
            ASSERT_TRUE(cache.MarkCoinSpent(DbOutpoint(i))); // FRESH: gone before it ever reaches the database
        } else {
            expected[i] = DbCoin(i);
        }
    }
    cache.SetBestBlockHash(Hash(2));
    ASSERT_TRUE(cache.WriteBackAndKeep());
    cache.CheckConsistency();
    size_t unspent_cached{0};
    for (const auto& [i, coin] : expected) unspent_cached += cache.IsCoinCached(DbOutpoint(i));
    EXPECT_EQ(cache.CachedEntryCount(), unspent_cached); // the spent entries left the cache

    EXPECT_EQ(db.GetBestBlock(), Hash(2));
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    for (uint32_t i = 0; i < 450; ++i) {
        const auto it{expected.find(i)};
        EXPECT_EQ(db.GetCoin(DbOutpoint(i)), it == expected.end() ? std::nullopt : std::optional{it->second}) << i;
    }
}

TEST_F(CoinsDBTest, EmptyFlushStillMovesTheBestBlock)
{
    CCoinsViewDB db{Params(), {}};
    CCoinsViewCache cache{&db};
    cache.SetBestBlockHash(Hash(4));
    ASSERT_TRUE(cache.WriteBackAndKeep());
    EXPECT_EQ(db.GetBestBlock(), Hash(4));
    EXPECT_TRUE(db.GetHeadBlocks().empty());
}

} // namespace
