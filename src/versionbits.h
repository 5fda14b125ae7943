#ifndef ORRINDEL_VERSIONBITS_H
#define ORRINDEL_VERSIONBITS_H

#include <consensus/params.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CBlockIndex;

/** A version that signals has these top three bits (001); the remaining 29 bits are signal bits. */
inline constexpr int32_t VERSIONBITS_TOP_BITS = 0x20000000;
inline constexpr int32_t VERSIONBITS_TOP_MASK = int32_t(0xE0000000);
/** Number of signal bits, 0 to 28. */
inline constexpr int VERSIONBITS_NUM_BITS = 29;

/**
 * The state of a version-bits deployment for one block. All blocks of a signalling window share one state; the
 * values are stable.
 */
enum class DeploymentState : int32_t {
    DEFINED = 0,   //!< before the window in which signalling starts
    STARTED = 1,   //!< signals are counted
    LOCKED_IN = 2, //!< the threshold was reached (or lock-in was forced); active once min_activation_height allows
    ACTIVE = 3,
    FAILED = 4,    //!< timed out before lock-in
    EXPIRED = 5,   //!< active_duration blocks after activation
};

/** "defined", "started", "locked_in", "active", "failed", "expired"; "invalid" for any other value. */
std::string DeploymentStateName(DeploymentState state);

/**
 * Computed states by window: the key is the last block of a window (or null, the parent of the genesis block), the
 * value the state of every block of the following window. An entry never changes once written.
 */
using DeploymentStateMap = std::map<const CBlockIndex*, DeploymentState>;

/** Signalling in the window of one block. */
struct DeploymentSignalStats {
    int32_t period{0};    //!< window length
    int32_t threshold{0}; //!< signalling blocks needed
    int32_t elapsed{0};   //!< blocks of the window up to and including the block
    int32_t count{0};     //!< signalling blocks among them
    bool possible{false}; //!< the threshold can still be reached in this window
};

/**
 * The BIP 9 state machine with a per-deployment threshold, a forced lock-in before max_activation_height and an
 * expiry active_duration blocks after activation. A subclass says which blocks signal and supplies the
 * deployment's numbers.
 *
 * Checkers hold no state of their own and are short-lived local objects. The caller serialises the use of a map.
 */
class AbstractThresholdConditionChecker
{
public:
    /**
     * The state of the block after pindexPrev (null for the genesis block), computed from and stored in cache. The
     * map must be the one kept for this checker's deployment.
     */
    DeploymentState GetStateFor(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                DeploymentStateMap& cache) const;
    /** The first height of the run of windows that share the state of the block after pindexPrev; 0 when that
     *  state is DEFINED or the start time is one of the two special values. */
    int32_t GetStateSinceHeightFor(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                   DeploymentStateMap& cache) const;
    /**
     * Signalling in pindex's window up to and including pindex. When signals is given it receives one flag per
     * counted block, the window's first block at index 0. No cache is used.
     */
    DeploymentSignalStats GetSignalStatistics(const CBlockIndex* pindex, const Consensus::Params& params,
                                              std::vector<bool>* signals = nullptr) const;

protected:
    AbstractThresholdConditionChecker() = default;
    ~AbstractThresholdConditionChecker() = default;

    virtual bool IsSignalling(const CBlockIndex* pindex, const Consensus::Params& params) const = 0;
    virtual int64_t StartTime(const Consensus::Params& params) const = 0;
    virtual int64_t TimeoutTime(const Consensus::Params& params) const = 0;
    virtual int32_t MinActivationHeight(const Consensus::Params& params) const = 0;
    virtual int32_t MaxActivationHeight(const Consensus::Params& params) const = 0;
    virtual int32_t ActiveDuration(const Consensus::Params& params) const = 0;
    virtual int32_t WindowSize(const Consensus::Params& params) const = 0;
    virtual int32_t SignalThreshold(const Consensus::Params& params) const = 0;
};

