// getwalletinfo: one object with the wallet's state. Every figure comes from the wallet core; the balances from the
// amount caches of the records, so a repeated call costs one walk over the transactions.

#include <wallet/rpc/wallet_info.h>

#include <core_io.h>
#include <init/option_constants.h>
#include <policy/feerate.h>
#include <wallet/db.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

/** The "scanning" member: false, or the duration and progress of the rescan running on another thread. Each read
 *  of the flag may find the scan just finished; that member then reports 0. */
JsonValue ScanningInfo(const CWallet& wallet)
{
    // The member has two shapes: plain false when idle, an object while a scan runs. That is why
    // its entry in the result description below sets skip_shape_check; a change of shape here has
    // to keep the two in step.
    if (!wallet.m_scanning) return JsonValue{false};
    JsonValue scanning{JsonValue::Object};
    int64_t duration{0};
    if (wallet.m_scanning) {
        // The steady clock keeps a change of the system time from distorting the duration, and the
        // start time has to be stored from that same clock. The cast truncates: 59.9 seconds are
        // reported as 59.
        duration = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                    wallet.m_scan_start_time.load())
                       .count();
    }
    scanning.AppendMember("duration", duration);
    JsonValue progress;
    // The flag is read anew here, apart from the read for the duration, so the two members may
    // describe different moments: a scan that ends in between can yield a duration of 42 beside a
    // progress of 0.
    progress.SetReal(wallet.m_scanning ? wallet.m_scan_progress.load() : 0.0);
    scanning.AppendMember("progress", std::move(progress));
    return scanning;
}

} // namespace

