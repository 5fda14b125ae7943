// Turning an opened wallet database into a live wallet: loading its records, setting up a new wallet or checking an
// existing one, the wallet options, attaching it to the chain with the rescan of what it missed, and the deleter that
// ends its life.

#include <wallet/wallet.h>

#include <chain.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <textformat.h>
#include <util/mempressure.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/loaded_wallets.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace wallet {

namespace {

//! The record loader's verdict as the error or warning the user sees; an empty error means the load may go on.
struct LoadVerdict {
    bilingual_str error;
    std::optional<bilingual_str> warning;
    bool rescan_required{false};
};

/** The error of a load that failed because the file could not be written: its records are all still there. The
 *  disk is named only when a write found no room (or nothing says otherwise); a lack of descriptors, say, is told
 *  with the system's reason, so that nobody frees disk space for it. The database is the load's own, opened for
 *  it: what its writes met is this load's. */
bilingual_str WalletNotWrittenError(const WalletDatabase& database)
{
    // Writes that failed on a file another process renamed over the wallet's say nothing of what the path holds now.
    if (database.FileReplaced()) {
        return textformat::FormatBilingual(_("Error loading %s: the wallet file was replaced while it was being "
                                             "loaded; load it again to open the file that is there now"),
                                           database.FilePathText());
    }
    const std::string reason{database.LackOfSpaceFailures() == 0 ? database.LastWriteFailure() : std::string{}};
    if (reason.empty()) {
        return textformat::FormatBilingual(
            _("Error loading %s: the wallet file could not be written (is the disk full?); nothing in it was lost"),
            database.FilePathText());
    }
    return textformat::FormatBilingual(_("Error loading %s: the wallet file could not be written; nothing in it was "
                                         "lost: %s"),
                                       database.FilePathText(), reason);
}

//! The error of a creation whose new file could not take its records.
bilingual_str NewWalletNotWrittenError()
{
    return bilingual_str::FromLiteral(_("Error: could not write the new wallet file (is the disk full?)"));
}

LoadVerdict JudgeWalletLoad(WalletLoadError result, const WalletDatabase& database, const std::string& failure_reason)
{
    const std::string file_path{database.FilePathText()};
    LoadVerdict verdict;
    switch (result) {
    case WalletLoadError::LOADED:
        break;
    case WalletLoadError::RESCAN_REQUIRED:
        verdict.warning = textformat::FormatBilingual(
            _("Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."), file_path);
        verdict.rescan_required = true;
        break;
    case WalletLoadError::REWRITE_REQUIRED:
        verdict.error = textformat::FormatBilingual(_("Wallet needed to be rewritten: restart %s to complete"),
                                                    PACKAGE_NAME);
        break;
    case WalletLoadError::SIGNER_SUPPORT_MISSING:
        verdict.error = textformat::FormatBilingual(
            _("Error loading %s: External signer wallet being loaded without external signer support compiled"),
            file_path);
        break;
    case WalletLoadError::DATA_INCOMPLETE:
        verdict.warning = textformat::FormatBilingual(_("Error reading %s! All keys read correctly, but transaction "
                                                        "data or address metadata may be missing or incorrect."),
                                                      file_path);
        break;
    case WalletLoadError::NEWER_FORMAT:
        verdict.error = textformat::FormatBilingual(_("Error loading %s: Wallet requires newer version of %s"),
                                                    file_path, PACKAGE_NAME);
        break;
    case WalletLoadError::UNREADABLE_DESCRIPTOR:
        verdict.error = textformat::FormatBilingual(
            _("Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might have been created on a newer "
              "version.\nPlease try running the latest software version.\n"),
            file_path);
        break;
    case WalletLoadError::UNEXPECTED_LEGACY_RECORD:
        verdict.error = textformat::FormatBilingual(
            _("Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe wallet might have been "
              "tampered with or created with malicious intent.\n"),
            file_path);
        break;
    case WalletLoadError::CORRUPTED:
        verdict.error = textformat::FormatBilingual(_("Error loading %s: Wallet corrupted"), file_path);
        // The cause, when an exception gave it, so that the user need not search the log for it.
        if (!failure_reason.empty()) verdict.error += bilingual_str::FromPlainText(" (" + failure_reason + ")");
        break;
    case WalletLoadError::WRITE_FAILED:
        // Nothing is wrong with the file: the user must not be led to replace it.
        verdict.error = WalletNotWrittenError(database);
        break;
    case WalletLoadError::UNFINISHED:
        verdict.error = textformat::FormatBilingual(
            _("Error loading %s: the file holds no keys or descriptors (the wallet was not completely created, or its "
              "key records are gone); nothing in it was changed"),
            file_path);
        break;
    case WalletLoadError::GENERAL_FAILURE:
    default:
        // Any value the loader may add later counts as a plain failure.
        verdict.error = textformat::FormatBilingual(_("Error loading %s"), file_path);
        break;
    }
    return verdict;
}

//! "<option> is set very high! <hint>": the high-value warning of a fee option.
bilingual_str FeeOptionTooHigh(const std::string& option, const util::TranslatableLiteral& hint)
{
    return common::OptionTooHighWarning(option) + bilingual_str::FromPlainText(" ") + bilingual_str::FromLiteral(hint);
}

/**
 * Reads the fee options into the wallet in their fixed order, each parsed, refused, warned about and stored. False
 * with error set at the first refusal; the options before it are stored.
 */
bool ApplyWalletFeeOptions(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain, bilingual_str& error,
                           std::vector<bilingual_str>& warnings)
{
    constexpr CAmount HIGH_FEE_RATE{1'000'000};        //!< 0.01 coin per 1000 virtual bytes
    constexpr CAmount HIGH_AVOID_PARTIAL_FEE{10'000};
    constexpr CAmount HIGH_MAX_TX_FEE{100'000'000};    //!< one coin

    // The amount of a given option; nothing with error set when it does not parse.
    const auto amount_of = [&](const std::string& option, std::string& text) -> std::optional<CAmount> {
        text = args.GetStringOption("-" + option, "");
        const std::optional<CAmount> amount{ParseAmount(text)};
        if (!amount) error = common::InvalidAmountMessage(option, text);
        return amount;
    };
    std::string text;

    if (args.IsOptionGiven("-mintxfee")) {
        const auto amount{amount_of("mintxfee", text)};
        if (!amount) return false;
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(
                FeeOptionTooHigh("-mintxfee", _("This is the minimum transaction fee you pay on every transaction.")));
        }
        wallet.m_min_fee = CFeeRate{*amount};
    }

    if (args.IsOptionGiven("-maxapsfee")) {
        if (args.GetStringOption("-maxapsfee", "") == "-1") {
            wallet.m_max_aps_fee = -1;
        } else {
            const auto amount{amount_of("maxapsfee", text)};
            if (!amount) return false;
            if (*amount > HIGH_AVOID_PARTIAL_FEE) {
                warnings.push_back(FeeOptionTooHigh(
                    "-maxapsfee", _("This is the maximum transaction fee you pay (in addition to the normal fee) to "
                                    "prioritize partial spend avoidance over regular coin selection.")));
            }
            wallet.m_max_aps_fee = *amount;
        }
    }

    if (args.IsOptionGiven("-fallbackfee")) {
        const auto amount{amount_of("fallbackfee", text)};
        if (!amount) return false;
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(FeeOptionTooHigh(
                "-fallbackfee", _("This is the transaction fee you may pay when fee estimates are not available.")));
        }
        wallet.m_fallback_fee = CFeeRate{*amount};
    }

