#include <index/index_fixture.h>

#include <consensus/merkle.h>
#include <node/transaction.h>
#include <dbwrapper.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace index_test {
namespace {

using regtest_chain::SpendingChain;

//! The stored form of a transaction's place, written by the tests that plant records.
struct PlantedPosition {
    int32_t file{0};
    uint64_t block_pos{0};
    uint32_t tx_offset{0};
    SERIALIZE_METHODS(PlantedPosition, obj)
    {
        READWRITE(VARINT_MODE(obj.file, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.block_pos), VARINT(obj.tx_offset));
    }
};

class TxIndexTest : public IndexTest
{
protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        MakeChainstate();
    }

    //! Builds and connects count blocks with spends (from height 101 on) on the active tip.
    std::vector<iface_test::BlockPtr> MineSpending(int count)
    {
        std::vector<iface_test::BlockPtr> blocks{m_spending.Extend(TipHash(), count)};
        for (const auto& block : blocks) EXPECT_TRUE(Process(block));
        return blocks;
    }

    //! Every transaction of the blocks is found, read back whole, with the block's identity.
    void ExpectFound(const TxIndex& index, const std::vector<iface_test::BlockPtr>& blocks)
    {
        for (const auto& block : blocks) {
            for (const CTransactionRef& tx : block->vtx) {
                uint256 block_hash;
                CTransactionRef found;
                ASSERT_TRUE(index.FindTx(tx->GetHash(), block_hash, found)) << tx->GetHash().ToString();
                EXPECT_EQ(block_hash, GetBlockIdentity(*block));
                EXPECT_EQ(found->GetWtxid(), tx->GetWtxid());
            }
        }
    }

    //! A block written straight into the block files (not validated): its position and its record's offsets.
    /** A block at height 1 of `tx_count` transactions, stored and known to the block index (not connected), and
     *  read once so that its copy is found sound: FindTx then takes transactions from their recorded offsets. */
    std::pair<FlatFilePos, CBlock> StoreRawBlock(bool legacy_header, size_t tx_count)
    {
        regtest_chain::BlockSpec spec;
        for (size_t i = 1; i < tx_count; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled(uint8_t(i))), uint32_t(i)});
            mtx.vout.emplace_back(CAmount(i), BuildScriptFrom(OP_TRUE));
            spec.txs.push_back(std::move(mtx));
        }
        CBlock block{*m_builder.Build(m_params->GenesisBlock().GetHash(), spec)};
        block.is_v2 = !legacy_header;
        node::BlockManager& blockman{m_node.chainman->m_blockman};
        FlatFilePos pos;
        const CBlockIndex* entry;
        {
            std::lock_guard lock{cs_main};
            pos = blockman.WriteBlock(block, 1);
            CBlockIndex* best{nullptr};
            CBlockIndex* indexed{blockman.IndexNewHeader(block, best)};
            indexed->nFileNumber = pos.nFile;
            indexed->nBlockDataPos = pos.nPos;
            indexed->nStatus |= BLOCK_HAVE_DATA;
            entry = indexed;
        }
        std::vector<std::byte> raw;
        EXPECT_EQ(blockman.ReadRawBlockAtIndex(raw, *entry), node::ReadBackResult{});
        return {pos, block};
    }

    std::string StoredRecord(TestTxIndex& index, const Txid& txid)
    {
        const auto raw{index.IndexDatabase().ReadImpl(MakeKey(txid))};
        return raw.value_or("");
    }

    static std::vector<std::byte> MakeKey(const Txid& txid)
    {
        DataStream key;
        key << std::pair{uint8_t{'t'}, txid};
        return {key.begin(), key.end()};
    }

    SpendingChain m_spending{m_builder};
};

TEST_F(TxIndexTest, CatchUpThenFollowFindsEveryTransactionButTheGenesisOnes)
{
    // Spends from height 101 on, witness data in every spend, the ML-DSA outputs at height 110.
    const auto first{MineSpending(108)};
    TestTxIndex& index{MakeTxIndex()};
    SyncIndex(index);
    EXPECT_GE(LineIndex("Syncing txindex with block chain from height 0"), 0);
    EXPECT_GE(LineIndex("txindex is enabled at height 108"), 0);
    ExpectFound(index, first);

    // Caught up, the index follows connected blocks through the events.
    const auto later{MineSpending(4)};
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
    ExpectFound(index, later);
    EXPECT_EQ(index.Summary().best_block_height, 112);

    uint256 block_hash;
    CTransactionRef tx;
    EXPECT_FALSE(index.FindTx(m_params->GenesisBlock().vtx[0]->GetHash(), block_hash, tx));
    const size_t lines_before{Lines().size()};
    EXPECT_FALSE(index.FindTx(Txid::FromUint256(Filled(7)), block_hash, tx));
    EXPECT_EQ(Lines().size(), lines_before) << "an unknown txid is no error";
}

TEST_F(TxIndexTest, OffsetsFollowTheTransactionCountAndTheHeaderSize)
{
    TestTxIndex& index{MakeTxIndex()};
    ASSERT_TRUE(index.Initialize());
    struct Case {
        bool legacy_header;
        size_t tx_count;
        uint8_t first_offset;
    };
    for (const Case& c : {Case{false, 3, 1}, Case{true, 3, 1}, Case{false, 253, 3}, Case{true, 253, 3}}) {
        const auto [pos, block]{StoreRawBlock(c.legacy_header, c.tx_count)};
        const uint256 hash{GetBlockIdentity(block)};
        interfaces::BlockInfo info{hash};
        info.height = 1;
        info.file_index = pos.nFile;
        info.data_offset = uint32_t(pos.nPos);
        info.data = &block;
        ASSERT_TRUE(index.CustomAppend(info));

        // The value's last VarInt is the offset behind the header: the length of the transaction count.
        const std::string first{StoredRecord(index, block.vtx.front()->GetHash())};
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(uint8_t(first.back()), c.first_offset) << c.tx_count;
        for (const size_t at : {size_t{0}, block.vtx.size() - 1}) {
            uint256 block_hash;
            CTransactionRef tx;
            ASSERT_TRUE(index.FindTx(block.vtx[at]->GetHash(), block_hash, tx)) << c.legacy_header << " " << at;
            EXPECT_EQ(block_hash, hash);
            EXPECT_EQ(tx->GetWtxid(), block.vtx[at]->GetWtxid());
        }
    }
}

