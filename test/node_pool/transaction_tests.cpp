/*
 * Checks how node::BroadcastTransaction, HandleAcceptError and LookUpTransaction answer from the
 * state of a hand-assembled node in which no scheduler thread runs. BroadcastTest builds a new
 * context for each test; the tests put coins or pool entries into it directly and then make their
 * calls. A broadcast is judged by its returned code, by m_error, by the pairs the peer manager
 * appends to m_relayed and by the pool's unbroadcast set. Since queued validation callbacks never
 * run, a broadcast with wait set that returns at all shows that it did not wait for them.
 */
#include <node/transaction.h>

#include <mempool/mempool_test_util.h>
#include <node_pool/recording_peerman.h>
#include <storage/blockstorage_test_util.h>
#include <util/chainstate_setup.h>

#include <consensus/validation.h>
#include <net_processing.h>
#include <node/context.h>
#include <scheduler.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace mempool_test;

namespace {

/** A transaction with one input whose witness is `witness` (the same txid for every witness) and `outputs`
 *  outputs. */
CTransactionRef WithWitness(const COutPoint& input, uint8_t witness, size_t outputs = 1)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(input);
    // One stack element of one byte. The txid leaves the witness out and the wtxid covers it, so
    // witnesses 1 and 2 on the same input give equal txids but different wtxids.
    mtx.vin[0].scriptWitness.stack.push_back({witness});
    for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(1000, TrueScript());
    return MakeTransactionRef(std::move(mtx));
}

/** A node context with a chainstate manager (one chainstate over an in-memory coins database), a pool, validation
 *  signals nobody services (a wait on them would never end) and a peer manager that records its announcements. */
class BroadcastTest : public ::testing::Test
{
protected:
    ScratchDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    CScheduler m_scheduler;
    std::vector<std::pair<Txid, Wtxid>> m_relayed;
    // Declared after the objects its components refer to, and so destroyed before them: the peer
    // manager holds a reference to m_relayed, and the signals' task runner one to m_scheduler.
    // Moving it up would leave those references dangling during destruction.
    node::NodeContext m_node;
    // A marker instead of an empty string, so that a test can tell "nothing was written" from "an
    // empty text was written".
    std::string m_error{"untouched"};

    BroadcastTest()
    {
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(CTxMemPool::Options{}, error);
        m_node.chainman = chainstate_setup::MakeChainstateManager(m_dir.Path(), *m_params, m_notifications, m_interrupt);
        std::lock_guard lock{cs_main};
        // The pool must exist by now, because the chainstate is given a pointer to it. The coins
        // database comes next and the cache last; tests that put coins in the chain reach that
        // cache through CoinsTip().
        Chainstate& chainstate{m_node.chainman->CreateInitialChainstate(m_node.mempool.get())};
        chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.CreateCoinsCache(1 << 20);
        m_node.peerman = std::make_unique<RecordingPeerManager>(m_relayed);
    }

    TransactionErrorCode Broadcast(const CTransactionRef& tx, bool relay, bool wait,
                                   const node::MaxFeeCap& cap = CAmount{0}, bool reannounce_pooled = false)
    {
        return node::BroadcastTransaction(m_node, tx, m_error, cap, relay, wait, {}, reannounce_pooled);
    }
};

