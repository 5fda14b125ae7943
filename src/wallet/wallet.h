// The in-memory wallet: one object per loaded wallet file, holding its database, key managers, transaction records,
// address book, flags and version, settings taken from options, notification signals and the wallet lock. To its
// key managers it is their WalletStorage; to the node it is a receiver of chain notifications.

#ifndef ORRINDEL_WALLET_WALLET_H
#define ORRINDEL_WALLET_WALLET_H

#include <addresstype.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <key.h>
#include <logging.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <textformat.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/balance.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/log_format.h>
#include <wallet/payment_recipient.h>
#include <wallet/scan_hold.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

class Coin;
class Descriptor;
class SigningProvider;
struct FlatSigningProvider;
struct PartiallySignedTransaction;
struct SigningState;

namespace wallet {

//! What happened to the subject of a wallet signal.
enum ChangeType : int32_t {
    CT_NEW = 0,
    CT_UPDATED = 1,
    CT_DELETED = 2,
};

//! One destination of the address book: its label (none for change), purpose, marks and receive requests.
struct AddressBookEntry {
    std::optional<std::string> m_label;
    bool m_output_seen{false};
    std::optional<AddressPurpose> m_purpose;
    bool m_previously_spent{false};
    std::map<std::string, std::string> m_receive_requests;
};

//! The flags a wallet may carry: the seven of WalletFlags.
static constexpr uint64_t KNOWN_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA |
                                             WALLET_FLAG_LAST_HARDENED_XPUB_CACHED |
                                             WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET |
                                             WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER};

//! Every bit of the high half must be a known flag; unknown low bits are tolerated.
constexpr bool HasOnlyTolerableUnknownFlags(uint64_t flags)
{
    return ((flags & KNOWN_WALLET_FLAGS) >> 32) == (flags >> 32);
}

// --- Adding and syncing transactions ---------------------------------------------------------------------------------

/** The state a chain or mempool event gives the transaction it concerns: confirmed, in the mempool, or inactive
 *  (abandoned or not). Converted alternative by alternative to the record's TxState. */
using TxSyncState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

/** The record state of a sync state, fields unchanged. */
TxState ToRecordState(const TxSyncState& state);

/** May fill or change a record that AddToWallet creates (new_tx) or finds; answers whether it changed anything. */
using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;

//! The graded outcome of loading a wallet's records (0 loaded, 7 general failure, ...), defined with the loader.
enum class WalletLoadError : int32_t;

struct WalletContext;
class DescriptorScriptPubKeyMan;
struct DescriptorManagerState;
class WalletRescanReserver;
class LegacyDataSPKM;
class LegacyScriptPubKeyMan;
struct MigrationData;

//! Called once per address-book entry: destination, label ("" for change), whether it is change, purpose.
using AddressBookVisitor = std::function<void(const CTxDestination& dest, const std::string& label, bool is_change,
                                              const std::optional<AddressPurpose>& purpose)>;
//! How FindDestinationUsage reports the wallet transactions that paid the scripts: not at all, once per
//! transaction, or once per paying output.
using DestinationUsageReporter = std::variant<std::monostate, std::function<void(const CWalletTx& wtx)>,
                                              std::function<void(const CWalletTx& wtx, uint32_t output_index)>>;

// --- The kept coin records (coin_records.cpp) ----------------------------------------------------------------------

/** "-walletcheckcoins" (tests): every coin listing and balance is worked out over every record as well, and a
 *  difference from the answer over the kept coin records fails the call. */
extern bool g_wallet_check_coin_records;

// --- Wallet encryption: the clock of the iteration calibration (wallet_encryption.cpp) ---------------------------

//! A monotonic clock, as time since its epoch. The calibration of the passphrase derivation times its runs with
//! it; tests give their own.
using DerivationClock = std::function<std::chrono::nanoseconds()>;
//! The steady clock.
DerivationClock SteadyDerivationClock();
/**
 * The iteration count that makes one derivation of passphrase with the record's salt and method take about 100 ms:
 * one derivation of start_rounds, timed, gives a first estimate A; one of A rounds, timed, a second B; the result
 * is the mean of A and B (integer halving of their sum), at least 25000. Each estimate is at most 2^31 - 1, the
 * largest count the crypter derives with. Runs on the caller's thread.
 */
uint32_t CalibrateDeriveIterations(const SecureString& passphrase, const CMasterKey& record, uint32_t start_rounds,
                                   const DerivationClock& clock);

/** Called by CWallet::MoveStorageToSQLite once the new database has committed, before any file moves; an exception
 *  it throws is handled like a failure to put the new file in place. Unset in the node: tests set it to show that a
 *  late failure leaves the legacy file and the process as they were. */
extern std::function<void()> g_storage_move_committed_hook;

/**
 * Recovers from storage moves (CWallet::MoveStorageToSQLite) that ended with the process, found as hidden
 * ".migrating-*" directories in `dir`: a legacy file still waiting there goes back into its place (taking it back
 * from the move's copy of its records, which nothing can have used yet), with a log line. A file of the earlier
 * layout, "<staging>/legacy.dat", goes back as "wallet.dat" of a wallet's directory, or as "recovered-<n>.dat" with a
 * warning when `dir` is the wallet directory. Anything else found in the place is left alone, with a warning, and
 * a directory goes only once nothing in it is a wallet file.
 */
void RecoverInterruptedStorageMoves(const fs::path& dir);
/** The same in the wallet directory and in each of its subdirectories, where the wallets of start-up live. */
void RecoverInterruptedStorageMovesInWalletDirectory(const fs::path& wallet_dir);

/**
 * One loaded wallet. Shared through shared pointers; the last release destroys it, by which time no slot may be
 * connected to NotifyUnload. Members marked guarded are used only with m_wallet_mutex held.
 *
 * Lock order: m_relock_mutex, then m_wallet_mutex (recursive), then a key manager's own lock, then one of the
 * leaf locks: the key-store lock m_key_store_mutex (the master keys), m_cached_script_managers_mutex or the rescan
 * reservation's m_scan_reservation_mutex. A leaf lock is taken last, and nothing that calls a key manager or takes
 * another lock runs while it is held, so a manager may reach RunWithMasterKey, IsKeyStoreLocked or OnKeysToppedUp
 * holding its own lock whether or not its caller holds the wallet lock. OnKeysToppedUp only tries the wallet lock,
 * never waits for it.
 */
class CWallet final : public WalletStorage, public interfaces::Chain::Notifications
{
private:
    mutable std::mutex m_key_store_mutex; //!< the key-store lock; see the class comment

    CKeyingMaterial m_unlocked_master_key; //!< empty while locked. Guarded by m_key_store_mutex
    /** Wallet lock held. Wipes the master key in memory and every manager's cached secrets: the lock itself, without
     *  the relock lock and without a signal. */
    void WipeUnlockedSecrets();

public:
    //! Orders the taking and the release of the rescan reservation against an abort request, so that an abort
    //! answered as accepted always reaches the scan of the reservation it was answered for. A leaf lock.
    std::mutex m_scan_reservation_mutex;
    //! Set by an abort request while the wallet is reserved for a rescan; cleared when a reservation is taken.
    std::atomic<bool> m_abort_rescan{false};
    std::atomic<bool> m_scanning{false};
    std::atomic<bool> m_scanning_with_passphrase{false};
    std::atomic<std::chrono::steady_clock::time_point> m_scan_start_time{std::chrono::steady_clock::time_point{}};
    std::atomic<double> m_scan_progress{0};

private:
    int32_t m_wallet_version{FEATURE_BASE_VERSION}; //!< guarded

public:
    //! Next resubmission of unconfirmed transactions.
    NodeClock::time_point m_next_resend_time;
    //! Submit new transactions to the node and resubmit them ("-walletbroadcast").
    bool m_broadcast_transactions{false};
    //! Seconds: local time of the last tip update.
    std::atomic<int64_t> m_best_block_time{0};
    //! Set once the wallet has started: the first tip update after which the node has caught up resubmits the
    //! unconfirmed records with relay (see ResubmitOnceCaughtUp).
    std::atomic<bool> m_resubmit_when_caught_up{false};
    //! Set when the wallet started before the node's start-up activation had ended: its submission then may have
    //! met a tip without the blocks its transactions build on, so it submits again once the activation ends.
    std::atomic<bool> m_submit_after_activation{false};
    //! Set once the wallet has started: the first check that finds the node out of the initial download with a peer
    //! taking announcements relays the unconfirmed records, with no tip update needed (see ContinueStartUp).
    std::atomic<bool> m_relay_after_start{false};
    //! The records submitted again at each new tip and at the end of each invalidation (ResubmitAtTip): those this
    //! wallet made that await the node (AwaitsResubmission), whatever kept them out (a refusal for any reason, a
    //! block that left the chain, an expiry or eviction from the mempool). Kept from the records' own changes
    //! (m_resubmit_touched), never by a walk of every record. Memory only. Guarded
    std::set<Txid> m_resubmit_at_tip;
    //! The records whose state changed since m_resubmit_at_tip was last brought up to date, or that the node
    //! refused: each is looked at again once. Kept while broadcasting is on only. Memory only. Guarded
    mutable std::unordered_set<Txid, SaltedIdHasher<Txid>> m_resubmit_touched;
    //! The refusal texts logged per record of m_resubmit_at_tip: each is logged once while the record waits.
    //! Memory only. Guarded
    std::map<Txid, std::set<std::string>> m_resubmit_logged;
    //! Seconds: earliest time of any key or transaction; the largest value while there is none.
    std::atomic<int64_t> m_wallet_birth_time{std::numeric_limits<int64_t>::max()};
    //! Which wallet transactions spend which outpoints. Guarded
    std::unordered_multimap<COutPoint, Txid, OutPointSipHasher> m_tx_spends;
    //! The records the load made inactive because the block their stored state names was off the node's chain at
    //! that moment, with that stored state: the chain the wallet attaches to may hold the block again. Filled by
    //! InsertLoadedTx, used and emptied when the wallet attaches to the chain. Guarded
    std::vector<std::pair<Txid, TxState>> m_states_off_chain_at_load;
    //! The blocks whose stored records the wallet's attach found off the node's chain, as a rebuild's start or a
    //! load during one finds them: the block handler scans them in full whatever the wallet's birth time, so that
    //! those records get their block's state back when the node connects it. Filled when the wallet attaches to
    //! the chain, emptied block by block. Guarded
    std::set<uint256> m_record_blocks_off_chain;

private:
    std::atomic<uint64_t> m_wallet_flags{0};
    interfaces::Chain* m_chain;              //!< not owned; may be null
    const std::string m_wallet_name;         //!< empty for the default wallet
    std::unique_ptr<WalletDatabase> m_database;
    uint256 m_last_block_processed_hash{};   //!< guarded
    int32_t m_last_block_processed_height{-1}; //!< -1 until attached to a chain. Guarded
    //! How far the stored best block may go while a scan has blocks left to read (scan_hold.h). Guarded
    ScanHold m_scan_hold;

