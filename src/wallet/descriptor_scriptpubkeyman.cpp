/*
 * Manages the keys, scripts and index range of one output descriptor for a wallet. A top-up
 * expands indexes from the descriptor cache or the private keys, registers their scripts in maps
 * between script and index, and stores what it gained. Ownership checks, new addresses and signing
 * then work from those maps, with a signing provider built per index on demand. Private keys sit
 * in a plain or an encrypted map and are read through the master key when the wallet has one. The
 * state is guarded by m_desc_mutex, which nested calls take again on the same thread, so it must
 * be recursive; helpers that take no lock rely on a caller that holds it.
 */
#include <wallet/descriptor_scriptpubkeyman.h>

#include <coins.h>
#include <common/system.h>
#include <crypto/cleanse.h>
#include <hash.h>
#include <logging.h>
#include <psbt.h>
#include <script/sign.h>
#include <script/solver.h>
#include <textformat.h>
#include <util/thread.h>
#include <wallet/message_signing.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

namespace wallet {

namespace {

/** The refusal of an index that cannot be produced: ML-DSA types say why they cannot derive. */
bilingual_str ModernSigDeriveError(OutputType type, bool locked, bool has_keys)
{
    // Types other than ML-DSA get the keypool message whatever the flags say, and so does an
    // ML-DSA type that is unlocked and has keys.
    if (!OutputTypeIsModernSig(type) || (!locked && has_keys)) {
        return bilingual_str::FromLiteral(_("Error: Keypool ran out, please call keypoolrefill first"));
    }
    // A locked wallet is reported before missing keys, so has_keys does not matter once locked is
    // true.
    if (locked) {
        return bilingual_str::FromLiteral(
            _("Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses."));
    }
    return bilingual_str::FromLiteral(_("Error: Watch-only Dilithium cannot derive addresses (no public child)."));
}

/** What expanding one index gave. */
struct IndexExpansion {
    // While this is false, scripts and out stay empty, because ExpandDescriptorIndex fills them
    // only on success.
    bool expanded{false};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // Cache entries gained by deriving with private keys. It stays empty when the index came from
    // the cache, so merging it then adds nothing.
    DescriptorCache write_cache;
};

/** Expands index from the cache, else with the private provider (when given); each attempt into fresh outputs, so
 *  a failed one leaves nothing behind. An attempt from the cache that must fail is not made: for an ML-DSA index
 *  it would derive the index's key only to learn that its program is not cached. */
bool ExpandDescriptorIndex(const Descriptor& desc, int32_t index, const DescriptorCache& cache,
                           const FlatSigningProvider* priv, DescriptorCache* write_cache,
                           std::vector<CScript>& scripts, FlatSigningProvider& out)
{
    {
        std::vector<CScript> cached_scripts;
        FlatSigningProvider cached_out;
        if (desc.MayExpandFromCache(index, cache) &&
            desc.ExpandScriptsFromCache(index, cache, cached_scripts, cached_out)) {
            scripts = std::move(cached_scripts);
            out = std::move(cached_out);
            return true;
        }
    }
    // Without a provider the call asks the cache alone. ScriptsOfNextIndex uses this to find out
    // whether an index can be had without touching keys.
    if (!priv) return false;
    std::vector<CScript> derived_scripts;
    FlatSigningProvider derived_out;
    // write_cache is handed straight to the descriptor, unlike scripts and out, so its content
    // counts only when this function returns true.
    if (!desc.ExpandScripts(index, *priv, derived_scripts, derived_out, write_cache)) return false;
    scripts = std::move(derived_scripts);
    out = std::move(derived_out);
    return true;
}

/** Indexes a top-up expands before it registers and writes them; bounds the work wasted past a failing index. */
constexpr int32_t EXPANSION_ROUND{256};
/** Fewer indexes than this are expanded on the calling thread: starting workers would cost more. */
constexpr int32_t PARALLEL_EXPANSION_MIN{16};
// Upper bound on the threads of one expansion, the calling thread included.
constexpr unsigned MAX_EXPANSION_WORKERS{8};
/** ML-DSA key generation keeps its matrices on the stack. */
constexpr size_t EXPANSION_WORKER_STACK_BYTES{4 * 1024 * 1024};

/** The expansions of [first, end), each from the cache or else with the private provider, in index order. Each
 *  index is independent and ML-DSA key generation makes one cost a tenth of a millisecond or more, so a large range
 *  is spread over worker threads; the descriptor, cache and provider are only read meanwhile. Exceptions of a
 *  worker are rethrown here. */
std::vector<IndexExpansion> ExpandIndexes(const Descriptor& desc, const DescriptorCache& cache,
                                          const FlatSigningProvider& priv, int32_t first, int32_t end)
{
    // The size is computed from end - first, so end must not be below first: a negative difference
    // would turn into a huge size_t. The top-up loop calls this only with at least one index to
    // expand.
    std::vector<IndexExpansion> expansions(static_cast<size_t>(end - first));
    // Worker number start takes the elements start, start + step, start + 2 * step and so on. No
    // two workers touch the same element and the vector is never resized, so the writes need no
    // lock.
    const auto expand_from{[&](size_t start, size_t step) {
        for (size_t k = start; k < expansions.size(); k += step) {
            IndexExpansion& e{expansions[k]};
            e.expanded = ExpandDescriptorIndex(desc, first + static_cast<int32_t>(k), cache, &priv, &e.write_cache,
                                               e.scripts, e.out);
        }
    }};
    // hardware_concurrency may return 0, hence the lower bound of 1. With six hardware threads,
    // 256 indexes give min(6, 8, 256 / 16) = 6 workers, while 20 indexes give 20 / 16 = 1 and no
    // thread is started. Two workers need at least 32 indexes.
    const unsigned workers{std::min({std::max(1U, std::thread::hardware_concurrency()), MAX_EXPANSION_WORKERS,
                                     static_cast<unsigned>(expansions.size() / PARALLEL_EXPANSION_MIN)})};
    if (workers <= 1) {
        expand_from(0, 1);
        return expansions;
    }
    // One slot per worker, so each thread records its own failure without a lock.
    std::vector<std::exception_ptr> errors(workers);
    std::vector<util::StackThread> threads;
    threads.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) {
        // The worker number is captured by value because the loop changes w while the threads run.
        // An exception must not leave the thread function, which would end the process, so it is
        // kept for the calling thread.
        threads.emplace_back(EXPANSION_WORKER_STACK_BYTES, [&, w] {
            try {
                expand_from(w, workers);
            } catch (...) {
                errors[w] = std::current_exception();
            }
        });
    }
    // The calling thread works as worker 0. Its exception is held back too, since the other
    // threads still use the local vectors and must be joined before this function is left.
    try {
        expand_from(0, workers);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (util::StackThread& thread : threads) thread.join();
    // Read after all joins, when no thread writes any more. If several workers failed, the one
    // with the lowest worker number is reported and the others are dropped.
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    return expansions;
}

// Tests each key rather than whether the map is empty, because an entry may hold a CKey that is
// not valid.
bool HoldsAnyPrivateKey(const FlatSigningProvider& provider)
{
    return std::any_of(provider.keys.begin(), provider.keys.end(),
                       [](const auto& entry) { return entry.second.IsValid(); });
}

// Overwrites the bytes first and then swaps with an empty temporary, which takes the buffer with
// it when it is destroyed. A plain clear would keep the allocation, and swapping first would free
// the bytes before they were overwritten.
void WipeSecureBytes(SecureBytes& bytes)
{
    if (!bytes.empty()) CleanseMemory(bytes.data(), bytes.size());
    SecureBytes().swap(bytes);
}

} // namespace

// Leaves the manager without a descriptor, the state SetupDescriptorGeneration requires. Methods
// that dereference the descriptor without a check must not be called before it is set.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t lookahead_size)
    : ScriptPubKeyMan{storage}, m_lookahead_size{lookahead_size}
{
}

// Starts from a given descriptor, with no scripts registered and no keys held: these come from the
// load methods, AddDescriptorKey or a top-up.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor,
                                                     int64_t lookahead_size)
    : ScriptPubKeyMan{storage}, m_lookahead_size{lookahead_size}, m_wallet_descriptor{descriptor}
{
}