TEST_F(TxIndexTest, RecordsOfAbandonedBlocksStayAndReconfirmedOnesMove)
{
    const auto common{MineSpending(101)};
    const uint256 fork{TipHash()};
    // Branch A: one block whose spend is the same transaction branch B confirms again.
    const auto a{m_spending.Extend(fork, 1)};
    ASSERT_TRUE(Process(a[0]));
    TestTxIndex& index{MakeTxIndex()};
    SyncIndex(index);

    const auto b{m_spending.Extend(fork, 2)};
    for (const auto& block : b) ASSERT_TRUE(Process(block));
    ASSERT_EQ(TipHash(), GetBlockIdentity(*b.back()));
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());

    ASSERT_EQ(a[0]->vtx[1]->GetHash(), b[0]->vtx[1]->GetHash()) << "both branches spend the same coinbase alike";
    uint256 block_hash;
    CTransactionRef tx;
    ASSERT_TRUE(index.FindTx(a[0]->vtx[0]->GetHash(), block_hash, tx));
    EXPECT_EQ(block_hash, GetBlockIdentity(*a[0])) << "the abandoned block's coinbase keeps its record";
    ASSERT_TRUE(index.FindTx(b[0]->vtx[1]->GetHash(), block_hash, tx));
    EXPECT_EQ(block_hash, GetBlockIdentity(*b[0])) << "a transaction confirmed again is found in its new block";
}

TEST_F(TxIndexTest, RecordPointingAtAnotherTransactionIsAMismatch)
{
    const auto blocks{Mine(3)};
    TestTxIndex& index{MakeTxIndex()};
    SyncIndex(index);
    // The record of block 3's coinbase planted under the txid of block 2's.
    const std::string value{StoredRecord(index, blocks[2]->vtx[0]->GetHash())};
    ASSERT_FALSE(value.empty());
    DataStream planted{std::as_bytes(std::span{value})};
    PlantedPosition pos;
    planted >> pos;
    ASSERT_TRUE(index.IndexDatabase().Store(std::pair{uint8_t{'t'}, blocks[1]->vtx[0]->GetHash()}, pos));

    uint256 block_hash;
    CTransactionRef tx;
    // The block there is read whole, found sound, and does not hold the transaction: not found, as the index says.
    node::ReadBackResult read{node::ReadBackResult::NotTheBlock()};
    EXPECT_FALSE(index.FindTx(blocks[1]->vtx[0]->GetHash(), block_hash, tx, &read));
    EXPECT_GE(LineIndex("FindTx: txid mismatch"), 0);
    EXPECT_EQ(read, node::ReadBackResult{});
    EXPECT_EQ(block_hash, GetBlockIdentity(*blocks[2]));
    EXPECT_EQ(tx, nullptr);

    // A record beyond the end of the file is a read error, not a crash: no block there to answer for.
    pos.block_pos += 1 << 24;
    ASSERT_TRUE(index.IndexDatabase().Store(std::pair{uint8_t{'t'}, blocks[1]->vtx[0]->GetHash()}, pos));
    EXPECT_FALSE(index.FindTx(blocks[1]->vtx[0]->GetHash(), block_hash, tx, &read));
    EXPECT_GE(LineIndex("FindTx: Deserialize or I/O error - "), 0);
    EXPECT_EQ(read, node::ReadBackResult::NotTheBlock());
}

} // namespace
} // namespace index_test

namespace index_test {
namespace {

TEST_F(TxIndexTest, LookUpAsksTheIndexAfterTheMempoolAndHonoursTheGivenBlock)
{
    const auto blocks{Mine(3)};
    const Txid txid{blocks[1]->vtx[0]->GetHash()};
    const CBlockIndex* holder{Entry(GetBlockIdentity(*blocks[1]))};
    const CBlockIndex* other{Entry(GetBlockIdentity(*blocks[2]))};
    const auto look_up = [&](const CBlockIndex* block, uint256& hash) {
        return node::LookUpTransaction(block, m_node.mempool.get(), txid.ToUint256(), hash,
                                       m_node.chainman->m_blockman);
    };
    uint256 hash;
    EXPECT_EQ(look_up(nullptr, hash), nullptr) << "without the index only the mempool is asked";
    EXPECT_NE(look_up(holder, hash), nullptr) << "the given block is read";

    g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(m_node), 1 << 20);
    SyncIndex(*g_transaction_index);
    struct Case {
        const CBlockIndex* block;
        bool found;
    };
    for (const Case& c : {Case{nullptr, true}, Case{holder, true}, Case{other, false}}) {
        hash = uint256{};
        const CTransactionRef tx{look_up(c.block, hash)};
        EXPECT_EQ(tx != nullptr, c.found) << (c.block ? c.block->nHeight : -1);
        EXPECT_EQ(hash, c.found ? holder->GetBlockHash() : uint256{});
    }
    g_transaction_index->StopSync();
    g_transaction_index.reset();
}

} // namespace
} // namespace index_test
