/*
 * Builds the parameter set of each of the five networks and finds a network by its message start
 * bytes. Each constructor fills in the shared consensus fields, overrides what its network
 * changes, derives the work-kind limits, and then builds the genesis block and asserts its hash
 * and merkle root. That order matters: SetCommonConsensus overwrites the spacing, timespan,
 * deployments and proof-of-work limit, and SetWorkKindLimits reads that limit. The Create
 * functions hand out the finished objects as const; only regtest and signet take options.
 */
#include <kernel/chainparams.h>

#include <consensus/merkle.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <textformat.h>
#include <util/check.h>

#include <stdexcept>
#include <utility>

using Consensus::BuriedDeployment;
using Consensus::DeploymentIndex;
using Consensus::VersionBitsDeployment;

namespace {

/** Every network pays this much in its genesis coinbase. */
constexpr CAmount GENESIS_REWARD = 5000000000;

/** The common proof-of-work limit of every network but regtest: 0x7fff in the top 16 bits. */
constexpr uint256 POW_LIMIT{"7fff000000000000000000000000000000000000000000000000000000000000"};
// Every bit but the highest is set. Regtest needs this wider limit because its bits 0x207fffff
// expand to 0x7fffff followed by 58 zero digits, which is above POW_LIMIT but below this value.
constexpr uint256 POW_LIMIT_REGTEST{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};

/** The default signet challenge: the single opcode that pushes true. */
const std::vector<uint8_t> DEFAULT_SIGNET_CHALLENGE{0x51};

// Sets only the bit and the two times; the activation heights, duration and threshold keep the
// defaults of VersionBitsDeployment.
VersionBitsDeployment MakeDeployment(int32_t bit, int64_t start)
{
    VersionBitsDeployment dep;
    dep.bit = bit;
    dep.nStartTime = start;
    dep.nTimeout = VersionBitsDeployment::NO_TIMEOUT;
    return dep;
}

/** The fields that are the same on every network, or differ only in the values passed. */
void SetCommonConsensus(Consensus::Params& c, int32_t halving_interval, int32_t reserved_unlock_height,
                        uint32_t threshold, uint32_t window)
{
    c.nHalvingInterval = halving_interval;
    // Height 1 puts these rules in force from the first block after genesis; only regtest can move
    // them, through activation_heights.
    c.nBip34Height = c.nBip65Height = c.nBip66Height = c.nCsvHeight = c.nSegwitHeight = 1;
    c.nMinVersionBitsWarningHeight = 0;
    c.nVersionReservedUnlockHeight = reserved_unlock_height;
    // Both deployments begin as never active. Regtest then gives TestDummy a start time and can
    // reconfigure either one through its options.
    c.deployments[size_t(DeploymentIndex::TestDummy)] = MakeDeployment(28, VersionBitsDeployment::NEVER_ACTIVE);
    c.deployments[size_t(DeploymentIndex::Taproot)] = MakeDeployment(2, VersionBitsDeployment::NEVER_ACTIVE);
    c.nProofOfWorkLimit = POW_LIMIT;
    // A timespan of 1209600 seconds at 720 seconds a block is 1680 blocks, the window that every
    // caller but regtest passes. Regtest cuts the timespan to 86400, which gives its window of
    // 120.
    c.nTargetSpacing = 720;
    c.nTargetTimespan = 1209600;
    // The threshold is a count of blocks within the window, not a percentage: 1512 of 1680 is 90%,
    // while 1260 of 1680 and regtest's 90 of 120 are 75%.
    c.nActivationThreshold = threshold;
    c.nMinerConfirmationWindow = window;
    c.nMinimumChainWork = uint256{};
    c.hashAssumeValid = uint256{};
}

// Shared by testnet, testnet4, signet and regtest, so a base58 prefix does not tell these networks
// apart. The order of the entries must stay the same as in the main network's list.
const std::array<std::vector<uint8_t>, BASE58_KIND_COUNT> TEST_BASE58_PREFIXES{{
    {95},
    {197},
    {223},
    {0x04, 0x35, 0xfc, 0x1e},
    {0x04, 0x35, 0xfc, 0xe4},
}};

/**
 * Builds the genesis block into `genesis` and stores its hash; the caller checks both against its constants, so a
 * change to the block-hash function or to the genesis layout stops the program instead of silently forking.
 * The genesis block is accepted by this hash alone: its header is never checked for proof of work, and on every
 * network but regtest it does not meet its own target.
 */
uint256 SetGenesis(CBlock& genesis, Consensus::Params& consensus, uint32_t time, uint32_t nonce, uint32_t nonce2,
                   uint32_t bits)
{
    genesis = BuildGenesisBlock(GenesisOutputScript(), time, nonce, nonce2, bits, GENESIS_REWARD);
    consensus.hashGenesisBlock = genesis.GetHash();
    return consensus.hashGenesisBlock;
}

// Combines the Bip94 rule with no allowance for minimum-difficulty blocks; testnet4 enforces Bip94
// too but allows such blocks.
class CMainParams : public CChainParams
{
public:
    CMainParams()
    {
        networkType = NetworkType::Main;
        consensus.fSignetBlocks = false;
        SetCommonConsensus(consensus, 210000, 1787, 1512, 1680);
        consensus.fAllowMinDifficultyBlocks = false;
        consensus.fEnforceBip94 = true;
        consensus.fNoRetargeting = false;
        // Each network passes the same compact bits here and to SetGenesis, so its work-kind scale
        // starts from the target written in its genesis header.
        SetWorkKindLimits(0x1b0961eb);

        messageStart = {0xfc, 0xe1, 0x1e, 0xc1};
        defaultPort = 53333;
        pruneAfterHeight = 100000;
        assumedBlockchainSizeGb = 1;
        assumedChainStateSizeGb = 0;

        SetGenesis(genesis, consensus, 1792377887, 1973584337, 2668, 0x1b0961eb);
        Assert(consensus.hashGenesisBlock == uint256{"ec510a708b40d99f91fee740274c160f7f22ac6dc4fb7d388680270499052bd5"});
        // The merkle root is the same on every network: the coinbase is built from the shared
        // output script and reward alone, while time, nonces and bits go only into the header.
        Assert(genesis.hashMerkleRoot == uint256{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"});

        seedHosts = {"seed.orrindel.org"};
        base58Prefix = {{{36}, {16}, {164}, {0x04, 0x88, 0xfc, 0x1e}, {0x04, 0x88, 0xfc, 0xe4}}};
        bech32Prefix = "gvxr";
        defaultConsistencyChecks = false;
        mockableChain = false;
    }
};

// Allows minimum-difficulty blocks without enforcing Bip94, which is the consensus difference from
// testnet4 apart from the reserved unlock height.
class CTestNetParams : public CChainParams
{
public:
    CTestNetParams()
    {
        networkType = NetworkType::Test;
        consensus.fSignetBlocks = false;
        SetCommonConsensus(consensus, 210000, 568, 1260, 1680);
        consensus.fAllowMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        SetWorkKindLimits(0x1e00ffff);

        messageStart = {0xfc, 0xe3, 0x1e, 0xc3};
        defaultPort = 35333;
        pruneAfterHeight = 1000;
        assumedBlockchainSizeGb = 1;
        assumedChainStateSizeGb = 0;

        SetGenesis(genesis, consensus, 1792358878, 2364749, 0, 0x1e00ffff);
        Assert(consensus.hashGenesisBlock == uint256{"8b9f250206f713de6060da31632322b45eacfda3e4a371f0d68760d952d1b737"});
        Assert(genesis.hashMerkleRoot == uint256{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"});

        seedHosts = {"testnet-seed.orrindel.org"};
        base58Prefix = TEST_BASE58_PREFIXES;
        bech32Prefix = "tgvxr";
        defaultConsistencyChecks = false;
        mockableChain = false;
    }
};

// Has the bech32 prefix of testnet and signet, so its message start, port and genesis block are
// what set it apart. No seed hosts are assigned here.
class CTestNet4Params : public CChainParams
{
public:
    CTestNet4Params()
    {
        networkType = NetworkType::Testnet4;
        consensus.fSignetBlocks = false;
        SetCommonConsensus(consensus, 210000, 0, 1260, 1680);
        consensus.fAllowMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = true;
        consensus.fNoRetargeting = false;
        SetWorkKindLimits(0x1e00ffff);

        messageStart = {0xfc, 0xe4, 0x1e, 0xc4};
        defaultPort = 45333;
        pruneAfterHeight = 1000;
        assumedBlockchainSizeGb = 1;
        assumedChainStateSizeGb = 0;

        SetGenesis(genesis, consensus, 1792358879, 15329031, 0, 0x1e00ffff);
        Assert(consensus.hashGenesisBlock == uint256{"764189c32cfb1a25a687ed5e2fd25f6c6fbb470ecd620055bce0e1e0644c09fd"});
        Assert(genesis.hashMerkleRoot == uint256{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"});

        base58Prefix = TEST_BASE58_PREFIXES;
        bech32Prefix = "tgvxr";
        defaultConsistencyChecks = false;
        mockableChain = false;
    }
};

// The challenge defines a signet: the message start is derived from it, so signets with different
// challenges normally do not share one, although all of them have the same genesis block.
class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options)
    {
        networkType = NetworkType::Signet;
        consensus.fSignetBlocks = true;
        // The challenge has to be stored before SignetMessageStart reads it further down.
        if (options.challenge) {
            consensus.signetChallenge = *options.challenge;
            LogInfo("Signet with challenge %s\n", EncodeHex(consensus.signetChallenge));
        } else {
            consensus.signetChallenge = DEFAULT_SIGNET_CHALLENGE;
        }
        SetCommonConsensus(consensus, 210000, 0, 1512, 1680);
        consensus.fAllowMinDifficultyBlocks = false;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        // Replaces the 720 that SetCommonConsensus has just written, so it must stay after that
        // call. The timespan and the confirmation window are not rescaled with it.
        consensus.nTargetSpacing = options.block_time_seconds;
        SetWorkKindLimits(0x1e0377ae);

        messageStart = SignetMessageStart(consensus.signetChallenge);
        defaultPort = 26333;
        pruneAfterHeight = 1000;
        assumedBlockchainSizeGb = 0;
        assumedChainStateSizeGb = 0;

        // The genesis block does not depend on the challenge.
        SetGenesis(genesis, consensus, 1789600818, 4033131, 0, 0x1e0377ae);
        Assert(consensus.hashGenesisBlock == uint256{"7fc87280c6ff1183c7c0ddcf09dfee061156f24817e48d29c968f5147417af7b"});
        Assert(genesis.hashMerkleRoot == uint256{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"});

        // Without the option seedHosts is left untouched; a list that is given replaces it, even
        // an empty one.
        if (options.seeds) seedHosts = *options.seeds;
        base58Prefix = TEST_BASE58_PREFIXES;
        bech32Prefix = "tgvxr";
        defaultConsistencyChecks = false;
        mockableChain = false;
    }

    /** The first four bytes of the double SHA-256 of the serialised challenge (length prefix and bytes). */
    static MessageStartChars SignetMessageStart(const std::vector<uint8_t>& challenge)
    {
        HashWriter h;
        // The stream operator writes the length before the bytes, so the default challenge is
        // hashed as the two bytes 01 51.
        h << challenge;
        const uint256 hash = h.GetHash();
        return {hash.data()[0], hash.data()[1], hash.data()[2], hash.data()[3]};
    }
};

// The configurable network for tests: options are applied over the common values, and an invalid
// deployment duration makes the constructor throw.
class CRegTestParams : public CChainParams
{
public:
    explicit CRegTestParams(const RegTestOptions& options)
    {
        networkType = NetworkType::Regtest;
        consensus.fSignetBlocks = false;
        SetCommonConsensus(consensus, 160, 0, 90, 120);
        // Lets TestDummy start without any options. The version_bits_parameters loop runs later
        // and can still replace this.
        consensus.deployments[size_t(DeploymentIndex::TestDummy)].nStartTime = 0;
        consensus.nProofOfWorkLimit = POW_LIMIT_REGTEST;
        consensus.fAllowMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = options.bip94;
        consensus.fNoRetargeting = options.no_retarget;
        consensus.nTargetTimespan = 86400;

        // Deployments that the options do not list keep height 1 from SetCommonConsensus.
        for (const auto& [dep, height] : options.activation_heights) {
            switch (dep) {
            case BuriedDeployment::Bip34: consensus.nBip34Height = height; break;
            case BuriedDeployment::Bip65: consensus.nBip65Height = height; break;
            case BuriedDeployment::Bip66: consensus.nBip66Height = height; break;
            case BuriedDeployment::Csv: consensus.nCsvHeight = height; break;
            case BuriedDeployment::Segwit: consensus.nSegwitHeight = height; break;
            }
        }
        // Takes everything but the signalling bit from the options, so TestDummy stays on bit 28
        // and Taproot on bit 2.
        for (const auto& [index, vb] : options.version_bits_parameters) {
            VersionBitsDeployment& dep = consensus.deployments[size_t(index)];
            dep.nStartTime = vb.nStartTime;
            dep.nTimeout = vb.nTimeout;
            dep.min_activation_height = vb.min_activation_height;
            dep.max_activation_height = vb.max_activation_height;
            dep.active_duration = vb.active_duration;
            dep.threshold = vb.threshold;
            // A limited duration must cover whole confirmation windows. With the window of 120, a
            // duration of 240 passes and 200 throws; NO_HEIGHT_LIMIT is exempt from the check.
            if (dep.active_duration != VersionBitsDeployment::NO_HEIGHT_LIMIT &&
                dep.active_duration % int64_t{consensus.nMinerConfirmationWindow} != 0) {
                throw std::runtime_error(textformat::format("active_duration (%d) must be a multiple of nMinerConfirmationWindow (%d)",
                                                     dep.active_duration, consensus.nMinerConfirmationWindow));
            }
        }
        // Must follow the assignment of POW_LIMIT_REGTEST, because the limit is both copied into
        // the tables and compared against.
        SetWorkKindLimits(0x207fffff);

        messageStart = {0xfc, 0xe7, 0x1e, 0xc7};
        defaultPort = 25444;
        pruneAfterHeight = options.fastprune ? 100 : 1000;
        assumedBlockchainSizeGb = 0;
        assumedChainStateSizeGb = 0;

        SetGenesis(genesis, consensus, 1789600819, 5079040, 0, 0x207fffff);
        Assert(consensus.hashGenesisBlock == uint256{"3587e6c551b2a93f2d8e3481413caacdef30b1bae8a6e6da0cb2b36415f1e2d3"});
        Assert(genesis.hashMerkleRoot == uint256{"9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504"});

        base58Prefix = TEST_BASE58_PREFIXES;
        bech32Prefix = "gvxrrt";
        // Only regtest turns on the consistency checks and the mockable chain, and only here are
        // the assumeutxo entries filled from options.
        defaultConsistencyChecks = true;
        mockableChain = true;
        assumeutxoEntries = options.assumeutxo_entries;
    }
};

} // namespace

// Fills the three per-kind tables: the common limit, the base target scaled by the kind's two
// multipliers, and a ceiling equal to that scaled base. Call it after the last change to
// nProofOfWorkLimit, since later changes do not reach the tables. The base itself is not compared
// with the limit, so the bits passed must expand to a target within it.
void CChainParams::SetWorkKindLimits(uint32_t bits)
{
    const arith_uint256 base = SetCompactTarget(bits);
    const arith_uint256 limit = ArithFromUint256(consensus.nProofOfWorkLimit);
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        const Consensus::WorkKind* kind = GetWorkKindByIndex(k);
        // Every index below WORK_KIND_COUNT must have a kind; a gap stops the program here instead
        // of leaving table entries unset.
        Assert(kind);
        consensus.workKindPowLimit[k] = consensus.nProofOfWorkLimit;
        const std::optional<arith_uint256> scaled =
            TargetTimesFactors(base, kind->BaseTargetMultiplier(), kind->BaseTargetMultiplier2());
        // The scaled target is kept only if it exists and is strictly below the limit. With a
        // limit of 1000 and a base of 300, a scaled 600 is stored, while 1000, 1200 or no value
        // falls back to 300. On regtest the base lies just under the limit, so even a doubled
        // target falls back.
        consensus.workKindScaleBase[k] = Uint256FromArith(scaled && *scaled < limit ? *scaled : base);
        consensus.workKindTargetCeiling[k] = consensus.workKindScaleBase[k];
    }
}

// Heights come in the order of the entries, without sorting.
std::vector<int32_t> CChainParams::ListAssumeutxoHeights() const
{
    std::vector<int32_t> heights;
    heights.reserve(assumeutxoEntries.size());
    for (const AssumeutxoEntry& entry : assumeutxoEntries) heights.push_back(entry.height);
    return heights;
}

// The first entry with this height wins. The result is a copy, so it stays valid independently of
// this object.
std::optional<AssumeutxoEntry> CChainParams::AssumeutxoForHeight(int32_t height) const
{
    for (const AssumeutxoEntry& entry : assumeutxoEntries) {
        if (entry.height == height) return entry;
    }
    return std::nullopt;
}

std::optional<AssumeutxoEntry> CChainParams::AssumeutxoForBlockhash(const uint256& block_hash) const
{
    for (const AssumeutxoEntry& entry : assumeutxoEntries) {
        if (entry.block_hash == block_hash) return entry;
    }
    return std::nullopt;
}

std::unique_ptr<const CChainParams> CChainParams::CreateMain() { return std::make_unique<const CMainParams>(); }
std::unique_ptr<const CChainParams> CChainParams::CreateTest() { return std::make_unique<const CTestNetParams>(); }
std::unique_ptr<const CChainParams> CChainParams::CreateTestnet4() { return std::make_unique<const CTestNet4Params>(); }

// Passes on the std::runtime_error that the constructor throws for a bad active_duration.
std::unique_ptr<const CChainParams> CChainParams::CreateRegtest(const RegTestOptions& options)
{
    return std::make_unique<const CRegTestParams>(options);
}

std::unique_ptr<const CChainParams> CChainParams::CreateSignet(const SigNetOptions& options)
{
    return std::make_unique<const SigNetParams>(options);
}

// A pay-to-pubkey script: 0x21 pushes the next 33 bytes and 0xac is OP_CHECKSIG, which makes 1 +
// 33 + 1 = 35 bytes. The push length and the number of key bytes must agree, or the script would
// parse differently.
CScript GenesisOutputScript()
{
    std::vector<uint8_t> bytes;
    bytes.reserve(35);
    bytes.push_back(0x21);
    bytes.insert(bytes.end(), 33, 0x00);
    bytes.push_back(0xac);
    return CScript(std::span<const uint8_t>{bytes});
}

CBlock BuildGenesisBlock(const CScript& output_script, uint32_t time, uint32_t nonce, uint32_t nonce2,
                         uint32_t bits, CAmount reward)
{
    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.nLockTime = 0;
    // Two empty pushes. These bytes are part of the coinbase, so changing them changes the merkle
    // root and fails the Assert of every network.
    const std::vector<uint8_t> script_sig{0x00, 0x00};
    coinbase.vin.emplace_back(COutPoint{}, CScript(std::span<const uint8_t>{script_sig}), 0xffffffff);
    coinbase.vout.emplace_back(reward, output_script);

    CBlock genesis;
    genesis.is_v2 = true;
    genesis.nVersion = 1;
    genesis.nTime = time;
    genesis.nBits = bits;
    genesis.nNonce = nonce;
    genesis.nonce2 = nonce2;
    // Set by hand, so it must match the single transaction pushed into vtx below.
    genesis.txcount = 1;
    genesis.committed_height = 0;
    genesis.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // Needs the finished transaction list, and must be set before SetGenesis hashes the block.
    genesis.hashMerkleRoot = ComputeBlockMerkleRoot(genesis);
    return genesis;
}

// Builds the full parameters of one network after another until one matches, genesis block and
// asserts included, so it is too costly for a hot path. For example, fc e4 1e c4 gives Testnet4
// after main and testnet were built and rejected.
std::optional<NetworkType> NetworkForMessageStart(const MessageStartChars& message)
{
    const auto matches = [&](const std::unique_ptr<const CChainParams>& params) {
        return params->MessageStart() == message;
    };
    if (matches(CChainParams::CreateMain())) return NetworkType::Main;
    if (matches(CChainParams::CreateTest())) return NetworkType::Test;
    if (matches(CChainParams::CreateTestnet4())) return NetworkType::Testnet4;
    if (matches(CChainParams::CreateRegtest({}))) return NetworkType::Regtest;
    // Only the message start of the default options is compared, so a signet with its own
    // challenge normally ends in nullopt.
    if (matches(CChainParams::CreateSignet({}))) return NetworkType::Signet;
    return std::nullopt;
}