    if (args.IsOptionGiven("-discardfee")) {
        const auto amount{amount_of("discardfee", text)};
        if (!amount) return false;
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(FeeOptionTooHigh(
                "-discardfee",
                _("This is the transaction fee you may discard if change is smaller than dust at this level")));
        }
        wallet.m_discard_rate = CFeeRate{*amount};
    }

    if (args.IsOptionGiven("-paytxfee")) {
        const auto amount{amount_of("paytxfee", text)};
        if (!amount) return false;
        const CFeeRate pay_tx_fee{*amount, 1000};
        if (chain && pay_tx_fee < chain->relayMinFeeRate()) {
            error = textformat::FormatBilingual(_("Invalid amount for %s=<amount>: '%s' (must be at least %s)"),
                                                "-paytxfee", text, chain->relayMinFeeRate().ToString());
            return false;
        }
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(FeeOptionTooHigh(
                "-paytxfee", _("This is the transaction fee you will pay if you send a transaction.")));
        }
        wallet.m_pay_tx_fee = pay_tx_fee;
    }

    if (args.IsOptionGiven("-maxtxfee")) {
        const auto amount{amount_of("maxtxfee", text)};
        if (!amount) return false;
        if (*amount > HIGH_MAX_TX_FEE) {
            warnings.push_back(textformat::FormatBilingual(
                _("%s is set very high! Fees this large could be paid on a single transaction."), "-maxtxfee"));
        }
        if (chain && CFeeRate{*amount, 1000} < chain->relayMinFeeRate()) {
            error = textformat::FormatBilingual(
                _("Invalid amount for %s=<amount>: '%s' (must be at least the minrelay fee of %s to prevent stuck "
                  "transactions)"),
                "-maxtxfee", text, chain->relayMinFeeRate().ToString());
            return false;
        }
        wallet.m_default_max_tx_fee = *amount;
    }

    if (args.IsOptionGiven("-consolidatefeerate")) {
        const auto amount{amount_of("consolidatefeerate", text)};
        if (!amount) return false;
        wallet.m_consolidate_feerate = CFeeRate{*amount};
    }

    wallet.m_allow_fallback_fee = wallet.m_fallback_fee.GetFeePerK() != 0;
    return true;
}

