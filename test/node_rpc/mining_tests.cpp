/*
 * Checks the mining RPC helpers: how a validation state becomes a submission result, which
 * commands the table registers, how the block after a tip is prepared, and when a nonce search
 * stops. The next-block cases build regtest blocks with a ChainBuilder and compare the bits the
 * helper computes with those of a block the builder makes on the same tip. The nonce cases share a
 * fixture that holds the chain parameters, the interrupt and the chainstate manager. Within a
 * search test the budget and output pointer carry over from one call to the next, so the order of
 * the steps matters.
 */
#include <rpc/mining.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <util/signalinterrupt.h>
#include <rpc/server.h>

#include <rpc/rpc_test_util.h>
#include <storage/blockstorage_test_util.h>
#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(Bip22ResultTest, StatesMapToNullReasonOrError)
{
    EXPECT_TRUE(Bip22ResultFromState(BlockValidationState{}).IsNull());

    BlockValidationState high_hash;
    high_hash.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "high-hash", "proof of work failed");
    EXPECT_EQ(Bip22ResultFromState(high_hash).get_str(), "high-hash");

    // Without a reject reason the result falls back to the generic "rejected", which keeps it
    // distinct from the null that a valid state gives.
    BlockValidationState no_reason;
    no_reason.Invalid(BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(Bip22ResultFromState(no_reason).get_str(), "rejected");

    // An error is not a verdict on the block, so it is thrown as an RPC error with code -25 and
    // the state's own text instead of being returned as a reason.
    BlockValidationState error;
    error.MarkError("disk full");
    const JsonValue thrown{rpc_test::ThrownError([&] { Bip22ResultFromState(error); })};
    EXPECT_EQ(thrown.MemberByKey("code").AsInt<int>(), -25);
    EXPECT_EQ(thrown.MemberByKey("message").get_str(), error.ToString());
}

TEST(MiningCommandTableTest, RegistersCommandsWithCategories)
{
    RPCCommandTable table;
    AddMiningRPCCommands(table);
    const std::vector<std::string> names{table.ListCommands()};
    for (const char* name :
         {"getnetworkhashps", "getmininginfo", "prioritisetransaction", "getprioritisedtransactions", "getblocktemplate",
          "submitblock", "submitheader", "generatetoaddress", "generatetodescriptor", "generateblock", "generate"}) {
        // Counting the matches catches a name registered twice as well as a missing one.
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    JSONRPCRequest request;
    request.mode = JSONRPCRequest::HELP;
    const std::string overview{table.HelpText("", request)};
    EXPECT_NE(overview.find("submitblock"), std::string::npos);
    EXPECT_NE(overview.find("submitheader"), std::string::npos);
    // One substring search covers all four command names that begin with "generate". It would also
    // fail if the help line of a visible command contained that word.
    EXPECT_EQ(overview.find("generate"), std::string::npos); // the generation commands are hidden
    // A hidden command still answers with its full help when it is asked for by name.
    EXPECT_NE(table.HelpText("generatetoaddress", request).find("work_kind"), std::string::npos);
}

} // namespace

namespace {

TEST(NextEmptyBlockTest, BitsFollowTheTipsWorkKindAndLegacyTipsGiveKindZero)
{
    const auto params{CChainParams::CreateRegtest({})};
    regtest_chain::ChainBuilder builder{*params};
    const Consensus::Params& consensus{params->GetConsensus()};
    const uint256 genesis{builder.GenesisHash()};
    const struct {
        uint256 tip;
        uint8_t expected_kind;
    } rows[]{
        {GetBlockIdentity(*builder.Build(genesis, {.kind = 2})), 2},
        {GetBlockIdentity(*builder.Build(genesis, {.kind = 3})), 3},
    };
    for (const auto& row : rows) {
        const CBlockIndex& tip{*builder.Lookup(row.tip)};
        CBlockIndex next;
        NextEmptyBlockFromTip(tip, consensus, next);
        EXPECT_EQ(next.pprev, &tip);
        EXPECT_EQ(next.nHeight, tip.nHeight + 1);
        EXPECT_EQ(next.nNonce, 0u);
        // The new time must lie past the tip's median time, hence the + 1. Widening nTime to
        // int64_t keeps the comparison signed on both sides.
        EXPECT_GE(int64_t{next.nTime}, tip.GetMedianPastTime() + 1);
        // A block of that kind built on the tip is given the same bits.
        EXPECT_EQ(next.nBits, builder.Build(row.tip, {.kind = row.expected_kind, .time = next.nTime})->nBits)
            << int(row.expected_kind);
    }

    // A tip with a legacy header: the next block is a version-2 header of kind 0.
    const CBlockIndex& genesis_entry{*builder.Lookup(genesis)};
    CBlockHeader legacy_header{genesis_entry.RebuildHeader()};
    legacy_header.is_v2 = false;
    legacy_header.nVersion = 4;
    // An entry made from a bare header has no hash or chain work, so both are filled in by hand.
    // phashBlock points at the local genesis hash, which must outlive the entry. The height stays
    // at its default of 0, from which the expected height of 1 below follows.
    CBlockIndex legacy{legacy_header};
    legacy.phashBlock = &genesis;
    legacy.nChainWork = genesis_entry.nChainWork;
    CBlockIndex next;
    NextEmptyBlockFromTip(legacy, consensus, next);
    EXPECT_EQ(next.nHeight, 1);
    EXPECT_EQ(next.nBits, builder.Build(genesis, {.kind = 0, .time = next.nTime})->nBits);
}

} // namespace

