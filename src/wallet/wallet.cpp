/*
 * Keeps the wallet's basic state and answers questions about it: the database and chain handles,
 * the master keys, the last processed block, the flags word, the version and the depth of
 * transaction records. The chain handlers move the last processed block, and a record's depth is
 * worked out from it on demand instead of being stored. Setting or clearing a flag writes the
 * database first and memory second, while the version is raised in memory first. Methods that hold
 * m_wallet_mutex call others that take it again, so it has to be recursive. Where both mutexes are
 * needed, m_wallet_mutex is taken before m_key_store_mutex.
 */
#include <wallet/wallet.h>

#include <chain.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <unordered_set>

namespace wallet {

namespace {

void ThrowFlagWriteFailure(const char* operation)
{
    throw WalletWriteError{std::string{operation} + ": writing wallet flags failed"};
}

//! The flags that the records' cached amounts and the kept balances were worked out under: whether reused outputs
//! count in an available credit asked for without ISMINE_USED.
constexpr uint64_t FLAGS_CACHED_AMOUNTS_FOLLOW{WALLET_FLAG_AVOID_REUSE};

} // namespace

// The wallet takes ownership of the database but only borrows the chain, which has to outlive its
// use here. A null chain is accepted until chain() is called.
CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_resend_time{DrawNextResendTime()}, m_chain{chain}, m_wallet_name{name}, m_database{std::move(database)}
{
    // Every transaction of every block is looked up by the ids its inputs spend, nearly always in vain. With
    // sparse buckets most of those lookups end at an empty bucket instead of walking into the large records.
    mapWallet.max_load_factor(0.25f);
}

CWallet::~CWallet()
{
    // Whoever subscribed to NotifyUnload must have disconnected before the wallet is destroyed.
    assert(NotifyUnload.empty());
}

std::string CWallet::DisplayLabel() const
{
    return textformat::format("[%s]", m_wallet_name.empty() ? std::string{"default wallet"} : m_wallet_name);
}

WalletDatabase& CWallet::GetWalletDatabase() const
{
    assert(static_cast<bool>(m_database));
    return *m_database;
}

interfaces::Chain& CWallet::chain() const
{
    assert(m_chain);
    return *m_chain;
}

// The callback runs under m_key_store_mutex and sees the member itself, so it must not keep the
// reference. On a locked wallet it still runs, with an empty key.
bool CWallet::RunWithMasterKey(const std::function<bool(const CKeyingMaterial&)>& cb) const
{
    std::lock_guard lock{m_key_store_mutex};
    return cb(m_unlocked_master_key);
}

bool CWallet::HasMasterKeys() const
{
    std::lock_guard lock{m_key_store_mutex};
    return !m_master_keys.empty();
}

bool CWallet::IsKeyStoreLocked() const
{
    std::lock_guard lock{m_key_store_mutex};
    // A wallet without master keys is unencrypted and therefore never counts as locked.
    return !m_master_keys.empty() && m_unlocked_master_key.empty();
}

bool CWallet::LoadMasterKey(uint32_t id, const CMasterKey& master_key)
{
    std::lock_guard lock{m_wallet_mutex};
    {
        std::lock_guard key_lock{m_key_store_mutex};
        // A duplicate id is refused: the first key stays and the highest id is untouched.
        if (!m_master_keys.emplace(id, master_key).second) return false;
    }
    // Records may load in any order: ids 3 then 1 leave the maximum at 3.
    if (id > m_master_key_max_id) m_master_key_max_id = id;
    return true;
}

void CWallet::tipUpdated()
{
    m_best_block_time = GetTimeSeconds();
    ResubmitAtTip();
    ResubmitOnceCaughtUp();
}

void CWallet::blocksInvalidated() { ResubmitAtTip(); }

int32_t CWallet::GetLastBlockHeight() const
{
    std::lock_guard lock{m_wallet_mutex};
    // The height is negative until a block has been set, so asking earlier is a caller's error.
    // GetLastBlockHash has no such check.
    assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

uint256 CWallet::GetLastBlockHash() const
{
    std::lock_guard lock{m_wallet_mutex};
    return m_last_block_processed_hash;
}

// Changes memory only; RecordLastProcessedBlock follows it with PersistBestBlock to store the
// position.
void CWallet::SetLastBlockProcessed(int32_t height, const uint256& hash)
{
    std::lock_guard lock{m_wallet_mutex};
    m_last_block_processed_height = height;
    m_last_block_processed_hash = hash;
}

// The birth time only ever moves back here, without the wallet lock. A failed exchange reloads
// current: when lowering 1000 to 900 while another thread stores 800, the retry compares 900 with
// 800 and stops.
void CWallet::MaybeUpdateBirthTime(int64_t time)
{
    int64_t current{m_wallet_birth_time.load()};
    while (time < current && !m_wallet_birth_time.compare_exchange_weak(current, time)) {
    }
}

void CWallet::PersistBestBlock()
{
    // A later best block would tell the next load that blocks were scanned which a scan has not reached yet.
    UpdateScanHold(ScanHold::Event::PERSIST, m_last_block_processed_height + 1);
}

// --- Flags and versions ---------------------------------------------------------------------------------------------

bool CWallet::IsWalletFlagSet(uint64_t flag) const
{
    // Given a mask of several bits, one set bit is enough for true.
    return (m_wallet_flags & flag) != 0;
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    std::lock_guard lock{m_wallet_mutex};
    // The word in memory changes only once the record holds it, so a failed write leaves the wallet as its reply
    // says: unchanged.
    const uint64_t updated{m_wallet_flags | flags};
    if (!batch.StoreWalletFlags(updated)) ThrowFlagWriteFailure("SetWalletFlagWithDB");
    StoreWalletFlagsInMemory(updated);
}

void CWallet::SetWalletFlag(uint64_t flags)
{
    WalletBatch batch{GetWalletDatabase()};
    SetWalletFlagWithDB(batch, flags);
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag)
{
    std::lock_guard lock{m_wallet_mutex};
    // Clears just the given bits: 0b101 without 0b100 leaves 0b001.
    const uint64_t updated{m_wallet_flags & ~flag};
    if (!batch.StoreWalletFlags(updated)) ThrowFlagWriteFailure("UnsetWalletFlagWithDB");
    StoreWalletFlagsInMemory(updated);
}

void CWallet::StoreWalletFlagsInMemory(uint64_t flags)
{
    std::lock_guard lock{m_wallet_mutex};
    // The exclusive or keeps the bits that differ, so storing the same word again resets no
    // caches.
    const uint64_t changed{m_wallet_flags ^ flags};
    m_wallet_flags = flags;
    // An amount cached under the old word would be served under the new one: the same wallet loaded from its file
    // works every amount out afresh.
    if ((changed & FLAGS_CACHED_AMOUNTS_FOLLOW) != 0) ResetAllCachedAmounts();
}

void CWallet::UnsetWalletFlag(uint64_t flag)
{
    WalletBatch batch{GetWalletDatabase()};
    UnsetWalletFlagWithDB(batch, flag);
}

void CWallet::ClearBlankFlag(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET);
}

void CWallet::InitWalletFlags(uint64_t flags)
{
    std::lock_guard lock{m_wallet_mutex};
    assert(HasOnlyTolerableUnknownFlags(flags));
    // Only a wallet that has no flags yet may be initialised; later changes go through the set and
    // unset methods.
    assert(m_wallet_flags == 0);
    bool written;
    {
        // The inner scope closes the batch before the result is acted on.
        WalletBatch batch{GetWalletDatabase()};
        written = batch.StoreWalletFlags(flags);
    }
    if (!written) ThrowFlagWriteFailure("InitWalletFlags");
    m_wallet_flags = flags;
}

// Takes the word read from the file without writing it back. Unknown flags that cannot be
// tolerated give false and leave memory unchanged, where InitWalletFlags would assert.
bool CWallet::LoadWalletFlags(uint64_t flags)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!HasOnlyTolerableUnknownFlags(flags)) return false;
    m_wallet_flags = flags;
    return true;
}

