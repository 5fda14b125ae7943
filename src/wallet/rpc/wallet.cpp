// The wallet's command table. Commands are added in their fixed places; a commented row is a command this build
// does not have yet, kept so that the order stays visible.

#include <wallet/rpc/wallet.h>

#include <rpc/server.h>
#include <wallet/rpc/address_info.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/bumpfee.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/dump.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/fee_rate.h>
#include <wallet/rpc/flags.h>
#include <wallet/rpc/hdkeys.h>
#include <wallet/rpc/importmulti.h>
#include <wallet/rpc/migrate.h>
#include <wallet/rpc/multisig.h>
#include <wallet/rpc/psbt.h>
#include <wallet/rpc/received.h>
#include <wallet/rpc/sendall.h>
#include <wallet/rpc/sinceblock.h>
#include <wallet/rpc/signer.h>
#include <wallet/rpc/signmessage.h>
#include <wallet/rpc/simulate.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/sweep.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/unspent.h>
#include <wallet/rpc/wallet_info.h>
#include <wallet/rpc/wallets.h>

#include <iterator>

namespace wallet {

// Each row pairs a help category with the address of a command's factory function, such as
// listunspent from unspent.h, so a new command needs its header included above as well as a row
// here. The rows are not strictly alphabetical: psbtbumpfee follows bumpfee, and sendall comes
// after simulaterawtransaction, so sorting them would change the order. fundrawtransaction is the
// one row listed under "rawtransactions" instead of "wallet". Being local to the function, the
// array is set up when first asked for, not during program start-up, when the order between source
// files is not fixed.
std::span<const CRPCCommand> WalletRpcCommandTable()
{
    // Built on the first call (the language makes that thread-safe) and never changed: callers keep pointers.
    static const CRPCCommand commands[]{
        {"rawtransactions", &fundrawtransaction},
        {"wallet", &abandontransaction},
        {"wallet", &abortrescan},
        {"wallet", &addmultisigaddress},
        {"wallet", &backupwallet},
        {"wallet", &bumpfee},
        {"wallet", &psbtbumpfee},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &restorewallet},
        {"wallet", &dumpprivkey},
        {"wallet", &dumpmasterprivkey},
        {"wallet", &dumpwallet},
        {"wallet", &encryptwallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getbalance},
        {"wallet", &gethdkeys},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getreceivedbyaddress},
        {"wallet", &getreceivedbylabel},
        {"wallet", &gettransaction},
        {"wallet", &getunconfirmedbalance},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &importaddress},
        {"wallet", &importdescriptors},
        {"wallet", &importmulti},
        {"wallet", &importprivkey},
        {"wallet", &importprunedfunds},
        {"wallet", &importpubkey},
        {"wallet", &importwallet},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listdescriptors},
        {"wallet", &listlabels},
        {"wallet", &listlockunspent},
        {"wallet", &listreceivedbyaddress},
        {"wallet", &listreceivedbylabel},
        {"wallet", &listsinceblock},
        {"wallet", &listtransactions},
        {"wallet", &listunspent},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &lockunspent},
        {"wallet", &migratewallet},
        {"wallet", &newkeypool},
        {"wallet", &removeprunedfunds},
        {"wallet", &rescanblockchain},
        {"wallet", &send},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &sethdseed},
        {"wallet", &setlabel},
        {"wallet", &setfeerate},
        {"wallet", &settxfee},
        {"wallet", &setwalletflag},
        {"wallet", &signmessage},
        {"wallet", &signrawtransactionwithwallet},
        {"wallet", &simulaterawtransaction},
        {"wallet", &sendall},
        {"wallet", &unloadwallet},
        {"wallet", &upgradewallet},
        {"wallet", &walletcreatefundedpsbt},
        {"wallet", &walletdisplayaddress},
        {"wallet", &walletlock},
        {"wallet", &walletpassphrase},
        {"wallet", &walletpassphrasechange},
        {"wallet", &walletprocesspsbt},
    };
    // The span does not own the rows; it only points at the static array, so it stays valid after
    // the return and every call gives the same rows. Were the array an ordinary local, the span
    // would point at destroyed objects. The array's length comes from its initializer and
    // std::size reads it, so adding or removing a row needs no count changed. The rows are const,
    // and callers can read them but not replace them. They last until static objects are destroyed
    // at program exit.
    return {commands, std::size(commands)};
}

} // namespace wallet