/** The output type an option's text names; nothing with error set for a name no type has (the unknown-type text of
 *  the address or the change option) or a type this chain lacks. */
std::optional<OutputType> ParseWalletOutputTypeOption(const std::string& text, bool change, bilingual_str& error)
{
    const std::optional<OutputType> parsed{ParseOutputTypeName(text)};
    if (!parsed) {
        error = change ? textformat::FormatBilingual(_("Unknown change type '%s'"), text)
                       : textformat::FormatBilingual(_("Unknown address type '%s'"), text);
        return std::nullopt;
    }
    if (!OutputTypeValidOnChain(*parsed)) {
        error = bilingual_str::FromLiteral(_("Address type is not valid on this chain."));
        return std::nullopt;
    }
    return parsed;
}

/** "-addresstype" and "-changetype", each acted on when its text is not empty; false with error set as above. */
bool ApplyWalletOutputTypeOptions(CWallet& wallet, const ArgsManager& args, bilingual_str& error)
{
    if (const std::string text{args.GetStringOption("-addresstype", "")}; !text.empty()) {
        const std::optional<OutputType> type{ParseWalletOutputTypeOption(text, /*change=*/false, error)};
        if (!type) return false;
        wallet.m_default_address_type = *type;
    }
    if (const std::string text{args.GetStringOption("-changetype", "")}; !text.empty()) {
        const std::optional<OutputType> type{ParseWalletOutputTypeOption(text, /*change=*/true, error)};
        if (!type) return false;
        wallet.m_default_change_type = *type;
    }
    return true;
}

/** The height where the locator's chain meets the chain ending at tip (genesis when nothing meets): its first entry
 *  on that chain, or the tip for an entry beyond it on its branch. That entry lies beyond the tip when the chain
 *  ending at tip is still below the locator's block (a rebuild, or a load during one, connects it later): then
 *  beyond_tip, when given, is set. */
int32_t LocatorForkWithChainOf(interfaces::Chain& chain, const CBlockLocator& locator, const uint256& tip_hash,
                               int32_t tip_height, bool* beyond_tip = nullptr)
{
    if (beyond_tip) *beyond_tip = false;
    for (const uint256& hash : locator.vHave) {
        int32_t height{-1};
        if (!chain.findBlock(hash, interfaces::FoundBlock{}.height(height))) continue;
        uint256 meeting;
        if (height > tip_height) {
            if (chain.findAncestorByHeight(hash, tip_height, interfaces::FoundBlock{}.hash(meeting)) &&
                meeting == tip_hash) {
                if (beyond_tip) *beyond_tip = true;
                return tip_height;
            }
        } else if (chain.findAncestorByHeight(tip_hash, height, interfaces::FoundBlock{}.hash(meeting)) &&
                   meeting == hash) {
            return height;
        }
    }
    return 0;
}

/** Wallet lock held. Brings the records' block states to the chain ending at tip: the load judged them against the
 *  node's chain as it stood then, while the wallet follows the chain of its attach point, which the node may have
 *  left or reached since. A record left in another branch's block, or left inactive though its block is on this
 *  chain, would meet the chain events' record of that block (its disconnection, or its connection on the other
 *  branch) without the step between. So a record the load made inactive whose stored block is on this chain gets
 *  its stored state back, written again where the load's coinbase sweep had given it up, and every record that a
 *  block off this chain confirms or conflicts becomes inactive, in memory only, as the load makes them; the block
 *  handler scans such a block in full if the node connects it later. False when a record given back could not be
 *  written. */
