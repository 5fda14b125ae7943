#include <wallet/anti_fee_sniping.h>

#include <interfaces/chain.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <uint256.h>
#include <util/check.h>
#include <util/rbf.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>

namespace wallet {

bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    using interfaces::FoundBlock;
    int64_t block_time;
    CHECK_NONFATAL(chain.findBlock(block_hash, FoundBlock().time(block_time)));
    return block_time >= GetTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

void SetAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                               const uint256& block_hash, int32_t block_height)
{
    assert(!tx.vin.empty());
    if (chain.inInitialBlockDownload() || !IsCurrentForAntiFeeSniping(chain, block_hash)) {
        tx.nLockTime = 0;
    } else {
        tx.nLockTime = static_cast<uint32_t>(block_height);
        if (rng.NextBelow(10) == 0) {
            tx.nLockTime = static_cast<uint32_t>(std::max(0, block_height - rng.NextBelow(100)));
        }
        // Relay policy refuses this lock time as an overlay protocol's marker: the node would not take the wallet's
        // own transaction. One block lower keeps the lock time at or below the tip all the same.
        if (tx.nLockTime == CAT21_LOCK_TIME) tx.nLockTime = CAT21_LOCK_TIME - 1;
        assert(tx.nLockTime < LOCKTIME_THRESHOLD);
        assert(tx.nLockTime <= uint64_t(block_height));
    }
    for (const CTxIn& in : tx.vin) {
        // A final sequence would make the lock time void.
        assert(in.nSequence != CTxIn::SEQUENCE_FINAL);
        if (in.nSequence == CTxIn::SEQUENCE_FINAL - 1) continue;
        if (in.nSequence == MAX_BIP125_RBF_SEQUENCE) continue;
        assert(false);
    }
}

} // namespace wallet