bool CWallet::CanSupportFeature(WalletFeature feature) const
{
    std::lock_guard lock{m_wallet_mutex};
    return FeatureSupported(m_wallet_version, feature);
}

int32_t CWallet::GetVersion() const
{
    std::lock_guard lock{m_wallet_mutex};
    return m_wallet_version;
}

void CWallet::RaiseMinVersion(WalletFeature feature, WalletBatch* batch)
{
    std::lock_guard lock{m_wallet_mutex};
    // The version never goes down; a request at or below the current one does nothing.
    if (m_wallet_version >= feature) return;
    WalletLogPrintf("Setting minversion to %d\n", int32_t{feature});
    m_wallet_version = feature;
    if (m_wallet_version <= FEATURE_WALLET_ENCRYPTION) return;
    // The record only tells older software to refuse the file; a failed write leaves the wallet usable.
    if (batch) {
        // With the caller's batch the write joins whatever transaction that batch has open.
        batch->StoreMinVersion(m_wallet_version);
    } else {
        WalletBatch own{GetWalletDatabase()};
        own.StoreMinVersion(m_wallet_version);
    }
}

bool CWallet::UpgradeToVersion(int32_t version, bilingual_str& error)
{
    const int32_t prev_version{GetVersion()};
    if (version == 0) {
        WalletLogPrintf("Performing wallet upgrade to %i\n", int32_t{FEATURE_LATEST});
        version = FEATURE_LATEST;
    } else {
        WalletLogPrintf("Allowing wallet upgrade up to %i\n", version);
    }
    // An equal version passes: RaiseMinVersion then has nothing to raise, but the managers are
    // still asked to upgrade.
    if (version < prev_version) {
        error = textformat::FormatBilingual(
            _("Cannot downgrade wallet from version %i to version %i. Wallet version unchanged."), prev_version,
            version);
        return false;
    }

    std::lock_guard lock{m_wallet_mutex};
    // For a wallet without HD split, only targets from FEATURE_HD_SPLIT up to just below
    // FEATURE_PRE_SPLIT_KEYPOOL are refused; lower targets and those from the keypool feature on
    // go ahead.
    if (!CanSupportFeature(FEATURE_HD_SPLIT) && version >= FEATURE_HD_SPLIT && version < FEATURE_PRE_SPLIT_KEYPOOL) {
        error = textformat::FormatBilingual(
            _("Cannot upgrade a non HD split wallet from version %i to version %i without upgrading to support "
              "pre-split keypool. Please use version %i or no version specified."),
            prev_version, version, int32_t{FEATURE_PRE_SPLIT_KEYPOOL});
        return false;
    }
    RaiseMinVersion(static_cast<WalletFeature>(ClosestWalletFeature(version)), nullptr);

    // One manager may serve several output types or both maps; the set makes sure it is upgraded
    // once.
    std::unordered_set<ScriptPubKeyMan*> active;
    for (const auto& [type, manager] : m_external_spk_managers) active.insert(manager);
    for (const auto& [type, manager] : m_internal_spk_managers) active.insert(manager);
    for (ScriptPubKeyMan* manager : active) {
        if (!manager->Upgrade(prev_version, version, error)) return false;
    }
    return true;
}

