// Receiving compact blocks: the header checks before anything else, the unknown parent, the low-work and the
// already-stored block, the near-tip window, the in-flight rules, reconstruction with and without a "getblocktxn",
// and the "blocktxn" answers that complete, break or repeat a reconstruction.

#include <peerman/peerman_cmpct_fixture.h>

#include <blockencodings.h>
#include <chain.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using peerman_test::PeermanCmpctFixture;

class PeermanCmpctReceiveTest : public PeermanCmpctFixture
{
protected:
    void SetUp() override
    {
        PeermanCmpctFixture::SetUp();
        m_base = Mine(1).back();
        m_logger.EnableCategoryFlags(VNLog::CMPCTBLOCK);
        // The tip counts as recent, and the node has left its initial download.
        SetMockTime(std::chrono::seconds{m_base->GetBlockTime() + 60});
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_chainman->UpdateIBDStatus();
        ASSERT_FALSE(m_chainman->InInitialSync());
    }

    /** A transaction no pool holds: reconstruction must ask for it. Its input does not exist. */
    static CMutableTransaction Unknown(uint8_t tag)
    {
        CMutableTransaction tx;
        uint256 prev;
        prev.data()[0] = tag;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
        tx.vout.emplace_back(1000, BuildScriptFrom(OP_TRUE));
        return tx;
    }

    std::shared_ptr<const CBlock> BuildOn(const CBlock& parent, std::vector<CMutableTransaction> txs = {})
    {
        regtest_chain::BlockSpec spec;
        spec.txs = std::move(txs);
        return m_builder->Build(GetBlockIdentity(parent), spec);
    }

    void SendCompact(CNode& node, const CBlock& block)
    {
        Receive(node, NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{block, 42});
    }

    bool HaveData(const CBlock& block)
    {
        const CBlockIndex* index{IndexOf(block)};
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return index && (index->nStatus & BLOCK_HAVE_DATA);
    }

    std::shared_ptr<const CBlock> m_base;
};

TEST_F(PeermanCmpctReceiveTest, ABlockWithNothingMissingIsConnectedAtOnce)
{
    CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    SendCmpct(node, true);
    const auto block{BuildOn(*m_base)};
    SendCompact(node, *block);
    EXPECT_TRUE(Payloads(node, NetMsgType::GETBLOCKTXN).empty());
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*block));
    EXPECT_EQ(m_peerman->BlocksInFlight(), 0u);
}

TEST_F(PeermanCmpctReceiveTest, MissingTransactionsAreRequestedAndBlockTxnCompletesOrBreaksIt)
{
    const auto block{BuildOn(*m_base, {Unknown(1), Unknown(2)})};
    struct Case {
        const char* name;
        std::vector<CTransactionRef> answer;
        std::string line; // empty: reconstructed
    };
    const std::vector<Case> cases{
        {"one too many", {block->vtx[1], block->vtx[2], block->vtx[2]}, "invalid compact block/non-matching block transactions"},
        {"one too few", {block->vtx[1]}, "invalid compact block/non-matching block transactions"},
        {"exact", {block->vtx[1], block->vtx[2]}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_lines.clear();
        CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
        SendCompact(node, *block);
        const auto requests{Payloads(node, NetMsgType::GETBLOCKTXN)};
        ASSERT_EQ(requests.size(), 1u);
        BlockTxnRequest req;
        DataStream{requests[0]} >> req;
        EXPECT_EQ(req.block_hash, GetBlockIdentity(*block));
        EXPECT_EQ(req.indexes, (std::vector<uint32_t>{1, 2}));
        BlockTransactions answer;
        answer.block_hash = req.block_hash;
        answer.txn = c.answer;
        Receive(node, NetMsgType::BLOCKTXN, answer);
        if (c.line.empty()) {
            // Validation rejects the block (its inputs do not exist) but the reconstruction succeeded: the sender
            // of a compact block is not punished for the block's consensus failure.
            EXPECT_TRUE(Logged("Successfully reconstructed block"));
            EXPECT_FALSE(Logged("Misbehaving: peer=" + std::to_string(node.GetId())));
        } else {
            EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) + ": " + c.line));
        }
        EXPECT_EQ(m_peerman->BlocksInFlight(), 0u);
        Finalize(node);
    }
}

TEST_F(PeermanCmpctReceiveTest, HeaderChecksComeFirst)
{
    struct Case {
        const char* name;
        void (*spoil)(CBlockHeader&);
        std::string line;
    };
    const std::vector<Case> cases{
        {"legacy header", [](CBlockHeader& h) { h.is_v2 = false; }, "bad-header-version"},
        {"broken nonce", [](CBlockHeader& h) { ++h.nNonce; }, "header with invalid proof of work"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
        const auto block{BuildOn(*m_base)};
        CBlockHeaderAndShortTxIDs compact{*block, 7};
        c.spoil(compact.header);
        // A nonce change can still meet the easy regtest target; spoil until it does not.
        while (std::string{c.line} == "header with invalid proof of work" &&
               CheckProofOfWork(compact.header, m_params->GetConsensus())) {
            ++compact.header.nNonce;
        }
        Receive(node, NetMsgType::CMPCTBLOCK, compact);
        EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) + ": " + c.line));
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        EXPECT_EQ(m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(compact.header)), nullptr);
    }
}