namespace {

/** A chainstate manager on regtest for the nonce search, which reads only its parameters and shutdown signal. */
class NonceSearchTest : public ::testing::Test
{
protected:
    NonceSearchTest()
        : m_params{CChainParams::CreateRegtest({})}, m_builder{*m_params},
          m_chainman{chainstate_setup::MakeChainstateManager(m_scratch.Path(), *m_params, m_notifications,
                                                             m_interrupt)}
    {
    }

    /** A block on genesis that meets its target, and one given a target no nonce meets in practice. */
    CBlock Solved() { return *m_builder.Build(m_builder.GenesisHash(), {.kind = 0}); }
    // Read as a compact target, 0x1b000001 has exponent 27 and mantissa 1, so the target is
    // 256^(27-3) = 2^192. A 256-bit hash meets it with a chance of about 1 in 2^64.
    CBlock Hopeless()
    {
        CBlock block{Solved()};
        block.nBits = 0x1b000001;
        return block;
    }

    // Members are constructed in this order and destroyed in reverse. The builder needs the
    // parameters, and the manager is created from the scratch path, parameters, notifications and
    // interrupt, so it has to stay last.
    ScratchDir m_scratch;
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_params;
    regtest_chain::ChainBuilder m_builder;
    std::unique_ptr<ChainstateManager> m_chainman;
};

TEST_F(NonceSearchTest, SolvedBlockNeedsNoTryAndKeepsItsNonce)
{
    const CBlock block{Solved()};
    uint64_t tries{5};
    std::shared_ptr<const CBlock> out;
    // The search gets a copy, so the original nonce and merkle root remain available for
    // comparison.
    ASSERT_TRUE(searchBlockNonce(*m_chainman, CBlock{block}, tries, out, /*process_new_block=*/false));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->nNonce, block.nNonce);
    EXPECT_EQ(out->hashMerkleRoot, block.hashMerkleRoot);
    // The starting nonce is checked before any budget is spent, so a block that is already solved
    // leaves all 5 tries.
    EXPECT_EQ(tries, 5u);
}

TEST_F(NonceSearchTest, BudgetNonceSpaceAndShutdownEndTheSearch)
{
    std::shared_ptr<const CBlock> out;
    uint64_t tries{0};
    // With no budget the call returns false at once.
    EXPECT_FALSE(searchBlockNonce(*m_chainman, Hopeless(), tries, out, false));

    tries = 10;
    EXPECT_FALSE(searchBlockNonce(*m_chainman, Hopeless(), tries, out, false));
    EXPECT_EQ(tries, 0u);
    EXPECT_FALSE(out);

    // The last nonce is never tried: the template's nonce space is used up, with budget left.
    CBlock last{Hopeless()};
    last.nNonce = 0xFFFFFFFE;
    tries = 1;
    // One failed try moves the nonce from 0xFFFFFFFE to 0xFFFFFFFF and takes the budget from 1 to
    // 0. The spent budget decides the result, so this is false even though the nonce space ran out
    // too.
    EXPECT_FALSE(searchBlockNonce(*m_chainman, CBlock{last}, tries, out, false));
    tries = 2;
    // With a budget of 2 the same single try leaves 1. The result is now true with no block in
    // out, so a caller must check the pointer as well as the return value.
    EXPECT_TRUE(searchBlockNonce(*m_chainman, CBlock{last}, tries, out, false));
    EXPECT_FALSE(out);
    EXPECT_EQ(tries, 1u);

    // The interrupt stays triggered from here on, so this step comes last. A solved block is used
    // because it would otherwise succeed without a try: false with all 10 tries left can only come
    // from the shutdown signal.
    ASSERT_TRUE(m_interrupt.Trigger());
    tries = 10;
    EXPECT_FALSE(searchBlockNonce(*m_chainman, Solved(), tries, out, false));
    EXPECT_EQ(tries, 10u);
}

} // namespace