// --- Transaction records ----------------------------------------------------------------------------------------------

const CWalletTx* CWallet::GetWalletTx(const Txid& txid) const
{
    std::lock_guard lock{m_wallet_mutex};
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

// Resets the records whose outputs tx spends, not the record of tx itself; inputs from
// transactions the wallet does not hold are passed over.
void CWallet::ResetInputCaches(const CTransaction& tx)
{
    std::lock_guard lock{m_wallet_mutex};
    for (const CTxIn& in : tx.vin) {
        const auto it{mapWallet.find(in.prevout.hash)};
        if (it != mapWallet.end()) ResetRecordCaches(it->second);
    }
}

// Positive for a confirmed record, negative for one conflicted by a block, zero for every other
// state. With the last block at 100, a confirmation at 98 gives 3 and a conflict at 98 gives -3;
// the tip itself counts as 1.
int CWallet::TxDepthInMainChain(const CWalletTx& wtx) const
{
    std::lock_guard lock{m_wallet_mutex};
    if (const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
        assert(conf->confirmed_block_height >= 0);
        return GetLastBlockHeight() - conf->confirmed_block_height + 1;
    }
    if (const auto* conf{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
        assert(conf->conflicting_block_height >= 0);
        return -(GetLastBlockHeight() - conf->conflicting_block_height + 1);
    }
    return 0;
}

int CWallet::TxBlocksUntilMature(const CWalletTx& wtx) const
{
    if (!wtx.IsCoinBase()) return 0;
    const int chain_depth{TxDepthInMainChain(wtx)};
    // A coinbase record must not be in the block-conflicted state, whose depth is negative. Depth
    // 1 leaves 100 blocks to wait, depth 101 leaves none.
    assert(chain_depth >= 0);
    // A coinbase needs 100 blocks on top of its own.
    return std::max(0, 101 - chain_depth);
}

// True while background validation has yet to reach the confirming block. blockAttached keeps the
// validated height, with -1 meaning that no such validation is under way: at 500, a record
// confirmed at 501 is assumed and one at 500 is not.
bool CWallet::IsConfirmationAssumed(const CWalletTx& wtx) const
{
    std::lock_guard lock{m_wallet_mutex};
    const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)};
    return m_background_validated_height != -1 && conf &&
           m_background_validated_height < conf->confirmed_block_height;
}

} // namespace wallet