bool AlignBlockStatesWithChainOf(CWallet& wallet, interfaces::Chain& chain, const uint256& tip_hash)
{
    //! The height of each block asked about that is on this chain.
    std::map<uint256, std::optional<int>> on_chain;
    const auto height_on_chain{[&](const uint256& block) {
        const auto [it, fresh]{on_chain.try_emplace(block)};
        if (fresh) {
            int height{-1};
            if (chain.findAncestorWithHash(tip_hash, block, interfaces::FoundBlock{}.height(height))) it->second = height;
        }
        return it->second;
    }};
    const auto is_on_chain{[&](const uint256& block) { return height_on_chain(block).has_value(); }};
    bool changed{false};
    bool written{true};
    std::vector<std::pair<Txid, TxState>> off_chain_at_load;
    off_chain_at_load.swap(wallet.m_states_off_chain_at_load);
    for (const auto& [txid, stored] : off_chain_at_load) {
        const auto found{wallet.mapWallet.find(txid)};
        if (found == wallet.mapWallet.end() || !found->second.isInactive()) continue;
        const uint256 stored_block{TxStateSerializedBlockHash(stored)};
        const std::optional<int> height{height_on_chain(stored_block)};
        if (!height) {
            wallet.m_record_blocks_off_chain.insert(stored_block);
            continue;
        }
        CWalletTx& wtx{found->second};
        const bool given_up{wtx.isAbandoned()};
        // The stored state, as read, does not know its block's height: the depth of the record depends on it.
        wtx.m_state = stored;
        if (auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)}) confirmed->confirmed_block_height = *height;
        if (auto* conflicted{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
            conflicted->conflicting_block_height = *height;
        }
        changed = true;
        if (given_up && !WalletBatch{wallet.GetWalletDatabase()}.StoreTx(wtx)) written = false;
    }
    for (auto& [txid, wtx] : wallet.mapWallet) {
        const uint256* block{nullptr};
        if (const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
            block = &confirmed->confirmed_block_hash;
        } else if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
            block = &conflicted->conflicting_block_hash;
        }
        if (!block || is_on_chain(*block)) continue;
        wallet.m_record_blocks_off_chain.insert(*block);
        wtx.m_state = TxStateInactive{/*abandoned=*/false};
        changed = true;
    }
    if (changed) wallet.ResetAllCachedAmounts();
    return written;
}

/** "-test=pause_create_after_mark": a creation holds once its file holds the creation mark, before any other
 *  record, until the node shuts down or the process is killed, so that a test kills it there. */
