#ifndef ORRINDEL_CONSENSUS_PARAMS_H
#define ORRINDEL_CONSENSUS_PARAMS_H

#include <uint256.h>
#include <util/check.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Consensus {

/**
 * The consensus changes whose activation height is fixed in the parameters. The values are the five lowest
 * int16 values, so that they can never collide with a DeploymentIndex.
 */
enum class BuriedDeployment : int16_t {
    Bip34 = std::numeric_limits<int16_t>::min(),
    Bip65,
    Bip66,
    Csv,
    Segwit,
};

/** True for the five buried deployments above; any other value is not a deployment. */
constexpr bool ValidDeployment(BuriedDeployment dep)
{
    return dep >= BuriedDeployment::Bip34 && dep <= BuriedDeployment::Segwit;
}

/** The version-bits deployments, indexing Params::deployments. */
enum class DeploymentIndex : uint16_t {
    TestDummy = 0,
    Taproot = 1,
};
/** Number of version-bits deployments. */
inline constexpr size_t MAX_VERSION_BITS_DEPLOYMENTS = 2;

constexpr bool ValidDeployment(DeploymentIndex dep)
{
    return static_cast<size_t>(dep) < MAX_VERSION_BITS_DEPLOYMENTS;
}

/** One version-bits deployment. How its states are computed belongs to chain validation. */
struct VersionBitsDeployment {
    /** Start time meaning "active from the first block". */
    static constexpr int64_t ALWAYS_ACTIVE = -1;
    /** Start time meaning "never active". */
    static constexpr int64_t NEVER_ACTIVE = -2;
    /** Timeout meaning "never times out". */
    static constexpr int64_t NO_TIMEOUT = std::numeric_limits<int64_t>::max();
    /** Heights and durations meaning "no bound". */
    static constexpr int32_t NO_HEIGHT_LIMIT = std::numeric_limits<int32_t>::max();

    int32_t bit{28};               // the version bit that signals
    int64_t nStartTime{NEVER_ACTIVE}; // median time past at which signalling starts
    int64_t nTimeout{NEVER_ACTIVE};   // median time past after which the deployment fails
    int32_t min_activation_height{0};
    int32_t max_activation_height{NO_HEIGHT_LIMIT}; // height by which activation is mandatory
    int32_t active_duration{NO_HEIGHT_LIMIT};       // blocks the deployment stays active
    int32_t threshold{0};          // signalling blocks needed per window; below 1 means nActivationThreshold
};

/** Number of proof-of-work kinds, which index the per-kind arrays below. */
inline constexpr size_t WORK_KIND_COUNT = 4;

/**
 * The consensus rules of one network. A plain value, filled once when the chain parameters are built and
 * only read afterwards, from any thread.
 */
struct Params {
    uint256 hashGenesisBlock;
    int32_t nHalvingInterval{0};
    /** Block hash -> script flags used for that block instead of the normal ones. */
    std::map<uint256, uint32_t> mapScriptFlagExceptions;
    int32_t nBip34Height{0};
    uint256 hashBip34Block;
    int32_t nBip65Height{0};
    int32_t nBip66Height{0};
    int32_t nCsvHeight{0};
    int32_t nSegwitHeight{0};
    /** Lowest height at which unknown version bits count towards the unknown-rules warning. */
    int32_t nMinVersionBitsWarningHeight{0};
    /**
     * Below this height a version-2 header must leave the reserved version bits (0x0fffcc00) clear, and its
     * work-kind bits count only when it does; from this height on both restrictions end. It is also the
     * height from which headers select their work kind freely.
     */
    int32_t nVersionReservedUnlockHeight{0};
    uint32_t nActivationThreshold{0};
    uint32_t nMinerConfirmationWindow{0};
    std::array<VersionBitsDeployment, MAX_VERSION_BITS_DEPLOYMENTS> deployments{};

    /** The common proof-of-work limit: the easiest target of the network. */
    uint256 nProofOfWorkLimit;
    /** Per work kind: the target at work scale 1. */
    std::array<uint256, WORK_KIND_COUNT> workKindScaleBase{};
    /** Per work kind: the easiest target a header of that kind may claim. */
    std::array<uint256, WORK_KIND_COUNT> workKindPowLimit{};
    /** Per work kind: the easiest target a retargeted or minimum-difficulty block may be given. */
    std::array<uint256, WORK_KIND_COUNT> workKindTargetCeiling{};
    /** A block more than 2 x nTargetSpacing after its parent may use the minimum difficulty. */
    bool fAllowMinDifficultyBlocks{false};
    /** The timewarp rule on the first block of a difficulty period is enforced. */
    bool fEnforceBip94{false};
    /** The work scale never retargets. */
    bool fNoRetargeting{false};
    int64_t nTargetSpacing{0};  // seconds between blocks
    int64_t nTargetTimespan{0}; // seconds of one retarget interval
    uint256 nMinimumChainWork;
    uint256 hashAssumeValid;
    /** Blocks must carry a signet solution for signetChallenge. */
    bool fSignetBlocks{false};
    std::vector<uint8_t> signetChallenge;

    /** Blocks per retarget interval; 0 when the spacing is not positive (unusable parameters). */
    int64_t DifficultyAdjustmentInterval() const { return nTargetSpacing > 0 ? nTargetTimespan / nTargetSpacing : 0; }

    /** The activation height of a buried deployment, which must be valid (assertion). */
    int32_t DeploymentHeight(BuriedDeployment dep) const
    {
        switch (dep) {
        case BuriedDeployment::Bip34: return nBip34Height;
        case BuriedDeployment::Bip65: return nBip65Height;
        case BuriedDeployment::Bip66: return nBip66Height;
        case BuriedDeployment::Csv: return nCsvHeight;
        case BuriedDeployment::Segwit: return nSegwitHeight;
        }
        Assert(ValidDeployment(dep));
        return 0;
    }

    const VersionBitsDeployment& Deployment(DeploymentIndex dep) const
    {
        return deployments[static_cast<size_t>(dep)];
    }
};

} // namespace Consensus

#endif // ORRINDEL_CONSENSUS_PARAMS_H
