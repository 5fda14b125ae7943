// "backupwallet" and "restorewallet". The database backends make the copy and the wallet core restores and loads;
// these handlers refuse wallet-restricted callers, keep a backup from landing on a loaded wallet's own database
// file, and turn the outcome into a reply.
//
// "importdescriptors" and "listdescriptors": the key-manager registry stores and activates descriptors; the import
// checks a whole call before it changes the wallet (every request's timestamp and member kinds, then per request
// every descriptor before the first is imported) and rescans once for all requests. "importprunedfunds" and
// "removeprunedfunds" add or drop one transaction without a rescan, for wallets on pruned nodes.
//
// "importprivkey", "importpubkey" and "importaddress" add one key or script to a legacy wallet (importaddress also
// to a watch-only descriptor wallet, as a one-item descriptor import) and rescan from the chain's start.

#include <wallet/rpc/backup.h>

#include <codex32.h>
#include <core_io.h>
#include <crypto/cleanse.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <json/json_value.h>
#include <merkleblock.h>
#include <outputtype.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <textformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/loaded_wallets.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

/** True when dest names a file of a loaded wallet's database: copying onto it would overwrite a live wallet. */
bool IsLoadedDatabaseFile(WalletContext& context, const fs::path& dest)
{
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined reads as absent. A
    // destination that names nothing yet cannot be the file of an open database, and the loop over
    // the wallets is skipped for it.
    if (!fs::exists(dest, ec)) return false;
    // The search covers the files of the other loaded wallets too, not just the one being backed
    // up: a copy of wallet A onto the file of wallet B would destroy B.
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
        for (const fs::path& file : wallet->GetWalletDatabase().FilePaths()) {
            std::error_code same_ec;
            // fs::equivalent compares the identity of the files, not the spelling of the paths, so
            // a relative path or a symbolic link to a wallet file is recognised as well. A
            // comparison that fails counts as "not the same" and the search goes on.
            if (fs::equivalent(dest, file, same_ec)) return true;
        }
    }
    return false;
}

//! The answer to a failed backup: a refusal says no more, a failed copy says why.
std::string BackupFailureText(const BackupFailure& failure)
{
    // The lack of space is asked for first because it is one particular system error with a text
    // of its own; under the general branch below it would show only the system's message.
    if (IsLackOfSpace(failure.error)) {
        return textformat::format("Error: Wallet backup failed! The copy could not be written beside %s (is the disk "
                                  "full?)",
                                  failure.destination);
    }
    // A non-zero code comes from the system and is put into words by system_category. Zero means
    // the failure has no system cause to tell, which leaves the bare text at the end.
    if (failure.error != 0) {
        return textformat::format("Error: Wallet backup failed! %s: %s", failure.destination,
                                  std::system_category().message(failure.error));
    }
    return "Error: Wallet backup failed!";
}

} // namespace

// The handler's steps have a fixed order: refuse the caller, find the wallet, wait for the chain,
// test the destination, and only then lock the wallet and copy. The destination test walks the
// list of loaded wallets and therefore has to be over before m_wallet_mutex is taken.
RPCHelpMan backupwallet()
{
    return RPCHelpMan{
        "backupwallet",
        "\nSafely copies the current wallet file to the specified destination, which can either be a directory or "
        "a path with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Optional::NO, "The destination directory or file"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("backupwallet", "\"backup.dat\"") + RpcExampleCurl("backupwallet", "\"backup.dat\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            // This runs before the wallet is looked up, so a refused caller gets the same answer
            // whichever wallet the request names.
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The backup holds at least every block a client could have seen.
            wallet->WaitUntilChainSynced();
            WalletContext& context{RequireWalletContext(request.context)};
            const std::string& destination{request.params[0].get_str()};
            // Before the wallet's lock: the list of loaded wallets is locked before a wallet's when one is loaded.
            if (IsLoadedDatabaseFile(context, fs::PathFromString(destination))) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error: Wallet backup failed!");
            }
            // The mutex stays held for the whole copy, so no other thread that takes it can change
            // the wallet while the copy is being made.
            std::lock_guard lock{wallet->m_wallet_mutex};
            // BackupToFile fills this in when it returns false; it is read on that path alone.
            BackupFailure failure;
            if (!wallet->BackupToFile(destination, &failure)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, BackupFailureText(failure));
            }
            return JsonValue{};
        },
    };
}

// RestoreWallet reports through its return value and three out-parameters: status, error and
// warnings. The first two are turned into an exception by ThrowWalletLoadError, while the warnings
// travel in the reply of a restore that worked.
RPCHelpMan restorewallet()
{
    return RPCHelpMan{
        "restorewallet",
        "\nRestores and loads a wallet from backup.\n\nThe rescan is significantly faster if a descriptor wallet is "
        "restored\nand block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTED,
             "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, "
             "false to remove, null to leave unchanged."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "name", "The wallet name if restored successfully."},
                      {Kind::Array,
                       "warnings",
                       /*optional=*/true,
                       "Warning messages, if any, related to restoring and loading the wallet.",
                       {{Kind::String, "", ""}}},
                  }},
        RpcExampleCli("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            RpcExampleCurl("restorewallet", "\"testwallet\", \"home\\\\backups\\\\backup-file.bak\"") +
            RpcExampleCliNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                 {"backup_file", "home\\backups\\backup-file.bak"},
                                                 {"load_on_startup", true}}) +
            RpcExampleCurlNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                  {"backup_file", "home\\backups\\backup-file.bak"},
                                                  {"load_on_startup", true}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            WalletContext& context{RequireWalletContext(request.context)};
            const fs::path backup_file{fs::PathFromString(request.params[1].get_str())};
            const std::string& wallet_name{request.params[0].get_str()};
            // The optional keeps three answers apart: true adds the wallet to the startup list,
            // false removes it, and an omitted or null argument leaves the list as it is. A plain
            // bool would turn the last into a removal.
            const std::optional<bool> load_on_start{self.OptionalArg<std::optional<bool>>("load_on_startup")};

            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{
                RestoreWallet(context, backup_file, wallet_name, load_on_start, status, error, warnings)};
            // This has to stand before the reply is built, because the lines below dereference the
            // wallet pointer and a failed restore has no wallet to give.
            ThrowWalletLoadError(wallet, status, error);

            JsonValue result{JsonValue::Object};
            // The name is read back from the wallet that was loaded, not echoed from the argument.
            result.AppendMember("name", wallet->GetName());
            PushWarningsField(warnings, result);
            return result;
        },
    };
}

// --- Descriptor import -------------------------------------------------------------------------------------------

int64_t ParseImportTimestamp(const JsonValue& request, int64_t now)
{
    // The value is returned as given, without a lower bound; importdescriptors raises anything
    // below 1 to 1 when it imports. With now at 1700000000, "now" gives 1700000000 and 0 gives 0.
    // A missing member is thrown as an error of the whole call, since this runs before
    // ProcessDescriptorImport starts collecting errors per request.
    if (!request.HasKey("timestamp")) {
        throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Missing required timestamp field for key");
    }
    const JsonValue& timestamp{request["timestamp"]};
    if (timestamp.IsNumber()) return timestamp.AsInt<int64_t>();
    // Just the exact lower-case word is accepted. A number written as a string, such as
    // "1455191478", falls through to the type error below.
    if (timestamp.IsString() && timestamp.get_str() == "now") return now;
    throw MakeJSONRPCError(JSONRPCErrorCode::TypeError,
                           textformat::format("Expected number or \"now\" timestamp value for key. got type %s",
                                              JsonValueKindName(timestamp.GetKind())));
}

