// The transaction-out proof commands over stored blocks the end-to-end tests cannot mine: a block without a witness
// commitment (whose witness proof proves the transactions through the txid tree), and the plain proof compared with
// the "merkleblock" a filtering peer receives for the same transactions.

#include <rpc/txoutproof.h>

#include <bloom.h>
#include <chain.h>
#include <coins.h>
#include <crypto/hex_base.h>
#include <kernel/cs_main.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>

#include <node_rpc/block_tree_node.h>
#include <validation/block_builder.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace {

class TxOutProofTest : public BlockTreeNode
{
protected:
    CBlock m_block;
    CBlockIndex* m_entry{nullptr};

    /** Stores a block of three made-up transactions at height 1, without a witness commitment, as the active tip. */
    void SetUp() override
    {
        BlockTreeNode::SetUp();
        const Consensus::Params& consensus{m_params->GetConsensus()};
        m_block = block_builder::MakeBlock(consensus, 1, {block_builder::Spend(1), block_builder::Spend(2)});
        m_block.hashPrevBlock = m_genesis->GetBlockHash();
        block_builder::Commit(m_block);
        block_builder::Mine(m_block, consensus);
        std::lock_guard lock{cs_main};
        const FlatFilePos pos{Chainman().m_blockman.WriteBlock(m_block, 1)};
        ASSERT_FALSE(pos.IsNull());
        auto [it, inserted] = Chainman().m_blockman.m_block_index.try_emplace(GetBlockIdentity(m_block), m_block);
        ASSERT_TRUE(inserted);
        m_entry = &it->second;
        m_entry->phashBlock = &it->first;
        m_entry->pprev = m_genesis;
        m_entry->nHeight = 1;
        m_entry->nFileNumber = pos.nFile;
        m_entry->nBlockDataPos = pos.nPos;
        m_entry->nTx = uint32_t(m_block.vtx.size());
        m_entry->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA;
        m_entry->nChainWork = m_genesis->nChainWork + arith_uint256{2};
        m_entry->LinkSkip();
        Chainman().CurrentChainstate().m_chain.ResetToTip(m_entry);
    }

    std::string Txid(size_t n) const { return m_block.vtx.at(n)->GetHash().GetHex(); }

    JsonValue Prove(const std::string& txids, bool witness)
    {
        return Run(gettxoutproof, "[" + txids + ", \"" + m_entry->GetBlockHash().GetHex() +
                                      "\", {\"prove_witness\": " + (witness ? "true" : "false") + "}]");
    }
};

TEST_F(TxOutProofTest, WitnessProofWithoutCommitmentProvesTheCoinbaseOnlyWhenRequested)
{
    struct Case {
        std::string txids;
        std::vector<size_t> proven; // positions the verification lists
    };
    const std::vector<Case> cases{
        {"[\"" + Txid(2) + "\"]", {2}},
        {"[\"" + Txid(0) + "\", \"" + Txid(2) + "\"]", {0, 2}},
        {"[\"" + Txid(0) + "\"]", {0}},
    };
    for (const Case& c : cases) {
        const JsonValue reply{Prove(c.txids, /*witness=*/true)};
        const std::string proof{reply["proof"].get_str()};
        // Marker -1: no wtxid tree, the coinbase-requested flag last.
        EXPECT_EQ(proof.substr(0, 8), "ffffffff") << c.txids;
        const JsonValue verified{Run(verifytxoutproof, "[\"" + proof + "\", {\"verify_witness\": true}]")};
        ASSERT_TRUE(verified.IsObject()) << c.txids;
        const JsonValue& txs{verified["tx"]};
        ASSERT_EQ(txs.Size(), c.proven.size()) << c.txids;
        for (size_t i = 0; i < c.proven.size(); ++i) {
            EXPECT_EQ(txs[i]["blockindex"].AsInt<int>(), int(c.proven[i])) << c.txids;
            // Without a commitment the txid tree is what proves: its hashes are txids.
            EXPECT_EQ(txs[i]["wtxid"].get_str(), Txid(c.proven[i])) << c.txids;
        }
        EXPECT_EQ(verified["confirmations"].AsInt<int>(), 1);
    }
}

TEST_F(TxOutProofTest, PlainProofIsTheMerkleBlockAFilteringPeerReceives)
{
    // The peer's filter holds only this txid (512 bits, ten functions: no other push of the block matches).
    TxBloomFilter filter{64, 10, 0, 0};
    filter.Insert(m_block.vtx[1]->GetHash().ToUint256());
    DataStream payload;
    payload << FilteredBlock{m_block, &filter, nullptr};
    const JsonValue proof{Prove("[\"" + Txid(1) + "\"]", /*witness=*/false)};
    EXPECT_EQ(proof.get_str(), EncodeHex(payload));
    const JsonValue verified{Run(verifytxoutproof, "[\"" + proof.get_str() + "\"]")};
    ASSERT_EQ(verified.Size(), 1u);
    EXPECT_EQ(verified[0].get_str(), Txid(1));
}

TEST_F(TxOutProofTest, BlockFoundByTheCoinsOfTheTipCacheOverItsDatabase)
{
    // Transaction 1's coin only in the cache; transaction 2's first coin stored in the database and spent in the
    // cache, its second stored only: the search answers as the cache over the database does.
    const COutPoint cached{m_block.vtx[1]->GetHash(), 0};
    const COutPoint spent{m_block.vtx[2]->GetHash(), 0};
    const COutPoint stored{m_block.vtx[2]->GetHash(), 1};
    const auto coin{[](CAmount value) { return Coin{CTxOut{value, CScript{}.AppendOpcode(OP_TRUE)}, 1, false}; }};
    const auto by_search{[&](const std::string& txids) { return Run(gettxoutproof, "[" + txids + "]"); }};
    const auto by_block{[&](const std::string& txids) {
        return Run(gettxoutproof, "[" + txids + ", \"" + m_entry->GetBlockHash().GetHex() + "\"]");
    }};
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{Chainman().CurrentChainstate().CoinsTip()};
        tip.InsertCoin(spent, coin(2), false);
        tip.SetBestBlockHash(m_entry->GetBlockHash());
        ASSERT_TRUE(tip.WriteBackAndClear());
        ASSERT_TRUE(tip.MarkCoinSpent(spent));
        tip.InsertCoin(cached, coin(1), false);
    }
    const std::string one{"\"" + Txid(1) + "\""}, two{"\"" + Txid(2) + "\""};
    EXPECT_EQ(by_search("[" + one + "]").get_str(), by_block("[" + one + "]").get_str());
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { by_search("[" + two + "]"); }),
              "-5 Transaction not yet in block");
    EXPECT_EQ(by_search("[" + two + ", " + one + "]").get_str(), by_block("[" + two + ", " + one + "]").get_str());
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{Chainman().CurrentChainstate().CoinsTip()};
        tip.InsertCoin(stored, coin(3), false);
        ASSERT_TRUE(tip.WriteBackAndClear());
        EXPECT_EQ(tip.CachedEntryCount(), 0u);
    }
    EXPECT_EQ(by_search("[" + two + "]").get_str(), by_block("[" + two + "]").get_str());
}

} // namespace
