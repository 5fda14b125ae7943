/*
 * Derives the state of soft-fork deployments from the version bits of past blocks. A query is
 * mapped to the last block of the window before it; GetStateFor walks back from there to a known
 * state, then forwards, making at most one transition per window and storing the results in the
 * caller's map. The checker for known deployments takes its numbers from the consensus parameters,
 * and DeploymentStateCache runs it under its mutex. NextBlockVersion turns the states into a block
 * version, and the warning checker compares that version with what a block really carries, so its
 * lookups reach into the deployment cache as well.
 */
#include <versionbits.h>

#include <chain.h>
#include <primitives/block.h>
#include <util/check.h>

#include <vector>

using Consensus::VersionBitsDeployment;

namespace {

constexpr int64_t NO_LIMIT = VersionBitsDeployment::NO_HEIGHT_LIMIT;

/** The last block of the window before the one that holds the block after pindexPrev (null in the first
 *  window). */
const CBlockIndex* WindowKey(const CBlockIndex* pindexPrev, int32_t window)
{
    if (pindexPrev == nullptr) return nullptr;
    // The remainder is how many blocks of the current window exist already. With a window of 2016
    // and a parent at height 5000, 5001 % 2016 = 969, so the key is block 4031; a parent at 4031
    // gives 0 and is its own key. A parent at height 100 asks for height -1, which has no block.
    return pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % window));
}

bool SignalsBit(int32_t version, int32_t bit)
{
    // 0x20000002 signals bit 1, but 0x00000002 and 0x60000002 do not, since their top three bits
    // are not 001.
    return (version & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS && ((uint32_t(version) >> bit) & 1U) != 0;
}

/** One of the deployments of the consensus parameters. */
class VersionBitsConditionChecker final : public AbstractThresholdConditionChecker
{
public:
    explicit VersionBitsConditionChecker(Consensus::DeploymentIndex dep) : m_dep{dep} {}

protected:
    bool IsSignalling(const CBlockIndex* pindex, const Consensus::Params& params) const override
    {
        return SignalsBit(pindex->nVersion, Dep(params).bit);
    }
    int64_t StartTime(const Consensus::Params& params) const override { return Dep(params).nStartTime; }
    int64_t TimeoutTime(const Consensus::Params& params) const override { return Dep(params).nTimeout; }
    int32_t MinActivationHeight(const Consensus::Params& params) const override
    {
        return Dep(params).min_activation_height;
    }
    int32_t MaxActivationHeight(const Consensus::Params& params) const override
    {
        return Dep(params).max_activation_height;
    }
    int32_t ActiveDuration(const Consensus::Params& params) const override { return Dep(params).active_duration; }
    int32_t WindowSize(const Consensus::Params& params) const override
    {
        return int32_t(params.nMinerConfirmationWindow);
    }
    int32_t SignalThreshold(const Consensus::Params& params) const override
    {
        const int32_t own = Dep(params).threshold;
        // A deployment without a positive threshold of its own uses the network-wide one.
        return own > 0 ? own : int32_t(params.nActivationThreshold);
    }

private:
    const VersionBitsDeployment& Dep(const Consensus::Params& params) const { return params.Deployment(m_dep); }

    const Consensus::DeploymentIndex m_dep;
};

} // namespace

