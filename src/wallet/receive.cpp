// Credit, debit and change of outputs and wallet transactions, their caches in the records, the trust rule, the
// balances and the address groupings.

#include <wallet/receive.h>

#include <interfaces/chain.h>
#include <prevector.h>
#include <util/check.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace wallet {

namespace {
//! Values and running sums are checked as unsigned numbers, so a negative one is out of range too.
void CheckMoneyRange(CAmount amount, const char* function)
{
    if (static_cast<uint64_t>(amount) > static_cast<uint64_t>(MAX_MONEY)) {
        throw std::runtime_error{std::string{function} + ": value out of range"};
    }
}

/** Wallet lock held. CWallet::IsImmatureCoinbaseTx, without reading the transaction of a record confirmed past the
 *  first place of its block, which only a coinbase takes: balance queries visit every record, and reading each
 *  transaction would cost them more than everything else their cached amounts leave to do. */
bool IsImmatureCoinbase(const CWallet& wallet, const CWalletTx& wtx)
{
    const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)};
    if (confirmed && confirmed->index_in_block > 0) return false;
    return wallet.IsImmatureCoinbaseTx(wtx);
}

//! The ownership filter without ISMINE_USED.
unsigned int OwnershipBits(unsigned int filter) { return filter & ISMINE_ALL; }
} // namespace

OwnershipType InputOwnershipViaWalletTx(const CWallet& wallet, const COutPoint& outpoint)
{
    return wallet.OutpointOwnership(outpoint);
}

bool ScriptIsChange(const CWallet& wallet, const CScript& script)
{
    // A payment to one of the wallet's own labelled addresses is a receive, not change; an owned script the
    // address book cannot name can only have come back as change.
    if (wallet.ScriptOwnership(script) == ISMINE_NO) return false;
    CTxDestination dest;
    if (!DestinationFromScript(script, dest)) return true;
    return wallet.LookupAddressBookEntry(dest) == nullptr;
}

bool OutputIsChange(const CWallet& wallet, const CTxOut& output) { return ScriptIsChange(wallet, output.scriptPubKey); }

bool AllInputsOwned(const CWallet& wallet, const CTransaction& tx, unsigned int filter)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (const CTxIn& input : tx.vin) {
        const CWalletTx* parent{wallet.GetWalletTx(input.prevout.hash)};
        if (!parent || input.prevout.n >= parent->tx->vout.size()) return false;
        if ((wallet.OutputOwnership(parent->tx->vout[input.prevout.n]) & filter) == 0) return false;
    }
    return true;
}

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& output, unsigned int filter)
{
    CheckMoneyRange(output.nValue, "OutputGetCredit");
    std::lock_guard lock{wallet.m_wallet_mutex};
    return (wallet.OutputOwnership(output) & filter) != 0 ? output.nValue : 0;
}

CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, unsigned int filter)
{
    CAmount credit{0};
    for (const CTxOut& output : tx.vout) {
        // Each term lies in the money range, so the sum cannot overflow before it leaves the range.
        credit += OutputGetCredit(wallet, output, filter);
        CheckMoneyRange(credit, "TxGetCredit");
    }
    return credit;
}

CAmount OutputGetChange(const CWallet& wallet, const CTxOut& output)
{
    CheckMoneyRange(output.nValue, "OutputGetChange");
    return OutputIsChange(wallet, output) ? output.nValue : 0;
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    CAmount change{0};
    for (const CTxOut& output : tx.vout) {
        change += OutputGetChange(wallet, output);
        CheckMoneyRange(change, "TxGetChange");
    }
    return change;
}

CAmount CachedTxAmount(const CWallet& wallet, const CWalletTx& wtx, CachedAmountType type, unsigned int filter)
{
    assert(type != AVAILABLE_CREDIT && filter < 8);
    wallet.ApplyDeferredCacheResets();
    CachedAmount& cache{wtx.m_cached_amounts[type]};
    if (cache.IsCached(filter)) return cache.m_value[filter];
    const CAmount amount{type == DEBIT ? wallet.GetDebit(*wtx.tx, filter) : TxGetCredit(wallet, *wtx.tx, filter)};
    cache.Set(filter, amount);
    wtx.m_cache_empty = false;
    return amount;
}

CAmount CachedTxDebit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter)
{
    if (wtx.tx->vin.empty()) return 0;
    const unsigned int ownership{OwnershipBits(filter)};
    if (ownership == 0) return 0;
    return CachedTxAmount(wallet, wtx, DEBIT, ownership);
}