namespace {

/**
 * Raises the JSON layer's error for every member the import reads with a typed accessor and that has the wrong
 * kind, as the import itself would, but before any request is imported: a call refused halfway would leave the
 * earlier requests imported and unscanned.
 */
void CheckRequestMemberKinds(const JsonValue& request)
{
    // A missing "desc" passes here on purpose of the split between the two kinds of error:
    // ImportDescriptorRequest refuses it later in that request's own result, and the other
    // requests still go ahead.
    if (request.HasKey("desc")) request["desc"].RequireKind(JsonValue::String);
    if (request.HasKey("active")) request["active"].RequireKind(JsonValue::Bool);
    if (request.HasKey("internal")) request["internal"].RequireKind(JsonValue::Bool);
    // A null label is let through, because the import hands this member to LabelFromParam and not
    // straight to a string accessor.
    if (request.HasKey("label") && !request["label"].IsNull()) request["label"].RequireKind(JsonValue::String);
    // The value is thrown away; the accessor is called for the error it raises when the member is
    // not a fitting integer.
    if (request.HasKey("next_index")) (void)request["next_index"].AsInt<int64_t>();
    if (request.HasKey("range")) {
        const JsonValue& range{request["range"]};
        // Other shapes are the range parser's own -8 errors, which stay with their request.
        if (range.IsNumber()) (void)range.AsInt<int64_t>();
        // Both ends of a pair such as [0,100] are read, so a pair like [0,"x"] ends the whole call
        // here. An array of one or three elements is left alone, and its error lands in the result
        // of its own request.
        if (range.IsArray() && range.Size() == 2) {
            (void)range[0].AsInt<int64_t>();
            (void)range[1].AsInt<int64_t>();
        }
    }
}

/** The master keys of one call. Their secrets are wiped by CKey; the chain codes, which with a public key give
 *  every unhardened child's secret away, are wiped here, on every path out of the command. */
struct MasterKeyList {
    // The vector is open to MasterKeysFromSeeds, which fills it, and to importdescriptors, which
    // passes it on by reference. It must not grow past its reserved capacity: a reallocation moves
    // the elements, and the destructor reaches only those in the final storage.
    std::vector<ExtPrivKey> keys;
    // The deleted copy constructor below suppresses the implicit default constructor, so it has to
    // be asked for.
    MasterKeyList() = default;
    // With copying ruled out, passing the list by value does not compile, and the chain codes stay
    // in one list with one destructor to wipe them.
    MasterKeyList(const MasterKeyList&) = delete;
    MasterKeyList& operator=(const MasterKeyList&) = delete;
    ~MasterKeyList()
    {
        // The destructor also runs when an exception leaves the handler, for instance when the
        // third seed is malformed after two have been stored.
        for (ExtPrivKey& key : keys) CleanseMemory(key.m_chain_code.data(), key.m_chain_code.size());
    }
};

/** Appends the master key of each "seeds" element, in order; every failure ends the command. */
void MasterKeysFromSeeds(const JsonValue& seeds, MasterKeyList& out)
{
    std::vector<ExtPrivKey>& master_keys{out.keys};
    // An omitted "seeds" argument leaves the list empty; the descriptors then have to bring
    // whatever private keys they need in their own text.
    if (seeds.IsNull()) return;
    // No reallocation may leave a copy of a chain code behind.
    master_keys.reserve(seeds.AsArray().Size());
    // Each element is itself a list of strings that together give one seed: either the secret
    // share alone, or several shares from which the secret is recovered. Three elements therefore
    // make three master keys, in the order given.
    for (const JsonValue& element : seeds.AsArray().MemberValues()) {
        std::vector<Codex32Share> shares;
        for (const JsonValue& text : element.AsArray().MemberValues()) {
            if (!text.IsString()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "codex32 shares must be strings");
            }
            // Parsing does not throw. A malformed share comes back as an invalid object that
            // carries its error, which is why IsValid is asked before the share is kept.
            Codex32Share share{Codex32ParseShare(text.get_str())};
            if (!share.IsValid()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "Invalid codex32 share: " + Codex32ErrorText(share.Error()));
            }
            shares.push_back(std::move(share));
        }
        Codex32Share secret;
        // One share cannot be combined with anything, so it must be the secret itself, marked by
        // index 's'. Every other count goes to the recovery below, whose result is tested for
        // validity before its payload is read.
        if (shares.size() == 1) {
            if (shares[0].ShareIndex() != 's') {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "Invalid codex32: single share must be the S share");
            }
            // The share is moved out and shares[0] is not read again; the vector goes out of scope
            // at the end of this pass.
            secret = std::move(shares[0]);
        } else {
            // Recovery asks for the share at index 's', the same index that a single share must
            // have, so both branches leave the same kind of object in secret.
            secret = Codex32RecoverSecret(shares, 's');
            if (!secret.IsValid()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "Failed to derive codex32 seed: " + Codex32ErrorText(secret.Error()));
            }
        }
        const Codex32Symbols seed{secret.Payload()};
        // The key is made in place inside the list and then filled, so no temporary object outside
        // the list ever holds its chain code. The capacity reserved above, one slot for each
        // element, keeps this from reallocating.
        master_keys.emplace_back().SetFromSeed(seed);
    }
}

/** Steps a request's descriptors need before any of them is stored. */
struct CheckedDescriptor {
    // It already holds the range, next index and timestamp in their stored form, so the store loop
    // makes no further decision about them.
    WalletDescriptor descriptor;
    // Taken from the request's "internal" member, or from the position in a two-way multipath
    // descriptor; it says on which side an active descriptor is registered.
    bool internal{false};
};