TEST_F(BroadcastTest, AMissingComponentIsReportedNotFatal)
{
    const CTransactionRef tx{WithWitness({FakeTxid(1), 0}, 1)};
    struct Case {
        const char* name;
        std::function<void(node::NodeContext&)> remove;
        const char* text;
    };
    // The removals add up, since m_node is not restored between cases, so the order also fixes
    // which absence is reported first: with the peer manager and the pool gone the text names the
    // pool, and with all three gone it names the chainstate manager. Reordering the cases changes
    // the expected texts.
    const Case cases[]{
        {"no peer manager", [](node::NodeContext& n) { n.peerman.reset(); }, "Peer manager not found"},
        {"no mempool", [](node::NodeContext& n) { n.mempool.reset(); }, "Mempool disabled or instance not found"},
        {"no chainstate manager", [](node::NodeContext& n) { n.chainman.reset(); }, "Chainstate manager not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.remove(m_node);
        // Drops the previous case's text, so the comparison sees only what this call wrote.
        m_error.clear();
        EXPECT_EQ(Broadcast(tx, true, false), TransactionErrorCode::MempoolError);
        EXPECT_EQ(m_error, c.text);
    }
    // The vector belongs to the fixture, so it can still be read after the manager that fills it
    // is gone.
    EXPECT_TRUE(m_relayed.empty());
}

TEST_F(BroadcastTest, AnOutputInTheChainMeansAlreadyConfirmed)
{
    // Two outputs, so that a lookup of output 0 alone would miss the coin at index 1. The coin's
    // amount is 5 while the output's is 1000: the match rests on the outpoint, not on the
    // contents.
    const CTransactionRef tx{WithWitness({FakeTxid(1), 0}, 1, 2)};
    {
        std::lock_guard lock{cs_main};
        // Only the second output is still unspent.
        m_node.chainman->CurrentChainstate().CoinsTip().InsertCoin({tx->GetHash(), 1},
                                                                   Coin{CTxOut{5, TrueScript()}, 7, false}, false);
    }
    for (const bool relay : {true, false}) {
        EXPECT_EQ(Broadcast(tx, relay, true), TransactionErrorCode::AlreadyInUtxoSet);
    }
    EXPECT_EQ(m_error, "untouched");
    EXPECT_TRUE(m_relayed.empty());
    EXPECT_EQ(m_node.mempool->size(), 0u);
}

TEST_F(BroadcastTest, ATransactionInThePoolIsAnnouncedUnderThePoolsWitness)
{
    const COutPoint input{FakeTxid(3), 0};
    const CTransactionRef in_pool{WithWitness(input, 1)};
    const CTransactionRef other_witness{WithWitness(input, 2)};
    ASSERT_EQ(in_pool->GetHash(), other_witness->GetHash());
    ASSERT_NE(in_pool->GetWtxid(), other_witness->GetWtxid());
    AddTx(*m_node.mempool, in_pool, 1000);

    // Not submitted, so neither remembered for re-broadcast nor waited for (nobody services the signals' queue).
    EXPECT_EQ(Broadcast(other_witness, true, true), TransactionErrorCode::Ok);
    ASSERT_EQ(m_relayed.size(), 1u);
    EXPECT_EQ(m_relayed[0].first, in_pool->GetHash());
    // An announcement under the other wtxid would offer peers a transaction the pool does not
    // hold.
    EXPECT_EQ(m_relayed[0].second, in_pool->GetWtxid());
    EXPECT_TRUE(m_node.mempool->CopyUnbroadcastSet().empty());
    EXPECT_EQ(m_error, "untouched");

    EXPECT_EQ(Broadcast(other_witness, false, true), TransactionErrorCode::Ok);
    EXPECT_EQ(m_relayed.size(), 1u) << "no announcement without relay";
}

TEST_F(BroadcastTest, AReannouncedPoolTransactionIsRememberedUntilFetchedOnlyWithRelay)
{
    const CTransactionRef in_pool{WithWitness({FakeTxid(4), 0}, 1)};
    AddTx(*m_node.mempool, in_pool, 1000);

    // The call without relay comes first, while the unbroadcast set is still empty; after the
    // relayed call below, the set could no longer show that this one added nothing.
    EXPECT_EQ(Broadcast(in_pool, false, false, CAmount{0}, /*reannounce_pooled=*/true), TransactionErrorCode::Ok);
    EXPECT_TRUE(m_relayed.empty());
    EXPECT_TRUE(m_node.mempool->CopyUnbroadcastSet().empty()) << "nothing to remember without relay";

    EXPECT_EQ(Broadcast(in_pool, true, false, CAmount{0}, /*reannounce_pooled=*/true), TransactionErrorCode::Ok);
    ASSERT_EQ(m_relayed.size(), 1u);
    EXPECT_EQ(m_relayed[0].first, in_pool->GetHash());
    EXPECT_EQ(m_node.mempool->CopyUnbroadcastSet(), std::set<Txid>{in_pool->GetHash()});

    // A transaction the pool does not hold is not remembered for it.
    const CTransactionRef missing{WithWitness({FakeTxid(5), 0}, 1)};
    // Its input has no coin in the chain or the pool, so it cannot be accepted. Which error comes
    // back does not matter here, only that the set still holds just the pooled txid.
    EXPECT_NE(Broadcast(missing, true, false, CAmount{0}, /*reannounce_pooled=*/true), TransactionErrorCode::Ok);
    EXPECT_EQ(m_node.mempool->CopyUnbroadcastSet(), std::set<Txid>{in_pool->GetHash()});
}

TEST(HandleAcceptErrorTest, TheStateChoosesTheCodeAndTheText)
{
    struct Case {
        const char* name;
        std::function<void(TxValidationState&)> fail;
        TransactionErrorCode code;
        std::string text;
    };
    const Case cases[]{
        {"missing inputs",
         [](TxValidationState& s) {
             // The last argument is a debug message, which the expected text appends to the reason
             // after a comma and a space. The "dust" case passes none, so its text is the bare
             // reason.
             s.Invalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent", "inputs gone");
         },
         TransactionErrorCode::MissingInputs, "bad-txns-inputs-missingorspent, inputs gone"},
        {"a policy rejection", [](TxValidationState& s) { s.Invalid(TxValidationResult::TX_NOT_STANDARD, "dust"); },
         TransactionErrorCode::MempoolRejected, "dust"},
        {"an internal error", [](TxValidationState& s) { s.MarkError("out of memory"); },
         TransactionErrorCode::MempoolError, "out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, so that no earlier failure carries over into the next result.
        TxValidationState state;
        c.fail(state);
        std::string text;
        EXPECT_EQ(node::HandleAcceptError(state, text), c.code);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(BroadcastTest, LookUpSearchesThePoolOrTheGivenBlock)
{
    const CTransactionRef pooled{WithWitness({FakeTxid(5), 0}, 1)};
    AddTx(*m_node.mempool, pooled, 1000);
    node::BlockManager& blockman{m_node.chainman->m_blockman};
    const CBlock block{MakeTestBlock(m_params->GenesisBlock(), GetBlockIdentity(m_params->GenesisBlock()), 1,
                                     m_params->GetConsensus())};
    const Txid coinbase{block.vtx[0]->GetHash()};
    CBlockIndex* entry;
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        // The genesis header is indexed first so that the block built on it finds its parent in
        // the index.
        blockman.IndexNewHeader(m_params->GenesisBlock(), best);
        entry = blockman.IndexNewHeader(block, best);
        const FlatFilePos pos{blockman.WriteBlock(block, 1)};
        // Writing the block does not update its entry, so the file, the position and the data flag
        // are set by hand; the lookup through the entry below relies on them to find the block.
        entry->nFileNumber = pos.nFile;
        entry->nBlockDataPos = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
    }

    uint256 hash;
    EXPECT_EQ(node::LookUpTransaction(nullptr, m_node.mempool.get(), pooled->GetHash().ToUint256(), hash, blockman),
              pooled);
    EXPECT_TRUE(hash.IsNull()) << "a pool transaction has no block";
    // The coinbase is already stored on disk, yet without an entry to name its block the lookup
    // does not find it.
    EXPECT_EQ(node::LookUpTransaction(nullptr, m_node.mempool.get(), coinbase.ToUint256(), hash, blockman), nullptr);

    const CTransactionRef found{node::LookUpTransaction(entry, m_node.mempool.get(), coinbase.ToUint256(), hash, blockman)};
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetHash(), coinbase);
    // The lookup also reports the block it searched: hash, null after the pool lookup, now holds
    // that block's hash.
    EXPECT_EQ(hash, entry->GetBlockHash());
    // With a block given, only that block counts, even for a transaction in the pool.
    EXPECT_EQ(node::LookUpTransaction(entry, m_node.mempool.get(), pooled->GetHash().ToUint256(), hash, blockman),
              nullptr);
}

} // namespace
