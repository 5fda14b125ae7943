// The legacy wallet's keys as text: "dumpwallet" writes every private key and redeem script of the legacy key store
// to a new file on the server, "importwallet" reads such a file back into a legacy wallet and rescans, and
// "dumpprivkey" and "dumpmasterprivkey" reveal one key. Descriptor wallets are refused by all four.

#ifndef ORRINDEL_WALLET_RPC_DUMP_H
#define ORRINDEL_WALLET_RPC_DUMP_H

#include <rpc/util.h>

#include <string>
#include <string_view>

namespace wallet {

RPCHelpMan dumpwallet();
RPCHelpMan importwallet();
RPCHelpMan dumpprivkey();
RPCHelpMan dumpmasterprivkey();

/** A label as one space-free field of a dump line: bytes 0x00 to 0x20, "%" and 0x80 to 0xFF become "%" and two
 *  lower-case hex digits; every other byte stays. PercentDecode (common/url.h) reads it back: it decodes only "%"
 *  with two hex digits and passes any other byte through. */
std::string EscapeDumpLabel(std::string_view label);

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_DUMP_H