/** The request's checks and its imports; a refusal is thrown as a JSON-RPC error object. */
void ImportDescriptorRequest(CWallet& wallet, const JsonValue& request, int64_t timestamp,
                             const std::vector<ExtPrivKey>& master_keys, JsonValue& warnings)
{
    // The function has two halves. Down to the end of the loop that fills checked, nothing in the
    // wallet changes and a refusal may simply be thrown. After that comes the storing, where a
    // failure must first pass through the rollback. A new check belongs in the first half.
    if (!request.HasKey("desc")) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Descriptor not found.");
    }
    const std::string& text{request["desc"].get_str()};
    // An absent member counts as false, which is not without effect: a descriptor stored as
    // inactive is also deactivated further down.
    const bool active{request.HasKey("active") && request["active"].AsBool()};
    const std::string label{LabelFromParam(request["label"])};
    // Presence counts here, not content. A request with "label": "" is treated as labelled, and a
    // ranged descriptor that carries it is refused below.
    const bool has_label{request.HasKey("label")};

    // The provider is given the master keys of the call's seeds before parsing, and the parser
    // receives the same object. The later tests on keys.keys therefore look at the private keys
    // known for this request, not merely at its text.
    FlatSigningProvider keys;
    for (const ExtPrivKey& master_key : master_keys) keys.AddExtPrivKey(master_key);
    std::string error;
    // The checksum is demanded, so a descriptor typed without its "#..." ending is refused. One
    // text can give several descriptors: a multipath step such as <0;1> gives two. An empty vector
    // is the sign of failure, with the reason in error.
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptors(text, keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, error);

    // Empty means that the request did not say, which lets a multipath descriptor be told apart
    // from one that was given "internal": false.
    std::optional<bool> desc_internal;
    if (request.HasKey("internal")) {
        // In a multipath descriptor the position decides which part is internal, so a flag for the
        // whole request would contradict it. Even an explicit false is refused.
        if (parsed.size() > 1) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                   "Cannot have multipath descriptor while also specifying 'internal'");
        }
        desc_internal = request["internal"].AsBool();
    }

    // The descriptors of one multipath text differ only in the chosen path step, so the first one
    // answers for all of them whether they are ranged.
    const bool ranged{parsed[0]->IsRange()};
    // These starting values describe an un-ranged descriptor: the half-open range [0, 1), which
    // holds the single index 0, with 0 as the next index.
    int64_t range_start{0};
    int64_t range_end{1};
    int64_t next_index{0};
    if (!ranged && request.HasKey("range")) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                               "Range should not be specified for an un-ranged descriptor");
    }
    if (ranged) {
        if (request.HasKey("range")) {
            // The parser returns an inclusive pair, while range_end is exclusive from here on.
            const auto [begin, end]{ParseDescriptorRangeParam(request["range"])};
            // The stored end is exclusive and signed 32-bit: the last index cannot be part of a range.
            if (end >= std::numeric_limits<int32_t>::max()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "End of range is too high");
            }
            range_start = begin;
            // A range of [0,100] becomes 0 and 101, which is 101 scripts. The highest end that
            // passes the test above is 2147483646; it is stored as 2147483647 and still fits in 32
            // bits.
            range_end = end + 1;
        } else {
            warnings.AppendElement("Range not given, using default keypool range");
            range_start = 0;
            // A keypool size of 1000 gives the range [0, 1000), indexes 0 to 999. The lower bound
            // of 1 matters for a keypool size of 0, which would otherwise give an empty range in
            // which no next_index could lie.
            range_end = std::clamp<int64_t>(wallet.m_keypool_size, 1, std::numeric_limits<int32_t>::max());
        }
        // Without a "next_index" member, addresses are handed out from the start of the range, so
        // a range of [50,60] starts at 50 and not at 0.
        next_index = range_start;
        if (request.HasKey("next_index")) {
            next_index = request["next_index"].AsInt<int64_t>();
            // The test uses the exclusive end: with a range of [0,100], 100 is accepted and 101 is
            // refused. For an un-ranged descriptor the member is not read at all, and the index
            // stays 0.
            if (next_index < range_start || next_index >= range_end) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "next_index is out of range");
            }
        }
    }
    // An active descriptor is the source of new addresses and has to yield a new script for each
    // index, which a descriptor with one fixed script cannot do.
    if (active && !ranged) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Active descriptors must be ranged");
    }
    // This comes ahead of the test for ranged descriptors, so a descriptor that is both multipath
    // and ranged gets the multipath message.
    if (parsed.size() > 1 && has_label) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Multipath descriptors should not have a label");
    }
    if (ranged && has_label) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Ranged descriptors should not have a label");
    }
    // A label marks an address given out to receive payments, and an internal descriptor stands
    // for change. By this point a multipath descriptor with a label has been refused, so
    // desc_internal alone tells the side.
    if (desc_internal.value_or(false) && has_label) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Internal addresses should not have a label");
    }
    // A combo descriptor gives several kinds of output for one key, whereas a descriptor is
    // activated below for one output type.
    if (active && !parsed[0]->IsSingleType()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Combo descriptors cannot be set to active");
    }
    const bool private_keys_disabled{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    // One private key in the provider is enough for the refusal, even if the rest of the
    // descriptor is public. The opposite case, a wallet that does want private keys, is handled
    // inside the loop because it depends on the expanded scripts.
    if (private_keys_disabled && !keys.keys.empty()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                               "Cannot import private keys to a wallet with private keys disabled");
    }

    // Every descriptor of a multipath request passes before the first is stored: the reply of a refused request
    // must not hide a descriptor that was imported anyway.
    std::vector<CheckedDescriptor> checked;
    checked.reserve(parsed.size());
    // Each pass tests one descriptor and moves it into checked. Nothing is written to the wallet
    // here, so a throw from the second descriptor leaves no trace of the first.
    for (size_t j = 0; j < parsed.size(); ++j) {
        bool internal{desc_internal.value_or(false)};
        // For a step of <0;1>, the first descriptor (j is 0) becomes the receiving side and the
        // second (j is 1) the change side. Three or more alternatives have no such convention and
        // are all imported as external.
        if (parsed.size() == 2) {
            internal = j == 1;
        } else if (parsed.size() > 2) {
            // The "internal" member was refused for every multipath descriptor above, so the flag
            // can only be false here; the check keeps that assumption from being broken unnoticed.
            CHECK_NONFATAL(!internal);
        }
        const Descriptor& desc{*parsed[j]};
        FlatSigningProvider expanded;
        std::vector<CScript> scripts;
        // Index 0 serves as the trial for the whole range, even when the range starts higher. A
        // hardened step cannot be derived from a public key, so such a descriptor without its
        // private key fails here instead of later, when it needs more scripts.
        if (!desc.ExpandScripts(0, keys, scripts, expanded)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                   "Cannot expand descriptor. Probably because of hardened derivations without "
                                   "private keys provided");
        }
        // The private keys for index 0 are added to the same provider that received the public
        // side, so the loop below can compare the two.
        desc.ExpandPrivateKeys(0, keys, expanded);
        // It starts as false when no private key came out at all, since the loop can only turn
        // true into false. Every key that has an origin entry must then have its private key too.
        bool all_keys{!expanded.keys.empty()};
        for (const auto& [key_id, origin] : expanded.origins) {
            CKey key;
            if (!expanded.GetKey(key_id, key)) all_keys = false;
        }
        if (!private_keys_disabled) {
            // Having none of the keys is an error, having some of them only a warning. A 2-of-3
            // multisig descriptor with one private and two public keys is therefore imported, with
            // the warning below in its result.
            if (keys.keys.empty()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Cannot import descriptor without private keys to a wallet with private keys "
                                       "enabled");
            }
            if (!all_keys) {
                warnings.AppendElement("Not all private keys provided. Some wallet functionality may return "
                                       "unexpected errors");
            }
        }
        // This empties parsed[j], so every question put to parsed[0] has to be asked above the
        // loop. The narrowing casts rest on the range checks: the exclusive end is at most
        // 2147483647, and next_index lies below it.
        WalletDescriptor w_desc{std::shared_ptr<Descriptor>{std::move(parsed[j])}, timestamp,
                                static_cast<int32_t>(range_start), static_cast<int32_t>(range_end),
                                static_cast<int32_t>(next_index)};
        // A descriptor that the wallet already has is updated in place rather than added twice.
        // The manager decides whether the new version is compatible, and it is asked here, while a
        // refusal still costs nothing.
        if (const DescriptorScriptPubKeyMan* existing{wallet.FindDescriptorScriptPubKeyMan(w_desc)}) {
            std::string update_error;
            if (!existing->CanUpdateToDescriptor(w_desc, update_error)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, update_error);
            }
        }
        checked.push_back({std::move(w_desc), internal});
    }

    // The request is stored whole or not at all: every descriptor it stands for, with its keys, cache, labels and
    // activation, goes into one database transaction, and a failure part-way takes back what memory took in.
    const auto external_before{wallet.m_external_spk_managers};
    // Plain auto makes these full copies, not references, so the live maps can change during the
    // storing and be assigned back afterwards. Aborting the database transaction undoes only the
    // file; memory needs these copies.
    const auto internal_before{wallet.m_internal_spk_managers};
    const auto address_book_before{wallet.m_address_book};
    // For managers the ids are enough: whatever has an id outside this set after a failure was
    // registered by this request and has to go.
    std::set<uint256> ids_before;
    for (const auto& [id, manager] : wallet.m_spk_managers) ids_before.insert(id);
    // A manager the request updates (a wider range, keys added) goes back to what the file still holds.
    std::map<DescriptorScriptPubKeyMan*, DescriptorManagerState> updated_before;
    // This loop must finish before the first descriptor is stored, while the managers still match
    // the file. The same manager can be found for two items of one request, and its state is saved
    // once.
    for (const CheckedDescriptor& item : checked) {
        if (DescriptorScriptPubKeyMan* existing{wallet.FindDescriptorScriptPubKeyMan(item.descriptor)}) {
            if (!updated_before.contains(existing)) updated_before.emplace(existing, existing->SaveState());
        }
    }
    // Warnings about activation are kept apart from those of the checks, because they speak of
    // something that happens only if the transaction commits. They join the reply on the last line
    // of the function.
    JsonValue request_warnings{JsonValue::Array};
    // The watch is created before the first write so that it covers all of them; it is asked at
    // the end to choose between the two error texts.
    const LackOfSpaceWatch full{wallet.GetWalletDatabase()};
    WalletBatch batch{wallet.GetWalletDatabase()};
    // From here on, failures are gathered in stored instead of being thrown, so that each of them
    // reaches the one rollback below. A transaction that could not begin skips the loop and goes
    // there too.
    bool stored{batch.BeginTxn()};
    // The best block an import's scan holds goes into the file with the first request stored.
    if (stored) stored = wallet.StoreScanHold(batch);
    try {
        // The loop stops at the first failure; later descriptors are not tried, since the
        // transaction is lost anyway.
        for (size_t i = 0; stored && i < checked.size(); ++i) {
            CheckedDescriptor& item{checked[i]};
            // The returned pointer belongs to a new manager or to the existing one for this
            // descriptor; null means that the descriptor, or something stored with it, could not
            // be written.
            DescriptorScriptPubKeyMan* manager{
                wallet.ImportWalletDescriptorWithDB(batch, item.descriptor, keys, label, item.internal)};
            if (!manager) {
                stored = false;
                break;
            }
            const uint256 id{manager->ManagerId()};
            // Empty when the descriptor has no single known output type. It then can be neither
            // activated nor deactivated, but its import still counts as a success.
            const std::optional<OutputType> type{item.descriptor.descriptor->ProducedOutputType()};
            if (active) {
                if (type) {
                    wallet.AddActiveScriptPubKeyManWithDb(batch, id, *type, item.internal);
                } else {
                    request_warnings.AppendElement("Unknown output type, cannot set descriptor to active.");
                }
            } else if (type) {
                // A descriptor that was active and is imported again without "active": true loses
                // its place here. Leaving this out would make it impossible to switch a descriptor
                // off by importing it again.
                wallet.DeactivateScriptPubKeyManWithDB(batch, id, *type, item.internal);
            }
        }
    } catch (const std::runtime_error& e) {
        // Swallowing the exception at this point is what lets the rollback run; if it went further
        // up, memory would keep changes that the file does not have.
        wallet.WalletLogPrintf("Storing descriptor '%s' failed: %s\n", text, e.what());
        stored = false;
    }
    if (stored) stored = batch.CommitTxn();
    if (!stored) {
        // Memory is put back in a set order: first the active maps, so that they no longer refer
        // to a manager about to be removed, then the address book, then the new managers are
        // dropped, and last the updated ones get their old state.
        batch.AbortTxn();
        wallet.m_external_spk_managers = external_before;
        wallet.m_internal_spk_managers = internal_before;
        wallet.m_address_book = address_book_before;
        // This has to come after the assignment above, so that whatever reacts to it finds the
        // labels already restored.
        wallet.OnAddressLabelsChanged();
        // A manager registered by a descriptor whose storing failed goes too.
        std::vector<uint256> registered;
        // The ids are collected first and unregistered in a second loop, because removing an entry
        // from the map while walking through it would invalidate the iterator.
        for (const auto& [id, manager] : wallet.m_spk_managers) {
            if (!ids_before.contains(id)) registered.push_back(id);
        }
        for (const uint256& id : registered) wallet.UnregisterScriptPubKeyMan(id);
        // These managers were registered before the request began, so none of them was dropped by
        // the loop above and the pointers are still good. The saved state is moved out, as it is
        // needed only once.
        for (auto& [manager, state] : updated_before) wallet.RestoreDescriptorManager(*manager, std::move(state));
        wallet.NotifyAddressAvailabilityChanged();
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                               full.Seen() ? textformat::format("Could not add descriptor '%s': the wallet file could "
                                                                "not be written (is the disk full?)",
                                                                text)
                                           : textformat::format("Could not add descriptor '%s'", text));
    }
    // Reached only after a successful commit. A request that was rolled back reports the warnings
    // of its checks, but none about an activation.
    for (const JsonValue& warning : request_warnings.MemberValues()) warnings.AppendElement(warning);
}

