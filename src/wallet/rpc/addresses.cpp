// Handing out new receive and change addresses, the labels of the address book, and the reserve of fresh keys. The
// wallet core does the work; these handlers check the arguments in a fixed order, before any key is used, and turn
// the wallet's refusals into RPC errors.

#include <wallet/rpc/addresses.h>

#include <addresstype.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <textformat.h>
#include <util/check.h>
#include <util/result.h>
#include <wallet/init.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

// Shared by the help of getnewaddress and getrawchangeaddress, so both describe the same set of
// types. It is text only: the argument itself is parsed by AddressTypeParam, and a type added
// there has to be added here by hand.
const std::string ADDRESS_TYPE_HELP{"The address type to use. Options are \"mldsa87\", \"mldsa44\", and \"bech32\". "
                                    "\"segwit\" is accepted as an alias for bech32."};

// Asked once the arguments have been parsed and before a destination is requested, so a wallet
// without keys on the wanted branch gets one plain error. The caller holds the wallet lock across
// this check and the request that follows, so the answer cannot go stale in between.
void RequireAvailableKeys(const CWallet& wallet, bool internal)
{
    // Only the branch is asked about, not the output type. A wallet can pass here and still be
    // refused for the one type requested; that refusal arrives through the result handed to
    // AddressOrThrow.
    if (!wallet.CanHandOutAddresses(internal)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error: This wallet has no available keys");
    }
}

/** The address of a new destination, or -12 with the wallet's own reason (-4 for a label not written, as
 *  setlabel answers it). */
std::string AddressOrThrow(const util::Result<CTxDestination>& dest)
{
    // The two failures are told apart by comparing the untranslated reason with
    // ADDRESS_BOOK_WRITE_ERROR, since the result carries only text. The comparison is exact: a
    // wallet method that adds words around that constant would have its write failure reported as
    // an exhausted key pool.
    if (!dest) {
        const std::string& reason{util::ResultErrorText(dest).untranslated};
        throw MakeJSONRPCError(reason == CWallet::ADDRESS_BOOK_WRITE_ERROR ? JSONRPCErrorCode::WalletError
                                                                           : JSONRPCErrorCode::WalletKeypoolRanOut,
                               reason);
    }
    // Reached only with a value present; dereferencing the result before the test above would be
    // an error.
    return EncodeAddress(*dest);
}

/** The purpose text a listing shows; entries written before purposes were recorded have none. */
std::string PurposeText(const std::optional<AddressPurpose>& purpose)
{
    // For an entry without a purpose the listing still carries the member, with "unknown" as its
    // text, so a client can rely on "purpose" being there.
    return purpose ? PurposeToString(*purpose) : "unknown";
}

/** Whether a top-up that reported failure matters: a manager without private keys cannot always derive (hardened
 *  steps of an imported public descriptor) and only the total free keys speak for it. */
bool AnyActiveManagerHoldsPrivateKeys(const CWallet& wallet)
{
    // One manager with private keys is enough to make a failed top-up count. With no active
    // manager at all the loop does not run and the answer is false, which leaves keypoolrefill to
    // judge by the number of free keys alone.
    for (const ScriptPubKeyMan* manager : wallet.ActiveScriptPubKeyMans()) {
        if (manager->HasPrivateKeys()) return true;
    }
    return false;
}

} // namespace

