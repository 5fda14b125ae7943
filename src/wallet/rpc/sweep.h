// "sweepprivkeys": every coin that a set of outside private keys controls, moved into the wallet with one
// transaction that only those keys sign.

#ifndef ORRINDEL_WALLET_RPC_SWEEP_H
#define ORRINDEL_WALLET_RPC_SWEEP_H

#include <rpc/util.h>
#include <script/script.h>

#include <set>

class CKey;
struct FlatSigningProvider;

namespace wallet {

/**
 * Adds the output scripts key can be paid with to needles, and to provider what signing them needs: for every key
 * its P2PKH and P2PK scripts and the key with its public key; for a compressed key also P2WPKH, P2SH-wrapped P2WPKH
 * (the witness script stored under its id) and the key-path-only P2TR script (its finalised builder stored under
 * the output key) when the tweak succeeds. A key given again replaces its entries; scripts collapse. key must be
 * set (asserted by the public-key computation); a key that does not match its public key is a non-fatal check
 * failure.
 */
void AddSweepKey(const CKey& key, FlatSigningProvider& provider, std::set<CScript>& needles);

/** The sweep itself, for a request that carries the wallet context: the node's command runs it through the wallet
 *  loader. */
RPCHelpMan sweepprivkeys();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_SWEEP_H