/** The text that ends a rescan failure, after what the node tells of its blocks. */
std::string RescanFailureCause(interfaces::Chain& chain)
{
    // Each text starts with a space because it is appended to a finished sentence. Pruning is
    // asked about first, so a node that has both pruned blocks and an unfinished background sync
    // gets the advice on pruning.
    if (chain.hasPrunedBlocks()) {
        return " This error could be caused by pruning or data corruption (see orrindeld log for details) and could "
               "be dealt with by downloading and rescanning the relevant blocks (see -reindex option and "
               "rescanblockchain RPC).";
    }
    if (chain.hasAssumedValidChain()) {
        return " This error is likely caused by an in-progress assumeutxo background sync. Check logs or "
               "getchainstates RPC for assumeutxo background sync progress and try again later.";
    }
    return " This error could potentially caused by data corruption. If the issue persists you may want to reindex "
           "(see -reindex option).";
}

} // namespace

// This describes what ProcessDescriptorImport builds for one request, repeated as an array.
// "success" is in every element, while "warnings" and "error" are declared optional and may be
// missing; a change to the members there has to be made here as well.
RPCResult BatchImportResultDoc()
{
    return RPCResult{Kind::Array,
                     "",
                     "Response is an array with the same size as the input that has the execution result",
                     {
                         {Kind::Object,
                          "",
                          "",
                          {
                              {Kind::Bool, "success", ""},
                              {Kind::Array, "warnings", /*optional=*/true, "", {{Kind::String, "", ""}}},
                              {Kind::Object,
                               "error",
                               /*optional=*/true,
                               "",
                               {
                                   {Kind::Elision, "", "JSONRPC error"},
                               }},
                          }},
                     }};
}

// One request gives one result object, and a refusal stays inside it so that the next request can
// go ahead. The caller holds the wallet's mutex, has already checked the timestamp and passes it
// in, because this function does not read that member.
JsonValue ProcessDescriptorImport(CWallet& wallet, const JsonValue& request, int64_t timestamp,
                                  const std::vector<ExtPrivKey>& master_keys)
{
    JsonValue result{JsonValue::Object};
    JsonValue warnings{JsonValue::Array};
    try {
        ImportDescriptorRequest(wallet, request, timestamp, master_keys, warnings);
        result.AppendMember("success", true);
    } catch (const JsonValue& error) {
        result.AppendMember("success", false);
        result.AppendMember("error", error);
    }
    // Warnings are attached on both paths: a request that got the default range and was then
    // refused for another reason still reports the range warning next to its error.
    PushWarningsField(warnings, result);
    return result;
}

// This lets a command that imports a single script use the same path as importdescriptors. The
// request is built in memory with only the members it needs, so the descriptor is neither active
// nor internal. importaddress calls it with the wallet's mutex held.
void ImportSingleDescriptor(CWallet& wallet, const std::string& text, const std::string& label)
{
    JsonValue request{JsonValue::Object};
    // The import demands a checksum, and the callers put the descriptor together from a bare
    // address or script, so it is added here.
    request.AppendMember("desc", AppendDescriptorChecksum(text));
    // An empty label is left out altogether, because the import looks at whether the member is
    // present and not at what it holds.
    if (!label.empty()) request.AppendMember("label", label);
    // The timestamp goes in as an argument, as the request object has no such member. The value 1
    // is the lowest that importdescriptors uses too, and it places no block before the
    // descriptor's creation.
    const JsonValue result{ProcessDescriptorImport(wallet, request, /*timestamp=*/1, /*master_keys=*/{})};
    // The per-request error becomes the error of the command itself. The throw makes a copy, so it
    // outlives the local result.
    if (result.HasKey("error")) throw result["error"];
}

// The work falls into three phases. Reservation and seeds come first, without the wallet's mutex.
// Under the mutex, all requests are checked and then imported one by one. After the mutex is
// released, one rescan covers them all, and results that it could not vouch for are turned into
// failures.
RPCHelpMan importdescriptors()
{
    return RPCHelpMan{
        "importdescriptors",
        "\nImport descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of all "
        "descriptors being imported. Requires a new wallet backup.\nWhen importing descriptors with multipath key "
        "expressions, if the multipath specifier contains exactly two elements, the descriptor produced from the "
        "second elements will be imported as an internal descriptor.\n\nNote: This call can take over an hour to "
        "complete if using an early timestamp; during that time, other rpc calls\nmay report that the imported keys, "
        "addresses or scripts exist but related transactions are still missing.\nThe rescan is significantly faster "
        "if block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Optional::NO, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Optional::NO, "Descriptor to import."},
                      {"active", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Set this descriptor to be the active descriptor for the corresponding output type/externality"},
                      {"range", RPCArg::Type::RANGE, RPCArg::Optional::OMITTED,
                       "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) "
                       "to import"},
                      {"next_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
                       "If a ranged descriptor is set to active, this specifies the next index to generate addresses "
                       "from"},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::NO,
                       "Time from which to start rescanning the blockchain for this descriptor, in UNIX epoch time\n"
                       "Use the string \"now\" to substitute the current synced blockchain time.\n\"now\" can be "
                       "specified to bypass scanning, for outputs which are known to never have been used, and\n0 can "
                       "be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest "
                       "timestamp\nof all descriptors being imported will be scanned as well as the mempool.",
                       RPCArgOptions{.skip_type_check = false, .oneline_description = {},
                                     .type_str = {"timestamp | \"now\"", "integer / string"}, .hidden = false,
                                     .also_positional = false}},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Whether matching outputs should be treated as not incoming payments (e.g. change)"},
                      {"label", RPCArg::Type::STR, RPCArg::Default{""},
                       "Label to assign to the address, only allowed with internal=false. Disabled for ranged "
                       "descriptors"},
                  }},
             }},
            {"seeds", RPCArg::Type::ARR, RPCArg::DefaultHint{"empty array"},
             "BIP32 master seeds for the above descriptors",
             {
                 {"shares", RPCArg::Type::ARR, RPCArg::Optional::OMITTED,
                  "a codex32 (BIP 93) encoded seed, or list of codex32-encoded shares",
                  {
                      {"share 1", RPCArg::Type::STR, RPCArg::Optional::OMITTED, ""},
                  }},
             }},
        },
        BatchImportResultDoc(),
        RpcExampleCli("importdescriptors", "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"active\": "
                                           "true, \"range\": [0,100], \"label\": \"<my bech32 wallet>\" }]'") +
            RpcExampleCli("importdescriptors", "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, "
                                               "\"internal\": true }, { \"desc\": \"<my descriptor 2>\", \"label\": "
                                               "\"example 2\", \"timestamp\": 1455191480 }]'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The value that replaces "now" is taken from the wallet's last processed block, so
            // catching up first keeps it from lying behind the chain.
            wallet->WaitUntilChainSynced();
            if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "importdescriptors is not available for non-descriptor wallets");
            }
            // The passphrase flag keeps the wallet from being locked, encrypted or re-keyed until the rescan ends.
            WalletRescanReserver reserver{*wallet};
            if (!reserver.TryReserve(/*with_passphrase=*/true)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held through the rescan. A relock timer that fires meanwhile does not wait for it (it runs on the
            // HTTP event-loop thread) but locks the wallet once this command is done.
            std::lock_guard relock{wallet->m_relock_mutex};
            // The seeds are decoded before the wallet's mutex is taken and before anything is
            // imported, so a bad share ends the command with the wallet unchanged.
            MasterKeyList master_key_list;
            MasterKeysFromSeeds(request.params[1], master_key_list);
            const std::vector<ExtPrivKey>& master_keys{master_key_list.keys};

            const JsonValue& requests{request.params[0]};
            JsonValue reply{JsonValue::Array};
            // One time for each request, in request order and not yet raised to 1;
            // FailUnscannedResults relies on the index being the same here, in the requests and in
            // the reply.
            std::vector<int64_t> timestamps;
            int64_t lowest{0};
            int64_t now{0};
            bool rescan{false};
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                RequireUnlockedWallet(*wallet);
                // One lookup fills both values from the wallet's last block: its own time becomes
                // the starting point for lowest, and its median time past becomes "now". The check
                // fails if the chain does not know that block, since neither value could then be
                // used.
                CHECK_NONFATAL(wallet->chain().findBlock(wallet->GetLastBlockHash(),
                                                         interfaces::FoundBlock().time(lowest).mtpTime(now)));
                // A call that is refused as a whole is refused before its first import.
                for (const JsonValue& item : requests.MemberValues()) {
                    // These two calls throw past the per-request handling, and so must be done for
                    // every request before the import loop below starts.
                    timestamps.push_back(ParseImportTimestamp(item, now));
                    CheckRequestMemberKinds(item);
                }
                // This has to come before the first import. The best block is held back far enough
                // to cover the coming scan, so that a scan stopped halfway is taken up again by
                // the next load.
                HoldBestBlockForImport(*wallet, reserver, lowest, timestamps);
                for (size_t i = 0; i < timestamps.size(); ++i) {
                    // A timestamp of 0 is imported as 1, the same bound that
                    // HoldBestBlockForImport applies when it works out where the scan will start.
                    const int64_t timestamp{std::max<int64_t>(timestamps[i], 1)};
                    JsonValue result{ProcessDescriptorImport(*wallet, requests[i], timestamp, master_keys)};
                    // Failed requests pull the start down as well, which matches the hold made
                    // above: it was computed from all the timestamps before any outcome was known.
                    lowest = std::min(lowest, timestamp);
                    // One success is enough to need a scan. If every request was refused, the
                    // reply goes back at once without one.
                    if (result["success"].IsTrue()) rescan = true;
                    reply.AppendElement(std::move(result));
                }
                wallet->ForwardKeyManagerSignals();
            }
            // The wallet's mutex has been released by now, while the scan reservation and the
            // relock mutex are still held. The scan can take very long, and other commands need
            // the wallet in the meantime.
            if (!rescan) return reply;

            CWallet::ScanResult outcome;
            const int64_t scanned{RescanAfterBatchImport(*wallet, reserver, lowest, outcome)};
            // The returned time says from where on the chain is known to have been covered. If it
            // is not later than the requested start, nothing was missed and the results stand as
            // they are.
            if (scanned <= lowest) return reply;
            const std::string cause{RescanFailureCause(wallet->chain())};
            // The lambda words the error for one request; FailUnscannedResults decides which
            // requests get it. It captures by reference, which is fine because it is only used
            // during this call.
            return FailUnscannedResults(*wallet, reply, timestamps, scanned, outcome, [&](int64_t timestamp,
                                                                                          int64_t block_time) {
                return textformat::format("Rescan failed for descriptor with timestamp %d. There was an error reading "
                                          "a block from time %d, which is after or within %d seconds of key "
                                          "creation, and could contain transactions pertaining to the desc. As a "
                                          "result, transactions and coins using this desc may not appear in the "
                                          "wallet.",
                                          timestamp, block_time, TIMESTAMP_WINDOW) +
                       cause;
            });
        },
    };
}

