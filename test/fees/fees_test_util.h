// Helpers of the fee estimator tests: a driver that feeds an estimator a synthetic history of mempool entries and
// blocks.

#ifndef ORRINDEL_TEST_FEES_FEES_TEST_UTIL_H
#define ORRINDEL_TEST_FEES_FEES_TEST_UTIL_H

#include <kernel/mempool_entry.h>
#include <policy/fees.h>
#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace fees_test {

/** A transaction with a txid of its own: one input spending output `n` of a txid that no transaction has. */
inline CTransactionRef UniqueTx(uint64_t n)
{
    uint256 prev;
    for (int i = 0; i < 8; ++i) prev.data()[i] = uint8_t(n >> (8 * i));
    prev.data()[31] = 0xfe;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript{});
    mtx.vout.emplace_back(1000, CScript{});
    return MakeTransactionRef(std::move(mtx));
}

/** What acceptance announces for a transaction that qualifies for tracking, at `height`, paying `rate_per_kvb`
 *  (1000 virtual bytes, so the fee is the rate). */
inline NewMempoolTransactionInfo TrackableInfo(const CTransactionRef& tx, CAmount rate_per_kvb, uint32_t height)
{
    NewMempoolTransactionInfo info;
    info.m_tx = tx;
    info.m_fee = rate_per_kvb;
    info.m_virtual_size = 1000;
    info.m_height = height;
    info.m_submitted_in_package = false;
    info.m_chainstate_is_current = true;
    info.m_has_no_mempool_parents = true;
    return info;
}

/**
 * Drives an estimator like the validation signals would: transactions enter at the current height and are
 * scheduled to confirm a number of blocks later (or to leave unconfirmed); Mine() connects the next block with
 * the transactions due in it.
 */
class HistoryFeeder
{
public:
    explicit HistoryFeeder(CBlockPolicyEstimator& estimator, uint32_t start_height = 100)
        : m_estimator{estimator}, m_height{start_height}
    {
        m_estimator.processBlock({}, m_height);
    }

    uint32_t Height() const { return m_height; }

    /** A transaction entering now at the rate, confirmed `delay` blocks later (never when 0). */
    CTransactionRef Add(CAmount rate_per_kvb, uint32_t delay)
    {
        const CTransactionRef tx{UniqueTx(m_next_id++)};
        m_estimator.processTransaction(TrackableInfo(tx, rate_per_kvb, m_height));
        if (delay > 0) {
            m_due[m_height + delay].push_back(RemovedMempoolTransactionInfo{tx, rate_per_kvb, 1000, m_height});
        }
        return tx;
    }

    void AddMany(int count, CAmount rate_per_kvb, uint32_t delay)
    {
        for (int i = 0; i < count; ++i) Add(rate_per_kvb, delay);
    }

    /** Connects the next block with every transaction due in it. */
    void Mine()
    {
        ++m_height;
        const auto it{m_due.find(m_height)};
        if (it == m_due.end()) {
            m_estimator.processBlock({}, m_height);
        } else {
            m_estimator.processBlock(it->second, m_height);
            m_due.erase(it);
        }
    }

private:
    CBlockPolicyEstimator& m_estimator;
    uint32_t m_height;
    uint64_t m_next_id{1};
    std::map<uint32_t, std::vector<RemovedMempoolTransactionInfo>> m_due;
};

/**
 * 500 blocks: throughout, 10 transactions a block at 60000 confirm in the next block; 20 at 30000 wait 30 blocks for
 * the first 300 blocks, then confirm in the next block too. The longer horizons remember the wait, so for a target
 * of two blocks the conservative estimate is 60000 and the economical one 30000.
 */
inline void FeedRecentlyFasterHistory(HistoryFeeder& feeder)
{
    for (int b = 0; b < 300; ++b) {
        feeder.AddMany(10, 60000, 1);
        feeder.AddMany(20, 30000, 30);
        feeder.Mine();
    }
    for (int b = 0; b < 200; ++b) {
        feeder.AddMany(10, 60000, 1);
        feeder.AddMany(20, 30000, 1);
        feeder.Mine();
    }
}

} // namespace fees_test

#endif // ORRINDEL_TEST_FEES_FEES_TEST_UTIL_H
