// The received-amount listings: what the wallet has received per address-book address ("listreceivedbyaddress")
// and per label ("listreceivedbylabel"). Both come from one walk over the wallet's transactions that adds up the
// owned outputs per destination and then reports them through the address book. Nothing here changes the wallet.

#ifndef ORRINDEL_WALLET_RPC_RECEIVED_H
#define ORRINDEL_WALLET_RPC_RECEIVED_H

#include <rpc/util.h>

class JsonValue;

namespace wallet {

class CWallet;

/**
 * The result array of both listings for the request's positional parameters: minconf (params[0], default 1, any
 * value), include_empty (params[1]), include_watchonly (params[2]) and, in the address form only, the address
 * filter (params[3]; -4 "address_filter parameter was invalid" for a text that is no address). Coinbases count
 * only once confirmed, immature ones only with include_immature_coinbase. Change entries of the address book are
 * never reported; a label is watch-only when any of its reported addresses is. The caller holds the wallet mutex.
 */
JsonValue ListReceived(const CWallet& wallet, const JsonValue& params, bool by_label, bool include_immature_coinbase);

RPCHelpMan listreceivedbyaddress();
RPCHelpMan listreceivedbylabel();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_RECEIVED_H
