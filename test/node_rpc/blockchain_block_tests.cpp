// The block and coin queries over a node with real block files and a mempool: gettxout with and without the pool's
// overlay, its confirmations on a snapshot chainstate, and getblock over a stored block that no longer decodes or was pruned.

#include <rpc/blockchain.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/request.h>
#include <streams.h>
#include <validation.h>

#include <rpc/rpc_test_util.h>
#include <validation/mempool_accept_fixture.h>
#include <validation/snapshot_fixture.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <ios>
#include <mutex>
#include <string>
#include <vector>

namespace {

JsonValue RunBlockQuery(node::NodeContext& node, RPCDescriptionFactory factory, const std::string& params)
{
    const RPCHelpMan command{factory()};
    JSONRPCRequest request{rpc_test::Request(command.m_name, params)};
    request.context = &node;
    return command.HandleRequest(request);
}

std::string OutpointParams(const COutPoint& outpoint, const std::string& more = "")
{
    return "[\"" + outpoint.hash.GetHex() + "\", " + std::to_string(outpoint.n) + more + "]";
}

/** The pool node's chainstate manager and mempool, lent to a node context for the commands and given back. */
class BlockQueriesWithPool : public mempool_accept::MempoolAcceptTest
{
protected:
    node::NodeContext m_node;

    // Addresses in the answers are written for the selected network.
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

    void SetUp() override
    {
        m_node.chainman = std::move(m_chainman);
        m_node.mempool = std::move(m_pool);
    }

    void TearDown() override
    {
        m_chainman = std::move(m_node.chainman);
        m_pool = std::move(m_node.mempool);
    }

    JsonValue Run(RPCDescriptionFactory factory, const std::string& params)
    {
        return RunBlockQuery(m_node, factory, params);
    }

    /** Overwrites one byte of the tip's stored block (offset from the block's first byte) and of raw, its bytes. */
    void PatchStoredTip(const CBlockIndex& entry, size_t offset, std::byte value, std::vector<std::byte>& raw)
    {
        AutoFile file{m_node.chainman->m_blockman.OpenBlockFile(entry.DataPosition(), /*read_only=*/false)};
        ASSERT_FALSE(file.IsNull());
        file.seek(int64_t(offset), SEEK_CUR);
        file.write(std::span{&value, 1});
        raw.at(offset) = value;
    }

    /** Stored bytes that no longer decode are no block: no verbosity answers them (the hex neither), each answers
     *  as for a block that does not read back, and the node keeps answering. */
    void ExpectNotServed()
    {
        const std::string hash_param{"[\"" + m_tip.GetHex() + "\", "};
        for (const char* verbosity : {"0]", "1]", "2]", "3]"}) {
            EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Run(getblock, hash_param + verbosity); }),
                      "-1 Block not found on disk")
                << verbosity;
        }
        // The header query does not read the file.
        EXPECT_TRUE(Run(getblockheader, "[\"" + m_tip.GetHex() + "\"]").IsObject());
    }

    /** Runs check with the entry's status word set to status, then puts the old one back. */
    template <typename F>
    static void WithStatus(CBlockIndex& entry, uint32_t status, F check)
    {
        uint32_t old;
        {
            std::lock_guard lock{cs_main};
            old = entry.nStatus;
            entry.nStatus = status;
        }
        check();
        std::lock_guard lock{cs_main};
        entry.nStatus = old;
    }
};