std::string DeploymentStateName(DeploymentState state)
{
    switch (state) {
    case DeploymentState::DEFINED: return "defined";
    case DeploymentState::STARTED: return "started";
    case DeploymentState::LOCKED_IN: return "locked_in";
    case DeploymentState::ACTIVE: return "active";
    case DeploymentState::FAILED: return "failed";
    case DeploymentState::EXPIRED: return "expired";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "invalid";
}

DeploymentState AbstractThresholdConditionChecker::GetStateFor(const CBlockIndex* pindexPrev,
                                                               const Consensus::Params& params,
                                                               DeploymentStateMap& cache) const
{
    const int32_t window = WindowSize(params);
    const int32_t threshold = SignalThreshold(params);
    // The heights are held in 64 bits so that the sums and differences below cannot overflow near
    // the limits of int32_t.
    const int64_t min_height = MinActivationHeight(params);
    const int64_t max_height = MaxActivationHeight(params);
    const int64_t duration = ActiveDuration(params);
    const int64_t start = StartTime(params);
    const int64_t timeout = TimeoutTime(params);

    // The special start times are settled before the map is touched, so such deployments leave no
    // entries in it.
    if (start == VersionBitsDeployment::ALWAYS_ACTIVE) return DeploymentState::ACTIVE;
    if (start == VersionBitsDeployment::NEVER_ACTIVE) return DeploymentState::FAILED;

    pindexPrev = WindowKey(pindexPrev, window);

    // Walk back one window at a time to a state that is known or can be decided without the past.
    std::vector<const CBlockIndex*> to_compute;
    while (cache.count(pindexPrev) == 0) {
        if (pindexPrev == nullptr) {
            cache.emplace(nullptr, DeploymentState::DEFINED);
            break;
        }
        if (pindexPrev->GetMedianPastTime() < start) {
            // No earlier block can have passed the start time either.
            cache.emplace(pindexPrev, DeploymentState::DEFINED);
            break;
        }
        // The newest window goes in first, so taking from the back later yields the oldest one
        // first.
        to_compute.push_back(pindexPrev);
        // From the last block of the first window (2015 for a window of 2016) this asks for height
        // -1 and gets null, which the next round settles as DEFINED.
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - window);
    }

    Assert(cache.count(pindexPrev));
    DeploymentState state = cache[pindexPrev];

    int64_t activation_height = 0;
    // The map stores no activation height, so when the walk resumes from a cached ACTIVE window it
    // has to be recovered for the expiry test. The nested call starts at a key that is already
    // cached, has nothing to compute there and so does not recurse again.
    if (!to_compute.empty() && state == DeploymentState::ACTIVE && duration != NO_LIMIT) {
        activation_height = GetStateSinceHeightFor(pindexPrev, params, cache);
    }

    // Forwards again, deciding each window from the one before it.
    while (!to_compute.empty()) {
        pindexPrev = to_compute.back();
        to_compute.pop_back();
        const int64_t height = int64_t{pindexPrev->nHeight} + 1; // first height of the window being decided
        DeploymentState next = state;

        switch (state) {
        case DeploymentState::DEFINED:
            // Only the start time is tested here. Even if the timeout has passed as well, the
            // deployment goes through STARTED and gets one window in which signals are counted.
            if (pindexPrev->GetMedianPastTime() >= start) next = DeploymentState::STARTED;
            break;
        case DeploymentState::STARTED: {
            int32_t count = 0;
            const CBlockIndex* walk = pindexPrev;
            // Counts the window that ends at pindexPrev, which is the one whose state is STARTED;
            // the result decides the window after it.
            for (int32_t i = 0; i < window && walk != nullptr; ++i, walk = walk->pprev) {
                if (IsSignalling(walk, params)) ++count;
            }
            // The order of the tests matters: a window that reaches the threshold locks in even
            // when the timeout has passed, and forced lock-in also wins over the timeout.
            if (count >= threshold) {
                next = DeploymentState::LOCKED_IN;
            } else if (max_height != NO_LIMIT && height >= max_height - window) {
                // Locking in one window early lets activation follow at the first window start at
                // or above max_height, if min_height allows. With a window of 2016 and max_height
                // 20000, the bound is 17984, so the window starting at 18144 locks in and the one
                // at 20160 can be ACTIVE.
                next = DeploymentState::LOCKED_IN; // mandatory activation: lock-in is forced
            } else if (pindexPrev->GetMedianPastTime() >= timeout) {
                next = DeploymentState::FAILED;
            }
            break;
        }
        case DeploymentState::LOCKED_IN:
            // Lock-in lasts at least one whole window, and longer while min_height is ahead. Only
            // window starts are tested: min_height 5000 with a window of 2016 means activation at
            // 6048.
            if (height >= min_height) {
                next = DeploymentState::ACTIVE;
                if (duration != NO_LIMIT) activation_height = height;
            }
            break;
        case DeploymentState::ACTIVE:
            // Expiry also falls on a window start. Activated at 4032 with a duration of 3000, the
            // rules last through block 8063, because 8064 is the first window start at or above
            // 7032.
            if (duration != NO_LIMIT && height >= activation_height + duration) next = DeploymentState::EXPIRED;
            break;
        case DeploymentState::FAILED:
        case DeploymentState::EXPIRED:
            break;
        }
        cache[pindexPrev] = state = next;
    }
    return state;
}