bool CachedTxIsFromWallet(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter)
{
    return CachedTxDebit(wallet, wtx, filter) > 0;
}

bool TxIsFromWallet(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter, AmountSource source)
{
    if (source == AmountSource::CACHED) return CachedTxIsFromWallet(wallet, wtx, filter);
    const unsigned int ownership{OwnershipBits(filter)};
    return !wtx.tx->vin.empty() && ownership != 0 && wallet.GetDebit(*wtx.tx, ownership) > 0;
}

CAmount CachedTxCredit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter)
{
    if (IsImmatureCoinbase(wallet, wtx)) return 0;
    const unsigned int ownership{OwnershipBits(filter)};
    if (ownership == 0) return 0;
    return CachedTxAmount(wallet, wtx, CREDIT, ownership);
}

CAmount CachedTxImmatureCredit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter)
{
    if (!wtx.isConfirmed() || !IsImmatureCoinbase(wallet, wtx)) return 0;
    return CachedTxAmount(wallet, wtx, IMMATURE_CREDIT, filter);
}

namespace {
/** Wallet lock held. CachedTxGetAvailableCredit worked out from the outputs, the spends and the address book, for a
 *  record that is not an immature coinbase. */
CAmount TxAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter)
{
    const bool count_used{(filter & ISMINE_USED) != 0 || !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    CAmount credit{0};
    const Txid& txid{wtx.GetHash()};
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const CTxOut& output{wtx.tx->vout[i]};
        if (wallet.IsOutputSpent(COutPoint{txid, i})) continue;
        if (!count_used && wallet.IsReusedScript(output.scriptPubKey)) continue;
        credit += OutputGetCredit(wallet, output, filter);
        CheckMoneyRange(credit, "CachedTxGetAvailableCredit ");
    }
    return credit;
}
} // namespace

CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter)
{
    if (IsImmatureCoinbase(wallet, wtx)) return 0;
    // With both ownership bits the slot would mix two answers that callers ask for separately.
    const unsigned int ownership{OwnershipBits(filter)};
    const bool cacheable{ownership == ISMINE_WATCHED || ownership == ISMINE_SPENDABLE};
    wallet.ApplyDeferredCacheResets();
    CachedAmount& cache{wtx.m_cached_amounts[AVAILABLE_CREDIT]};
    if (cacheable && cache.IsCached(filter)) return cache.m_value[filter];

    const CAmount credit{TxAvailableCredit(wallet, wtx, filter)};
    if (cacheable) {
        cache.Set(filter, credit);
        wtx.m_cache_empty = false;
    }
    return credit;
}

CAmount CachedTxChange(const CWallet& wallet, const CWalletTx& wtx)
{
    wallet.ApplyDeferredCacheResets();
    if (wtx.m_change_cached) return wtx.m_cached_change;
    const CAmount change{TxGetChange(wallet, *wtx.tx)};
    wtx.m_cached_change = change;
    wtx.m_change_cached = true;
    return change;
}

void CWalletTx::GetAmounts(const CWallet& wallet, std::vector<OutputEntry>& received, std::vector<OutputEntry>& sent,
                           CAmount& fee, unsigned int filter, bool include_change) const
{
    fee = 0;
    received.clear();
    sent.clear();

    std::lock_guard lock{wallet.m_wallet_mutex};
    const CAmount debit{CachedTxDebit(wallet, *this, filter)};
    if (debit > 0) fee = debit - tx->GetValueOut();

    for (uint32_t i = 0; i < tx->vout.size(); ++i) {
        const CTxOut& output{tx->vout[i]};
        const bool matches{(wallet.OutputOwnership(output) & filter) != 0};
        if (debit > 0) {
            if (!include_change && OutputIsChange(wallet, output)) continue;
        } else if (!matches) {
            continue;
        }
        CTxDestination dest;
        if (!DestinationFromScript(output.scriptPubKey, dest) && !output.scriptPubKey.IsUnspendable()) {
            wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n",
                                   GetHash().ToString());
            dest = CNoDestination{};
        }
        const OutputEntry entry{dest, output.nValue, static_cast<int32_t>(i)};
        if (debit > 0) sent.push_back(entry);
        if (matches) received.push_back(entry);
    }
}

