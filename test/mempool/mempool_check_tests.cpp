#include <mempool/mempool_test_util.h>

#include <coins.h>
#include <policy/coin_age_priority.h>
#include <random.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace mempool_test;

namespace {

/**
 * A pool over a coins cache that plays the chain: confirmed coins at heights up to m_height, pool transactions
 * staged and committed as acceptance does, blocks that confirm pool roots, and the consistency check with a
 * ratio of 1 (every call runs).
 */
class CheckTest : public PoolTest
{
protected:
    CCoinsView m_base;
    CCoinsViewCache m_coins{&m_base};
    int32_t m_height{100};
    int64_t m_time{1000};
    std::vector<COutPoint> m_confirmed; //!< confirmed coins, spent ones included

    CheckTest() { m_opts.consistency_check_ratio = 1; }

    COutPoint NewCoin(CAmount value, int height)
    {
        const COutPoint outpoint{FreshCoin()};
        m_coins.InsertCoin(outpoint, Coin{CTxOut{value, TrueScript()}, height, false}, false);
        m_confirmed.push_back(outpoint);
        return outpoint;
    }

    CAmount ValueOf(const COutPoint& outpoint)
    {
        if (const CTransactionRef ptx{Pool().get(outpoint.hash)}) return ptx->vout[outpoint.n].nValue;
        return m_coins.PeekCoin(outpoint).out.nValue;
    }

    /** Stages tx with the coin-age inputs acceptance would compute, checks the pool's limits and commits;
     *  replaced entries leave first. False when a limit refused it. */
    bool Accept(const CTransactionRef& tx, CAmount fee, const CTxMemPool::setEntries& replaced = {})
    {
        std::lock_guard lock{Pool().cs_mempool};
        auto changes{Pool().BeginChanges()};
        const auto staged{changes->AddEntry(tx, fee, m_time++, m_height, Pool().GetSequence(),
                                            CalculatePriorityInputs(*tx, m_coins, m_height + 1), false, 0,
                                            int64_t(tx->vin.size()), TxLockPoints{})};
        for (const auto& it : replaced) changes->MarkForRemoval(it);
        if (replaced.empty() && !changes->CachedAncestors(staged, Pool().GetOptions().limits)) return false;
        changes->Commit();
        return true;
    }

    void Check() { Pool().check(m_coins, m_height + 1); }