// The arguments are read first, the label before the type, then key availability is checked, and
// only then is a destination taken. A call with both a bad label and a bad type therefore reports
// the label, and neither mistake uses up a key.
RPCHelpMan getnewaddress()
{
    return RPCHelpMan{
        "getnewaddress",
        "\nReturns a new Vellnor address for receiving payments.\nIf 'label' is specified, it is added to the address "
        "book \nso payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{""},
             "The label name for the address to be linked to. It can also be set to the empty string \"\" to "
             "represent the default label. The label does not need to exist, it will be created if there is no label "
             "by the given name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultHint{"set by -addresstype"}, ADDRESS_TYPE_HELP},
        },
        RPCResult{Kind::String, "address", "The new vellnor address"},
        RpcExampleCli("getnewaddress", "") + RpcExampleCurl("getnewaddress", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // The shared pointer is declared before the lock guard on purpose. Locals are
            // destroyed in reverse order, so the mutex is released before this reference to the
            // wallet is dropped; the other way round, the last reference could destroy the mutex
            // while it is still held.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            const std::string label{LabelFromParam(self.ArgValue<const JsonValue&>("label"))};
            // An omitted address_type arrives as a null pointer, and the wallet's default address
            // type is passed along for that case.
            const OutputType type{
                AddressTypeParam(self.OptionalArg<const std::string*>("address_type"), wallet->m_default_address_type)};
            RequireAvailableKeys(*wallet, /*internal=*/false);
            // The label goes in with the request, so a failure to write it comes back in the same
            // result as a failure to find a key; AddressOrThrow gives each its own error code.
            return AddressOrThrow(wallet->NewReceiveDestination(type, label));
        },
    };
}

// Works as getnewaddress does but on the internal branch, and takes no label.
RPCHelpMan getrawchangeaddress()
{
    return RPCHelpMan{
        "getrawchangeaddress",
        "\nReturns a new Vellnor address, for receiving change.\nThis is for use with raw transactions, NOT normal "
        "use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultHint{"set by -changetype"}, ADDRESS_TYPE_HELP},
        },
        RPCResult{Kind::String, "address", "The address"},
        RpcExampleCli("getrawchangeaddress", "") + RpcExampleCurl("getrawchangeaddress", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            // The default is chosen in two steps: the wallet's change type if one is set,
            // otherwise its address type. With no change type set and an address type of bech32,
            // an omitted argument gives bech32 change.
            const OutputType type{AddressTypeParam(self.OptionalArg<const std::string*>("address_type"),
                                                   wallet->m_default_change_type.value_or(
                                                       wallet->m_default_address_type))};
            // The branch asked about has to match the request below: free receive keys say nothing
            // about change keys, so passing false here would test the wrong pool.
            RequireAvailableKeys(*wallet, /*internal=*/true);
            return AddressOrThrow(wallet->NewChangeDestination(type));
        },
    };
}

// Labels the wallet's own addresses and foreign ones alike. The caller does not choose the
// purpose; it follows from who owns the address.
RPCHelpMan setlabel()
{
    // Built once per call of the factory, with the quotes included, because both the command line
    // and the JSON example need the address as a quoted string.
    const std::string example_address{"\"" + ExampleAddress() + "\""};
    return RPCHelpMan{
        "setlabel",
        "\nSets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The vellnor address to be associated with a label."},
            {"label", RPCArg::Type::STR, RPCArg::Optional::NO, "The label to assign to the address."},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("setlabel", example_address + " \"tabby\"") +
            RpcExampleCurl("setlabel", example_address + ", \"tabby\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            const CTxDestination dest{DecodeAddress(self.ArgValue<const std::string&>("address"))};
            // Text that does not decode gives a destination that is not valid rather than an
            // exception, so this test has to come before the destination is used for the ownership
            // query or as an address book key.
            if (!IsValidDestination(dest)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid Vellnor address");
            }
            const std::string label{LabelFromParam(self.ArgValue<const JsonValue&>("label"))};
            // Any ownership result other than ISMINE_NO counts as the wallet's own and gives
            // RECEIVE; the rest become SEND. The purpose is worked out anew on each call and is
            // what the purpose filter of listlabels and the output of getaddressesbylabel later
            // refer to.
            const AddressPurpose purpose{wallet->DestinationOwnership(dest) != ISMINE_NO ? AddressPurpose::RECEIVE
                                                                                         : AddressPurpose::SEND};
            // False means the entry was not stored. The message is the same constant that
            // AddressOrThrow looks for, so a client sees the same code and text whether the label
            // came through setlabel or getnewaddress.
            if (!wallet->StoreAddressBookEntryInTxn(dest, label, purpose, "setlabel")) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, CWallet::ADDRESS_BOOK_WRITE_ERROR);
            }
            return JsonValue{};
        },
    };
}

