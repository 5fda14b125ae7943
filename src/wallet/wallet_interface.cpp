// The wallet interface adapter: one loaded wallet driven from outside the wallet, and the plain records it hands out.

#include <interfaces/wallet.h>

#include <common/messages.h>
#include <crypto/common.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <key_io.h>
#include <policy/fees.h>
#include <psbt.h>
#include <random.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coinselection.h>
#include <wallet/context.h>
#include <wallet/create_transaction.h>
#include <wallet/dump.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/loaded_wallets.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace interfaces {

bool operator<(const WalletTx& a, const WalletTx& b)
{
    // Plain byte order of the txids; the empty record (no transaction) sorts first.
    if (!a.tx || !b.tx) return !a.tx && b.tx;
    return std::memcmp(a.tx->GetHash().ToUint256().data(), b.tx->GetHash().ToUint256().data(), 32) < 0;
}

} // namespace interfaces

namespace wallet {
namespace {

using interfaces::FoundBlock;

bool IsCoinbaseShape(const CTransaction& tx)
{
    return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
}

class WalletImpl final : public interfaces::Wallet
{
public:
    WalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet) : m_context{context}, m_wallet{wallet}
    {
    }

    bool encrypt(const SecureString& passphrase) override { return m_wallet->EncryptKeyStore(passphrase); }
    bool hasMasterKeys() override { return m_wallet->HasMasterKeys(); }
    bool lock() override { return m_wallet->LockKeyStore(); }
    bool unlock(const SecureString& passphrase) override { return m_wallet->UnlockWithPassphrase(passphrase); }
    bool isLocked() override { return m_wallet->IsKeyStoreLocked(); }
    bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) override
    {
        return m_wallet->ChangePassphrase(old_passphrase, new_passphrase);
    }
    void abortScan() override { m_wallet->RequestRescanAbort(); }
    bool isNonBdbStorage() override { return m_wallet->GetWalletDatabase().FormatName() != "bdb"; }
    bool backup(const std::string& filename, int32_t mode, bilingual_str& error) override
    {
        switch (mode) {
        case 0:
            return m_wallet->BackupToFile(filename);
        case 1:
            return WriteDumpFile(m_wallet->GetWalletDatabase(), filename, error);
        default:
            return false;
        }
    }
    std::string walletName() override { return m_wallet->GetName(); }