// --- Ranges and destinations ---------------------------------------------------------------------------------------

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(OutputType type)
{
    if (!OutputTypeValidOnChain(type)) {
        return util::ResultError{bilingual_str::FromPlainText("Address type is not valid on this chain.")};
    }
    // Checked before the cache is looked at: a locked wallet hands out no ML-DSA destination at all.
    if (OutputTypeIsModernSig(type)) {
        if (m_storage.IsKeyStoreLocked()) return util::ResultError{ModernSigDeriveError(type, true, true)};
        if (!HasPrivateKeys()) return util::ResultError{ModernSigDeriveError(type, false, false)};
    }
    // Besides a supply of addresses, this requires a descriptor that is set, ranged and of a
    // single type, which the assertions below build on.
    if (!CanProvideAddresses(false)) {
        return util::ResultError{bilingual_str::FromLiteral(_("No addresses available"))};
    }

    std::lock_guard lock{m_desc_mutex};
    assert(m_wallet_descriptor.descriptor->IsSingleType());
    const std::optional<OutputType> desc_addr_type{m_wallet_descriptor.descriptor->ProducedOutputType()};
    assert(desc_addr_type);
    // A manager serves exactly one output type, so a request for another one is a caller's mistake
    // and throws instead of returning an error the user would see.
    if (type != *desc_addr_type) {
        throw std::runtime_error(
            "GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated address");
    }

    // A top-up whose records cannot be written (a full disk) has taken its keys back: the keys derived before may
    // still serve, and the write of the next index below says whether the disk takes it.
    const auto try_top_up{[&](unsigned int size) {
        try {
            return TopUp(size);
        } catch (const std::runtime_error& e) {
            WalletLogPrintf("%s: %s\n", "GetNewDestination", e.what());
            return false;
        }
    }};
    // The result is ignored on purpose: if the look-ahead cannot be extended, an index expanded
    // earlier can still be handed out.
    try_top_up(0);
    // After a complete top-up range_end equals m_max_cached_index + 1, so this condition is false.
    // It holds when an earlier top-up stopped part way and left expanded indexes beyond range_end;
    // one more index is then requested to bring the two together.
    if (m_wallet_descriptor.range_end <= m_max_cached_index && !try_top_up(1)) {
        return util::ResultError{
            bilingual_str::FromLiteral(_("Error: Keypool ran out, please call keypoolrefill first"))};
    }

    // Registering matters for an index that had to be derived just now: without it IsMine would
    // not recognise payments to the address returned below.
    const std::vector<CScript> scripts{ScriptsOfNextIndex(/*register_new=*/true)};
    if (scripts.empty()) {
        return util::ResultError{
            ModernSigDeriveError(type, m_storage.IsKeyStoreLocked(), !m_keys.empty() || !m_encrypted_keys.empty())};
    }
    CTxDestination dest;
    if (!DestinationFromScript(scripts.front(), dest)) {
        return util::ResultError{
            bilingual_str::FromLiteral(_("Error: Cannot extract destination from the generated scriptpubkey"))};
    }

    // A next index that is not stored would fall back after a restart and hand this destination out again.
    ++m_wallet_descriptor.next_index;
    if (!StoreOwnDescriptor()) {
        // The failed write leaves the index free again, so memory agrees with the record and the
        // next call tries the same index.
        --m_wallet_descriptor.next_index;
        return util::ResultError{
            bilingual_str::FromLiteral(_("Error: Unable to write the next address index to the wallet file"))};
    }
    return dest;
}

// Finds the scripts of next_index without moving it, trying the cheapest source first: the
// descriptor cache, then a script registered earlier, then derivation with the private keys. An
// empty result means that none of them could produce the index. The caller must hold m_desc_mutex.
std::vector<CScript> DescriptorScriptPubKeyMan::ScriptsOfNextIndex(bool register_new)
{
    const int32_t index{m_wallet_descriptor.next_index};
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (ExpandDescriptorIndex(desc, index, m_wallet_descriptor.cache, nullptr, nullptr, scripts, out)) return scripts;
    // Helps indexes that were derived from keys but whose programs are not in the cache. It also
    // works while the wallet is locked, since the registered script needs no key.
    if (const auto it{m_index_script.find(index)}; it != m_index_script.end()) return {it->second};

    FlatSigningProvider priv;
    FillPrivateProvider(priv);
    DescriptorCache scratch_cache;
    // The cache entries of this derivation go to a scratch object and are dropped; storing cache
    // entries is left to the top-up.
    if (!desc.ExpandScripts(index, priv, scripts, out, register_new ? &scratch_cache : nullptr)) return {};
    if (register_new) {
        // The script map and the provider cache are filled together, so a later signing provider
        // for this index need not be expanded again.
        for (const CScript& script : scripts) RegisterScript(script, index);
        m_provider_cache[index] = std::move(out);
    }
    return scripts;
}

OwnershipType DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    std::lock_guard lock{m_desc_mutex};
    // Each registered script counts as spendable, whether or not the manager holds private keys;
    // there is no separate watch-only answer.
    return m_script_index.contains(script) ? ISMINE_SPENDABLE : ISMINE_NO;
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::AcquireReservedDestination(OutputType type, bool, int64_t& index,
                                                                                   KeyPoolEntry&)
{
    // Held across both steps, so that no other thread can move next_index between handing out the
    // destination and reading its index. GetNewDestination has already advanced next_index, hence
    // the minus one.
    std::lock_guard lock{m_desc_mutex};
    auto result{GetNewDestination(type)};
    index = m_wallet_descriptor.next_index - 1;
    return result;
}

void DescriptorScriptPubKeyMan::ReleaseReservedDestination(int64_t index, bool, const CTxDestination&)
{
    std::lock_guard lock{m_desc_mutex};
    // Only the index handed out last can be taken back. With next_index 8, releasing 7 makes 7 the
    // next index again, while releasing 5 changes nothing, because 6 and 7 may be in use and
    // next_index is a single counter.
    if (index == m_wallet_descriptor.next_index - 1) m_wallet_descriptor.next_index = static_cast<int32_t>(index);
    // The stored next index stays ahead of the one in memory then: after a restart nothing is handed out twice.
    if (!StoreOwnDescriptor()) {
        WalletLogPrintf("%s: writing descriptor failed\n", "ReleaseReservedDestination");
    }
    AddressSupplyChanged();
}