TEST_F(BlockQueriesWithPool, TheMempoolHidesWhatItSpendsAndShowsWhatItCreates)
{
    const mempool_accept::Utxo& coin{Mature(1)};
    const CMutableTransaction spend{Pay(coin, 10'000, m_key)};
    {
        // The fixture's helpers reach the manager through its own member.
        m_chainman = std::move(m_node.chainman);
        m_pool = std::move(m_node.mempool);
        ASSERT_EQ(Submit(spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        m_node.chainman = std::move(m_chainman);
        m_node.mempool = std::move(m_pool);
    }
    const COutPoint created{CTransaction{spend}.GetHash(), 0};

    const JsonValue pool_output{Run(gettxout, OutpointParams(created))};
    ASSERT_TRUE(pool_output.IsObject());
    EXPECT_EQ(pool_output["confirmations"].WriteJson(), "0");
    EXPECT_EQ(pool_output["coinbase"].WriteJson(), "false");
    EXPECT_FALSE(pool_output.HasKey("confirmations_assumed"));
    EXPECT_EQ(Run(gettxout, OutpointParams(created, ", null")).WriteJson(), pool_output.WriteJson());
    EXPECT_TRUE(Run(gettxout, OutpointParams(created, ", false")).IsNull());

    EXPECT_TRUE(Run(gettxout, OutpointParams(coin.outpoint)).IsNull());
    const JsonValue confirmed{Run(gettxout, OutpointParams(coin.outpoint, ", false"))};
    ASSERT_TRUE(confirmed.IsObject());
    EXPECT_EQ(confirmed["confirmations"].WriteJson(), std::to_string(HEIGHT));
    EXPECT_EQ(confirmed["coinbase"].WriteJson(), "true");
    EXPECT_EQ(confirmed["bestblock"].get_str(), m_tip.GetHex());

    // Without a pool only the overlay-free form answers.
    m_pool = std::move(m_node.mempool);
    EXPECT_TRUE(Run(gettxout, OutpointParams(coin.outpoint, ", false")).IsObject());
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Run(gettxout, OutpointParams(coin.outpoint)); }),
              "-33 Mempool disabled or instance not found");
    m_node.mempool = std::move(m_pool);
}

TEST_F(BlockQueriesWithPool, AStoredBlockThatNoLongerDecodesIsNotServedEvenAsHex)
{
    const CBlockIndex* entry;
    {
        std::lock_guard lock{cs_main};
        entry = m_node.chainman->m_blockman.LookupBlockIndex(m_tip);
    }
    ASSERT_NE(entry, nullptr);
    const node::BlockManager& blockman{m_node.chainman->m_blockman};
    std::vector<std::byte> raw;
    ASSERT_TRUE(blockman.ReadRawBlockUnchecked(raw, entry->DataPosition()));
    // The coinbase is in the extended form: header, one-byte count, version, then marker 0 and flags 1.
    const size_t flags_at{166 + 1 + 4 + 1};
    ASSERT_GT(raw.size(), flags_at);
    ASSERT_EQ(raw[flags_at - 1], std::byte{0});
    ASSERT_EQ(raw[flags_at], std::byte{1});
    PatchStoredTip(*entry, flags_at, std::byte{2}, raw);
    ExpectNotServed();
}

TEST_F(BlockQueriesWithPool, AStoredBlockWithOnlyEmptyWitnessStacksIsNotServedEvenAsHex)
{
    const CBlockIndex* entry;
    {
        std::lock_guard lock{cs_main};
        entry = m_node.chainman->m_blockman.LookupBlockIndex(m_tip);
    }
    ASSERT_NE(entry, nullptr);
    const node::BlockManager& blockman{m_node.chainman->m_blockman};
    // Read without marking the copy checked, as no reader of the node has read it yet.
    CBlock block;
    ASSERT_TRUE(blockman.ReadBlockSkippingCommitments(block, entry->DataPosition(), m_tip));
    std::vector<std::byte> raw;
    ASSERT_TRUE(blockman.ReadRawBlockUnchecked(raw, entry->DataPosition()));
    // The coinbase's only witness stack holds the 32-byte reserved value: count 1, length 32, the value, then
    // the lock time. A stack count of 0 leaves the flags claiming witness data that no input has.
    const CTransaction& coinbase{*block.vtx.at(0)};
    ASSERT_EQ(coinbase.vin.size(), 1u);
    ASSERT_EQ(coinbase.vin[0].scriptWitness.stack.size(), 1u);
    ASSERT_EQ(coinbase.vin[0].scriptWitness.stack[0].size(), 32u);
    const size_t coinbase_at{166 + 1};
    const size_t count_at{coinbase_at + GetSerializedSize(coinbase, TX_PARAMS_WITNESS) - 4 - 34};
    ASSERT_LT(count_at + 1, raw.size());
    ASSERT_EQ(raw[count_at], std::byte{1});
    ASSERT_EQ(raw[count_at + 1], std::byte{32});
    PatchStoredTip(*entry, count_at, std::byte{0}, raw);
    ExpectNotServed();
}

TEST_F(BlockQueriesWithPool, APrunedBlockIsReportedAsPruned)
{
    CBlockIndex* tip;
    {
        std::lock_guard lock{cs_main};
        tip = m_node.chainman->m_blockman.LookupBlockIndex(m_tip);
    }
    ASSERT_NE(tip, nullptr);
    node::BlockManager& blockman{m_node.chainman->m_blockman};
    const std::string hash_param{"[\"" + m_tip.GetHex() + "\", "};
    const uint32_t status{tip->nStatus};
    // A node that has pruned and no longer holds the block's data, nor therefore its undo data.
    {
        std::lock_guard lock{cs_main};
        blockman.m_have_pruned = true;
    }
    WithStatus(*tip, status & ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO}, [&] {
        for (const char* verbosity : {"0]", "1]", "2]", "3]"}) {
            EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Run(getblock, hash_param + verbosity); }),
                      "-1 Block not available (pruned data)")
                << verbosity;
        }
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { ReadBlockForRpc(blockman, *tip); }),
                  "-1 Block not available (pruned data)");
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { ReadBlockUndoForRpc(blockman, *tip); }),
                  "-1 Undo data not available (pruned data)");
        EXPECT_TRUE(Run(getblockheader, "[\"" + m_tip.GetHex() + "\"]").IsObject());
    });
    // Before any pruning the same entry is only not downloaded yet.
    {
        std::lock_guard lock{cs_main};
        blockman.m_have_pruned = false;
    }
    WithStatus(*tip, status & ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO}, [&] {
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Run(getblock, hash_param + "1]"); }),
                  "-1 Block not available (not fully downloaded)");
    });
    EXPECT_TRUE(Run(getblock, hash_param + "2]").IsObject());
}

