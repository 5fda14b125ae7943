// The wallet's address book: setting and removing entries with their "name", "purpose" and "destdata" records, the
// queries over the table, the avoid-reuse test, the search for the transactions that paid a set of scripts, and the
// used marks and receive requests kept with each entry.

#include <wallet/wallet.h>

#include <clientversion.h>
#include <key_io.h>
#include <wallet/legacy_scriptpubkeyman.h>

namespace wallet {

bool CWallet::StoreAddressBookEntry(const CTxDestination& dest, const std::string& label,
                                    const std::optional<AddressPurpose>& purpose)
{
    WalletBatch batch{GetWalletDatabase()};
    return StoreAddressBookEntryWithDB(batch, dest, label, purpose);
}

bool CWallet::StoreAddressBookEntryWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                                          const std::optional<AddressPurpose>& purpose)
{
    bool updated;
    bool is_mine;
    std::optional<AddressPurpose> stored_purpose;
    {
        std::lock_guard lock{m_wallet_mutex};
        const auto found{m_address_book.find(dest)};
        // A change entry getting its first label is a new entry to the listeners.
        updated = found != m_address_book.end() && found->second.m_label.has_value();
        AddressBookEntry& entry{m_address_book[dest]};
        entry.m_label = label;
        // Only a first label turns change into a receive; renaming changes nothing cached.
        if (!updated) OnAddressLabelsChanged(dest);
        is_mine = DestinationOwnership(dest) != ISMINE_NO;
        if (purpose) entry.m_purpose = purpose;
        stored_purpose = entry.m_purpose;
    }
    const std::string address{EncodeAddress(dest)};
    if (purpose && !batch.StorePurpose(address, PurposeToString(*purpose))) {
        WalletLogPrintf("Error: fail to write address book 'purpose' entry\n");
        return false;
    }
    if (!batch.StoreName(address, label)) {
        WalletLogPrintf("Error: fail to write address book 'name' entry\n");
        return false;
    }
    const AddressPurpose signalled{stored_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND)};
    NotifyAddressBookEntryChanged(dest, label, is_mine, signalled, updated ? CT_UPDATED : CT_NEW);
    return true;
}

bool CWallet::StoreAddressBookEntryInTxn(const CTxDestination& dest, const std::string& label,
                                         const std::optional<AddressPurpose>& purpose, std::string_view process_desc)
{
    std::lock_guard lock{m_wallet_mutex};
    std::optional<AddressBookEntry> previous;
    if (const auto found{m_address_book.find(dest)}; found != m_address_book.end()) previous = found->second;
    // One database transaction for the "purpose" and "name" records: a failed write or commit leaves the file with
    // both records as they were, never a new purpose beside the old name.
    bool announced{false};
    const bool stored{RunWithinTxn(GetWalletDatabase(), process_desc, [&](WalletBatch& batch) {
        announced = StoreAddressBookEntryWithDB(batch, dest, label, purpose);
        return announced;
    })};
    if (stored) return true;
    // The store keeps its change in memory even when the records were not written; a label the file does not hold
    // would vanish at the next load, so the table says what is stored.
    if (previous) {
        m_address_book[dest] = *previous;
    } else {
        m_address_book.erase(dest);
    }
    OnAddressLabelsChanged(dest);
    // Listeners told of the new label before the commit failed learn that it is gone again.
    if (announced && previous) {
        NotifyAddressBookEntryChanged(dest, previous->m_label.value_or(""), DestinationOwnership(dest) != ISMINE_NO,
                                      previous->m_purpose.value_or(purpose.value_or(AddressPurpose::SEND)),
                                      CT_UPDATED);
    } else if (announced) {
        NotifyAddressBookEntryChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
    }
    return false;
}

bool CWallet::DelAddressBook(const CTxDestination& dest)
{
    WalletBatch batch{GetWalletDatabase()};
    return RunWithinTxn(batch, "address book entry removal",
                        [&](WalletBatch& txn_batch) { return EraseAddressBookEntry(txn_batch, dest, true); });
}

bool CWallet::DelUnusedOwnAddressBookEntry(const CTxDestination& dest)
{
    WalletBatch batch{GetWalletDatabase()};
    return RunWithinTxn(batch, "address book entry removal", [&](WalletBatch& txn_batch) {
        return EraseAddressBookEntry(txn_batch, dest, true, /*own_allowed=*/true);
    });
}

bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest)
{
    return EraseAddressBookEntry(batch, dest, false);
}

bool CWallet::EraseAddressBookEntry(WalletBatch& batch, const CTxDestination& dest, bool on_commit,
                                    bool own_allowed)
{
    const std::string address{EncodeAddress(dest)};
    const auto notify_deleted{[this, dest] {
        NotifyAddressBookEntryChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
    }};
    {
        std::lock_guard lock{m_wallet_mutex};
        // Removing the label of a destination in use would turn its payments into change.
        if (!own_allowed && DestinationOwnership(dest) != ISMINE_NO) {
            WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n",
                            "DelAddressBookWithDB", PACKAGE_BUGREPORT);
            return false;
        }
        if (!batch.DropAddressData(dest)) {
            WalletLogPrintf("Error: cannot erase address book entry data\n");
            return false;
        }
        if (!batch.DropPurpose(address)) {
            WalletLogPrintf("Error: cannot erase address book entry purpose\n");
            return false;
        }
        if (!batch.DropName(address)) {
            WalletLogPrintf("Error: cannot erase address book entry name\n");
            return false;
        }
        if (on_commit) {
            // Until the commit succeeds the records may still come back, so memory and listeners must not yet
            // hear that they are gone.
            batch.AddTxnListener(TxnListener{
                .on_commit =
                    [this, dest, notify_deleted] {
                        {
                            std::lock_guard commit_lock{m_wallet_mutex};
                            m_address_book.erase(dest);
                            OnAddressLabelsChanged(dest);
                        }
                        notify_deleted();
                    },
                .on_abort = [] {},
            });
            return true;
        }
        m_address_book.erase(dest);
        OnAddressLabelsChanged(dest);
    }
    notify_deleted();
    return true;
}

