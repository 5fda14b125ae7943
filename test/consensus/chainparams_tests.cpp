/*
 * Builds the parameters of each network through the CChainParams factories and compares them with
 * literals written here, so that an accidental change to a consensus value fails a test. NETWORKS
 * feeds the two tests that loop over the networks: one checks the genesis block, the other the
 * per-kind work targets derived from the genesis bits. The remaining tests cover the shared
 * coinbase, the lookup from message start to network, and single values. The last two show how
 * signet and regtest options alter the defaults, including one option value that must be refused.
 */
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <kernel/chainparams.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using Consensus::DeploymentIndex;

struct NetworkCase {
    const char* name;
    // A factory, not a finished object: the parameters are built inside the running test, so an
    // assertion during construction fires there and not while the static table is being
    // initialised.
    std::function<std::unique_ptr<const CChainParams>()> make;
    NetworkType type;
    // Compared as text with GetHex(), which prints the bytes of a uint256 in reverse of their
    // storage order.
    const char* genesis_hash;
    MessageStartChars message_start;
    // Used twice: as the expected nBits of the genesis header and as the base target from which
    // the work kind limits are recomputed.
    uint32_t bits;
    bool carries_work; // whether the genesis header meets its own target
};

const NetworkCase NETWORKS[] = {
    {"main", [] { return CChainParams::CreateMain(); }, NetworkType::Main,
     "ec510a708b40d99f91fee740274c160f7f22ac6dc4fb7d388680270499052bd5", {0xfc, 0xe1, 0x1e, 0xc1}, 0x1b0961eb, false},
    {"test", [] { return CChainParams::CreateTest(); }, NetworkType::Test,
     "8b9f250206f713de6060da31632322b45eacfda3e4a371f0d68760d952d1b737", {0xfc, 0xe3, 0x1e, 0xc3}, 0x1e00ffff, false},
    {"testnet4", [] { return CChainParams::CreateTestnet4(); }, NetworkType::Testnet4,
     "764189c32cfb1a25a687ed5e2fd25f6c6fbb470ecd620055bce0e1e0644c09fd", {0xfc, 0xe4, 0x1e, 0xc4}, 0x1e00ffff, false},
    {"signet", [] { return CChainParams::CreateSignet({}); }, NetworkType::Signet,
     "7fc87280c6ff1183c7c0ddcf09dfee061156f24817e48d29c968f5147417af7b", {0x54, 0xd2, 0x6f, 0xbd}, 0x1e0377ae, false},
    {"regtest", [] { return CChainParams::CreateRegtest({}); }, NetworkType::Regtest,
     "3587e6c551b2a93f2d8e3481413caacdef30b1bae8a6e6da0cb2b36415f1e2d3", {0xfc, 0xe7, 0x1e, 0xc7}, 0x207fffff, true},
};

const uint256 GENESIS_MERKLE_ROOT{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"};

} // namespace

TEST(ChainParams, GenesisBlocksMatchTheirConstants)
{
    for (const NetworkCase& net : NETWORKS) {
        // Construction itself asserts both constants; the checks below say which network differs.
        const auto params = net.make();
        // A reference into params, so params has to stay alive for the whole iteration.
        const CBlock& genesis = params->GenesisBlock();
        EXPECT_EQ(params->GetNetworkType(), net.type) << net.name;
        EXPECT_EQ(genesis.GetHash().GetHex(), net.genesis_hash) << net.name;
        EXPECT_EQ(params->GetConsensus().hashGenesisBlock, genesis.GetHash()) << net.name;
        EXPECT_EQ(genesis.hashMerkleRoot, GENESIS_MERKLE_ROOT) << net.name;
        // Recomputed from the transactions, whereas the line before reads the root stored in the
        // header; both must agree with the constant.
        EXPECT_EQ(ComputeBlockMerkleRoot(genesis), GENESIS_MERKLE_ROOT) << net.name;
        EXPECT_EQ(GetBlockIdentity(genesis), genesis.GetHash()) << net.name;
        EXPECT_EQ(genesis.nBits, net.bits) << net.name;
        EXPECT_TRUE(genesis.is_v2) << net.name;
        EXPECT_EQ(SerializeHeaderV2(genesis).size(), BLOCK_HEADER_V2_SERIALIZED_SIZE) << net.name;
        // Genesis is trusted by its hash in the parameters, not by its work: only regtest's header meets its
        // own target.
        EXPECT_EQ(CheckBlockProofOfWork(genesis, params->GetConsensus()), net.carries_work) << net.name;
        // The lookup is tested in both directions: parameters to bytes here, then bytes back to
        // the network type. Two networks sharing the same four bytes would fail the second check
        // for one of them.
        EXPECT_EQ(params->MessageStart(), net.message_start) << net.name;
        EXPECT_EQ(NetworkForMessageStart(net.message_start), net.type) << net.name;
    }
}

