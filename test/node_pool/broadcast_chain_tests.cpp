// Broadcast of signed transactions through real acceptance on a regtest chain.

#include <node/transaction.h>

#include <node_pool/recording_peerman.h>
#include <validation/mempool_accept_fixture.h>

#include <common/messages.h>
#include <node/context.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace regtest_chain;
using mempool_accept::BlockRef;
using mempool_accept::MempoolAcceptTest;

/** The acceptance fixture's chainstate manager and pool lent to a node context with a recording peer manager and
 *  no validation signals (so nothing is waited for). */
class BroadcastOnChainTest : public MempoolAcceptTest
{
protected:
    // All members exist before this body runs, so the peer manager can be given m_relayed although
    // it is declared after m_node. From here on the fixture's m_pool and m_chainman are moved
    // from, and tests must go through Pool() and m_node.chainman.
    BroadcastOnChainTest()
    {
        m_node.mempool = std::move(m_pool);
        m_node.chainman = std::move(m_chainman);
        m_node.peerman = std::make_unique<RecordingPeerManager>(m_relayed);
    }
    // Runs before m_node and the base class are destroyed, the last moment at which both objects
    // can be moved back.
    ~BroadcastOnChainTest() override
    {
        // Handed back so the fixture tears them down in its own order.
        m_pool = std::move(m_node.mempool);
        m_chainman = std::move(m_node.chainman);
    }

    TransactionErrorCode Broadcast(const CMutableTransaction& mtx, const node::MaxFeeCap& cap = CAmount{0},
                                   bool relay = true, const std::unordered_set<std::string>& ignore = {})
    {
        // A sentinel: a test that still finds it after the call knows that no error text was
        // written.
        m_error = "untouched";
        return node::BroadcastTransaction(m_node, MakeTransactionRef(mtx), m_error, cap, relay,
                                          /*wait_callback=*/true, ignore);
    }

    CTxMemPool& Pool() { return *m_node.mempool; }
    static Txid Id(const CMutableTransaction& mtx) { return CTransaction{mtx}.GetHash(); }
    static std::pair<Txid, Wtxid> Ids(const CMutableTransaction& mtx)
    {
        const CTransaction tx{mtx};
        return {tx.GetHash(), tx.GetWtxid()};
    }

    node::NodeContext m_node;
    std::vector<std::pair<Txid, Wtxid>> m_relayed;
    std::string m_error;
};