// Couples the command's description with the handler that fills it. The handler first waits for
// the chain without a lock, then collects the members under a single hold of the wallet mutex, so
// that balances, counts and the last processed block belong to the same state. Members marked
// optional are left out when they do not apply, never sent as null, and a member added to one half
// needs its entry in the other.
RPCHelpMan getwalletinfo()
{
    // The text is copied into the two fee descriptions, so the returned object keeps no reference
    // to this local. The unit is per 1000 virtual bytes, which GetFeePerK has to match below.
    const std::string fee_unit{std::string{CURRENCY_UNIT} + "/kvB"};
    return RPCHelpMan{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{
            Kind::Object,
            "",
            "",
            {
                {Kind::String, "walletname", "the wallet name"},
                {Kind::Number, "walletversion", "the wallet version"},
                {Kind::String, "format", "the database format (sqlite, or bdb_ro for a legacy file read only)"},
                {Kind::StringAmount, "balance", "DEPRECATED. Identical to getbalances().mine.trusted"},
                {Kind::StringAmount, "unconfirmed_balance",
                 "DEPRECATED. Identical to getbalances().mine.untrusted_pending"},
                {Kind::StringAmount, "immature_balance", "DEPRECATED. Identical to getbalances().mine.immature"},
                {Kind::Number, "txcount", "the total number of transactions in the wallet"},
                {Kind::NumberTime, "keypoololdest", /*optional=*/true,
                 std::string{"the "} + server_options::UNIX_EPOCH_TIME +
                     " of the oldest pre-generated key in the key pool. Legacy wallets only."},
                {Kind::Number, "keypoolsize", "how many new keys are pre-generated (only counts external keys)"},
                {Kind::Number, "keypoolsize_hd_internal", /*optional=*/true,
                 "how many new keys are pre-generated for internal use (used for change outputs, only appears if the "
                 "wallet is using this feature, otherwise external keys are used)"},
                {Kind::NumberTime, "unlocked_until", /*optional=*/true,
                 std::string{"the "} + server_options::UNIX_EPOCH_TIME +
                     " until which the wallet is unlocked for transfers, or 0 if the wallet is locked (only present "
                     "for passphrase-encrypted wallets)"},
                {Kind::Bool, "compaction_pending", /*optional=*/true,
                 "whether the compaction of the file that follows its encryption is still owed (it failed, as on a "
                 "full disk): until it runs, free pages of the file may hold the keys of before the encryption in "
                 "the clear. It is retried at each load and walletpassphrase (only present for passphrase-encrypted "
                 "wallets)"},
                {Kind::StringAmount, "mintxfee", "the minimum transaction fee configuration, set in " + fee_unit},
                {Kind::StringAmount, "paytxfee", "the transaction fee configuration, set in " + fee_unit},
                {Kind::StringHex, "hdseedid", /*optional=*/true,
                 "the Hash160 of the HD seed (only present when HD is enabled)"},
                {Kind::Bool, "private_keys_enabled",
                 "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                {Kind::Bool, "avoid_reuse", "whether this wallet tracks clean/dirty coins in terms of reuse"},
                {Kind::Object,
                 "scanning",
                 "current scanning details, or false if no scan is in progress",
                 {
                     {Kind::Number, "duration", "elapsed seconds since scan start"},
                     {Kind::Number, "progress", "scanning progress percentage [0.0, 1.0]"},
                 },
                 /*skip_shape_check=*/true},
                {Kind::Bool, "descriptors", "whether this wallet uses descriptors for output script management"},
                {Kind::Bool, "external_signer",
                 "whether this wallet is configured to use an external signer such as a hardware wallet"},
                {Kind::Bool, "blank",
                 "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                {Kind::NumberTime, "birthtime", /*optional=*/true,
                 "The start time for blocks scanning. It could be modified by (re)importing any descriptor with an "
                 "earlier timestamp."},
                LastProcessedBlockResultDoc(),
            }},
        RpcExampleCli("getwalletinfo", "") + RpcExampleCurl("getwalletinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            // The shared pointer keeps the wallet alive until the handler returns, even if another
            // request unloads it meanwhile. It is declared before the lock, so it is destroyed
            // after it: the mutex is a member of the wallet and must be released while the wallet
            // still exists.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Without the wallet lock: the wallet must catch up with the node's tip before it is read.
            wallet.WaitUntilChainSynced();
            std::lock_guard lock{wallet.m_wallet_mutex};

            // Read once and used twice, for keypoolsize and for the subtraction that gives the
            // internal count, so the two members add up to the active pool size.
            const unsigned int external{wallet.ExternalKeyPoolSize()};
            // One computation feeds the three balance members, which therefore describe the same
            // set of transactions and cost a single walk instead of three.
            const WalletBalance balance{ComputeWalletBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};

            JsonValue obj{JsonValue::Object};
            obj.AppendMember("walletname", wallet.GetName());
            obj.AppendMember("walletversion", wallet.GetVersion());
            obj.AppendMember("format", wallet.GetWalletDatabase().FormatName());
            obj.AppendMember("balance", AmountToJSON(balance.m_trusted));
            obj.AppendMember("unconfirmed_balance", AmountToJSON(balance.m_untrusted_pending));
            obj.AppendMember("immature_balance", AmountToJSON(balance.m_immature));
            obj.AppendMember("txcount", static_cast<int32_t>(wallet.mapWallet.size()));
            // What decides is whether the optional holds a value, not the value itself: a stored
            // time of 0 would still be reported, while a wallet without such a time omits the
            // member.
            if (const std::optional<int64_t> oldest{wallet.EarliestKeyPoolTime()}) {
                obj.AppendMember("keypoololdest", *oldest);
            }
            obj.AppendMember("keypoolsize", external);
            // The pointer is null for a wallet without a legacy key manager. The seed id therefore
            // passes two tests, the manager and then a non-null id, before it is shown.
            if (const LegacyScriptPubKeyMan* legacy{wallet.FindLegacyScriptPubKeyMan()}) {
                const CKeyID seed_id{legacy->ActiveHDChain().seed_id};
                if (!seed_id.IsNull()) obj.AppendMember("hdseedid", seed_id.GetHex());
            }
            if (wallet.CanSupportFeature(FEATURE_HD_SPLIT)) {
                // Both counts are widened to signed 64 bits before the subtraction, since unsigned
                // arithmetic would wrap below zero. With 2000 active keys, 1000 of them external,
                // the result is 1000; it may also be 0, as the member depends on the wallet's
                // version and not on the count.
                obj.AppendMember("keypoolsize_hd_internal", int64_t{wallet.ActiveKeyPoolSize()} - int64_t{external});
            }
            // Without master keys both members are absent, so a client can tell an unencrypted
            // wallet from a locked one, which reports unlocked_until as 0.
            if (wallet.HasMasterKeys()) {
                obj.AppendMember("unlocked_until", wallet.m_relock_time);
                obj.AppendMember("compaction_pending", wallet.m_compaction_owed.load());
            }
            obj.AppendMember("mintxfee", AmountToJSON(wallet.m_min_fee.GetFeePerK()));
            obj.AppendMember("paytxfee", AmountToJSON(wallet.m_pay_tx_fee.GetFeePerK()));
            // The stored flag says that keys are disabled while the member says that they are
            // enabled, hence the negation.
            obj.AppendMember("private_keys_enabled", !wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            obj.AppendMember("avoid_reuse", wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
            obj.AppendMember("scanning", ScanningInfo(wallet));
            obj.AppendMember("descriptors", wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
            obj.AppendMember("external_signer", wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
            obj.AppendMember("blank", wallet.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
            // The largest int64 value marks a wallet without a birth time; it is left out rather
            // than sent as 9223372036854775807. The value is copied first, so that the one tested
            // is also the one reported.
            if (const int64_t birth{wallet.m_wallet_birth_time}; birth != std::numeric_limits<int64_t>::max()) {
                obj.AppendMember("birthtime", birth);
            }
            // Counterpart of LastProcessedBlockResultDoc() in the description. It runs while the
            // mutex is still held, so the block named is the one that the figures above belong to.
            AddLastProcessedBlockInfo(obj, wallet);
            return obj;
        },
    };
}

} // namespace wallet
