/*
 * Checks the pool's count and size limits on ancestors and descendants, the gathering of connected
 * entries into clusters, and the family totals that both rest on. Tests build small families with
 * Chain, AddRoot and AddChild, then ask the pool about a transaction or package that is not added.
 * Expected values are mostly exact error strings, so they fix which limit is tested first as well
 * as the result. Limits are listed as ancestor count, ancestor size, descendant count, descendant
 * size. Tests that change them do so before making their first entry.
 */
#include <mempool/mempool_test_util.h>

#include <txmempool.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

// Stands for a limit that must not decide the case, so that the one under test is the only one
// that can fail.
constexpr int64_t MAX{std::numeric_limits<int64_t>::max()};

std::string ErrorOf(const util::Result<CTxMemPool::setEntries>& result)
{
    // A successful result gives an empty string, so cases that expect no error can compare with ""
    // like the rest.
    return util::ResultErrorText(result).untranslated;
}

class MempoolLimitsTest : public PoolTest
{
protected:
    /** The ancestors of a new transaction spending output n of each parent, under limits. */
    util::Result<CTxMemPool::setEntries> AncestorsOfNew(const std::vector<CTxMemPool::txiter>& parents,
                                                        const CTxMemPool::Limits& limits, uint32_t n = 0)
    {
        std::vector<COutPoint> inputs;
        for (const auto& p : parents) inputs.emplace_back(p->GetTx().GetHash(), n);
        // The entry is only measured against the pool, never added, so successive calls see the
        // same family.
        const CTxMemPoolEntry entry{MakeEntry(MakeTx(inputs, {100}), 100)};
        std::lock_guard lock{Pool().cs_mempool};
        return Pool().CalculateMemPoolAncestors(entry, limits);
    }

    /** A chain of n transactions, each spending output 0 of the one before, the first a root with outputs. */
    std::vector<CTxMemPool::txiter> Chain(size_t n, size_t outputs = 1)
    {
        // The root is made whatever n is, so 0 gives one entry just as 1 does. With more than one
        // output per link, the later outputs stay free for a test to spend, because the next link
        // takes only output 0.
        std::vector<CTxMemPool::txiter> chain{AddRoot(1000, 0, outputs)};
        while (chain.size() < n) chain.push_back(AddChild({chain.back()}, 1000, 0, 0, outputs));
        return chain;
    }
};

TEST_F(MempoolLimitsTest, AggregatesFollowTheChain)
{
    const auto chain{Chain(3)};
    // The links have the same shape, one input and one output, so one size stands for all three
    // and the totals can be written as multiples of it.
    const int64_t s{chain[0]->GetTxSize()};
    // Totals include the entry itself: the root counts 1 + 2 descendants, and its fees are 3 *
    // 1000.
    EXPECT_EQ(chain[0]->GetCountWithDescendants(), 3);
    EXPECT_EQ(chain[0]->GetSizeWithDescendants(), 3 * s);
    EXPECT_EQ(chain[0]->GetModFeesWithDescendants(), 3000);
    EXPECT_EQ(chain[2]->GetCountWithAncestors(), 3);
    EXPECT_EQ(chain[2]->GetSizeWithAncestors(), 3 * s);
    EXPECT_EQ(chain[2]->GetModFeesWithAncestors(), 3000);
    EXPECT_EQ(chain[1]->GetCountWithAncestors(), 2);
    EXPECT_EQ(chain[1]->GetCountWithDescendants(), 2);
}