TEST_F(BlockQueriesWithPool, TheGuardedReadersCheckAvailabilityFirst)
{
    const node::BlockManager& blockman{m_node.chainman->m_blockman};
    CBlockIndex* tip;
    CBlockIndex* genesis;
    {
        std::lock_guard lock{cs_main};
        tip = m_node.chainman->m_blockman.LookupBlockIndex(m_tip);
        genesis = m_node.chainman->ActiveChain()[0];
    }
    ASSERT_NE(tip, nullptr);
    const CBlock block{ReadBlockForRpc(blockman, *tip)};
    EXPECT_EQ(GetBlockIdentity(block), m_tip);
    EXPECT_EQ(ReadBlockUndoForRpc(blockman, *tip).vtxundo.size(), block.vtx.size() - 1);

    // The genesis block's record is empty without any check: even with its status bits cleared.
    const uint32_t genesis_status{genesis->nStatus};
    WithStatus(*genesis, 0, [&] { EXPECT_TRUE(ReadBlockUndoForRpc(blockman, *genesis).vtxundo.empty()); });
    EXPECT_EQ(genesis->nStatus, genesis_status);

    const uint32_t tip_status{tip->nStatus};
    WithStatus(*tip, tip_status & ~uint32_t{BLOCK_HAVE_UNDO}, [&] {
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { ReadBlockUndoForRpc(blockman, *tip); }),
                  "-1 Undo data not available");
        EXPECT_EQ(ReadBlockForRpc(blockman, *tip).vtx.size(), block.vtx.size());
    });
    WithStatus(*tip, tip_status & ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO}, [&] {
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { ReadBlockForRpc(blockman, *tip); }),
                  "-1 Block not available (not fully downloaded)");
    });
}

/** gettxout on a chainstate loaded from a snapshot whose base is at height BASE_HEIGHT. */
class BlockQueriesOnSnapshot : public SnapshotChainTest
{
protected:
    node::NodeContext m_node;

    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

    void SetUp() override
    {
        SnapshotChainTest::SetUp();
        ASSERT_EQ(Activate(m_base_hash), "");
        m_node.chainman = std::move(m_chainman);
    }

    void TearDown() override
    {
        m_chainman = std::move(m_node.chainman);
        SnapshotChainTest::TearDown();
    }
};

TEST_F(BlockQueriesOnSnapshot, CoinsBelowTheBaseCountTheirConfirmationsAsAssumed)
{
    struct Case {
        size_t coin;
        std::string confirmations;
        std::string assumed; // empty: no such member
    };
    // Coin 0 is at height 1, coin 5 at the base height 3; the coins cache's best block is the base.
    for (const Case& c : {Case{0, "0", "3"}, Case{5, "1", ""}}) {
        const COutPoint& outpoint{m_coins.at(c.coin).first};
        const JsonValue answer{RunBlockQuery(m_node, gettxout, OutpointParams(outpoint, ", false"))};
        ASSERT_TRUE(answer.IsObject()) << c.coin;
        EXPECT_EQ(answer["confirmations"].WriteJson(), c.confirmations) << c.coin;
        EXPECT_EQ(answer.HasKey("confirmations_assumed"), !c.assumed.empty()) << c.coin;
        if (!c.assumed.empty()) {
            EXPECT_EQ(answer["confirmations_assumed"].WriteJson(), c.assumed) << c.coin;
        }
        EXPECT_EQ(answer["bestblock"].get_str(), m_base_hash.GetHex());
    }
    // This node has no mempool at all.
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage(
                  [&] { RunBlockQuery(m_node, gettxout, OutpointParams(m_coins[0].first)); }),
              "-33 Mempool disabled or instance not found");
}

} // namespace
