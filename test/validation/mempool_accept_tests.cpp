// Mempool acceptance of signed transactions and packages on a regtest chain with mature coinbases, and the
// mempool update after a reorganisation.

#include <validation/mempool_accept_fixture.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <policy/policy.h>
#include <txmempool.h>
#include <util/rbf.h>
#include <util/translation.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace {

// The second spend has an unconfirmed parent, so this also covers a chain of two in the pool,
// across two signature schemes.
TEST_F(MempoolAcceptTest, AcceptsSignedSpendsOfEveryKeyKind)
{
    // An ECDSA spend into an ML-DSA output, then a spend of that output.
    const SpendKey mldsa{SpendKey::MlDsa(3)};
    const CMutableTransaction first{Pay(Mature(1), 20'000, mldsa)};
    const MempoolAcceptResult accepted{Submit(first)};
    ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();
    const CTransaction first_tx{first};
    EXPECT_EQ(accepted.m_base_fees, 20'000);
    // Judged alone, a transaction lists just its own wtxid here; the package tests below expect
    // two.
    EXPECT_EQ(accepted.m_wtxids_fee_calculations, (std::vector<Wtxid>{first_tx.GetWtxid()}));
    EXPECT_TRUE(accepted.m_replaced_transactions.empty());

    // ML-DSA signatures take kilobytes where ECDSA ones take some 70 bytes, so this spend is much
    // larger than the first and needs a higher fee for the same rate.
    const CMutableTransaction second{Pay(OutputOf(first_tx, 0, mldsa), 50'000, m_other)};
    const MempoolAcceptResult child{Submit(second)};
    EXPECT_EQ(child.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << child.m_state.ToString();
    EXPECT_EQ(m_pool->size(), 2u);

    EXPECT_EQ(Reason(Submit(first)), "txn-already-in-mempool");
}

TEST_F(MempoolAcceptTest, TestAcceptLeavesThePoolAlone)
{
    // Taken before the call: a pool that added an entry and removed it again would have the right
    // size, but its sequence number could show the change.
    const uint64_t sequence{m_pool->GetSequence()};
    const MempoolAcceptResult result{Submit(Pay(Mature(1), 20'000, m_other), {}, /*test=*/true)};
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
    EXPECT_TRUE(result.m_vsize.has_value());
    EXPECT_EQ(m_pool->size(), 0u);
    EXPECT_EQ(m_pool->GetSequence(), sequence);
}

TEST_F(MempoolAcceptTest, RejectionsCarryTheirReasonAndClass)
{
    // The forged and stripped variants are copies of this one. It must stay out of the pool until
    // the end, or they would be judged against an entry spending the same coin.
    const CMutableTransaction good{Pay(Mature(2), 20'000, m_other)};

    CMutableTransaction missing{good};
    // Points at an output index that the coinbase does not have, so the lookup fails before the
    // now wrong signature matters.
    missing.vin[0].prevout.n = 7;

    CMutableTransaction bad_signature{good};
    // One flipped bit leaves the witness with the same shape and size, so it is the verification
    // that fails.
    bad_signature.vin[0].scriptWitness.stack[0][10] ^= 0x01;

    CMutableTransaction stripped{good};
    // An empty witness has a class of its own because the witness is not part of the txid: the
    // full transaction with the same txid may still be valid.
    stripped.vin[0].scriptWitness.SetNull();

    // The coinbase of block 110 is just 1 deep in the next block.
    const CMutableTransaction immature{Pay(m_coinbases.back(), 20'000, m_other)};
    const CMutableTransaction no_fee{Pay(Mature(3), 0, m_other)};
    // The lock time is 115 while the next height is 111, and sequence 0 puts the lock time in
    // force; with a final sequence it would be ignored.
    const CMutableTransaction non_final{SignedSpend({Mature(4)}, {CTxOut{Mature(4).output.nValue - 20'000,
                                                                          m_other.Script()}},
                                                    /*lock_time=*/HEIGHT + 5, /*sequence=*/0)};

    struct Case {
        const char* name;
        // Refers to the locals above, so they must outlive the table and must not be changed once
        // it is built.
        const CMutableTransaction& tx;
        TxValidationResult result;
        std::string reason; // empty: only the class is checked
    };
    const std::vector<Case> cases{
        {"missing input", missing, TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent"},
        {"forged signature", bad_signature, TxValidationResult::TX_CONSENSUS, ""},
        {"witness stripped", stripped, TxValidationResult::TX_WITNESS_STRIPPED, ""},
        {"immature coinbase", immature, TxValidationResult::TX_PREMATURE_SPEND, ""},
        {"below the consensus minimum fee", no_fee, TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee"},
        {"lock time in the future", non_final, TxValidationResult::TX_PREMATURE_SPEND, "non-final"},
    };
    for (const Case& c : cases) {
        const MempoolAcceptResult result{Submit(c.tx)};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::REJECTED) << c.name;
        EXPECT_EQ(result.m_state.GetResult(), c.result) << c.name << ": " << result.m_state.ToString();
        if (!c.reason.empty()) {
            EXPECT_EQ(Reason(result), c.reason) << c.name;
        }
    }
    EXPECT_EQ(m_pool->size(), 0u);
    // The forged signature fails as a consensus failure of the script check.
    EXPECT_EQ(Reason(Submit(bad_signature)).rfind("mandatory-script-verify-flag-failed (", 0), 0u);
    // Nothing of the rejected survives in the pool; the good one still enters.
    EXPECT_EQ(Submit(good).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
}

TEST_F(MempoolAcceptTest, ReplacementNeedsHigherFeeRateAndMoreFees)
{
    const CMutableTransaction original{Pay(Mature(1), 20'000, m_other)};
    ASSERT_EQ(Submit(original).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);

    // Pays to another key, since an identical transaction would be turned away as already in the
    // pool. With the same fee and shape it beats the original neither in rate nor in total.
    const MempoolAcceptResult same_fee{Submit(Pay(Mature(1), 20'000, m_key))};
    EXPECT_EQ(Reason(same_fee), "insufficient fee");
    // Reconsiderable means that the failure is about fees, so a child in a package might still
    // make up for it.
    EXPECT_EQ(same_fee.m_state.GetResult(), TxValidationResult::TX_RECONSIDERABLE);
    EXPECT_TRUE(same_fee.m_effective_feerate.has_value()) << "fee-rejected results carry the rate";

    // Twice the fee for a transaction of the same shape, which raises both the rate and the total.
    const CMutableTransaction better{Pay(Mature(1), 40'000, m_key)};
    const MempoolAcceptResult replaced{Submit(better)};
    ASSERT_EQ(replaced.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << replaced.m_state.ToString();
    ASSERT_EQ(replaced.m_replaced_transactions.size(), 1u);
    EXPECT_EQ(replaced.m_replaced_transactions.front()->GetHash(), CTransaction{original}.GetHash());
    EXPECT_FALSE(InPool(original));
    EXPECT_TRUE(InPool(better));
}

class NoReplacementTest : public MempoolAcceptTest
{
protected:
    // The policy has to be in the options before the base constructor builds the pool from them.
    NoReplacementTest() : MempoolAcceptTest{[] {
        auto opts{DefaultOptions()};
        opts.rbf_policy = kernel::RbfPolicy::OptIn;
        return opts;
    }()} {}
};

// What counts is the signal on the transaction already in the pool, not on its replacement. Four
// times the fee does not help against the first one, while the same kind of spend replaces the
// second.
TEST_F(NoReplacementTest, OptInReplacesOnlySignallingTransactions)
{
    const CMutableTransaction final_tx{Pay(Mature(1), 20'000, m_other)};
    ASSERT_EQ(Submit(final_tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    EXPECT_EQ(Reason(Submit(Pay(Mature(1), 80'000, m_key))), "txn-mempool-conflict");

    // MAX_BIP125_RBF_SEQUENCE is the highest sequence that still signals replaceability. Pay
    // offers no way to choose the sequence, so the spend is built directly.
    const CMutableTransaction signalling{SignedSpend({Mature(2)}, {CTxOut{Mature(2).output.nValue - 20'000,
                                                                           m_other.Script()}},
                                                     0, MAX_BIP125_RBF_SEQUENCE)};
    ASSERT_EQ(Submit(signalling).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    EXPECT_EQ(Submit(Pay(Mature(2), 80'000, m_key)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
}

TEST_F(MempoolAcceptTest, ChildPaysForAParentBelowTheMempoolMinimum)
{
    {
        std::lock_guard lock{m_pool->cs_mempool};
        // Raises the pool's floor to 100,000 per 1,000 vbytes, or 100 per vbyte. The lock is
        // released with this scope, before anything is submitted.
        m_pool->BumpRollingMinFeeRate(CFeeRate{100'000});
    }
    // At 100 per vbyte the parent's 2,000 covers 20 vbytes, less than a transaction needs.
    // Together the two pay 62,000, enough for 620 vbytes.
    const auto [parent, child]{ParentAndChild(Mature(1), 2'000, 60'000)};
    const CTransaction parent_tx{parent};

    const MempoolAcceptResult alone{Submit(parent)};
    // Refused alone, but in a class that lets a package try again; the same parent then enters
    // with its child.
    EXPECT_EQ(Reason(alone), "mempool min fee not met");
    EXPECT_EQ(alone.m_state.GetResult(), TxValidationResult::TX_RECONSIDERABLE);

    const PackageAcceptResult result{SubmitPackage({parent, child})};
    EXPECT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
    ASSERT_EQ(result.m_tx_results.size(), 2u);
    const CTransaction child_tx{child};
    const auto& parent_result{result.m_tx_results.at(parent_tx.GetWtxid())};
    const auto& child_result{result.m_tx_results.at(child_tx.GetWtxid())};
    EXPECT_EQ(parent_result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    EXPECT_EQ(child_result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // Both were judged at the package's rate.
    EXPECT_EQ(parent_result.m_effective_feerate, child_result.m_effective_feerate);
    // Both wtxids are listed because the rate was worked out over the pair.
    EXPECT_EQ(parent_result.m_wtxids_fee_calculations,
              (std::vector<Wtxid>{parent_tx.GetWtxid(), child_tx.GetWtxid()}));
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));

    // Submitted again, both are reported as pool entries and nothing is evaluated.
    const PackageAcceptResult again{SubmitPackage({parent, child})};
    EXPECT_EQ(again.m_tx_results.at(child_tx.GetWtxid()).m_result_type,
              MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
}

TEST_F(MempoolAcceptTest, PackageShapeAndEarlyFailures)
{
    const auto [parent, child]{ParentAndChild(Mature(1), 20'000, 20'000)};
    const CTransaction parent_tx{parent};
    const CMutableTransaction unrelated{Pay(Mature(2), 20'000, m_other)};

    // The child comes before the parent it spends. The fault is in the package's shape, so no
    // transaction is evaluated and the results stay empty.
    const PackageAcceptResult unsorted{SubmitPackage({child, parent})};
    EXPECT_EQ(unsorted.m_package_state.GetResult(), PackageFailure::PACKAGE_FAILURE_POLICY);
    EXPECT_EQ(unsorted.m_package_state.GetRejectReason(), "package-not-sorted");
    EXPECT_TRUE(unsorted.m_tx_results.empty());

    // The last transaction must spend the others, and this one spends a different coin.
    const PackageAcceptResult not_cwp{SubmitPackage({parent, unrelated})};
    EXPECT_EQ(not_cwp.m_package_state.GetRejectReason(), "package-not-child-with-parents");

    // A parent failing for a reason no child can cure: the child is still tried alone, nothing is retried.
    CMutableTransaction forged{parent};
    // Changing the witness leaves the txid as it was, so the child still names this parent. That
    // is why the child fails with a missing input once the parent is refused.
    forged.vin[0].scriptWitness.stack[0][10] ^= 0x01;
    const PackageAcceptResult failed{SubmitPackage({forged, child})};
    EXPECT_EQ(failed.m_package_state.GetResult(), PackageFailure::PACKAGE_FAILURE_TX);
    EXPECT_EQ(failed.m_package_state.GetRejectReason(), "transaction failed");
    EXPECT_EQ(failed.m_tx_results.at(CTransaction{child}.GetWtxid()).m_state.GetResult(),
              TxValidationResult::TX_MISSING_INPUTS);
    // Coin 1 has to be free again here, as the next two submissions spend it with the untouched
    // parent.
    EXPECT_EQ(m_pool->size(), 0u);

    // Test mode judges the group and changes nothing.
    const PackageAcceptResult tested{SubmitPackage({parent, child}, /*test=*/true)};
    EXPECT_TRUE(tested.m_package_state.IsValid()) << tested.m_package_state.ToString();
    EXPECT_EQ(tested.m_tx_results.size(), 2u);
    EXPECT_EQ(m_pool->size(), 0u);

    // A cap below the parent's own rate rejects it when tried alone; the child then misses its input.
    const PackageAcceptResult capped{SubmitPackage({parent, child}, false, CFeeRate{1'000})};
    // The cap of 1,000 per 1,000 vbytes is 1 per vbyte; the parent's 20,000 would stay within it
    // only at 20,000 vbytes or more.
    EXPECT_EQ(Reason(capped.m_tx_results.at(parent_tx.GetWtxid())), "max feerate exceeded");
    EXPECT_EQ(capped.m_tx_results.at(parent_tx.GetWtxid()).m_state.GetResult(), TxValidationResult::TX_MEMPOOL_POLICY);
    EXPECT_EQ(m_pool->size(), 0u);
}

TEST_F(MempoolAcceptTest, ParentAndChildReplaceTogether)
{
    const CMutableTransaction original{Pay(Mature(1), 20'000, m_other)};
    ASSERT_EQ(Submit(original).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);

    // The new parent pays less than the original and cannot replace it alone; its child pays for both.
    const auto [parent, child]{ParentAndChild(Mature(1), 2'000, 60'000)};
    const CTransaction parent_tx{parent};
    // Test mode, so that the parent is refused on its own terms here and is submitted for real in
    // the package alone.
    EXPECT_EQ(Reason(Submit(parent, {}, /*test=*/true)), "insufficient fee");

    // The pair offers 62,000 against the original's 20,000, whereas the parent by itself offers
    // 2,000.
    const PackageAcceptResult result{SubmitPackage({parent, child})};
    ASSERT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
    const auto& parent_result{result.m_tx_results.at(parent_tx.GetWtxid())};
    const auto& child_result{result.m_tx_results.at(CTransaction{child}.GetWtxid())};
    ASSERT_EQ(parent_result.m_replaced_transactions.size(), 1u) << "the first result lists every replaced one";
    EXPECT_EQ(parent_result.m_replaced_transactions.front()->GetHash(), CTransaction{original}.GetHash());
    // The original conflicts with the parent's input, yet the list belongs to the package as a
    // whole, so it is not repeated on the child.
    EXPECT_TRUE(child_result.m_replaced_transactions.empty());
    EXPECT_FALSE(InPool(original));
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
}

TEST_F(MempoolAcceptTest, PackageReplacementNeedsAChildThatRaisesTheRate)
{
    const CMutableTransaction original{Pay(Mature(1), 20'000, m_other)};
    ASSERT_EQ(Submit(original).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // The parent pays a little less than the original; a child of the same size and fee leaves the pair at the
    // parent's own rate, so it does not pay for the parent.
    const auto [parent, child]{ParentAndChild(Mature(1), 19'000, 19'000)};
    const CTransaction parent_tx{parent};
    // The expected reason depends on equal weights: the pair then pays 38,000 for twice the
    // weight, exactly the parent's 19,000 for one. If the sizes differed, the pair's rate could
    // end up above the parent's.
    ASSERT_EQ(TransactionWeight(parent_tx), TransactionWeight(CTransaction{child}));
    const PackageAcceptResult result{SubmitPackage({parent, child})};
    // The total of 38,000 is more than the original's 20,000, so it is the rate comparison that
    // refuses the package and not a lack of fees.
    EXPECT_EQ(result.m_package_state.GetResult(), PackageFailure::PACKAGE_FAILURE_POLICY);
    EXPECT_EQ(result.m_package_state.GetRejectReason(),
              "package RBF failed: package feerate is less than or equal to parent feerate")
        << result.m_package_state.ToString();

    // A failed replacement must leave the original in place and must not let half of the package
    // in.
    EXPECT_TRUE(InPool(original));
    EXPECT_FALSE(InPool(parent));
}

TEST_F(MempoolAcceptTest, ReorganisationReturnsTransactionsInChainOrder)
{
    // The child spends the parent's output, so the pool can take them back after the
    // reorganisation only with the parent first.
    const auto [parent, child]{ParentAndChild(Mature(1), 20'000, 20'000)};
    const CTransaction parent_tx{parent};
    const CMutableTransaction stays{Pay(Mature(2), 20'000, m_other)};
    ASSERT_EQ(Submit(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(Submit(child).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(Submit(stays).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);

    // A block confirms the parent and its child: they leave the pool, the third stays.
    const BlockRef confirming{m_builder.Build(m_tip, BlockSpec{.txs = {parent, child}, .fees = 40'000})};
    // Block 111 now holds both, on top of m_tip. The 40,000 in fees given to the builder are the
    // 20,000 of each.
    Connect(confirming);
    EXPECT_FALSE(InPool(parent));
    EXPECT_FALSE(InPool(child));
    EXPECT_TRUE(InPool(stays));

    // A longer branch without them: both come back (the child after its parent), the coinbase does not.
    const BlockRef fork1{m_builder.Build(m_tip)};
    // Built on fork1, which has m_tip as its parent and so competes with the confirming block at
    // height 111.
    const BlockRef fork2{m_builder.Build(GetBlockIdentity(*fork1))};
    // Equal work does not displace the first block seen, so the tip does not move yet. Connecting
    // fork2 makes this branch longer; the confirming block is then disconnected and its
    // transactions are offered to the pool again.
    Connect(fork1);
    Connect(fork2);
    // Stops the test if the switch did not happen, since the pool checks below would then say
    // nothing about a reorganisation.
    ASSERT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*fork2));
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_TRUE(InPool(stays));
    // A coinbase is valid only inside its own block, so it cannot go back to the pool.
    EXPECT_FALSE(m_pool->exists(GenTxid::Txid(confirming->vtx[0]->GetHash())));
    // Held for the rest of the test, so that the coins view and the height passed to the check
    // belong to the same tip.
    std::lock_guard lock{cs_main};
    m_pool->check(Active().CoinsTip(), Active().m_chain.Height() + 1);
    // The count includes the transaction itself: child and parent make 2, which shows that the
    // link between them was rebuilt and not just the two entries.
    EXPECT_EQ(m_pool->GetEntry(CTransaction{child}.GetHash())->GetCountWithAncestors(), 2);
}

} // namespace