// Runs a top-up in a database transaction of its own and puts range and cache back if the records
// cannot be written, so memory never claims indexes the file does not hold. When an index cannot
// be expanded it returns false as well, but the indexes before it are committed and kept.
bool DescriptorScriptPubKeyMan::TopUp(unsigned int size)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    if (!batch.BeginTxn()) return false;
    std::lock_guard lock{m_desc_mutex};
    TopUpUndo undo;
    const auto roll_back{[&] {
        batch.AbortTxn();
        // Removes just the entries this top-up added; those cached earlier stay valid and must
        // survive.
        m_wallet_descriptor.cache.EraseEntries(undo.added_cache);
        m_wallet_descriptor.range_start = undo.range_start;
        m_wallet_descriptor.range_end = undo.range_end;
        m_max_cached_index = undo.max_cached_index;
    }};
    TopUpOutcome outcome;
    try {
        // This fills undo before it changes anything, so roll_back always has the values from
        // before the top-up.
        outcome = TopUpInBatch(batch, size, &undo);
    } catch (...) {
        roll_back();
        throw;
    }
    if (outcome == TopUpOutcome::NOT_WRITTEN) {
        roll_back();
        return false;
    }
    // A failed commit is undone like a failed write but reported by an exception, which
    // GetNewDestination catches and logs.
    if (!batch.CommitTxn()) {
        roll_back();
        throw std::runtime_error(textformat::format(
            "Error during descriptors keypool top up. Cannot commit changes for wallet %s", m_storage.DisplayLabel()));
    }
    return outcome == TopUpOutcome::DONE;
}

// For callers that have a batch of their own and decide about its transaction. No undo record is
// kept, so this call does not restore the range or cache in memory if that batch is dropped. True
// means the whole target range was expanded and stored.
bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    return TopUpInBatch(batch, size, nullptr) == TopUpOutcome::DONE;
}

// Extends the expanded range up to a target, index by index, and stores cache entries and the
// descriptor in the given batch. DONE means the target was reached, NOT_EXPANDED that an index
// could not be derived and NOT_WRITTEN that the descriptor record failed; a failed cache write
// throws instead.
DescriptorScriptPubKeyMan::TopUpOutcome DescriptorScriptPubKeyMan::TopUpInBatch(WalletBatch& batch,
                                                                                unsigned int size, TopUpUndo* undo)
{
    std::lock_guard lock{m_desc_mutex};
    WalletDescriptor& wd{m_wallet_descriptor};
    if (undo) {
        undo->range_start = wd.range_start;
        undo->range_end = wd.range_end;
        undo->max_cached_index = m_max_cached_index;
    }
    std::set<CScript> new_scripts;
    // Called before each return, so that the wallet learns of registered scripts even when the
    // top-up ends early.
    const auto report_new{[&] {
        if (!new_scripts.empty()) m_storage.OnKeysToppedUp(new_scripts, this);
    }};

    // A size of 0 stands for the configured look-ahead. With next_index 5, a look-ahead of 1000
    // and range_end 1000, the target is max(5 + 1000, 1000) = 1005, so indexes 1000 to 1004 are
    // added if 999 was the last one expanded. The maximum keeps the range from shrinking.
    const int64_t lookahead{size == 0 ? m_lookahead_size : int64_t{size}};
    int64_t target_end;
    if (wd.descriptor->IsRange()) {
        target_end = std::max<int64_t>(int64_t{wd.next_index} + lookahead, wd.range_end);
    } else {
        // A descriptor without a range has the single index 0, whatever size was asked for.
        target_end = 1;
        wd.range_start = 0;
        wd.range_end = 1;
    }
    // After a top-up that stopped part way the expanded range may reach past range_end; the target never ends
    // inside it, so the range check below holds.
    target_end = std::max<int64_t>(target_end, int64_t{m_max_cached_index} + 1);
    // Indexes are int32_t, so the sum made in 64 bits is capped here; without the cap the casts
    // below could overflow.
    target_end = std::min<int64_t>(target_end, std::numeric_limits<int32_t>::max());

    // The private keys are derived only when an index is to be expanded: a top-up after each used script of a
    // block finds the range full, and deriving them for it cost more than the rest of the block's sync.
    FlatSigningProvider priv;
    bool priv_filled{false};
    const uint256 id{ManagerId()};
    // Works in rounds of at most EXPANSION_ROUND indexes. Expanding 1000 indexes from 0 takes
    // rounds of 256, 256, 256 and 232, and a range that is already full skips the loop without
    // reading a key.
    while (m_max_cached_index + 1 < target_end) {
        if (!priv_filled) {
            FillPrivateProvider(priv);
            priv_filled = true;
        }
        const int32_t first{m_max_cached_index + 1};
        const int32_t round_end{static_cast<int32_t>(std::min<int64_t>(target_end, int64_t{first} + EXPANSION_ROUND))};
        // Workers may read wd.cache here because nothing merges into it until this call has
        // returned and its threads are joined.
        std::vector<IndexExpansion> expansions{ExpandIndexes(*wd.descriptor, wd.cache, priv, first, round_end)};
        for (IndexExpansion& expansion : expansions) {
            const int32_t i{m_max_cached_index + 1};
            // Stops at the first index that failed and drops the later ones of the round, even if
            // they expanded, so that the range stays free of gaps. The descriptor record is not
            // written on this path and range_end keeps its old value.
            if (!expansion.expanded) {
                report_new();
                return TopUpOutcome::NOT_EXPANDED;
            }
            // Must come before the move of expansion.out in the next statement, since it reads the
            // public keys from it.
            RegisterExpansion(i, expansion.scripts, expansion.out, new_scripts);
            m_provider_cache[i] = std::move(expansion.out);
            // Merging returns just the entries that were new, so entries the cache already holds
            // are not written again.
            const DescriptorCache diff{wd.cache.MergeAndDiff(expansion.write_cache)};
            // Disjoint from what the undo holds already (those entries are in the cache now): nothing conflicts.
            if (undo) undo->added_cache.MergeAndDiff(diff);
            if (!batch.StoreDescriptorCacheItems(id, diff)) {
                throw WalletWriteError("TopUpWithDB: writing cache items failed");
            }
            // Advanced last, after the cache entries of index i were accepted by the batch. If
            // that write throws, i does not count as expanded.
            ++m_max_cached_index;
        }
    }
    // Set before the write because the stored record must carry the new end. If the write fails,
    // TopUp puts the old value back from its undo record.
    wd.range_end = static_cast<int32_t>(target_end);
    if (!batch.StoreDescriptor(id, wd)) {
        report_new();
        return TopUpOutcome::NOT_WRITTEN;
    }
    // The range invariant after a complete top-up: range_end is exclusive and lies one past the
    // last expanded index.
    assert(m_wallet_descriptor.range_end - 1 == m_max_cached_index);
    report_new();
    AddressSupplyChanged();
    return TopUpOutcome::DONE;
}

// m_script_index keeps each script of an index, while m_index_script keeps one per index. For an
// index with several scripts the last one registered stays there.
void DescriptorScriptPubKeyMan::RegisterScript(const CScript& script, int32_t index)
{
    m_script_index[script] = index;
    m_index_script[index] = script;
}

void DescriptorScriptPubKeyMan::RegisterExpansion(int32_t index, const std::vector<CScript>& scripts,
                                                  const FlatSigningProvider& out, std::set<CScript>& new_scripts)
{
    for (const CScript& script : scripts) {
        new_scripts.insert(script);
        RegisterScript(script, index);
    }
    // emplace does not overwrite, so a public key that occurs at several indexes stays with the
    // one registered first.
    for (const auto& [key_id, pubkey] : out.pubkeys) m_pubkey_index.emplace(pubkey, index);
}