    /** Takes the wallet lock. The word once stored; resets every record's cached amounts (and with them the kept
     *  coin records) when a flag that those amounts depend on changed. */
    void StoreWalletFlagsInMemory(uint64_t flags);

public:
    //! While following a snapshot chain: the height up to which background validation attached blocks; -1
    //! otherwise. Guarded
    int32_t m_background_validated_height{-1};

    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers; //!< active receive managers; not owning
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers; //!< active change managers; not owning
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers; //!< every manager, by id
    //! A leaf lock like the key-store lock: managers report new scripts while holding their own lock.
    mutable std::mutex m_cached_script_managers_mutex;
    //! Which managers know an output script. Guarded by m_cached_script_managers_mutex
    std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, BytesSipHasher> m_cached_script_managers;
    //! New scripts of top-ups reported while another thread held the wallet lock, whose records' amount caches the
    //! next amount query resets. Guarded by m_cached_script_managers_mutex
    mutable std::set<CScript> m_scripts_awaiting_cache_reset;
    //! m_scripts_awaiting_cache_reset is not empty; read without any lock.
    mutable std::atomic<bool> m_cache_reset_awaited{false};
    //! Every output script the address walks met, each under a small id: the records keep their outputs' ids, so a
    //! walk reads neither their scripts nor a hash of them and asks about each distinct script once. Ids are never
    //! reused; m_output_scripts_by_id points at the keys. Guarded by m_wallet_mutex
    mutable std::unordered_map<CScript, uint32_t, BytesSipHasher> m_output_script_ids;
    mutable std::vector<const CScript*> m_output_scripts_by_id;
    //! Every output script of the records, by a salted hash of its bytes, to the ids of the records paying it: a
    //! change that concerns some scripts (a top-up, a first label, a spent destination) reaches those records alone.
    //! Two scripts of one hash only name more records, whose outputs the users compare. Guarded by m_wallet_mutex
    std::unordered_multimap<uint64_t, Txid> m_records_by_script;
    BytesSipHasher m_script_index_hasher;
    /** The records that may add to a coin listing or a balance (see RecordMayAddCoins), in txid order, current with
     *  every event: each event names the records it changes in m_coin_records_touched, and the next use looks at
     *  those again. Built from every record at first use and again when the answers about owned scripts may have
     *  changed (m_script_facts_generation moved on) or a reset reached every record. Each id keeps its record's
     *  address, so that a walk reads the records without a search of mapWallet per record: every removal from
     *  mapWallet names the record first (NoteRecordChanged), and the next use drops it. Memory only. Guarded by
     *  m_wallet_mutex */
    mutable std::map<Txid, const CWalletTx*> m_coin_records;
    mutable std::vector<Txid> m_coin_records_touched;
    //! The confirmed coinbases among m_coin_records that were immature when last looked at: maturing changes their
    //! standing with no event.
    mutable std::set<Txid> m_coin_records_immature;
    mutable bool m_coin_records_built{false};
    mutable uint64_t m_coin_records_generation{0};
    //! Moves on with every NoteRecordChanged and ForgetCoinRecords, built or not. Guarded by m_wallet_mutex
    mutable uint64_t m_record_changes{0};
    //! What a balance follows from besides the records' own changes, and those as m_record_changes counts them.
    struct BalanceStamp {
        uint64_t record_changes;
        uint64_t script_facts_generation;
        uint64_t wallet_flags;
        bool spend_zero_conf_change;
        uint256 last_block;
        bool operator==(const BalanceStamp&) const = default;
    };
    //! The last balances worked out over the kept coin records, one per query, with the stamp they followed from.
    struct KeptBalance {
        BalanceStamp stamp;
        int32_t min_depth;
        bool avoid_reuse;
        WalletBalance balance;
    };
    mutable std::vector<KeptBalance> m_kept_balances;
    //! Moves on whenever the ownership or change status of any record's outputs may have changed (a manager was
    //! registered, reported new scripts or had its descriptor updated, a label came or went, migration retired the
    //! legacy manager): the records' interface views built under an older value are rebuilt. Encryption and locking
    //! change none of these. Read and advanced without the wallet lock (managers report scripts under their own).
    std::atomic<uint64_t> m_record_view_generation{0};
    //! What the coin listing keeps of each output's script (CWalletTx::m_coin_facts) is stale once either moves on.
    //! m_script_facts_generation: any owned script's answers may have changed (a manager was registered, a known
    //! script gained a manager, a descriptor was updated, migration retired the legacy manager).
    //! m_new_scripts_generation: scripts new to the wallet became owned, which changes only outputs that were not
    //! ours: a top-up of the key pool leaves what is known of the owned outputs standing. Read and advanced like
    //! m_record_view_generation.
    std::atomic<uint64_t> m_script_facts_generation{0};
    std::atomic<uint64_t> m_new_scripts_generation{0};

    //! The main wallet lock.
    mutable std::recursive_mutex m_wallet_mutex;

private:
    std::map<uint32_t, CMasterKey> m_master_keys; //!< the "mkey" records. Guarded by m_key_store_mutex

public:
    uint32_t m_master_key_max_id{0}; //!< guarded
    std::unordered_map<Txid, CWalletTx, SaltedIdHasher<Txid>> mapWallet; //!< guarded
    TxOrderedItems m_tx_ordered;     //!< guarded
    int64_t m_order_pos_next{0};     //!< guarded
    std::map<CTxDestination, AddressBookEntry> m_address_book; //!< guarded
    std::set<COutPoint> m_locked_outputs; //!< guarded
    std::unique_ptr<interfaces::Handler> m_chain_handler; //!< destroying it unregisters from the chain
    int64_t m_relock_time{0};        //!< seconds; 0 when no relock is pending
    std::mutex m_unlock_mutex;       //!< serialises unlock requests; before m_wallet_mutex
    std::recursive_mutex m_relock_mutex; //!< held while the wallet must stay unlocked; before m_wallet_mutex

    CFeeRate m_pay_tx_fee{0};                    //!< "-paytxfee"
    unsigned int m_confirm_target{144};          //!< "-txconfirmtarget"
    bool m_spend_zero_conf_change{true};         //!< "-spendzeroconfchange"
    bool m_signal_rbf{true};                     //!< "-walletrbf"
    bool m_allow_fallback_fee{true};             //!< false when "-fallbackfee" is 0
    CFeeRate m_min_fee{0};                       //!< "-mintxfee"
    CFeeRate m_fallback_fee{84};                 //!< "-fallbackfee"
    CFeeRate m_discard_rate{10000};              //!< "-discardfee"
    CFeeRate m_consolidate_feerate{10000};       //!< "-consolidatefeerate"
    CAmount m_max_aps_fee{0};                    //!< "-maxapsfee"
    OutputType m_default_address_type{OutputType::MLDSA87}; //!< "-addresstype"
    std::optional<OutputType> m_default_change_type;         //!< "-changetype"; none when not given
    CAmount m_default_max_tx_fee{10000000};      //!< "-maxtxfee"
    int64_t m_keypool_size{1000};                //!< "-keypool"
    std::vector<std::string> m_walletnotify_commands; //!< every "-walletnotify", in order

    //! The wallet is about to be unloaded.
    boost::signals2::signal<void()> NotifyUnload;
    //! An address-book entry was set or erased.
    boost::signals2::signal<void(const CTxDestination& address, const std::string& label, bool is_mine,
                                 AddressPurpose purpose, ChangeType status)>
        NotifyAddressBookEntryChanged;
    //! A wallet transaction was added or updated; emitted with the wallet lock held.
    boost::signals2::signal<void(const Txid& txid, ChangeType status)> NotifyWalletTxChanged;
    //! Progress of a rescan.
    boost::signals2::signal<void(const std::string& title, int progress)> NotifyScanProgress;
    //! Forwarded from the key managers' WatchOnlyStatusChanged.
    boost::signals2::signal<void(bool has_watch_only)> NotifyWatchOnlyChanged;
    //! Forwarded from the key managers' AddressSupplyChanged.
    boost::signals2::signal<void()> NotifyAddressAvailabilityChanged;
    //! Encryption or lock state changed.
    boost::signals2::signal<void(CWallet* wallet)> NotifyWalletStatusChanged;