// --- Descriptor listing --------------------------------------------------------------------------------------------

namespace {

// The rows are gathered first and turned into JSON later, because the reply is sorted by the
// descriptor's text, which is not known until each manager has rendered it.
struct DescriptorListEntry {
    std::string text;
    int64_t creation_time{0};
    bool active{false};
    // Empty when the wallet gives no side for the manager; the reply then has no "internal" member
    // at all, which is different from false.
    std::optional<bool> internal;
    std::optional<std::pair<int64_t, int64_t>> range; //!< start, exclusive end
    // Filled for every descriptor but shown only together with a range, as an un-ranged descriptor
    // has no next address.
    int64_t next_index{0};
};

} // namespace

// Rendering and collecting happen under one hold of the wallet's mutex, so all the rows describe
// the same state. One manager that cannot be listed ends the whole command; there is no partial
// list.
RPCHelpMan listdescriptors()
{
    return RPCHelpMan{
        "listdescriptors",
        "\nList all descriptors present in a descriptor-enabled wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private descriptors."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "wallet_name", "Name of wallet this operation was performed on"},
                      {Kind::Array,
                       "descriptors",
                       "Array of descriptor objects (sorted by descriptor string representation)",
                       {
                           {Kind::Object,
                            "",
                            "",
                            {
                                {Kind::String, "desc", "Descriptor string representation"},
                                {Kind::Number, "timestamp", "The creation time of the descriptor"},
                                {Kind::Bool, "active", "Whether this descriptor is currently used to generate new "
                                                       "addresses"},
                                {Kind::Bool, "internal", /*optional=*/true,
                                 "True if this descriptor is used to generate change addresses. False if this "
                                 "descriptor is used to generate receiving addresses; defined only for active "
                                 "descriptors"},
                                {Kind::ArrayFixed,
                                 "range",
                                 /*optional=*/true,
                                 "Defined only for ranged descriptors",
                                 {
                                     {Kind::Number, "", "Range start inclusive"},
                                     {Kind::Number, "", "Range end inclusive"},
                                 }},
                                {Kind::Number, "next", /*optional=*/true,
                                 "Same as next_index field. Kept for compatibility reason."},
                                {Kind::Number, "next_index", /*optional=*/true,
                                 "The next index to generate addresses from; defined only for ranged descriptors"},
                            }},
                       }},
                  }},
        RpcExampleCli("listdescriptors", "") + RpcExampleCli("listdescriptors", "true") +
            RpcExampleCurl("listdescriptors", "") + RpcExampleCurl("listdescriptors", "true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "listdescriptors is not available for non-descriptor wallets");
            }
            // An omitted argument is null, for which IsTrue gives false, so private keys appear
            // only when they were asked for outright.
            const bool priv{request.params[0].IsTrue()};
            // Only the private form needs the keys decrypted; the public listing also works while
            // the wallet is locked.
            if (priv) RequireUnlockedWallet(*wallet);

            std::lock_guard lock{wallet->m_wallet_mutex};
            // The active managers are fetched once as a set of pointers, so each row below needs
            // only a membership test.
            const std::set<ScriptPubKeyMan*> active{wallet->ActiveScriptPubKeyMans()};
            std::vector<DescriptorListEntry> entries;
            for (ScriptPubKeyMan* manager : wallet->AllScriptPubKeyMans()) {
                // The wallet is known to be a descriptor wallet here, but the list is typed by the
                // base class, and the descriptor is reachable only through the derived one. A
                // manager of another kind is reported instead of being skipped.
                const auto* desc_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
                if (!desc_manager) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Unexpected ScriptPubKey manager type.");
                }
                // The reference is good only until the next emplace_back, which may move the rows;
                // each pass takes a new one.
                DescriptorListEntry& entry{entries.emplace_back()};
                if (!desc_manager->RenderDescriptor(entry.text, priv)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Can't get descriptor string.");
                }
                // Range, next index and creation time are all read from this one local copy, so
                // they belong together even if the manager changes afterwards.
                const WalletDescriptor w_desc{desc_manager->CopyWalletDescriptor()};
                entry.creation_time = w_desc.creation_time;
                entry.active = active.contains(manager);
                entry.internal = wallet->IsInternalScriptPubKeyMan(manager);
                if (w_desc.descriptor->IsRange()) entry.range = {w_desc.range_start, w_desc.range_end};
                entry.next_index = w_desc.next_index;
            }
            // Byte order: std::string compares its characters as unsigned.
            std::sort(entries.begin(), entries.end(),
                      [](const DescriptorListEntry& a, const DescriptorListEntry& b) { return a.text < b.text; });

            JsonValue descriptors{JsonValue::Array};
            for (const DescriptorListEntry& entry : entries) {
                JsonValue item{JsonValue::Object};
                item.AppendMember("desc", entry.text);
                item.AppendMember("timestamp", static_cast<uint64_t>(entry.creation_time));
                item.AppendMember("active", entry.active);
                if (entry.internal) item.AppendMember("internal", *entry.internal);
                if (entry.range) {
                    JsonValue range{JsonValue::Array};
                    range.AppendElement(entry.range->first);
                    // The stored end is exclusive and the shown one inclusive: a descriptor
                    // imported with [0,100] is stored with 101 and listed again as [0,100]. The
                    // output can therefore be used as the "range" of a new import.
                    range.AppendElement(entry.range->second - 1);
                    item.AppendMember("range", std::move(range));
                    // Both names carry the same value; a change to one has to be made to the
                    // other.
                    item.AppendMember("next", entry.next_index);
                    item.AppendMember("next_index", entry.next_index);
                }
                descriptors.AppendElement(std::move(item));
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("wallet_name", wallet->GetName());
            result.AppendMember("descriptors", std::move(descriptors));
            return result;
        },
    };
}

// --- Pruned funds --------------------------------------------------------------------------------------------------