TEST(ChainParams, GenesisCoinbaseIsTheSameEverywhere)
{
    const CScript script = GenesisOutputScript();
    // One push opcode for 33 bytes (0x21), the 33 bytes themselves and OP_CHECKSIG (0xac) give 1 +
    // 33 + 1 = 35. The assertion ends the test on another size, before script[34] could be read
    // out of range.
    ASSERT_EQ(script.size(), 35U);
    EXPECT_EQ(script[0], 0x21);
    EXPECT_EQ(script[34], 0xac);
    // The header arguments are arbitrary small numbers that no network uses. The Merkle root must
    // still equal the shared constant, which shows that it depends on the coinbase and not on the
    // header fields.
    const CBlock genesis = BuildGenesisBlock(script, 1, 2, 3, 0x207fffff, 5000000000);
    ASSERT_EQ(genesis.vtx.size(), 1U);
    const CTransaction& coinbase = *genesis.vtx[0];
    ASSERT_EQ(coinbase.vin.size(), 1U);
    EXPECT_TRUE(coinbase.vin[0].prevout.IsNull());
    EXPECT_EQ(coinbase.vin[0].nSequence, 0xffffffffU);
    ASSERT_EQ(coinbase.vout.size(), 1U);
    EXPECT_EQ(coinbase.vout[0].nValue, 5000000000);
    EXPECT_EQ(genesis.hashMerkleRoot, GENESIS_MERKLE_ROOT);
    EXPECT_EQ(genesis.txcount, 1U);
    EXPECT_EQ(genesis.committed_height, 0);
    EXPECT_EQ(genesis.nonce2, 3U);
}

TEST(ChainParams, UnknownMessageStartNamesNoNetwork)
{
    // Differs from main's bytes only in the last one, 0xc2 instead of 0xc1, so all four bytes have
    // to take part in the match.
    EXPECT_EQ(NetworkForMessageStart({0xfc, 0xe1, 0x1e, 0xc2}), std::nullopt);
    EXPECT_EQ(NetworkForMessageStart({0, 0, 0, 0}), std::nullopt);
}

