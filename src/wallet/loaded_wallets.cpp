// The list of loaded wallets in a wallet context, the load callbacks, the wait for an unloaded wallet's end, the
// "wallet" start-up setting, and the steps that start a freshly registered wallet.

#include <wallet/loaded_wallets.h>

#include <common/settings.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <utility>

namespace wallet {

std::mutex g_wallets_being_released_mutex;
std::condition_variable g_wallet_released_cv;
std::set<std::string> g_wallets_being_released;

namespace {

//! The read-write setting that lists the wallets to load at start-up.
constexpr const char* LOAD_ON_START_SETTING{"wallet"};

bool IsWalletNameEntry(const common::SettingsValue& entry, const std::string& wallet_name)
{
    return entry.IsString() && entry.get_str() == wallet_name;
}

} // namespace

std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name)
{
    std::lock_guard lock{context.wallets_mutex};
    // Every wallet request names its wallet, so with many wallets loaded a scan of the list would dominate it.
    const auto cached{[&]() -> std::shared_ptr<CWallet> {
        const auto it{context.wallet_positions.find(name)};
        if (it == context.wallet_positions.end() || it->second >= context.wallets.size()) return nullptr;
        const std::shared_ptr<CWallet>& wallet{context.wallets[it->second]};
        return wallet->GetName() == name ? wallet : nullptr;
    }};
    if (std::shared_ptr<CWallet> wallet{cached()}) return wallet;
    // A miss: the list changed since the cache was built, or no wallet has the name.
    context.wallet_positions.clear();
    for (size_t i = 0; i < context.wallets.size(); ++i) {
        context.wallet_positions.emplace(context.wallets[i]->GetName(), i);
    }
    return cached();
}

std::vector<std::shared_ptr<CWallet>> LoadedWallets(WalletContext& context)
{
    std::lock_guard lock{context.wallets_mutex};
    return context.wallets;
}

std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, uint64_t& count)
{
    std::lock_guard lock{context.wallets_mutex};
    count = context.wallets.size();
    return count == 1 ? context.wallets.front() : nullptr;
}

bool RegisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    assert(wallet);
    std::lock_guard lock{context.wallets_mutex};
    if (std::find(context.wallets.begin(), context.wallets.end(), wallet) != context.wallets.end()) return false;
    context.wallets.push_back(wallet);
    wallet->ForwardKeyManagerSignals();
    wallet->NotifyAddressAvailabilityChanged();
    return true;
}

bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                      std::vector<bilingual_str>& warnings)
{
    assert(wallet);
    interfaces::Chain& chain{wallet->chain()};
    const std::string name{wallet->GetName()};

    // The best block is stored and the subscription dropped before anything else, so that no chain event reaches
    // a wallet on its way out, listed or not.
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->PersistBestBlock();
    }
    wallet->DisconnectChainNotifications();
    {
        std::lock_guard lock{context.wallets_mutex};
        const auto it{std::find(context.wallets.begin(), context.wallets.end(), wallet)};
        if (it == context.wallets.end()) return false;
        context.wallets.erase(it);
    }
    // Slots of NotifyUnload and the settings update may take the context's mutex themselves.
    wallet->NotifyUnload();
    ApplyLoadOnStartSetting(chain, name, load_on_start, warnings);
    return true;
}

bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> unused_warnings;
    return UnregisterWallet(context, wallet, load_on_start, unused_warnings);
}

std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletCallback load_wallet)
{
    std::lock_guard lock{context.wallets_mutex};
    const auto entry{context.load_callbacks.insert(context.load_callbacks.end(), std::move(load_wallet))};
    return interfaces::WrapCleanup([&context, entry] {
        std::lock_guard cleanup_lock{context.wallets_mutex};
        context.load_callbacks.erase(entry);
    });
}

void NotifyLoadWalletHandlers(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    std::lock_guard lock{context.wallets_mutex};
    for (const LoadWalletCallback& load_wallet : context.load_callbacks) load_wallet(MakeWalletImpl(context, wallet));
}