int32_t AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindexPrev,
                                                                  const Consensus::Params& params,
                                                                  DeploymentStateMap& cache) const
{
    const int64_t start = StartTime(params);
    // This return must come first: a special start time gives a state other than DEFINED even for
    // a null pindexPrev, which the code below would dereference.
    if (start == VersionBitsDeployment::ALWAYS_ACTIVE || start == VersionBitsDeployment::NEVER_ACTIVE) return 0;

    const DeploymentState initial = GetStateFor(pindexPrev, params, cache);
    // Also catches a null pindexPrev and a parent inside the first window, since both map to the
    // null key.
    if (initial == DeploymentState::DEFINED) return 0;

    const int32_t window = WindowSize(params);
    // Not DEFINED, so pindexPrev is at least the last block of the first window and the key exists.
    pindexPrev = Assert(pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % window)));

    const CBlockIndex* previous_window = pindexPrev->GetAncestor(pindexPrev->nHeight - window);
    // Steps back while the state stays the same. If windows of 2016 are ACTIVE from 6048 on, keys
    // 8063 and 6047 match, key 4031 is still LOCKED_IN, and the result is 6047 + 1 = 6048.
    while (previous_window != nullptr && GetStateFor(previous_window, params, cache) == initial) {
        pindexPrev = previous_window;
        previous_window = pindexPrev->GetAncestor(pindexPrev->nHeight - window);
    }
    return pindexPrev->nHeight + 1;
}

DeploymentSignalStats AbstractThresholdConditionChecker::GetSignalStatistics(const CBlockIndex* pindex,
                                                                             const Consensus::Params& params,
                                                                             std::vector<bool>* signals) const
{
    DeploymentSignalStats stats;
    stats.period = WindowSize(params);
    stats.threshold = SignalThreshold(params);
    // With no block, only period and threshold are filled in and signals is left as the caller
    // passed it.
    if (pindex == nullptr) return stats;

    // Block 4035 in a window of 2016 is the fourth of its window: 4035 % 2016 = 3, plus 1.
    const int32_t elapsed = (pindex->nHeight % stats.period) + 1;
    if (signals) signals->assign(size_t(elapsed), false);

    const CBlockIndex* walk = pindex;
    // The index falls as the walk goes back, so the flags end up in chain order.
    for (int32_t i = elapsed - 1; i >= 0 && walk != nullptr; --i, walk = walk->pprev) {
        if (IsSignalling(walk, params)) {
            ++stats.count;
            if (signals) (*signals)[size_t(i)] = true;
        }
    }
    stats.elapsed = elapsed;
    // Compares the misses the window can afford with those so far. For a period of 2016 and a
    // threshold of 1815, 201 blocks may fail to signal; the 202nd makes it false.
    stats.possible = int64_t{stats.period} - stats.threshold >= int64_t{stats.elapsed} - stats.count;
    return stats;
}

DeploymentState DeploymentStateCache::GetState(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                               Consensus::DeploymentIndex dep)
{
    // Held for the whole computation, because even a lookup may write to the map.
    std::lock_guard lock{m_mutex};
    return VersionBitsConditionChecker{dep}.GetStateFor(pindexPrev, params, m_caches[size_t(dep)]);
}

