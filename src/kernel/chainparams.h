#ifndef ORRINDEL_KERNEL_CHAINPARAMS_H
#define ORRINDEL_KERNEL_CHAINPARAMS_H

#include <chainparamsbase.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <script/script.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

/** The four P2P message start bytes, which also mark every record of the block files. */
using MessageStartChars = std::array<uint8_t, 4>;

/** The Base58Check version prefixes, indexing CChainParams::Base58Prefix. */
enum class Base58Kind : size_t {
    PubkeyAddress = 0,
    ScriptAddress = 1,
    SecretKey = 2,
    ExtPublicKey = 3,
    ExtSecretKey = 4,
};
inline constexpr size_t BASE58_KIND_COUNT = 5;

/** A known UTXO snapshot. */
struct AssumeutxoEntry {
    int32_t height{0};
    uint256 utxo_set_hash; // hash of the serialised UTXO set
    uint64_t chain_tx_count{0}; // transactions in the chain up to that block
    uint256 block_hash;
};

/** A transaction-count estimate for showing synchronisation progress. */
struct ChainTxEstimate {
    int64_t time{0};    // Unix time of the last known count
    int64_t tx_count{0};
    double tx_rate{0};  // transactions per second after that time
};

/** Regtest replacement of a version-bits deployment's fields (the bit stays). */
struct VersionBitsParameters {
    int64_t nStartTime{0};
    int64_t nTimeout{0};
    int32_t min_activation_height{0};
    int32_t max_activation_height{Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT};
    int32_t active_duration{Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT};
    int32_t threshold{0};
};

/**
 * Everything that makes one network differ from another: its consensus rules, P2P message start and port,
 * address prefixes, genesis block and tuning values. Built once by a factory and immutable afterwards, so
 * that any thread may read it without a lock.
 */
class CChainParams
{
public:
    /** What the signet options may change. */
    struct SigNetOptions {
        std::optional<std::vector<uint8_t>> challenge; // the block challenge script; default the byte 0x51
        std::optional<std::vector<std::string>> seeds; // DNS seed hosts; default none
        int64_t block_time_seconds{720};
    };

    /** What the regtest options may change. */
    struct RegTestOptions {
        std::unordered_map<Consensus::DeploymentIndex, VersionBitsParameters> version_bits_parameters{};
        std::unordered_map<Consensus::BuriedDeployment, int32_t> activation_heights{};
        bool fastprune{false};  // prune after height 100 instead of 1000
        bool bip94{false};      // enforce the timewarp rule
        bool no_retarget{true}; // the work scale never retargets
        /** Snapshots this network accepts; regtest has none of its own. A test aid, for loading snapshots of chains
         *  a test builds. */
        std::vector<AssumeutxoEntry> assumeutxo_entries{};
    };

    virtual ~CChainParams() = default;
    CChainParams(const CChainParams&) = delete;
    CChainParams& operator=(const CChainParams&) = delete;

    static std::unique_ptr<const CChainParams> CreateMain();
    static std::unique_ptr<const CChainParams> CreateTest();
    static std::unique_ptr<const CChainParams> CreateTestnet4();
    /** Throws std::runtime_error for an active duration that is not a multiple of the version-bits window. */
    static std::unique_ptr<const CChainParams> CreateRegtest(const RegTestOptions& options);
    static std::unique_ptr<const CChainParams> CreateSignet(const SigNetOptions& options);

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& MessageStart() const { return messageStart; }
    uint16_t DefaultPort() const { return defaultPort; }
    uint64_t PruneAfterHeight() const { return pruneAfterHeight; }
    /** Expected size of the block files, in units of 10^9 bytes. */
    uint64_t AssumedBlockchainSizeGb() const { return assumedBlockchainSizeGb; }
    /** Expected size of the chainstate, in units of 10^9 bytes. */
    uint64_t AssumedChainStateSizeGb() const { return assumedChainStateSizeGb; }
    const std::vector<std::string>& SeedHosts() const { return seedHosts; }
    const std::vector<uint8_t>& Base58Prefix(Base58Kind kind) const { return base58Prefix[size_t(kind)]; }
    const std::string& Bech32Prefix() const { return bech32Prefix; }
    NetworkType GetNetworkType() const { return networkType; }
    const CBlock& GenesisBlock() const { return genesis; }
    const std::vector<uint8_t>& FixedSeeds() const { return fixedSeeds; }
    bool DefaultConsistencyChecks() const { return defaultConsistencyChecks; }
    bool MockableChain() const { return mockableChain; }
    const std::map<int32_t, uint256>& Checkpoints() const { return checkpoints; }
    const std::vector<AssumeutxoEntry>& AssumeutxoEntries() const { return assumeutxoEntries; }
    /** The heights of all known snapshots, in list order. */
    std::vector<int32_t> ListAssumeutxoHeights() const;
    /** The first known snapshot at this height, or nothing. */
    std::optional<AssumeutxoEntry> AssumeutxoForHeight(int32_t height) const;
    /** The first known snapshot of this block, or nothing. */
    std::optional<AssumeutxoEntry> AssumeutxoForBlockhash(const uint256& block_hash) const;
    const ChainTxEstimate& GetChainTxEstimate() const { return chainTxEstimate; }

protected:
    CChainParams() = default;

    /**
     * Fills the per-kind targets from the network's base compact target: every kind's limit is the common limit,
     * its scale-one target the base times the kind's two factors when that product exists and is below the
     * limit (else the base), and its target ceiling equals its scale-one target. nProofOfWorkLimit must be set.
     */
    void SetWorkKindLimits(uint32_t bits);

    Consensus::Params consensus;
    MessageStartChars messageStart{};
    uint16_t defaultPort{0};
    uint64_t pruneAfterHeight{0};
    uint64_t assumedBlockchainSizeGb{0};
    uint64_t assumedChainStateSizeGb{0};
    std::vector<std::string> seedHosts;
    std::array<std::vector<uint8_t>, BASE58_KIND_COUNT> base58Prefix;
    std::string bech32Prefix;
    NetworkType networkType{NetworkType::Main};
    CBlock genesis;
    std::vector<uint8_t> fixedSeeds;
    bool defaultConsistencyChecks{false};
    bool mockableChain{false};
    std::map<int32_t, uint256> checkpoints;
    std::vector<AssumeutxoEntry> assumeutxoEntries;
    ChainTxEstimate chainTxEstimate;
};

/** The output script of every genesis coinbase: a push of a 33-byte all-zero key and OP_CHECKSIG, which nobody
 *  can spend. */
CScript GenesisOutputScript();

/**
 * A genesis block: one coinbase (version 1, the null outpoint, script signature 00 00, one output of `reward`
 * to `output_script`) under a version-2 header of version 1 with the given time, nonce, second nonce and bits,
 * every other extension field zero, transaction count 1 and committed height 0; its merkle root is set.
 */
CBlock BuildGenesisBlock(const CScript& output_script, uint32_t time, uint32_t nonce, uint32_t nonce2,
                         uint32_t bits, CAmount reward);

/**
 * The network whose default parameters use these message start bytes, trying main, test, testnet4, regtest and
 * signet (with the default challenge) in that order; nothing otherwise. A custom signet is never recognised.
 */
std::optional<NetworkType> NetworkForMessageStart(const MessageStartChars& message);

#endif // ORRINDEL_KERNEL_CHAINPARAMS_H