// Reacts to a script seen in use by moving next_index past its index and returning a destination
// for each index passed. With next_index 3 and a script at index 5, it returns three destinations,
// for 3, 4 and 5, and next_index becomes 6. A script that is not registered returns an empty list
// and causes no top-up.
std::vector<MarkedDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    std::lock_guard lock{m_desc_mutex};
    std::vector<MarkedDestination> result;
    const auto found{m_script_index.find(script)};
    if (found == m_script_index.end()) return result;
    const int32_t index{found->second};
    if (index >= m_wallet_descriptor.next_index) {
        WalletLogPrintf("%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n",
                        "MarkUnusedAddresses", index);
        while (m_wallet_descriptor.next_index <= index) {
            // Nothing is registered here: the loop only needs the scripts, and the top-up below
            // takes care of the look-ahead.
            const std::vector<CScript> scripts{ScriptsOfNextIndex(/*register_new=*/false)};
            if (scripts.empty()) throw std::runtime_error("MarkUnusedAddresses: Unable to expand descriptor");
            CTxDestination dest;
            DestinationFromScript(scripts.front(), dest);
            result.push_back(MarkedDestination{dest, std::nullopt});
            ++m_wallet_descriptor.next_index;
        }
    }
    // Nothing moved and the look-ahead is expanded in full: a top-up would only store the same descriptor record
    // again, for every output of every block that pays the wallet.
    const WalletDescriptor& wd{m_wallet_descriptor};
    // With next_index 6 and a look-ahead of 1000, the range counts as expanded if range_end is at
    // least 1006 and the last expanded index reaches range_end - 1. A descriptor without a range
    // needs just index 0.
    const bool expanded{wd.descriptor->IsRange()
                            ? int64_t{wd.next_index} + m_lookahead_size <= wd.range_end &&
                                  m_max_cached_index + 1 >= wd.range_end
                            : wd.range_start == 0 && wd.range_end == 1 && m_max_cached_index >= 0};
    // Once next_index has moved, the top-up is needed even if the range is full, because it is
    // what writes the new next_index to the database.
    if (result.empty() && expanded) return result;
    if (!TopUp()) {
        WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
    }
    return result;
}

bool DescriptorScriptPubKeyMan::IsActiveScript(const CScript& script) const { return IsMine(script) != ISMINE_NO; }

bool DescriptorScriptPubKeyMan::UsesHDDerivation() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor.descriptor && m_wallet_descriptor.descriptor->IsRange();
}

bool DescriptorScriptPubKeyMan::CanProvideAddresses(bool) const
{
    std::lock_guard lock{m_desc_mutex};
    const WalletDescriptor& wd{m_wallet_descriptor};
    // An unused index must be in the range already or be derivable from private keys. Encrypted
    // keys count here even while the wallet is locked, and a descriptor without a range never
    // hands out new addresses.
    return wd.descriptor && wd.descriptor->IsSingleType() && wd.descriptor->IsRange() &&
           (HasPrivateKeys() || wd.next_index < wd.range_end);
}

// The manager keeps one creation time for the whole descriptor and none per index, so there is no
// oldest entry to name.
std::optional<int64_t> DescriptorScriptPubKeyMan::OldestKeyPoolTime() const { return std::nullopt; }

unsigned int DescriptorScriptPubKeyMan::KeyPoolSize() const
{
    std::lock_guard lock{m_desc_mutex};
    return static_cast<unsigned int>(m_wallet_descriptor.range_end - m_wallet_descriptor.next_index);
}

int64_t DescriptorScriptPubKeyMan::FirstKeyTime() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor.creation_time;
}

uint256 DescriptorScriptPubKeyMan::ManagerId() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor.id;
}

OutputScriptSet DescriptorScriptPubKeyMan::AllScriptPubKeys() const { return ScriptPubKeysFromIndex(0); }

// minimum is inclusive. The script map is not ordered by index, so each call walks all registered
// scripts, even for a high minimum.
OutputScriptSet DescriptorScriptPubKeyMan::ScriptPubKeysFromIndex(int32_t minimum) const
{
    std::lock_guard lock{m_desc_mutex};
    OutputScriptSet scripts;
    scripts.reserve(m_script_index.size());
    for (const auto& [script, index] : m_script_index) {
        if (index >= minimum) scripts.insert(script);
    }
    return scripts;
}

int32_t DescriptorScriptPubKeyMan::CachedRangeEnd() const
{
    std::lock_guard lock{m_desc_mutex};
    // An exclusive end: 0 while nothing is expanded and m_max_cached_index is -1, as after
    // UpdateWalletDescriptor.
    return m_max_cached_index + 1;
}

// Copied under the lock, so the caller gets a consistent snapshot that later top-ups do not
// change.
WalletDescriptor DescriptorScriptPubKeyMan::CopyWalletDescriptor() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor;
}

std::shared_ptr<const Descriptor> DescriptorScriptPubKeyMan::SharedDescriptor() const
{
    std::lock_guard lock{m_desc_mutex};
    // The shared pointer keeps the descriptor alive for the caller even if UpdateWalletDescriptor
    // replaces it meanwhile.
    return m_wallet_descriptor.descriptor;
}

std::optional<OutputType> DescriptorScriptPubKeyMan::DescriptorOutputType() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor.descriptor->ProducedOutputType();
}

// Writes the record through a batch of its own, outside any transaction a caller may have open.
// The caller must hold m_desc_mutex, since the descriptor is read without a lock here.
bool DescriptorScriptPubKeyMan::StoreOwnDescriptor()
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return batch.StoreDescriptor(m_wallet_descriptor.id, m_wallet_descriptor);
}

// --- Keys ----------------------------------------------------------------------------------------------------------

bool DescriptorScriptPubKeyMan::HasPrivateKeys() const
{
    std::lock_guard lock{m_desc_mutex};
    // True says that the manager owns keys, not that they can be used now: encrypted ones count
    // while the wallet is locked.
    return !m_keys.empty() || !m_encrypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HasEncryptedKeys() const
{
    std::lock_guard lock{m_desc_mutex};
    return !m_encrypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HoldsKey(const CKeyID& key_id) const
{
    std::lock_guard lock{m_desc_mutex};
    return m_keys.contains(key_id) || m_encrypted_keys.contains(key_id);
}

// The hash of the public key goes into the encryption together with the secret. That is why the
// public key is kept beside each encrypted secret and handed to DecryptPrivateKey again.
std::optional<std::vector<unsigned char>> DescriptorScriptPubKeyMan::EncryptKey(const CKeyingMaterial& master_key,
                                                                                const CKey& key,
                                                                                const CPubKey& pubkey) const
{
    const CKeyingMaterial secret(key.begin(), key.end());
    std::vector<unsigned char> crypted;
    if (!EncryptSecretWithMasterKey(master_key, secret, Hash(std::span{pubkey.data(), pubkey.size()}), crypted)) {
        return std::nullopt;
    }
    return crypted;
}

// Stores a key in the batch and then holds it in memory, encrypted if the wallet has master keys.
// The caller must hold m_desc_mutex and must not call it on a wallet with private keys disabled. A
// key already held gives true without a write.
bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    const CKeyID key_id{pubkey.GetID()};
    if (HoldsKey(key_id)) return true;
    // Private expansions made without this key would lack what it derives.
    m_private_expansions.Clear();
    // The key record is stored under the descriptor's id, so the descriptor must be set before its
    // keys are added.
    const uint256 id{ManagerId()};
    if (m_storage.HasMasterKeys()) {
        // Encrypting needs the master key, which a locked wallet does not have. Storing the key in
        // plain form instead is not an option, so the call fails.
        if (m_storage.IsKeyStoreLocked()) return false;
        std::optional<std::vector<unsigned char>> crypted;
        const bool encrypted{m_storage.RunWithMasterKey([&](const CKeyingMaterial& master_key) {
            crypted = EncryptKey(master_key, key, pubkey);
            return crypted.has_value();
        })};
        if (!encrypted) return false;
        // Held only once stored, so that a failed write leaves the key to be added again.
        if (!batch.StoreDescriptorCryptedKey(id, pubkey, *crypted)) return false;
        m_encrypted_keys[key_id] = {pubkey, std::move(*crypted)};
        return true;
    }
    // The same order as above for a wallet without encryption: store first, then hold.
    if (!batch.StoreDescriptorKey(id, pubkey, key.ExportDer())) return false;
    m_keys[key_id] = key;
    return true;
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock{m_desc_mutex};
    WalletBatch batch{m_storage.GetWalletDatabase()};
    if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
        throw WalletWriteError("AddDescriptorKey: writing descriptor private key failed");
    }
}