void CWallet::VisitAddressBook(const AddressBookVisitor& visitor) const
{
    for (const auto& [dest, entry] : m_address_book) {
        visitor(dest, entry.m_label.value_or(""), !entry.m_label.has_value(), entry.m_purpose);
    }
}

std::set<std::string> CWallet::ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const
{
    std::set<std::string> labels;
    VisitAddressBook([&](const CTxDestination&, const std::string& label, bool is_change,
                         const std::optional<AddressPurpose>& entry_purpose) {
        if (is_change) return;
        if (purpose && entry_purpose != purpose) return;
        labels.insert(label);
    });
    return labels;
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    const AddrBookFilter used{filter.value_or(AddrBookFilter{})};
    std::vector<CTxDestination> out;
    VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                         const std::optional<AddressPurpose>&) {
        if (is_change && used.m_skip_change) return;
        if (used.m_label && *used.m_label != label) return;
        out.push_back(dest);
    });
    return out;
}

std::vector<std::string> CWallet::ListReceiveRequests() const
{
    std::vector<std::string> out;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.m_receive_requests) out.push_back(request);
    }
    return out;
}

const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    const auto it{m_address_book.find(dest)};
    if (it == m_address_book.end()) return nullptr;
    if (!allow_change && !it->second.m_label.has_value()) return nullptr;
    return &it->second;
}

bool CWallet::IsDestinationSpentFrom(const CTxDestination& dest) const
{
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.m_previously_spent;
}

bool CWallet::IsReusedScript(const CScript& script) const
{
    CTxDestination dest;
    if (!DestinationFromScript(script, dest)) return false;
    if (IsDestinationSpentFrom(dest)) return true;
    // A legacy key pays to three forms at once: spending from any of them reuses the key.
    const LegacyScriptPubKeyMan* legacy{FindLegacyScriptPubKeyMan()};
    if (!legacy) return false;
    for (const CKeyID& key_id : AffectedKeyIds(script, *legacy)) {
        const WitnessV0KeyHash wpkh{uint160{key_id}};
        const std::array<CTxDestination, 3> forms{wpkh, ScriptHashOfScript(ScriptForDestination(wpkh)),
                                                  PKHashFromKeyId(key_id)};
        if (std::any_of(forms.begin(), forms.end(), [&](const auto& form) { return IsDestinationSpentFrom(form); })) {
            return true;
        }
    }
    return false;
}

bool CWallet::FindDestinationUsage(const std::set<CScript>& scripts, const DestinationUsageReporter& reporter) const
{
    const bool any_seen{std::any_of(scripts.begin(), scripts.end(), [&](const CScript& script) {
        CTxDestination dest;
        if (!DestinationFromScript(script, dest)) return false;
        const auto it{m_address_book.find(dest)};
        return it != m_address_book.end() && it->second.m_output_seen;
    })};
    if (!any_seen) return false;
    if (std::holds_alternative<std::monostate>(reporter)) return true;

    const auto* per_tx{std::get_if<1>(&reporter)};
    const auto* per_output{std::get_if<2>(&reporter)};
    bool reported{false};
    // One script (the address-information command's case) is matched by equality: the walk touches every output
    // of every record, and an ordered-set lookup compares each twice.
    const CScript* only{scripts.size() == 1 ? &*scripts.begin() : nullptr};
    for (const auto& [txid, wtx] : mapWallet) {
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const CScript& paid{wtx.tx->vout[i].scriptPubKey};
            if (only ? paid != *only : !scripts.contains(paid)) continue;
            reported = true;
            if (per_tx) {
                (*per_tx)(wtx);
                break;
            }
            (*per_output)(wtx, i);
        }
    }
    return reported;
}

// --- Used marks and receive requests --------------------------------------------------------------------------------

void CWallet::LoadUsedFlag(const CTxDestination& dest)
{
    m_address_book[dest].m_previously_spent = true;
}

void CWallet::LoadReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    m_address_book[dest].m_receive_requests[id] = request;
}

bool CWallet::SetUsedFlagWithDB(WalletBatch& batch, const CTxDestination& dest, bool used)
{
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    if (used) {
        m_address_book[dest].m_previously_spent = true;
    } else if (const auto it{m_address_book.find(dest)}; it != m_address_book.end()) {
        it->second.m_previously_spent = false;
    }
    return batch.StoreUsedFlag(dest, used);
}

bool CWallet::SetReceiveRequestWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                      const std::string& request)
{
    if (!batch.StoreReceiveRequest(dest, id, request)) return false;
    m_address_book[dest].m_receive_requests[id] = request;
    return true;
}

bool CWallet::EraseReceiveRequestWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
{
    if (!batch.DropReceiveRequest(dest, id)) return false;
    m_address_book[dest].m_receive_requests.erase(id);
    return true;
}

} // namespace wallet
