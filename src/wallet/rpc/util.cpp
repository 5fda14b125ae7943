/*
 * Decides which wallet a request acts on and turns raw JSON arguments and wallet state into
 * checked values, or into a thrown JSON-RPC error. A request passes from the caller's restriction
 * to the endpoint in its URI and then to the sole loaded wallet, and the first of these that
 * applies settles the matter, by a wallet or by an error. The remaining functions work on a wallet
 * already found or on a single argument, and can be called in any order. Nothing is kept between
 * calls except the descriptor texts, which live in the object a caller creates for one listing.
 */
#include <wallet/rpc/util.h>

#include <common/url.h>
#include <key_io.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/context.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/loaded_wallets.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <mutex>

namespace wallet {
namespace {

const std::string NOT_LOADED_MESSAGE{"Requested wallet does not exist or is not loaded"};
const std::string NO_WALLET_MESSAGE{"No wallet is loaded. Load a wallet using loadwallet or create a new one with "
                                    "createwallet. (Note: A default wallet is no longer automatically created)"};

// Being noreturn lets the wallet lookup end a branch with this call and no return value after it.
[[noreturn]] void ThrowNotFound(const std::string& message)
{
    throw MakeJSONRPCError(JSONRPCErrorCode::WalletNotFound, message);
}

} // namespace

bool EndpointWalletName(const JSONRPCRequest& request, std::string& out)
{
    // "/wallet/my%20w" gives "my w". "/wallet/" alone still counts as an endpoint, with the empty
    // name, while "/wallet" without the closing slash does not.
    if (!std::string_view{request.uri}.starts_with(WALLET_ENDPOINT_PREFIX)) return false;
    // The whole rest is the name: a further "/" belongs to it (a wallet in a subdirectory).
    out = PercentDecode(std::string_view{request.uri}.substr(WALLET_ENDPOINT_PREFIX.size()));
    return true;
}

std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context{RequireWalletContext(request.context)};

    std::string restricted;
    const bool is_restricted{GetRestrictedWalletName(request, restricted)};
    std::string endpoint;
    const bool has_endpoint{EndpointWalletName(request, endpoint)};
    // Without an endpoint the caller named nothing, so "not loaded" would be misleading; the no-wallet text is.
    const std::string& missing{has_endpoint ? NOT_LOADED_MESSAGE : NO_WALLET_MESSAGE};

    // This branch returns or throws on every path, so a restricted caller never falls through to
    // the endpoint or sole-wallet lookups below. For example, restricted to "a" with endpoint
    // "/wallet/b" it gets the not-loaded text whether or not "b" is loaded; without an endpoint it
    // gets "a" if that is loaded.
    if (is_restricted) {
        // A restricted caller learns nothing about wallets other than its own, not even that they are loaded.
        if (restricted == "-") ThrowNotFound(missing);
        if (has_endpoint && endpoint != restricted) ThrowNotFound(NOT_LOADED_MESSAGE);
        if (std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, restricted)}) return wallet;
        ThrowNotFound(missing);
    }
    if (has_endpoint) {
        if (std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, endpoint)}) return wallet;
        ThrowNotFound(NOT_LOADED_MESSAGE);
    }
    // The count tells the two reasons for a null result apart: zero means no wallet is loaded,
    // anything else is reported as several loaded and none chosen.
    uint64_t count{0};
    if (std::shared_ptr<CWallet> wallet{SoleLoadedWallet(context, count)}) return wallet;
    if (count == 0) ThrowNotFound(NO_WALLET_MESSAGE);
    throw MakeJSONRPCError(JSONRPCErrorCode::WalletNotSpecified,
                           "Multiple wallets are loaded. Please select which wallet to use by requesting the RPC "
                           "through the /wallet/<walletname> URI path.");
}

// The argument is a pointer so that an absent name differs from an empty one: null without an
// endpoint throws, while a pointer to "" is returned as a name. Only names are compared here;
// whether such a wallet is loaded is not looked up.
std::string EnsureSameWalletName(const JSONRPCRequest& request, const std::string* wallet_name)
{
    std::string endpoint;
    if (EndpointWalletName(request, endpoint)) {
        if (wallet_name && *wallet_name != endpoint) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   "The RPC endpoint wallet and the wallet name parameter specify different wallets");
        }
        return endpoint;
    }
    if (!wallet_name) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                               "Either the RPC endpoint wallet or the wallet name parameter must be provided");
    }
    return *wallet_name;
}

WalletContext& RequireWalletContext(const std::any& context)
{
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a wrong
    // context becomes the RPC error below. The holder must contain exactly a WalletContext*, and
    // that pointer may itself be null, hence the two tests.
    WalletContext* const* held{std::any_cast<WalletContext*>(&context)};
    if (!held || !*held) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Wallet context not found");
    return **held;
}

std::string ExampleKeyHashAddress()
{
    return EncodeAddress(PKHash{uint160{ParseHexBytes("751e76e8199196d454941c45d1b3a323f1433bd6")}});
}