void ReleaseWalletAndWait(std::shared_ptr<CWallet>&& wallet)
{
    const std::string name{wallet->GetName()};
    {
        std::lock_guard lock{g_wallets_being_released_mutex};
        g_wallets_being_released.insert(name);
    }
    // When this was the last reference the deleter runs here and takes the name out again.
    wallet.reset();
    std::unique_lock lock{g_wallets_being_released_mutex};
    g_wallet_released_cv.wait(lock, [&name] { return !g_wallets_being_released.contains(name); });
}

void NoteWalletReleased(const std::string& name)
{
    bool erased;
    {
        std::lock_guard lock{g_wallets_being_released_mutex};
        erased = g_wallets_being_released.erase(name) > 0;
    }
    if (erased) g_wallet_released_cv.notify_all();
}

bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name, std::string* write_error)
{
    const interfaces::SettingsUpdate add{
        [&wallet_name](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
            if (!value.IsArray()) value.MakeArray();
            const std::vector<common::SettingsValue>& entries{value.MemberValues()};
            if (std::any_of(entries.begin(), entries.end(),
                            [&](const common::SettingsValue& entry) { return IsWalletNameEntry(entry, wallet_name); })) {
                return interfaces::SettingsAction::SKIP_WRITE;
            }
            value.AppendElement(common::SettingsValue{wallet_name});
            return interfaces::SettingsAction::WRITE;
        }};
    return chain.updateRwSetting(LOAD_ON_START_SETTING, add, write_error);
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name, std::string* write_error)
{
    const interfaces::SettingsUpdate remove{
        [&wallet_name](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
            if (!value.IsArray()) return interfaces::SettingsAction::SKIP_WRITE;
            common::SettingsValue kept{common::SettingsValue::Array};
            for (const common::SettingsValue& entry : value.MemberValues()) {
                if (!IsWalletNameEntry(entry, wallet_name)) kept.AppendElement(entry);
            }
            if (kept.Size() == value.Size()) return interfaces::SettingsAction::SKIP_WRITE;
            value = std::move(kept);
            return interfaces::SettingsAction::WRITE;
        }};
    return chain.updateRwSetting(LOAD_ON_START_SETTING, remove, write_error);
}

void ApplyLoadOnStartSetting(interfaces::Chain& chain, const std::string& wallet_name,
                             std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    if (!load_on_start) return;
    std::string reason;
    const auto warn{[&](const std::string& text) {
        warnings.push_back(bilingual_str::FromPlainText(reason.empty() ? text : text + " " + reason));
    }};
    if (*load_on_start) {
        if (!AddWalletSetting(chain, wallet_name, &reason)) {
            warn("Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup.");
        }
    } else if (!RemoveWalletSetting(chain, wallet_name, &reason)) {
        warn("Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup.");
    }
}

// --- Starting a registered wallet ---------------------------------------------------------------------------------

void CWallet::StartAfterLoad()
{
    // Read before the submission: an activation that ends after this read is followed by a second submission.
    m_submit_after_activation = !chain().startActivationDone();
    // Records the node lost while the wallet was away (a restart empties the mempool) go back without relay: the
    // start-up job relays them once a peer can hear of them.
    ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    {
        std::lock_guard lock{m_wallet_mutex};
        chain().requestMempoolTransactions(*this);
    }
    // What the node refused now (its tip may lie behind its peers') goes again, relayed, once it has caught up.
    m_resubmit_when_caught_up = true;
    m_relay_after_start = true;
}

void CWallet::ForwardKeyManagerSignals()
{
    std::lock_guard lock{m_wallet_mutex};
    for (ScriptPubKeyMan* manager : ActiveScriptPubKeyMans()) {
        manager->WatchOnlyStatusChanged.connect([this](bool has_watch_only) { NotifyWatchOnlyChanged(has_watch_only); });
        manager->AddressSupplyChanged.connect([this] { NotifyAddressAvailabilityChanged(); });
        manager->FirstKeyTimeChanged.connect(
            [this](const ScriptPubKeyMan*, int64_t first_key_time) { MaybeUpdateBirthTime(first_key_time); });
    }
}

} // namespace wallet