RPCHelpMan importprunedfunds()
{
    // The proof takes the place of a rescan. It ties the transaction to a block header, the header
    // is looked up in the chain, and the position found in the proof completes the confirmed
    // state. Each step uses the result of the one before it, so the checks cannot be reordered
    // freely.
    return RPCHelpMan{
        "importprunedfunds",
        "\nImports funds without rescan. Corresponding address or script must previously be included in wallet. "
        "Aimed towards pruned wallets. The end-user is responsible to import additional transactions that "
        "subsequently spend the imported outputs or rescan after the point in the blockchain the transaction is "
        "included.\n",
        {
            {"rawtransaction", RPCArg::Type::STR_HEX, RPCArg::Optional::NO,
             "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::STR_HEX, RPCArg::Optional::NO,
             "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{Kind::None, "", ""},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            CMutableTransaction tx;
            // A transaction without inputs starts with a zero count, which the witness format
            // reads as its marker byte; that is why the error text speaks of at least one input.
            if (!DecodeHexTransaction(tx, request.params[0].get_str(), /*try_no_witness=*/false,
                                      /*try_witness=*/true)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                       "TX decode failed. Make sure the tx has at least one input.");
            }
            // The id is computed while tx is still whole, since it is moved into a shared
            // transaction further down.
            const Txid txid{tx.ComputeTxid()};

            const std::vector<unsigned char> proof_bytes{ParseHexParam(request.params[1], "proof")};
            DataStream proof_stream{proof_bytes};
            FilteredBlock proof;
            proof_stream >> proof;
            std::vector<uint256> matched;
            std::vector<uint32_t> positions;
            // The partial tree is hashed up to its root, and that root must equal the one in the
            // header. Until this has passed, the matched ids prove nothing. The call also fills
            // matched and positions, two lists that run in parallel.
            if (proof.txn.ExtractMatchedTxids(matched, positions) != proof.header.hashMerkleRoot) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Something wrong with merkleblock");
            }

            // The mutex is held from the chain lookup to the storing, so the last block against
            // which the proof is tested is still the wallet's last block when the transaction is
            // added.
            std::lock_guard lock{wallet->m_wallet_mutex};
            const uint256 block_id{GetBlockIdentity(proof.header)};
            int32_t height;
            // The block must be an ancestor of the wallet's own last block. Being known to the
            // node is not enough: a block on an abandoned branch is refused. The same lookup
            // supplies the height for the confirmed state.
            if (!wallet->chain().findAncestorWithHash(wallet->GetLastBlockHash(), block_id,
                                                      interfaces::FoundBlock().height(height))) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found in chain");
            }
            // One proof can match several transactions, so the decoded one has to be looked for
            // among them; without this, a valid proof for some other transaction would be
            // accepted.
            const auto match{std::find(matched.begin(), matched.end(), txid.ToUint256())};
            if (match == matched.end()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "Transaction given doesn't exist in proof");
            }
            // If matched holds A and B and positions holds 3 and 7, then B is found at offset 1
            // and gets 7, its place in the block.
            const uint32_t index{positions[static_cast<size_t>(match - matched.begin())]};

            const CTransactionRef tx_ref{MakeTransactionRef(std::move(tx))};
            // Only the outputs are examined. A transaction that merely spends the wallet's coins
            // and pays nothing back to it is refused.
            if (!wallet->TxHasOwnedOutput(*tx_ref)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "No addresses in wallet correspond to included transaction");
            }
            // This has to be asked before AddToWallet, which makes the entry itself. On failure,
            // only a transaction that is new to the wallet is discarded; one that was there before
            // stays.
            const bool known{wallet->mapWallet.contains(txid)};
            // The state is built from the proof and the chain lookup alone, with no block read
            // from disk, which is what makes the command usable once the block has been pruned.
            const TxStateConfirmed state{block_id, height, static_cast<int32_t>(index)};
            if (!wallet->AddToWallet(tx_ref, state, /*update_wtx=*/nullptr, /*flush_on_close=*/true,
                                     /*rescanning_old_block=*/false)) {
                // Not in the file, so not in the wallet either: the next load would not have it.
                if (!known) wallet->DiscardUnstoredTx(txid);
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Failed to add transaction to wallet");
            }
            return JsonValue{};
        },
    };
}

// The transaction is removed by its id alone; neither a proof nor the chain is consulted. The
// wallet's mutex is held over the removal.
RPCHelpMan removeprunedfunds()
{
    return RPCHelpMan{
        "removeprunedfunds",
        "\nDeletes the specified transaction from the wallet. Meant for use with pruned wallets and as a companion to "
        "importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO,
             "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("removeprunedfunds", "\"5d1e04c7a93f6b2e8d0c71a4f9e36b58c2d7e0a1b4f69c3e8a5d2b07c1f4e963\"") +
            "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("removeprunedfunds", "\"5d1e04c7a93f6b2e8d0c71a4f9e36b58c2d7e0a1b4f69c3e8a5d2b07c1f4e963\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            const Txid txid{Txid::FromUint256(ParseHash256Param(request.params[0], "txid"))};
            // RemoveTxs takes a list, here of one id. A failure comes back as a result with its
            // text and is passed on as the command's error.
            const util::Result<void> removed{wallet->RemoveTxs({txid})};
            if (!removed) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, util::ResultErrorText(removed).untranslated);
            }
            return JsonValue{};
        },
    };
}

// --- Single legacy imports ---------------------------------------------------------------------------------------

namespace {

/** An import's rescan that an abort request or the shutdown stopped says nothing about what it did not reach; the
 *  stop is what the caller must hear. The imports stay either way. */
void ThrowIfRescanStopped(const CWallet& wallet, const CWallet::ScanResult& outcome)
{
    // The abort request is asked about first, so a scan that was both aborted and caught by the
    // shutdown is reported as aborted. Both callers run this before they judge how far the scan
    // came; otherwise a deliberate stop would be reported as missing blocks.
    if (wallet.m_abort_rescan) throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Rescan aborted by user.");
    if (outcome.stopped_by_shutdown) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                               outcome.ShutdownMessage(CWallet::ScanResult::Resume::NEXT_LOAD));
    }
}

/** How an import's stop tells of the rest of the scan: a legacy import stores keys and scripts, no descriptor. */
CWallet::ScanResult::Resume ImportResume(const CWallet& wallet)
{
    return wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) ? CWallet::ScanResult::Resume::DESCRIPTOR_IMPORTED
                                                           : CWallet::ScanResult::Resume::NEXT_LOAD;
}

} // namespace

// The single imports use this for their scan, after they have released the wallet's mutex. It
// returns normally only if the chain was covered from start_time on. The causes are tested from
// the particular to the general: a stop, a reorganisation, a failed write, and last any other
// shortfall.
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update_existing)
{
    CWallet::ScanResult outcome;
    const int64_t scanned{wallet.RescanFromTime(start_time, reserver, update_existing, &outcome)};
    ThrowIfRescanStopped(wallet, outcome);
    if (outcome.failure == CWallet::ScanResult::Failure::REORGANIZED) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, outcome.FailureMessage(ImportResume(wallet)));
    }
    // A failed write is reported as an error of the wallet, while the reorganisation above is a
    // miscellaneous one, because the cause lies with the chain.
    if (outcome.failure == CWallet::ScanResult::Failure::NOT_WRITTEN) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, outcome.FailureMessage(ImportResume(wallet)));
    }
    // A complete scan returns a time no later than the one asked for. With a start of 0, a return
    // of 0 passes, while 1600000000 means that what lies before that time was not covered.
    if (scanned > start_time) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                               "Rescan was unable to fully rescan the blockchain. Some transactions may be missing.");
    }
}

void HoldBestBlockForImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time,
                            const std::vector<int64_t>& timestamps)
{
    // The batch's scan starts from its lowest time, a request's time counting as at least 1.
    for (const int64_t timestamp : timestamps) start_time = std::min(start_time, std::max<int64_t>(timestamp, 1));
    // With a last block at 1700000000 and timestamps of 0 and 1650000000, the hold is placed for a
    // scan from 1. The single imports pass a start of 0 and no timestamps, so for them it reaches
    // back to the start of the chain.
    wallet.HoldBestBlockForScanFrom(start_time, reserver);
    // A descriptor import writes the held best block in the transaction of its first record; the other imports
    // write it before theirs, and import nothing when it cannot be written: a scan stopped later could not keep
    // the next load scanning the rest.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return;
    WalletBatch batch{wallet.GetWalletDatabase()};
    // A throw here comes before the caller has added any key or script, which is what makes the
    // words "nothing was imported" true.
    if (!wallet.StoreScanHold(batch)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                               "Error: the wallet file could not be written (is the disk full?); nothing was "
                               "imported.");
    }
}

// This is the scan for a whole batch. Unlike RescanAfterImport it does not throw when blocks could
// not be read, but returns the time reached, so that the caller can fail just the requests
// concerned. A stop by the user or the shutdown is still thrown.
int64_t RescanAfterBatchImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t lowest,
                               CWallet::ScanResult& outcome)
{
    const int64_t scanned{wallet.RescanFromTime(lowest, reserver, /*update_existing=*/true, &outcome)};
    // The imported scripts may be what the wallet's unconfirmed transactions spend or pay: the mempool may take
    // them now. Relaying stays off, since nothing about them changed for the network.
    wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    // The test comes after the resubmission, so the unconfirmed transactions are offered to the
    // mempool even when the scan was stopped early.
    ThrowIfRescanStopped(wallet, outcome);
    return scanned;
}

