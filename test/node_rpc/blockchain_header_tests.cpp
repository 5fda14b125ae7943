// The JSON form of a block header, the difficulty of compact bits, and the block-data rules: whether a block's data
// or undo data can be read, and up to which height the active chain was pruned.

#include <rpc/blockchain.h>

#include <chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <util/check.h>

#include <node_rpc/block_tree_node.h>
#include <rpc/rpc_test_util.h>
#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Difficulty is 0xffff / mantissa, times 256 for each step the exponent lies below 29 and divided
// by 256 for each step above. So 0x1c00ffff, with exponent 28, gives 256.
TEST(BlockchainDifficulty, FromCompactBits)
{
    const struct {
        uint32_t bits;
        const char* json;
    } cases[]{
        {0x1d00ffff, "1"},
        {0x1c00ffff, "256"},
        {0x1b0404cb, "16307.42093852398"},
        {0x207fffff, "4.656542373906925e-10"},
        {0x1f00ffff, "1.52587890625e-05"}, // two exponent steps above 29: 2^-16
        {0x1d000000, "0"},                 // a zero mantissa, not a division by zero
        {0x01000000, "0"},
    };
    for (const auto& c : cases) {
        // A fresh entry with only nBits set is enough, as the difficulty depends on no other
        // field. Comparing the JSON text also pins down the digits printed.
        CBlockIndex entry;
        entry.nBits = c.bits;
        EXPECT_EQ(JsonValue{DifficultyFromBits(entry)}.WriteJson(), c.json) << std::hex << c.bits;
    }
}

// The bytes of 0x12345678 come out as 78, 56, 34, 12. Small values keep their zeros, so the result
// has eight digits in each case.
TEST(BlockchainDifficulty, WireHexIsLeastSignificantByteFirst)
{
    EXPECT_EQ(Uint32WireHex(1), "01000000");
    EXPECT_EQ(Uint32WireHex(0x12345678), "78563412");
    EXPECT_EQ(Uint32WireHex(0), "00000000");
    EXPECT_EQ(Uint32WireHex(0xffffffff), "ffffffff");
}

/** Six entries at heights 0 to 5 with regtest bits; version-2 unless made legacy. */
class BlockHeaderJson : public ::testing::Test
{
protected:
    IndexChain m_chain;
    // The target that the compact bits 0x207fffff expand to: mantissa 7fffff in the top three of
    // 32 bytes. The target member is compared with it below.
    const uint256 m_pow_limit{*uint256::FromHex("7fffff0000000000000000000000000000000000000000000000000000000000")};

    void SetUp() override
    {
        m_chain.ExtendTo(6, [](int32_t) { return 0x20000000; });
        // Work of h + 1 gives each height its own chainwork, so height 3 must report 4. An nTx of
        // 1 makes the transaction count known.
        for (int32_t h = 0; h < 6; ++h) {
            CBlockIndex& entry{*m_chain.At(h)};
            entry.nBits = TREE_BITS;
            entry.nChainWork = arith_uint256{uint64_t(h + 1)};
            entry.nTx = 1;
        }
    }

    // Without a tip, the entry is seen from the chain's own tip at height 5. Passing a lower one
    // shows the same entry from a shorter chain.
    JsonValue Json(const CBlockIndex& entry, const CBlockIndex* tip = nullptr)
    {
        return BlockHeaderInfoToJSON(tip ? *tip : *m_chain.Tip(), entry, m_pow_limit);
    }
};