bool IsTrustedWalletTx(const CWallet& wallet, const CWalletTx& wtx, TrustedParents& trusted_parents,
                       AmountSource source)
{
    if (wtx.isConfirmed()) return true;
    if (wtx.isBlockConflicted()) return false;
    // Only the wallet's own unconfirmed spends can be trusted: nobody else can double-spend their inputs.
    if (!wallet.m_spend_zero_conf_change || !TxIsFromWallet(wallet, wtx, ISMINE_ALL, source)) return false;
    if (!wtx.InMempool()) return false;

    for (const CTxIn& input : wtx.tx->vin) {
        const CWalletTx* parent{wallet.GetWalletTx(input.prevout.hash)};
        if (!parent) return false;
        // An index past the parent's outputs names nothing the wallet could own.
        if (input.prevout.n >= parent->tx->vout.size()) return false;
        if (wallet.OutputOwnership(parent->tx->vout[input.prevout.n]) != ISMINE_SPENDABLE) return false;
        if (trusted_parents.contains(parent->GetHash())) continue;
        if (!IsTrustedWalletTx(wallet, *parent, trusted_parents, source)) return false;
        trusted_parents.insert(parent->GetHash());
    }
    return true;
}

bool IsTrustedWalletTx(const CWallet& wallet, const CWalletTx& wtx)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    TrustedParents trusted_parents;
    return IsTrustedWalletTx(wallet, wtx, trusted_parents);
}

namespace {
/** The balances over the records, their amounts taken from source. Wallet lock held. */
WalletBalance BalanceOfRecords(const CWallet& wallet, const std::vector<const CWalletTx*>& records, int32_t min_depth,
                               bool avoid_reuse, AmountSource source)
{
    WalletBalance balance;
    const unsigned int reuse_filter{avoid_reuse ? 0u : unsigned{ISMINE_USED}};
    const unsigned int spendable_filter{ISMINE_SPENDABLE | reuse_filter};
    const unsigned int watch_filter{ISMINE_WATCHED | reuse_filter};
    const auto available{[&](const CWalletTx& wtx, unsigned int filter) {
        if (source == AmountSource::CACHED) return CachedTxGetAvailableCredit(wallet, wtx, filter);
        return IsImmatureCoinbase(wallet, wtx) ? CAmount{0} : TxAvailableCredit(wallet, wtx, filter);
    }};
    const auto immature{[&](const CWalletTx& wtx, unsigned int filter) {
        if (source == AmountSource::CACHED) return CachedTxImmatureCredit(wallet, wtx, filter);
        return wtx.isConfirmed() && IsImmatureCoinbase(wallet, wtx) ? TxGetCredit(wallet, *wtx.tx, filter)
                                                                     : CAmount{0};
    }};

    TrustedParents trusted_parents;
    for (const CWalletTx* record : records) {
        const CWalletTx& wtx{*record};
        const bool trusted{IsTrustedWalletTx(wallet, wtx, trusted_parents, source)};
        const int depth{wallet.TxDepthInMainChain(wtx)};
        const CAmount mine{available(wtx, spendable_filter)};
        const CAmount watch{available(wtx, watch_filter)};
        if (trusted && depth >= min_depth) {
            balance.m_trusted += mine;
            balance.m_watch_only_trusted += watch;
        } else if (!trusted && depth == 0 && wtx.InMempool()) {
            balance.m_untrusted_pending += mine;
            balance.m_watch_only_untrusted_pending += watch;
        }
        balance.m_immature += immature(wtx, ISMINE_SPENDABLE);
        balance.m_watch_only_immature += immature(wtx, ISMINE_WATCHED);
    }
    return balance;
}
} // namespace

WalletBalance ComputeWalletBalance(const CWallet& wallet, int32_t min_depth, bool avoid_reuse)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    // A wallet polled between events answers from its last walk.
    const std::optional<WalletBalance> kept{wallet.FindKeptBalance(min_depth, avoid_reuse)};
    const WalletBalance balance{kept ? *kept
                                     : BalanceOfRecords(wallet, wallet.CoinRecordsInOrder(), min_depth, avoid_reuse,
                                                        AmountSource::CACHED)};
    if (!kept) wallet.KeepBalance(min_depth, avoid_reuse, balance);
    if (g_wallet_check_coin_records) {
        // Worked out without the records' caches, so that a stale cached amount shows as a difference too.
        CHECK_NONFATAL(balance == BalanceOfRecords(wallet, wallet.AllRecordsInCoinOrder(), min_depth, avoid_reuse,
                                                   AmountSource::FRESH));
    }
    return balance;
}