    /** Takes the chain (may be null), the name and the opened database; touches neither and registers nothing. */
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    /** Asserts that no slot is connected to NotifyUnload. */
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // --- The storage face of the key managers ---------------------------------------------------------------
    std::string DisplayLabel() const override;
    WalletDatabase& GetWalletDatabase() const override;
    bool IsWalletFlagSet(uint64_t flag) const override;
    void ClearBlankFlag(WalletBatch& batch) override;
    bool CanSupportFeature(WalletFeature feature) const override;
    void RaiseMinVersion(WalletFeature feature, WalletBatch* batch) override;
    /** Runs cb with the in-memory master key under the key-store lock only; cb must not call into the wallet. */
    bool RunWithMasterKey(const std::function<bool(const CKeyingMaterial&)>& cb) const override;
    bool HasMasterKeys() const override;
    bool IsKeyStoreLocked() const override;
    void OnKeysToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* manager) override;
    /** A stored "mkey" record: the wallet is encrypted from now on and stays locked until unlocked. False, changing
     *  nothing, when a master key of that id is held already. */
    bool LoadMasterKey(uint32_t id, const CMasterKey& master_key);

    // --- The notification face ---------------------------------------------------------------------------------
    /** Stores the current time in seconds in m_best_block_time, then ResubmitAtTip and ResubmitOnceCaughtUp. */
    void tipUpdated() override;
    /** ResubmitAtTip: what the disconnected blocks' records and the mempool's changes left unsent goes in now, not
     *  at the next block. */
    void blocksInvalidated() override;

    // --- The object itself ---------------------------------------------------------------------------------------
    const std::string& GetName() const { return m_wallet_name; }
    bool HaveChain() const { return m_chain != nullptr; }
    /** The chain interface; asserts there is one. */
    interfaces::Chain& chain() const;

    /** Wallet lock held. Asserts the wallet was attached to a chain. */
    int32_t GetLastBlockHeight() const;
    /** Wallet lock held. */
    uint256 GetLastBlockHash() const;
    /** Wallet lock held. Moves the last processed block. */
    void SetLastBlockProcessed(int32_t height, const uint256& hash);

    /** Lowers the birth time to time (seconds) when that is earlier; never raises it. */
    void MaybeUpdateBirthTime(int64_t time);

    /** Wallet lock held. Writes the best-block records with the chain's locator of the last processed block, and
     *  drops a scan hold's record the file may hold; nothing when no block was processed or the chain knows no
     *  locator for it, or while the scan hold keeps the best block lower (a hold the block handler follows moves
     *  up to that block instead, its record kept). A failed write is not reported. */
    void PersistBestBlock();

    // --- The scan hold (scan_hold.h): every scan's, the load's catch-up included, through these ----------------
    /** For a scan from start_time (RescanFromTime): holds the stored best block below the first block it reads, in
     *  memory, and no later best block is stored until the scan has ended (EndScanHold). Nothing when the start
     *  lies after every block. The reserver must hold the reservation. */
    void HoldBestBlockForScanFrom(int64_t start_time, const WalletRescanReserver& reserver);
    /** The same for a scan whose first block is at height on the processed chain (rescanblockchain's). */
    void HoldBestBlockForScanAt(int32_t height, const WalletRescanReserver& reserver);
    /** Writes the hold into the file with the batch, before the first record the scan is for: inside the batch's
     *  transaction it counts as written once that commits. True without a hold or once written; false when the
     *  write failed, and the scan's records must then not be written either: a kill would leave them unscanned. */
    bool StoreScanHold(WalletBatch& batch);
    /** Ends the hold of a scan. Without cut_height: the scan read to the end (or the user stopped it, or nothing
     *  was scanned), the hold ends and the last processed block is stored. With it: the scan stopped before its
     *  end, and its records lack the block at cut_height (on the chain of cut_block, the last processed block's when
     *  null): the stored best block stays below it for the rest of the run, so that the next load scans from there;
     *  a hold the file holds at or below it already is kept as it is. */
    void EndScanHold(std::optional<int32_t> cut_height = std::nullopt, const uint256& cut_block = {});
    /** Asks the scan holding the rescan reservation to stop at its next block (or before its first); true for the
     *  first request made while the reservation is held, false without a reservation or when asked already. */
    bool RequestRescanAbort();

    /** Logs "<label> <message>" at info level, uncategorised, rate-limited per call site of this function. */
    template <typename... Args>
    void WalletLogPrintf(WalletLogFormat<sizeof...(Args)> fmt, const Args&... args) const
    {
        VNLog::detail::LogChecked(std::source_location{fmt.location}, VNLog::ALL, VNLog::Level::Info,
                                  /*should_ratelimit=*/true, "%s %s", DisplayLabel(),
                                  textformat::format(fmt.pattern, args...));
    }

    // --- Flags and versions -----------------------------------------------------------------------------------------
    /** ORs the bits in and writes the word through batch; throws WalletWriteError
     *  "SetWalletFlagWithDB: writing wallet flags failed" when the write fails, the word in memory unchanged. */
    void SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags);
    /** The same through a batch of its own. */
    void SetWalletFlag(uint64_t flags);
    /** Clears the bits and writes the word; throws WalletWriteError "UnsetWalletFlagWithDB: writing wallet flags
     *  failed", the word in memory unchanged. */
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag);
    void UnsetWalletFlag(uint64_t flag);
    /** For a wallet being created: writes the word, then sets it. Asserts the word is still 0 and holds no unknown
     *  high bit; throws "InitWalletFlags: writing wallet flags failed", leaving the word 0. */
    void InitWalletFlags(uint64_t flags);
    /** The stored word of a wallet being loaded; false, changing nothing, when it carries an unknown high bit. */
    bool LoadWalletFlags(uint64_t flags);
    uint64_t GetWalletFlags() const { return m_wallet_flags; }

    int32_t GetVersion() const;
    /** Raises the version towards version (0: the latest) and lets each active manager upgrade; false with error
     *  for a downgrade, a split key pool without pre-split support, or a manager's refusal. */
    bool UpgradeToVersion(int32_t version, bilingual_str& error);

    // --- Transaction records ------------------------------------------------------------------------------------
    /** Wallet lock held. The record of the transaction, or null. */
    const CWalletTx* GetWalletTx(const Txid& txid) const;
    /** Wallet lock held. Resets the amount caches of every record whose outputs tx spends. */
    void ResetInputCaches(const CTransaction& tx);
    /** Wallet lock held. Confirmed: blocks from its block to the last processed one, counted inclusively;
     *  block-conflicted: the same, negated; otherwise 0. */
    int TxDepthInMainChain(const CWalletTx& wtx) const;
    /** Wallet lock held. Blocks a coinbase still needs before it can be spent; 0 for other transactions. */
    int TxBlocksUntilMature(const CWalletTx& wtx) const;
    bool IsImmatureCoinbaseTx(const CWalletTx& wtx) const { return TxBlocksUntilMature(wtx) > 0; }
    /** Wallet lock held. Confirmed above the height background validation reached on a snapshot chain. */
    bool IsConfirmationAssumed(const CWalletTx& wtx) const;

    // --- Spends index and conflicts (tx_spends.cpp) --------------------------------------------------------------
    // Wallet lock held by the caller. m_tx_spends holds one entry per input of every record but a coinbase.

    //! The spends index type, for ranges of entries of one outpoint.
    using TxSpends = std::unordered_multimap<COutPoint, Txid, OutPointSipHasher>;
    //! Fills or checks a record being loaded: (record, whether it was just inserted) -> accepted.
    using LoadedTxFill = std::function<bool(CWalletTx& wtx, bool is_new)>;
    /** What InsertLoadedTx carries from one record of a scan to the next. */
    struct LoadedTxScan {
        TxOrderedEntries pending_order; //!< the order entries of the fresh records, for IndexPendingOrder
        //! Some record of the wallet is or was block-conflicted. Until one is, no parent can pass a block conflict
        //! on, and the parent lookups (one per input, each a likely cache miss in a large map) are skipped.
        bool any_block_conflicted{false};
    };

    /** Indexes every input of the record (nothing for a coinbase), releasing the locks of the outputs it spends
     *  through batch, or a batch of its own when batch is null. */
    void IndexTxSpends(const CWalletTx& wtx, WalletBatch* batch);
    /** Erases the record's own entries from the spends index; other spenders of the same outputs keep theirs. */
    void UnindexTxSpends(const CWalletTx& wtx);
    /** Records that txid spends outpoint, unlocks the outpoint (its "lockedutxo" record erased through batch, or a
     *  batch opened only when the outpoint is locked) and shares the oldest spender's annotations. */
    void IndexSpend(const COutPoint& outpoint, const Txid& txid, WalletBatch* batch);
    /** Copies mapValue, vOrderForm, the smart time and the from-me flag of the spender with the smallest order
     *  position to every spender of the range that differs from it only in signatures. Memory only. Throws
     *  std::out_of_range for a spender that is not in mapWallet. */
    void SyncSpendMetadata(std::pair<TxSpends::iterator, TxSpends::iterator> range);
    /** Some wallet transaction spends the outpoint in earnest: not abandoned, not block-conflicted and without
     *  mempool conflicts. */
    bool IsOutputSpent(const COutPoint& outpoint) const;
    /** A wallet transaction other than skip_id that a block of the active chain holds and that spends the outpoint,
     *  or null. */
    const CWalletTx* ConfirmedSpenderOf(const COutPoint& outpoint, const Txid* skip_id = nullptr) const;
    /** Some wallet transaction that the wallet counts as in the mempool spends the outpoint. */
    bool IsOutputSpentInMempool(const COutPoint& outpoint) const;
    /** A record not in a block, one of whose inputs a block of the active chain spends elsewhere, is conflicted by
     *  that block (with its descendants), whichever of the two the wallet learnt of first. */
    void MarkConflictedByConfirmedSpender(const CWalletTx& wtx);
    /** MarkConflictedByConfirmedSpender for every record: a file may hold records stored unconfirmed before the
     *  block spending one of their inputs was known, or by a build that did not conflict them. */
    void MarkConflictedByConfirmedSpenders();
    /** Some output of tx is spent in the sense of IsOutputSpent. */
    bool IsAnyOutputSpent(const CTransaction& tx) const;
    /** Every spender of each input of the record that more than one wallet transaction spends, the record itself
     *  included; empty for an id that is not in mapWallet. */
    std::set<Txid> CollectConflicts(const Txid& txid) const;
    /** The wallet transactions that double-spend an input of the record, without the record itself. */
    std::set<Txid> CollectTxConflicts(const CWalletTx& wtx) const;
    /** Loading: the record under txid (an empty inactive one is inserted when there is none) is handed to fill;
     *  when fill accepts it, its block state is refreshed from the chain, it joins the order and spends indexes,
     *  inherits a parent's block conflict and lowers the birth time. Returns fill's answer; a refused fresh record
     *  stays in mapWallet as fill left it. Exceptions pass through; one thrown after fill leaves a fresh record in
     *  neither index, for the caller to erase. With a scan, an accepted fresh record's order entry goes to its
     *  pending entries instead, for IndexPendingOrder to add once the load has them all. */
    bool InsertLoadedTx(const Txid& txid, const LoadedTxFill& fill, LoadedTxScan* scan = nullptr);
    /** The state of a scan that loads records into the wallet as it is now. */
    LoadedTxScan BeginLoadedTxScan() const;
    /** Adds the entries InsertLoadedTx collected to m_tx_ordered and empties pending: the result is that of adding
     *  each as it came, records of one position in the order they came, after those already indexed. */
    void IndexPendingOrder(TxOrderedEntries& pending);

    // --- Abandoning, conflicting and replacing (tx_state_updates.cpp) ----------------------------------------------

    //! A state rule applied to one record by the descendant walk.
    using TxUpdateRule = std::function<TxStateUpdate(CWalletTx& wtx)>;

    /** Wallet lock held. Applies rule to the record of txid, then to the wallet transactions spending the outputs
     *  of each record it changed, smallest id first, each record once. Changed records get their caches reset and
     *  are written through batch when one is given; NOTIFY_CHANGED answers are announced. */
    void UpdateTxStateWithDescendants(WalletBatch* batch, const Txid& txid, const TxUpdateRule& rule);
    /** The same, writing through a batch of its own. */
    void UpdateTxStateWithDescendants(const Txid& txid, const TxUpdateRule& rule);
    /** Wallet lock held. Gives up a transaction that is neither in a block (confirmed or conflicted) nor in the
     *  mempool, with every descendant not shielded by a block conflict or an earlier abandonment; false, changing
     *  nothing, otherwise. */
    bool AbandonTransaction(CWalletTx& wtx);
    /** Takes the wallet lock. The id must be a record (asserted). */
    bool AbandonTransactionById(const Txid& txid);
    /** Takes the wallet lock. A transaction of the block at block_height (at or below the last processed block)
     *  conflicts with txid: the record and its descendants become block-conflicted where that is deeper than their
     *  present depth. Written, not announced. */
    void MarkConflicted(const uint256& block_hash, int32_t block_height, const Txid& txid);
    /** Takes the wallet lock. Annotates the record of original (asserted present, and replaced only once) with
     *  "replaced_by_txid", follows the node's mempool for its state, writes and announces it; false when the write
     *  failed (the annotation stays). */
    bool MarkReplaced(const Txid& original, const Txid& replacement);

    // --- Locked outputs and transaction removal (locked_outputs.cpp) ----------------------------------------------
    // Wallet lock held by the caller.

    /** Locks the output against coin selection; with a batch first writes its "lockedutxo" record (again when it
     *  was locked already) and locks only when the write succeeded, answering it; else true. Inside the batch's
     *  database transaction the set changes only when that transaction commits. */
    bool LockOutput(const COutPoint& output, WalletBatch* batch);
    /** Unlocks the output; with a batch and when it was locked, first erases its record and unlocks only when that
     *  succeeded, answering it; else true. Inside a transaction, as LockOutput. */
    bool UnlockOutput(const COutPoint& output, WalletBatch* batch);
    /** Erases the record of every locked output and unlocks those whose erase succeeded; true when all did. */
    bool UnlockAllOutputs();
    bool IsOutputLocked(const COutPoint& output) const;
    /** Appends every locked output in set order (id bytes, then index); outputs is not cleared. */
    void CollectLockedOutputs(std::vector<COutPoint>& outputs) const;
    /** Removes the records in one database transaction of a batch of its own: all of them or none. */
    util::Result<void> RemoveTxs(std::vector<Txid> txids);
    /** Erases the records through batch, which must be inside a database transaction; memory, the spends index
     *  and the listeners learn of the removal only when that transaction commits. */
    util::Result<void> RemoveTxs(WalletBatch& batch, std::vector<Txid> txids);

    // --- Transaction record upkeep (tx_records.cpp) ----------------------------------------------------------------

    /** Wallet lock held. The next order position; the advanced counter is written through batch, or a batch of its
     *  own when batch is null (a failed write is not reported). */
    int64_t NextOrderPosition(WalletBatch* batch);
    /** Takes the wallet lock. Loading: gives every record without a position one by received time and shifts the
     *  others so that positions stay unique; writes what changed. GENERAL_FAILURE when a record write fails. */
    WalletLoadError ReorderTransactions();
    /** Takes the wallet lock. Resets the amount caches of every record. */
    void ResetAllCachedAmounts();
    /** Wallet lock held. Scripts became the wallet's (a key-pool top-up): resets the amount caches of every record
     *  with an output paying one of them (its credit left that output out) and of every record spending such an
     *  output (its debit did). */
    void ResetCachesForNewScripts(const std::set<CScript>& scripts) const;
    /** Wallet lock held. Applies the resets of top-ups reported while another thread held the wallet lock; one
     *  atomic read when there are none. Every read of a record's amount cache calls it first. */
    void ApplyDeferredCacheResets() const;
    /** Takes the wallet lock. An address label came, went or changed: which outputs are change may differ, so every
     *  record's change amount and interface view are stale. */
    void OnAddressLabelsChanged();
    /** Takes the wallet lock. The record exists, is not abandoned, is in no block and not in the mempool. */
    bool CanAbandonTransaction(const uint256& txid) const;
    /** Wallet lock held. The same for the records paying the destination's script alone: its first label, or the
     *  loss of its last. */
    void OnAddressLabelsChanged(const CTxDestination& dest);

    // --- The script index and the kept coin records (coin_records.cpp) -------------------------------------------
    // Wallet lock held by the caller.

    /** Adds the record's output scripts to the script index (once per record and script). A record new to the map
     *  is in no entry yet, so only its own outputs are compared: a script paid by many records (a reused address)
     *  costs nothing more per record. */
    void IndexRecordScripts(const CWalletTx& wtx, bool new_record);
    /** Takes the record's entries out of the script index. */
    void UnindexRecordScripts(const CWalletTx& wtx);
    /** visit(record, output index) for each output of a record paying one of the scripts, each output once. */
    void ForEachOutputPaying(const std::set<CScript>& scripts,
                             const std::function<void(const CWalletTx& wtx, uint32_t index)>& visit) const;
    /** Resets the record's amount caches and has the kept coin records look at it again. */
    void ResetRecordCaches(const CWalletTx& wtx) const;
    /** Something the record's standing in the kept coin records follows from may have changed: its state, its
     *  outputs' ownership or whether a spender spends them in earnest. Cheap: the next use looks. */
    void NoteRecordChanged(const Txid& txid) const;
    /** The kept coin records are rebuilt from every record at their next use. */
    void ForgetCoinRecords() const;
    /** Takes the wallet lock. The last processed block went back (a disconnection): every confirmed coinbase record
     *  that is immature again and not held as immature is looked at again, with its caches reset. */
    void NoteCoinbasesImmatureAgain() const;
    /** The record may add to a coin listing or a balance: it is confirmed or in the mempool, and some output that
     *  is not ISMINE_NO is not spent (IsOutputSpent); or it is a confirmed coinbase not yet mature. */
    bool RecordMayAddCoins(const CWalletTx& wtx) const;
    /** The records that may add to a coin listing or a balance, in the coin order (ascending txid), brought current
     *  first. A legacy wallet, whose ownership follows its key store without events, gets every record. */
    std::vector<const CWalletTx*> CoinRecordsInOrder() const;
    /** Every record in the coin order: what the kept records are checked against. */
    std::vector<const CWalletTx*> AllRecordsInCoinOrder() const;
    /** The balances last worked out for the query, while nothing they follow from has changed since: no record
     *  was noted (NoteRecordChanged), the answers about owned scripts, the wallet's flags and its trust of its own
     *  unconfirmed change are the same and the last processed block is the same. Deferred cache resets are applied
     *  first. None for a legacy wallet. */
    std::optional<WalletBalance> FindKeptBalance(int32_t min_depth, bool avoid_reuse) const;
    /** Keeps the balances just worked out over the kept coin records for the query. */
    void KeepBalance(int32_t min_depth, bool avoid_reuse, const WalletBalance& balance) const;
    /** What a balance worked out now follows from. */
    BalanceStamp CurrentBalanceStamp() const;

    // --- Address book (addressbook.cpp) ---------------------------------------------------------------------------
    //! Which entries ListAddrBookAddresses passes.
    struct AddrBookFilter {
        std::optional<std::string> m_label; //!< only entries with exactly this label
        bool m_skip_change{true};           //!< change entries (no label) do not pass
    };

    //! The answer to a label that could not be written; memory then holds the entry as it was.
    static constexpr const char* ADDRESS_BOOK_WRITE_ERROR{"Error: could not write the address book entry"};

    /** Sets the label (and the purpose when given) and writes "purpose", then "name", through a batch of its own;
     *  false when a write fails (memory keeps the change). Signals after the wallet lock of the call is released. */
    bool StoreAddressBookEntry(const CTxDestination& dest, const std::string& label,
                               const std::optional<AddressPurpose>& purpose);
    bool StoreAddressBookEntryWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                                     const std::optional<AddressPurpose>& purpose);
    /** Takes the wallet lock. StoreAddressBookEntry with both records in one database transaction (process_desc
     *  names it in the debug log): false when a write or the commit fails, and then the entry in memory and the
     *  records are as before, and listeners told of the new label hear it taken back. */
    bool StoreAddressBookEntryInTxn(const CTxDestination& dest, const std::string& label,
                                    const std::optional<AddressPurpose>& purpose, std::string_view process_desc);
    /** Erases the entry's records in one database transaction; memory and listeners learn of the removal only once
     *  it committed. False, changing nothing, for a destination the wallet owns or when a step fails. */
    bool DelAddressBook(const CTxDestination& dest);
    /** Erases the records through the caller's batch and removes the entry from memory at once: a caller inside its
     *  own transaction reads the table before it commits. */
    bool DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest);
    /** DelAddressBook for a destination of the wallet's own that a failed command labelled and hands back unused:
     *  the entry goes, so that the destination is again as it was before it was reserved. */
    bool DelUnusedOwnAddressBookEntry(const CTxDestination& dest);
    /** Wallet lock held. Every entry in destination order. */
    void VisitAddressBook(const AddressBookVisitor& visitor) const;
    /** Wallet lock held. The labels of non-change entries; with a purpose, only of entries stored with it. */
    std::set<std::string> ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const;
    /** Wallet lock held. Without a filter: every non-change destination. */
    std::vector<CTxDestination> ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const;
    /** Wallet lock held. The texts of every receive request, entry by entry, in id order. */
    std::vector<std::string> ListReceiveRequests() const;
    /** Wallet lock held. The entry, or null when there is none or it is change and change is not allowed. */
    const AddressBookEntry* LookupAddressBookEntry(const CTxDestination& dest, bool allow_change = false) const;
    /** Wallet lock held. */
    bool IsDestinationSpentFrom(const CTxDestination& dest) const;
    /** Wallet lock held. Coins were already spent from the script's destination (the avoid-reuse test). */
    bool IsReusedScript(const CScript& script) const;
    /** Wallet lock held. Some script of the set has a destination seen paid by a wallet output; with a reporter,
     *  true only when the reporter was called for some output paying any script of the set. */
    bool FindDestinationUsage(const std::set<CScript>& scripts, const DestinationUsageReporter& reporter) const;

    // --- Destination used marks and receive requests (addressbook.cpp) -------------------------------------------
    /** Wallet lock held. Loading: a "used" record. */
    void LoadUsedFlag(const CTxDestination& dest);
    /** Wallet lock held. Loading: a receive request record. */
    void LoadReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request);
    /** Wallet lock held. Sets or clears the mark (clearing creates no entry), then writes or erases the record;
     *  false for no destination or a failed write (the memory change stays). */
    bool SetUsedFlagWithDB(WalletBatch& batch, const CTxDestination& dest, bool used);
    /** Wallet lock held. Writes the request; memory changes only when the write succeeded. */
    bool SetReceiveRequestWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                 const std::string& request);
    /** Wallet lock held. Erases the request; memory changes only when the erase succeeded. */
    bool EraseReceiveRequestWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& id);

    // --- Key-manager registry (spkm_registry.cpp) ----------------------------------------------------------------
    // Wallet lock held by the caller unless the comment says otherwise.

    /** Owns the manager under the id and lowers the birth time to its first key. An id registered already is
     *  refused with a log line: false, the registry unchanged, the refused manager destroyed and gone from the script
     *  cache (the one registered stays, with every pointer the active maps and caches hold to it). */
    [[nodiscard]] bool RegisterScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> manager);
    /** Records the manager as knowing each script. Takes only the script-cache leaf lock. */
    void CacheNewScripts(const std::set<CScript>& scripts, ScriptPubKeyMan* manager);
    /** Drops the manager from every entry of the script cache. Takes only the script-cache leaf lock. */
    void ForgetCachedScripts(const ScriptPubKeyMan& manager);
    /** Loading: a manager for a stored descriptor, registered under the id; null when the id is registered already. */
    DescriptorScriptPubKeyMan* LoadDescriptorKeyManager(const uint256& id, const WalletDescriptor& descriptor);

    /** For a legacy wallet without managers: one legacy manager (read-only data for a "bdb_ro" file) registered and
     *  active for receive and change of every legacy output type. */
    void SetupLegacyKeyManager();
    LegacyScriptPubKeyMan* EnsureLegacyScriptPubKeyMan();
    /** The legacy store the legacy record readers fill, set up on first use. */
    LegacyDataSPKM* LegacyDataSPKMForLoading();

    /** Loading: makes the registered manager the active one of the type and branch; throws std::out_of_range for an
     *  id not registered. Descriptor wallets only (asserted). */
    void LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    /** Writes the active-manager record, then activates; throws std::runtime_error when the write fails. */
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal);
    void StoreActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    /** Erases the record and the active entry when the active manager of the type and branch has the id; signals
     *  availability in every case. Throws std::runtime_error when the erase fails (the entry stays). */
    void DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    /** DeactivateScriptPubKeyMan through the caller's batch (and its transaction, if any). */
    void DeactivateScriptPubKeyManWithDB(WalletBatch& batch, const uint256& id, OutputType type, bool internal);

    /** A new manager of the default descriptor of the type from the master key, registered and activated through
     *  the batch. Throws std::runtime_error on a locked wallet or when its keys cannot be encrypted. */
    DescriptorScriptPubKeyMan* SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const ExtPrivKey& master_key,
                                                              OutputType type, bool internal);
    /** Receive, then change managers of every default output type valid on this chain. */
    void SetupDefaultDescriptorManagers(WalletBatch& batch, const ExtPrivKey& master_key);
    /** The default managers from a fresh random seed. */
    void SetupDescriptorManagersFromNewSeed(WalletBatch& batch);
    /** The managers of a new descriptor wallet, in one database transaction: from a fresh seed, or the device's
     *  descriptors in an external-signer wallet (asked before the wallet lock is taken). Throws std::runtime_error
     *  on failure, the managers it made forgotten in memory as on disk; "The signer offers no descriptor this
     *  wallet can use" when the device lists none the wallet can watch. */
    void SetupDescriptorScriptPubKeyMans();
    /** Adds or updates the manager of the descriptor with the provider's private keys, tops it up, labels the
     *  addresses of a non-ranged descriptor unless internal, and writes it; null (logged) on failure. */
    DescriptorScriptPubKeyMan* ImportWalletDescriptor(WalletDescriptor& descriptor,
                                                      const FlatSigningProvider& signing_provider,
                                                      const std::string& label, bool internal);
    /** Wallet lock held. Puts a descriptor manager back as it was saved before an import that was rolled back:
     *  its descriptor, range and keys, the script cache entries and the amount caches of the scripts it no longer
     *  knows. */
    void RestoreDescriptorManager(DescriptorScriptPubKeyMan& manager, DescriptorManagerState&& state);
    /** ImportWalletDescriptor with every write through the caller's batch (and its transaction, if any): the
     *  manager's keys, cache and descriptor records and the labels. Null (logged) when a write fails; what was
     *  changed in memory by then stays, for the caller to take back with its transaction. */
    DescriptorScriptPubKeyMan* ImportWalletDescriptorWithDB(WalletBatch& batch, WalletDescriptor& descriptor,
                                                            const FlatSigningProvider& signing_provider,
                                                            const std::string& label, bool internal);
    /** Removes the manager registered under the id, which no active entry may name, with its script-cache
     *  entries. For taking back a registration whose records were not stored. */
    void UnregisterScriptPubKeyMan(const uint256& id);

    /** The registered managers and the active sets at one moment, for putting them back when what changed them was
     *  not stored. */
    struct KeyManagerSet {
        std::map<OutputType, ScriptPubKeyMan*> external;
        std::map<OutputType, ScriptPubKeyMan*> internal;
        std::set<uint256> ids;
    };
    /** Wallet lock held. */
    KeyManagerSet SnapshotKeyManagers() const;
    /** Wallet lock held. The active sets of the snapshot again, and every manager registered since unregistered
     *  (managers the snapshot holds are not brought back: none may have been removed since). */
    void RestoreKeyManagers(const KeyManagerSet& snapshot);

    ScriptPubKeyMan* ScriptPubKeyManFor(OutputType type, bool internal) const;
    bool IsActiveScriptPubKeyMan(const ScriptPubKeyMan& manager) const;
    std::set<ScriptPubKeyMan*> ActiveScriptPubKeyMans() const;
    std::set<ScriptPubKeyMan*> AllScriptPubKeyMans() const;
    ScriptPubKeyMan* ScriptPubKeyManById(const uint256& id) const;
    /** The legacy manager of a legacy wallet that is not read-only; null otherwise. */
    LegacyScriptPubKeyMan* FindLegacyScriptPubKeyMan() const;
    /** The legacy store of a legacy wallet, read-only or not; null otherwise. */
    LegacyDataSPKM* FindLegacyDataSPKM() const;
    bool IsLegacy() const { return !IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS); }
    DescriptorScriptPubKeyMan* FindDescriptorScriptPubKeyMan(const WalletDescriptor& descriptor) const;
    /** Whether the active descriptor manager is a change manager; empty for a legacy wallet or an inactive manager.
     *  Throws std::runtime_error for an active manager that is not a descriptor manager. */
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* manager) const;
    /** Every active manager derives its keys; false without active managers. */
    bool AllActiveAreHD() const;
    unsigned int ActiveKeyPoolSize() const;
    unsigned int ExternalKeyPoolSize() const;
    /** Takes the wallet lock. The oldest key-pool time of all managers; empty as soon as one has none. */
    std::optional<int64_t> EarliestKeyPoolTime() const;
    bool IsActiveDestination(const CTxDestination& dest) const;
    bool AnyCryptedKeys() const;
    /** Takes the wallet lock. Some default output type has an active manager that can hand out addresses. */
    bool CanHandOutAddresses(bool internal) const;
    /** Takes the wallet lock. Tops up every active manager; true when all succeeded. */
    bool RefillKeyPool(unsigned int size);
    /** Once per descriptor wallet, while unlocked: caches the last hardened extended keys of every manager. Throws
     *  WalletWriteError when a write fails (the flag then stays unset), std::runtime_error for a descriptor that
     *  does not expand. */
    void UpgradeDescriptorCaches();
    /** Once per legacy wallet, while unlocked: fills the key origins of derived keys' metadata. */
    void UpgradeKeyOriginMetadata();

    // --- Loading (wallet_load.cpp) -------------------------------------------------------------------------------
    /** Wallet lock held. The stored "minversion" becomes the version; nothing is written. */
    void LoadMinVersion(int32_t version);
    /** The ids of the master keys held, ascending. */
    std::vector<uint32_t> MasterKeyIds() const;
    /** Forgets every master key held (their records were erased). */
    void ForgetMasterKeys();

    // --- Ownership and solving (ownership.cpp) --------------------------------------------------------------------
    // Wallet lock held by the caller unless the comment says otherwise.

    /** The largest answer of the managers that reported the script. No descriptor manager is asked about a script
     *  the cache lacks; in a legacy wallet the legacy manager answers for those. */
    OwnershipType ScriptOwnership(const CScript& script) const;
    OwnershipType OutputOwnership(const CTxOut& output) const { return ScriptOwnership(output.scriptPubKey); }
    OwnershipType DestinationOwnership(const CTxDestination& dest) const;
    OwnershipType OutpointOwnership(const COutPoint& outpoint) const;
    bool TxHasOwnedOutput(const CTransaction& tx) const;
    /** Takes the wallet lock. The value of the wallet output the input spends when its ownership matches the
     *  filter; otherwise 0. */
    CAmount GetInputDebit(const CTxIn& input, unsigned int filter) const;
    /** Throws std::runtime_error "GetDebit: value out of range" once the running sum leaves the money range. */
    CAmount GetDebit(const CTransaction& tx, unsigned int filter) const;
    std::set<ScriptPubKeyMan*> ScriptPubKeyMansForScript(const CScript& script) const;
    std::unique_ptr<SigningProvider> SolvingProviderForWithSigData(const CScript& script, SigningState& state) const;
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const;
    /** InferDescriptorFromScript over SolvingProviderFor(script), null where that is null; a descriptor manager
     *  lends its provider in place instead of copying it (the copy is most of the cost of a listing's entry). */
    std::unique_ptr<Descriptor> InferDescriptorForScript(const CScript& script) const;
    std::vector<WalletDescriptor> DescriptorsForScript(const CScript& script) const;
    /** Descriptor wallets only (asserted). The private key from whichever manager holds it. */
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    /** Descriptor wallets only (asserted). The extended public keys of the active descriptors. */
    std::set<ExtPubKey> GetActiveHDPubKeys() const;

    // --- Receive and change destinations (receive_destinations.cpp) ---------------------------------------------
    /** Takes the wallet lock. A new destination of the active receive manager of the type, labelled in the address
     *  book with purpose receive. Errors: "Address type is not valid on this chain.", "Error: No %s addresses
     *  available.", the manager's own, CheckGeneratedOutputType's, and ADDRESS_BOOK_WRITE_ERROR when the label
     *  could not be written (the destination is used up then, unlabelled); on error nothing is labelled. */
    util::Result<CTxDestination> NewReceiveDestination(OutputType type, const std::string& label);
    /** Takes the wallet lock. A change destination of the type, reserved and kept at once. Errors as above. */
    util::Result<CTxDestination> NewChangeDestination(OutputType type);
    /** Wallet lock held. The given change type; otherwise, among types with a change manager: the default type
     *  when it is bech32m or bech32 and a recipient has that form, p2sh-segwit or legacy when a recipient has that
     *  form, the default type, or the first of mldsa87, mldsa44 and bech32; the default type when none has one. */
    OutputType ChooseChangeType(const std::optional<OutputType>& change_type,
                                const std::vector<PaymentRecipient>& recipients) const;

    // --- Wallet signing (wallet_signing.cpp) ---------------------------------------------------------------------
    /** Signs every input with the wallet's outputs it spends; false, signing nothing, when an input spends an
     *  output the wallet has no record of (also an index past its parent's outputs). True when every input is
     *  complete. */
    bool SignWalletTransaction(CMutableTransaction& tx) const;
    /** Signs with the coins given. A descriptor wallet signs all inputs in one pass with the merged signing data of
     *  every descriptor manager for the coins' scripts; a legacy wallet asks each manager in turn until one
     *  completes the transaction. Inputs left incomplete get a text in input_errors. */
    bool SignTransactionWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                  std::map<int, bilingual_str>& input_errors,
                                  std::optional<CAmount>* spent_total = nullptr) const;
    /**
     * Takes the wallet lock. Attaches the wallet's previous transactions, with sign fetches spent outputs missing
     * from the PSBT from the node's mempool and coins (they become the inputs' witness outputs), and lets every
     * manager fill and (with sign) sign; n_signed, when given, sums their signature counts. Errors: MissingInputs
     * when signing with a spent output still unknown (no manager asked), or the first manager error, unchanged.
     * complete is set only on success: every input is final and verifies.
     */
    std::optional<PsbtErrorCode> FillPartiallySignedTx(PartiallySignedTransaction& psbt, bool& complete,
                                                       int sighash_type = SIGHASH_DEFAULT, bool sign = true,
                                                       bool bip32derivs = true, int* n_signed = nullptr,
                                                       bool finalize = true,
                                                       std::vector<bilingual_str>* warnings = nullptr) const;
    /** Takes the wallet lock. Signs with the first manager (in id order) able to solve the destination's script;
     *  PRIVATE_KEY_NOT_AVAILABLE when none is. */
    MessageSigningResult SignMessageWithKey(MessageSignatureFormat format, const std::string& message,
                                            const CTxDestination& dest, std::string& signature) const;
    /** Has the configured signer show the destination through the external-signer manager that knows it: runs the
     *  "-signer" program on this thread, holding the wallet lock only while choosing the manager (a caller holding
     *  it keeps other commands waiting for the device). Error "There is no ScriptPubKeyManager for this address"
     *  when no such manager knows it; signer-selection failures throw std::runtime_error. */
    util::Result<void> ShowAddressOnSigner(const CTxDestination& dest) const;
    /** Signatures may be assumed ground to the shorter size: not in an external-signer wallet. */
    bool CanGrindSignatures() const;

    // --- Wallet encryption and unlocking (wallet_encryption.cpp) --------------------------------------------------
    // Each derivation of a passphrase takes about 100 ms: callers run these on a worker thread, never on the HTTP
    // event-loop thread.

    //! Times the iteration calibration of EncryptKeyStore and ChangePassphrase.
    DerivationClock m_derivation_clock{SteadyDerivationClock()};

    /**
     * Encrypts every key manager's keys under a new random master key, stored encrypted under the passphrase, and in
     * a descriptor wallet with private keys makes new active descriptors from a new seed, their keys encrypted: one
     * database transaction, which also stores the mark of the compaction owed. Then locks the wallet and compacts
     * the file. False when already encrypted, when the master key cannot be wrapped, or when any write of the
     * transaction or its commit fails (a full disk): nothing changed then, on disk or in memory. False as well, the
     * wallet encrypted and locked (HasMasterKeys() tells the two apart), when the compaction fails (it stays owed,
     * m_compaction_owed), or when a legacy wallet's new HD seed is not stored (it keeps its earlier one).
     */
    bool EncryptKeyStore(const SecureString& passphrase);
    /** True when a master-key record opens with the passphrase and every manager accepts the key; then the one-time
     *  upgrades run, and a compaction still owed (CompactIfOwed). An upgrade whose write fails throws (a
     *  WalletWriteError for a full disk), the wallet left locked. */
    bool UnlockWithPassphrase(const SecureString& passphrase);
    /** The file's compaction after its encryption, when it is still owed (m_compaction_owed): true once it ran and
     *  its mark is dropped, or when none was owed. A failure (a full disk: it needs room for a copy of the file) is
     *  logged and keeps it owed. */
    bool CompactIfOwed();
    /** The file still holds the mark of a compaction owed since its encryption ("compactionowed"): read at load,
     *  set by the encryption, cleared by CompactIfOwed. */
    std::atomic<bool> m_compaction_owed{false};
    /** True, keeping the key in memory, when every manager accepts it; otherwise nothing changes. */
    bool UnlockWithMasterKey(const CKeyingMaterial& master_key);
    /** Forgets the master key and the managers' cached secrets; false, signalling nothing, when not encrypted. */
    bool LockKeyStore();
    /** Re-encrypts the first record the old passphrase opens under the new one, recalibrated, keeping its salt. The
     *  wallet is locked afterwards when it was before; false when no record opens (left locked), or when the new
     *  record could not be made or written (a full disk): the stored record and the old passphrase stay, the wallet
     *  is as locked as it was, and not_written, when given, is set. */
    bool ChangePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase,
                          bool* not_written = nullptr);

    // --- Creation and loading (wallet_create.cpp) -----------------------------------------------------------------

    //! What CWallet::Create is asked to do with the file.
    enum class Opening {
        LOAD,   //!< an existing wallet: a file that needs setting up is refused (WalletLoadError::UNFINISHED)
        CREATE, //!< a new wallet, finished when Create returns
        //! a new wallet whose creation goes on after Create returns (encryption, keys): its mark stays until the
        //! caller's FinishCreation
        CREATE_UNFINISHED,
    };

    /**
     * The one factory of live wallets: constructs the wallet over the opened database, loads its records, sets up a
     * new wallet (flags, version, key managers, the tip as best block) or checks an existing one, applies the wallet
     * options of the context's argument manager and, with a chain, attaches it (rescanning what it missed). Only a
     * creation sets a file up: its first record is the creation mark, which the last step drops (see Opening).
     * Null with error set on failure; warnings are appended either way. The wallet is not registered. Every
     * returned pointer releases through FreeWalletInstance. Runs on the caller's thread, never the
     * validation-callback one.
     */
    static std::shared_ptr<CWallet> Create(WalletContext& context, const std::string& name,
                                           std::unique_ptr<WalletDatabase> database, uint64_t wallet_creation_flags,
                                           Opening opening, bilingual_str& error, std::vector<bilingual_str>& warnings);
    /** Drops the creation mark: the last step of a creation. False when it could not be written. */
    bool FinishCreation();
    /** Reads every stored record into this freshly constructed wallet (no managers, no flags: asserted) under the
     *  wallet lock; a database needing a rewrite is compacted here. With failure_reason, a CORRUPTED result that
     *  came from an exception leaves the exception's text there. With refuse_unfinished, a file a creation did
     *  not finish (or whose keys are gone) is UNFINISHED, and nothing is written to it. */
    WalletLoadError LoadWallet(std::string* failure_reason = nullptr, bool refuse_unfinished = false);
    /** Drops the chain subscription, after which no further event is delivered: the validation queue is flushed
     *  before the handler goes. Nothing when not subscribed. */
    void DisconnectChainNotifications();
    /** Flushes the database to its files; asserts there is one. */
    void FlushDatabase();
    /** Closes the database; asserts there is one. */
    void CloseDatabase();

    // --- Rescanning the chain (rescan.cpp) ------------------------------------------------------------------------

    //! The outcome of ScanForWalletTransactions.
    struct ScanResult {
        enum : int32_t { SUCCESS = 0, FAILURE = 1, USER_ABORT = 2 } status{SUCCESS};
        //! Why the last failed block failed. NOT_WRITTEN: a record of the block could not be written (a full
        //! disk); the scan ended there.
        enum class Failure : int32_t { NONE = 0, UNREADABLE = 1, PRUNED = 2, REORGANIZED = 3, NOT_WRITTEN = 4 };
        //! The last block scanned completely, or skipped because its filter proved it irrelevant; zero for none.
        uint256 last_scanned_block_hash{};
        std::optional<int32_t> last_scanned_block_height;
        //! The last block whose data could not be read, or that left the active chain during the scan.
        uint256 last_failed_block{};
        int32_t last_failed_block_height{-1};
        Failure failure{Failure::NONE};
        //! For an UNREADABLE block: how its read turned out (a damaged copy, a record that is not the block, a file
        //! that could not be opened), with the node's text.
        interfaces::BlockRead unread;
        //! The same for the first UNREADABLE block met; OK when none was.
        interfaces::BlockRead first_unread;
        //! The node's shutdown, not an abort request, stopped the scan before the end of its range: a USER_ABORT,
        //! or a SUCCESS when the scan stopped before the genesis block.
        bool stopped_by_shutdown{false};
        //! For a scan that an abort request or the shutdown stopped before its end: the first block it did not
        //! scan and its height (-1 for a scan that ran to its end).
        uint256 first_unscanned_block{};
        int32_t first_unscanned_height{-1};

        /** How the caller of a scan that stopped before its end gets the rest scanned. */
        enum class Resume : int32_t {
            NEXT_LOAD,           //!< the stored best block lies below the stop: the next load scans the rest
            DESCRIPTOR_IMPORTED, //!< the same, for an import whose descriptors are stored
            RESCAN_AGAIN,        //!< nothing stored lies below the stop (a pruned node): rescanblockchain from it
        };
        /** What a caller tells its user about a FAILURE status: the scan stopped by a reorganisation or by a
         *  record it could not write (with how the rest gets scanned), a block whose data was pruned, or one that
         *  could not be read: the node's text for a copy that is not the block (damaged, or no record that reads
         *  back as it), the file and the system's reason for a file that could not be opened. */
        std::string FailureMessage(Resume resume) const;
        /** What a caller tells its user about a scan that the shutdown stopped (stopped_by_shutdown). */
        std::string ShutdownMessage(Resume resume) const;
        /** Whether an import's reply tells FailureMessage() in place of its text about unreadable blocks: the scan
         *  was stopped by a reorganisation or a failed write, not by a block it could not read. */
        bool ReplacesReadingError() const
        {
            return failure == Failure::REORGANIZED || failure == Failure::NOT_WRITTEN;
        }
    };

    /**
     * Feeds the blocks of the wallet's processed chain (the last processed block and its ancestors) from start_block
     * (at start_height) up to max_height, or to the wallet's last processed block, through SyncTx as confirmed old
     * blocks; without max_height the mempool is replayed at the end. A block is recorded only while, under the
     * wallet lock, it lies on that chain: the block notifications, which lag the node's chain, record every change
     * of it, so the two writers never disagree about a transaction's block. A block past the last processed one is
     * left to those notifications (the scan ends there); a block that left the processed chain ends the scan as a
     * FAILURE of kind REORGANIZED. A record that cannot be written (a full disk) ends the scan as a FAILURE of
     * kind NOT_WRITTEN at its block, without the mempool replay, and the wallet stays loaded with what it recorded.
     * A descriptor wallet on a node with a basic block filter index reads only the blocks whose filter matches one of
     * its scripts (or has no filter). The reserver must hold the reservation.
     * Lock order: the wallet lock (taken per block, so chain notifications interleave; or held by the caller
     * through the scan, as the attach-time scan does), then cs_main inside the chain queries. With save_progress
     * the scan owns the scan hold: its progress moves it up (every 10 seconds, and at the last block scanned when
     * the shutdown stops the scan, as long as no block failed before), so that a kill or the stop leaves the next
     * load to scan from there, and the scan ends it (EndScanHold): kept below the first block the scan did not
     * record for the rest of the run when the shutdown, a reorganisation, a record that cannot be written or a
     * block whose data the node holds but could not give (a damaged copy, say) cut it short, ended otherwise. A scan
     * cut short by such a block alone first moves the hold up to just below the first of them: its records are
     * complete up to there, and once that copy is mended the next load scans from it. Without save_progress the
     * scan neither writes a best block nor touches the hold.
     */
    ScanResult ScanForWalletTransactions(const uint256& start_block, int32_t start_height,
                                         std::optional<int32_t> max_height, const WalletRescanReserver& reserver,
                                         bool update_existing, bool save_progress);
    /** Rescans from the first block whose time reaches start_time - 7200 seconds. The earliest time from which
     *  transactions may still be missing: start_time, or after a failure the chain's maximum time up to the failed
     *  block + 7201. With outcome, the scan's result is left there (the default result when nothing was scanned).
     *  The scan ends the hold of HoldBestBlockForScanFrom as ScanForWalletTransactions says. */
    int64_t RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update_existing,
                           ScanResult* outcome = nullptr);
    /** Returns once the wallet has been told of every block up to the node's current tip. Without the wallet lock;
     *  never on the validation-callback (scheduler) thread nor the HTTP event-loop thread: asserted. */
    void WaitUntilChainSynced();
    /** Legacy wallets, wallet lock held. Each key's birth time: its metadata's creation time, else 7200 seconds
     *  before the time of the first block paying it (or of the block 144 below the last processed one). */
    void GetKeyBirthTimes(std::map<CKeyID, int64_t>& key_birth_times) const;

    // --- Moving a legacy wallet's storage (migrate_storage.cpp) ---------------------------------------------------
    /** Wallet lock held. Copies every record byte for byte into a new SQLite database at the wallet's path (a
     *  plain-file wallet becomes a directory holding "wallet.dat") and makes it the wallet's database. The new
     *  database is written and committed under a temporary name first and the legacy file is removed only after
     *  that, so any failure returns false with error set and the legacy file and database as they were. */
    bool MoveStorageToSQLite(bilingual_str& error);

    // --- Legacy key and script imports (wallet_legacy_imports.cpp) -------------------------------------------
    // Wallet lock held. Each forwards to the legacy manager's import under its key-store lock; false without a
    // legacy manager (a descriptor wallet), otherwise the manager's result.
    bool ImportLegacyScripts(const std::set<CScript>& scripts, int64_t timestamp);
    bool ImportLegacyPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp);
    bool ImportLegacyPubKeys(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                             const std::map<CKeyID, CPubKey>& pubkey_map,
                             const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                             bool add_keypool, int64_t timestamp);
    /** With apply_label, each imported script that has an address form is labelled as a receive entry (as
     *  LabelImportedScripts); false also when a label could not be written, the scripts staying imported. */
    bool ImportLegacyScriptPubKeys(const std::string& label, const std::set<CScript>& script_pub_keys,
                                   bool have_solving_data, bool apply_label, int64_t timestamp);
    /** Takes the wallet lock. Labels each script that has an address form as a receive entry, each in a database
     *  transaction of its own (StoreAddressBookEntryInTxn); a bare key or multisig script has no address and is
     *  skipped. False at the first label that could not be written: the ones before it stay, in memory and file. */
    bool LabelImportedScripts(const std::string& label, const std::set<CScript>& scripts);