// Takes over a key without writing it back to the database and without replacing anything but the
// entry of the same id.
bool DescriptorScriptPubKeyMan::LoadKey(const CKeyID& key_id, const CKey& key)
{
    std::lock_guard lock{m_desc_mutex};
    m_keys[key_id] = key;
    return true;
}

bool DescriptorScriptPubKeyMan::LoadCryptedKey(const CKeyID& key_id, const CPubKey& pubkey,
                                               const std::vector<unsigned char>& crypted_secret)
{
    std::lock_guard lock{m_desc_mutex};
    // Refuses encrypted keys once plain ones are held, so that one manager does not mix both
    // kinds.
    if (!m_keys.empty()) return false;
    m_encrypted_keys[key_id] = {pubkey, crypted_secret};
    return true;
}

// Encrypts all plain keys into a separate map and switches over only when each one is encrypted
// and written. If any fails, the maps in memory are unchanged. Without a batch from the caller it
// opens one for the length of the call.
bool DescriptorScriptPubKeyMan::EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    std::lock_guard lock{m_desc_mutex};
    if (!m_encrypted_keys.empty()) return false;
    std::unique_ptr<WalletBatch> own_batch;
    if (!batch) {
        own_batch = std::make_unique<WalletBatch>(m_storage.GetWalletDatabase());
        batch = own_batch.get();
    }
    const uint256 id{ManagerId()};
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> encrypted;
    for (const auto& [key_id, key] : m_keys) {
        const CPubKey pubkey{key.ComputePubKey()};
        std::optional<std::vector<unsigned char>> crypted{EncryptKey(master_key, key, pubkey)};
        // The wallet gives up its encryption on false: the plain keys stay the manager's keys.
        if (!crypted) return false;
        if (!batch->StoreDescriptorCryptedKey(id, pubkey, *crypted)) return false;
        encrypted.emplace(pubkey.GetID(), std::make_pair(pubkey, std::move(*crypted)));
    }
    // Both maps change together at the very end, so the keys are never missing from both under the
    // lock.
    m_encrypted_keys = std::move(encrypted);
    m_keys.clear();
    return true;
}

// Brings the plain keys back in memory alone; no record is written here. The check flag is reset
// so that a later encryption has all its keys tested at the first unlock.
void DescriptorScriptPubKeyMan::UndoEncryptKeys(const CKeyingMaterial& master_key)
{
    std::lock_guard lock{m_desc_mutex};
    std::map<CKeyID, CKey> plain{DecryptPrivateKeys(master_key, m_encrypted_keys)};
    m_keys.merge(plain);
    m_encrypted_keys.clear();
    m_decryption_checked = false;
}

// Tells whether a master key fits by decrypting the held keys. If the first key fails the answer
// is false; if one decrypts and a later one does not, the stored data is inconsistent and it
// throws. A manager without keys accepts any master key, because keys_pass then starts as true.
bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    std::lock_guard lock{m_desc_mutex};
    if (!m_keys.empty()) return false;
    bool keys_pass{m_encrypted_keys.empty()};
    bool keys_fail{false};
    for (const auto& [key_id, entry] : m_encrypted_keys) {
        CKey key;
        if (!DecryptPrivateKey(master_key, entry.second, entry.first, key)) {
            keys_fail = true;
            break;
        }
        keys_pass = true;
        // After one full pass a single decrypted key is proof enough, which spares decrypting all
        // of them at each unlock.
        if (m_decryption_checked) break;
    }
    if (keys_pass && keys_fail) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    if (keys_fail || !keys_pass) return false;
    m_decryption_checked = true;
    return true;
}

// Takes no lock; LockAndGetKey is the variant for callers that do not hold m_desc_mutex.
std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& key_id) const
{
    if (!m_storage.HasMasterKeys() || m_storage.IsKeyStoreLocked()) {
        // Covers wallets without encryption and locked ones alike. EncryptKeys empties m_keys, so
        // a locked wallet finds nothing here and gets nullopt.
        const auto it{m_keys.find(key_id)};
        if (it == m_keys.end()) return std::nullopt;
        return it->second;
    }
    const auto it{m_encrypted_keys.find(key_id)};
    if (it == m_encrypted_keys.end()) return std::nullopt;
    CKey key;
    const bool decrypted{m_storage.RunWithMasterKey([&](const CKeyingMaterial& master_key) {
        return DecryptPrivateKey(master_key, it->second.second, it->second.first, key);
    })};
    if (!decrypted) return std::nullopt;
    return key;
}

std::optional<CKey> DescriptorScriptPubKeyMan::LockAndGetKey(const CKeyID& key_id) const
{
    std::lock_guard lock{m_desc_mutex};
    return GetKey(key_id);
}

std::map<CKeyID, CKey> DescriptorScriptPubKeyMan::GetKeys() const
{
    // For a locked wallet this is the plain map, which is empty after encryption, so callers see
    // no keys rather than an error.
    if (!m_storage.HasMasterKeys() || m_storage.IsKeyStoreLocked()) return m_keys;
    std::map<CKeyID, CKey> keys;
    m_storage.RunWithMasterKey([&](const CKeyingMaterial& master_key) {
        for (const auto& [key_id, entry] : m_encrypted_keys) {
            CKey key;
            DecryptPrivateKey(master_key, entry.second, entry.first, key);
            keys[entry.first.GetID()] = std::move(key);
        }
        return true;
    });
    return keys;
}

// Gathers what is needed to derive with private keys: the keys themselves, the ML-DSA seed and the
// keys along the descriptor's paths. It decrypts and derives on each call, so callers that expand
// many indexes fill one provider and reuse it. With a locked wallet it adds nothing usable.
void DescriptorScriptPubKeyMan::FillPrivateProvider(FlatSigningProvider& provider) const
{
    provider.keys = GetKeys();
    for (const auto& [key_id, key] : provider.keys) {
        if (!key.IsValid()) continue;
        // The manager's first key is the whole source of ML-DSA seed material.
        provider.modernsig_seed.assign(key.begin(), key.end());
        break;
    }
    // Expansions with the provider then derive each index one step below the descriptor's key paths rather than
    // along the whole path from the root: for a hardened path that is most of an index's work apart from ML-DSA key
    // generation.
    if (m_wallet_descriptor.descriptor && HoldsAnyPrivateKey(provider)) {
        // A separate object takes the path keys because ExpandPathKeys reads provider while it
        // writes; they are merged once it is done.
        FlatSigningProvider path_keys;
        m_wallet_descriptor.descriptor->ExpandPathKeys(provider, path_keys);
        provider.MergeFrom(std::move(path_keys));
    }
}