CAmount ComputeLedgerBalance(const CWallet& wallet, unsigned int filter, int32_t min_depth)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    const int32_t last_height{wallet.GetLastBlockHeight()};
    std::optional<int64_t> tip_mtp;
    const auto median_time_past{[&]() -> int64_t {
        if (!tip_mtp) {
            int64_t mtp{0};
            const uint256 tip_blockhash{wallet.GetLastBlockHash()};
            CHECK_NONFATAL(wallet.chain().findBlock(tip_blockhash, interfaces::FoundBlock().mtpTime(mtp)));
            tip_mtp = mtp;
        }
        return *tip_mtp;
    }};

    // An unconfirmed transaction counts only if it could still confirm: not double-spending another wallet
    // transaction unless the mempool chose it, and final at the next block.
    const auto counts_unconfirmed{[&](const CWalletTx& wtx) {
        for (const CTxIn& input : wtx.tx->vin) {
            if (wallet.m_tx_spends.count(input.prevout) < 2) continue;
            if (wtx.InMempool()) break;
            return false;
        }
        const CTransaction& tx{*wtx.tx};
        if (tx.nLockTime <= static_cast<uint32_t>(last_height)) return true;
        const bool all_final{std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& input) {
            return input.nSequence == CTxIn::SEQUENCE_FINAL;
        })};
        if (all_final) return true;
        if (tx.nLockTime < LOCKTIME_THRESHOLD) return false;
        return static_cast<int64_t>(tx.nLockTime) < median_time_past();
    }};

    CAmount balance{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.TxDepthInMainChain(wtx)};
        if (depth < 0 || IsImmatureCoinbase(wallet, wtx)) continue;
        if (depth == 0 && !wtx.tx->vin.empty() && !counts_unconfirmed(wtx)) continue;

        CAmount debit{wallet.GetDebit(*wtx.tx, filter)};
        for (const CTxOut& output : wtx.tx->vout) {
            if (debit > 0 && OutputIsChange(wallet, output)) {
                debit -= output.nValue;
            } else if ((wallet.OutputOwnership(output) & filter) != 0 && depth >= min_depth) {
                balance += output.nValue;
            }
        }
        if (debit > 0) balance -= debit;
    }
    return balance;
}

namespace {
/** What the groupings need to know about one output script. */
struct ScriptFacts {
    bool known{false}; //!< the rest is filled in
    OwnershipType ownership{ISMINE_NO};
    bool is_change{false};
    //! The index of its destination among the walk's owned destinations; none for a script that is not owned or
    //! names no destination.
    std::optional<uint32_t> dest;
};

/** Wallet lock held. The ids of the record's output scripts, given on first use. */
const prevector<4, uint32_t>& OutputScriptIds(const CWallet& wallet, const CWalletTx& wtx)
{
    const std::vector<CTxOut>& outputs{wtx.tx->vout};
    if (wtx.m_output_script_ids.size() == outputs.size()) return wtx.m_output_script_ids;
    wtx.m_output_script_ids.clear();
    for (const CTxOut& output : outputs) {
        const auto [it, added]{wallet.m_output_script_ids.try_emplace(output.scriptPubKey,
                                                                      wallet.m_output_scripts_by_id.size())};
        if (added) wallet.m_output_scripts_by_id.push_back(&it->first);
        wtx.m_output_script_ids.push_back(it->second);
    }
    return wtx.m_output_script_ids;
}

//! An input's script id when the wallet lacks the output it spends.
constexpr uint32_t NO_SCRIPT_ID{UINT32_MAX};

/** Wallet lock held. The script ids of the outputs the record's inputs spend, found on first use: a repeated walk
 *  then reaches no parent record. */
const prevector<2, uint32_t>& InputScriptIds(const CWallet& wallet, const CWalletTx& wtx)
{
    if (wtx.m_input_script_ids_known) return wtx.m_input_script_ids;
    wtx.m_input_script_ids.clear();
    for (const CTxIn& input : wtx.tx->vin) {
        const auto parent{wallet.mapWallet.find(input.prevout.hash)};
        const bool known{parent != wallet.mapWallet.end() && input.prevout.n < parent->second.tx->vout.size()};
        wtx.m_input_script_ids.push_back(known ? OutputScriptIds(wallet, parent->second)[input.prevout.n]
                                               : NO_SCRIPT_ID);
    }
    wtx.m_input_script_ids_known = true;
    return wtx.m_input_script_ids;
}

/** The answers about the output scripts one walk meets, each found once: a wallet pays the same few scripts over and
 *  over, and asking the key managers, the address book and the decoder for every output cost the walk far more
 *  than reading the records. The answers are not kept past the walk: ownership and labels change. Also a
 *  disjoint-set forest over the owned destinations, merging the groups. */
class GroupingWalk
{
public:
    explicit GroupingWalk(const CWallet& wallet) : m_wallet{wallet} {}