private:
    /** Attaches the wallet to the chain under the wallet lock: the cross-chain check, the subscription, and the
     *  rescan from the stored best block (or from height 0 when rescan_required) to the tip. False with error set
     *  when the wallet cannot follow this chain. */
    static bool ConnectToChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                               bilingual_str& error);
    /** Takes the wallet lock. Carries the event out on the scan hold (ScanHold::Step), writing with the batch (one
     *  of its own when null, opened only for a write): inside the batch's transaction the new hold counts once that
     *  commits. through: a block on the chain whose block below the event's height the write names (the last
     *  processed block when null); for AWAIT and REACHED, the event's block. Logs what concerns the next load.
     *  False when a write failed. */
    bool UpdateScanHold(ScanHold::Event event, int32_t height = 0, const uint256& through = {},
                        WalletBatch* batch = nullptr);
    /** Whether a block whose chain's largest block time is chain_time_max (seconds) is older than the wallet's
     *  birth time by more than the block handler's margin: without a scan hold or a record that asks for it, the
     *  handler does not scan it. */
    bool PredatesBirth(int64_t chain_time_max) const;
    /** Wallet lock held. The load's catch-up of a scan's hold read to the block at height: the hold ends there when
     *  that block does not predate the birth time, else it moves up to the block and the block handler goes on
     *  with it. */
    void HandOverLoadedScanHold(int32_t height, const uint256& hash);

