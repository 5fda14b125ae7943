/*
 * Checks the rules for replacing transactions in the mempool by building small pools and calling
 * the policy functions directly. The checks that return an optional pass with nullopt and
 * otherwise carry the rejection text, which is compared word for word. Tests that work on a pool
 * take its mutex first and hold it to the end, while AddTx takes it again underneath. The diagram
 * tests stage removals and one new transaction in a change set and compare fee curves before and
 * after, without committing the replacement.
 */
#include <mempool/mempool_test_util.h>

#include <policy/rbf.h>
#include <txmempool.h>
#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

/** A transaction of one confirmed input with the given sequence number. */
CTransactionRef WithSequence(const COutPoint& input, uint32_t sequence)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(input, CScript{}, sequence);
    mtx.vout.emplace_back(1000, TrueScript());
    return MakeTransactionRef(std::move(mtx));
}

class RbfTest : public PoolTest
{
protected:
    // Pool() builds the pool on first use, so this can be the first statement of a test, but
    // m_opts has to be changed before it. The mutex must be recursive because AddTx locks it again
    // on the same thread.
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock{Pool().cs_mempool}; }
};

TEST_F(RbfTest, ReplaceabilityFollowsOwnAndInheritedSignals)
{
    auto lock{Lock()};
    // 0xfffffffd is the highest sequence number that signals replaceability under BIP125;
    // 0xfffffffe and 0xffffffff do not.
    const CTransactionRef signalling_parent{WithSequence(FreshCoin(), 0xfffffffd)};
    AddTx(Pool(), signalling_parent, 1000);
    const CTransactionRef child{WithSequence({signalling_parent->GetHash(), 0}, 0xffffffff)};
    // The child does not signal by itself. Until it is in the pool its ancestors are not
    // consulted, so the answer is Unknown and not Final.
    EXPECT_EQ(IsRBFOptIn(*child, Pool()), ReplaceabilityState::Unknown) << "outside the pool nothing is inherited";
    AddTx(Pool(), child, 1000);
    EXPECT_EQ(IsRBFOptIn(*child, Pool()), ReplaceabilityState::Replaceable);

    const CTransactionRef final_parent{WithSequence(FreshCoin(), 0xfffffffe)};
    AddTx(Pool(), final_parent, 1000);
    const CTransactionRef final_child{WithSequence({final_parent->GetHash(), 0}, 0xffffffff)};
    AddTx(Pool(), final_child, 1000);
    // Final needs the child in the pool: only then is it known that neither it nor its unconfirmed
    // parent signals.
    EXPECT_EQ(IsRBFOptIn(*final_child, Pool()), ReplaceabilityState::Final);

    // Without a pool a transaction's own signal is enough for Replaceable, but its absence proves
    // nothing about ancestors and gives Unknown.
    EXPECT_EQ(IsRBFOptInNoMempool(*WithSequence(FreshCoin(), 0xfffffffd)), ReplaceabilityState::Replaceable);
    EXPECT_EQ(IsRBFOptInNoMempool(*WithSequence(FreshCoin(), 0xfffffffe)), ReplaceabilityState::Unknown);
}

TEST_F(RbfTest, CandidateLimitCountsRunningDescendantTotals)
{
    auto lock{Lock()};
    // A parent with 98 children (99 with descendants) and a lone transaction: 100 together, 101 with one more.
    const auto parent{AddRoot(1000, 0, 98)};
    // Each child spends a different output of the parent, so the 98 children do not conflict with
    // each other.
    for (uint32_t n = 0; n < 98; ++n) AddChild({parent}, 1000, 0, n);
    const auto lone{AddRoot(1000)};
    const auto extra{AddRoot(1000)};
    // Spends an unrelated coin: the conflicts are handed over as a set, so it need not really
    // conflict with them.
    const CTransactionRef newcomer{MakeTx({FreshCoin()}, {1})};
    ASSERT_EQ(parent->GetCountWithDescendants(), 99);

    CTxMemPool::setEntries all;
    // 99 + 1 is exactly the limit of 100 and passes. The result holds the descendants as well as
    // the two entries passed in.
    EXPECT_EQ(CollectReplacementConflicts(*newcomer, Pool(), {parent, lone}, all, {}), std::nullopt);
    EXPECT_EQ(all.size(), 100u);

    CTxMemPool::setEntries all_over;
    // 99 + 1 + 1 is 101. Whatever order the set has, the total passes 100 only at the last of the
    // three entries, so the number in the message is stable.
    const auto message{CollectReplacementConflicts(*newcomer, Pool(), {parent, lone, extra}, all_over, {})};
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "rejecting replacement " + newcomer->GetHash().ToString() +
                            "; too many potential replacements (101 > 100)");
    // The limit is checked before anything is collected, so a refusal leaves the output set
    // untouched.
    EXPECT_TRUE(all_over.empty());

    // Ignoring either the short code or the text lifts the limit, and all 101 entries are then
    // collected.
    for (const char* reason : {"too-many-replacements", "too many potential replacements"}) {
        CTxMemPool::setEntries ignored;
        EXPECT_EQ(CollectReplacementConflicts(*newcomer, Pool(), {parent, lone, extra}, ignored, {reason}),
                  std::nullopt);
        EXPECT_EQ(ignored.size(), 101u);
    }
}

