/*
 * Checks that reading a block back from disk verifies its signet solution when the network asks
 * for one, and skips that check otherwise. The fixture runs a block manager on regtest parameters
 * altered to demand solutions, builds mined blocks whose coinbase carries a chosen scriptSig, and
 * writes them to files. The tests then read a good and a broken block through that manager, and a
 * broken one through a plain regtest manager.
 */
#include <storage/blockstorage_test_util.h>

#include <consensus/witness_commitment.h>
#include <signet.h>
#include <streams.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/** The regtest network (easy work) asking for signet block solutions under the challenge "the scriptSig pushes 2". */
class SignetRegtestParams : public CChainParams
{
public:
    explicit SignetRegtestParams(const CChainParams& base)
    {
        // What the block manager reads of the parameters.
        consensus = base.GetConsensus();
        messageStart = base.MessageStart();
        defaultPort = base.DefaultPort();
        pruneAfterHeight = base.PruneAfterHeight();
        networkType = base.GetNetworkType();
        genesis = base.GenesisBlock();
        consensus.fSignetBlocks = true;
        // The scriptSig runs first: pushing 2 leaves 2 and 2 to compare, which succeeds, while
        // pushing 3 compares 3 with 2 and fails. No signature is involved, so a solution does not
        // depend on the block's contents.
        consensus.signetChallenge = {OP_2, OP_EQUAL};
    }
};

class SignetReadTest : public GlobalLogger
{
protected:
    ScratchDir m_scratch;
    fs::path m_blocks_dir{m_scratch.Path() / "blocks"};
    std::unique_ptr<const CChainParams> m_regtest{CChainParams::CreateRegtest({})};
    // Built from m_regtest, so it must be declared after it.
    SignetRegtestParams m_params{*m_regtest};
    util::SignalInterrupt m_interrupt;
    RecordingNotifications m_notifications;
    // Declared last, so it is destroyed before the parameters, interrupt and notifications it was
    // set up with.
    std::unique_ptr<node::BlockManager> m_man;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        fs::create_directories(m_blocks_dir);
        m_man = std::make_unique<node::BlockManager>(m_interrupt,
                                                     TestBlockManagerOptions(m_params, m_blocks_dir, m_notifications));
    }

    /** A block whose coinbase carries a witness commitment with a solution section of script_sig, mined. */
    CBlock SignedBlock(const CScript& script_sig) const
    {
        CBlock block{MakeTestBlock(m_params.GenesisBlock(), GetBlockIdentity(m_params.GenesisBlock()), 1,
                                   m_params.GetConsensus())};
        CMutableTransaction coinbase{*block.vtx[0]};
        std::vector<unsigned char> commitment(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end());
        // Zeros fill the place of the commitment hash; the output only needs the shape of a
        // commitment for the solution to be found.
        commitment.resize(MINIMUM_WITNESS_COMMITMENT, 0);
        CScript script{std::span<const uint8_t>{commitment}};
        DataStream solution;
        // A solution is the serialized scriptSig followed by the witness stack, here empty.
        solution << script_sig << std::vector<std::vector<unsigned char>>{};
        std::vector<unsigned char> section(SIGNET_HEADER.begin(), SIGNET_HEADER.end());
        const auto* bytes{reinterpret_cast<const unsigned char*>(solution.data())};
        section.insert(section.end(), bytes, bytes + solution.size());
        // The section is a push of its own after the commitment, starting with the signet header
        // that marks it.
        script.PushData(section);
        coinbase.vout.emplace_back(0, script);
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        // The new coinbase changes the merkle root, and the root changes the header hash, so the
        // nonce is ground last.
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        EXPECT_TRUE(GrindHeaderNonce(block, m_params.GetConsensus()));
        return block;
    }

    FlatFilePos Write(const CBlock& block)
    {
        std::lock_guard lock{cs_main};
        return m_man->WriteBlock(block, 1);
    }
};

TEST_F(SignetReadTest, TheReaderRechecksTheBlockSolution)
{
    const CBlock good{SignedBlock(BuildScriptFrom(OP_2))};
    const CBlock broken{SignedBlock(BuildScriptFrom(OP_3))};
    // Checked directly first, so that the two blocks are known to differ in their solutions before
    // the reader is tried.
    ASSERT_TRUE(CheckSignetBlockSolution(good, m_params.GetConsensus()));
    ASSERT_FALSE(CheckSignetBlockSolution(broken, m_params.GetConsensus()));
    const FlatFilePos good_pos{Write(good)};
    const FlatFilePos broken_pos{Write(broken)};

    CBlock back;
    EXPECT_TRUE(m_man->ReadBlockSkippingCommitments(back, good_pos, GetBlockIdentity(good)));
    EXPECT_EQ(GetBlockIdentity(back), GetBlockIdentity(good));
    // Must come before the broken block is read, which logs this very message.
    EXPECT_FALSE(Logged("Errors in block solution"));

    // Refused even without an expected hash, and whatever the caller asks for.
    EXPECT_FALSE(m_man->ReadBlockSkippingCommitments(back, broken_pos));
    EXPECT_TRUE(Logged("ReadBlock: Errors in block solution at " + broken_pos.Describe()));
    EXPECT_FALSE(m_man->ReadBlockSkippingCommitments(back, broken_pos, GetBlockIdentity(broken)));
}

TEST_F(SignetReadTest, NetworksWithoutSignetBlocksDoNotCheckSolutions)
{
    // The same broken block on plain regtest reads back.
    node::BlockManager man{m_interrupt, TestBlockManagerOptions(*m_regtest, m_blocks_dir, m_notifications, "index2")};
    // Uses the same blocks directory as m_man but a different index name.
    const CBlock broken{SignedBlock(BuildScriptFrom(OP_3))};
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        pos = man.WriteBlock(broken, 1);
    }
    CBlock back;
    EXPECT_TRUE(man.ReadBlockSkippingCommitments(back, pos, GetBlockIdentity(broken)));
}

} // namespace
