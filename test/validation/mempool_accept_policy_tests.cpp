// Standardness and TRUC (version 3) topology rules applied by mempool acceptance to signed spends on a regtest
// chain, each followed by the pool's full consistency check.

#include <validation/mempool_accept_fixture.h>

#include <policy/truc_policy.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace regtest_chain;
using mempool_accept::MempoolAcceptTest;
using ResultType = MempoolAcceptResult::ResultType;

// The rows all spend the same coin, which works because none of them enters the pool: they are
// refused, and the second try of a row runs in test mode.
TEST_F(MempoolAcceptTest, NonStandardTransactionsAreRefusedWithTheirReason)
{
    const Utxo& coin{Mature(1)};
    const CAmount fee{40'000};
    const CAmount rest{coin.output.nValue - fee};
    const CScript pay{m_other.Script()};
    const CAmount dust_limit{DustThresholdForOutput(CTxOut{0, pay}, m_pool->GetOptions().dust_feerate)};
    // The dust row uses dust_limit - 1 as an amount, which would be negative if the limit were
    // zero.
    ASSERT_GT(dust_limit, 0);
    const CScript data{BuildScriptFrom(OP_RETURN, std::vector<unsigned char>(20, 0xab))};
    const CScript p2wsh{BuildScriptFrom(OP_0, std::vector<unsigned char>(32, 0x11))};
    const CScript p2pkh{BuildScriptFrom(OP_DUP, OP_HASH160, std::vector<unsigned char>(20, 0x22), OP_EQUALVERIFY,
                                        OP_CHECKSIG)};

    const auto spend = [&](const std::vector<CTxOut>& outs, uint32_t version = 2, uint32_t lock_time = 0) {
        // The final sequence makes the lock time inert, so the lock-time row is refused for the
        // value itself and not as non-final.
        return SignedSpend({coin}, outs, lock_time, CTxIn::SEQUENCE_FINAL, version);
    };
    // The script sig is replaced after signing. The expected reasons show that the form of the
    // script sig is judged before the spend is verified.
    CMutableTransaction not_push_only{spend({{rest, pay}})};
    not_push_only.vin[0].scriptSig = BuildScriptFrom(OP_NOP);
    CMutableTransaction big_script_sig{spend({{rest, pay}})};
    // One long push, so it is still push-only and differs from the row before in breaking the
    // length rule.
    big_script_sig.vin[0].scriptSig = BuildScriptFrom(std::vector<unsigned char>(1'700, 0x01));

    constexpr auto NOT_STANDARD{TxValidationResult::TX_NOT_STANDARD};
    struct Case {
        const char* name;
        CMutableTransaction tx;
        TxValidationResult result;
        std::string reason;
    };
    // The dust row pays rest - dust_limit and dust_limit - 1, together rest - 1. With a limit of
    // 300 the second output would hold 299, one unit short, and the fee would be 40,001 instead of
    // 40,000, so the fee cannot be what fails.
    const std::vector<Case> cases{
        {"version 0", spend({{rest, pay}}, 0), NOT_STANDARD, "version"},
        {"version above the standard range", spend({{rest, pay}}, 4), NOT_STANDARD, "version"},
        {"script sig with an operation", not_push_only, NOT_STANDARD, "scriptsig-not-pushonly"},
        {"script sig too long", big_script_sig, NOT_STANDARD, "scriptsig-size"},
        {"dust output", spend({{rest - dust_limit, pay}, {dust_limit - 1, pay}}), NOT_STANDARD, "dust-nonanchor"},
        {"the parasite lock time", spend({{rest, pay}}, 2, CAT21_LOCK_TIME), NOT_STANDARD, "parasite-cat21"},
        // Output forms this network refuses outright, before any standardness rule looks at them.
        {"a data output", spend({{rest, pay}, {0, data}}), TxValidationResult::TX_CONSENSUS, "bad-txns-vout-script"},
        {"script-hash witness output", spend({{rest, p2wsh}}), TxValidationResult::TX_CONSENSUS,
         "bad-txns-vout-script"},
        {"legacy key-hash output", spend({{rest, p2pkh}}), TxValidationResult::TX_CONSENSUS, "bad-txns-vout-script"},
    };
    for (const Case& c : cases) {
        const MempoolAcceptResult result{Submit(c.tx)};
        EXPECT_EQ(result.m_result_type, ResultType::REJECTED) << c.name;
        EXPECT_EQ(result.m_state.GetResult(), c.result) << c.name << ": " << result.m_state.ToString();
        EXPECT_EQ(Reason(result), c.reason) << c.name;
        // The check is for a different reason, not for acceptance: the transactions with a
        // replaced script sig can still fail a later rule. Test mode keeps a row that now passes
        // out of the pool, where it would conflict with the rows after it.
        if (c.result == NOT_STANDARD) {
            // An ignored rule lets the same transaction past that rule.
            EXPECT_NE(Reason(Submit(c.tx, IgnoreRejects{c.reason}, /*test=*/true)), c.reason) << c.name;
        }
        CheckPool();
    }
    EXPECT_EQ(m_pool->size(), 0u);

    // An output right at the dust limit is standard, and so is version 3 while the TRUC rules are off.
    const MempoolAcceptResult at_limit{Submit(spend({{rest - dust_limit, pay}, {dust_limit, pay}}))};
    // Coin 1 is still unspent here, as every row above was refused. From this point the pool
    // spends it, so the version-3 transaction below takes coin 2.
    ASSERT_EQ(at_limit.m_result_type, ResultType::ACCEPTED) << at_limit.m_state.ToString();
    ASSERT_EQ(Submit(Pay(Mature(2), fee, m_other, 1, TRUC_TX_VERSION)).m_result_type, ResultType::ACCEPTED);
    CheckPool();
}

class TrucAcceptTest : public MempoolAcceptTest
{
protected:
    // The lambda runs while the base's argument is evaluated, so the policy is set before the base
    // constructor creates the pool.
    TrucAcceptTest() : MempoolAcceptTest{[] {
        auto opts{DefaultOptions()};
        opts.truc_policy = kernel::TrucPolicy::Enforce;
        return opts;
    }()} {}

    // Weight divided by four, rounded up: a weight of 400 gives 403 / 4 = 100 and 401 gives 404 /
    // 4 = 101.
    static int64_t VSize(const CMutableTransaction& mtx)
    {
        return (TransactionWeight(CTransaction{mtx}) + 3) / 4;
    }

    /** Version-3 spends of `in` with ever more outputs: the largest at or below `limit` vbytes and the smallest
     *  above it. */
    std::pair<CMutableTransaction, CMutableTransaction> AroundLimit(const Utxo& in, CAmount fee, int64_t limit) const
    {
        // The one-output spend is returned unmeasured if two outputs already exceed the limit, so
        // the limit must leave room for it.
        CMutableTransaction below{Pay(in, fee, m_other, 1, TRUC_TX_VERSION)};
        // Has no upper bound of its own: it ends because another output makes the transaction
        // larger. The total fee stays the same while the size grows, so the fee has to be ample
        // for the limit asked for.
        for (size_t outputs = 2;; ++outputs) {
            CMutableTransaction next{Pay(in, fee, m_other, outputs, TRUC_TX_VERSION)};
            if (VSize(next) > limit) return {std::move(below), std::move(next)};
            below = std::move(next);
        }
    }
};

TEST_F(TrucAcceptTest, SizeLimitsOfParentAndChild)
{
    // Both spend coin 1, so the oversized one is submitted first. With the other already in the
    // pool it would arrive as a replacement and meet further rules.
    const auto [fits, too_big]{AroundLimit(Mature(1), 200'000, TRUC_TX_MAX_VSIZE)};
    const MempoolAcceptResult refused{Submit(too_big)};
    EXPECT_EQ(Reason(refused), "truc-vsize-toobig") << refused.m_state.ToString();
    EXPECT_EQ(refused.m_state.GetResult(), TxValidationResult::TX_MEMPOOL_POLICY);
    CheckPool();
    const MempoolAcceptResult accepted{Submit(fits)};
    ASSERT_EQ(accepted.m_result_type, ResultType::ACCEPTED) << accepted.m_state.ToString();
    CheckPool();

    // A child of an unconfirmed version-3 parent has the much smaller limit.
    const CMutableTransaction parent{Pay(Mature(2), 40'000, m_key, 1, TRUC_TX_VERSION)};
    ASSERT_EQ(Submit(parent).m_result_type, ResultType::ACCEPTED);
    // Spends the parent while it is unconfirmed, which is what brings in the child limit. The
    // oversized child again goes first, as both take the same output.
    const auto [child_fits, child_too_big]{AroundLimit(OutputOf(CTransaction{parent}, 0, m_key), 100'000,
                                                       TRUC_CHILD_TX_MAX_VSIZE)};
    const MempoolAcceptResult child_refused{Submit(child_too_big)};
    EXPECT_EQ(Reason(child_refused), "truc-child-toobig") << child_refused.m_state.ToString();
    CheckPool();
    const MempoolAcceptResult child_accepted{Submit(child_fits)};
    EXPECT_EQ(child_accepted.m_result_type, ResultType::ACCEPTED) << child_accepted.m_state.ToString();
    CheckPool();
    // The version-3 spend of coin 1, the parent and the child that fits.
    EXPECT_EQ(m_pool->size(), 3u);
}

TEST_F(TrucAcceptTest, TopologyRules)
{
    const SpendKey& key{m_key};
    // Two outputs, so that a second child can spend the parent without double-spending the input
    // of the first.
    const CMutableTransaction parent{Pay(Mature(1), 40'000, key, 2, TRUC_TX_VERSION)};
    const CTransaction parent_tx{parent};
    ASSERT_EQ(Submit(parent).m_result_type, ResultType::ACCEPTED);
    // Stays unconfirmed and is not version 3, to serve as the wrong kind of parent below.
    const CMutableTransaction plain{Pay(Mature(2), 40'000, key)};
    ASSERT_EQ(Submit(plain).m_result_type, ResultType::ACCEPTED);

    const CMutableTransaction child{Pay(OutputOf(parent_tx, 0, key), 40'000, m_other, 1, TRUC_TX_VERSION)};
    ASSERT_EQ(Submit(child).m_result_type, ResultType::ACCEPTED);
    CheckPool();

    struct Case {
        const char* name;
        CMutableTransaction tx;
        std::string reason;
    };
    // The first and last rows spend the parent's free output 1, so they do not conflict with the
    // child's input. The grandchild would have two unconfirmed ancestors, child and parent, one
    // more than the rules permit. The last row offers 40,000, the same fee as the child it would
    // push out.
    const std::vector<Case> cases{
        {"version 2 spending version 3", Pay(OutputOf(parent_tx, 1, key), 40'000, m_other), "truc-spent-by-nontruc"},
        {"version 3 spending version 2", Pay(OutputOf(CTransaction{plain}, 0, key), 40'000, m_other, 1,
                                             TRUC_TX_VERSION),
         "truc-spends-nontruc"},
        {"a grandchild", Pay(OutputOf(CTransaction{child}, 0, m_other), 40'000, key, 1, TRUC_TX_VERSION),
         "truc-ancestors-toomany"},
        // A second child must pay more than the one it would evict.
        {"a second child paying no more", Pay(OutputOf(parent_tx, 1, key), 40'000, m_other, 1, TRUC_TX_VERSION),
         "insufficient fee (including sibling eviction)"},
    };
    for (const Case& c : cases) {
        const MempoolAcceptResult result{Submit(c.tx)};
        EXPECT_EQ(result.m_result_type, ResultType::REJECTED) << c.name;
        EXPECT_EQ(Reason(result), c.reason) << c.name << ": " << result.m_state.ToString();
        CheckPool();
    }
    // The refused sibling must not have cost the child its place: parent, plain and child are
    // still there.
    EXPECT_TRUE(InPool(child));
    EXPECT_EQ(m_pool->size(), 3u);

    // A second child paying more evicts its sibling.
    const CMutableTransaction sibling{Pay(OutputOf(parent_tx, 1, key), 80'000, m_other, 1, TRUC_TX_VERSION)};
    const MempoolAcceptResult evicted{Submit(sibling)};
    ASSERT_EQ(evicted.m_result_type, ResultType::ACCEPTED) << evicted.m_state.ToString();
    // The two children spend different outputs, so this replacement comes from the limit of one
    // child per version-3 parent and not from a double spend.
    ASSERT_EQ(evicted.m_replaced_transactions.size(), 1u);
    EXPECT_EQ(evicted.m_replaced_transactions.front()->GetHash(), CTransaction{child}.GetHash());
    EXPECT_FALSE(InPool(child));
    EXPECT_TRUE(InPool(sibling));
    EXPECT_TRUE(InPool(parent));
    CheckPool();
}

TEST_F(TrucAcceptTest, EphemeralDustCannotEnterThePool)
{
    // A zero-fee parent holding one output of no value: the anchor form is a version-1 witness program, which this
    // network refuses, and a key-hash output of no value is plain dust.
    const Utxo& coin{Mature(1)};
    const CScript anchor{BuildScriptFrom(OP_1, std::vector<unsigned char>{0x4e, 0x73})};
    struct Case {
        const char* name;
        CScript dust_script;
        TxValidationResult result;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"anchor", anchor, TxValidationResult::TX_CONSENSUS, "bad-txns-vout-taproot-disabled"},
        {"key hash", m_other.Script(), TxValidationResult::TX_NOT_STANDARD, "dust-nonanchor"},
    };
    for (const Case& c : cases) {
        // The first output takes the coin's whole value and the second is worth 0, so the fee is
        // zero. The expected reasons show that the output rules speak before any fee rule does.
        const CMutableTransaction parent{SignedSpend({coin}, {{coin.output.nValue, m_key.Script()}, {0, c.dust_script}},
                                                     0, CTxIn::SEQUENCE_FINAL, TRUC_TX_VERSION)};
        const MempoolAcceptResult result{Submit(parent)};
        EXPECT_EQ(result.m_result_type, ResultType::REJECTED) << c.name;
        EXPECT_EQ(result.m_state.GetResult(), c.result) << c.name << ": " << result.m_state.ToString();
        EXPECT_EQ(Reason(result), c.reason) << c.name;
        CheckPool();
    }
    EXPECT_EQ(m_pool->size(), 0u);
}

} // namespace
