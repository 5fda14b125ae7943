/*
 * Checks how a signet block carries its block solution in the witness commitment output of the
 * coinbase and how that solution is verified. The fixture turns regtest parameters into signet
 * ones with a tiny challenge, and builds blocks whose commitment script ends in chosen pushes.
 * Tests feed such a block to BuildSignetSolutionTxs, which yields a to_spend and to_sign
 * transaction pair, or to CheckSignetBlockSolution, which also runs the challenge script. The pair
 * exposes what was signed, so most field checks read it from the scriptSig of to_spend. Any change
 * to the coinbase after building must be followed by Commit, or the header no longer matches the
 * transactions.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/witness_commitment.h>
#include <crypto/common.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <validation.h>

#include <validation/block_builder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace block_builder;

namespace {

//! The solution section: a scriptSig and a witness stack, CompactSize-prefixed.
std::vector<unsigned char> EncodeSolution(const CScript& script_sig, const std::vector<std::vector<unsigned char>>& stack)
{
    DataStream s;
    s << script_sig << stack;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    return {bytes, bytes + s.size()};
}

std::vector<unsigned char> WithHeader(const std::vector<unsigned char>& section)
{
    // The marker has to come first in the push, since it is what tells a solution from other
    // pushed data. A section of {1, 2, 3} becomes the marker bytes followed by 1, 2, 3, all in one
    // push.
    std::vector<unsigned char> data(SIGNET_HEADER.begin(), SIGNET_HEADER.end());
    data.insert(data.end(), section.begin(), section.end());
    return data;
}

class SignetTest : public ::testing::Test
{
protected:
    // The parameters are copied, so the temporary chain parameters may go away and a test may edit
    // its copy freely.
    SignetTest() : params{CChainParams::CreateRegtest({})->GetConsensus()}
    {
        params.fSignetBlocks = true;
        // The challenge: the solution's scriptSig must push 2.
        params.signetChallenge = {OP_2, OP_EQUAL};
    }

    //! A block with a second transaction and a witness commitment whose script ends with the given pushes.
    CBlock BlockWithCommitment(const std::vector<std::vector<unsigned char>>& pushes)
    {
        // The extra spend gives the block a second transaction, so its merkle tree has two leaves
        // and a changed coinbase id has to be combined with a sibling.
        CBlock block = MakeBlock(params, 5, {block_builder::Spend(1)});
        BuildCoinbaseCommitment(block, nullptr, params);
        CMutableTransaction cb{*block.vtx[0]};
        // The index is only a valid subscript because BuildCoinbaseCommitment has just added the
        // output; without it the lookup would give NO_WITNESS_COMMITMENT.
        CScript& script = cb.vout[size_t(GetWitnessCommitmentIndex(block))].scriptPubKey;
        for (const auto& push : pushes) script.PushData(push);
        block.vtx[0] = MakeTransactionRef(cb);
        // Appending the pushes changed the coinbase id. The block is committed first and mined
        // last, because the proof of work covers the header that the commit step updates.
        Commit(block);
        Mine(block, params);
        return block;
    }

    // Built from params on each call, so a test that replaces signetChallenge gets the new script
    // from here.
    CScript Challenge() const { return CScript{std::span<const uint8_t>{params.signetChallenge}}; }

    //! The signet merkle root committed to by to_spend (bytes 36-67 of the pushed block data).
    static uint256 SignedMerkleRoot(const SignetSolutionTxs& txs)
    {
        const CScript& sig = txs.ToSpend().vin[0].scriptSig;
        // OP_0, then 0x48 and the 72 bytes.
        EXPECT_EQ(sig.size(), 74U);
        uint256 root;
        // The 2 skips OP_0 and the length byte, and 36 skips the 4-byte version and the 32-byte
        // previous block hash. The root is therefore at sig[38] to sig[69].
        std::copy(sig.begin() + 2 + 36, sig.begin() + 2 + 68, root.begin());
        return root;
    }

    // Googletest creates a new fixture object for each test, so a challenge changed in one test
    // does not reach another.
    Consensus::Params params;
};

// The genesis block passes although it has no witness commitment at all. The next test shows that
// another block without one is refused.
TEST_F(SignetTest, GenesisBlockNeedsNoSolution)
{
    const auto signet = CChainParams::CreateSignet({});
    EXPECT_EQ(GetWitnessCommitmentIndex(signet->GenesisBlock()), NO_WITNESS_COMMITMENT);
    EXPECT_TRUE(CheckSignetBlockSolution(signet->GenesisBlock(), signet->GetConsensus()));
}

TEST_F(SignetTest, BlockWithoutCommitmentCannotBeParsed)
{
    const CBlock block = MakeBlock(params, 5);
    EXPECT_FALSE(BuildSignetSolutionTxs(block, Challenge()));
    EXPECT_FALSE(CheckSignetBlockSolution(block, params));
}

TEST_F(SignetTest, SolutionSatisfiesTheChallenge)
{
    // The scriptSig leaves 2 on the stack, then OP_2 OP_EQUAL compares it with 2 and leaves true.
    // With 3, as below, the comparison leaves false.
    const CBlock good = BlockWithCommitment({WithHeader(EncodeSolution(BuildScriptFrom(2), {}))});
    EXPECT_TRUE(CheckSignetBlockSolution(good, params));

    const CBlock bad = BlockWithCommitment({WithHeader(EncodeSolution(BuildScriptFrom(3), {}))});
    EXPECT_TRUE(BuildSignetSolutionTxs(bad, Challenge())); // it parses, but does not satisfy the challenge
    EXPECT_FALSE(CheckSignetBlockSolution(bad, params));
    BlockValidationState state;
    // The helper recommitted and mined the block again, so the signet check is what is left to
    // fail, and the reject reason confirms it.
    EXPECT_FALSE(CheckBlock(bad, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-signet-blksig");
}

TEST_F(SignetTest, CommitmentWithoutSolutionUsesAnEmptyOne)
{
    const CBlock block = BlockWithCommitment({});
    const auto txs = BuildSignetSolutionTxs(block, Challenge());
    ASSERT_TRUE(txs);
    EXPECT_TRUE(txs->ToSign().vin[0].scriptSig.empty());
    EXPECT_TRUE(txs->ToSign().vin[0].scriptWitness.IsNull());
    EXPECT_FALSE(CheckSignetBlockSolution(block, params)); // OP_2 OP_EQUAL needs something on the stack

    // The block is untouched and only the challenge changes. OP_TRUE leaves true on the stack by
    // itself, so an empty scriptSig is enough.
    params.signetChallenge = {OP_TRUE};
    EXPECT_TRUE(CheckSignetBlockSolution(block, params));
}

TEST_F(SignetTest, SolutionSectionMustParseExactly)
{
    // The empty second item is deliberate: it is encoded as a single zero length at the very end,
    // which the truncation below cuts off.
    std::vector<unsigned char> section = EncodeSolution(BuildScriptFrom(2), {{7, 7}, {}});
    const auto txs = BuildSignetSolutionTxs(BlockWithCommitment({WithHeader(section)}), Challenge());
    ASSERT_TRUE(txs);
    EXPECT_EQ(txs->ToSign().vin[0].scriptSig, BuildScriptFrom(2));
    EXPECT_EQ(txs->ToSign().vin[0].scriptWitness.stack, (std::vector<std::vector<unsigned char>>{{7, 7}, {}}));
    // to_sign spends output 0 of to_spend, whose script is the challenge, so verifying that input
    // amounts to checking the solution.
    EXPECT_EQ(txs->ToSign().vin[0].prevout, COutPoint(txs->ToSpend().GetHash(), 0));
    EXPECT_EQ(txs->ToSpend().vout[0].scriptPubKey, Challenge());
    EXPECT_EQ(txs->ToSign().vout[0].scriptPubKey, BuildScriptFrom(OP_RETURN));

    section.push_back(0); // one byte after the witness stack
    EXPECT_FALSE(BuildSignetSolutionTxs(BlockWithCommitment({WithHeader(section)}), Challenge()));
    // Drops two bytes: the zero just added and the zero length of the empty item. The stack still
    // announces two items but now holds one.
    section.resize(section.size() - 2); // the witness stack cut short
    EXPECT_FALSE(BuildSignetSolutionTxs(BlockWithCommitment({WithHeader(section)}), Challenge()));
}

TEST_F(SignetTest, SignedMerkleRootLeavesTheSolutionOut)
{
    const std::vector<unsigned char> first = WithHeader(EncodeSolution(BuildScriptFrom(2), {}));
    // Read as a solution, 1, 2, 3 would be a one-byte script, then a stack of three items with no
    // data. Parsing succeeds below only because this push is not read as the solution.
    const std::vector<unsigned char> second = WithHeader({1, 2, 3});
    const CBlock block = BlockWithCommitment({first, second});
    const auto txs = BuildSignetSolutionTxs(block, Challenge());
    ASSERT_TRUE(txs);
    EXPECT_EQ(txs->ToSign().vin[0].scriptSig, BuildScriptFrom(2)); // the first marked push is the solution

    // Expected: the commitment with only the marker of the first push; the second marked push stays whole.
    CMutableTransaction cb{*block.vtx[0]};
    CScript& script = cb.vout[size_t(GetWitnessCommitmentIndex(block))].scriptPubKey;
    // The first 38 bytes are OP_RETURN, the push length, the 4-byte commitment header and the
    // 32-byte hash. The pushes added by the helper start after them.
    script = CScript{std::span<const uint8_t>{script}.first(38)};
    script.PushData(SIGNET_HEADER);
    script.PushData(second);
    const uint256 expected = ComputeMerkleRootMutable({cb.ComputeTxid().ToUint256(), block.vtx[1]->GetHash().ToUint256()});
    EXPECT_EQ(SignedMerkleRoot(*txs), expected);
    // The signed root cannot be the one in the header: the header root covers the solution, and a
    // signature cannot cover itself.
    EXPECT_NE(SignedMerkleRoot(*txs), block.hashMerkleRoot);
}

TEST_F(SignetTest, PushesAreRewrittenInTheirShortestForm)
{
    // The same commitment once with a direct push and once with OP_PUSHDATA1 signs the same merkle root.
    const std::vector<unsigned char> data{9, 9, 9};
    CBlock direct = BlockWithCommitment({data});
    CBlock long_form = BlockWithCommitment({});
    CMutableTransaction cb{*long_form.vtx[0]};
    CScript& script = cb.vout[size_t(GetWitnessCommitmentIndex(long_form))].scriptPubKey;
    // Writes five bytes, OP_PUSHDATA1, 3, 9, 9, 9, where a direct push takes four: 3, 9, 9, 9.
    // PushData would choose the short form, so the bytes are appended by hand.
    script.push_back(OP_PUSHDATA1);
    script.push_back(3);
    script.insert(script.end(), data.begin(), data.end());
    long_form.vtx[0] = MakeTransactionRef(cb);
    // No new proof of work is needed, as these blocks only go to BuildSignetSolutionTxs.
    Commit(long_form);
    ASSERT_NE(direct.hashMerkleRoot, long_form.hashMerkleRoot);
    const auto a = BuildSignetSolutionTxs(direct, Challenge());
    const auto b = BuildSignetSolutionTxs(long_form, Challenge());
    ASSERT_TRUE(a && b);
    // Neither has a solution section, so neither commitment was rewritten: the roots differ.
    EXPECT_NE(SignedMerkleRoot(*a), SignedMerkleRoot(*b));

    // With a solution section both are rewritten and end up equal.
    const std::vector<unsigned char> solution = WithHeader(EncodeSolution(BuildScriptFrom(2), {}));
    CBlock direct2 = BlockWithCommitment({data, solution});
    CMutableTransaction cb2{*long_form.vtx[0]};
    cb2.vout[size_t(GetWitnessCommitmentIndex(long_form))].scriptPubKey.PushData(solution);
    CBlock long_form2 = long_form;
    long_form2.vtx[0] = MakeTransactionRef(cb2);
    Commit(long_form2);
    const auto c = BuildSignetSolutionTxs(direct2, Challenge());
    const auto d = BuildSignetSolutionTxs(long_form2, Challenge());
    ASSERT_TRUE(c && d);
    EXPECT_EQ(SignedMerkleRoot(*c), SignedMerkleRoot(*d));
}

TEST_F(SignetTest, OnlyFourHeaderFieldsAreSigned)
{
    CBlock block = BlockWithCommitment({WithHeader(EncodeSolution(BuildScriptFrom(2), {}))});
    // The id of to_spend covers its scriptSig, which holds the signed block data, so comparing ids
    // compares all signed fields at once.
    const Txid signed_id = BuildSignetSolutionTxs(block, Challenge())->ToSpend().GetHash();

    // None of these fields is signed, so a miner can go on searching for a nonce without making
    // the solution invalid.
    CBlock other = block;
    other.nonce2 = 5;
    other.nBits = 0x1d00ffff;
    other.nNonce += 1;
    other.committed_height = 77;
    other.extranonce[0] = 1;
    EXPECT_EQ(BuildSignetSolutionTxs(other, Challenge())->ToSpend().GetHash(), signed_id);

    // Each entry changes one signed field. The fourth, the merkle root, is covered by
    // SignedMerkleRootLeavesTheSolutionOut.
    for (const auto& change : std::vector<std::function<void(CBlock&)>>{
             [](CBlock& b) { b.nVersion ^= 4; },
             [](CBlock& b) { b.hashPrevBlock.data()[5] ^= 1; },
             [](CBlock& b) { b.nTime += 1; },
         }) {
        CBlock changed = block;
        change(changed);
        EXPECT_NE(BuildSignetSolutionTxs(changed, Challenge())->ToSpend().GetHash(), signed_id);
    }
}

TEST_F(SignetTest, SignedDataLayout)
{
    const CBlock block = BlockWithCommitment({WithHeader(EncodeSolution(BuildScriptFrom(2), {}))});
    const auto txs = BuildSignetSolutionTxs(block, Challenge());
    ASSERT_TRUE(txs);
    const CScript& sig = txs->ToSpend().vin[0].scriptSig;
    ASSERT_EQ(sig.size(), 74U);
    EXPECT_EQ(sig[0], OP_0);
    // 0x48 is 72, the sum of version (4), previous block hash (32), merkle root (32) and time (4).
    // Those parts begin at sig[2], sig[6], sig[38] and sig[70].
    EXPECT_EQ(sig[1], 0x48);
    EXPECT_EQ(ReadLE32(&sig[2]), uint32_t(block.nVersion));
    EXPECT_TRUE(std::equal(block.hashPrevBlock.begin(), block.hashPrevBlock.end(), sig.begin() + 6));
    EXPECT_EQ(ReadLE32(&sig[70]), block.nTime);
    EXPECT_EQ(txs->ToSpend().version, 0U);
    EXPECT_EQ(txs->ToSpend().vin[0].nSequence, 0U);
    EXPECT_TRUE(txs->ToSpend().vin[0].prevout.IsNull());
    EXPECT_EQ(txs->ToSign().vin[0].nSequence, 0U);
}

} // namespace
