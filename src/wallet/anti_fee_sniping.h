// The lock time of a new wallet transaction: the height of the wallet's tip, so that a miner gains nothing by
// re-mining that block to take its fees, and one time in ten up to 99 blocks lower, so that transactions built with
// a delay do not stand out. Never the lock time that relay policy refuses as an overlay protocol's marker.

#ifndef ORRINDEL_WALLET_ANTI_FEE_SNIPING_H
#define ORRINDEL_WALLET_ANTI_FEE_SNIPING_H

#include <cstdint>

class FastRandomContext;
class uint256;
struct CMutableTransaction;

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

/** Seconds: a tip older than this means the node is behind, and a lock time at its height would single the
 *  transaction out. */
inline constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};

/** The block (which the chain must know; otherwise throws NonFatalCheckError) is no more than
 *  MAX_ANTI_FEE_SNIPING_TIP_AGE seconds older than the node's clock. */
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash);

/**
 * Sets tx's lock time for the wallet's last processed block and its height (the caller holds the wallet lock so that
 * they belong together): 0 during the initial download or behind a stale tip, else the height, lowered one time in
 * ten by a draw from 0 to 99 (not below 0); a result of CAT21_LOCK_TIME, which the node's relay policy refuses,
 * becomes one less. The caller guarantees that tx has inputs and that every input's sequence is 0xfffffffe or
 * 0xfffffffd; anything else ends the process.
 */
void SetAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                               const uint256& block_hash, int32_t block_height);

} // namespace wallet

#endif // ORRINDEL_WALLET_ANTI_FEE_SNIPING_H
