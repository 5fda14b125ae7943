// "importmulti" around the processing of its requests (wallet/rpc/import_request.h): the call is refused as a whole
// before the first import (a locked wallet that must take keys, a request without a valid timestamp), the requests
// are imported one by one under one hold of the wallet mutex, and one rescan covers them all. A request the rescan
// could not fully cover is reported as failed, since payments to it may be missing from the wallet.

#include <wallet/rpc/importmulti.h>

#include <init/option_constants.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <rpc/request.h>
#include <textformat.h>
#include <util/check.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/import_request.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** Whether the requests may go into a locked wallet: each says "watchonly": true, so none should need a private
 *  key written. Read in order up to the first that does not; a "watchonly" of another kind throws the JSON layer's
 *  type error. The key store still refuses any key a request brings while the wallet is locked. */
bool AllRequestsWatchOnly(const JsonValue& requests)
{
    for (const JsonValue& request : requests.MemberValues()) {
        if (!request.HasKey("watchonly") || !request["watchonly"].AsBool()) return false;
    }
    return true;
}

std::string RescanFailedMessage(int64_t timestamp, int64_t block_time)
{
    return textformat::format(
        "Rescan failed for key with creation timestamp %d. There was an error reading a block from time %d, which is "
        "after or within %d seconds of key creation, and could contain transactions pertaining to the key. As a "
        "result, transactions and coins using this key may not appear in the wallet. This error could be caused by "
        "pruning or data corruption (see orrindeld log for details) and could be dealt with by downloading and "
        "rescanning the relevant blocks (see -reindex option and rescanblockchain RPC).",
        timestamp, block_time, TIMESTAMP_WINDOW);
}

} // namespace

