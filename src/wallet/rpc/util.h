// What every wallet RPC command shares: finding the wallet a request is for (its "/wallet/" endpoint, the caller's
// wallet restriction, or the only loaded wallet), reaching the wallet context, the common argument readers, the
// guards on the wallet's state, the mapping of a failed load to an RPC error, and two result members.
//
// Free functions without state of their own (ParentDescriptorTexts keeps texts for one call only); they run on the
// RPC worker threads, several at once. Every error is a JSON-RPC error object thrown to the dispatcher.

#ifndef ORRINDEL_WALLET_RPC_UTIL_H
#define ORRINDEL_WALLET_RPC_UTIL_H

#include <json/json_value.h>
#include <outputtype.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CScript;
class JSONRPCRequest;

namespace wallet {

class CWallet;
class DescriptorScriptPubKeyMan;
class LegacyScriptPubKeyMan;
struct WalletContext;

/** Ends the description of every command that needs an unlocked wallet. */
inline const std::string PassphraseRequiredHelpNote{
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};

/** A request whose URI path starts with exactly these bytes names its wallet by the (percent-encoded) rest. */
inline constexpr std::string_view WALLET_ENDPOINT_PREFIX{"/wallet/"};

/**
 * The wallet the request is for, never null. The caller's restriction wins (a restricted caller reaches only its
 * own wallet, "-" none), then the endpoint name, then the only loaded wallet. Errors: -18 when the wallet is not
 * there or not allowed, -19 when several are loaded and none is named, -32603 without a wallet context. The shared
 * pointer keeps the wallet alive for the command even if it is unloaded meanwhile. Execute mode only (checked).
 */
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);

/** True and the decoded name into out when the URI is a wallet endpoint; false, out untouched, otherwise. */
bool EndpointWalletName(const JSONRPCRequest& request, std::string& out);

/**
 * The wallet a command that also takes the name as an argument acts on: the endpoint name, which an argument must
 * then equal, or else the argument. -8 when they differ or neither is given. The restriction is not consulted.
 */
std::string EnsureSameWalletName(const JSONRPCRequest& request, const std::string* wallet_name);

/** The wallet context the request context points to; -32603 "Wallet context not found" for an empty holder, a
 *  value of another type or a null pointer. */
WalletContext& RequireWalletContext(const std::any& context);

/** The key-hash address the wallet commands' help examples show, in the active network's form. */
std::string ExampleKeyHashAddress();

/** -13 when the wallet is encrypted and locked. */
void RequireUnlockedWallet(const CWallet& wallet);

/** The legacy key manager, set up first with also_create on a legacy wallet that has none; -4 "Only legacy wallets
 *  are supported by this command" when there is still none. */
LegacyScriptPubKeyMan& RequireLegacySPKM(CWallet& wallet, bool also_create = false);
const LegacyScriptPubKeyMan& RequireLegacySPKMView(const CWallet& wallet);

/**
 * A passphrase argument copied into locked memory. The reserve comes first so that a usual passphrase is written
 * once, into the buffer it stays in; the string's allocator wipes every buffer it gives back.
 */
SecureString CopyPassphrase(const JsonValue& value);

/** The type an "address_type" argument names; fallback when it is absent. -5 "Unknown address type '<text>'" for a
 *  name outside the four. */
OutputType AddressTypeParam(const std::string* text, OutputType fallback);
/** A null value is the empty label; "*" is refused with -11 "Invalid label name". */
std::string LabelFromParam(const JsonValue& value);
/** Null follows the wallet's avoid_reuse flag; true on a wallet without it is -4. */
bool AvoidReuseParam(const CWallet& wallet, const JsonValue& value);
/** Null is true exactly for a wallet with private keys disabled. */
bool IncludeWatchOnlyParam(const JsonValue& value, const CWallet& wallet);

/** Nothing when wallet is set; otherwise throws the error the status maps to, with the untranslated text. */
void ThrowWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error);

/** The schema of "lastprocessedblock", for the results that carry it. */
RPCResult LastProcessedBlockResultDoc();
/** Puts "lastprocessedblock" {"hash", "height"} into result. The caller holds the wallet lock, and the wallet must
 *  have processed a block (asserted). */
void AddLastProcessedBlockInfo(JsonValue& result, const CWallet& wallet);
/**
 * "parent_descs" of a wallet's scripts: each descriptor's public text is written once (base58 of each extended key)
 * and reused for every further script it produces, so one instance serves a whole listing. Valid while the caller
 * holds the wallet lock without changing the wallet's descriptors; not shared between threads.
 */
class ParentDescriptorTexts
{
public:
    explicit ParentDescriptorTexts(const CWallet& wallet) : m_wallet{wallet} {}
    /** Puts "parent_descs": the public text of every wallet descriptor that produces the script (possibly none). */
    void Add(const CScript& script, JsonValue& result);

private:
    const CWallet& m_wallet;
    std::map<const DescriptorScriptPubKeyMan*, std::string> m_texts;
};

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_UTIL_H