/**
 * The deployment states of the known deployments, cached per window. Every operation takes the cache's own mutex,
 * a leaf lock; the chainstate manager owns one instance. Entries refer to block index entries, which must outlive
 * them: Clear() before the index goes away.
 */
class DeploymentStateCache
{
public:
    DeploymentStateCache() = default;
    DeploymentStateCache(const DeploymentStateCache&) = delete;
    DeploymentStateCache& operator=(const DeploymentStateCache&) = delete;

    /** The state of deployment dep for the block after pindexPrev. */
    DeploymentState GetState(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                             Consensus::DeploymentIndex dep);
    /** The height since which that state holds (see GetStateSinceHeightFor). */
    int32_t GetStateSinceHeight(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                Consensus::DeploymentIndex dep);
    /** Empties every map. */
    void Clear();

private:
    friend int32_t NextBlockVersion(DeploymentStateCache& cache, const CBlockIndex* pindexPrev,
                                    const Consensus::Params& params);

    std::mutex m_mutex;
    std::array<DeploymentStateMap, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches;
};

/**
 * The version bits of a new block after pindexPrev: the top bits 001 and the bit of every deployment that is
 * STARTED or LOCKED_IN there. Takes the cache's mutex; block assembly adds the work-kind bits.
 */
int32_t NextBlockVersion(DeploymentStateCache& cache, const CBlockIndex* pindexPrev, const Consensus::Params& params);

/** Signalling for deployment dep in pindex's window (see GetSignalStatistics); takes no lock. */
DeploymentSignalStats DeploymentSignalStatistics(const CBlockIndex* pindex, const Consensus::Params& params,
                                                 Consensus::DeploymentIndex dep, std::vector<bool>* signals = nullptr);

/** 1 shifted left by the deployment's bit. */
uint32_t DeploymentBitMask(const Consensus::Params& params, Consensus::DeploymentIndex dep);

/**
 * Detects a version bit that this node does not know and that other miners locked in: a block signals bit b when
 * it sets b in a version with the top bits 001 and the node would not have set b there itself. The work-kind bits
 * 8 and 9 never count, nor do the reserved bits at or above nVersionReservedUnlockHeight, nor blocks below
 * nMinVersionBitsWarningHeight. The checker reads the deployment cache, so it must never run while that cache's
 * mutex is held.
 */
class WarningBitsConditionChecker final : public AbstractThresholdConditionChecker
{
public:
    WarningBitsConditionChecker(DeploymentStateCache& deployments, int32_t bit)
        : m_deployments{deployments}, m_bit{bit} {}

protected:
    bool IsSignalling(const CBlockIndex* pindex, const Consensus::Params& params) const override;
    int64_t StartTime(const Consensus::Params&) const override { return 0; }
    int64_t TimeoutTime(const Consensus::Params&) const override { return Consensus::VersionBitsDeployment::NO_TIMEOUT; }
    int32_t MinActivationHeight(const Consensus::Params&) const override { return 0; }
    int32_t MaxActivationHeight(const Consensus::Params&) const override
    {
        return Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT;
    }
    int32_t ActiveDuration(const Consensus::Params&) const override
    {
        return Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT;
    }
    int32_t WindowSize(const Consensus::Params& params) const override;
    int32_t SignalThreshold(const Consensus::Params& params) const override;

private:
    DeploymentStateCache& m_deployments;
    const int32_t m_bit;
};

/** One state map per version bit, for the unknown-bit warnings; its users serialise access (cs_main). */
using WarningStateCaches = std::array<DeploymentStateMap, VERSIONBITS_NUM_BITS>;

/**
 * The version bits 0 to 28, in ascending order, whose warning checker is LOCKED_IN or ACTIVE for the block after
 * pindexPrev: rules this node does not know are about to be or already are enforced.
 */
std::vector<int32_t> UnknownVersionBitsLockedIn(DeploymentStateCache& deployments, WarningStateCaches& warning_caches,
                                                const CBlockIndex* pindexPrev, const Consensus::Params& params);

#endif // ORRINDEL_VERSIONBITS_H