TEST_F(RbfTest, FeeRateMustExceedEveryDirectConflict)
{
    auto lock{Lock()};
    const auto conflict{AddTx(Pool(), MakeTxOfSize({FreshCoin()}, 1000, 200), 2000)}; // 10000 per kvB
    const auto expensive_child{AddChild({conflict}, 100'000)};
    (void)expensive_child;
    const Txid txid{FakeTxid(7)};
    // An equal fee rate is refused: 2000 for 200 vbytes is 10 per vbyte, or 10000 per kvB, the
    // same as the new rate. One unit more per kvB is enough in the last check.
    const auto equal{CheckFeeRateAboveConflicts({conflict}, CFeeRate{10'000}, txid)};
    ASSERT_TRUE(equal);
    EXPECT_EQ(*equal, "rejecting replacement " + txid.ToString() + "; new feerate 0.00010000 COIN/kvB <= old feerate "
                                                                   "0.00010000 COIN/kvB");
    // A descendant paying more does not raise the bar.
    EXPECT_EQ(CheckFeeRateAboveConflicts({conflict}, CFeeRate{10'001}, txid), std::nullopt);
}

TEST_F(RbfTest, ReplacementFeesCoverEvictedFeesAndOwnRelay)
{
    const Txid txid{FakeTxid(9)};
    struct Case {
        CAmount original, replacement;
        int32_t vsize;
        CAmount relay_per_kvb;
        std::string message; // after "rejecting replacement <txid>"
    };
    // Two conditions apply in turn: the new fee may not be below the old one, and the difference
    // has to pay for relaying the replacement itself. For 100 vbytes at 1000 per kvB that is 100,
    // so 1100 passes and 1099 is one short. At a relay rate of zero an equal fee is enough.
    const std::vector<Case> cases{
        {1000, 999, 100, 1000, ", less fees than conflicting txs; 0.00000999 < 0.00001"},
        {1000, 1000, 100, 1000, ", not enough additional fees to relay; 0.00 < 0.000001"},
        {1000, 1000, 100, 0, ""},
        {1000, 1100, 100, 1000, ""},
        {1000, 1099, 100, 1000, ", not enough additional fees to relay; 0.00000099 < 0.000001"},
    };
    for (const Case& c : cases) {
        const auto result{CheckReplacementFees(c.original, c.replacement, c.vsize, CFeeRate{c.relay_per_kvb}, txid)};
        if (c.message.empty()) {
            EXPECT_EQ(result, std::nullopt) << c.replacement;
        } else {
            ASSERT_TRUE(result) << c.replacement;
            // Amounts in these messages lose trailing zeros down to two decimals, so 1000 prints
            // as 0.00001 and zero as 0.00.
            EXPECT_EQ(*result, "rejecting replacement " + txid.ToString() + c.message);
        }
    }
}

TEST_F(RbfTest, NewUnconfirmedInputsAreRefusedUnlessAConflictSpendsThem)
{
    auto lock{Lock()};
    // Two outputs, so that the conflict can spend one and the replacement the other.
    const auto shared_parent{AddRoot(1000, 0, 2)};
    const auto conflict{AddChild({shared_parent}, 1000, 0, 0)};
    const auto other{AddRoot(1000)};
    const CTxMemPool::setEntries all{conflict};

    const CTransactionRef sibling_spend{MakeTx({FreshCoin(), {shared_parent->GetTx().GetHash(), 1}}, {1})};
    // The parent is unconfirmed, but a transaction being replaced already spends from it. The
    // match is by parent transaction and not by output, so spending output 1 instead of 0 is
    // accepted.
    EXPECT_EQ(CheckNoNewUnconfirmedInputs(*sibling_spend, Pool(), all), std::nullopt);

    const CTransactionRef new_input{MakeTx({FreshCoin(), {shared_parent->GetTx().GetHash(), 1},
                                            {other->GetTx().GetHash(), 0}},
                                           {1})};
    // Input 0 is a confirmed coin and input 1 is covered by the conflict. Only input 2 brings in
    // an unconfirmed parent that no conflict spends from, and the index in the message counts from
    // zero.
    const auto message{CheckNoNewUnconfirmedInputs(*new_input, Pool(), all)};
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "replacement " + new_input->GetHash().ToString() + " adds unconfirmed input, idx 2");
}

TEST_F(RbfTest, AncestorThatIsASpendConflictIsRefusedPolicyConflictChains)
{
    auto lock{Lock()};
    const auto ancestor{AddRoot(1000)};
    const Txid newcomer{FakeTxid(3)};
    const Txid ancestor_txid{ancestor->GetTx().GetHash()};
    bool chained{false};
    // The flag next to each conflicting txid tells a spend conflict (true) from a policy conflict
    // (false). An ancestor that is a spend conflict is refused, because the newcomer would need
    // the very transaction it replaces.
    const auto spend{CheckAncestorsDisjoint({ancestor}, {{ancestor_txid, true}}, newcomer, &chained)};
    ASSERT_TRUE(spend);
    EXPECT_EQ(*spend, newcomer.ToString() + " spends conflicting transaction " + ancestor_txid.ToString());
    EXPECT_FALSE(chained);
    // The same ancestor as a policy conflict is no error; it is only reported through the chained
    // flag.
    EXPECT_EQ(CheckAncestorsDisjoint({ancestor}, {{ancestor_txid, false}}, newcomer, &chained), std::nullopt);
    EXPECT_TRUE(chained);
    EXPECT_EQ(CheckAncestorsDisjoint({ancestor}, {{FakeTxid(4), true}}, newcomer), std::nullopt);
}

TEST_F(RbfTest, TopologyAllowsOnlyClustersOfAtMostTwo)
{
    auto lock{Lock()};
    // Five separate clusters: a single transaction, a pair, a parent with two children, a chain of
    // three and a child with two parents. Only the first two are small enough to be replaced.
    const auto lone{AddRoot(1000)};
    const auto pair_parent{AddRoot(1000)};
    const auto pair_child{AddChild({pair_parent}, 1000)};
    const auto fork_parent{AddRoot(1000, 0, 2)};
    const auto fork_a{AddChild({fork_parent}, 1000, 0, 0)};
    const auto fork_b{AddChild({fork_parent}, 1000, 0, 1)};
    const auto chain_a{AddRoot(1000)};
    const auto chain_b{AddChild({chain_a}, 1000)};
    const auto chain_c{AddChild({chain_b}, 1000)};
    const auto joint_a{AddRoot(1000)};
    const auto joint_b{AddRoot(1000)};
    const auto joint_child{AddChild({joint_a, joint_b}, 1000)};
    const auto hex{[](CTxMemPool::txiter it) { return it->GetTx().GetHash().ToString(); }};

    struct Case {
        const char* name;
        CTxMemPool::setEntries removals;
        std::string message;
    };
    // A removal is judged by its relatives in the pool, whether or not they are removed too. That
    // is why the child of the pair passes alone, while fork_a fails over fork_b, which is not in
    // its set.
    const std::vector<Case> cases{
        {"lone", {lone}, ""},
        {"parent and child", {pair_parent, pair_child}, ""},
        {"child alone", {pair_child}, ""},
        {"parent of two", {fork_parent}, hex(fork_parent) + " has 2 descendants, max 1 allowed"},
        {"one child of two", {fork_a}, hex(fork_a) + " is not the only child of parent " + hex(fork_parent)},
        {"middle of three", {chain_b}, hex(chain_b) + " has both ancestor and descendant, exceeding cluster limit of 2"},
        {"two ancestors", {chain_c}, hex(chain_c) + " has 2 ancestors, max 1 allowed"},
        {"parent shared by a child", {joint_a}, hex(joint_a) + " is not the only parent of child " + hex(joint_child)},
    };
    (void)fork_b;
    for (const Case& c : cases) {
        const auto message{Pool().CheckReplacementTopology(c.removals)};
        EXPECT_EQ(message.value_or(""), c.message) << c.name;
    }
}

/** Stages a replacement of removals by one transaction of fee and vsize (conflicting with nothing real). */
class DiagramTest : public RbfTest
{
protected:
    std::unique_ptr<CTxMemPool::StagedChanges> Stage(const CTxMemPool::setEntries& removals, CAmount fee,
                                                     int64_t vsize)
    {
        // Removals are marked by hand, since the new transaction spends a fresh coin and shares no
        // input with them.
        auto changes{Pool().BeginChanges()};
        changes->AddEntry(MakeTxOfSize({FreshCoin()}, 1000, vsize), fee, 0, 1, Pool().GetSequence(), {}, false, 0, 0,
                          {});
        for (const auto& it : removals) changes->MarkForRemoval(it);
        return changes;
    }
};

TEST_F(DiagramTest, ParentAndChildFormOneChunkOnlyWhenTheChildPaysMore)
{
    auto lock{Lock()};
    const auto p{AddTx(Pool(), MakeTxOfSize({FreshCoin()}, 1000, 100), 100)};
    const auto c{AddTx(Pool(), MakeTxOfSize({{p->GetTx().GetHash(), 0}}, 500, 100), 300)};
    auto changes{Stage({p, c}, 1000, 100)};
    const auto diagrams{changes->BuildReplacementDiagrams()};
    ASSERT_TRUE(diagrams);
    // The child pays 3 per vbyte and the parent 1. The child cannot be mined without its parent,
    // so both merge into one chunk of fee 400 and size 200.
    EXPECT_EQ(diagrams->first, (std::vector<FeeFrac>{{400, 200}}));
    EXPECT_EQ(diagrams->second, (std::vector<FeeFrac>{{1000, 100}}));

    const auto p2{AddTx(Pool(), MakeTxOfSize({FreshCoin()}, 1000, 100), 300)};
    const auto c2{AddTx(Pool(), MakeTxOfSize({{p2->GetTx().GetHash(), 0}}, 500, 100), 100)};
    auto changes2{Stage({p2, c2}, 1000, 100)};
    const auto diagrams2{changes2->BuildReplacementDiagrams()};
    ASSERT_TRUE(diagrams2);
    // With the fees swapped the parent is better on its own, so there are two chunks, the higher
    // fee rate first.
    EXPECT_EQ(diagrams2->first, (std::vector<FeeFrac>{{300, 100}, {100, 100}}));
}

TEST_F(DiagramTest, ParentThatStaysJoinsTheNewDiagram)
{
    auto lock{Lock()};
    const auto p{AddTx(Pool(), MakeTxOfSize({FreshCoin()}, 1000, 100), 50)};
    const auto c{AddTx(Pool(), MakeTxOfSize({{p->GetTx().GetHash(), 0}}, 500, 100), 500)};
    auto changes{Stage({c}, 800, 100)};
    const auto diagrams{changes->BuildReplacementDiagrams()};
    ASSERT_TRUE(diagrams);
    EXPECT_EQ(diagrams->first, (std::vector<FeeFrac>{{550, 200}}));
    // Only the child is removed, so its parent leaves the old chunk of 550 over 200 and stands
    // alone with a fee of 50, behind the replacement.
    EXPECT_EQ(diagrams->second, (std::vector<FeeFrac>{{800, 100}, {50, 100}}));
}

TEST_F(DiagramTest, OnlyAStrictlyBetterDiagramPasses)
{
    auto lock{Lock()};
    const auto old_tx{AddTx(Pool(), MakeTxOfSize({FreshCoin()}, 1000, 100), 1000)};
    struct Case {
        CAmount fee;
        int64_t vsize;
        bool improves;
    };
    // Equal: same curve. Crossing: higher at first, lower at the end (more size, same fee).
    const std::vector<Case> cases{{1000, 100, false}, {1001, 100, true}, {999, 100, false}, {1000, 70, true},
                                  {1000, 200, false}};
    // The old curve reaches 1000 at size 100. At the same size 1001 ends above it and 999 below,
    // while a fee of 1000 at size 70 gets there sooner and is nowhere lower.
    for (const Case& c : cases) {
        // The change set is dropped uncommitted at the end of each round, so old_tx is still in
        // the pool for the next case.
        auto changes{Stage({old_tx}, c.fee, c.vsize)};
        const auto result{CheckDiagramImprovement(*changes)};
        if (c.improves) {
            EXPECT_EQ(result, std::nullopt) << c.fee << "/" << c.vsize;
        } else {
            ASSERT_TRUE(result) << c.fee << "/" << c.vsize;
            EXPECT_EQ(result->first, DiagramCheckKind::NotImproved);
            EXPECT_EQ(result->second, "insufficient feerate: does not improve feerate diagram");
        }
    }
    const auto parent{AddRoot(1000, 0, 2)};
    AddChild({parent}, 1000, 0, 0);
    AddChild({parent}, 1000, 0, 1);
    // The parent has two children, a cluster of three for which no diagram is built. Even a fee of
    // 100000 does not help, and the kind tells this apart from a diagram that is merely no better.
    auto bad_shape{Stage({parent}, 100'000, 100)};
    const auto result{CheckDiagramImprovement(*bad_shape)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, DiagramCheckKind::Uncalculable);
}

} // namespace