public:

    // --- Committing and resubmitting transactions (resubmit.cpp) --------------------------------------------------
    // Eligible for resubmission: a record neither confirmed, nor block-conflicted, nor abandoned, without mempool
    // conflicts.

    /**
     * Takes the wallet lock. Stores a transaction the wallet made itself as an inactive record marked from-me with
     * the annotations and order form, resets the amount caches of the wallet records it spends (inputs from outside
     * the wallet are skipped) and announces them as updated, then hands it to the node unless broadcasting is off;
     * a record the mempool then does not hold is marked as MarkMempoolConflictsOf says.
     * A node refusal is no error: the record stays and is retried (once no mempool transaction spends its inputs
     * any more), and *broadcast_warning (when given) receives
     * "Transaction was not broadcast yet and is being retried: " and the node's reason. Throws std::runtime_error
     * when the record cannot be written (a record that was new then leaves memory again), WalletFileFullError when
     * that was for lack of room; NonFatalCheckError when the record already carries annotations or an order form
     * (it was committed before).
     */
    void CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> map_value,
                           std::vector<std::pair<std::string, std::string>> order_form,
                           bilingual_str* broadcast_warning = nullptr);

    /**
     * Takes the wallet lock. For a fee bump, CommitTransaction that keeps the replacement only when the node took
     * it or refused it for its mempool's minimum fee, a full mempool or a lock time not reached yet, which a later
     * try may pass (*broadcast_warning then says it is being retried). First, while broadcasting, the node is asked
     * whether the inputs are unspent: a spent one is the failure "<txid>:<n> is already spent", with nothing stored.
     * Any other refusal of the broadcast (the fee of what it replaces as the node counts it, an input spent
     * meanwhile, ...) takes the stored record out again and is the failure, with the node's reason: no retry could
     * send it. With broadcasting off, CommitTransaction. Throws as CommitTransaction does.
     */
    util::Result<void> CommitReplacement(CTransactionRef tx, std::map<std::string, std::string> map_value,
                                         std::vector<std::pair<std::string, std::string>> order_form,
                                         bilingual_str* broadcast_warning);

    /** Wallet lock held. Hands the record's transaction to the node (m_default_max_tx_fee as the fee limit); on
     *  acceptance the record counts as in the mempool at once, in memory. False, without asking the node, when
     *  broadcasting is off, for an abandoned record, a coinbase or a record in a block (confirmed or conflicted).
     *  A refused record is looked at again for m_resubmit_at_tip (whatever the refusal's reason, a later change may
     *  mend it). */
    bool SubmitForRelay(CWalletTx& wtx, std::string& err_string, bool relay, bool reannounce_pooled = false);
    /** Takes the wallet lock. At a new tip or the end of an invalidation, while the node is ready to broadcast:
     *  brings m_resubmit_at_tip up to date with the records changed since, then submits its records with relay in
     *  order-position order (parents first); for a replaced record its latest replacement stands in while that one
     *  is unconfirmed, not block-conflicted, not abandoned and without a mempool conflict. Each refusal is logged
     *  once per record and text; the record stays for the next change. */
    void ResubmitAtTip();
    /** Takes the wallet lock. The record is one this wallet made (committed, or spending its coins), not confirmed, not
     *  block-conflicted, not abandoned, not a coinbase, without a mempool conflict, and not in the mempool. */
    bool AwaitsResubmission(const CWalletTx& wtx) const;
    /** Takes the wallet lock. Looks at the records of m_resubmit_touched again for m_resubmit_at_tip. */
    void UpdateResubmitSet();
    /** Takes the wallet lock. Submits the eligible records in order-position order; unless forced only those
     *  received at least 300 s before the last tip update. Nothing when broadcasting is off, forced or not. With
     *  relay and reannounce_pooled, records the node's pool holds already are announced again until a peer fetches
     *  them, as fresh submissions are. */
    void ResubmitWalletTransactions(bool relay, bool force, bool reannounce_pooled = false);
    /** Broadcasting is on, the node is ready to broadcast and the next resend time has come. */
    bool IsResendDue() const;
    /**
     * Once after the wallet started (m_resubmit_when_caught_up), at the first call that finds the node caught up
     * (ready to broadcast, out of the initial download, no known header beyond its tip): resubmits the unconfirmed
     * records with relay, forced. A node that started on an older stored tip refuses what it cannot yet validate
     * (a spend of a coinbase that matured in the blocks it lost); the next scheduled resend is hours away, so the
     * payment would neither be in its mempool nor reach the peers until then. Without the wallet lock.
     */
    void ResubmitOnceCaughtUp();
    /**
     * The start-up steps that wait on the node rather than on a tip update, each once, without the wallet lock:
     * when the node's start-up activation has ended (m_submit_after_activation), submits the unconfirmed records to
     * the node's own mempool, no peer needed (a wallet that started before it met a tip lacking the blocks a kill
     * lost); then, when the node is also out of the initial download and some peer takes announcements
     * (m_relay_after_start), relays them to the peers connected then, pooled ones included, and leaves them to be
     * announced again until a peer fetches them. A node level with its peers gets no tip update to do this.
     */
    void ContinueStartUp();

