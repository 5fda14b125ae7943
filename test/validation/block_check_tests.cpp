#include <validation.h>

#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <script/script.h>

#include <validation/block_builder.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace block_builder;

namespace {

class BlockCheckTest : public ::testing::Test
{
protected:
    BlockCheckTest() : chain_params{CChainParams::CreateRegtest({})}, params{chain_params->GetConsensus()} {}

    std::unique_ptr<const CChainParams> chain_params;
    Consensus::Params params;
};

//! A script of n copies of one byte.
CScript ScriptOf(size_t n, unsigned char byte)
{
    CScript script;
    script.assign(n, byte);
    return script;
}

//! A spend whose one output pays to script.
CMutableTransaction SpendTo(CScript script)
{
    CMutableTransaction tx = block_builder::Spend(9);
    tx.vout[0].scriptPubKey = std::move(script);
    return tx;
}

//! One way of spoiling a valid block and the check's verdict. A spoiler that changes hashed header fields mines the
//! block again, so that a later step fails rather than the proof of work.
struct BlockFault {
    const char* name;
    std::function<void(CBlock&, const Consensus::Params&)> spoil;
    const char* reason;
    BlockValidationResult result;
};

TEST_F(BlockCheckTest, ValidBlockPassesAndIsRemembered)
{
    CBlock block = MakeBlock(params, 5, {block_builder::Spend(1), block_builder::Spend(2)});
    BlockValidationState state;
    ASSERT_TRUE(CheckBlock(block, state, params)) << state.ToString();
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(block.fChecked);
    EXPECT_TRUE(block.m_checked_merkle_root);

    // Remembered: even a broken copy of the list is not looked at again on this object.
    block.vtx.pop_back();
    EXPECT_TRUE(CheckBlock(block, state, params));
}

TEST_F(BlockCheckTest, ChecksWithoutProofOfWorkAreNotRemembered)
{
    CBlock block = MakeBlock(params, 5, {block_builder::Spend(1)});
    BlockValidationState state;
    ASSERT_TRUE(CheckBlock(block, state, params, /*check_pow=*/false));
    EXPECT_FALSE(block.fChecked);
    // A later full check runs every step again and sees the damage the first one could not.
    block.nBits = 0x1d00ffff; // a target the nonce does not meet
    EXPECT_FALSE(CheckBlock(block, state, params));
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
}

TEST_F(BlockCheckTest, EachRuleHasItsReason)
{
    using R = BlockValidationResult;
    const std::vector<BlockFault> faults{
        {"legacy header",
         [](CBlock& b, const Consensus::Params&) { b.is_v2 = false; }, "bad-version-blake2b", R::BLOCK_INVALID_HEADER},
        {"high flag bits",
         [](CBlock& b, const Consensus::Params& p) { b.header_flags = 64; Mine(b, p); }, "bad-flags-highbits",
         R::BLOCK_INVALID_HEADER},
        {"work misses target",
         [](CBlock& b, const Consensus::Params&) { b.nBits = 0x1d00ffff; }, "high-hash", R::BLOCK_INVALID_HEADER},
        {"count differs by one",
         [](CBlock& b, const Consensus::Params& p) { b.txcount += 1; Mine(b, p); }, "bad-txnlist-size",
         R::BLOCK_MUTATED},
        {"merkle root",
         [](CBlock& b, const Consensus::Params& p) { b.hashMerkleRoot.data()[0] ^= 1; Mine(b, p); },
         "bad-txnmrklroot", R::BLOCK_MUTATED},
        {"repeated last transaction",
         [](CBlock& b, const Consensus::Params& p) {
             // Three transactions: repeating the third pairs it with itself, the root is unchanged.
             b.vtx.push_back(b.vtx.back());
             b.txcount = uint32_t(b.vtx.size());
             Mine(b, p);
         },
         "bad-txns-duplicate", R::BLOCK_MUTATED},
        {"no transactions",
         [](CBlock& b, const Consensus::Params& p) { b.vtx.clear(); Commit(b); Mine(b, p); }, "bad-blk-length",
         R::BLOCK_CONSENSUS},
        {"first is no coinbase",
         [](CBlock& b, const Consensus::Params& p) { b.vtx.erase(b.vtx.begin()); Commit(b); Mine(b, p); },
         "bad-cb-missing", R::BLOCK_CONSENSUS},
        {"second coinbase",
         [](CBlock& b, const Consensus::Params& p) { AppendTransaction(b, p, Coinbase(7, 1)); }, "bad-cb-multiple",
         R::BLOCK_CONSENSUS},
        {"coinbase script of 1 byte",
         [](CBlock& b, const Consensus::Params& p) { SetCoinbaseScript(b, p, BuildScriptFrom(OP_1)); }, "bad-cb-length",
         R::BLOCK_CONSENSUS},
        {"coinbase script of 49 bytes",
         [](CBlock& b, const Consensus::Params& p) { SetCoinbaseScript(b, p, ScriptOf(49, 0x51)); }, "bad-cb-length",
         R::BLOCK_CONSENSUS},
        {"transaction without outputs",
         [](CBlock& b, const Consensus::Params& p) {
             CMutableTransaction tx = block_builder::Spend(9);
             tx.vout.clear();
             AppendTransaction(b, p, tx);
         },
         "bad-txns-vout-empty", R::BLOCK_CONSENSUS},
        {"taproot output while taproot never activates",
         [](CBlock& b, const Consensus::Params& p) {
             AppendTransaction(b, p, SpendTo(BuildScriptFrom(OP_1, std::vector<unsigned char>(32, 7))));
         },
         "bad-txns-vout-taproot-disabled", R::BLOCK_CONSENSUS},
        {"output script outside the permitted forms",
         [](CBlock& b, const Consensus::Params& p) {
             AppendTransaction(b, p, SpendTo(BuildScriptFrom(OP_DUP, OP_HASH160, std::vector<unsigned char>(20, 1),
                                                             OP_EQUALVERIFY, OP_CHECKSIG)));
         },
         "bad-txns-vout-script", R::BLOCK_CONSENSUS},
        {"legacy signature operations above the cap's limit",
         [](CBlock& b, const Consensus::Params& p) {
             // 2400000 / 50 = 48000 cost, that is 12000 legacy operations.
             CMutableTransaction tx = block_builder::Spend(9);
             tx.vin[0].scriptSig = ScriptOf(12001, OP_CHECKSIG);
             AppendTransaction(b, p, tx);
         },
         "bad-blk-sigops", R::BLOCK_CONSENSUS},
    };

    for (const BlockFault& fault : faults) {
        CBlock block = MakeBlock(params, 5, {block_builder::Spend(1), block_builder::Spend(2)});
        fault.spoil(block, params);
        BlockValidationState state;
        EXPECT_FALSE(CheckBlock(block, state, params)) << fault.name;
        EXPECT_TRUE(state.IsInvalid()) << fault.name;
        EXPECT_EQ(state.GetRejectReason(), fault.reason) << fault.name;
        EXPECT_EQ(state.GetResult(), fault.result) << fault.name << ": " << state.ToString();
        EXPECT_FALSE(block.fChecked) << fault.name;
    }
}

TEST_F(BlockCheckTest, FlagByte63PassesTheFlagStep)
{
    CBlock block = MakeBlock(params, 5);
    block.header_flags = 63;
    Mine(block, params);
    BlockValidationState state;
    EXPECT_TRUE(CheckBlockHeader(block, state, params)) << state.ToString();
}

TEST_F(BlockCheckTest, LegacyHeaderFailsBeforeItsWorkIsLookedAt)
{
    CBlock block = MakeBlock(params, 5);
    block.is_v2 = false;
    block.nBits = 0; // unusable: the work test would fail too
    BlockValidationState state;
    EXPECT_FALSE(CheckBlockHeader(block, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-version-blake2b");
    EXPECT_EQ(state.GetDebugMessage(), "Blocks require header v2 / Blake2b PoW");
}

TEST_F(BlockCheckTest, TransactionFailureCarriesItsHash)
{
    CBlock block = MakeBlock(params, 5);
    CMutableTransaction tx = block_builder::Spend(9);
    tx.vin.push_back(tx.vin[0]);
    AppendTransaction(block, params, tx);
    BlockValidationState state;
    ASSERT_FALSE(CheckBlock(block, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-inputs-duplicate");
    EXPECT_EQ(state.GetDebugMessage(), "Transaction check failed (tx hash " + block.vtx[1]->GetHash().ToString() + ") ");
}

TEST_F(BlockCheckTest, CoinbaseScriptOf48BytesPasses)
{
    CBlock block = MakeBlock(params, 5);
    SetCoinbaseScript(block, params, ScriptOf(48, 0x51));
    BlockValidationState state;
    EXPECT_TRUE(CheckBlock(block, state, params)) << state.ToString();
}

TEST_F(BlockCheckTest, SizeBoundFollowsCommittedHeight)
{
    // One output script makes the block about 2.5 MB without witness: above the first cap of 2400000 but within
    // the cap one window (160 blocks on regtest) can grow to.
    CMutableTransaction big = block_builder::Spend(9);
    big.vout.emplace_back(0, CScript{});
    big.vout.back().scriptPubKey.assign(2500000, OP_NOP);
    // Only the size rule is of interest: the extra output is permitted by nothing, so the transaction check that
    // follows would fail it anyway; the failure reason tells which rule stopped it.
    CBlock block = MakeBlock(params, 159, {big});
    BlockValidationState state;
    EXPECT_FALSE(CheckBlock(block, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-blk-length");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);

    block.committed_height = 160;
    Mine(block, params);
    state = {};
    EXPECT_FALSE(CheckBlock(block, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vout-script");
}

TEST_F(BlockCheckTest, GenesisBlockPassesByItsHash)
{
    // The main network's genesis header does not meet its own target.
    const auto main = CChainParams::CreateMain();
    const CBlock& genesis = main->GenesisBlock();
    BlockValidationState state;
    EXPECT_FALSE(CheckProofOfWork(genesis, main->GetConsensus()));
    EXPECT_TRUE(CheckBlock(genesis, state, main->GetConsensus())) << state.ToString();

    // Another header with the same work is refused.
    CBlock other = genesis;
    other.nTime += 1;
    other.fChecked = false;
    EXPECT_FALSE(CheckBlockHeader(other, state, main->GetConsensus()));
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
}

class WitnessMalleationTest : public BlockCheckTest
{
protected:
    //! A block whose second transaction carries witness data, with a commitment to it.
    CBlock WitnessBlock()
    {
        CMutableTransaction tx = block_builder::Spend(3);
        tx.vin[0].scriptWitness.stack = {{1, 2, 3}};
        CBlock block = MakeBlock(params, 5, {tx});
        BuildCoinbaseCommitment(block, nullptr, params); // at height 0 no reserved value is added
        CMutableTransaction cb{*block.vtx[0]};
        cb.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
        block.vtx[0] = MakeTransactionRef(cb);
        Commit(block);
        return block;
    }

    void SetReservedValue(CBlock& block, std::vector<unsigned char> value)
    {
        CMutableTransaction cb{*block.vtx[0]};
        cb.vin[0].scriptWitness.stack = {std::move(value)};
        block.vtx[0] = MakeTransactionRef(cb);
        Commit(block);
    }
};

TEST_F(WitnessMalleationTest, CommitmentMatchesWitnessData)
{
    CBlock block = WitnessBlock();
    BlockValidationState state;
    EXPECT_TRUE(CheckWitnessMalleation(block, true, state)) << state.ToString();
    EXPECT_TRUE(block.m_checked_witness_commitment);
    EXPECT_FALSE(IsBlockMutated(block, true));
}

TEST_F(WitnessMalleationTest, ReservedValueMustBe32ZeroBytes)
{
    for (const std::vector<unsigned char>& value : {std::vector<unsigned char>(32, 0), std::vector<unsigned char>(31, 0),
                                                    std::vector<unsigned char>(33, 0)}) {
        CBlock block = WitnessBlock();
        std::vector<unsigned char> v = value;
        if (v.size() == 32) v[31] = 1; // 32 bytes, but not all zero
        SetReservedValue(block, v);
        BlockValidationState state;
        EXPECT_FALSE(CheckWitnessMalleation(block, true, state)) << v.size();
        EXPECT_EQ(state.GetRejectReason(), "bad-witness-nonce-size");
        EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
        EXPECT_EQ(state.GetDebugMessage(), "CheckWitnessMalleation : invalid witness reserved value size");
    }
}

TEST_F(WitnessMalleationTest, ChangedWitnessBreaksTheCommitment)
{
    CBlock block = WitnessBlock();
    CMutableTransaction tx{*block.vtx[1]};
    tx.vin[0].scriptWitness.stack = {{9}};
    block.vtx[1] = MakeTransactionRef(tx);
    Commit(block); // the txid, and so the merkle root, stay the same
    BlockValidationState state;
    EXPECT_FALSE(CheckWitnessMalleation(block, true, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-witness-merkle-match");
    EXPECT_TRUE(IsBlockMutated(block, true));
}

TEST_F(WitnessMalleationTest, WitnessWithoutCommitmentIsUnexpected)
{
    CMutableTransaction tx = block_builder::Spend(3);
    tx.vin[0].scriptWitness.stack = {{1}};
    CBlock block = MakeBlock(params, 5, {tx});
    BlockValidationState state;
    EXPECT_FALSE(CheckWitnessMalleation(block, true, state));
    EXPECT_EQ(state.GetRejectReason(), "unexpected-witness");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);

    // With a commitment that is not expected, witness data is unexpected too.
    CBlock committed = WitnessBlock();
    state = {};
    EXPECT_FALSE(CheckWitnessMalleation(committed, false, state));
    EXPECT_EQ(state.GetRejectReason(), "unexpected-witness");
}

TEST_F(BlockCheckTest, SixtyFourByteTransactionWithoutCoinbaseIsMutated)
{
    CMutableTransaction tx = block_builder::Spend(4);
    tx.vout[0].scriptPubKey = CScript{};
    tx.vout[0].scriptPubKey.assign(4, OP_NOP);
    ASSERT_EQ(GetSerializedSize(CTransaction{tx}, TX_PARAMS_NO_WITNESS), 64U);
    CBlock block = MakeBlock(params, 5, {block_builder::Spend(1)});
    block.vtx[0] = MakeTransactionRef(tx);
    Commit(block);
    EXPECT_TRUE(IsBlockMutated(block, false));

    // One byte more and the list could not stand for an inner merkle node.
    tx.vout[0].scriptPubKey.push_back(OP_NOP);
    block.vtx[0] = MakeTransactionRef(tx);
    Commit(block);
    EXPECT_FALSE(IsBlockMutated(block, false));
}

TEST_F(BlockCheckTest, MerkleFailureMakesTheBlockMutated)
{
    CBlock block = MakeBlock(params, 5, {block_builder::Spend(1)});
    EXPECT_FALSE(IsBlockMutated(block, true));
    block.hashMerkleRoot.data()[3] ^= 0x80;
    block.m_checked_merkle_root = false;
    EXPECT_TRUE(IsBlockMutated(block, true));
}

class SignetBlockTest : public BlockCheckTest
{
protected:
    SignetBlockTest()
    {
        params.fSignetBlocks = true;
        params.signetChallenge = {OP_TRUE};
    }
};

TEST_F(SignetBlockTest, BlockWithoutSolutionFailsOnlyWhenWorkIsChecked)
{
    CBlock block = MakeBlock(params, 5);
    BlockValidationState state;
    EXPECT_FALSE(CheckBlock(block, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-signet-blksig");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetDebugMessage(), "signet block signature validation failure");

    state = {};
    EXPECT_TRUE(CheckBlock(block, state, params, /*check_pow=*/false)) << state.ToString();

    // A commitment with an empty solution satisfies OP_TRUE.
    BuildCoinbaseCommitment(block, nullptr, params);
    Commit(block);
    Mine(block, params);
    state = {};
    EXPECT_TRUE(CheckBlock(block, state, params)) << state.ToString();
}

} // namespace

// The weight limit reads sizes counted from the transactions' fields: they are those of the block as serialized, in
// the header's either form, with transaction counts around the CompactSize boundary and witnesses in some only.
TEST(BlockWeight, CountedSizesEqualTheSerializedBlock)
{
    for (const bool v2 : {false, true}) {
        for (const size_t count : {size_t{1}, size_t{2}, size_t{252}, size_t{253}}) {
            SCOPED_TRACE(testing::Message() << count << " transactions, v2 " << v2);
            CBlock block;
            block.is_v2 = v2;
            for (size_t i = 0; i < count; ++i) {
                CMutableTransaction tx{SpendTo(ScriptOf(i % 40, 0x51))};
                if (i % 3 == 1) tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(i, 0x01), {}};
                block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            }
            const uint64_t base{GetSerializedSize(block, TX_PARAMS_NO_WITNESS)};
            const uint64_t total{GetSerializedSize(block, TX_PARAMS_WITNESS)};
            EXPECT_EQ(GetBlockWeight(block), 3 * base + total);
            std::vector<TxSizes> tx_sizes{TxSizes{1, 1}}; // replaced, not added to
            EXPECT_EQ(GetBlockWeight(block, &tx_sizes), 3 * base + total);
            ASSERT_EQ(tx_sizes.size(), count);
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(tx_sizes[i].base, GetSerializedSize(*block.vtx[i], TX_PARAMS_NO_WITNESS)) << i;
                EXPECT_EQ(tx_sizes[i].total, GetSerializedSize(*block.vtx[i], TX_PARAMS_WITNESS)) << i;
            }
        }
    }
}