TEST(ChainParams, WorkKindLimitsFollowTheBaseTarget)
{
    for (const NetworkCase& net : NETWORKS) {
        const auto params = net.make();
        const Consensus::Params& c = params->GetConsensus();
        const arith_uint256 base = SetCompactTarget(net.bits);
        const arith_uint256 limit = ArithFromUint256(c.nProofOfWorkLimit);
        for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
            const Consensus::WorkKind* kind = GetWorkKindByIndex(k);
            // The result is optional and may hold no value. The scaled target counts only if it is
            // present and strictly below the proof of work limit; a product equal to the limit
            // falls back to the unscaled base, like a missing one.
            const auto scaled = TargetTimesFactors(base, kind->BaseTargetMultiplier(), kind->BaseTargetMultiplier2());
            const arith_uint256 expected = scaled && *scaled < limit ? *scaled : base;
            // The limit of a kind is the network's whole limit, while its scale base and its
            // ceiling are both the scaled target.
            EXPECT_EQ(c.workKindPowLimit[k], c.nProofOfWorkLimit) << net.name << k;
            EXPECT_EQ(ArithFromUint256(c.workKindScaleBase[k]), expected) << net.name << k;
            EXPECT_EQ(c.workKindTargetCeiling[k], c.workKindScaleBase[k]) << net.name << k;
        }
    }
    // The loop above takes its factors from the work kinds themselves, so a changed factor could
    // slip through it. The literals 79256 and 32 pin the total scaling of kinds 2 and 3 on main.
    const auto main = CChainParams::CreateMain();
    const arith_uint256 main_base = SetCompactTarget(0x1b0961eb);
    EXPECT_EQ(ArithFromUint256(main->GetConsensus().workKindScaleBase[2]), main_base * 79256);
    EXPECT_EQ(ArithFromUint256(main->GetConsensus().workKindScaleBase[3]), main_base * 32);
    // Kept in a variable because the loop below iterates over an array inside it; before C++23 a
    // temporary created in the loop header would be destroyed before the first iteration.
    const auto regtest = CChainParams::CreateRegtest({});
    for (const uint256& base : regtest->GetConsensus().workKindScaleBase) {
        // These bits expand to 0x7fffff shifted left by 232 bits, which leaves a single spare bit
        // at the top of the 256. Each kind is expected to stay at the unscaled base here.
        EXPECT_EQ(ArithFromUint256(base), SetCompactTarget(0x207fffff));
    }
}

TEST(ChainParams, NetworkValues)
{
    const auto main = CChainParams::CreateMain();
    const Consensus::Params& c = main->GetConsensus();
    EXPECT_EQ(c.nVersionReservedUnlockHeight, 1787);
    EXPECT_EQ(c.DifficultyAdjustmentInterval(), 1680);
    EXPECT_EQ(c.nMinerConfirmationWindow, 1680U);
    EXPECT_EQ(c.Deployment(DeploymentIndex::Taproot).nStartTime, -2);
    EXPECT_EQ(c.Deployment(DeploymentIndex::Taproot).bit, 2);
    // The largest signed 64-bit value.
    EXPECT_EQ(c.Deployment(DeploymentIndex::Taproot).nTimeout, 9223372036854775807);
    EXPECT_EQ(main->DefaultPort(), 53333);
    EXPECT_EQ(main->Bech32Prefix(), "gvxr");
    EXPECT_EQ(main->Base58Prefix(Base58Kind::PubkeyAddress), std::vector<uint8_t>{36});
    EXPECT_EQ(main->SeedHosts().size(), 1U);
    EXPECT_TRUE(main->ListAssumeutxoHeights().empty());

    const auto test = CChainParams::CreateTest();
    EXPECT_EQ(test->GetConsensus().nVersionReservedUnlockHeight, 568);
    EXPECT_EQ(test->SeedHosts().size(), 1U);
    EXPECT_EQ(CChainParams::CreateTestnet4()->SeedHosts().size(), 0U);

    const auto regtest = CChainParams::CreateRegtest({});
    const Consensus::Params& r = regtest->GetConsensus();
    EXPECT_EQ(r.DifficultyAdjustmentInterval(), 120);
    EXPECT_TRUE(r.fNoRetargeting);
    EXPECT_TRUE(r.fAllowMinDifficultyBlocks);
    EXPECT_EQ(r.nHalvingInterval, 160);
    EXPECT_EQ(r.Deployment(DeploymentIndex::TestDummy).nStartTime, 0);
    EXPECT_TRUE(regtest->MockableChain());
    EXPECT_EQ(regtest->Bech32Prefix(), "gvxrrt");
}