RPCHelpMan importmulti()
{
    return RPCHelpMan{
        "importmulti",
        "\nImport addresses/scripts (with private or public keys, redeem script (P2SH)), optionally rescanning the "
        "blockchain from the earliest creation time of the imported scripts. Requires a new wallet backup.\nIf an "
        "address/script is imported without all of the private keys required to spend from that address, it will be "
        "watchonly. The 'watchonly' option must be set to true in this case or a warning will be "
        "returned.\nConversely, if all the private keys are provided and the address/script is spendable, the "
        "watchonly option must be set to false, or a warning will be returned.\n\nNote: This call can take over an "
        "hour to complete if rescan is true, during that time, other rpc calls\nmay report that the imported keys, "
        "addresses or scripts exist but related transactions are still missing.\nThe rescan parameter can be set to "
        "false if the key was never used to create transactions. If it is set to false,\nbut the key was used to "
        "create transactions, rescanblockchain needs to be called with the appropriate block range.\nNote: Use "
        "\"getwalletinfo\" to query the scanning progress.\nNote: This command is only compatible with legacy "
        "wallets. Use \"importdescriptors\" for descriptor wallets.\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Optional::NO, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
                       "Descriptor to import. If using descriptor, do not also provide address/scriptPubKey, "
                       "scripts, or pubkeys"},
                      {"scriptPubKey", RPCArg::Type::STR, RPCArg::Optional::NO,
                       "Type of scriptPubKey (string for script, json for address). Should not be provided if using "
                       "a descriptor",
                       RPCArgOptions{.skip_type_check = false, .oneline_description = {},
                                     .type_str = {"\"<script>\" | { \"address\":\"<address>\" }", "string / json"},
                                     .hidden = false, .also_positional = false}},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::NO,
                       std::string{"Creation time of the key expressed in "} + server_options::UNIX_EPOCH_TIME +
                           ",\nor the string \"now\" to substitute the current synced blockchain time. The "
                           "timestamp of the oldest\nkey will determine how far back blockchain rescans need to "
                           "begin for missing wallet transactions.\n\"now\" can be specified to bypass scanning, for "
                           "keys which are known to never have been used, and\n0 can be specified to scan the entire "
                           "blockchain. Blocks up to 2 hours before the earliest key\ncreation time of all keys being "
                           "imported by the importmulti call will be scanned.",
                       RPCArgOptions{.skip_type_check = false, .oneline_description = {},
                                     .type_str = {"timestamp | \"now\"", "integer / string"}, .hidden = false,
                                     .also_positional = false}},
                      {"redeemscript", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
                       "Allowed only if the scriptPubKey is a P2SH or P2SH-P2WSH address/scriptPubKey"},
                      {"witnessscript", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
                       "Allowed only if the scriptPubKey is a P2SH-P2WSH or P2WSH address/scriptPubKey"},
                      {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
                       "Array of strings giving pubkeys to import. They must occur in P2PKH or P2WPKH scripts. They "
                       "are not required when the private key is also provided (see the \"keys\" argument).",
                       {
                           {"pubKey", RPCArg::Type::STR, RPCArg::Optional::OMITTED, ""},
                       }},
                      {"keys", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
                       "Array of strings giving private keys to import. The corresponding public keys must occur in "
                       "the output or redeemscript.",
                       {
                           {"key", RPCArg::Type::STR, RPCArg::Optional::OMITTED, ""},
                       }},
                      {"range", RPCArg::Type::RANGE, RPCArg::Optional::OMITTED,
                       "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) "
                       "to import"},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether matching outputs should be treated as not incoming payments (also known as "
                       "change)"},
                      {"watchonly", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether matching outputs should be considered watchonly."},
                      {"label", RPCArg::Type::STR, RPCArg::Default{""},
                       "Label to assign to the address, only allowed with internal=false"},
                      {"keypool", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether imported public keys should be added to the keypool for when users request "
                       "new addresses. Only allowed when wallet private keys are disabled"},
                  }},
             },
             RPCArgOptions{.skip_type_check = false, .oneline_description = "requests", .type_str = {},
                           .hidden = false, .also_positional = false}},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Scan the chain and mempool for wallet transactions after all imports."},
             },
             RPCArgOptions{.skip_type_check = false, .oneline_description = "options", .type_str = {},
                           .hidden = false, .also_positional = false}},
        },
        BatchImportResultDoc(),
        RpcExampleCli("importmulti", "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 "
                                     "}, { \"scriptPubKey\": { \"address\": \"<my 2nd address>\" }, \"label\": \"example "
                                     "2\", \"timestamp\": 1455191480 }]'") +
            RpcExampleCli("importmulti", "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 "
                                         "}]' '{ \"rescan\": false}'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();
            RequireLegacySPKM(*wallet, /*also_create=*/true);

            const JsonValue& requests{request.params[0]};
            const JsonValue& options{request.params[1]};
            const bool rescan{!options.IsObject() || !options.HasKey("rescan") || options["rescan"].AsBool()};

            WalletRescanReserver reserver{*wallet};
            if (rescan && !reserver.TryReserve()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            JsonValue reply{JsonValue::Array};
            std::vector<int64_t> timestamps;
            int64_t lowest{0};
            int64_t now{0};
            bool run_scan{false};
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                if (!AllRequestsWatchOnly(requests)) RequireUnlockedWallet(*wallet);
                CHECK_NONFATAL(wallet->chain().findBlock(wallet->GetLastBlockHash(),
                                                         interfaces::FoundBlock().time(lowest).mtpTime(now)));
                // A request without a valid timestamp refuses the whole call, before the first import.
                for (const JsonValue& item : requests.MemberValues()) {
                    timestamps.push_back(ParseImportTimestamp(item, now));
                }
                if (rescan) HoldBestBlockForImport(*wallet, reserver, lowest, timestamps);
                for (size_t i = 0; i < timestamps.size(); ++i) {
                    // Times at or before the epoch would read as "no time known" to the key store.
                    const int64_t timestamp{std::max<int64_t>(timestamps[i], 1)};
                    JsonValue result{ProcessImportRequest(*wallet, requests[i], timestamp)};
                    if (rescan) {
                        if (result["success"].IsTrue()) run_scan = true;
                        lowest = std::min(lowest, timestamp);
                    }
                    reply.AppendElement(std::move(result));
                }
            }
            if (!rescan || !run_scan) return reply;

            CWallet::ScanResult outcome;
            const int64_t scanned{RescanAfterBatchImport(*wallet, reserver, lowest, outcome)};
            if (scanned <= lowest) return reply;
            return FailUnscannedResults(*wallet, reply, timestamps, scanned, outcome, RescanFailedMessage);
        },
    };
}

} // namespace wallet
