// "sendall": sweeps the wallet's spendable outputs (or the outputs the caller names) into one transaction without
// change. Recipients with an amount get exactly that; the value left after them and the fee is split equally among
// the recipients given without one.

#ifndef ORRINDEL_WALLET_RPC_SENDALL_H
#define ORRINDEL_WALLET_RPC_SENDALL_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <json/json_value.h>
#include <rpc/util.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace wallet {

class CWallet;

/** What the sweep has to spend and what spending it costs, measured before any output value is written. */
struct SweepFunds {
    CAmount total_input{0}; //!< the value of every input
    CAmount fee{0};         //!< the fee of the signed size at the sweep's rate
    CAmount bump_fee{0};    //!< the extra fee that lifts unconfirmed ancestors to that rate
    int64_t weight{0};      //!< the signed weight
    int64_t vsize{0};       //!< the signed virtual size, which the chain's minimum fee is counted on
    CAmount max_tx_fee{0};  //!< the wallet's fee ceiling; the bump fee does not count against it
    bool send_max{false};   //!< outputs too small to pay for themselves were left out
};

/**
 * Checks the sweep's fee (the chain's minimum, -4 as for every other send, then the wallet's ceiling), value and
 * weight, in that order, then writes the outputs: each output whose address is
 * in without_amount (in any spelling the address decoder takes) gets remainder / N (N = the number of addresses), the first of them also remainder % N, where the
 * remainder is what is left after the fee, the bump fee and the outputs given with an amount. Any output left dust
 * at dust_rate fails: -6 for a share, -8 for an amount the caller gave. Throws JSON-RPC errors; tx is changed only
 * in its output values, and only partly when a dust check fails. Touches no wallet, so it needs no lock.
 */
void SettleSweepOutputs(CMutableTransaction& tx, const std::set<std::string>& without_amount, const SweepFunds& funds,
                        const CFeeRate& dust_rate);

/**
 * The sweep of "sendall" with its positional params (recipients, conf_target, estimate_mode, fee_rate, options),
 * for a caller that made the wallet catch up with the node first: a wait under the wallet lock, which the sweep
 * holds from gathering the coins to the finish, would stall the validation callbacks it waits for. Throws the
 * command's JSON-RPC errors.
 */
JsonValue SweepSyncedWallet(const std::shared_ptr<CWallet>& wallet, const JsonValue& params);

/** Spends every eligible output of the wallet (or the given ones) to the recipients, without change. */
RPCHelpMan sendall();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_SENDALL_H