// Removes secrets from the cached providers but keeps the entries, so their public keys and
// scripts still serve solving and address lookups. Seeds are overwritten before their containers
// are cleared.
void DescriptorScriptPubKeyMan::WipeCachedSecrets()
{
    std::lock_guard lock{m_desc_mutex};
    for (auto& [index, provider] : m_provider_cache) {
        for (auto& [program, seed] : provider.modernsig_key_seeds) WipeSecureBytes(seed);
        provider.modernsig_key_seeds.clear();
        WipeSecureBytes(provider.modernsig_seed);
        provider.keys.clear();
        provider.path_ext_keys.clear();
    }
    m_private_expansions.Clear();
}

// --- Signing data --------------------------------------------------------------------------------------------------

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForIndex(int32_t index,
                                                                                        bool include_private) const
{
    auto out{std::make_unique<FlatSigningProvider>()};
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    if (const auto it{m_provider_cache.find(index)}; it != m_provider_cache.end()) {
        // MergeFrom takes its argument by move, so a copy is handed over and the cached provider
        // stays intact.
        FlatSigningProvider copy{it->second};
        out->MergeFrom(std::move(copy));
    } else {
        std::vector<CScript> scripts;
        std::optional<FlatSigningProvider> priv;
        if (HasPrivateKeys()) {
            priv.emplace();
            FillPrivateProvider(*priv);
        }
        DescriptorCache scratch_cache;
        // The scratch cache is dropped, so signing or solving never adds entries to the descriptor
        // cache that would not be stored.
        if (!ExpandDescriptorIndex(desc, index, m_wallet_descriptor.cache, priv ? &*priv : nullptr, &scratch_cache,
                                   scripts, *out)) {
            return nullptr;
        }
        // Cached before the private keys are added below, so those go to the caller's provider
        // alone. The cache is filled from a const method and therefore has to be mutable.
        m_provider_cache[index] = *out;
    }
    if (include_private && HasPrivateKeys()) {
        FlatSigningProvider priv;
        FillPrivateProvider(priv);
        desc.ExpandPrivateKeys(index, priv, *out);
    }
    return out;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForScript(const CScript& script,
                                                                                         bool include_private) const
{
    std::lock_guard lock{m_desc_mutex};
    const auto it{m_script_index.find(script)};
    if (it == m_script_index.end()) return nullptr;
    return SigningProviderForIndex(it->second, include_private);
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForPubKey(const CPubKey& pubkey) const
{
    std::lock_guard lock{m_desc_mutex};
    const auto it{m_pubkey_index.find(pubkey)};
    if (it == m_pubkey_index.end()) return nullptr;
    auto provider{SigningProviderForIndex(it->second, true)};
    // The index was found by public key, but the result is of use only if its provider really
    // knows that key id.
    if (!provider || !provider->HasKeyId(pubkey.GetID())) return nullptr;
    return provider;
}

// Gives the same data as SigningProviderForIndex, but shares the costly part. priv belongs to the
// caller and is filled at the first need, and private expansions are remembered per index. A
// transaction with 50 inputs on ten indexes thus fills priv at most once and need not expand an
// index again while its expansion is kept.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForIndexSharing(
    int32_t index, bool include_private, std::optional<FlatSigningProvider>& priv) const
{
    auto provider{SigningProviderForIndex(index, /*include_private=*/false)};
    if (!provider || !include_private || !HasPrivateKeys()) return provider;
    if (const FlatSigningProvider* known{m_private_expansions.Find(index)}) {
        FlatSigningProvider copy{*known};
        provider->MergeFrom(std::move(copy));
        return provider;
    }
    if (!priv) {
        priv.emplace();
        FillPrivateProvider(*priv);
    }
    FlatSigningProvider expanded;
    m_wallet_descriptor.descriptor->ExpandPrivateKeys(index, *priv, expanded);
    // A locked wallet expands nothing: that is no answer to keep.
    if (!m_storage.IsKeyStoreLocked()) m_private_expansions.Insert(index, expanded);
    provider->MergeFrom(std::move(expanded));
    return provider;
}

// Merges the data of all scripts the manager knows and skips the others. Null means that none was
// found; a result does not mean that each script is covered.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForScripts(
    const std::vector<CScript>& scripts, bool include_private) const
{
    std::lock_guard lock{m_desc_mutex};
    std::unique_ptr<FlatSigningProvider> merged;
    // Filling the private provider derives along the descriptor's key paths: once for all scripts, not per script.
    std::optional<FlatSigningProvider> priv;
    for (const CScript& script : scripts) {
        const auto it{m_script_index.find(script)};
        if (it == m_script_index.end()) continue;
        auto provider{SigningProviderForIndexSharing(it->second, include_private, priv)};
        if (!provider) continue;
        if (!merged) merged = std::make_unique<FlatSigningProvider>();
        merged->MergeFrom(std::move(*provider));
    }
    return merged;
}

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::SolvingProviderFor(const CScript& script) const
{
    return SigningProviderForScript(script, false);
}

std::unique_ptr<Descriptor> DescriptorScriptPubKeyMan::InferDescriptorFor(const CScript& script) const
{
    std::lock_guard lock{m_desc_mutex};
    const auto it{m_script_index.find(script)};
    if (it == m_script_index.end()) return nullptr;
    if (const auto cached{m_provider_cache.find(it->second)}; cached != m_provider_cache.end()) {
        // Uses the cached provider in place, which avoids the copy SigningProviderForIndex would
        // make. The lock must be held until the descriptor is inferred.
        return InferDescriptorFromScript(script, cached->second);
    }
    const std::unique_ptr<FlatSigningProvider> provider{SigningProviderForIndex(it->second, false)};
    return provider ? InferDescriptorFromScript(script, *provider) : nullptr;
}

bool DescriptorScriptPubKeyMan::CanProvideFor(const CScript& script, SigningState&)
{
    return IsMine(script) != ISMINE_NO;
}

std::unique_ptr<KeyOriginMetadata> DescriptorScriptPubKeyMan::KeyMetadataFor(const CTxDestination& dest) const
{
    const auto provider{SigningProviderForScript(ScriptForDestination(dest), false)};
    if (!provider) return nullptr;
    CKeyID key_id{GetKeyIdForDestination(*provider, dest)};
    // ML-DSA destinations carry no key hash: their expansion knows exactly one public key.
    if (key_id.IsNull() && provider->pubkeys.size() == 1) key_id = provider->pubkeys.begin()->first;
    KeyOriginInfo origin;
    // Without a known origin there is no metadata to give, so the caller gets null rather than an
    // entry with empty fields.
    if (!provider->GetKeyOriginById(key_id, origin)) return nullptr;
    std::lock_guard lock{m_desc_mutex};
    auto meta{std::make_unique<KeyOriginMetadata>(m_wallet_descriptor.creation_time)};
    meta->version = KeyOriginMetadata::VERSION_WITH_KEY_ORIGIN;
    meta->origin = origin;
    meta->has_key_origin = true;
    return meta;
}

bool DescriptorScriptPubKeyMan::SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                                           int sighash, std::map<int, bilingual_str>& input_errors,
                                           std::optional<CAmount>* spent_total) const
{
    FlatSigningProvider keys;
    for (const auto& [outpoint, coin] : coins) {
        // Coins whose scripts belong to others add no keys. They are still passed to
        // SignTransactionInputs along with the rest.
        if (auto provider{SigningProviderForScript(coin.out.scriptPubKey, true)}) keys.MergeFrom(std::move(*provider));
    }
    return SignTransactionInputs(tx, keys, coins, sighash, input_errors, spent_total, GetChainSigningFlag());
}

