/*
 * Checks the two halves of the ephemeral dust rule: a transaction with a dust output must pay no
 * fee, and its unconfirmed children must spend that dust. The first half is called directly with
 * hand-picked fees and needs no pool. The second goes through Spent(), which turns the check's
 * result into a string so that a pass is "" and a failure can be compared with the text Missing()
 * builds.
 */
#include <mempool/mempool_test_util.h>

#include <policy/ephemeral_policy.h>
#include <policy/policy.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

const CFeeRate DUST_RATE{3000};

COutPoint Out(const CTransactionRef& tx, uint32_t n) { return {tx->GetHash(), n}; }

class EphemeralTest : public PoolTest
{
protected:
    /** The spend check's reject reason and debug message, or "" when it passes; the failing wtxid in m_child. */
    std::string Spent(const std::vector<CTransactionRef>& package, const CFeeRate& rate = DUST_RATE)
    {
        std::lock_guard lock{Pool().cs_mempool};
        TxValidationState state;
        if (CheckEphemeralDustSpent(package, rate, Pool(), state, m_child)) {
            // A pass must leave the state untouched, since a caller may look at either the return
            // value or the state.
            EXPECT_TRUE(state.IsValid());
            return "";
        }
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_MEMPOOL_POLICY);
        return state.ToString();
    }
    static std::string Missing(const CTransactionRef& child)
    {
        return "missing-ephemeral-spends, tx " + child->GetHash().ToString() + " (wtxid=" +
               child->GetWtxid().ToString() + ") did not spend parent's ephemeral dust";
    }
    // Handed to the check again on each Spent() call, so read it straight after the failing call
    // it belongs to.
    Wtxid m_child;
};

TEST_F(EphemeralTest, DustNeedsZeroBaseAndModifiedFee)
{
    const CTransactionRef with_dust{MakeTx({FreshCoin()}, {0, 100'000})};
    const CTransactionRef without{MakeTx({FreshCoin()}, {100'000})};
    ASSERT_TRUE(IsDustOutput(with_dust->vout[0], DUST_RATE));
    struct Case {
        const CTransactionRef& tx;
        CAmount base, mod;
        bool ok;
    };
    // Either fee alone breaks the rule: base 0 with modified 1 fails, and so does base 1 with
    // modified 0. Without dust the fees do not matter.
    const std::vector<Case> cases{
        {with_dust, 0, 0, true}, {with_dust, 0, 1, false}, {with_dust, 1, 0, false},
        {without, 0, 0, true},   {without, 100, 100, true},
    };
    for (const Case& c : cases) {
        TxValidationState state;
        EXPECT_EQ(CheckEphemeralDustPolicy(*c.tx, DUST_RATE, c.base, c.mod, state), c.ok) << c.base << "/" << c.mod;
        if (!c.ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NOT_STANDARD);
            EXPECT_EQ(state.ToString(), "dust, tx with dust output must be 0-fee");
        }
    }
}

TEST_F(EphemeralTest, ChildMustSpendEveryDustOutputOfItsParents)
{
    const CTransactionRef parent{MakeTx({FreshCoin()}, {0, 100'000, 0})}; // dust at 0 and 2
    const CTransactionRef spends_all{MakeTx({Out(parent, 0), Out(parent, 2)}, {1000})};
    // Spends dust output 0 and the ordinary output 1 but leaves dust output 2, so partial spending
    // still fails.
    const CTransactionRef spends_one{MakeTx({Out(parent, 0), Out(parent, 1)}, {1000})};
    const CTransactionRef spends_value{MakeTx({Out(parent, 1)}, {1000})};

    EXPECT_EQ(Spent({parent, spends_all}), "");
    EXPECT_EQ(Spent({parent, spends_one}), Missing(spends_one));
    EXPECT_EQ(m_child, spends_one->GetWtxid());
    EXPECT_EQ(Spent({parent, spends_value}), Missing(spends_value));

    // A pool parent counts as a package parent.
    AddTx(Pool(), parent, 0);
    // The parent is no longer in the package, so its dust can be found through the pool alone.
    EXPECT_EQ(Spent({spends_value}), Missing(spends_value));
    EXPECT_EQ(Spent({spends_all}), "");
}

TEST_F(EphemeralTest, ConfirmedParentsAndNullEntriesAreNotChecked)
{
    // Its own zero output is no obstacle: the check looks at the dust of parents, and this parent
    // is in neither the package nor the pool.
    const CTransactionRef child_of_confirmed{MakeTx({FreshCoin()}, {0})};
    EXPECT_EQ(Spent({child_of_confirmed}), "");
    const CTransactionRef parent{MakeTx({FreshCoin()}, {0, 100'000})};
    const CTransactionRef spends_value{MakeTx({Out(parent, 1)}, {1000})};
    // The same pair without the null entry is rejected in the test above, so a null does not get
    // skipped: it ends the check with a pass.
    EXPECT_EQ(Spent({parent, spends_value, nullptr}), "");
}

TEST_F(EphemeralTest, DustIsJudgedAtTheRateInForceNow)
{
    // 1000 is above the dust threshold at the low rate and below it at a high one.
    const CTransactionRef parent{MakeTx({FreshCoin()}, {1000, 100'000})};
    ASSERT_FALSE(IsDustOutput(parent->vout[0], CFeeRate{1000}));
    ASSERT_TRUE(IsDustOutput(parent->vout[0], CFeeRate{100'000}));
    AddTx(Pool(), parent, 0);
    const CTransactionRef spends_value{MakeTx({Out(parent, 1)}, {1000})};
    EXPECT_EQ(Spent({spends_value}, CFeeRate{1000}), "");
    // Parent and child are the same as in the passing call; the rate argument alone turns the 1000
    // output into dust that must be spent.
    EXPECT_EQ(Spent({spends_value}, CFeeRate{100'000}), Missing(spends_value));
}

} // namespace