// A new array of the same length and order is returned and the given reply is left untouched. It
// expects at least one result for each timestamp, at the same index. The wording of a read error
// comes from the caller, since each kind of import names its object differently.
JsonValue FailUnscannedResults(const CWallet& wallet, const JsonValue& reply, const std::vector<int64_t>& timestamps,
                               int64_t scanned, const CWallet::ScanResult& outcome,
                               const std::function<std::string(int64_t, int64_t)>& reading_error)
{
    // A write the disk had no room for is the wallet's failure, not the chain's.
    const JSONRPCErrorCode code{outcome.failure == CWallet::ScanResult::Failure::NOT_WRITTEN
                                    ? JSONRPCErrorCode::WalletError
                                    : JSONRPCErrorCode::MiscError};
    JsonValue rewritten{JsonValue::Array};
    // This undoes the sum behind the returned time, which is the time of the unreadable block plus
    // the window plus one second. With a window of 7200 seconds, a scanned value of 1600007201
    // gives a block time of 1600000000.
    const int64_t block_time{scanned - TIMESTAMP_WINDOW - 1};
    for (size_t i = 0; i < timestamps.size(); ++i) {
        const JsonValue& result{reply[i]};
        // A result is kept if its request needs nothing from before the covered part, or if it had
        // already failed, in which case its first error says more. With scanned at 1500, a request
        // from 2000 keeps its success and one from 1000 is rewritten.
        if (timestamps[i] >= scanned || result.HasKey("error")) {
            rewritten.AppendElement(result);
            continue;
        }
        // The replacement starts from an empty object and holds only "success" and "error"; the
        // earlier result is not carried over.
        JsonValue failed{JsonValue::Object};
        failed.AppendMember("success", false);
        // The scan's own message takes precedence where the outcome has a better explanation than
        // an unreadable block. Otherwise the caller's text is made for this request's timestamp,
        // which is why it is a function and not a fixed string.
        failed.AppendMember("error", MakeJSONRPCError(code, outcome.ReplacesReadingError()
                                                                ? outcome.FailureMessage(ImportResume(wallet))
                                                                : reading_error(timestamps[i], block_time)));
        rewritten.AppendElement(std::move(failed));
    }
    return rewritten;
}

namespace {

/** Whether a single import rescans (its "rescan" argument, true when omitted); when it does, the pruning test, the
 *  reservation, so that no other scan starts before this one, and the hold of the best block below the scan. */
bool ReserveImportRescan(CWallet& wallet, const JsonValue& rescan_arg, WalletRescanReserver& reserver)
{
    // An explicit false returns before the pruning test, so a pruned node can still import as long
    // as it does not ask for a scan. The reserver is then left without a reservation.
    if (!rescan_arg.IsNull() && !rescan_arg.AsBool()) return false;
    // These imports scan from the start of the chain, where a pruned node no longer has its
    // blocks, so the request is refused before anything is added.
    if (wallet.chain().hasPrunedBlocks()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Rescan is disabled when blocks are pruned");
    }
    // The reservation is kept in the caller's object. It outlasts this function and ends when the
    // caller's handler does.
    if (!reserver.TryReserve()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                               "Wallet is currently rescanning. Abort existing rescan or wait.");
    }
    // The reservation has to be in hand first, as it is passed along as the proof that this scan
    // is the one to come.
    HoldBestBlockForImport(wallet, reserver, /*start_time=*/0);
    return true;
}

/** The rescan after a watch import, without the wallet mutex; then the wallet's unconfirmed transactions go to the
 *  mempool again, which may now know what they spend. */
void RescanWatchImport(CWallet& wallet, const WalletRescanReserver& reserver)
{
    // If this throws, the resubmission below does not happen. That differs from the batch import,
    // which resubmits before it reports a stop.
    RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update_existing=*/true);
    wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
}

/** A failed watch-script or key write must not pass for a watched address: the next load would not have it. */
void ThrowIfNotAdded(bool added)
{
    if (!added) throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error adding address to wallet");
}

//! The import stands; only its label is not in the file (nor, then, in memory).
void ThrowIfLabelNotWritten(bool written)
{
    if (!written) throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, CWallet::ADDRESS_BOOK_WRITE_ERROR);
}

const std::string RESCAN_ARG_HELP{"Scan the chain and mempool for wallet transactions."};

} // namespace

// Under the mutex, the labels are written first, then the key, then the witness script of a
// compressed key; the scan follows once the mutex is free. All checks that can refuse the request
// stand ahead of the first of these writes.
RPCHelpMan importprivkey()
{
    return RPCHelpMan{
        "importprivkey",
        "\nAdds a private key (as returned by dumpprivkey) to your wallet. Requires a new wallet backup.\nHint: use "
        "importmulti to import more than one private key.\n\nNote: This call can take over an hour to complete if "
        "rescan is true, during that time, other rpc calls\nmay report that the imported key exists but related "
        "transactions are still missing, leading to temporarily incorrect/bogus balances and unspent outputs until "
        "rescan completes.\nThe rescan parameter can be set to false if the key was never used to create "
        "transactions. If it is set to false,\nbut the key was used to create transactions, rescanblockchain needs "
        "to be called with the appropriate block range.\nNote: Use \"getwalletinfo\" to query the scanning "
        "progress.\nNote: This command is only compatible with legacy wallets. Use \"importdescriptors\" with "
        "\"combo(X)\" for descriptor wallets.\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Optional::NO, "The private key (see dumpprivkey)"},
            {"label", RPCArg::Type::STR, RPCArg::DefaultHint{"current label if address exists, otherwise \"\""},
             "An optional label"},
            {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true}, RESCAN_ARG_HELP},
        },
        RPCResult{Kind::None, "", ""},
        "\nDump a private key\n" + RpcExampleCli("dumpprivkey", "\"myaddress\"") +
            "\nImport the private key with rescan\n" + RpcExampleCli("importprivkey", "\"mykey\"") +
            "\nImport using a label and without rescan\n" + RpcExampleCli("importprivkey", "\"mykey\" \"testing\" false") +
            "\nImport using default blank label and without rescan\n" +
            RpcExampleCli("importprivkey", "\"mykey\" \"\" false") + "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("importprivkey", "\"mykey\", \"testing\", false"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Tested before RequireLegacySPKM, which is called with also_create and may change the
            // wallet, so a watch-only wallet is refused without being touched.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Cannot import private keys to a wallet with private keys disabled");
            }
            RequireLegacySPKM(*wallet, /*also_create=*/true);

            // The reserver is declared outside the block below, because the reservation must
            // outlive the mutex and cover the scan that starts after it.
            WalletRescanReserver reserver{*wallet};
            bool rescan{false};
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                RequireUnlockedWallet(*wallet);
                // An omitted label and an empty one mean different things here: leaving it out
                // keeps the labels that exist, while "" replaces them with an empty one.
                // LabelFromParam alone would not show the difference.
                const bool label_given{!request.params[1].IsNull()};
                const std::string label{LabelFromParam(request.params[1])};
                // The scan is settled before the key is decoded or stored, so a pruned node or a
                // scan already running refuses the command while the keys are unchanged.
                rescan = ReserveImportRescan(*wallet, request.params[2], reserver);

                // The secret goes nowhere but the key: never into an error text or a log line.
                const CKey key{DecodeWifSecret(request.params[0].get_str())};
                if (!key.IsValid()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid private key encoding");
                }
                const CPubKey pubkey{key.ComputePubKey()};
                // The public key was computed from this very key, so a mismatch is an internal
                // error and not bad input; it is thrown as a failed check, not as an error about
                // the argument.
                if (!key.MatchesPubKey(pubkey)) {
                    throw NonFatalCheckError("key.VerifyPubKey(pubkey)", __FILE__, __LINE__, __func__);
                }
                const CKeyID id{pubkey.GetID()};

                // Balances cached for transactions already in the wallet were computed without
                // this key; they have to be worked out again, as some of the outputs may now
                // belong to it.
                wallet->ResetAllCachedAmounts();
                // One key can be paid through several kinds of address, and each of them gets its
                // own address book entry.
                for (const CTxDestination& dest : AllDestinationsForPubKey(pubkey)) {
                    // An entry is written if a label was given or if the address has none yet.
                    // Importing a key again without a label thus leaves an address named "shop" as
                    // it is and gives "" only to addresses that are new to the book.
                    if ((label_given || !wallet->LookupAddressBookEntry(dest)) &&
                        !wallet->StoreAddressBookEntryInTxn(dest, label, AddressPurpose::RECEIVE, "importprivkey")) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, CWallet::ADDRESS_BOOK_WRITE_ERROR);
                    }
                }
                // The timestamp of 1 says that the key may have been used at any time since the
                // chain began, so no later scan may skip early blocks on its account.
                if (!wallet->ImportLegacyPrivKeys({{id, key}}, /*timestamp=*/1)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error adding key to wallet");
                }
                // Version 0 witness programs are defined for compressed keys only, so an
                // uncompressed key gets no such script.
                if (pubkey.IsCompressed()) {
                    wallet->ImportLegacyScripts({ScriptForDestination(WitnessV0KeyHash{id})}, /*timestamp=*/0);
                }
            }
            // The mutex was released at the end of the block above; the reservation still keeps
            // other scans out.
            if (rescan) RescanAfterImport(*wallet, reserver, /*start_time=*/0, /*update_existing=*/true);
            return JsonValue{};
        },
    };
}

