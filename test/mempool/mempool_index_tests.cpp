/*
 * Checks how the pool orders, finds and links its entries, along with its default options, the
 * Epoch traversal marks and the coins view laid over the pool. Most tests fill the pool of the
 * PoolTest fixture through AddRoot and AddChild, then compare an index or a query with the order
 * or set expected. IndexOrder and Txids turn both sides into txid lists, so a mismatch in order
 * fails as well as one in content. Tests that change entries or run several queries hold
 * cs_mempool while they do so.
 */
#include <mempool/mempool_test_util.h>

#include <coins.h>
#include <txmempool.h>
#include <util/epochguard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

/** The entries of index Tag, in its order, as their txids. */
template <typename Tag>
std::vector<Txid> IndexOrder(const CTxMemPool& pool)
{
    std::vector<Txid> order;
    for (const CTxMemPoolEntry& e : pool.mapTx.get<Tag>()) order.push_back(e.GetTx().GetHash());
    return order;
}

// Keeps the order of iters, since callers compare the result with index orders.
std::vector<Txid> Txids(const std::vector<CTxMemPool::txiter>& iters)
{
    std::vector<Txid> txids;
    for (const auto& it : iters) txids.push_back(it->GetTx().GetHash());
    return txids;
}

TEST(MempoolOptions, DefaultsBeforeAnyOptionIsApplied)
{
    const kernel::MemPoolOptions opts;
    EXPECT_EQ(opts.fee_estimator, nullptr);
    EXPECT_EQ(opts.scheduler, nullptr);
    EXPECT_EQ(opts.signals, nullptr);
    EXPECT_EQ(opts.consistency_check_ratio, 0);
    EXPECT_EQ(opts.size_limit_bytes, 300'000'000);
    // Two weeks: 14 * 24 * 3600 seconds.
    EXPECT_EQ(opts.expiry_seconds, 1'209'600);
    EXPECT_EQ(opts.incremental_feerate, CFeeRate{1000});
    EXPECT_EQ(opts.relay_min_feerate, CFeeRate{0});
    EXPECT_EQ(opts.dust_feerate, CFeeRate{250});
    EXPECT_EQ(opts.dust_feerate_floor, CFeeRate{250});
    EXPECT_EQ(opts.dust_relay_multiplier, 3000);
    EXPECT_EQ(opts.max_legacy_sigops, 2500u);
    EXPECT_EQ(opts.datacarrier_max_bytes, 38u);
    EXPECT_TRUE(opts.allow_bare_anchor);
    EXPECT_FALSE(opts.allow_bare_datacarrier);
    EXPECT_TRUE(opts.standard_only);
    EXPECT_EQ(opts.rbf_policy, kernel::RbfPolicy::Always);
    EXPECT_EQ(opts.truc_policy, kernel::TrucPolicy::Accept);
    EXPECT_EQ(kernel::RbfPolicyName(opts.rbf_policy), "always");
    EXPECT_EQ(kernel::TrucPolicyName(kernel::TrucPolicy::Enforce), "enforce");
    EXPECT_TRUE(opts.ephemeral_anchor);
    EXPECT_FALSE(opts.ephemeral_send);
    EXPECT_EQ(opts.limits.ancestor_count, 25);
    EXPECT_EQ(opts.limits.ancestor_vsize, 598'000);
    EXPECT_EQ(opts.limits.descendant_count, 25);
    EXPECT_EQ(opts.limits.descendant_vsize, 598'000);
}

TEST(MempoolOptions, ConstructionNormalisesAndReportsASmallMemoryLimit)
{
    // The smallest limit accepted is 40 times the descendant size limit: 40 * 101'000 = 4'040'000,
    // so one byte less fails. The message rounds that minimum up to whole megabytes, hence 5. With
    // a descendant limit of 0 the minimum is 0, and only a negative size is refused.
    const struct {
        int64_t size_limit;
        int64_t descendant_vsize;
        std::string error;
    } cases[] = {
        {4'040'000, 101'000, ""},
        {4'039'999, 101'000, "-maxmempool must be at least 5 MB"},
        {-1, 0, "-maxmempool must be at least 0 MB"},
        {300'000'000, 598'000, ""},
    };
    for (const auto& c : cases) {
        kernel::MemPoolOptions opts;
        opts.size_limit_bytes = c.size_limit;
        opts.limits.descendant_vsize = c.descendant_vsize;
        bilingual_str error;
        // A refused limit does not throw; the constructor returns normally and the caller has to
        // look at error.
        const CTxMemPool pool{opts, error};
        EXPECT_EQ(error.untranslated, c.error) << c.size_limit;
        EXPECT_EQ(error.translated, c.error);
    }
    // The check ratio is clamped to the range 0 to 1'000'000, and a value inside it such as 7 is
    // stored as given.
    for (const auto& [ratio, stored] : {std::pair{2'000'000, 1'000'000}, {-5, 0}, {7, 7}}) {
        kernel::MemPoolOptions opts;
        opts.consistency_check_ratio = ratio;
        opts.dust_feerate = CFeeRate{777};
        bilingual_str error;
        const CTxMemPool pool{opts, error};
        EXPECT_EQ(pool.GetOptions().consistency_check_ratio, stored);
        EXPECT_EQ(pool.GetOptions().dust_feerate_floor, CFeeRate{777}) << "the configured dust rate is the floor";
    }
}

// Adds nothing to PoolTest; it gives these tests a suite name of their own.
class MempoolIndexTest : public PoolTest
{
};

TEST_F(MempoolIndexTest, EqualDescendantScoresPutTheLaterTimeAndThenTheLastInsertedFirst)
{
    // Four transactions of one size and fee: two at time 10, two at time 20.
    const auto a10{AddRoot(1000, 10)};
    const auto b20{AddRoot(1000, 20)};
    const auto c10{AddRoot(1000, 10)};
    const auto d20{AddRoot(1000, 20)};
    // Has the earliest time but also the lowest fee, so it shows that the score is compared before
    // the time.
    const auto cheap{AddRoot(500, 5)};
    EXPECT_EQ(IndexOrder<by_descendant_score>(Pool()),
              (Txids({cheap, d20, b20, c10, a10})));

    // The order is strict: no entry precedes itself, and of two distinct entries exactly one comes first.
    const CompareByDescendantScore less;
    for (const auto& x : {a10, b20, c10, d20, cheap}) {
        EXPECT_FALSE(less(*x, *x));
        for (const auto& y : {a10, b20, c10, d20, cheap}) {
            if (x != y) {
                // Holds even for b20 and d20, which share score and time. The insertion tie break
                // therefore sits in the comparator itself, and the order does not depend on where
                // the container happens to place equivalent entries.
                EXPECT_NE(less(*x, *y), less(*y, *x));
            }
        }
    }

    // Re-sorting after a change keeps the tie rule: the entry inserted last still comes first.
    std::lock_guard lock{Pool().cs_mempool};
    // A zero delta changes no total, but modify() still makes the container check the entry's
    // position again.
    Pool().mapTx.modify(b20, [](CTxMemPoolEntry& e) { e.ApplyDescendantDelta(0, 0, 0); });
    Pool().mapTx.modify(d20, [](CTxMemPoolEntry& e) { e.ApplyDescendantDelta(0, 0, 0); });
    EXPECT_EQ(IndexOrder<by_descendant_score>(Pool()), (Txids({cheap, d20, b20, c10, a10})));
}

TEST_F(MempoolIndexTest, EntryTimeOrderKeepsInsertionOrderAmongEqualTimes)
{
    const auto a{AddRoot(1000, 30)};
    const auto b{AddRoot(2000, 10)};
    const auto c{AddRoot(3000, 30)};
    const auto d{AddRoot(500, 10)};
    // Fees play no part here. Among equal times the entry inserted first leads, the reverse of the
    // tie rule in the descendant score index.
    EXPECT_EQ(IndexOrder<by_entry_time>(Pool()), (Txids({b, d, a, c})));
}

TEST_F(MempoolIndexTest, PackageRatesDecideTheScores)
{
    // A parent paying 1 per vbyte and a child paying 10 per vbyte.
    const auto parent{AddRoot(0)};
    // The size is known only once the entry exists, so the parent enters with fee 0 and gets its
    // rate afterwards through a fee delta equal to its size.
    const int64_t parent_size{parent->GetTxSize()};
    std::lock_guard lock{Pool().cs_mempool};
    Pool().PrioritiseTransaction(parent->GetTx().GetHash(), 0, parent_size);
    const auto child{AddChild({parent}, 0)};
    Pool().PrioritiseTransaction(child->GetTx().GetHash(), 0, 10 * child->GetTxSize());
    // Another root at 2 per vbyte, between the parent's own rate and the package rate.
    const auto other{AddTx(Pool(), MakeTx({FreshCoin()}, {10'000}), 2 * parent_size)};
    // The fee of other was computed from the parent's size, so its rate is 2 only if both sizes
    // match.
    ASSERT_EQ(other->GetTxSize(), parent_size);

    // If parent and child had the same size s, the package would pay 11s over 2s, or 5.5 per
    // vbyte. That beats the parent's own rate of 1, and the descendant score uses the better of
    // the two.
    const FeeRateScore parent_descendant{CompareByDescendantScore::GetScore(*parent)};
    EXPECT_EQ(parent_descendant.fee, double(parent->GetModFeesWithDescendants())) << "the package's, for eviction";
    EXPECT_EQ(parent_descendant.size, double(parent->GetSizeWithDescendants()));
    EXPECT_EQ(CompareByAncestorScore::GetScore(*parent).fee, double(parent->GetModFee())) << "its own, for mining";
    // The child's own rate is 10, but it cannot be mined without its parent, so the lower package
    // rate is its score.
    const FeeRateScore child_ancestor{CompareByAncestorScore::GetScore(*child)};
    EXPECT_EQ(child_ancestor.fee, double(child->GetModFeesWithAncestors())) << "the child's is the package's";
    EXPECT_EQ(child_ancestor.size, double(child->GetSizeWithAncestors()));

    // Eviction takes the other root before the parent (whose package pays more); mining takes the parent last.
    EXPECT_EQ(IndexOrder<by_descendant_score>(Pool()).front(), other->GetTx().GetHash());
    // By ancestor score the child's package comes first, then other at 2, then the parent at its
    // own rate of 1.
    EXPECT_EQ(IndexOrder<by_ancestor_score>(Pool()).back(), parent->GetTx().GetHash());
}

TEST_F(MempoolIndexTest, AncestorScoreTiesGoToTheSmallerTxidAndDepthTiesToTheLarger)
{
    std::vector<CTxMemPool::txiter> roots;
    for (int i = 0; i < 5; ++i) roots.push_back(AddRoot(1000));
    std::vector<Txid> ascending{Txids(roots)};
    std::sort(ascending.begin(), ascending.end());
    // Equal fees and sizes leave only the txid to decide, so the index must match the sorted list
    // exactly.
    EXPECT_EQ(IndexOrder<by_ancestor_score>(Pool()), ascending);

    std::lock_guard lock{Pool().cs_mempool};
    std::vector<Txid> descending{ascending.rbegin(), ascending.rend()};
    // The same five entries tie on depth and fee here too, yet this sort puts the larger txid
    // first.
    EXPECT_EQ(Txids(Pool().SortedByDepthAndScore()), descending);

    // Depth first, whatever the fees: a grandchild paying a fortune comes after everything shallower.
    const auto child{AddChild({roots[0]}, 10)};
    // Its depth is 3, counting itself, against 2 for child and 1 for the roots.
    const auto grandchild{AddChild({child}, 1'000'000)};
    const auto sorted{Pool().SortedByDepthAndScore()};
    EXPECT_EQ(sorted.back(), grandchild);
    EXPECT_EQ(sorted[sorted.size() - 2], child);
    // Base fees, not modified fees, rank equal depths.
    Pool().PrioritiseTransaction(ascending.back(), 0, -900);
    Pool().PrioritiseTransaction(ascending.front(), 0, 5000);
    // If modified fees counted, ascending.front() would lead with 1000 + 5000. All roots still tie
    // at a base fee of 1000, so the largest txid stays in front.
    EXPECT_EQ(Txids(Pool().SortedByDepthAndScore()).front(), ascending.back());

    EXPECT_TRUE(Pool().CompareDepthAndScoreById(roots[0]->GetTx().GetHash().ToUint256(),
                                                child->GetTx().GetHash().ToUint256(), false));
    EXPECT_FALSE(Pool().CompareDepthAndScoreById(child->GetTx().GetHash().ToUint256(),
                                                 roots[0]->GetTx().GetHash().ToUint256(), false));
    const uint256 absent{FakeTxid(999).ToUint256()};
    // An absent id sorts before a present one, and two absent ids are equivalent. Answering true
    // for a pair of the same id would break the strict ordering that sorting needs.
    EXPECT_FALSE(Pool().CompareDepthAndScoreById(absent, absent, false));
    EXPECT_FALSE(Pool().CompareDepthAndScoreById(child->GetTx().GetHash().ToUint256(), absent, false));
    EXPECT_TRUE(Pool().CompareDepthAndScoreById(absent, child->GetTx().GetHash().ToUint256(), false));
    // The last argument selects lookup by wtxid instead of txid.
    EXPECT_TRUE(Pool().CompareDepthAndScoreById(absent, child->GetTx().GetWtxid().ToUint256(), true));
}

TEST_F(MempoolIndexTest, Lookups)
{
    // Two outputs, so that one stays unspent after b takes the other.
    const auto a{AddRoot(1000, 100, 2)};
    const auto b{AddChild({a}, 2000, 200)};
    const Txid missing{FakeTxid(12345)};
    std::lock_guard lock{Pool().cs_mempool};

    EXPECT_TRUE(Pool().exists(GenTxid::Txid(a->GetTx().GetHash())));
    EXPECT_TRUE(Pool().exists(GenTxid::Wtxid(a->GetTx().GetWtxid())));
    EXPECT_FALSE(Pool().exists(GenTxid::Txid(missing)));
    EXPECT_EQ(Pool().get(b->GetTx().GetHash()), b->GetSharedTx());
    EXPECT_EQ(Pool().get(missing), nullptr);
    EXPECT_EQ(Pool().GetEntry(missing), nullptr);

    // The list follows the order of the ids asked for, not that of the pool.
    EXPECT_EQ(Txids(Pool().FindIterList({b->GetTx().GetHash(), a->GetTx().GetHash()})),
              (std::vector<Txid>{b->GetTx().GetHash(), a->GetTx().GetHash()}));
    // One unknown id empties the whole list, whereas FindIterSet below merely leaves it out.
    EXPECT_TRUE(Pool().FindIterList({a->GetTx().GetHash(), missing}).empty());
    EXPECT_EQ(Pool().FindIterSet({a->GetTx().GetHash(), missing}), CTxMemPool::setEntries{a});

    // Relay hides an entry not yet announced at the bound.
    const uint64_t b_sequence{b->GetEntrySequence()};
    // An entry is shown only if its sequence is below the bound, so b's own sequence hides it and
    // one more reveals it.
    EXPECT_EQ(Pool().GetTxInfoForRelay(GenTxid::Txid(b->GetTx().GetHash()), b_sequence).tx, nullptr);
    const MempoolTxInfo info{Pool().GetTxInfoForRelay(GenTxid::Wtxid(b->GetTx().GetWtxid()), b_sequence + 1)};
    EXPECT_EQ(info.tx, b->GetSharedTx());
    EXPECT_EQ(info.time, 200);
    EXPECT_EQ(info.fee, 2000);
    EXPECT_EQ(info.vsize, b->GetTxSize());
    EXPECT_EQ(info.fee_delta, 0);
    EXPECT_EQ(Pool().GetTxInfo(GenTxid::Txid(missing)).tx, nullptr);

    const COutPoint spent{a->GetTx().GetHash(), 0}, unspent{a->GetTx().GetHash(), 1};
    // Compares addresses: the result points at the transaction held by the pool entry, not at a
    // copy.
    EXPECT_EQ(Pool().FindSpender(spent), &b->GetTx());
    EXPECT_EQ(Pool().FindSpender(unspent), nullptr);
    EXPECT_TRUE(Pool().IsOutpointSpentInPool(spent));
    EXPECT_FALSE(Pool().SpendsNoPoolOutputs(b->GetTx()));
    EXPECT_TRUE(Pool().SpendsNoPoolOutputs(a->GetTx()));

    // The 7s are markers that show which outputs a call writes and which it leaves alone.
    size_t ancestors{7}, descendants{7}, size{7};
    CAmount fees{7};
    Pool().GetAncestryCounts(b->GetTx().GetHash(), ancestors, descendants, &size, &fees);
    EXPECT_EQ(ancestors, 2u);
    // Taken from the root a, which counts itself and b; b's own descendant count would be 1.
    EXPECT_EQ(descendants, 2u) << "the root's descendant count";
    EXPECT_EQ(size, size_t(a->GetTxSize() + b->GetTxSize()));
    // Size and fees cover the entry with its ancestors: 1000 + 2000.
    EXPECT_EQ(fees, 3000);
    size = 7;
    fees = 7;
    Pool().GetAncestryCounts(missing, ancestors, descendants, &size, &fees);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(descendants, 0u);
    // For an unknown txid both counts are set to 0, but the optional size and fees are not
    // written, so a caller must not read them without setting them first.
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(fees, 7);

    std::map<COutPoint, Coin> coins;
    // Output 0 of a is reported although b already spends it, so a caller who wants unspent coins
    // has to filter the result.
    Pool().FindScriptPubKey({TrueScript()}, coins);
    ASSERT_EQ(coins.size(), 3u) << "both outputs of a and the output of b";
    EXPECT_EQ(coins.at(unspent).nHeight, POOL_COIN_HEIGHT);

    const auto all{Pool().CollectAllTxInfo()};
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].tx, a->GetSharedTx());
}

TEST_F(MempoolIndexTest, LinksAndDescendantCollection)
{
    const auto a{AddRoot(1000, 0, 2)};
    // The last argument picks the output of a to spend, so b and c do not conflict. With d
    // spending both, the four entries form a diamond.
    const auto b{AddChild({a}, 1000, 0, 0)};
    const auto c{AddChild({a}, 1000, 0, 1)};
    const auto d{AddChild({b, c}, 1000)};
    std::lock_guard lock{Pool().cs_mempool};

    const size_t usage{Pool().MemoryUsage()};
    // Removing a link that does not exist must not subtract memory that was never added; likewise,
    // adding an existing link below must not count it twice.
    Pool().LinkChild(a, d, false);
    EXPECT_EQ(Pool().MemoryUsage(), usage) << "d was not a's child";
    Pool().LinkChild(a, b, true);
    EXPECT_EQ(Pool().MemoryUsage(), usage) << "b already was";

    CTxMemPool::setEntries descendants;
    Pool().CollectDescendants(a, descendants);
    EXPECT_EQ(descendants, (CTxMemPool::setEntries{a, b, c, d}));
    // The set doubles as the record of visited entries. Since b is in it from the start, the walk
    // stops at once and d is not added.
    CTxMemPool::setEntries only_b{b};
    Pool().CollectDescendants(b, only_b);
    EXPECT_EQ(only_b, CTxMemPool::setEntries{b}) << "an entry already collected is not walked again";
    // Follows d's ancestors up to the root a, whose count is 4; d itself has no descendants but
    // itself.
    EXPECT_EQ(Pool().MaxRootDescendantCount(d), 4);
    // a is reached through both b and c but counts once.
    EXPECT_EQ(d->GetCountWithAncestors(), 4);
    EXPECT_EQ(a->GetCountWithDescendants(), 4);
}

TEST(Epoch, MarksOfOneTraversalAreNotVisitsOfTheNext)
{
    Epoch epoch;
    EpochMark x, y;
    {
        const Epoch::Guard guard{epoch};
        // IsVisited also marks: the first call in a traversal returns false and leaves the mark
        // behind, so the second returns true.
        EXPECT_FALSE(epoch.IsVisited(x));
        EXPECT_TRUE(epoch.IsVisited(x));
        EXPECT_FALSE(epoch.IsVisited(y));
    }
    // The inner scope had to end first, because only one guard may exist at a time. The new guard
    // begins a new epoch, which makes the old marks stale without touching x.
    const Epoch::Guard guard{epoch};
    EXPECT_FALSE(epoch.IsVisited(x));
    EXPECT_FALSE(epoch.IsVisited(y));
}

TEST(EpochDeathTest, TraversalsNeverNest)
{
    EXPECT_DEATH(
        {
            Epoch epoch;
            const Epoch::Guard outer{epoch};
            const Epoch::Guard inner{epoch};
        },
        "!m_epoch.m_guarded");
    // Marks mean something only within a traversal, so IsVisited without a live guard aborts as
    // well.
    EXPECT_DEATH(
        {
            Epoch epoch;
            EpochMark mark;
            epoch.IsVisited(mark);
        },
        "m_guarded");
}

/** A base view holding one coin at every outpoint it is asked for. */
class EverythingView : public CCoinsView
{
public:
    // Height 7 and value 42 let a test tell a base coin from one supplied by the pool.
    std::optional<Coin> GetCoin(const COutPoint&) const override { return Coin{CTxOut{42, TrueScript()}, 7, false}; }
};

TEST_F(MempoolIndexTest, CoinsViewShowsPoolOutputsOverTheBase)
{
    const auto a{AddRoot(1000, 0, 2)};
    EverythingView base;
    CCoinsViewMemPool view{&base, Pool()};

    const COutPoint out1{a->GetTx().GetHash(), 1};
    const auto coin{view.GetCoin(out1)};
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->nHeight, POOL_COIN_HEIGHT);
    EXPECT_FALSE(coin->IsCoinBase());
    EXPECT_EQ(coin->out, a->GetTx().vout[1]);
    // The transaction has outputs 0 and 1 only. Once the pool knows the txid, an index out of
    // range gives no coin instead of falling through to the base, which would have answered here.
    EXPECT_FALSE(view.GetCoin(COutPoint{a->GetTx().GetHash(), 2})) << "beyond the outputs, whatever the base has";
    EXPECT_EQ(view.GetCoin(COutPoint{FakeTxid(5), 0})->nHeight, 7u) << "from the base";
    // Only out1 is recorded; neither the failed lookup nor the coin from the base counts.
    EXPECT_EQ(view.GetNonBaseCoins().size(), 1u);

    const CTransactionRef package_tx{MakeTx({FreshCoin()}, {300, 400})};
    // Makes the outputs visible in the view without adding the transaction to the pool, as a later
    // member of a package needs.
    view.PackageAddTransaction(package_tx);
    EXPECT_EQ(view.GetCoin(COutPoint{package_tx->GetHash(), 1})->out.nValue, 400);
    // out1 from before and the two package outputs.
    EXPECT_EQ(view.GetNonBaseCoins().size(), 3u);
    // Drops the package outputs together with the record of non-base coins. The transaction never
    // entered the pool, so the lookup below reaches the base.
    view.Reset();
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
    EXPECT_EQ(view.GetCoin(COutPoint{package_tx->GetHash(), 1})->nHeight, 7u) << "back to the base";
}

} // namespace
