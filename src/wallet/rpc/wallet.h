// The wallet's JSON-RPC commands as one ordered table, which the wallet loader registers with the node's RPC server.

#ifndef ORRINDEL_WALLET_RPC_WALLET_H
#define ORRINDEL_WALLET_RPC_WALLET_H

#include <span>

class CRPCCommand;

namespace wallet {

/**
 * Every wallet command, in its fixed registration order. Built once on the first call (thread-safe), read-only
 * afterwards and alive until the program exits, so callers may keep pointers to the entries. Each entry's handler
 * expects a pointer to the wallet context in the request's context (std::any holding WalletContext*), which the
 * loader's wrapper puts there.
 */
std::span<const CRPCCommand> WalletRpcCommandTable();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_WALLET_H