private:
    /** Wallet lock held. Stores a transaction the wallet made itself, as CommitTransaction describes, and announces
     *  the records it spends; nothing is submitted. The stored record; throws as CommitTransaction does. */
    CWalletTx& StoreCommittedTx(const CTransactionRef& tx, std::map<std::string, std::string> map_value,
                                std::vector<std::pair<std::string, std::string>> order_form);
    /** Wallet lock held. Logs the submission unless told not to (announce), and hands tx to the node with
     *  m_default_max_tx_fee as the fee limit. */
    interfaces::RelayResult RelayToNode(const CTransactionRef& tx, bool relay, bool reannounce_pooled,
                                        std::string& err_string, bool announce = true);
    /** SubmitForRelay with the node's answer: nothing when the node was not asked. */
    std::optional<interfaces::RelayResult> SubmitRecord(CWalletTx& wtx, std::string& err_string, bool relay,
                                                        bool reannounce_pooled = false, bool announce = true);

public:
    // --- Loaded wallets: starting a registered wallet (loaded_wallets.cpp) ---------------------------------------
    /** Once on a freshly registered wallet: resubmits its unconfirmed transactions (forced, not relayed), then
     *  offers it every mempool transaction, and arms the relayed resubmission once the node has caught up. Needs a
     *  chain (asserted). */
    void StartAfterLoad();
    /** Connects the active key managers' watch-only and address-availability signals to the wallet's, and their
     *  first-key-time signal to MaybeUpdateBirthTime. Only adds connections: call again after activating managers. */
    void ForwardKeyManagerSignals();

    // --- Wallets by name: backup (wallet_by_name.cpp) ------------------------------------------------------------
    /** Stores the best block, then copies the database to the file named by the UTF-8 text; true on success, else
     *  `failure` (when given) says why. */
    bool BackupToFile(const std::string& dest, BackupFailure* failure = nullptr);

    // --- Migration of a legacy wallet (migrate_wallet.cpp) -------------------------------------------------------
    /** The legacy store's migration data; none with error set when there is no store or it produces nothing (a
     *  locked wallet, for one). */
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error) const;
    /**
     * Wallet lock held, batch inside a database transaction of this wallet. Registers the data's descriptor
     * managers (moved out of it), erases the legacy records, sets the descriptors flag, and splits transactions and
     * address-book entries over this wallet and the data's watch-only and solvables wallets, whose copies are
     * committed through transactions of their own. This wallet's changes last only when the caller commits batch.
     */
    util::Result<void> ApplyMigrationData(WalletBatch& batch, MigrationData& data);
    // --- Adding transactions (tx_add.cpp) --------------------------------------------------------------------------
    // Wallet lock held by the caller or taken by the operation (it is recursive).

    /**
     * The one way a transaction enters mapWallet or has its record changed: creates or updates the record with the
     * state, order position, times and spends-index entries, marks spent destinations (avoid-reuse), abandons an
     * inactive coinbase with its descendants, writes the record when it is new or changed, then signals and queues
     * the "-walletnotify" lines. Resets the cached amounts of the record and of every record it spends, written
     * or not. Null when the record write failed; the record then exists in memory but nothing announces it.
     */
    CWalletTx* AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx = nullptr,
                           bool flush_on_close = true, bool rescanning_old_block = false);
    /** After an AddToWallet that created a record and could not write it: takes the record out of memory again
     *  (its spends-index entries and the amount caches with it), so that the wallet shows only what its file holds.
     *  Nothing for an id the wallet lacks. */
    void DiscardUnstoredTx(const Txid& txid);
    /** The time the record is listed at: its received time, or for a block's transaction a time between its
     *  neighbours and the block's (the block's maximum time for a rescanned old block). */
    uint32_t ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const;
    /** The avoid-reuse step for output n of the wallet transaction hash: when its destination is owned and its
     *  previously-spent mark differs from used, sets it and writes it; a newly used destination joins
     *  tx_destinations. */
    void MarkSpentDestination(WalletBatch& batch, const Txid& hash, unsigned int n, bool used,
                              std::set<CTxDestination>& tx_destinations);
    /** Resets the amount caches of every record paying one of the destinations. */
    void ResetCachesForDestinations(const std::set<CTxDestination>& destinations);
    /** Sets the output-seen mark of every destination the record's outputs pay, owned or not (memory only). */
    void MarkOutputDestinationsSeen(const CWalletTx& wtx);

    // --- Chain notifications and transaction sync (tx_sync.cpp) -----------------------------------------------------
    // The handlers take the wallet lock; the other operations need it held by the caller (it is recursive).

    /** Marks the wallet transactions a confirmed tx double-spends as block-conflicted, then adds or updates tx's
     *  record when it concerns the wallet (or, with update_existing, when it is already recorded). True when a
     *  record was added or updated. Throws std::runtime_error "DB error adding transaction to wallet, write
     *  failed" when the record was not stored. AddToWallet resets the caches of the records tx spends. */
    bool SyncTx(const CTransactionRef& tx, const TxSyncState& state, bool update_existing = true,
                bool rescanning_old_block = false);
    /** Moves the record into or out of the in-mempool state as the node's mempool says; memory only. */
    void RefreshMempoolState(CWalletTx& wtx);
    /** Some input spends an output of a wallet transaction that the wallet owns. */
    bool TxSpendsOwnedOutput(const CTransaction& tx) const;
    /** Moves the last processed block, persists it as the best block and counts a database update. */
    void RecordLastProcessedBlock(int32_t height, const uint256& hash);

    void transactionAddedToMempool(const CTransactionRef& tx) override;
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;
    /** All the changes in one database transaction: the node delivers together what was queued together, and a
     *  wallet paid by many transactions at once (a reorganisation returning a block's transactions, a burst of
     *  submissions) would otherwise wait for the disk once for each. */
    void mempoolChanged(std::span<const interfaces::MempoolChange> changes) override;
    void blockAttached(ChainstateRole role, const interfaces::BlockInfo& block) override;
    void blockDisconnected(const interfaces::BlockInfo& block) override;

    /** Set once a chain event could not be stored: the wallet then follows the chain no further (its best block
     *  stays before the failure, so the next start rescans from there) while the node shuts down. */
    bool ChainSyncFailed() const { return m_chain_sync_failed; }