TEST(ChainParams, SignetOptions)
{
    const auto signet = CChainParams::CreateSignet({});
    EXPECT_EQ(signet->GetConsensus().signetChallenge, std::vector<uint8_t>{0x51});
    EXPECT_TRUE(signet->GetConsensus().fSignetBlocks);
    EXPECT_TRUE(signet->SeedHosts().empty());

    // Spelling out the default challenge must give the same message start as leaving the option
    // unset.
    CChainParams::SigNetOptions explicit_default;
    explicit_default.challenge = std::vector<uint8_t>{0x51};
    EXPECT_EQ(CChainParams::CreateSignet(explicit_default)->MessageStart(), signet->MessageStart());

    CChainParams::SigNetOptions custom;
    custom.challenge = std::vector<uint8_t>{0x52};
    custom.seeds = std::vector<std::string>{"seed.example:1234"};
    custom.block_time_seconds = 360;
    const auto custom_signet = CChainParams::CreateSignet(custom);
    EXPECT_NE(custom_signet->MessageStart(), signet->MessageStart());
    // The signet bytes in the lookup belong to the default challenge, so a signet with its own
    // challenge is not recognised by its message start.
    EXPECT_EQ(NetworkForMessageStart(custom_signet->MessageStart()), std::nullopt);
    EXPECT_EQ(custom_signet->SeedHosts(), *custom.seeds);
    // The interval follows the block time: 3360 blocks of 360 seconds cover 1,209,600 seconds. The
    // confirmation window does not follow it and remains 1680.
    EXPECT_EQ(custom_signet->GetConsensus().DifficultyAdjustmentInterval(), 3360);
    EXPECT_EQ(custom_signet->GetConsensus().nMinerConfirmationWindow, 1680U);
    // The genesis block does not depend on the challenge.
    EXPECT_EQ(custom_signet->GenesisBlock().GetHash(), signet->GenesisBlock().GetHash());
}

TEST(ChainParams, RegtestOptions)
{
    CChainParams::RegTestOptions options;
    EXPECT_EQ(CChainParams::CreateRegtest(options)->PruneAfterHeight(), 1000U);
    options.fastprune = true;
    options.bip94 = true;
    options.no_retarget = false;
    // Height 0 is a valid override and must not be taken for an unset one. Deployments missing
    // from the map keep their default, as the check that Bip34 stays at 1 shows below.
    options.activation_heights[Consensus::BuriedDeployment::Segwit] = 0;
    options.activation_heights[Consensus::BuriedDeployment::Bip65] = 77;
    VersionBitsParameters vb;
    vb.nStartTime = 5;
    vb.nTimeout = 6;
    // Two regtest confirmation windows of 120 blocks, so the multiple rule tested further down
    // accepts it.
    vb.active_duration = 240;
    options.version_bits_parameters[DeploymentIndex::Taproot] = vb;
    const auto regtest = CChainParams::CreateRegtest(options);
    const Consensus::Params& c = regtest->GetConsensus();
    EXPECT_EQ(regtest->PruneAfterHeight(), 100U);
    EXPECT_TRUE(c.fEnforceBip94);
    EXPECT_FALSE(c.fNoRetargeting);
    EXPECT_EQ(c.nSegwitHeight, 0);
    EXPECT_EQ(c.DeploymentHeight(Consensus::BuriedDeployment::Bip65), 77);
    EXPECT_EQ(c.nBip34Height, 1);
    EXPECT_EQ(c.Deployment(DeploymentIndex::Taproot).nStartTime, 5);
    EXPECT_EQ(c.Deployment(DeploymentIndex::Taproot).nTimeout, 6);
    // The override sets no bit, and the deployment still reports bit 2.
    EXPECT_EQ(c.Deployment(DeploymentIndex::Taproot).bit, 2);
    EXPECT_EQ(c.Deployment(DeploymentIndex::Taproot).active_duration, 240);

    // 100 is not a multiple of 120, so construction has to throw. Only std::runtime_error is
    // caught, and its text is compared exactly, so rewording the message breaks this test.
    options.version_bits_parameters[DeploymentIndex::Taproot].active_duration = 100;
    try {
        CChainParams::CreateRegtest(options);
        ADD_FAILURE() << "an active duration of 100 was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "active_duration (100) must be a multiple of nMinerConfirmationWindow (120)");
    }
    // The largest 32-bit value is exempt from the multiple rule: 2147483647 is 120 * 17895697 + 7,
    // yet it must be accepted.
    options.version_bits_parameters[DeploymentIndex::Taproot].active_duration = 2147483647;
    EXPECT_NO_THROW(CChainParams::CreateRegtest(options));
}