TEST_F(BlockHeaderJson, PlaceRelativeToTheTip)
{
    const JsonValue tip{Json(*m_chain.Tip())};
    EXPECT_EQ(tip["confirmations"].WriteJson(), "1");
    EXPECT_FALSE(tip.HasKey("nextblockhash"));
    EXPECT_EQ(tip["previousblockhash"].get_str(), m_chain.At(4)->GetBlockHash().GetHex());

    // Confirmations are tip height - entry height + 1, here 5 - 2 + 1 = 4; the tip itself has 1.
    const JsonValue below{Json(*m_chain.At(2))};
    EXPECT_EQ(below["confirmations"].WriteJson(), "4");
    EXPECT_EQ(below["nextblockhash"].get_str(), m_chain.At(3)->GetBlockHash().GetHex());

    // A rival of the block at height 3 with the same parent. Its height alone would give 5 - 3 + 1
    // = 3 confirmations, so the -1 shows that membership of the chain is what counts. The entry
    // holds only a pointer to its hash, so side_hash must live as long as it is used.
    CBlockIndex side;
    const uint256 side_hash{*uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ee")};
    side.phashBlock = &side_hash;
    side.pprev = m_chain.At(2);
    side.nHeight = 3;
    side.nBits = TREE_BITS;
    side.LinkSkip();
    const JsonValue off{Json(side)};
    EXPECT_EQ(off["confirmations"].WriteJson(), "-1");
    EXPECT_FALSE(off.HasKey("nextblockhash"));

    // A header above the tip's height.
    const JsonValue above{Json(*m_chain.At(5), m_chain.At(3))};
    EXPECT_EQ(above["confirmations"].WriteJson(), "-1");
    EXPECT_FALSE(above.HasKey("nextblockhash"));

    const JsonValue genesis{Json(*m_chain.At(0))};
    EXPECT_FALSE(genesis.HasKey("previousblockhash"));
    EXPECT_EQ(genesis["confirmations"].WriteJson(), "6");
}

TEST_F(BlockHeaderJson, VersionTwoMembersEvenWhenZero)
{
    CBlockIndex& entry{*m_chain.At(3)};
    // Only nonce2 is set. The other version-2 members keep their zeros and must still be listed.
    entry.nonce2 = 1;
    const JsonValue json{Json(entry)};
    EXPECT_EQ(json.MemberKeys(),
              (std::vector<std::string>{"hash", "confirmations", "height", "version", "versionHex", "merkleroot",
                                        "time", "mediantime", "nonce", "bits", "target", "difficulty", "chainwork",
                                        "nTx", "txcount", "header_version", "nonce2", "nonce3", "extranonce",
                                        "time_offset", "header_flags", "xor_key_mask_clear_bits", "xor_key", "mm_rhs",
                                        "previousblockhash", "nextblockhash"}));
    EXPECT_EQ(json["header_version"].WriteJson(), "2");
    // The extra nonces are printed in wire order, so 1 reads 01000000, whereas versionHex and bits
    // below put the most significant byte first.
    EXPECT_EQ(json["nonce2"].get_str(), "01000000");
    EXPECT_EQ(json["nonce3"].get_str(), "00000000");
    EXPECT_EQ(json["extranonce"].get_str(), std::string(32, '0'));
    EXPECT_EQ(json["time_offset"].WriteJson(), "0");
    EXPECT_EQ(json["header_flags"].WriteJson(), "0");
    EXPECT_EQ(json["xor_key_mask_clear_bits"].WriteJson(), "0");
    EXPECT_EQ(json["xor_key"].get_str(), std::string(32, '0'));
    EXPECT_EQ(json["mm_rhs"].get_str(), std::string(64, '0'));
    EXPECT_EQ(json["versionHex"].get_str(), "20000000");
    EXPECT_EQ(json["bits"].get_str(), "207fffff");
    EXPECT_EQ(json["target"].get_str(), m_pow_limit.GetHex());
    EXPECT_EQ(json["difficulty"].WriteJson(), "4.656542373906925e-10");
    EXPECT_EQ(json["chainwork"].get_str(), "0000000000000000000000000000000000000000000000000000000000000004");
}

TEST_F(BlockHeaderJson, VersionTwoBytesInWireOrder)
{
    CBlockIndex& entry{*m_chain.At(1)};
    // Marking the first and last bytes with different values makes a reversed array visible in the
    // output.
    entry.extranonce[0] = 0x01;
    entry.extranonce[15] = 0xff;
    entry.xor_key[0] = 0xab;
    // Byte 0 must be printed first, unlike in block hashes, which are displayed last byte first.
    entry.mm_rhs.data()[0] = 0xcd;
    entry.mm_rhs.data()[31] = 0x12;
    entry.header_flags = 5;
    entry.time_offset = 300;
    entry.xor_key_mask_clear_bits = 255;
    const JsonValue json{Json(entry)};
    EXPECT_EQ(json["extranonce"].get_str(), "01" + std::string(28, '0') + "ff");
    EXPECT_EQ(json["xor_key"].get_str(), "ab" + std::string(30, '0'));
    EXPECT_EQ(json["mm_rhs"].get_str(), "cd" + std::string(60, '0') + "12");
    EXPECT_EQ(json["header_flags"].WriteJson(), "5");
    EXPECT_EQ(json["time_offset"].WriteJson(), "300");
    EXPECT_EQ(json["xor_key_mask_clear_bits"].WriteJson(), "255");
}

TEST_F(BlockHeaderJson, LegacyHeaderHasNoVersionTwoMembers)
{
    CBlockIndex& entry{*m_chain.At(4)};
    // Clearing is_v2 is what turns header_version to 0 and drops the version-2 members. nVersion
    // is set to 4 to show that versionHex is padded to eight digits.
    entry.is_v2 = false;
    entry.nVersion = 4;
    const JsonValue json{Json(entry)};
    EXPECT_EQ(json["header_version"].WriteJson(), "0");
    EXPECT_EQ(json["versionHex"].get_str(), "00000004");
    for (const char* key : {"nonce2", "nonce3", "extranonce", "time_offset", "header_flags", "xor_key_mask_clear_bits",
                            "xor_key", "mm_rhs"}) {
        EXPECT_FALSE(json.HasKey(key)) << key;
    }
}

TEST_F(BlockHeaderJson, TransactionCounts)
{
    const struct {
        bool v2;
        uint32_t ntx;
        uint32_t header_count;
        const char* txcount; // nullptr: no member
    } cases[]{
        {true, 3, 7, "3"},     // the known count wins over the header's
        {true, 0, 0, "0"},     // a version-2 header only: its committed count, also 0
        {true, 0, 9, "9"},
        {false, 0, 0, nullptr}, // a legacy header only: none
        {false, 2, 0, "2"},
    };
    // The cases reuse one entry, so each sets all three fields and nothing carries over from the
    // case before. nTx is reported even when it is 0; only txcount may be absent.
    for (const auto& c : cases) {
        CBlockIndex& entry{*m_chain.At(2)};
        entry.is_v2 = c.v2;
        entry.nTx = c.ntx;
        entry.txcount = c.header_count;
        const JsonValue json{Json(entry)};
        EXPECT_EQ(json["nTx"].WriteJson(), std::to_string(c.ntx));
        if (c.txcount) {
            EXPECT_EQ(json["txcount"].WriteJson(), c.txcount);
        } else {
            EXPECT_FALSE(json.HasKey("txcount"));
        }
    }
}

TEST_F(BlockHeaderJson, BitsOutsideTheLimitFailTheInternalCheck)
{
    CBlockIndex& entry{*m_chain.At(2)};
    // The difficulty of these bits is simply 0, as tested above, but the JSON form also needs a
    // target, and a zero mantissa yields none. The failed check surfaces as an exception that can
    // be caught, not as an abort.
    entry.nBits = 0x1d000000; // no target at all
    EXPECT_THROW(Json(entry), NonFatalCheckError);
}

// ---- Block data and prune height -------------------------------------------------------------------------------

using BlockchainBlockData = BlockTreeNode;

TEST_F(BlockchainBlockData, PruneHeight)
{
    // Takes cs_main for each query. The blocks that edit status flags below hold the lock in
    // scopes of their own, which end before the next query.
    auto prune_height = [&] {
        std::lock_guard lock{cs_main};
        return GetPruneHeight(Chainman().m_blockman, Chainman().ActiveChain());
    };
    EXPECT_EQ(prune_height(), std::nullopt); // only the genesis block

    CBlockIndex* tip{Extend(m_genesis, 1100)};
    Activate(tip);
    EXPECT_EQ(prune_height(), std::nullopt); // complete
    {
        std::lock_guard lock{cs_main};
        m_genesis->nStatus &= ~uint32_t{BLOCK_HAVE_MASK};
    }
    EXPECT_EQ(prune_height(), std::nullopt); // the genesis block is never looked at

    {
        std::lock_guard lock{cs_main};
        // Only the undo flag goes and the block data stays: lacking either one is enough for a
        // block to count as pruned.
        tip->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    }
    EXPECT_EQ(prune_height(), 1100); // a tip without undo data: everything counts as pruned
    {
        std::lock_guard lock{cs_main};
        // The tip is made complete again first, otherwise the answer would stay at 1100. With
        // heights 1 to 1000 cleared, the unbroken run is 1001 to 1100.
        tip->nStatus |= BLOCK_HAVE_UNDO;
        for (int h = 1; h <= 1000; ++h) Chainman().ActiveChain()[h]->nStatus &= ~uint32_t{BLOCK_HAVE_MASK};
    }
    EXPECT_EQ(prune_height(), 1000);
    {
        std::lock_guard lock{cs_main};
        // Heights 1001 to 1049 are still complete, but the gap at 1050 cuts them off from the run
        // that reaches the tip.
        Chainman().ActiveChain()[1050]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    }
    EXPECT_EQ(prune_height(), 1050); // the highest gap below the unbroken run up to the tip
}

TEST_F(BlockchainBlockData, MissingDataSaysWhy)
{
    CBlockIndex* tip{Extend(m_genesis, 3)};
    Activate(tip);
    CBlockIndex* block{Chainman().ActiveChain()[1]};
    // At height 1 like the block above, but without transactions. That difference decides between
    // "not fully downloaded" and "pruned data" once the pruned flag is set.
    CBlockIndex* header_only{Add(m_genesis, BLOCK_VALID_TREE, /*have_txs=*/false)};
    // Returns the message of the thrown error object, or "available" when nothing is thrown. The
    // undo argument asks about undo data instead of block data.
    auto error = [&](const CBlockIndex& entry, bool undo) -> std::string {
        std::lock_guard lock{cs_main};
        try {
            EnsureBlockDataAvailable(Chainman().m_blockman, entry, undo);
        } catch (const JsonValue& e) {
            EXPECT_EQ(e["code"].WriteJson(), "-1");
            return e["message"].get_str();
        }
        return "available";
    };
    EXPECT_EQ(error(*block, false), "available");
    EXPECT_EQ(error(*block, true), "available");
    {
        std::lock_guard lock{cs_main};
        block->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    }
    EXPECT_EQ(error(*block, true), "Undo data not available"); // never pruned
    EXPECT_EQ(error(*header_only, false), "Block not available (not fully downloaded)");
    {
        std::lock_guard lock{cs_main};
        // The flag says that pruning has happened at some time, not which blocks it touched, so on
        // its own it changes neither answer below.
        Chainman().m_blockman.m_have_pruned = true;
    }
    // The block data is still there, so the undo data is not counted as pruned.
    EXPECT_EQ(error(*block, true), "Undo data not available");
    EXPECT_EQ(error(*header_only, false), "Block not available (not fully downloaded)");
    {
        std::lock_guard lock{cs_main};
        // Now the transactions are known, the data is gone and the pruned flag is set, so both the
        // block and its undo data are reported as pruned.
        block->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    }
    EXPECT_EQ(error(*block, false), "Block not available (pruned data)");
    EXPECT_EQ(error(*block, true), "Undo data not available (pruned data)");
}

} // namespace