void RequireUnlockedWallet(const CWallet& wallet)
{
    if (wallet.IsKeyStoreLocked()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletUnlockNeeded,
                               "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

LegacyScriptPubKeyMan& RequireLegacySPKM(CWallet& wallet, bool also_create)
{
    LegacyScriptPubKeyMan* manager{wallet.FindLegacyScriptPubKeyMan()};
    // Set-up runs only if the first lookup found nothing, and the lookup is repeated because
    // manager still holds null. On a wallet that is not legacy, also_create has no effect and the
    // call ends in the error below.
    if (!manager && also_create && wallet.IsLegacy()) {
        std::lock_guard lock{wallet.m_wallet_mutex};
        wallet.SetupLegacyKeyManager();
        manager = wallet.FindLegacyScriptPubKeyMan();
    }
    if (!manager) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Only legacy wallets are supported by this command");
    }
    return *manager;
}

// Taking a const wallet, this variant can only look up and never sets up a manager.
const LegacyScriptPubKeyMan& RequireLegacySPKMView(const CWallet& wallet)
{
    const LegacyScriptPubKeyMan* manager{wallet.FindLegacyScriptPubKeyMan()};
    if (!manager) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Only legacy wallets are supported by this command");
    }
    return *manager;
}

SecureString CopyPassphrase(const JsonValue& value)
{
    SecureString copy;
    copy.reserve(100);
    const std::string& text{value.get_str()};
    // Copied by range because the two string types have different allocators. Text beyond the 100
    // reserved characters is not cut off; the buffer grows.
    copy.assign(text.begin(), text.end());
    return copy;
}

OutputType AddressTypeParam(const std::string* text, OutputType fallback)
{
    if (!text) return fallback;
    const std::optional<OutputType> type{ParseOutputTypeName(*text)};
    if (!type) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                               textformat::format("Unknown address type '%s'", *text));
    }
    return *type;
}

std::string LabelFromParam(const JsonValue& value)
{
    if (value.IsNull()) return {};
    const std::string& label{value.get_str()};
    // "*" means "every label" to the commands that list by label, so it cannot be one.
    if (label == "*") throw MakeJSONRPCError(JSONRPCErrorCode::WalletInvalidLabelName, "Invalid label name");
    return label;
}

bool AvoidReuseParam(const CWallet& wallet, const JsonValue& value)
{
    // With the flag set, null gives true and an explicit false gives false, so one call can opt
    // out. With it clear, null and false both give false and only true throws.
    const bool enabled{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    if (value.IsNull()) return enabled;
    const bool wanted{value.AsBool()};
    if (wanted && !enabled) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                               "wallet does not have the \"avoid reuse\" feature enabled");
    }
    return wanted;
}

bool IncludeWatchOnlyParam(const JsonValue& value, const CWallet& wallet)
{
    if (!value.IsNull()) return value.AsBool();
    return wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
}

void ThrowWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error)
{
    // A set wallet means the load succeeded, so status and error are then ignored.
    if (wallet) return;
    JSONRPCErrorCode code{JSONRPCErrorCode::WalletError};
    // Statuses without a case keep the general WalletError code. A bad format shares the not-found
    // code, so callers can tell those two apart only by the text.
    switch (status) {
    case DatabaseStatus::BAD_FORMAT:
    case DatabaseStatus::NOT_FOUND:
        code = JSONRPCErrorCode::WalletNotFound;
        break;
    case DatabaseStatus::ALREADY_LOADED:
        code = JSONRPCErrorCode::WalletAlreadyLoaded;
        break;
    case DatabaseStatus::ALREADY_EXISTS:
        code = JSONRPCErrorCode::WalletAlreadyExists;
        break;
    case DatabaseStatus::BAD_BACKUP_FILE:
        code = JSONRPCErrorCode::InvalidParameter;
        break;
    default:
        break;
    }
    throw MakeJSONRPCError(code, error.untranslated);
}

RPCResult LastProcessedBlockResultDoc()
{
    // The member names and types here must match what AddLastProcessedBlockInfo writes.
    return RPCResult{RPCResult::Kind::Object,
                     "lastprocessedblock",
                     "hash and height of the block this information was generated on",
                     {
                         {RPCResult::Kind::StringHex, "hash", "hash of the block this information was generated on"},
                         {RPCResult::Kind::Number, "height", "height of the block this information was generated on"},
                     }};
}

void AddLastProcessedBlockInfo(JsonValue& result, const CWallet& wallet)
{
    JsonValue block{JsonValue::Object};
    block.AppendMember("hash", wallet.GetLastBlockHash().GetHex());
    block.AppendMember("height", wallet.GetLastBlockHeight());
    result.PutMember("lastprocessedblock", std::move(block));
}

void ParentDescriptorTexts::Add(const CScript& script, JsonValue& result)
{
    JsonValue parents{JsonValue::Array};
    for (const ScriptPubKeyMan* manager : m_wallet.ScriptPubKeyMansForScript(script)) {
        // Managers of another type give null here and are skipped. If none remain, the member is
        // still written, as an empty array.
        const auto* descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (!descriptor_manager) continue;
        // try_emplace adds an empty text only for a manager not seen before, so one lookup both
        // finds and reserves the slot. Three scripts from one descriptor build its text once and
        // reuse it twice.
        auto [it, inserted]{m_texts.try_emplace(descriptor_manager)};
        if (inserted) it->second = descriptor_manager->DescriptorPublicText();
        parents.AppendElement(it->second);
    }
    result.PutMember("parent_descs", std::move(parents));
}

} // namespace wallet