TEST_F(MempoolLimitsTest, TheFirstBrokenLimitDecidesTheMessage)
{
    // A parent with a child: the parent has 2 descendants (itself included), the child 2 ancestors. The new
    // transaction spends output 1.
    const auto chain{Chain(2, 2)};
    const std::string root{chain[0]->GetTx().GetHash().ToString()};
    const int64_t s{chain[0]->GetTxSize()};
    // The size of a new transaction shaped like the one AncestorsOfNew builds, so 2 * s + e is the
    // exact package total and one less is the tightest limit that fails.
    const int64_t e{MakeEntry(MakeTx({{chain[1]->GetTx().GetHash(), 1}}, {100}), 100).GetTxSize()};
    // An ancestor count of 1 fails on the direct parent, 1 + 1 = 2. With 2, spending chain[1]
    // passes that parent test at 2 and fails only when the walk reaches chain[0] and makes 3,
    // which is why the two messages differ.
    const struct {
        CTxMemPool::Limits limits;
        std::vector<CTxMemPool::txiter> parents;
        std::string error;
    } cases[] = {
        {{MAX, MAX, 2, MAX}, {chain[0]}, "too many descendants for tx " + root + " [limit: 2]"},
        {{1, MAX, MAX, MAX}, {chain[0]}, "too many unconfirmed parents [limit: 1]"},
        {{2, MAX, MAX, MAX}, {chain[1]}, "too many unconfirmed ancestors [limit: 2]"},
        // The child's package fits, the root's (two pool entries and the new one) does not.
        {{MAX, MAX, MAX, 2 * s + e - 1}, {chain[1]},
         "exceeds descendant size limit for tx " + root + " [limit: " + std::to_string(2 * s + e - 1) + "]"},
        {{MAX, 2 * s + e - 1, MAX, MAX}, {chain[1]},
         "exceeds ancestor size limit [limit: " + std::to_string(2 * s + e - 1) + "]"},
        // Every limit reached exactly, none passed.
        {{3, 2 * s + e, 3, 2 * s + e}, {chain[1]}, ""},
    };
    for (const auto& c : cases) {
        // Output 1 is free on both links; output 0 of the root is already spent by its child, and
        // spending it would add a conflict to the case.
        const auto result{AncestorsOfNew(c.parents, c.limits, 1)};
        EXPECT_EQ(ErrorOf(result), c.error);
        if (c.error.empty()) {
            // The set holds the indirect ancestor chain[0] as well as the spent chain[1], but not
            // the new transaction itself.
            EXPECT_EQ(*result, (CTxMemPool::setEntries{chain[0], chain[1]}));
        }
    }
}

TEST_F(MempoolLimitsTest, ParentLinksOfAPoolEntryAreWalkedWithoutTheParentCount)
{
    const auto chain{Chain(3)};
    const CTxMemPool::Limits one_ancestor{1, MAX, MAX, MAX};
    std::lock_guard lock{Pool().cs_mempool};
    // The single parent has no parents of its own: the count is only tested while a staged entry's parents are
    // examined.
    const auto second{Pool().CalculateMemPoolAncestors(*chain[1], one_ancestor, false)};
    // The last argument chooses where parents come from: false follows the links stored for a pool
    // entry, true looks them up from the inputs and counts them while doing so. Here the entry and
    // its parent make 2, above the limit of 1, yet the call succeeds.
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, CTxMemPool::setEntries{chain[0]});
    // One link further the walk does find a parent of a staged entry, so the limit is tested and
    // fails.
    EXPECT_EQ(ErrorOf(Pool().CalculateMemPoolAncestors(*chain[2], one_ancestor, false)),
              "too many unconfirmed ancestors [limit: 1]");
    EXPECT_EQ(ErrorOf(Pool().CalculateMemPoolAncestors(*chain[1], one_ancestor, true)),
              "too many unconfirmed parents [limit: 1]");
    // The same failing call through this wrapper gives an empty set in place of an error, so a
    // caller cannot tell it from an entry without ancestors.
    EXPECT_TRUE(Pool().AssumeCalculateMemPoolAncestors("test", *chain[2], one_ancestor, false).empty());
}