TEST_F(BroadcastOnChainTest, TheFeeCapStopsASubmissionThatPaysMore)
{
    static constexpr CAmount FEE{20'000};
    // A trial acceptance leaves the pool as it was, so the same coin can be spent again by the
    // real submission. m_vsize must hold a value, so pass only transactions that would be
    // accepted.
    const auto vsize_of = [&](const CMutableTransaction& tx) {
        return *m_node.chainman->SubmitTransaction(MakeTransactionRef(tx), /*test_accept=*/true, {}).m_vsize;
    };
    const int64_t vsize{vsize_of(Pay(Mature(1), FEE, m_other))};
    // Satoshis per 1000 virtual bytes, rounded down: a vsize of 110 would give 20'000 * 1000 / 110
    // = 181'818. The rate cases step 1'000 to either side, far more than the rounding can move.
    const CAmount rate{FEE * 1000 / vsize};
    struct Case {
        const char* name;
        node::MaxFeeCap cap;
        std::unordered_set<std::string> ignore;
        TransactionErrorCode code;
    };
    // The absolute cases pin the boundary: a cap of 19'999 refuses the fee of 20'000 and a cap of
    // 20'000 lets it pass. The last two set caps that the fee is sure to break, so Ok can only
    // come from the ignored name.
    const std::vector<Case> cases{
        {"an absolute cap one below the fee", CAmount{FEE - 1}, {}, TransactionErrorCode::MaxFeeExceeded},
        {"an absolute cap at the fee", CAmount{FEE}, {}, TransactionErrorCode::Ok},
        {"a rate cap below the fee rate", CFeeRate{rate - 1'000}, {}, TransactionErrorCode::MaxFeeExceeded},
        {"a rate cap above the fee rate", CFeeRate{rate + 1'000}, {}, TransactionErrorCode::Ok},
        {"no cap", CAmount{0}, {}, TransactionErrorCode::Ok},
        {"a cap waived as max-fee-exceeded", CAmount{1}, {"max-fee-exceeded"}, TransactionErrorCode::Ok},
        {"a cap waived as absurdly-high-fee", CFeeRate{1}, {"absurdly-high-fee"}, TransactionErrorCode::Ok},
    };
    int height{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spends a coinbase of its own, since an accepted transaction keeps its input
        // taken in the pool for the cases after it.
        const CMutableTransaction tx{Pay(Mature(height++), FEE, m_other)};
        ASSERT_EQ(vsize_of(tx), vsize);
        m_relayed.clear();
        EXPECT_EQ(Broadcast(tx, c.cap, /*relay=*/true, c.ignore), c.code);
        const bool ok{c.code == TransactionErrorCode::Ok};
        EXPECT_EQ(Pool().exists(GenTxid::Txid(Id(tx))), ok);
        EXPECT_EQ(Pool().CopyUnbroadcastSet().contains(Id(tx)), ok);
        const std::vector<std::pair<Txid, Wtxid>> announced{ok ? std::vector{Ids(tx)} : decltype(m_relayed){}};
        EXPECT_EQ(m_relayed, announced);
        // Holds for the refused cases too: a fee above the cap is reported by the code alone,
        // whose text is checked below.
        EXPECT_EQ(m_error, "untouched");
    }
    EXPECT_EQ(common::TransactionErrorText(TransactionErrorCode::MaxFeeExceeded).untranslated,
              "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
}

TEST_F(BroadcastOnChainTest, AcceptedTransactionsAreRelayedAndRememberedOnlyWithRelay)
{
    const auto [parent, child] = ParentAndChild(Mature(1), 20'000, 30'000);
    const CMutableTransaction quiet{Pay(Mature(2), 20'000, m_other)};

    EXPECT_EQ(Broadcast(parent, CAmount{1'000'000}), TransactionErrorCode::Ok);
    EXPECT_EQ(Broadcast(child), TransactionErrorCode::Ok) << m_error;
    EXPECT_EQ(Broadcast(quiet, CAmount{0}, /*relay=*/false), TransactionErrorCode::Ok) << m_error;

    // The quiet transaction counts here: relay decides about announcing and remembering, not about
    // entry to the pool.
    EXPECT_EQ(Pool().size(), 3u);
    EXPECT_EQ(m_relayed, (std::vector{Ids(parent), Ids(child)}));
    EXPECT_EQ(Pool().CopyUnbroadcastSet(), (std::set<Txid>{Id(parent), Id(child)}));

    // Broadcast again with relay, it is announced but, not being submitted, not remembered.
    EXPECT_EQ(Broadcast(quiet), TransactionErrorCode::Ok);
    EXPECT_EQ(m_relayed.back(), Ids(quiet));
    EXPECT_FALSE(Pool().CopyUnbroadcastSet().contains(Id(quiet)));
}

TEST_F(BroadcastOnChainTest, ARejectedTransactionGivesItsErrorAndItsReason)
{
    const CMutableTransaction good{Pay(Mature(2), 20'000, m_other)};
    CMutableTransaction missing{good};
    // The coinbase has no output 7, so the lookup of the coin fails before any script is run.
    missing.vin[0].prevout.n = 7;
    CMutableTransaction forged{good};
    // A flipped bit in the witness leaves the txid unchanged, so the input is still found and only
    // script verification can fail.
    forged.vin[0].scriptWitness.stack[0][10] ^= 0x01;
    const CMutableTransaction no_fee{Pay(Mature(3), 0, m_other)};
    // A lock time counts only while some input has a sequence below the maximum, hence sequence 0.
    // The fee is an ordinary 20'000, so nothing but the lock time stands in the way.
    const CMutableTransaction non_final{SignedSpend(
        {Mature(4)}, {CTxOut{Mature(4).output.nValue - 20'000, m_other.Script()}}, /*lock_time=*/HEIGHT + 5,
        /*sequence=*/0)};

    struct Case {
        const char* name;
        const CMutableTransaction& tx;
        TransactionErrorCode code;
        std::string reason; // the start of the error text
    };
    const std::vector<Case> cases{
        {"missing input", missing, TransactionErrorCode::MissingInputs, "bad-txns-inputs-missingorspent"},
        {"forged signature", forged, TransactionErrorCode::MempoolRejected, "mandatory-script-verify-flag-failed"},
        {"below the consensus minimum fee", no_fee, TransactionErrorCode::MempoolRejected, "bad-txns-min-fee"},
        {"lock time in the future", non_final, TransactionErrorCode::MempoolRejected, "non-final"},
    };
    for (const Case& c : cases) {
        // Without a cap the submission itself rejects; with one, the trial acceptance that measures the fee.
        for (const node::MaxFeeCap& cap : {node::MaxFeeCap{CAmount{0}}, node::MaxFeeCap{CAmount{1'000'000}}}) {
            SCOPED_TRACE(std::string{c.name} + (std::holds_alternative<CAmount>(cap) &&
                                                        std::get<CAmount>(cap) == 0
                                                    ? ", no cap"
                                                    : ", capped"));
            // The cap of 1'000'000 never causes the refusal, as the fees here are at most 20'000,
            // so both ways must give the same code and reason.
            EXPECT_EQ(Broadcast(c.tx, cap), c.code);
            // Searching backwards from position 0 can match only at the start of the text, so this
            // is a prefix test.
            EXPECT_EQ(m_error.rfind(c.reason, 0), 0u) << m_error;
        }
    }
    EXPECT_EQ(Pool().size(), 0u);
    EXPECT_TRUE(Pool().CopyUnbroadcastSet().empty());
    EXPECT_TRUE(m_relayed.empty());
}

} // namespace