MessageSigningResult DescriptorScriptPubKeyMan::SignMessageForDestination(MessageSignatureFormat format,
                                                                          const std::string& message,
                                                                          const CTxDestination& dest,
                                                                          std::string& signature) const
{
    const auto provider{SigningProviderForScript(ScriptForDestination(dest), true)};
    if (!provider) return MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE;
    // The legacy format is signed from the provider alone, while the BIP322 formats also need this
    // manager, which is passed along.
    if (format != MessageSignatureFormat::LEGACY) {
        return SignMessageBip322(*this, format, *provider, message, dest, signature);
    }
    return SignMessageLegacy(*provider, message, dest, signature);
}

// Adds signatures or just public data to each input of a PSBT that is not final yet, then public
// data to its outputs. An input whose spent output is not in the PSBT is skipped. An error ends
// the call at once and leaves the inputs handled before it as they were filled.
std::optional<PsbtErrorCode> DescriptorScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                 const PrecomputedTransactionData& txdata,
                                                                 int sighash_type, bool sign, bool bip32derivs,
                                                                 int* n_signed, bool finalize,
                                                                 std::vector<bilingual_str>*) const
{
    if (n_signed) *n_signed = 0;
    const CMutableTransaction& tx{*psbt.tx};
    std::lock_guard lock{m_desc_mutex};
    // Each input gets the signing data of its own script only, but the derivation along the descriptor's key paths
    // that its private data needs is done once for the whole transaction, not once per input.
    std::optional<FlatSigningProvider> priv;
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const PsbtInput& input{psbt.inputs.at(i)};
        if (input.IsFinalized()) continue;
        // The sighash type is compared only when signing; filling in public data does not depend
        // on it.
        if (sign && input.sighash_type && !SighashTypesAgree(*input.sighash_type, sighash_type)) {
            return PsbtErrorCode::SighashMismatch;
        }

        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            // The output index comes from the transaction and the previous transaction from the
            // PSBT, so it is checked before it is used to index vout.
            const uint32_t n{tx.vin[i].prevout.n};
            if (n >= input.non_witness_utxo->vout.size()) return PsbtErrorCode::MissingInputs;
            script = input.non_witness_utxo->vout[n].scriptPubKey;
        } else {
            continue;
        }

        FlatSigningProvider keys;
        const auto registered{m_script_index.find(script)};
        if (auto provider{registered == m_script_index.end()
                              ? nullptr
                              : SigningProviderForIndexSharing(registered->second, sign, priv)}) {
            keys.MergeFrom(std::move(*provider));
        } else {
            // The script as a whole is not registered, but one of its keys may be the manager's,
            // as in a multisig with other signers. The public keys named in the PSBT are then
            // looked up one by one.
            std::vector<CPubKey> candidates;
            for (const auto& [pubkey, origin] : input.bip32_derivs) candidates.push_back(pubkey);
            const auto add_xonly{[&](std::span<const unsigned char> xonly) {
                // Taproot keys are stored as 32 bytes without the parity of the point, while
                // m_pubkey_index holds full public keys. Both possible prefixes are tried, giving
                // two candidates of 33 bytes; a candidate that is not registered finds nothing.
                for (const unsigned char prefix : {0x02, 0x03}) {
                    std::vector<unsigned char> full{prefix};
                    full.insert(full.end(), xonly.begin(), xonly.end());
                    candidates.emplace_back(full);
                }
            }};
            std::vector<std::vector<unsigned char>> solutions;
            // For a taproot output the first solution is the output key itself, which is tried
            // besides the keys named in the derivation fields.
            if (SolveScript(script, solutions) == OutputScriptType::WITNESS_V1_TAPROOT) add_xonly(solutions.at(0));
            for (const auto& [xonly, leaves_origin] : input.taproot_bip32_derivs) {
                add_xonly(std::span{xonly.begin(), xonly.size()});
            }
            for (const CPubKey& pubkey : candidates) {
                // This lookup includes private keys even if sign is false; the hiding provider
                // below keeps them from being used then.
                if (auto provider{SigningProviderForPubKey(pubkey)}) keys.MergeFrom(std::move(*provider));
            }
        }

        const HidingSigningProvider hiding{&keys, /*hide_secret=*/!sign, /*hide_origin=*/!bip32derivs};
        SignPsbtInput(hiding, psbt, static_cast<int>(i), &txdata, sighash_type, nullptr, finalize);
        // When signing, an input counts only if it ended up final, so one that still lacks a
        // cosigner's signature does not. Without signing, each input that got this far counts.
        if (n_signed && (!sign || psbt.inputs.at(i).IsFinalized())) ++*n_signed;
    }

    for (unsigned int i = 0; i < tx.vout.size(); ++i) {
        // Outputs get public data alone, so change can be recognised by others; scripts that are
        // not the manager's are left untouched.
        const auto provider{SolvingProviderFor(tx.vout[i].scriptPubKey)};
        if (!provider) continue;
        const HidingSigningProvider hiding{provider.get(), /*hide_secret=*/true, /*hide_origin=*/!bip32derivs};
        UpdatePSBTOutput(hiding, psbt, static_cast<int>(i));
    }
    return std::nullopt;
}

bool DescriptorScriptPubKeyMan::RenderDescriptor(std::string& out, bool priv) const
{
    std::lock_guard lock{m_desc_mutex};
    FlatSigningProvider provider;
    FillPrivateProvider(provider);
    // The private text can show only keys the provider holds, so a locked wallet has none to give.
    // The normalized text below gets the cache as a second source besides the keys.
    if (priv) return m_wallet_descriptor.descriptor->ToPrivateText(provider, out);
    return m_wallet_descriptor.descriptor->ToNormalizedText(provider, out, &m_wallet_descriptor.cache);
}

std::string DescriptorScriptPubKeyMan::DescriptorPublicText() const
{
    std::lock_guard lock{m_desc_mutex};
    // The public text is made without keys and so works on a locked wallet.
    return m_wallet_descriptor.descriptor->ToText();
}

// --- Set-up, update and loading ------------------------------------------------------------------------------------

bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const ExtPrivKey& master_key,
                                                          OutputType type, bool internal)
{
    std::lock_guard lock{m_desc_mutex};
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    // Set-up happens once: a manager that already has a descriptor is left as it is.
    if (m_wallet_descriptor.descriptor) return false;
    // Must come first, because AddDescriptorKeyWithDB stores the key under the id of this
    // descriptor.
    m_wallet_descriptor = BuildDefaultDescriptor(master_key.ToPublic(), type, internal);
    if (!AddDescriptorKeyWithDB(batch, master_key.m_key, master_key.m_key.ComputePubKey())) {
        throw WalletWriteError("SetupDescriptorGeneration: writing descriptor master private key failed");
    }
    if (!batch.StoreDescriptor(m_wallet_descriptor.id, m_wallet_descriptor)) {
        throw WalletWriteError("SetupDescriptorGeneration: writing descriptor failed");
    }
    // Only a failed write is fatal here. An index that could not be expanded is accepted, and a
    // later top-up goes on from there. No undo record is passed because the batch belongs to the
    // caller.
    if (TopUpInBatch(batch, 0, nullptr) == TopUpOutcome::NOT_WRITTEN) {
        throw WalletWriteError("SetupDescriptorGeneration: writing descriptor failed");
    }
    m_storage.ClearBlankFlag(batch);
    return true;
}

bool DescriptorScriptPubKeyMan::MatchesWalletDescriptor(const WalletDescriptor& descriptor) const
{
    std::lock_guard lock{m_desc_mutex};
    // Null ids never match, so two descriptors without an id do not pass as the same one.
    return !m_wallet_descriptor.id.IsNull() && !descriptor.id.IsNull() && m_wallet_descriptor.id == descriptor.id;
}