TEST_F(MempoolLimitsTest, ATransactionWithoutPoolParentsMeetsNoLimit)
{
    // An unrelated entry, so that the pool is not empty and the result depends on the missing link
    // alone.
    AddRoot(1000);
    const CTxMemPoolEntry lonely{MakeEntry(MakeTx({FreshCoin()}, {1}, 5000), 1)};
    std::lock_guard lock{Pool().cs_mempool};
    // Counts of 0 and sizes of 1 are too small even for the transaction on its own. It passes
    // because no pool parent is found, so callers that need a bound on a lone transaction must
    // test it elsewhere.
    const auto result{Pool().CalculateMemPoolAncestors(lonely, {0, 1, 0, 1})};
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

TEST_F(MempoolLimitsTest, PackageLimits)
{
    m_opts.limits = {25, 10'000, 4, 101'000};
    const auto chain{Chain(2, 3)};
    const Txid root{chain[0]->GetTx().GetHash()};
    // Makes n transactions, of which the first parents.size() also spend one given pool output
    // each. The fresh coin gives every one an input of its own, so they differ and do not
    // conflict.
    const auto package_of = [&](size_t n, const std::vector<COutPoint>& parents) {
        std::vector<CTransactionRef> package;
        for (size_t i = 0; i < n; ++i) {
            std::vector<COutPoint> inputs{FreshCoin()};
            if (i < parents.size()) inputs.push_back(parents[i]);
            package.push_back(MakeTx(inputs, {1}));
        }
        return package;
    };
    // The size is passed separately from the package, so a size limit can be passed without
    // building transactions that large.
    const auto error_of = [&](const std::vector<CTransactionRef>& package, int64_t size) {
        std::lock_guard lock{Pool().cs_mempool};
        return util::ResultErrorText(Pool().CheckPackageChainLimits(package, size)).untranslated;
    };

    // 26 breaks the descendant count limit of 4 too; the message shows that the ancestor count is
    // tested first.
    EXPECT_EQ(error_of(package_of(26, {}), 100), "package count 26 exceeds ancestor count limit [limit: 25]");
    EXPECT_EQ(error_of(package_of(5, {}), 100), "package count 5 exceeds descendant count limit [limit: 4]");
    EXPECT_EQ(error_of(package_of(2, {}), 10'001), "package size 10001 exceeds ancestor size limit [limit: 10000]");
    EXPECT_EQ(error_of(package_of(2, {}), 1000), "");

    // Two package transactions spending the root, which already has 2 descendants: together they would give it
    // 4, and the package counts as one transaction of both: "possibly".
    const std::vector<COutPoint> root_outputs{{root, 1}, {root, 2}};
    // 2 existing + 2 new = 4, which the limit allows.
    EXPECT_EQ(error_of(package_of(2, root_outputs), 1000), "");
    // The third transaction does not spend the root at all, but the whole package is charged to
    // every ancestor: 2 + 3 = 5 is over 4, although the root would really get only 4.
    EXPECT_EQ(error_of(package_of(3, root_outputs), 1000),
              "possibly too many descendants for tx " + root.ToString() + " [limit: 4]");
}

TEST_F(MempoolLimitsTest, ASingleConflictMakesRoomForItsReplacementAndNothingElse)
{
    // root -> middle -> tail, and a sibling spending root's second output: root is at the descendant count limit.
    m_opts.limits = {25, 101'000, 4, 101'000};
    const auto root{AddRoot(1000, 0, 2)};
    const auto middle{AddChild({root}, 1000, 0, 0, 2)};
    const auto tail{AddChild({middle}, 1000)};
    const auto sibling{AddChild({root}, 1000, 0, 1)};
    const std::string root_id{root->GetTx().GetHash().ToString()};
    const Txid middle_id{middle->GetTx().GetHash()};
    // Root, middle, tail and sibling make 4, so any transaction added below the root without a
    // replacement would be the fifth.
    ASSERT_EQ(root->GetCountWithDescendants(), 4);
    ASSERT_EQ(sibling->GetCountWithAncestors(), 2);
    // Replacing the tail gives 4 - 1 + 1 = 4 and fits. Replacing both tail and sibling would leave
    // even less, 4 - 2 + 1 = 3, but room is made for one conflict only, so the plain count of 4 +
    // 1 = 5 is refused.
    const struct {
        const char* what;
        std::vector<COutPoint> inputs;
        std::string error;
    } cases[] = {
        {"the tail's replacement takes its place", {{middle_id, 0}}, ""},
        {"so does one spending the middle's other output too", {{middle_id, 0}, {middle_id, 1}}, ""},
        {"a child of the tail is a fifth descendant", {{tail->GetTx().GetHash(), 0}},
         "possibly too many descendants for tx " + root_id + " [limit: 4]"},
        {"a second child of the middle too", {{middle_id, 1}},
         "possibly too many descendants for tx " + root_id + " [limit: 4]"},
        {"replacing the tail and the sibling is no single conflict",
         {{middle_id, 0}, {root->GetTx().GetHash(), 1}},
         "possibly too many descendants for tx " + root_id + " [limit: 4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CTransactionRef tx{MakeTx(c.inputs, {100})};
        std::lock_guard lock{Pool().cs_mempool};
        // The transaction is checked and not added, so each case meets the same four entries.
        EXPECT_EQ(util::ResultErrorText(Pool().CheckChainLimitsOf(tx, MakeEntry(tx, 100).GetTxSize())).untranslated, c.error);
    }
}

TEST_F(MempoolLimitsTest, AReplacementGetsTheDescendantSizeItsConflictLeaves)
{
    // root -> tail, of SIZE each: root is at the descendant size limit.
    constexpr int64_t SIZE{200};
    // Only the descendant size can bind: 2 * 200 = 400, which root and tail fill exactly.
    m_opts.limits = {25, MAX, 25, 2 * SIZE};
    const auto root{AddTx(Pool(), MakeTxOfSize({FreshCoin()}, 10'000, SIZE), 1000, {})};
    const auto tail{AddTx(Pool(), MakeTxOfSize({{root->GetTx().GetHash(), 0}}, 1'000, SIZE), 1000, {})};
    ASSERT_EQ(root->GetSizeWithDescendants(), 2 * SIZE);
    const std::string root_id{root->GetTx().GetHash().ToString()};
    const CTransactionRef replacement{MakeTx({{root->GetTx().GetHash(), 0}}, {100})};
    const CTransactionRef child{MakeTx({{tail->GetTx().GetHash(), 0}}, {100})};
    // The vsize given here is what gets tested, not the real size of tx. Replacing the tail lifts
    // the limit by the tail's 200 to 600, and that lifted figure is the one in the message: 400 +
    // 200 = 600 passes, 400 + 201 does not. The child conflicts with nothing, so the limit stays
    // 400 and a single unit is too much.
    const struct {
        const char* what;
        CTransactionRef tx;
        int64_t vsize;
        std::string error;
    } cases[] = {
        {"a replacement as large as the tail", replacement, SIZE, ""},
        {"one byte larger", replacement, SIZE + 1,
         "possibly exceeds descendant size limit for tx " + root_id + " [limit: 600]"},
        {"a child of the tail gets no room", child, 1,
         "possibly exceeds descendant size limit for tx " + root_id + " [limit: 400]"},
    };
    std::lock_guard lock{Pool().cs_mempool};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(util::ResultErrorText(Pool().CheckChainLimitsOf(c.tx, c.vsize)).untranslated, c.error);
    }
}

TEST_F(MempoolLimitsTest, PackageParentCount)
{
    // Two transactions are within the count of 3 by themselves. Each parent found is added to the
    // package count, so the first gives 2 + 1 = 3 and the second 2 + 2 = 4, which fails even
    // though each transaction has just one parent.
    m_opts.limits = {3, MAX, MAX, 101'000};
    const auto a{AddRoot(1000)};
    const auto b{AddRoot(1000)};
    std::vector<CTransactionRef> package{MakeTx({{a->GetTx().GetHash(), 0}}, {1}),
                                         MakeTx({{b->GetTx().GetHash(), 0}}, {1})};
    std::lock_guard lock{Pool().cs_mempool};
    EXPECT_EQ(util::ResultErrorText(Pool().CheckPackageChainLimits(package, 200)).untranslated,
              "too many unconfirmed parents [limit: 3]");
}

TEST_F(MempoolLimitsTest, ClustersAreGatheredUpToFiveHundredEntries)
{
    // The hub has one output more than the 499 spokes need; the last is kept for the entry that
    // takes the cluster from 500 to 501.
    const auto hub{AddRoot(1000, 0, 500)};
    std::vector<CTxMemPool::txiter> spokes;
    for (uint32_t i = 0; i < 499; ++i) spokes.push_back(AddChild({hub}, 1000, 0, i));
    std::lock_guard lock{Pool().cs_mempool};

    const auto cluster{Pool().CollectCluster({spokes[10]->GetTx().GetHash()})};
    ASSERT_EQ(cluster.size(), 500u);
    EXPECT_EQ(cluster[0], spokes[10]) << "the given transactions first";
    EXPECT_EQ(cluster[1], hub) << "then breadth first";
    // A set drops repeated iterators, so an unchanged size proves that no entry was gathered
    // twice.
    EXPECT_EQ(CTxMemPool::setEntries(cluster.begin(), cluster.end()).size(), 500u);
    // One txid outside the pool empties the whole answer, even though the hub's own cluster would
    // fit.
    EXPECT_TRUE(Pool().CollectCluster({hub->GetTx().GetHash(), FakeTxid(77)}).empty());

    // One entry over the bound gives nothing at all, not the first 500.
    AddChild({hub}, 1000, 0, 499);
    EXPECT_TRUE(Pool().CollectCluster({hub->GetTx().GetHash()}).empty()) << "501 entries";
    // Separate components are gathered separately.
    const auto other{AddRoot(1000)};
    EXPECT_EQ(Pool().CollectCluster({other->GetTx().GetHash()}).size(), 1u);
}

TEST_F(MempoolLimitsTest, ComponentsAreGatheredEachOnItsOwnAndTooLargeOnesLeftOut)
{
    // A chain of 600: a walk from one end stops past 500 entries, short of the other end.
    std::vector<CTxMemPool::txiter> chain{AddRoot(1000)};
    for (int i = 1; i < 600; ++i) chain.push_back(AddChild({chain.back()}, 1000));
    // A hub with 299 spokes, and a pair: 300 and 2 entries, more than 500 with the chain's but fine alone.
    const auto hub{AddRoot(1000, 0, 299)};
    std::vector<CTxMemPool::txiter> spokes;
    for (uint32_t i = 0; i < 299; ++i) spokes.push_back(AddChild({hub}, 1000, 0, i));
    const auto pair_parent{AddRoot(1000)};
    const auto pair_child{AddChild({pair_parent}, 1000)};
    std::lock_guard lock{Pool().cs_mempool};
    const auto txid = [](const CTxMemPool::txiter& it) { return it->GetTx().GetHash(); };
    const auto entries = [](const std::vector<CTxMemPool::txiter>& cluster) {
        return CTxMemPool::setEntries(cluster.begin(), cluster.end());
    };

    // Seeds of one component are deliberately apart: the hub follows its spoke and must not start
    // a second cluster, and the far end of the chain comes after a walk that stopped before
    // reaching it, so it must be rejected on its own account. Clusters come out in the order of
    // their first seeds.
    const auto clusters{Pool().CollectClusters({txid(chain.front()), txid(spokes[7]), txid(chain.back()),
                                                txid(pair_child), txid(hub), txid(pair_parent)})};
    ASSERT_EQ(clusters.size(), 2u) << "the chain's seeds, at both ends, are left out";
    EXPECT_EQ(clusters[0].size(), 300u);
    EXPECT_EQ(clusters[0][0], spokes[7]) << "from its first given entry";
    EXPECT_EQ(clusters[0][1], hub) << "then breadth first";
    EXPECT_EQ(entries(clusters[0]).size(), 300u);
    EXPECT_EQ(entries(clusters[1]), (CTxMemPool::setEntries{pair_child, pair_parent}));
    // Whatever end the walk starts from, and alone or not, the chain is too large.
    EXPECT_TRUE(Pool().CollectClusters({txid(chain.back()), txid(chain.front())}).empty());
    // From inside the chain neither direction alone passes 500 entries except the longer one with
    // 550 before it; both together make 600.
    EXPECT_TRUE(Pool().CollectClusters({txid(chain[550])}).empty());
    // Unlike a component that is too large, which is skipped, an absent txid voids the answer for
    // the hub as well.
    EXPECT_TRUE(Pool().CollectClusters({txid(hub), FakeTxid(77)}).empty()) << "an absent txid";
    EXPECT_EQ(Pool().CollectClusters({txid(pair_parent)}).size(), 1u);
}

TEST_F(MempoolLimitsTest, RemovingAParentAndItsChildTogetherClearsThemFromTheirAncestor)
{
    const auto chain{Chain(3)};
    const auto grandparent{chain[0]};
    const int64_t s{grandparent->GetTxSize()};
    std::lock_guard lock{Pool().cs_mempool};
    // The set already holds every descendant of what it removes, so no remaining entry needs its
    // ancestor totals corrected and the flag is false. The grandparent's descendant totals must
    // still lose both entries.
    Pool().RemoveSet({chain[1], chain[2]}, false, MemPoolRemovalReason::CONFLICT);
    EXPECT_EQ(grandparent->GetCountWithDescendants(), 1);
    EXPECT_EQ(grandparent->GetSizeWithDescendants(), s);
    EXPECT_EQ(grandparent->GetModFeesWithDescendants(), 1000);
    EXPECT_TRUE(grandparent->GetMemPoolChildrenConst().empty());
}

TEST_F(MempoolLimitsTest, AConfirmedParentLeavesItsChildrensAncestorTotals)
{
    const auto chain{Chain(3)};
    const int64_t s{chain[0]->GetTxSize()};
    std::lock_guard lock{Pool().cs_mempool};
    // Raises the root's modified fee to 1500, so that it differs from the base fee when it is
    // subtracted below.
    Pool().PrioritiseTransaction(chain[0]->GetTx().GetHash(), 0, 500);
    // Here the children stay behind, so the flag is true and their ancestor totals are reduced by
    // the removed entry.
    Pool().RemoveSet({chain[0]}, true, MemPoolRemovalReason::BLOCK);
    EXPECT_EQ(chain[1]->GetCountWithAncestors(), 1);
    EXPECT_EQ(chain[1]->GetSizeWithAncestors(), s);
    EXPECT_EQ(chain[2]->GetCountWithAncestors(), 2);
    // 3500 - 1500 = 2000; subtracting the base fee of 1000 would leave 2500.
    EXPECT_EQ(chain[2]->GetModFeesWithAncestors(), 2000) << "the removed entry's modified fee is gone too";
    EXPECT_TRUE(chain[1]->GetMemPoolParentsConst().empty());
    // Descendant totals look the other way and are untouched by the loss of a parent.
    EXPECT_EQ(chain[1]->GetCountWithDescendants(), 2);
}

} // namespace