void PauseCreationForTest(const CWallet& wallet)
{
    wallet.WalletLogPrintf("Test: the creation pauses after its creation mark until the node stops or the process is "
                           "killed\n");
    while (!wallet.HaveChain() || !wallet.chain().shutdownRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

} // namespace

std::shared_ptr<CWallet> CWallet::Create(WalletContext& context, const std::string& name,
                                         std::unique_ptr<WalletDatabase> database, uint64_t wallet_creation_flags,
                                         Opening opening, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    assert(context.args);
    const ArgsManager& args{*context.args};
    interfaces::Chain* const chain{context.chain};
    const std::string file_path{database->FilePathText()};
    const auto load_start{SteadyClock::now()};

    // Should the control block not be allocated, the deleter releases the wallet before the exception goes on.
    std::shared_ptr<CWallet> wallet{new CWallet{chain, name, std::move(database)}, FreeWalletInstance};

    wallet->m_keypool_size = std::max<int64_t>(args.GetIntOption("-keypool", wallet->m_keypool_size), 1);
    wallet->m_walletnotify_commands = args.GetStringList("-walletnotify");

    std::string failure_reason;
    const WalletLoadError load_result{wallet->LoadWallet(&failure_reason, /*refuse_unfinished=*/opening == Opening::LOAD)};
    const LoadVerdict verdict{JudgeWalletLoad(load_result, wallet->GetWalletDatabase(), failure_reason)};
    if (verdict.warning) warnings.push_back(*verdict.warning);
    if (!verdict.error.empty()) {
        error = verdict.error;
        return nullptr;
    }
    // A compaction its encryption still owes runs at each load until it succeeds.
    wallet->m_compaction_owed = WalletBatch{wallet->GetWalletDatabase()}.HasCompactionOwed();
    if (!wallet->CompactIfOwed()) {
        warnings.push_back(textformat::FormatBilingual(
            _("The file %s could not be compacted after its encryption (is the disk full?): earlier plain key bytes "
              "may remain in its free pages. The compaction is retried at each load and unlock."),
            file_path));
    }

    // No key managers and neither flag that leaves a wallet without keys on purpose: this file is new. A load
    // never gets here with such a file (the loader refused it).
    const bool first_run{wallet->m_spk_managers.empty() && !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) &&
                         !wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)};
    if (first_run) {
        assert(opening != Opening::LOAD);
        std::lock_guard lock{wallet->m_wallet_mutex};
        // The set-up writes its records one by one: a kill between them leaves a file that the mark keeps from
        // ever being loaded, and that a creation of the name may take over.
        if (!WalletBatch{wallet->GetWalletDatabase()}.StoreCreationMark()) {
            error = NewWalletNotWrittenError();
            return nullptr;
        }
        if (args.IsTestOptionGiven("pause_create_after_mark")) PauseCreationForTest(*wallet);
        const bool signer{(wallet_creation_flags & WALLET_FLAG_EXTERNAL_SIGNER) != 0};
        try {
            wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
            wallet->InitWalletFlags(wallet_creation_flags);
            if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) wallet->SetupLegacyKeyManager();

            const bool wants_keys{signer || (wallet_creation_flags &
                                             (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET)) == 0};
            if (wants_keys) {
                if (wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    wallet->SetupDescriptorScriptPubKeyMans();
                } else {
                    for (ScriptPubKeyMan* manager : wallet->ActiveScriptPubKeyMans()) {
                        if (!manager->SetupKeyGeneration()) {
                            error = bilingual_str::FromLiteral(_("Unable to generate initial keys"));
                            return nullptr;
                        }
                    }
                }
            }
        } catch (const std::runtime_error& e) {
            // An external signer's program or answer gives a reason of its own; anything else that fails here is a
            // record the file could not take.
            if (signer && !dynamic_cast<const WalletWriteError*>(&e)) throw;
            wallet->WalletLogPrintf("Setting up the new wallet failed: %s\n", e.what());
            error = NewWalletNotWrittenError();
            return nullptr;
        }
        if (chain) {
            if (const std::optional<int32_t> tip_height{chain->tipHeight()}) {
                wallet->RecordLastProcessedBlock(*tip_height, chain->getBlockHash(*tip_height));
            }
        }
    } else if ((wallet_creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) != 0) {
        error = textformat::FormatBilingual(_("Error loading %s: Private keys can only be disabled during creation"),
                                            file_path);
        return nullptr;
    } else if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        std::lock_guard lock{wallet->m_wallet_mutex};
        for (ScriptPubKeyMan* manager : wallet->ActiveScriptPubKeyMans()) {
            if (manager->HasPrivateKeys()) {
                warnings.push_back(textformat::FormatBilingual(
                    _("Warning: Private keys detected in wallet {%s} with disabled private keys"), file_path));
                break;
            }
        }
    }

    if (!ApplyWalletOutputTypeOptions(*wallet, args, error)) return nullptr;
    if (!ApplyWalletFeeOptions(*wallet, args, chain, error, warnings)) return nullptr;

    if (chain && chain->relayMinFeeRate().GetFeePerK() > 1'000'000) {
        warnings.push_back(common::OptionTooHighWarning("-minrelaytxfee") + bilingual_str::FromPlainText(" ") +
                           bilingual_str::FromLiteral(_("The wallet will avoid paying less than the minimum relay fee.")));
    }

    wallet->m_confirm_target = static_cast<unsigned int>(args.GetIntOption("-txconfirmtarget", wallet->m_confirm_target));
    wallet->m_spend_zero_conf_change = args.GetBoolOption("-spendzeroconfchange", wallet->m_spend_zero_conf_change);
    wallet->m_signal_rbf = args.GetBoolOption("-walletrbf", wallet->m_signal_rbf);

    const auto load_ms{std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - load_start)};
    wallet->WalletLogPrintf("Wallet completed loading in %15dms\n", load_ms.count());

    wallet->RefillKeyPool(0);

    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        std::optional<int64_t> first_key_time;
        for (const ScriptPubKeyMan* manager : wallet->AllScriptPubKeyMans()) {
            const int64_t time{manager->FirstKeyTime()};
            if (!first_key_time || time < *first_key_time) first_key_time = time;
        }
        if (first_key_time) wallet->MaybeUpdateBirthTime(*first_key_time);
    }

    if (chain) {
        bool connected{false};
        try {
            connected = ConnectToChain(wallet, *chain, verdict.rescan_required, error);
        } catch (const std::runtime_error& e) {
            // The catch-up stores what it finds as it goes; the next load scans again from the block stored last.
            // A key manager's top-up whose commit failed says so with a plain runtime error.
            wallet->WalletLogPrintf("Wallet load failed: a write of the catch-up failed: %s\n", e.what());
            error = WalletNotWrittenError(wallet->GetWalletDatabase());
        } catch (...) {
            // The wallet subscribed to the chain's events: a load that fails leaves nothing attached to them.
            wallet->DisconnectChainNotifications();
            throw;
        }
        if (!connected) {
            wallet->DisconnectChainNotifications();
            return nullptr;
        }
    }

    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->m_broadcast_transactions = args.GetBoolOption("-walletbroadcast", true);
        wallet->WalletLogPrintf("setKeyPool.size() = %u\n", wallet->ActiveKeyPoolSize());
        wallet->WalletLogPrintf("mapWallet.size() = %u\n", wallet->mapWallet.size());
        wallet->WalletLogPrintf("m_address_book.size() = %u\n", wallet->m_address_book.size());
    }
    if (first_run && opening == Opening::CREATE && !wallet->FinishCreation()) {
        error = NewWalletNotWrittenError();
        wallet->DisconnectChainNotifications();
        return nullptr;
    }
    return wallet;
}