// Two things are stored: the output scripts to be watched, and the public key itself, which lets
// the wallet work out how those scripts would be spent. The private key stays unknown.
RPCHelpMan importpubkey()
{
    return RPCHelpMan{
        "importpubkey",
        "\nAdds a public key (in hex) that can be watched as if it were in your wallet but cannot be used to spend. "
        "Requires a new wallet backup.\nHint: use importmulti to import more than one public key.\n\nNote: This call "
        "can take over an hour to complete if rescan is true, during that time, other rpc calls\nmay report that the "
        "imported pubkey exists but related transactions are still missing, leading to temporarily incorrect/bogus "
        "balances and unspent outputs until rescan completes.\nThe rescan parameter can be set to false if the key "
        "was never used to create transactions. If it is set to false,\nbut the key was used to create "
        "transactions, rescanblockchain needs to be called with the appropriate block range.\nNote: Use "
        "\"getwalletinfo\" to query the scanning progress.\nNote: This command is only compatible with legacy "
        "wallets. Use \"importdescriptors\" with \"combo(X)\" for descriptor wallets.\n",
        {
            {"pubkey", RPCArg::Type::STR, RPCArg::Optional::NO, "The hex-encoded public key"},
            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true}, RESCAN_ARG_HELP},
        },
        RPCResult{Kind::None, "", ""},
        "\nImport a public key with rescan\n" + RpcExampleCli("importpubkey", "\"mypubkey\"") +
            "\nImport using a label without rescan\n" + RpcExampleCli("importpubkey", "\"mypubkey\" \"testing\" false") +
            "\nAs a JSON-RPC call\n" + RpcExampleCurl("importpubkey", "\"mypubkey\", \"testing\", false"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireLegacySPKM(*wallet, /*also_create=*/true);
            const std::string label{LabelFromParam(request.params[1])};
            WalletRescanReserver reserver{*wallet};
            // Reservation and hold come first, and a key that cannot be parsed on the next line
            // ends the command with no script added. The reserver's destructor gives the
            // reservation back in that case.
            const bool rescan{ReserveImportRescan(*wallet, request.params[2], reserver)};
            const CPubKey pubkey{HexToPublicKey(request.params[0].get_str())};

            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                // All the destinations of the key are turned into output scripts; the set drops
                // duplicates.
                std::set<CScript> scripts;
                for (const CTxDestination& dest : AllDestinationsForPubKey(pubkey)) {
                    scripts.insert(ScriptForDestination(dest));
                }
                wallet->ResetAllCachedAmounts();
                // Labels are switched off in this call and written by the next one, so that a
                // failure to store the scripts and a failure to store the label give different
                // errors.
                ThrowIfNotAdded(wallet->ImportLegacyScriptPubKeys(label, scripts, /*have_solving_data=*/true,
                                                                  /*apply_label=*/false, /*timestamp=*/1));
                ThrowIfLabelNotWritten(wallet->LabelImportedScripts(label, scripts));
                // The key stays out of the keypool, so it is watched without becoming a source of
                // new addresses for the wallet.
                ThrowIfNotAdded(wallet->ImportLegacyPubKeys({{pubkey.GetID(), false}}, {{pubkey.GetID(), pubkey}},
                                                            /*key_origins=*/{}, /*add_keypool=*/false,
                                                            /*timestamp=*/1));
            }
            if (rescan) RescanWatchImport(*wallet, reserver);
            return JsonValue{};
        },
    };
}

// The text is tried as an address first and as a hex script second, and each of the two has one
// path for descriptor wallets and one for legacy wallets. The descriptor path goes through
// ImportSingleDescriptor; the legacy path stores scripts and labels separately.
RPCHelpMan importaddress()
{
    return RPCHelpMan{
        "importaddress",
        "\nAdds an address or script (in hex) that can be watched as if it were in your wallet but cannot be used to "
        "spend. Requires a new wallet backup.\n\nNote: This call can take over an hour to complete if rescan is "
        "true, during that time, other rpc calls\nmay report that the imported address exists but related "
        "transactions are still missing, leading to temporarily incorrect/bogus balances and unspent outputs until "
        "rescan completes.\nThe rescan parameter can be set to false if the key was never used to create "
        "transactions. If it is set to false,\nbut the key was used to create transactions, rescanblockchain needs "
        "to be called with the appropriate block range.\nIf you have the full public key, you should call "
        "importpubkey instead of this.\nHint: use importmulti to import more than one address.\n\nNote: If you "
        "import a non-standard raw script in hex form, outputs sending to it will be treated\nas change, and not "
        "show up in many RPCs.\nNote: Use \"getwalletinfo\" to query the scanning progress.\nNote: For descriptor "
        "wallets, this command will create new descriptor/s, and only works if the wallet has private keys "
        "disabled.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The Vellnor address (or hex-encoded script)"},
            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true}, RESCAN_ARG_HELP},
            {"p2sh", RPCArg::Type::BOOL, RPCArg::Default{false}, "Add the P2SH version of the script as well"},
        },
        RPCResult{Kind::None, "", ""},
        "\nImport an address with rescan\n" + RpcExampleCli("importaddress", "\"myaddress\"") +
            "\nImport using a label without rescan\n" +
            RpcExampleCli("importaddress", "\"myaddress\" \"testing\" false") + "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("importaddress", "\"myaddress\", \"testing\", false"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const bool descriptors{wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)};
            if (!descriptors) {
                RequireLegacySPKM(*wallet, /*also_create=*/true);
            } else if (!wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Cannot import address in wallet with private keys enabled. Create wallet "
                                       "with no private keys to watch specific addresses/scripts");
            }
            const std::string label{LabelFromParam(request.params[1])};
            WalletRescanReserver reserver{*wallet};
            // As in importpubkey, this happens before the wallet's mutex is taken and before the
            // address is looked at; a text that turns out to be invalid gives the reservation back
            // when the handler is left.
            const bool rescan{ReserveImportRescan(*wallet, request.params[2], reserver)};
            const bool p2sh{!request.params[3].IsNull() && request.params[3].AsBool()};

            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                const std::string& text{request.params[0].get_str()};
                const CTxDestination dest{DecodeAddress(text)};
                if (IsValidDestination(dest)) {
                    // An address already fixes the output script that is paid. The P2SH form needs
                    // the inner script, which an address does not contain.
                    if (p2sh) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                               "Cannot use the p2sh flag with an address - use a script instead");
                    }
                    // Legacy wallets have no means of handling these witness outputs, whereas a
                    // descriptor wallet simply stores the address inside addr().
                    if (OutputTypeOfDestination(dest) == OutputType::BECH32M && !descriptors) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                               "Bech32m addresses cannot be imported into legacy wallets");
                    }
                    wallet->ResetAllCachedAmounts();
                    if (descriptors) {
                        // A refusal by the descriptor import is thrown from here as the command's
                        // own error, so the rescan below is not reached.
                        ImportSingleDescriptor(*wallet, "addr(" + text + ")", label);
                    } else {
                        const std::set<CScript> watched{ScriptForDestination(dest)};
                        // The address gives the output script but no key or inner script, so the
                        // import is told that it has no data for solving it.
                        ThrowIfNotAdded(wallet->ImportLegacyScriptPubKeys(label, watched, /*have_solving_data=*/false,
                                                                          /*apply_label=*/false, /*timestamp=*/1));
                        ThrowIfLabelNotWritten(wallet->LabelImportedScripts(label, watched));
                    }
                } else if (IsHexString(text)) {
                    if (descriptors) {
                        // The flag asks for two scripts from one argument, while this path imports
                        // one descriptor; the caller is sent to importdescriptors, where the P2SH
                        // form can be written out.
                        if (p2sh) {
                            throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                                   "P2SH import feature disabled for descriptors' wallet. Use "
                                                   "'importdescriptors' to specify inner P2SH function");
                        }
                        // raw() takes the hex text as the output script itself, without any
                        // meaning attached, so a script of no standard form can be watched too.
                        ImportSingleDescriptor(*wallet, "raw(" + text + ")", label);
                    } else {
                        const std::vector<uint8_t> bytes{ParseHexBytes(text)};
                        const CScript script{std::span<const uint8_t>{bytes}};
                        // The script is stored as such before it is watched. Its P2SH form
                        // contains only a hash, and from that hash alone the wallet could not get
                        // back to the script.
                        ThrowIfNotAdded(wallet->ImportLegacyScripts({script}, /*timestamp=*/0));
                        std::set<CScript> watched{script};
                        // Without the flag, one output script is watched: the given one. With it
                        // there are two, the script itself and the output that pays to its hash,
                        // and both get the same label.
                        if (p2sh) watched.insert(ScriptForDestination(ScriptHashOfScript(script)));
                        ThrowIfNotAdded(wallet->ImportLegacyScriptPubKeys(label, watched, /*have_solving_data=*/false,
                                                                          /*apply_label=*/false, /*timestamp=*/1));
                        ThrowIfLabelNotWritten(wallet->LabelImportedScripts(label, watched));
                    }
                } else {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid Vellnor address or script");
                }
            }
            // This is left until the block above has released the wallet's mutex, since a scan
            // from the start of the chain can run for a very long time.
            if (rescan) RescanWatchImport(*wallet, reserver);
            return JsonValue{};
        },
    };
}

} // namespace wallet
