// The wallet's fee rules: which fee rate a new transaction pays, the least fee a transaction of a size may pay, and
// the rate below which change is not worth making. They combine the wallet's fee options, the caller's coin control
// and what the node estimates and requires.
//
// Every function reads the wallet's fee options (set once at creation) and asks the node through the wallet's chain
// interface, which must be attached (asserted); none takes the wallet lock.

#ifndef ORRINDEL_WALLET_FEES_H
#define ORRINDEL_WALLET_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>

#include <cstdint>

struct FeeCalculationInfo;

namespace wallet {

class CWallet;
class CoinControlOptions;

/** Base units per 1000 virtual bytes: the least rate the wallet picks on its own, whatever the node allows. */
inline constexpr CAmount WALLET_FEE_RATE_FLOOR{84};

/** The larger of the node's relay minimum and the wallet's "-mintxfee". */
CFeeRate RequiredFeeRate(const CWallet& wallet);

/** The fee of RequiredFeeRate for vsize virtual bytes. */
CAmount RequiredFeeForSize(const CWallet& wallet, uint32_t vsize);

/**
 * The rate a new transaction pays. An explicit coin-control rate is kept (reason "pay tx fee"), unchecked when it
 * overrides, else raised to the required rate. Otherwise "-paytxfee" (without a confirmation target) or the node's
 * smart estimate for the coin control's target and estimate mode, falling back to "-fallbackfee" and lifted to the
 * mempool minimum, then to the required rate and to WALLET_FEE_RATE_FLOOR. Without an estimate and with the
 * fallback disabled the rate is 0 (reason "fallback fee"), which the caller must refuse. The reason of the choice is
 * written into calc, which the estimate fills first; calc may be null.
 */
CFeeRate MinimumFeeRateFor(const CWallet& wallet, const CoinControlOptions& coin_control, FeeCalculationInfo* calc);

/** The fee of MinimumFeeRateFor for vsize, but never below the consensus minimum fee of the size. */
CAmount MinimumFeeForSize(const CWallet& wallet, uint32_t vsize, const CoinControlOptions& coin_control,
                          FeeCalculationInfo* calc);

/** The node's economical estimate at its longest horizon, capped by "-discardfee" (which alone applies without an
 *  estimate), and never below the node's dust relay rate. */
CFeeRate DiscardFeeRate(const CWallet& wallet);

} // namespace wallet

#endif // ORRINDEL_WALLET_FEES_H