    const ScriptFacts& Facts(uint32_t script_id)
    {
        if (script_id >= m_facts.size()) m_facts.resize(m_wallet.m_output_scripts_by_id.size());
        ScriptFacts& facts{m_facts[script_id]};
        if (facts.known) return facts;
        facts.known = true;
        const CScript& script{*m_wallet.m_output_scripts_by_id[script_id]};
        facts.ownership = m_wallet.ScriptOwnership(script);
        if (facts.ownership == ISMINE_NO) return facts;
        CTxDestination dest;
        if (!DestinationFromScript(script, dest)) {
            // An owned script the address book cannot name can only have come back as change.
            facts.is_change = true;
            return facts;
        }
        facts.is_change = m_wallet.LookupAddressBookEntry(dest) == nullptr;
        const auto [id, new_dest]{m_dest_ids.try_emplace(std::move(dest), m_dests.size())};
        if (new_dest) {
            m_dests.push_back(&id->first);
            m_parent.push_back(id->second);
            m_grouped.push_back(false);
            m_balance.push_back(0);
            m_listed.push_back(false);
        }
        facts.dest = id->second;
        return facts;
    }

    uint32_t Root(uint32_t i)
    {
        while (m_parent[i] != i) i = m_parent[i] = m_parent[m_parent[i]];
        return i;
    }

    //! Puts every destination of the set into one group.
    void Join(const std::vector<uint32_t>& dests)
    {
        for (const uint32_t d : dests) {
            m_grouped[d] = true;
            m_parent[Root(d)] = Root(dests.front());
        }
    }

    void Group(uint32_t dest) { m_grouped[dest] = true; }

    void Credit(uint32_t dest, CAmount amount)
    {
        m_listed[dest] = true;
        m_balance[dest] += amount;
    }

    AddressGroupings Result()
    {
        AddressGroupings result;
        std::map<uint32_t, std::set<CTxDestination>> by_root;
        for (uint32_t d = 0; d < m_dests.size(); ++d) {
            if (m_listed[d]) result.balances.emplace(*m_dests[d], m_balance[d]);
            if (m_grouped[d]) by_root[Root(d)].insert(*m_dests[d]);
        }
        for (auto& [root, group] : by_root) result.groups.insert(std::move(group));
        return result;
    }

private:
    const CWallet& m_wallet;
    std::vector<ScriptFacts> m_facts; //!< by script id
    std::map<CTxDestination, uint32_t> m_dest_ids;
    // By destination index:
    std::vector<const CTxDestination*> m_dests; //!< the keys of m_dest_ids
    std::vector<uint32_t> m_parent;             //!< the forest
    std::vector<bool> m_grouped;                //!< in some group
    std::vector<CAmount> m_balance;
    std::vector<bool> m_listed;                 //!< has a balance entry, perhaps 0
};
} // namespace

