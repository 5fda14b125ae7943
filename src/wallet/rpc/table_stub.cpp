// Stand-in until the command table lands.
#include <wallet/rpc/wallet.h>

#include <rpc/server.h>

namespace wallet {
std::span<const CRPCCommand> WalletRpcCommandTable() { return {}; }
} // namespace wallet