int32_t DeploymentStateCache::GetStateSinceHeight(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                                  Consensus::DeploymentIndex dep)
{
    std::lock_guard lock{m_mutex};
    return VersionBitsConditionChecker{dep}.GetStateSinceHeightFor(pindexPrev, params, m_caches[size_t(dep)]);
}

void DeploymentStateCache::Clear()
{
    std::lock_guard lock{m_mutex};
    for (DeploymentStateMap& map : m_caches) map.clear();
}

int32_t NextBlockVersion(DeploymentStateCache& cache, const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    // One lock covers the whole loop, which reads m_caches directly: calling GetState here would
    // lock the same non-recursive mutex twice.
    std::lock_guard lock{cache.m_mutex};
    int32_t version = VERSIONBITS_TOP_BITS;
    for (size_t i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto dep = static_cast<Consensus::DeploymentIndex>(i);
        const DeploymentState state = VersionBitsConditionChecker{dep}.GetStateFor(pindexPrev, params, cache.m_caches[i]);
        // The bit stays set through LOCKED_IN and is dropped once ACTIVE. With bits 1 and 4 in
        // these states the version is 0x20000012.
        if (state == DeploymentState::STARTED || state == DeploymentState::LOCKED_IN) {
            version |= int32_t(DeploymentBitMask(params, dep));
        }
    }
    return version;
}

DeploymentSignalStats DeploymentSignalStatistics(const CBlockIndex* pindex, const Consensus::Params& params,
                                                 Consensus::DeploymentIndex dep, std::vector<bool>* signals)
{
    return VersionBitsConditionChecker{dep}.GetSignalStatistics(pindex, params, signals);
}

uint32_t DeploymentBitMask(const Consensus::Params& params, Consensus::DeploymentIndex dep)
{
    // The bit must be from 0 to 31, as any other shift of a 32-bit value is undefined.
    return uint32_t{1} << params.Deployment(dep).bit;
}

bool WarningBitsConditionChecker::IsSignalling(const CBlockIndex* pindex, const Consensus::Params& params) const
{
    // Bits 8 and 9 carry the header's work kind.
    const uint32_t mask = uint32_t{1} << m_bit;
    if ((mask & BLOCK_VERSION_WORK_KIND_MASK) != 0) return false;
    if ((mask & PRE_SELECTION_VERSION_MASK) != 0 && pindex->nHeight >= params.nVersionReservedUnlockHeight) {
        return false;
    }
    if (pindex->nHeight < params.nMinVersionBitsWarningHeight) return false;
    if (!SignalsBit(pindex->nVersion, m_bit)) return false;
    // Asks what this node would have put in this very block, hence the block's parent. It comes
    // last because it may run the state machine for every known deployment and takes the cache's
    // mutex.
    return ((uint32_t(NextBlockVersion(m_deployments, pindex->pprev, params)) >> m_bit) & 1U) == 0;
}

int32_t WarningBitsConditionChecker::WindowSize(const Consensus::Params& params) const
{
    return int32_t(params.nMinerConfirmationWindow);
}

int32_t WarningBitsConditionChecker::SignalThreshold(const Consensus::Params& params) const
{
    // An unknown bit has no deployment entry, so the network-wide threshold applies.
    return int32_t(params.nActivationThreshold);
}

std::vector<int32_t> UnknownVersionBitsLockedIn(DeploymentStateCache& deployments, WarningStateCaches& warning_caches,
                                                const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    std::vector<int32_t> bits;
    for (int32_t bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
        const DeploymentState state =
            WarningBitsConditionChecker{deployments, bit}.GetStateFor(pindexPrev, params, warning_caches[size_t(bit)]);
        if (state == DeploymentState::LOCKED_IN || state == DeploymentState::ACTIVE) bits.push_back(bit);
    }
    return bits;
}
