// The commands over the wallet's unspent outputs: listing them, and locking them against coin selection. Each
// factory returns its command's description.

#ifndef ORRINDEL_WALLET_RPC_UNSPENT_H
#define ORRINDEL_WALLET_RPC_UNSPENT_H

#include <addresstype.h>
#include <json/json_value.h>
#include <rpc/util.h>

#include <set>

namespace wallet {

class CWallet;
class CoinControlOptions;
struct CoinFilter;

/** How ListUnspentEntries holds each entry: as its JSON text (JsonValue::PreRendered, read back into a tree only
 *  where a caller reads its members), or as a tree from the start. Both write the same bytes. */
enum class UnspentEntryForm { Text, Tree };

/**
 * The entries of "listunspent": the wallet's outputs listed under the options and the filter (only spendable is
 * cleared), those not paid to one of the destinations dropped unless the set is empty, each rendered as its
 * object. Unconfirmed outputs ask the node for their mempool ancestry. Wallet lock held. An entry whose strings
 * would not read back from JSON text unchanged (a label that is no valid UTF-8) is a tree in either form.
 */
JsonValue ListUnspentEntries(const CWallet& wallet, const CoinControlOptions& options, const CoinFilter& filter,
                             const std::set<CTxDestination>& destinations,
                             UnspentEntryForm form = UnspentEntryForm::Text);

RPCHelpMan listunspent();
RPCHelpMan lockunspent();
RPCHelpMan listlockunspent();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_UNSPENT_H