bool DescriptorScriptPubKeyMan::CanUpdateToDescriptor(const WalletDescriptor& descriptor, std::string& error) const
{
    std::lock_guard lock{m_desc_mutex};
    if (!MatchesWalletDescriptor(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
    // The new range may grow but not drop an index. With a current range of 0 to 999, a new one of
    // 0 to 1999 passes and one of 100 to 1999 is refused. The message shows the inclusive end,
    // hence the minus one.
    if (descriptor.descriptor->IsRange() && (m_wallet_descriptor.range_start < descriptor.range_start ||
                                             descriptor.range_end < m_wallet_descriptor.range_end)) {
        error = textformat::format("new range must include current range = [%d,%d]", m_wallet_descriptor.range_start,
                                   m_wallet_descriptor.range_end - 1);
        return false;
    }
    return true;
}

// Replaces the descriptor by a matching one and forgets all registered scripts, while the keys
// stay. Until a top-up or a cache load fills the maps again, IsMine knows no script.
void DescriptorScriptPubKeyMan::UpdateWalletDescriptor(const WalletDescriptor& descriptor)
{
    std::lock_guard lock{m_desc_mutex};
    std::string error;
    if (!CanUpdateToDescriptor(descriptor, error)) throw std::runtime_error("UpdateWalletDescriptor: " + error);
    m_pubkey_index.clear();
    m_script_index.clear();
    m_index_script.clear();
    // Makes the next top-up start again from index 0.
    m_max_cached_index = -1;
    m_private_expansions.Clear();
    m_wallet_descriptor = descriptor;
    FirstKeyTimeChanged(this, m_wallet_descriptor.creation_time);
}

// Copies the descriptor, maps and keys for RestoreState. Cached providers and private expansions
// are left out, since they can be made again. The values are listed by position, so their order
// must follow that of DescriptorManagerState. The copy contains private keys when the wallet is
// not encrypted.
DescriptorManagerState DescriptorScriptPubKeyMan::SaveState() const
{
    std::lock_guard lock{m_desc_mutex};
    return DescriptorManagerState{m_wallet_descriptor, m_script_index, m_index_script,  m_pubkey_index,
                      m_max_cached_index,  m_keys,         m_encrypted_keys, m_decryption_checked};
}

void DescriptorScriptPubKeyMan::RestoreState(DescriptorManagerState&& state)
{
    std::lock_guard lock{m_desc_mutex};
    m_wallet_descriptor = std::move(state.descriptor);
    // The map's hasher is keyed and fixed: the entries move, the map stays.
    m_script_index.clear();
    m_script_index.insert(state.script_index.begin(), state.script_index.end());
    m_index_script = std::move(state.index_script);
    m_pubkey_index = std::move(state.pubkey_index);
    m_max_cached_index = state.max_cached_index;
    m_keys = std::move(state.keys);
    m_encrypted_keys = std::move(state.encrypted_keys);
    m_decryption_checked = state.decryption_checked;
    // As after an update: the private expansions are made again on their next need.
    m_private_expansions.Clear();
    FirstKeyTimeChanged(this, m_wallet_descriptor.creation_time);
}

void DescriptorScriptPubKeyMan::WriteDescriptor()
{
    std::lock_guard lock{m_desc_mutex};
    if (!StoreOwnDescriptor()) throw WalletWriteError("WriteDescriptor: writing descriptor failed");
}

// Rebuilds the script maps from stored cache entries at load time, without using a private key or
// writing a record. It expects maps without these scripts: a script that is already registered,
// for instance by a second call, throws.
void DescriptorScriptPubKeyMan::LoadDescriptorCache(const DescriptorCache& cache)
{
    std::lock_guard lock{m_desc_mutex};
    std::set<CScript> new_scripts;
    m_wallet_descriptor.cache = cache;
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // ML-DSA indexes whose programs were never cached do not expand; the keys may derive them later.
        if (!desc.MayExpandFromCache(i, m_wallet_descriptor.cache) ||
            !desc.ExpandScriptsFromCache(i, m_wallet_descriptor.cache, scripts, out)) {
            continue;
        }
        // All scripts of the index are checked before any is registered, so an index with a
        // duplicate registers none of its scripts.
        for (const CScript& script : scripts) {
            if (const auto it{m_script_index.find(script)}; it != m_script_index.end()) {
                throw std::runtime_error(textformat::format(
                    "Error: Already loaded script at index %d as being at index %d", i, it->second));
            }
        }
        RegisterExpansion(i, scripts, out, new_scripts);
        ++m_max_cached_index;
    }
    m_storage.OnKeysToppedUp(new_scripts, this);
}

// Derives with private keys those indexes of the range that have no script yet, such as the ones
// LoadDescriptorCache had to skip. If 0 to 4 of a range of ten were loaded, it adds 5 to 9.
// Without a usable key, as in a locked wallet, it returns with nothing changed.
void DescriptorScriptPubKeyMan::DeriveMissingScripts()
{
    std::lock_guard lock{m_desc_mutex};
    FlatSigningProvider priv;
    FillPrivateProvider(priv);
    if (!HoldsAnyPrivateKey(priv)) return;
    std::set<CScript> new_scripts;
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        if (m_index_script.contains(i)) continue;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Serves the expansion and is then dropped: this method writes nothing to the database.
        DescriptorCache scratch_cache;
        if (!desc.ExpandScripts(i, priv, scripts, out, &scratch_cache)) continue;
        RegisterExpansion(i, scripts, out, new_scripts);
    }
    // m_index_script is ordered by index, so its last entry is the highest one registered, and the
    // next top-up continues after it.
    if (!m_index_script.empty()) m_max_cached_index = m_index_script.rbegin()->first;
    if (!new_scripts.empty()) m_storage.OnKeysToppedUp(new_scripts, this);
}

// Fills in the last hardened extended public keys for a cache that lacks them. It does nothing
// while the wallet is locked, when the wallet flag marks the work as done, or when the cache
// already has such keys.
void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    std::lock_guard lock{m_desc_mutex};
    if (m_storage.IsKeyStoreLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED) ||
        !m_wallet_descriptor.cache.LastHardenedExtendedPubKeys().empty()) {
        return;
    }
    FlatSigningProvider priv;
    FillPrivateProvider(priv);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache write_cache;
    // Index 0 is expanded just for the cache entries it yields; its scripts are not registered.
    if (!m_wallet_descriptor.descriptor->ExpandScripts(0, priv, scripts, out, &write_cache)) {
        // A watch-only manager of a descriptor that needs private keys to expand (an ML-DSA key of an external
        // signer's wallet) has nothing to cache: it stays as it is, and the wallet loads.
        if (!HoldsAnyPrivateKey(priv)) {
            WalletLogPrintf("Descriptor cache of %s not upgraded: it cannot be expanded without private keys\n",
                            m_wallet_descriptor.descriptor->ToText());
            return;
        }
        throw std::runtime_error("Unable to expand descriptor");
    }
    // Only the entries that were missing are written. The wallet flag is not set here, so this
    // method alone does not mark the upgrade as done.
    const DescriptorCache diff{m_wallet_descriptor.cache.MergeAndDiff(write_cache)};
    WalletBatch batch{m_storage.GetWalletDatabase()};
    if (!batch.StoreDescriptorCacheItems(m_wallet_descriptor.id, diff)) {
        throw WalletWriteError("UpgradeDescriptorCache: writing cache items failed");
    }
}

} // namespace wallet
