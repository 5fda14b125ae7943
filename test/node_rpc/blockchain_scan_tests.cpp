// The coin walk of the unspent-output scan over a cursor of made-up records: what it finds, how it counts, the
// progress it publishes, where an abort and an interruption stop it, and a record that cannot be read.

#include <rpc/blockchain_scan.h>

#include <coins.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

/** Records in txid byte order, as the coins database holds them: txid byte 0 runs from 0 to 255 over the walk. */
class FakeCoinsCursor final : public CCoinsViewCursor
{
public:
    FakeCoinsCursor(size_t count, size_t unreadable_at = SIZE_MAX)
        : CCoinsViewCursor{uint256{}}, m_count{count}, m_unreadable_at{unreadable_at}
    {
    }
    bool ReadKey(COutPoint& key) const override
    {
        uint256 hash;
        hash.data()[0] = uint8_t(m_at * 256 / m_count);
        hash.data()[1] = uint8_t(m_at);
        hash.data()[2] = uint8_t(m_at >> 8);
        key = COutPoint{Txid::FromUint256(hash), uint32_t(m_at % 3)};
        return true;
    }
    bool ReadValue(Coin& coin) const override
    {
        if (m_at == m_unreadable_at) return false;
        coin = Coin{CTxOut{1000, Script(m_at)}, 1, false};
        return true;
    }
    bool IsValid() const override { return m_at < m_count; }
    void Advance() override { ++m_at; }

    /** Every 1000th record pays the needle script. */
    static CScript Script(size_t n) { return BuildScriptFrom(n % 1000 == 0 ? OP_TRUE : OP_FALSE); }

private:
    size_t m_at{0};
    size_t m_count;
    size_t m_unreadable_at;
};

struct Walk {
    bool complete;
    int64_t count;
    int progress;
    size_t found;
};

Walk RunWalk(FakeCoinsCursor cursor, bool abort, std::function<void()> interruption = [] {})
{
    std::atomic<int> progress{-1};
    const std::atomic<bool> abort_flag{abort};
    int64_t count{-1};
    std::map<COutPoint, Coin> found;
    const std::set<CScript> needles{BuildScriptFrom(OP_TRUE)};
    const bool complete{
        FindScriptPubKeysInCoins(progress, abort_flag, count, cursor, needles, found, interruption)};
    return {complete, count, progress, found.size()};
}

TEST(UtxoScanWalk, FindsTheNeedlesCountsAndEndsAtOneHundredPercent)
{
    const Walk walk{RunWalk(FakeCoinsCursor{20'000}, /*abort=*/false)};
    EXPECT_EQ(walk.complete, true);
    EXPECT_EQ(walk.count, 20'000);
    EXPECT_EQ(walk.progress, 100);
    EXPECT_EQ(walk.found, 20u);
}

TEST(UtxoScanWalk, AnAbortStopsTheWalkAtTheFirstMultipleOf8192)
{
    const Walk walk{RunWalk(FakeCoinsCursor{20'000}, /*abort=*/true)};
    EXPECT_EQ(walk.complete, false);
    EXPECT_EQ(walk.count, 8192);
    // The last update came at the 7,936th record (index 7,935): txid bytes 101 and 255, (101 * 256 + 255) / 65536
    // is 39.8 percent; the 8,192nd record stops the walk before its own update.
    EXPECT_EQ(walk.progress, 40);
    EXPECT_EQ(walk.found, 9u); // records 0, 1000, ..., 8000: the 8192nd is not examined
}

TEST(UtxoScanWalk, AnUnreadableRecordEndsTheWalkAsIncomplete)
{
    const Walk walk{RunWalk(FakeCoinsCursor{5'000, 3'000}, /*abort=*/false)};
    EXPECT_EQ(walk.complete, false);
    EXPECT_EQ(walk.count, 3'000);
    EXPECT_EQ(walk.found, 3u);
}

TEST(UtxoScanWalk, TheInterruptionPointEndsTheWalkWithItsError)
{
    int calls{0};
    EXPECT_THROW(RunWalk(FakeCoinsCursor{20'000}, /*abort=*/false,
                         [&] {
                             if (++calls == 2) throw std::runtime_error("stopping");
                         }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
}

TEST(UtxoScanReserver, OneSlotFreedByTheGuardThatTookIt)
{
    {
        UtxoScanReserver first;
        ASSERT_TRUE(first.reserve());
        g_scan_progress = 42;
        UtxoScanReserver second;
        EXPECT_FALSE(second.reserve());
    }
    EXPECT_FALSE(g_scan_slot.Taken());
    EXPECT_EQ(g_scan_progress, 0);
    UtxoScanReserver again;
    EXPECT_TRUE(again.reserve());
}

} // namespace