bool CWallet::FinishCreation()
{
    return WalletBatch{GetWalletDatabase()}.DropCreationMark();
}

bool CWallet::ConnectToChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                             bilingual_str& error)
{
    // Held through the rescan: chain events queue on it and are applied after the wallet has caught up.
    std::lock_guard lock{wallet->m_wallet_mutex};
    assert(!wallet->m_chain || wallet->m_chain == &chain);
    wallet->m_chain = &chain;

    CBlockLocator locator;
    bool have_locator;
    std::optional<uint256> hold_mark;
    {
        WalletBatch batch{wallet->GetWalletDatabase()};
        have_locator = batch.FetchBestBlock(locator);
        hold_mark = batch.FetchScanHold();
    }
    // The stored best block is a scan's hold when the mark names it; a best block stored since by a build that does
    // not know the mark is another one.
    const bool held{have_locator && hold_mark &&
                    *hold_mark == (locator.IsNull() ? uint256{} : locator.vHave.front())};
    wallet->m_scan_hold = ScanHold::AtLoad(/*record_in_file=*/hold_mark.has_value());

    if (!g_args_manager.GetBoolOption("-walletcrosschain", false) && have_locator && !locator.IsNull() &&
        chain.tipHeight() && locator.vHave.back() != chain.getBlockHash(0)) {
        error = bilingual_str::FromLiteral(_("Wallet files should not be reused across chains. Restart orrindeld with "
                                             "-walletcrosschain to override."));
        return false;
    }

    // The wallet follows the chain from this tip on: the chain events reach it from the changes after the tip, and
    // those still queued from before, which tell of changes the tip holds already, never do. Events may arrive from
    // here on; they wait for the wallet lock this thread holds.
    CBlockLocator tip_locator;
    wallet->m_chain_handler = chain.subscribeNotifications(wallet, &tip_locator);

    std::optional<int32_t> tip_height;
    uint256 tip_hash;
    if (!tip_locator.IsNull()) {
        tip_hash = tip_locator.vHave.front();
        int32_t height{-1};
        if (chain.findBlock(tip_hash, interfaces::FoundBlock{}.height(height))) tip_height = height;
    }
    // A hold above the node's chain (a rebuild's start, or a load during one) waits for the chain to reach the held
    // block, from which on the block handler scans every block: the blocks up to it were scanned, and are left to
    // the birth time's rule. A hold below the genesis block is reached at once.
    const auto await_hold{[&] {
        wallet->WalletLogPrintf("The stored best block is a scan's hold above the node's chain: every block after "
                                "block %s is scanned once the node connects it, whatever the wallet's birth time\n",
                                locator.IsNull() ? "(none)" : locator.vHave.front().ToString());
        if (locator.IsNull()) {
            wallet->UpdateScanHold(ScanHold::Event::LOADED, 0);
        } else {
            wallet->UpdateScanHold(ScanHold::Event::AWAIT, 0, locator.vHave.front());
        }
    }};
    if (!tip_height) {
        // Every record stored with a block is off a chain that has none yet.
        for (const auto& [txid, stored] : wallet->m_states_off_chain_at_load) {
            wallet->m_record_blocks_off_chain.insert(TxStateSerializedBlockHash(stored));
        }
        wallet->m_states_off_chain_at_load.clear();
        wallet->m_last_block_processed_height = -1;
        wallet->m_last_block_processed_hash.SetNull();
        if (held) await_hold();
        return true;
    }

    if (!AlignBlockStatesWithChainOf(*wallet, chain, tip_hash)) {
        error = WalletNotWrittenError(wallet->GetWalletDatabase());
        return false;
    }
    // The node's chain may have left the tip's since: the catch-up starts where the stored chain meets the tip's.
    int32_t rescan_height{0};
    bool chain_below_locator{false};
    if (!rescan_required && have_locator) {
        rescan_height = LocatorForkWithChainOf(chain, locator, tip_hash, *tip_height, &chain_below_locator);
    }

    wallet->m_last_block_processed_height = *tip_height;
    wallet->m_last_block_processed_hash = tip_hash;
    // The states now follow the tip's chain, and the conflict depth counts from the tip.
    wallet->MarkConflictedByConfirmedSpenders();
    if (held && chain_below_locator) {
        await_hold();
        return true;
    }
    // The hold stays in force through the catch-up, in the file already, and moves up with its saved progress: a
    // kill or a stop before the scan has read to the end leaves the next load to go on from it. Where the catch-up
    // ends, the block handler goes on with it.
    if (held) wallet->UpdateScanHold(ScanHold::Event::LOADED, rescan_height + 1);
    if (*tip_height == rescan_height) {
        if (held) wallet->HandOverLoadedScanHold(*tip_height, tip_hash);
        return true;
    }

    // Blocks made well before the wallet's first key cannot concern it. A scan's hold says the blocks from it on
    // are still to be scanned, whatever that time: a rescan from a height (an import's or a restore's timestamp may
    // lie after the payments it is to find) that a stop, a kill or a full disk cut short.
    if (held) {
        wallet->WalletLogPrintf("The stored best block is a scan's hold: the scan goes on from it, whatever the "
                                "wallet's birth time\n");
    } else if (!chain.findEarliestBlockAtTimeAndHeight(wallet->m_wallet_birth_time.load() - TIMESTAMP_WINDOW,
                                                       rescan_height, interfaces::FoundBlock{}.height(rescan_height))) {
        rescan_height = *tip_height;
    }

    const bool pruned{chain.hasPrunedBlocks()};
    if (pruned || chain.hasAssumedValidChain()) {
        int32_t block_height{*tip_height};
        while (block_height > 0 && chain.haveBlockData(block_height - 1) && rescan_height != block_height) {
            --block_height;
        }
        if (rescan_height != block_height) {
            if (pruned) {
                error = bilingual_str::FromLiteral(
                    _("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the "
                      "whole blockchain again in case of a pruned node)"));
            } else {
                error = textformat::FormatBilingual(
                    _("Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently "
                      "support loading wallets while blocks are being downloaded out of order when using assumeutxo "
                      "snapshots. Wallet should be able to load successfully after node sync reaches height %s"),
                    block_height);
            }
            return false;
        }
    }

    chain.sendInitMessage(bilingual_str::FromLiteral(_("Rescanning…")).translated);
    wallet->WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", *tip_height - rescan_height,
                            rescan_height);

    WalletRescanReserver reserver{*wallet};
    if (!reserver.TryReserve()) {
        error = bilingual_str::FromLiteral(_("Failed to acquire rescan reserver during wallet initialization"));
        return false;
    }
    // From the chain the wallet now counts as processed, even when the node's has moved on to another branch.
    uint256 rescan_start;
    ScanResult result;
    if (chain.findAncestorByHeight(tip_hash, rescan_height, interfaces::FoundBlock{}.hash(rescan_start))) {
        result = wallet->ScanForWalletTransactions(rescan_start, rescan_height, /*max_height=*/std::nullopt, reserver,
                                                   /*update_existing=*/true, /*save_progress=*/true);
    } else {
        result.status = ScanResult::FAILURE;
        wallet->EndScanHold(rescan_height + 1, tip_hash);
    }
    if (result.failure == ScanResult::Failure::NOT_WRITTEN) {
        // The catch-up stores what it finds as it goes; the next load scans again from below the block it stopped at.
        error = WalletNotWrittenError(wallet->GetWalletDatabase());
        return false;
    }
    if (result.status != ScanResult::SUCCESS) {
        error = bilingual_str::FromLiteral(_("Failed to rescan the wallet during initialization"));
        // Every load meets a copy that is not the block again until it is mended: the node's text names the block,
        // its file and the way out; a file that could not be opened is named with the system's reason. A stop keeps
        // the bare text: the next load goes on.
        if (!result.stopped_by_shutdown && result.first_unread.kind != interfaces::BlockRead::Kind::OK) {
            error += bilingual_str::FromPlainText(": " + result.first_unread.text);
        }
        return false;
    }
    // A scan stopped by shutdown before its first block scanned nothing; the wallet then stays at the tip in memory.
    if (result.last_scanned_block_height) {
        if (held) wallet->HandOverLoadedScanHold(*result.last_scanned_block_height, result.last_scanned_block_hash);
        wallet->RecordLastProcessedBlock(*result.last_scanned_block_height, result.last_scanned_block_hash);
    }
    return true;
}