    /** Accepts a transaction spending one confirmed coin, then makes its cached priority at the next block's
     *  height too high by drift, as if value had been confirmed at height that never was. */
    void AddDriftingEntry(int32_t height, double drift)
    {
        const CTransactionRef tx{MakeTx({NewCoin(1'000'000, 50)}, {990'000})};
        ASSERT_TRUE(Accept(tx, 10'000));
        std::lock_guard lock{Pool().cs_mempool};
        const auto it{*Pool().FindIter(tx->GetHash())};
        const CAmount value{CAmount(drift * it->GetPrioritySize() / (m_height + 1 - height))};
        Pool().mapTx.modify(it, [&](CTxMemPoolEntry& e) {
            e.AdvanceCachedPriority(height, value);
            e.AdvanceCachedPriority(m_height + 1, -value);
        });
    }

    /** A block at the next height confirming txs: pool entries without pool parents, and transactions that may
     *  conflict with the pool. */
    void ConnectBlock(const std::vector<CTransactionRef>& txs)
    {
        ++m_height;
        ConnectBlockToPoolAndCoins(Pool(), m_coins, txs, m_height);
        for (const CTransactionRef& tx : txs) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) m_confirmed.emplace_back(tx->GetHash(), n);
        }
    }
};

TEST_F(CheckTest, AParentAndItsChildPass)
{
    const COutPoint coin{NewCoin(50'000, 90)};
    const CTransactionRef parent{MakeTx({coin}, {20'000, 20'000})};
    ASSERT_TRUE(Accept(parent, 10'000));
    const CTransactionRef child{MakeTx({{parent->GetHash(), 1}, NewCoin(7000, 95)}, {26'000})};
    ASSERT_TRUE(Accept(child, 1000));
    Check();

    // The parent confirms: the child's confirmed input value and priority follow.
    const CAmount before{Pool().GetEntry(child->GetHash())->GetInChainInputValue()};
    ConnectBlock({parent});
    EXPECT_EQ(Pool().GetEntry(child->GetHash())->GetInChainInputValue(), before + 20'000);
    Check();
}

TEST_F(CheckTest, PriorityDriftWithinTheToleranceIsAccepted)
{
    // Half a unit of priority off at the next block's height.
    AddDriftingEntry(m_height, 0.5);
    Check();
}

TEST_F(CheckTest, ARealDriftStopsTheNode)
{
    // 50000 off, where the tolerance is about 0.0001 * 500000 + 1.
    AddDriftingEntry(m_height - 9, 50'000);
    // Not holding the pool's lock: the forked child of the death test runs on another thread id.
    EXPECT_DEATH(Check(), "priDiff < .0001 \\* freshPriority \\+ 1");
}

TEST_F(CheckTest, ARandomLifeOfThePoolStaysConsistent)
{
    FastRandomContext rng{uint256::FromHex("5eed00000000000000000000000000000000000000000000000000000000c0de").value()};
    for (int i = 0; i < 200; ++i) NewCoin(10'000 + CAmount(rng.NextBelow(1'000'000)), 1 + int(rng.NextBelow(100)));

    // Outpoints a new transaction may spend: confirmed and unspent, or a pool output; none spent in the pool.
    const auto spendable = [&]() {
        std::vector<COutPoint> result;
        std::lock_guard lock{Pool().cs_mempool};
        for (const COutPoint& c : m_confirmed) {
            if (!m_coins.PeekCoin(c).IsSpent() && !Pool().FindSpender(c)) result.push_back(c);
        }
        for (const CTxMemPoolEntry& e : Pool().mapTx) {
            for (uint32_t n = 0; n < e.GetTx().vout.size(); ++n) {
                const COutPoint out{e.GetTx().GetHash(), n};
                if (!Pool().FindSpender(out)) result.push_back(out);
            }
        }
        return result;
    };
    const auto random_entry = [&]() {
        std::lock_guard lock{Pool().cs_mempool};
        std::vector<CTxMemPool::txiter> all;
        for (auto it{Pool().mapTx.begin()}; it != Pool().mapTx.end(); ++it) all.push_back(it);
        return all[rng.NextBelow(all.size())];
    };

    size_t added{0}, refused{0}, replaced{0}, removed{0}, confirmed{0};
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const uint64_t action{rng.NextBelow(uint64_t{20})};
        std::lock_guard lock{Pool().cs_mempool};
        if (action < 12 || Pool().size() < 5) {
            std::vector<COutPoint> candidates{spendable()};
            if (candidates.empty()) continue;
            std::shuffle(candidates.begin(), candidates.end(), rng);
            candidates.resize(std::min<size_t>(candidates.size(), 1 + rng.NextBelow(size_t{3})));
            CAmount total{0};
            for (const COutPoint& c : candidates) total += ValueOf(c);
            // Splitting and paying fees wears some outputs down to nothing; a spend of only those pays no fee.
            const CAmount fee{total > 0 ? CAmount(rng.NextBelow(std::min<uint64_t>(uint64_t(total), 5000))) : 0};
            const size_t outputs{1 + rng.NextBelow(size_t{3})};
            std::vector<CAmount> values(outputs, (total - fee) / CAmount(outputs));
            values[0] += (total - fee) % CAmount(outputs);
            if (Accept(MakeTx(candidates, values), fee)) {
                ++added;
            } else {
                ++refused;
            }
        } else if (action < 13) {
            // A replacement: a new transaction spending the first input of an entry, which leaves with all
            // its descendants.
            const auto victim{random_entry()};
            CTxMemPool::setEntries gone;
            Pool().CollectDescendants(victim, gone);
            const COutPoint input{victim->GetTx().vin[0].prevout};
            const CAmount value{ValueOf(input)};
            if (Accept(MakeTx({input}, {value / 2, value / 4}, 1), value - value / 2 - value / 4, gone)) ++replaced;
        } else if (action < 15) {
            CTxMemPool::setEntries gone;
            Pool().CollectDescendants(random_entry(), gone);
            const MemPoolRemovalReason reasons[]{MemPoolRemovalReason::EXPIRY, MemPoolRemovalReason::SIZELIMIT,
                                                 MemPoolRemovalReason::REORG, MemPoolRemovalReason::CONFLICT};
            Pool().RemoveSet(gone, false, reasons[rng.NextBelow(4)]);
            removed += gone.size();
        } else if (action < 17) {
            // A block confirming some pool roots, and a transaction of its own that conflicts with the pool.
            std::vector<CTransactionRef> block;
            for (const CTxMemPoolEntry& e : Pool().mapTx.get<by_ancestor_score>()) {
                if (e.GetMemPoolParentsConst().empty() && rng.NextBelow(3) == 0) block.push_back(e.GetSharedTx());
            }
            const auto victim{random_entry()};
            if (victim->GetMemPoolParentsConst().empty() &&
                std::none_of(block.begin(), block.end(), [&](const auto& tx) { return tx == victim->GetSharedTx(); })) {
                const COutPoint input{victim->GetTx().vin[0].prevout};
                // The conflicting transaction pays its whole input away; the block takes the victim and its
                // descendants out of the pool.
                block.push_back(MakeTx({input}, {ValueOf(input)}, 2));
            }
            confirmed += block.size();
            ConnectBlock(block);
        } else if (action < 18) {
            Pool().PrioritiseTransaction(random_entry()->GetTx().GetHash(), double(rng.NextBelow(100)),
                                         CAmount(rng.NextBelow(20'000)) - 10'000);
            Pool().PrioritiseTransaction(FakeTxid(1'000'000 + step), 1.0, 5);
        } else if (action < 19) {
            Pool().TrimToSize(Pool().MemoryUsage() * 9 / 10);
        } else {
            Pool().ExpireOlderThan(m_time - 300);
        }
        if (step % 25 == 0) Check();
    }
    Check();
    EXPECT_GT(added, 500u);
    EXPECT_GT(replaced, 10u);
    EXPECT_GT(removed, 50u);
    EXPECT_GT(confirmed, 50u);
    (void)refused;
}

} // namespace