private:
    /** The handlers' way out of a failure to store what an event said: logged with the wallet's name, reported to
     *  the node as fatal (the node shuts down in order) instead of ending the process from the callback thread. */
    void HaltChainSync(const char* event, const std::exception& error);
    /** Runs apply (wallet lock held) with every database write it makes, on this thread, in one transaction: the
     *  wallet file then holds all the records one chain event changed or none of them, and pays one commit instead
     *  of one per record. A failed write, commit or begin throws std::runtime_error (the transaction rolled back),
     *  which the handlers turn into a halt. The wallet lock is taken before the database's write lock. */
    void StoreChainEvent(const std::function<void()>& apply);
    /** The work of the two mempool handlers, without their failure handling: blockAttached calls the second with
     *  the lock held, and its failure is the block's. */
    void SyncMempoolAddition(const CTransactionRef& tx);
    void SyncMempoolRemoval(const CTransactionRef& tx, MemPoolRemovalReason reason);
    /** For a record in no mempool (one the wallet committed and the node did not take): marks it, with its wallet
     *  descendants, conflicted by the mempool transactions that spend its inputs and by those that mark the records
     *  it spends, as the mempool's replay at the next load would mark it; never by a transaction it replaces
     *  (ReplacesTx). Memory only. Wallet lock held. */
    void MarkMempoolConflictsOf(const Txid& txid);
    /** Wallet lock held. original is what the record replaces through "replaces_txid": the transaction it replaced
     *  or, through the records of earlier replacements, one that was replaced before. A replacement spends what
     *  those spend to take their place, so their presence in the mempool is no conflict of it. */
    bool ReplacesTx(const CWalletTx& wtx, const Txid& original) const;
    /** Wallet lock held. The last replacement of the record down its "replaced_by_txid" links that the wallet holds;
     *  null for a record that was not replaced. */
    CWalletTx* LatestReplacementOf(const CWalletTx& wtx);
    /** SyncTx that also says whether some input of tx had a wallet spender in the spends index (always true
     *  unless the state is confirmed, when the conflict step looks). */
    bool SyncTx(const CTransactionRef& tx, const TxSyncState& state, bool update_existing, bool rescanning_old_block,
                bool& inputs_indexed);

    std::atomic<bool> m_chain_sync_failed{false};