void CWallet::HandOverLoadedScanHold(int32_t height, const uint256& hash)
{
    int64_t chain_time_max{0};
    if (chain().findBlock(hash, interfaces::FoundBlock{}.maxTime(chain_time_max)) && !PredatesBirth(chain_time_max)) {
        UpdateScanHold(ScanHold::Event::CAUGHT_UP);
    } else {
        UpdateScanHold(ScanHold::Event::PROGRESS, height + 1, hash);
    }
}

WalletLoadError CWallet::LoadWallet(std::string* failure_reason, bool refuse_unfinished)
{
    std::lock_guard lock{m_wallet_mutex};
    assert(m_spk_managers.empty());
    assert(m_wallet_flags == 0);

    // The loader gathers the destinations of the records' outputs as it reads each record: a walk of every record
    // afterwards would meet each one cold in memory again. Records already held are walked as before.
    const bool held_txs{!mapWallet.empty()};
    std::set<CTxDestination> output_destinations;
    WalletLoadError result;
    {
        WalletBatch batch{GetWalletDatabase()};
        result = batch.LoadAllRecords(this, held_txs ? nullptr : &output_destinations, failure_reason,
                                      refuse_unfinished);
    }

    if (result == WalletLoadError::REWRITE_REQUIRED) {
        // The key of every "pool" record starts with its type as a serialized string; the rewrite leaves them out.
        constexpr std::array<std::byte, 5> POOL_PREFIX{std::byte{4}, std::byte{'p'}, std::byte{'o'}, std::byte{'o'},
                                                       std::byte{'l'}};
        if (GetWalletDatabase().Compact(std::span<const std::byte>{POOL_PREFIX})) {
            for (const auto& [id, manager] : m_spk_managers) manager->OnDatabaseRewrite();
        }
    }

    if (m_spk_managers.empty()) {
        assert(m_external_spk_managers.empty());
        assert(m_internal_spk_managers.empty());
    }

    if (result == WalletLoadError::LOADED) {
        if (held_txs) {
            for (const auto& [txid, wtx] : mapWallet) MarkOutputDestinationsSeen(wtx);
        } else {
            for (const CTxDestination& dest : output_destinations) m_address_book[dest].m_output_seen = true;
        }
    }
    return result;
}

void CWallet::DisconnectChainNotifications()
{
    if (!m_chain_handler) return;
    m_chain_handler->disconnect();
    // An event already on its way may still be running: only after the queue drained is none left.
    chain().flushValidationQueue();
    m_chain_handler.reset();
}

void CWallet::FlushDatabase()
{
    assert(static_cast<bool>(m_database));
    m_database->FlushAll();
}

void CWallet::CloseDatabase()
{
    assert(static_cast<bool>(m_database));
    m_database->Close();
}

void FreeWalletInstance(CWallet* wallet)
{
    const std::string name{wallet->GetName()};
    wallet->WalletLogPrintf("Releasing wallet %s..\n", name);
    wallet->FlushDatabase();
    delete wallet;
    NoteWalletReleased(name);
    // The records' many small blocks are free now, spread over the arenas of the threads that loaded and used them:
    // given back, the next load of any wallet gets fresh pages instead of the process keeping these for good.
    RequestHeapRelease();
}

} // namespace wallet