    util::Result<CTxDestination> newReceiveDestination(OutputType type, const std::string& label) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->NewReceiveDestination(type, label);
    }
    bool solvingProvider(const CScript& script, const CKeyID& key_id, CPubKey& pub_key) override
    {
        const std::unique_ptr<SigningProvider> provider{m_wallet->SolvingProviderFor(script)};
        return provider && provider->GetPubKeyById(key_id, pub_key);
    }
    MessageSigningResult signMessage(MessageSignatureFormat format, const std::string& message,
                                     const CTxDestination& dest, std::string& signature) override
    {
        return m_wallet->SignMessageWithKey(format, message, dest, signature);
    }
    bool isMineDestination(const CTxDestination& dest) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return (m_wallet->DestinationOwnership(dest) & ISMINE_SPENDABLE) != 0;
    }
    bool hasWatchOnly() override
    {
        const LegacyScriptPubKeyMan* legacy{m_wallet->FindLegacyScriptPubKeyMan()};
        return legacy && legacy->HasWatchOnlyScripts();
    }
    bool setAddressBook(const CTxDestination& dest, const std::string& label,
                        const std::optional<AddressPurpose>& purpose) override
    {
        return m_wallet->StoreAddressBookEntry(dest, label, purpose);
    }
    bool delAddressBook(const CTxDestination& dest) override { return m_wallet->DelAddressBook(dest); }
    bool addressInfo(const CTxDestination& dest, std::string* label, OwnershipType* ownership,
                     AddressPurpose* purpose) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const AddressBookEntry* entry{m_wallet->LookupAddressBookEntry(dest, /*allow_change=*/false)};
        if (!entry) return false;
        if (label) *label = entry->m_label.value_or("");
        if (ownership || purpose) {
            const OwnershipType mine{m_wallet->DestinationOwnership(dest)};
            if (ownership) *ownership = mine;
            if (purpose) {
                *purpose = entry->m_purpose.value_or(mine != ISMINE_NO ? AddressPurpose::RECEIVE : AddressPurpose::SEND);
            }
        }
        return true;
    }
    std::vector<interfaces::WalletAddressEntry> getAddresses() override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        std::vector<interfaces::WalletAddressEntry> result;
        m_wallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                       const std::optional<AddressPurpose>& purpose) {
            if (is_change) return;
            const OwnershipType mine{m_wallet->DestinationOwnership(dest)};
            result.push_back({dest, mine,
                              purpose.value_or(mine != ISMINE_NO ? AddressPurpose::RECEIVE : AddressPurpose::SEND),
                              label});
        });
        return result;
    }
    std::vector<std::string> receiveRequests() override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ListReceiveRequests();
    }
    bool setReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        return value.empty() ? m_wallet->EraseReceiveRequestWithDB(batch, dest, id)
                             : m_wallet->SetReceiveRequestWithDB(batch, dest, id, value);
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ShowAddressOnSigner(dest);
    }
    bool addressBookQuery(const std::vector<std::string>& addresses) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->FindDestinationUsage(ScriptsOf(addresses), std::monostate{});
    }
    bool findAddressUsage(const std::vector<std::string>& addresses,
                          std::function<void(const std::string&, const interfaces::WalletTx&, uint32_t)> callback) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const std::function<void(const CWalletTx&, uint32_t)> per_output{[&](const CWalletTx& wtx, uint32_t n) {
            CTxDestination dest;
            // Every script of the set is an address's script, so this only fails for a script the set lacks.
            if (!DestinationFromScript(wtx.tx->vout[n].scriptPubKey, dest)) return;
            callback(EncodeAddress(dest), MakeWalletTx(*m_wallet, wtx), n);
        }};
        return m_wallet->FindDestinationUsage(ScriptsOf(addresses), per_output);
    }

    bool lockOutput(const COutPoint& output, bool persist) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        if (!persist) return m_wallet->LockOutput(output, nullptr);
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        return m_wallet->LockOutput(output, &batch);
    }
    bool unlockOutput(const COutPoint& output) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        return m_wallet->UnlockOutput(output, &batch);
    }
    bool isOutputLocked(const COutPoint& output) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->IsOutputLocked(output);
    }
    void lockedOutputs(std::vector<COutPoint>& outputs) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->CollectLockedOutputs(outputs);
    }

    util::Result<CTransactionRef> buildTransaction(const std::vector<PaymentRecipient>& recipients,
                                                   const CoinControlOptions& coin_control, bool sign,
                                                   int32_t& change_pos, CAmount& fee) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const std::optional<unsigned int> requested{change_pos == -1 ? std::nullopt
                                                                     : std::optional<unsigned int>{change_pos}};
        std::optional<util::Result<CreatedTransaction>> attempt;
        try {
            attempt.emplace(CreateTransactionBestOf(*m_wallet, recipients, requested, coin_control, sign));
        } catch (const WalletFileFullError& e) {
            return util::ResultError{bilingual_str::FromPlainText(e.what())};
        }
        const util::Result<CreatedTransaction>& created{*attempt};
        if (!created) return util::ResultError{util::ResultErrorText(created)};
        fee = created->fee;
        change_pos = created->change_pos ? static_cast<int32_t>(*created->change_pos) : -1;
        return created->tx;
    }
    void commitTransaction(CTransactionRef tx, std::map<std::string, std::string> value_map,
                           std::vector<std::pair<std::string, std::string>> order_form) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->CommitTransaction(std::move(tx), std::move(value_map), std::move(order_form));
    }
    bool canAbandonTransaction(const Txid& txid) override { return m_wallet->CanAbandonTransaction(txid.ToUint256()); }
    bool abandonTransaction(const Txid& txid) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The wallet's own operation insists on a record it holds; a caller's stale txid is no programming error.
        if (!m_wallet->GetWalletTx(txid)) return false;
        return m_wallet->AbandonTransactionById(txid);
    }
    bool canBumpFee(const Txid& txid) override { return feebumper::CanBumpTransaction(*m_wallet, txid); }
    bool buildFeeBump(const Txid& txid, const CoinControlOptions& coin_control, std::vector<bilingual_str>& errors,
                      CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override
    {
        return feebumper::BuildFeeBumpTransaction(*m_wallet, txid, coin_control, errors, old_fee, new_fee, mtx,
                                                  /*require_own_inputs=*/true, /*outputs=*/{},
                                                  /*original_change_index=*/std::nullopt) ==
               feebumper::FeeBumpResult::Ok;
    }
    bool signFeeBump(CMutableTransaction& mtx) override { return feebumper::SignBumpedTransaction(*m_wallet, mtx); }
    bool commitFeeBump(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                       Txid& bumped_txid) override
    {
        return feebumper::CommitBumpedTransaction(*m_wallet, txid, std::move(mtx), errors, bumped_txid) ==
               feebumper::FeeBumpResult::Ok;
    }
    CTransactionRef getTransaction(const Txid& txid) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        return wtx ? wtx->tx : nullptr;
    }
    interfaces::WalletTx getWalletTx(const Txid& txid) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        return wtx ? MakeWalletTx(*m_wallet, *wtx) : interfaces::WalletTx{};
    }
    std::set<interfaces::WalletTx> getWalletTxs() override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // Sorted by txid first, in one contiguous array: inserting in order at the end spares the set a search per
        // record, each of whose comparisons would reach two transactions scattered over memory.
        std::vector<std::pair<Txid, const CWalletTx*>> ordered;
        ordered.reserve(m_wallet->mapWallet.size());
        for (const auto& [txid, wtx] : m_wallet->mapWallet) ordered.emplace_back(txid, &wtx);
        // Byte order as big-endian words: random ids almost always differ in the first, compared inline.
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            const unsigned char* x{a.first.ToUint256().data()};
            const unsigned char* y{b.first.ToUint256().data()};
            for (int word{0}; word < 4; ++word, x += 8, y += 8) {
                const uint64_t wx{ReadBE64(x)}, wy{ReadBE64(y)};
                if (wx != wy) return wx < wy;
            }
            return false;
        });
        // The records lie scattered over memory and a repeat listing is bound by fetching them: start on the
        // records and then on their transactions and views a few steps ahead.
        std::set<interfaces::WalletTx> result;
        const size_t count{ordered.size()};
        for (size_t i{0}; i < count; ++i) {
            if (i + 8 < count) {
                const CWalletTx& ahead{*ordered[i + 8].second};
                __builtin_prefetch(&ahead.tx);
                __builtin_prefetch(&ahead.m_cached_amounts);
                __builtin_prefetch(&ahead.m_interface_view);
            }
            if (i + 4 < count) {
                const CWalletTx& near{*ordered[i + 4].second};
                // Shared objects made in one piece keep their reference counts just in front of them.
                if (near.tx) __builtin_prefetch(reinterpret_cast<const char*>(near.tx.get()) - 16);
                if (const auto& view{near.m_interface_view}) {
                    __builtin_prefetch(reinterpret_cast<const char*>(view.get()) - 16);
                }
            }
            result.emplace_hint(result.end(), MakeWalletTx(*m_wallet, *ordered[i].second));
        }
        return result;
    }
    bool tryGetTxStatus(const Txid& txid, interfaces::WalletTxState& tx_status, int32_t& num_blocks,
                        int64_t& block_time) override
    {
        std::unique_lock lock{m_wallet->m_wallet_mutex, std::try_to_lock};
        if (!lock.owns_lock()) return false;
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        if (!wtx) return false;
        num_blocks = m_wallet->GetLastBlockHeight();
        block_time = -1;
        CHECK_NONFATAL(m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time)));
        tx_status = MakeWalletTxState(*m_wallet, *wtx);
        return true;
    }
    interfaces::WalletTx getWalletTxDetails(const Txid& txid, interfaces::WalletTxState& tx_status,
                                            std::vector<std::pair<std::string, std::string>>& order_form,
                                            bool& in_mempool, int32_t& num_blocks) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        if (!wtx) return {};
        num_blocks = m_wallet->GetLastBlockHeight();
        in_mempool = wtx->InMempool();
        order_form = wtx->vOrderForm;
        tx_status = MakeWalletTxState(*m_wallet, *wtx);
        return MakeWalletTx(*m_wallet, *wtx);
    }
    std::optional<PsbtErrorCode> fillPSBT(int32_t sighash_type, bool sign, bool bip32derivs, int* n_signed,
                                          PartiallySignedTransaction& psbt, bool& complete) override
    {
        return m_wallet->FillPartiallySignedTx(psbt, complete, sighash_type, sign, bip32derivs, n_signed,
                                               /*finalize=*/true);
    }

    interfaces::WalletBalanceSummary getBalances() override { return MakeBalanceSummary(*m_wallet); }
    bool tryGetBalances(interfaces::WalletBalanceSummary& balances, uint256& block_hash) override
    {
        std::unique_lock lock{m_wallet->m_wallet_mutex, std::try_to_lock};
        if (!lock.owns_lock()) return false;
        block_hash = m_wallet->GetLastBlockHash();
        balances = MakeBalanceSummary(*m_wallet);
        return true;
    }
    CAmount getBalance() override { return ComputeWalletBalance(*m_wallet, 0, /*avoid_reuse=*/true).m_trusted; }
    CAmount getAvailableBalance(const CoinControlOptions& coin_control) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        CAmount total{0};
        if (coin_control.HasSelection()) {
            FastRandomContext rng;
            const SelectionParams params{rng};
            // Selected inputs that cannot be resolved count as nothing: this is a display figure, not a spend.
            const util::Result<PresetInputs> preset{FetchPreselectedInputs(*m_wallet, coin_control, params)};
            if (preset) total = preset->total_amount;
        }
        if (coin_control.m_allow_other_inputs) {
            // The listing's defaults: every spendable, mature, unlocked output of at least one unit, without limit.
            const CoinFilter filter;
            total += ListAvailableCoins(*m_wallet, &coin_control, std::nullopt, filter).m_total_amount;
        }
        return total;
    }
    OwnershipType inputOwnership(const CTxIn& txin) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return InputOwnershipViaWalletTx(*m_wallet, txin.prevout);
    }
    OwnershipType outputOwnership(const CTxOut& txout) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->OutputOwnership(txout);
    }
    CAmount getDebit(const CTxIn& txin, OwnershipType filter) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->GetInputDebit(txin, filter);
    }
    CAmount getCredit(const CTxOut& txout, OwnershipType filter) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return OutputGetCredit(*m_wallet, txout, filter);
    }
    interfaces::WalletCoinsByAddress listCoinsByAddress() override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        interfaces::WalletCoinsByAddress result;
        for (const auto& [dest, coins] : ListCoinsByAddress(*m_wallet)) {
            auto& entries{result[dest]};
            entries.reserve(entries.size() + coins.size());
            for (const std::shared_ptr<COutput>& coin : coins) {
                entries.emplace_back(coin->prevout,
                                     interfaces::WalletCoin{coin->output, coin->time, coin->depth,
                                                            m_wallet->IsOutputSpent(coin->prevout)});
            }
        }
        return result;
    }
    std::vector<interfaces::WalletCoin> getOutputs(const std::vector<COutPoint>& outputs) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        std::vector<interfaces::WalletCoin> result;
        result.reserve(outputs.size());
        for (const COutPoint& output : outputs) {
            interfaces::WalletCoin& coin{result.emplace_back()};
            const CWalletTx* wtx{m_wallet->GetWalletTx(output.hash)};
            // An index past the transaction's outputs names nothing the wallet could show.
            if (!wtx || output.n >= wtx->tx->vout.size()) continue;
            const int depth{m_wallet->TxDepthInMainChain(*wtx)};
            if (depth < 0) continue;
            coin = {wtx->tx->vout[output.n], wtx->EffectiveTime(), depth, m_wallet->IsOutputSpent(output)};
        }
        return result;
    }

    CAmount requiredFee(uint32_t tx_bytes) override { return RequiredFeeForSize(*m_wallet, tx_bytes); }
    CAmount minimumFee(uint32_t tx_bytes, const CoinControlOptions& coin_control, int32_t* returned_target,
                       FeeReasonCode* reason) override
    {
        // The record's defaults are the "no estimate" values: ranges at -1, counts and targets 0.
        FeeCalculationInfo calc;
        const CAmount fee{MinimumFeeForSize(*m_wallet, tx_bytes, coin_control, &calc)};
        if (returned_target) *returned_target = calc.usedTarget;
        if (reason) *reason = calc.reason;
        return fee;
    }
    uint32_t confirmTarget() override { return m_wallet->m_confirm_target; }
    bool hdEnabled() override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->AllActiveAreHD();
    }
    bool canProvideAddresses() override { return m_wallet->CanHandOutAddresses(/*internal=*/false); }
    bool privateKeysDisabled() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    bool bech32mEnabled() override
    {
        if (m_wallet->IsLegacy()) return false;
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ScriptPubKeyManFor(OutputType::BECH32M, /*internal=*/false) != nullptr;
    }
    bool hasExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType defaultAddressType() override { return m_wallet->m_default_address_type; }
    bool hasActiveManager(OutputType type) override
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ScriptPubKeyManFor(type, /*internal=*/false) != nullptr;
    }
    CAmount defaultMaxTxFee() override { return m_wallet->m_default_max_tx_fee; }
    bool remove() override { return UnregisterWallet(m_context, m_wallet, /*load_on_start=*/false); }
    bool isLegacy() override { return m_wallet->IsLegacy(); }

    std::unique_ptr<interfaces::Handler> handleUnload(UnloadFn fn) override
    {
        return interfaces::WrapSignalConnection(m_wallet->NotifyUnload.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleProgress(ShowProgressFn fn) override
    {
        return interfaces::WrapSignalConnection(m_wallet->NotifyScanProgress.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(StatusChangedFn fn) override
    {
        return interfaces::WrapSignalConnection(m_wallet->NotifyWalletStatusChanged.connect([fn](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(AddressBookChangedFn fn) override
    {
        return interfaces::WrapSignalConnection(m_wallet->NotifyAddressBookEntryChanged.connect(
            [fn](const CTxDestination& address, const std::string& label, bool is_mine, AddressPurpose purpose,
                 ChangeType status) { fn(address, label, is_mine, purpose, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(TransactionChangedFn fn) override
    {
        return interfaces::WrapSignalConnection(m_wallet->NotifyWalletTxChanged.connect(
            [fn](const Txid& txid, ChangeType status) { fn(txid, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleWatchOnlyChanged(WatchOnlyChangedFn fn) override
    {
        return interfaces::WrapSignalConnection(m_wallet->NotifyWatchOnlyChanged.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleAddressAvailabilityChanged(AddressAvailabilityChangedFn fn) override
    {
        return interfaces::WrapSignalConnection(m_wallet->NotifyAddressAvailabilityChanged.connect(fn));
    }

    CWallet* wallet() override { return m_wallet.get(); }

private:
    /** The output scripts of the address texts. A text that is no address is left out: its empty script would match
     *  outputs with no address to report. */
    std::set<CScript> ScriptsOf(const std::vector<std::string>& addresses) const
    {
        std::set<CScript> scripts;
        for (const std::string& address : addresses) {
            const CTxDestination dest{DecodeAddress(address)};
            if (!IsValidDestination(dest)) continue;
            scripts.insert(ScriptForDestination(dest));
        }
        return scripts;
    }

    WalletContext& m_context;
    const std::shared_ptr<CWallet> m_wallet;
};

} // namespace

std::unique_ptr<interfaces::Wallet> MakeWalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    return wallet ? std::make_unique<WalletImpl>(context, wallet) : nullptr;
}

//! The parts of the record that depend on the wallet's scripts, labels and other records but not on the record's
//! state, annotations or amounts: worked out once and kept in the wallet transaction (CWalletTx::m_interface_view).
//! The records handed out refer into it, so a listing copies references, not lists.
struct WalletTxView {
    std::vector<OwnershipType> input_ownership;
    std::vector<OwnershipType> output_ownership;
    std::vector<bool> output_is_change;
    std::vector<CTxDestination> output_destinations;
    std::vector<OwnershipType> output_destination_ownership;
    bool is_coinbase{false};
};

namespace {
std::shared_ptr<const WalletTxView> MakeWalletTxView(const CWallet& wallet, const CTransaction& tx)
{
    auto view{std::make_shared<WalletTxView>()};
    view->input_ownership.reserve(tx.vin.size());
    for (const CTxIn& txin : tx.vin) view->input_ownership.push_back(InputOwnershipViaWalletTx(wallet, txin.prevout));
    view->output_ownership.reserve(tx.vout.size());
    view->output_is_change.reserve(tx.vout.size());
    view->output_destinations.reserve(tx.vout.size());
    view->output_destination_ownership.reserve(tx.vout.size());
    for (const CTxOut& txout : tx.vout) {
        view->output_ownership.push_back(wallet.OutputOwnership(txout));
        view->output_is_change.push_back(OutputIsChange(wallet, txout));
        CTxDestination& dest{view->output_destinations.emplace_back(CNoDestination{})};
        view->output_destination_ownership.push_back(DestinationFromScript(txout.scriptPubKey, dest)
                                                         ? wallet.DestinationOwnership(dest)
                                                         : ISMINE_NO);
    }
    view->is_coinbase = IsCoinbaseShape(tx);
    return view;
}

//! A list of the view, sharing its ownership.
template <typename T>
interfaces::SharedList<T> ShareList(const std::shared_ptr<const WalletTxView>& view, const std::vector<T>& list)
{
    return interfaces::SharedList<T>{std::shared_ptr<const std::vector<T>>{view, &list}};
}
} // namespace

interfaces::WalletTx MakeWalletTx(CWallet& wallet, const CWalletTx& wtx)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    // Read before the view is built: scripts reported meanwhile (without the wallet lock) leave it stale.
    const uint64_t generation{wallet.m_record_view_generation.load()};
    if (!wtx.m_interface_view || wtx.m_interface_view_generation != generation) {
        wtx.m_interface_view = MakeWalletTxView(wallet, *wtx.tx);
        wtx.m_interface_view_generation = generation;
    }
    const std::shared_ptr<const WalletTxView>& view{wtx.m_interface_view};
    interfaces::WalletTx result;
    result.tx = wtx.tx;
    result.input_ownership = ShareList(view, view->input_ownership);
    result.output_ownership = ShareList(view, view->output_ownership);
    result.output_is_change = ShareList(view, view->output_is_change);
    result.output_destinations = ShareList(view, view->output_destinations);
    result.output_destination_ownership = ShareList(view, view->output_destination_ownership);
    result.credit = CachedTxCredit(wallet, wtx, ISMINE_ALL);
    result.debit = CachedTxDebit(wallet, wtx, ISMINE_ALL);
    result.change = CachedTxChange(wallet, wtx);
    result.time = wtx.EffectiveTime();
    result.value_map = wtx.mapValue;
    result.is_coinbase = view->is_coinbase;
    return result;
}

interfaces::WalletTxState MakeWalletTxState(const CWallet& wallet, const CWalletTx& wtx)
{
    interfaces::WalletTxState state;
    if (const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
        state.block_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
        state.block_height = conflicted->conflicting_block_height;
    } else {
        state.block_height = INT32_MAX;
    }
    state.blocks_to_maturity = wallet.TxBlocksUntilMature(wtx);
    state.depth = wallet.TxDepthInMainChain(wtx);
    state.time_received = wtx.m_time_received;
    state.lock_time = wtx.tx->nLockTime;
    state.is_trusted = IsTrustedWalletTx(wallet, wtx);
    state.is_abandoned = wtx.isAbandoned();
    state.is_coinbase = IsCoinbaseShape(*wtx.tx);
    state.is_confirmed = wtx.isConfirmed();
    state.above_assumed_valid_height = wallet.IsConfirmationAssumed(wtx);
    return state;
}

interfaces::WalletBalanceSummary MakeBalanceSummary(const CWallet& wallet)
{
    const WalletBalance balance{ComputeWalletBalance(wallet, 0, /*avoid_reuse=*/true)};
    interfaces::WalletBalanceSummary result;
    result.balance = balance.m_trusted;
    result.unconfirmed_balance = balance.m_untrusted_pending;
    result.immature_balance = balance.m_immature;
    const LegacyScriptPubKeyMan* legacy{wallet.FindLegacyScriptPubKeyMan()};
    result.have_watch_only = legacy && legacy->HasWatchOnlyScripts();
    if (result.have_watch_only) {
        result.watch_only_balance = balance.m_watch_only_trusted;
        result.unconfirmed_watch_only_balance = balance.m_watch_only_untrusted_pending;
        result.immature_watch_only_balance = balance.m_watch_only_immature;
    }
    return result;
}

} // namespace wallet