TEST_F(PeermanCmpctReceiveTest, UnknownParentAsksForHeaders)
{
    CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto first{BuildOn(*m_base)};
    const auto second{BuildOn(*first)};
    SendCompact(node, *second);
    EXPECT_EQ(Payloads(node, NetMsgType::GETHEADERS).size(), 1u);
    EXPECT_EQ(IndexOf(*second), nullptr);
}

TEST_F(PeermanCmpctReceiveTest, NearTipWindowOfTwo)
{
    CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto b1{BuildOn(*m_base)};
    const auto b2{BuildOn(*b1)};
    const auto b3{BuildOn(*b2)};
    {
        BlockValidationState state;
        ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{*b1, *b2}, true, state));
    }
    // Three above the tip: only its header counts.
    SendCompact(node, *b3);
    EXPECT_NE(IndexOf(*b3), nullptr);
    EXPECT_FALSE(HaveData(*b3));
    // Two above: handled as a compact block, and with nothing missing its data is stored.
    SendCompact(node, *b2);
    EXPECT_TRUE(HaveData(*b2));
}

TEST_F(PeermanCmpctReceiveTest, NoMoreWorkThanTheTipGivesAFullBlockRequestOnlyWhenRequested)
{
    const auto block{BuildOn(*m_base)};
    ASSERT_TRUE(m_chainman->ProcessNewBlock(block, true, true, nullptr));
    // A sibling of the tip: no more work than the tip, its data not stored.
    const auto sibling{m_builder->Build(GetBlockIdentity(*m_base))};
    {
        BlockValidationState state;
        ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{*sibling}, true, state));
    }
    CNode& asked{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    CNode& unasked{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.5")};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_peerman->MarkBlockRequested(asked.GetId(), *IndexOf(*sibling));
    }
    SendCompact(asked, *sibling);
    const auto getdata{Payloads(asked, NetMsgType::GETDATA)};
    ASSERT_EQ(getdata.size(), 1u);
    std::vector<CInv> inv;
    DataStream{getdata[0]} >> inv;
    EXPECT_EQ(inv, (std::vector<CInv>{CInv{INV_WITNESS_BLOCK, GetBlockIdentity(*sibling)}}));
    SendCompact(unasked, *sibling);
    EXPECT_TRUE(Sent(unasked).empty());
    // The sibling holds only a coinbase: had either handler gone on to reconstruct it, its data would be stored.
    EXPECT_FALSE(HaveData(*sibling));
    EXPECT_FALSE(Logged("Misbehaving"));
    EXPECT_FALSE(asked.m_disconnect || unasked.m_disconnect);
}

TEST_F(PeermanCmpctReceiveTest, ALowWorkCompactBlockIsNeitherRebuiltNorRequested)
{
    // 150 blocks above the base: a block on the base claims far less work than the threshold, 144 blocks' work
    // below the tip.
    const int64_t spacing{m_params->GetConsensus().nTargetSpacing};
    SetMockTime(std::chrono::seconds{m_base->GetBlockTime() + 151 * spacing});
    const auto mined{Mine(150, /*kind=*/0)}; // the quickest kind to grind
    CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    SendCmpct(node, true);
    // Only a coinbase: it would be rebuilt at once, without a request, were it not refused first.
    const auto fork{BuildOn(*m_base)};
    SendCompact(node, *fork);
    EXPECT_TRUE(Logged("Ignoring low-work compact block from peer " + std::to_string(node.GetId()) + "\n"));
    EXPECT_EQ(IndexOf(*fork), nullptr);
    EXPECT_TRUE(Sent(node).empty()); // neither "getheaders" nor "getdata" nor "getblocktxn"
    EXPECT_EQ(m_peerman->BlocksInFlight(), 0u);
    EXPECT_FALSE(Logged("Misbehaving"));
    EXPECT_FALSE(node.m_disconnect);

    // The peer is still heard: its compact block on the tip is rebuilt and connected.
    const auto next{BuildOn(*mined.back())};
    SendCompact(node, *next);
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*next));
}

TEST_F(PeermanCmpctReceiveTest, ASecondCompactBlockFromTheSamePeerIsRefused)
{
    CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto block{BuildOn(*m_base, {Unknown(3)})};
    SendCompact(node, *block);
    ASSERT_EQ(Payloads(node, NetMsgType::GETBLOCKTXN).size(), 1u);
    SendCompact(node, *block);
    EXPECT_TRUE(Logged("Peer sent us compact block we were already syncing!"));
    EXPECT_TRUE(Payloads(node, NetMsgType::GETBLOCKTXN).empty());
}

TEST_F(PeermanCmpctReceiveTest, InvalidCompactBlockAndUnexpectedBlockTxn)
{
    CNode& node{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto block{BuildOn(*m_base, {Unknown(4)})};
    BlockTransactions unexpected;
    unexpected.block_hash = GetBlockIdentity(*block);
    Receive(node, NetMsgType::BLOCKTXN, unexpected);
    EXPECT_TRUE(Logged("Peer " + std::to_string(node.GetId()) +
                       " sent us block transactions for block we weren't expecting"));
    EXPECT_FALSE(Logged("Misbehaving"));

    CBlockHeaderAndShortTxIDs compact{*block, 9};
    compact.prefilled[0].index = 5; // points past the short ids
    Receive(node, NetMsgType::CMPCTBLOCK, compact);
    EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) + ": invalid compact block"));
    EXPECT_EQ(m_peerman->BlocksInFlight(), 0u);
}

} // namespace