private:
    /** The managers that reported the script, copied out under the script-cache leaf lock so that they can be
     *  asked without it. False when the cache lacks the script. */
    template <typename Out>
    bool CachedManagersFor(const CScript& script, Out& out) const;
    /** The address-book removal shared by both forms: with on_commit the entry leaves memory (and listeners hear
     *  of it) only when the batch's open transaction commits. */
    bool EraseAddressBookEntry(WalletBatch& batch, const CTxDestination& dest, bool on_commit,
                               bool own_allowed = false);
    /** Wallet lock held. Takes the record out of memory: the order index, its own spends-index entries and
     *  mapWallet; the caller announces it and resets the amount caches. Nothing for an id the wallet lacks. */
    void ForgetTxRecord(const Txid& txid);
};

// --- Creation and loading (wallet_create.cpp) ---------------------------------------------------------------------

/** The deleter of every wallet CWallet::Create hands out: logs the release, flushes the database, destroys the
 *  wallet and wakes whoever waits for this wallet's release. Runs on the thread dropping the last reference. */
void FreeWalletInstance(CWallet* wallet);

// --- Rescanning the chain (rescan.cpp) ------------------------------------------------------------------------------

//! Seconds: block times may lag the real time by this much, so a scan for what happened from a time on starts with
//! the first block whose time reaches that time less this window.
inline constexpr int64_t TIMESTAMP_WINDOW{7200};

/** Held by whoever rescans a wallet: at most one reservation per wallet at a time, released when the guard dies. */
class WalletRescanReserver
{
public:
    explicit WalletRescanReserver(CWallet& wallet) : m_wallet{wallet} {}
    ~WalletRescanReserver();
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;

    /** False when another rescan holds the wallet; otherwise reserves it, resetting its start time and progress.
     *  A guard reserves at most once (asserted). */
    bool TryReserve(bool with_passphrase = false);
    bool isReserved() const;

private:
    CWallet& m_wallet;
    bool m_could_reserve{false};
};

// --- Resubmission of unconfirmed transactions (resubmit.cpp) -----------------------------------------------------

/** A time 12 to 36 hours from now, uniformly drawn: the first resubmission of a new wallet object and every later
 *  one come at such times, so that the moment tells observers nothing about when the wallet started or sent. */
NodeClock::time_point DrawNextResendTime();

/** The loader's job every 60 s on the scheduler thread: each loaded wallet whose resend is due resubmits its
 *  unconfirmed transactions (relayed, not forced) and draws its next resend time, 12 to 36 hours ahead. */
void ResendAllWallets(WalletContext& context);

/** The loader's job every 500 ms on the scheduler thread: each loaded wallet goes on with its start-up steps that
 *  wait on the node (CWallet::ContinueStartUp). */
void ContinueStartUpAllWallets(WalletContext& context);

// --- Receive and change destinations (receive_destinations.cpp) -------------------------------------------------

/** "Error: No %s addresses available." for the type's name. */
bilingual_str NoAddressesAvailableError(OutputType type);
/** An error passes unchanged; a destination passes when it has exactly the type, otherwise the error "Error:
 *  Generated address is not the requested type.". */
util::Result<CTxDestination> CheckGeneratedOutputType(util::Result<CTxDestination> generated, OutputType type);

} // namespace wallet

#endif // ORRINDEL_WALLET_WALLET_H