RPCHelpMan listlabels()
{
    return RPCHelpMan{
        "listlabels",
        "\nReturns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "Address purpose to list labels for ('send','receive'). An empty string is the same as not providing "
             "this argument."},
        },
        RPCResult{Kind::Array, "", "", {{Kind::String, "label", "Label name"}}},
        "\nList all labels\n" + RpcExampleCli("listlabels", "") + "\nList labels that have receiving addresses\n" +
            RpcExampleCli("listlabels", "receive") + "\nList labels that have sending addresses\n" +
            RpcExampleCli("listlabels", "send") + "\nAs a JSON-RPC call\n" + RpcExampleCurl("listlabels", "\"receive\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            std::optional<AddressPurpose> purpose;
            // An omitted argument and an empty string both leave the purpose unset, which asks for
            // the labels of all purposes. Without the test for emptiness, "" would go to the
            // parser as if it were a purpose name.
            if (const std::string* text{self.OptionalArg<const std::string*>("purpose")}; text && !text->empty()) {
                purpose = ParseAddressPurpose(*text);
                if (!purpose) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid 'purpose' argument, must be a known purpose string, typically "
                                           "'send', or 'receive'.");
                }
            }
            JsonValue labels{JsonValue::Array};
            // A wallet without matching labels gives an empty array, not an error, unlike
            // getaddressesbylabel.
            for (const std::string& label : wallet->ListAddrBookLabels(purpose)) labels.AppendElement(label);
            return labels;
        },
    };
}

// Walks the whole address book and picks out the entries with exactly this label, so the cost
// grows with the size of the book and not with the number of matches.
RPCHelpMan getaddressesbylabel()
{
    return RPCHelpMan{
        "getaddressesbylabel",
        "\nReturns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Optional::NO, "The label."},
        },
        RPCResult{Kind::ObjectDynamic,
                  "",
                  "json object with addresses as keys",
                  {
                      {Kind::Object,
                       "address",
                       "json object with information about address",
                       {
                           {Kind::String, "purpose",
                            "Purpose of address (\"send\" for sending address, \"receive\" for receiving address)"},
                       }},
                  }},
        RpcExampleCli("getaddressesbylabel", "\"tabby\"") + RpcExampleCurl("getaddressesbylabel", "\"tabby\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            const std::string label{LabelFromParam(self.ArgValue<const JsonValue&>("label"))};
            JsonValue result{JsonValue::Object};
            std::set<std::string> addresses;
            wallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& entry_label, bool is_change,
                                         const std::optional<AddressPurpose>& purpose) {
                // Change entries are skipped before their label is looked at, so they do not show
                // up under a label they happen to share, such as the empty one. The return ends
                // the visit of this entry only.
                if (is_change || entry_label != label) return;
                std::string address{EncodeAddress(dest)};
                // Distinct destinations have distinct texts: a repeat means a broken address book.
                const bool unique{addresses.insert(address).second};
                // The text becomes a key of the JSON object below, where a second member of the
                // same name would make the reply ambiguous. The check raises an error instead of
                // ending the process.
                CHECK_NONFATAL(unique);
                JsonValue value{JsonValue::Object};
                value.AppendMember("purpose", PurposeText(purpose));
                // The set keeps its own copy of the address, so the string can be moved into the
                // result here.
                result.AppendMember(std::move(address), std::move(value));
            });
            // An unknown label and a label held only by change entries look the same at this
            // point, and both are reported as having no addresses.
            if (result.Size() == 0) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletInvalidLabelName, "No addresses with label " + label);
            }
            return result;
        },
    };
}