AddressGroupings ComputeAddressGroupings(const CWallet& wallet)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    GroupingWalk walk{wallet};
    TrustedParents trusted_parents;
    std::vector<uint32_t> spent_together;
    // The owned inputs of a spend, with its change, belong to whoever spent them.
    const auto join_spent_together{[&](const CWalletTx& wtx, const prevector<4, uint32_t>& script_ids) {
        spent_together.clear();
        for (const uint32_t id : InputScriptIds(wallet, wtx)) {
            if (id == NO_SCRIPT_ID) continue;
            const ScriptFacts& facts{walk.Facts(id)};
            if (facts.dest) spent_together.push_back(*facts.dest);
        }
        if (spent_together.empty()) return;
        for (const uint32_t id : script_ids) {
            const ScriptFacts& facts{walk.Facts(id)};
            if (facts.is_change && facts.dest) spent_together.push_back(*facts.dest);
        }
        walk.Join(spent_together);
    }};
    // Most records spend nothing of the wallet's, and their cached debit says so without looking up each input's
    // parent; only an owned output of value 0, which adds nothing to a debit, could hide from it.
    std::vector<const CWalletTx*> without_debit;
    bool owns_zero_value{false};

    // The walk waits on memory: a record, its transaction and that transaction's outputs lie apart, and each is
    // found only through the one before. Asking for them some records ahead, each once the one before has arrived,
    // lets the reads of several records overlap.
    const auto end{wallet.mapWallet.end()};
    auto fetch_record{wallet.mapWallet.begin()};
    auto fetch_tx{fetch_record};
    auto fetch_outputs{fetch_record};
    const auto skip{[&](auto& it, size_t steps) {
        for (size_t i = 0; i < steps && it != end; ++i) ++it;
    }};
    skip(fetch_record, 12);
    skip(fetch_tx, 6);
    skip(fetch_outputs, 3);
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (fetch_record != end) {
            // The record spans several cache lines: those of the members the walk reads.
            const CWalletTx& record{fetch_record->second};
            __builtin_prefetch(&record.m_cached_amounts[DEBIT]);
            __builtin_prefetch(&record.m_cached_amounts[AVAILABLE_CREDIT]);
            __builtin_prefetch(&record.tx);
            __builtin_prefetch(&record.m_state);
            ++fetch_record;
        }
        if (fetch_tx != end) {
            __builtin_prefetch(fetch_tx->second.tx.get());
            ++fetch_tx;
        }
        if (fetch_outputs != end) {
            __builtin_prefetch(fetch_outputs->second.tx->vout.data());
            ++fetch_outputs;
        }
        const CTransaction& tx{*wtx.tx};
        const prevector<4, uint32_t>& script_ids{OutputScriptIds(wallet, wtx)};
        if (!tx.vin.empty()) {
            if (CachedTxDebit(wallet, wtx, ISMINE_ALL) > 0) {
                join_spent_together(wtx, script_ids);
            } else {
                without_debit.push_back(&wtx);
            }
        }

        CAmount owned_value{0};
        unsigned int ownerships{ISMINE_NO}; // of the outputs with a destination
        for (uint32_t i = 0; i < tx.vout.size(); ++i) {
            const ScriptFacts& facts{walk.Facts(script_ids[i])};
            if (facts.ownership == ISMINE_NO) continue;
            owned_value += tx.vout[i].nValue;
            owns_zero_value |= tx.vout[i].nValue == 0;
            if (facts.dest) {
                walk.Group(*facts.dest);
                ownerships |= facts.ownership;
            }
        }
        if (ownerships == ISMINE_NO) continue;

        if (!IsTrustedWalletTx(wallet, wtx, trusted_parents) || IsImmatureCoinbase(wallet, wtx)) continue;
        if (wallet.TxDepthInMainChain(wtx) < (CachedTxIsFromWallet(wallet, wtx, ISMINE_ALL) ? 0 : 1)) continue;
        // The cached available credits tell the unspent owned value of the whole record: when it is all of the owned
        // value or none of it, no output needs its own look at the spends. Without an output of one ownership its
        // credit is 0.
        CAmount unspent{0};
        for (const unsigned int ownership : {ISMINE_SPENDABLE, ISMINE_WATCHED}) {
            if ((ownerships & ownership) != 0) unspent += CachedTxGetAvailableCredit(wallet, wtx, ownership | ISMINE_USED);
        }
        for (uint32_t i = 0; i < tx.vout.size(); ++i) {
            const ScriptFacts& facts{walk.Facts(script_ids[i])};
            if (!facts.dest) continue;
            const bool spent{unspent == owned_value ? false
                             : unspent == 0         ? true
                                                    : wallet.IsOutputSpent(COutPoint{txid, i})};
            walk.Credit(*facts.dest, spent ? 0 : tx.vout[i].nValue);
        }
    }
    if (owns_zero_value) {
        for (const CWalletTx* wtx : without_debit) join_spent_together(*wtx, OutputScriptIds(wallet, *wtx));
    }
    return walk.Result();
}

std::map<CTxDestination, CAmount> BalancesByAddress(const CWallet& wallet)
{
    return ComputeAddressGroupings(wallet).balances;
}

std::set<std::set<CTxDestination>> AddressGroupsFromHistory(const CWallet& wallet)
{
    return ComputeAddressGroupings(wallet).groups;
}

} // namespace wallet