RPCHelpMan keypoolrefill()
{
    return RPCHelpMan{
        "keypoolrefill",
        textformat::format("Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
                           "By default, descriptor wallets have 3 active ranged descriptors (\"mldsa87\", \"mldsa\", "
                           "and \"wpkh\"), each with %u entries.\n",
                           DEFAULT_KEYPOOL_SIZE) +
            PassphraseRequiredHelpNote,
        {
            {"newsize", RPCArg::Type::NUM,
             RPCArg::DefaultHint{textformat::format("%u, or as set by -keypool", DEFAULT_KEYPOOL_SIZE)},
             "The new keypool size"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("keypoolrefill", "") + RpcExampleCurl("keypoolrefill", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Applies to legacy wallets only. A descriptor wallet without private keys goes on,
            // since it may still derive addresses from public descriptors; the test after the
            // refill takes that case into account.
            if (wallet->IsLegacy() && wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Error: Private keys are disabled for this wallet");
            }
            std::lock_guard lock{wallet->m_wallet_mutex};
            // Zero stands for an omitted newsize and is passed to RefillKeyPool as it is.
            unsigned int size{0};
            if (const JsonValue* newsize{self.OptionalArg<const JsonValue*>("newsize")}) {
                const int requested{newsize->AsInt<int>()};
                // Tested while the number is still signed: -1 converted to a 32-bit unsigned int
                // would become 4294967295 and ask for that many keys.
                if (requested < 0) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, expected valid size.");
                }
                size = static_cast<unsigned int>(requested);
            }
            // Comes after the size check, so a bad size is reported even when the wallet is
            // locked, and before the refill, which may need private keys to derive or store new
            // ones.
            RequireUnlockedWallet(*wallet);
            // A manager with private keys that could not top up failed to derive or to write its keys: the free
            // keys the others hold do not make up for that.
            const LackOfSpaceWatch full{wallet->GetWalletDatabase()};
            // The watch on the database has to exist before this call, so that a lack of space met
            // during the refill can be told from other failures. The result is not final by
            // itself; the next test weighs it.
            const bool topped_up{wallet->RefillKeyPool(size)};
            // For size 100, a failed top-up is an error if some active manager has private keys,
            // even with 3000 keys free. Without private keys it passes as long as 100 or more are
            // free. A top-up that reported success still fails with 99 free. For size 0 the count
            // can never be too small, because it is compared with an unsigned zero, so only the
            // first half decides.
            if ((!topped_up && AnyActiveManagerHoldsPrivateKeys(*wallet)) || wallet->ActiveKeyPoolSize() < size) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       full.Seen() ? "Error refreshing keypool. The wallet file could not be written "
                                                     "(is the disk full?)"
                                                   : "Error refreshing keypool.");
            }
            return JsonValue{};
        },
    };
}

// For the legacy key manager only; keypoolrefill adds keys to a pool, while this replaces the
// pool.
RPCHelpMan newkeypool()
{
    return RPCHelpMan{
        "newkeypool",
        "\nEntirely clears and refills the keypool.\nWARNING: On non-HD wallets, this will require a new backup "
        "immediately, to include the new keys.\nWhen restoring a backup of an HD wallet created before the newkeypool "
        "command is run, funds received to\nnew addresses may not appear automatically. They have not been lost, but "
        "the wallet may not find them.\nThis can be fixed by running the newkeypool command on the backup and then "
        "rescanning, so the wallet\nre-generates the required keys." +
            PassphraseRequiredHelpNote,
        {},
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("newkeypool", "") + RpcExampleCurl("newkeypool", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            // Asks for the manager to be created if the wallet has none yet, so the reference is
            // usable below without a further test. It belongs to the wallet, which the shared
            // pointer above keeps alive for the length of the call.
            LegacyScriptPubKeyMan& manager{RequireLegacySPKM(*wallet, /*also_create=*/true)};
            manager.NewKeyPool();
            return JsonValue{};
        },
    };
}

} // namespace wallet
