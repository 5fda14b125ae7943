// The wallet's records: the catalogue of record types, the stored forms of key metadata, HD chains, key-pool
// entries and block locators, and the typed writer through which every wallet component stores and drops
// records, with database transactions that tell listeners how they ended.

#ifndef ORRINDEL_WALLET_WALLETDB_H
#define ORRINDEL_WALLET_WALLETDB_H

#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/walletutil.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct CBlockLocator;
class DescriptorCache;

namespace wallet {

class CWallet;

/** The record types: each key starts with one of these as a serialized string (length byte, then the text). */
namespace WalletRecordKeys {
extern const std::string ACENTRY;                    //!< "acentry": neither read nor written
extern const std::string ACTIVEEXTERNALSPK;          //!< "activeexternalspk" + type byte -> manager id
extern const std::string ACTIVEINTERNALSPK;          //!< "activeinternalspk" + type byte -> manager id
extern const std::string BESTBLOCK;                  //!< "bestblock" -> always an empty locator
extern const std::string BESTBLOCK_NOMERKLE;         //!< "bestblock_nomerkle" -> the real locator
extern const std::string COMPACTION_OWED;            //!< "compactionowed" -> 1; see StoreCompactionOwed
extern const std::string CREATING;                   //!< "creating" -> '1' while the wallet's creation runs
extern const std::string CRYPTED_KEY;                //!< "ckey" + pubkey -> encrypted key, checksum
extern const std::string CSCRIPT;                    //!< "cscript" + script id -> script
extern const std::string DEFAULTKEY;                 //!< "defaultkey" -> pubkey; read only
extern const std::string DESTDATA;                   //!< "destdata" + address + sub-key -> text
extern const std::string FLAGS;                      //!< "flags" -> uint64 flag word
extern const std::string HDCHAIN;                    //!< "hdchain" -> HDChainState
extern const std::string KEY;                        //!< "key" + pubkey -> private key, hash
extern const std::string KEYMETA;                    //!< "keymeta" + pubkey -> KeyOriginMetadata
extern const std::string LOCKED_UTXO;                //!< "lockedutxo" + outpoint -> '1'
extern const std::string MINVERSION;                 //!< "minversion" -> int32 wallet version
extern const std::string MASTER_KEY;                 //!< "mkey" + uint32 id -> CMasterKey
extern const std::string NAME;                       //!< "name" + address -> label
extern const std::string ORDERPOSNEXT;               //!< "orderposnext" -> int64
extern const std::string POOL;                       //!< "pool" + int64 index -> KeyPoolEntry
extern const std::string PURPOSE;                    //!< "purpose" + address -> purpose text
extern const std::string SCAN_HOLD;                  //!< "scanhold" -> uint256; see StoreHeldBestBlock
extern const std::string SETTINGS;                   //!< "settings": neither read nor written
extern const std::string TX;                         //!< "tx" + txid -> wallet transaction
extern const std::string VERSION;                    //!< "version" -> int32 client version of the last load
extern const std::string WALLETDESCRIPTOR;           //!< "walletdescriptor" + id -> WalletDescriptor
extern const std::string WALLETDESCRIPTORCACHE;      //!< "walletdescriptorcache" + id + pos [+ child] -> xpub
extern const std::string WALLETDESCRIPTORCKEY;       //!< "walletdescriptorckey" + id + pubkey -> encrypted key
extern const std::string WALLETDESCRIPTORKEY;        //!< "walletdescriptorkey" + id + pubkey -> key, hash
extern const std::string WALLETDESCRIPTORLHCACHE;    //!< "walletdescriptorlhcache" + id + pos -> xpub
extern const std::string WALLETDESCRIPTORMLDSACACHE; //!< "walletdescriptormldsacache" + id + pos -> program, kind
extern const std::string WATCHMETA;                  //!< "watchmeta" + script -> KeyOriginMetadata
extern const std::string WATCHS;                     //!< "watchs" + script -> '1'
extern const std::string OLD_KEY;                    //!< "wkey": refused by the loader
} // namespace WalletRecordKeys

/** The types that only legacy wallets hold: deleted after migration, refused in a descriptor wallet. */
extern const std::unordered_set<std::string> LegacyRecordTypes;

/**
 * What is known of a key's or watched script's origin. Stored fields depend on the version: the HD path and seed id
 * from 10, the key origin from 12; versions 2 to 9 carry one extra byte, kept unread. A plain value.
 */
class KeyOriginMetadata
{
public:
    static constexpr int32_t VERSION_BASIC{1};
    static constexpr int32_t VERSION_WITH_HDDATA{10};
    static constexpr int32_t VERSION_WITH_KEY_ORIGIN{12};
    static constexpr int32_t CURRENT_VERSION{VERSION_WITH_KEY_ORIGIN};

    int32_t version{CURRENT_VERSION};
    int64_t create_time{0};   //!< seconds since the epoch; 0 when unknown
    std::string hdKeypath;    //!< "m/0'/0'/5'" and the like; "s" for a seed; empty when not derived
    CKeyID chain_seed_id;     //!< seed that derived the key; null otherwise
    uint8_t m_old_extra{0};   //!< the extra byte of versions 2 to 9, carried unchanged
    KeyOriginInfo origin;     //!< master fingerprint and path, filled when has_key_origin
    bool has_key_origin{false};

    KeyOriginMetadata() = default;
    explicit KeyOriginMetadata(int64_t create_time_in) : create_time{create_time_in} {}

    SERIALIZE_METHODS(KeyOriginMetadata, obj)
    {
        READWRITE(obj.version, obj.create_time);
        if (obj.version >= VERSION_WITH_HDDATA) READWRITE(obj.hdKeypath, obj.chain_seed_id);
        if (obj.version >= 2 && obj.version < VERSION_WITH_HDDATA) READWRITE(obj.m_old_extra);
        if (obj.version >= VERSION_WITH_KEY_ORIGIN) {
            READWRITE(obj.origin.fingerprint, obj.origin.path, obj.has_key_origin);
        }
    }

    friend bool operator==(const KeyOriginMetadata&, const KeyOriginMetadata&) = default;
};

/**
 * A legacy HD chain: the seed and how many external and internal children were derived. Version 1 has one chain
 * (everything external) and stores no internal counter. Two states are the same chain when their seeds are. The
 * used-end members live in memory only.
 */
class HDChainState
{
public:
    static constexpr int32_t VERSION_HD_BASE{1};
    static constexpr int32_t VERSION_HD_CHAIN_SPLIT{2};
    static constexpr int32_t CURRENT_VERSION{VERSION_HD_CHAIN_SPLIT};

    int32_t external_counter{0}; //!< next external child number
    int32_t internal_counter{0}; //!< next internal child number
    CKeyID seed_id;              //!< key id of the seed's public key; null without HD
    int64_t external_used_end{0}; //!< inactive chains: one past the highest external child seen in use
    int64_t internal_used_end{0}; //!< the same for internal children
    int32_t version{CURRENT_VERSION};

    SERIALIZE_METHODS(HDChainState, obj)
    {
        READWRITE(obj.version, obj.external_counter, obj.seed_id);
        if (obj.version > VERSION_HD_BASE) READWRITE(obj.internal_counter);
    }

    friend bool operator==(const HDChainState& a, const HDChainState& b) { return a.seed_id == b.seed_id; }
};

/** One key of the legacy key pool. The stored form begins with a fixed version field that readers skip; old
 *  records may lack the two trailing flags, which then read as false. */
class KeyPoolEntry
{
public:
    static constexpr int32_t STORED_VERSION{259900};

    int64_t time;             //!< creation time, seconds
    CPubKey vchPubKey;
    bool internal{false};     //!< a change key
    bool pre_split{false};    //!< belongs to the pool from before the HD split

    /** Made now, with an invalid key. */
    KeyPoolEntry();
    /** Made now, not pre-split. */
    KeyPoolEntry(const CPubKey& pub_key, bool internal_in);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, STORED_VERSION, time, vchPubKey, internal, pre_split);
    }

    /** A stream that ends right after the public key (or after `internal`) leaves the missing flags false. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        int32_t stored_version;
        ::UnserializeMany(s, stored_version, time, vchPubKey);
        internal = false;
        pre_split = false;
        if (s.empty()) return;
        ::Unserialize(s, internal);
        if (s.empty()) return;
        ::Unserialize(s, pre_split);
    }
};

// --- Loading -----------------------------------------------------------------------------------------------------

/**
 * The outcome of loading a record, a record type or a whole wallet. The numeric order is the order of severity:
 * wherever outcomes are combined the larger one wins.
 */
enum class WalletLoadError : int32_t {
    LOADED = 0,                   //!< every record was read and applied
    RESCAN_REQUIRED = 1,          //!< a transaction record was not applied
    REWRITE_REQUIRED = 2,         //!< encrypted legacy keys written by client version 40000 or 50000
    SIGNER_SUPPORT_MISSING = 3,   //!< never produced by loading
    DATA_INCOMPLETE = 4,          //!< a non-key record was unreadable or rejected; all keys are complete
    NEWER_FORMAT = 5,             //!< the file needs a newer program
    UNREADABLE_DESCRIPTOR = 6,    //!< a descriptor record was unreadable or did not parse
    GENERAL_FAILURE = 7,          //!< loading failed for another reason
    UNEXPECTED_LEGACY_RECORD = 8, //!< a descriptor wallet holds a record of a legacy type
    CORRUPTED = 9,                //!< damaged or inconsistent data, or an unexpected failure
    WRITE_FAILED = 10,            //!< a write the load makes failed (a full disk); nothing stored was lost
    //! a load of a file that holds the creation mark, or no key manager and neither the blank nor the
    //! disable-private-keys flag: a creation that did not finish, or a wallet whose key records are gone
    UNFINISHED = 11,
};

/** A write to the wallet file failed (a full disk, an I/O error): what was asked is not stored. Thrown where a write
 *  failure is passed on as an exception, so that callers can tell it from damaged data. */
class WalletWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** A write to the wallet file found no room (a full disk or quota): its what() is the answer a user is given. */
class WalletFileFullError : public WalletWriteError
{
public:
    using WalletWriteError::WalletWriteError;
};

/** The answer to a send whose transaction, or the change address it needs, the wallet file had no room for. */
inline constexpr const char* SEND_NOT_STORED_ERROR{
    "Error: the wallet file could not be written (is the disk full?); the transaction was not sent"};
/** The answer to a PSBT funding whose change address the wallet file had no room for: it sends nothing. */
inline constexpr const char* PSBT_NOT_STORED_ERROR{
    "Error: the wallet file could not be written (is the disk full?); no PSBT was made"};

/** The check stored after a plain private key: double SHA-256 of the public key's bytes, then the private key's. */
uint256 KeyRecordHash(const CPubKey& pub_key, const SecureBytes& priv_key);

/** A pair of callbacks told how the open database transaction of a batch ended. */
struct TxnListener {
    std::function<void()> on_commit; //!< after a successful commit
    std::function<void()> on_abort;  //!< after a successful rollback
};

/** What StoreTx needs of a wallet transaction: the wrapped transaction, whose id (without witness) keys the record,
 *  and the record's value form. */
template <typename T>
concept StorableWalletTx = requires(const T& wtx, DataStream& value) {
    { wtx.tx->GetHash() } -> std::convertible_to<const Txid&>;
    wtx.WriteToRecord(value);
};

/**
 * The typed writer over one batch of a wallet database, made for one task and destroyed when it ends. Every writer
 * answers true when each database step it took succeeded, and counts each successful write and single erase on the
 * database (asking the batch to flush on every 1000th). Without an open transaction each write commits on its own.
 * Destroying it forgets pending listeners without calling them, then closes the batch (rolling back an open
 * transaction). The database must outlive it. One thread at a time.
 */
class WalletBatch
{
public:
    explicit WalletBatch(WalletDatabase& database, bool flush_on_close = true);
    ~WalletBatch();
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    // Address book. `address` is the address text of the destination on the selected network.
    bool StoreName(const std::string& address, const std::string& label);
    bool DropName(const std::string& address);
    bool StorePurpose(const std::string& address, const std::string& purpose);
    bool DropPurpose(const std::string& address);
    /** Writes the "used" sub-record, or drops it when not used. */
    bool StoreUsedFlag(const CTxDestination& dest, bool used);
    bool StoreReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request);
    bool DropReceiveRequest(const CTxDestination& dest, const std::string& id);
    /** Drops every "destdata" record of the destination (no update is counted). */
    bool DropAddressData(const CTxDestination& dest);

    template <StorableWalletTx WalletTx>
    bool StoreTx(const WalletTx& wtx)
    {
        wtx.WriteToRecord(FreshValueStream());
        return WriteTxValue(wtx.tx->GetHash());
    }
    bool DropTx(const uint256& txid);

    // Legacy keys and scripts.
    bool StoreKeyMetadata(const KeyOriginMetadata& meta, const CPubKey& pub_key, bool overwrite);
    /** Refused (false, nothing written) when the key already has metadata. */
    bool StoreKey(const CPubKey& pub_key, const SecureBytes& priv_key, const KeyOriginMetadata& meta);
    /** Over an existing "ckey" the stored encrypted bytes stay and their checksum is rewritten; drops the plain
     *  "key" record in every successful case. */
    bool StoreCryptedKey(const CPubKey& pub_key, const std::vector<unsigned char>& crypted_secret,
                         const KeyOriginMetadata& meta);
    bool StoreScript(const uint160& script_id, const CScript& script);
    bool StoreWatchOnly(const CScript& script, const KeyOriginMetadata& meta);
    bool DropWatchOnly(const CScript& script);
    bool StorePool(int64_t index, const KeyPoolEntry& entry);
    bool DropPool(int64_t index);
    /** False when the record is missing or its value does not parse. */
    bool FetchPool(int64_t index, KeyPoolEntry& entry);
    bool StoreHDChain(const HDChainState& chain);

    // Wallet-wide records.
    bool StoreMasterKey(uint32_t id, const CMasterKey& master_key);
    bool DropMasterKey(uint32_t id);
    bool StoreOrderPosNext(int64_t order_pos_next);
    bool StoreMinVersion(int32_t version);
    bool StoreWalletFlags(uint64_t flags);
    /** The mark that the file still needs the compaction that follows its encryption: until it ran, free pages may
     *  hold the plain keys of before. Written in the encryption's transaction, dropped once the compaction ran. */
    bool StoreCompactionOwed();
    bool DropCompactionOwed();
    bool HasCompactionOwed();
    /** "bestblock" always gets an empty locator, "bestblock_nomerkle" this one; the result is the second write's. */
    bool StoreBestBlock(const CBlockLocator& locator);
    /** StoreBestBlock of a scan's hold, with the mark that says so ("scanhold": the locator's first hash, zero for
     *  an empty locator), both in one transaction: the batch's open one, or one of its own. A load whose stored best
     *  block the mark names scans from there, whatever the wallet's birth time. A build that does not know the
     *  mark loads the file as before; a best block it stores later is not the one the mark names. */
    bool StoreHeldBestBlock(const CBlockLocator& locator);
    bool DropScanHold();
    /** The mark of a creation that has not finished: written before the creation's first record, dropped by its
     *  last step, so that a file a kill left in between is never loaded as a wallet. */
    bool StoreCreationMark();
    bool DropCreationMark();
    bool StoreLockedOutput(const COutPoint& output);
    bool DropLockedOutput(const COutPoint& output);

    // Descriptor wallets.
    bool StoreActiveSPKM(OutputType type, const uint256& id, bool internal);
    bool DropActiveSPKM(OutputType type, bool internal);
    bool StoreDescriptor(const uint256& id, const WalletDescriptor& descriptor);
    bool StoreDescriptorKey(const uint256& desc_id, const CPubKey& pub_key, const SecureBytes& priv_key);
    /** Drops the plain key record of the same descriptor and key; true once the encrypted one is stored. */
    bool StoreDescriptorCryptedKey(const uint256& desc_id, const CPubKey& pub_key,
                                   const std::vector<unsigned char>& crypted_secret);
    bool StoreDescriptorParentCache(const ExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool StoreDescriptorDerivedCache(const ExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index,
                                     uint32_t der_index);
    bool StoreDescriptorLastHardenedCache(const ExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool StoreDescriptorModernSigCache(const uint256& desc_id, uint32_t position, const uint256& program,
                                       uint8_t kind);
    /** Parent, derived, last hardened keys, then ML-DSA programs; false at the first failing write. */
    bool StoreDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache);

    /** For each type, drops every record of that type (no update is counted); false at the first failure. */
    bool DropRecordTypes(const std::unordered_set<std::string>& types);

    // Transactions.
    bool BeginTxn();
    /** On success calls every listener's on_commit in registration order and forgets them. */
    bool CommitTxn();
    /** On success calls every listener's on_abort in registration order and forgets them. */
    bool AbortTxn();
    bool HasActiveTxn();
    /** Only inside an open transaction (assertion otherwise). */
    void AddTxnListener(TxnListener&& listener);

    // Loading (wallet_load.cpp).
    /**
     * Reads every record group into the wallet, which has no key managers and no flags yet, holding its lock for
     * the whole call. Writes only after a load that found nothing wrong: repaired transactions, "version", the
     * order repair and the one-time upgrades; one of these that fails (a full disk: a WalletWriteError from an
     * upgrade, a failed order repair or key clean-up) makes the result WRITE_FAILED, logged ("Wallet load failed: a
     * write failed: <text>"). Any other exception from a reader or an upgrade makes the result CORRUPTED; its text
     * is logged ("Wallet load failed: <text>") and, with failure_reason, kept there; so is the reason of
     * any other CORRUPTED: a refused record (its type and its reader's text), or an active descriptor of a wallet
     * with private keys whose key records are all missing (named in its public form). With
     * output_destinations, the destination of every output of every transaction record loaded joins it, read
     * while the record is fresh in memory rather than in a second walk of every record. With refuse_unfinished
     * (a load, which never sets a wallet up), a file holding the creation mark, or no key manager and neither the
     * blank nor the disable-private-keys flag, gives UNFINISHED before anything is written.
     */
    WalletLoadError LoadAllRecords(CWallet* wallet, std::set<CTxDestination>* output_destinations = nullptr,
                                   std::string* failure_reason = nullptr, bool refuse_unfinished = false);
    /** The stored best-block locator: "bestblock" when it holds one, else "bestblock_nomerkle"; false when neither
     *  record can be read. */
    bool FetchBestBlock(CBlockLocator& locator);
    /** The hash the mark of StoreHeldBestBlock names; nothing without a readable mark. */
    std::optional<uint256> FetchScanHold();

    /** The underlying batch, for the record readers and cursors of loading. */
    DatabaseBatch& GetDatabaseBatch() { return *m_batch; }

private:
    static constexpr size_t VALUE_RESERVE{10000}; //!< bytes reserved in the value stream

    /** The key stream, wiped, filled with the type string and the fields. */
    template <typename... Fields>
    DataStream& Key(const std::string& type, const Fields&... fields);
    /** The value stream, wiped, filled with the values. */
    template <typename... Values>
    DataStream& Value(const Values&... values);
    /** The value stream, wiped and empty. */
    DataStream& FreshValueStream();
    /** Writes the value stream under the "tx" key of the id. */
    bool WriteTxValue(const Txid& txid);
    /** The write step: hands key and value to the batch, wipes both, and counts the update on success. */
    bool WriteRecord(DataStream& key, DataStream& value, bool overwrite);
    /** The erase step of one record: wipes the key and counts the update on success. */
    bool DropRecord(DataStream& key);
    /** Commits or rolls back; on success tells the listeners and forgets them. */
    bool EndTxn(bool commit);
    /** Counts one update on the database and asks the batch to flush on every 1000th. */
    void NoteUpdate();

    std::unique_ptr<DatabaseBatch> m_batch;
    WalletDatabase& m_database;
    std::vector<TxnListener> m_txn_listeners; //!< registered during the open transaction
    // Every record is built in these two streams, reserved once per batch: key material passes through them, so
    // each is wiped as soon as its record was handed to the batch (and its buffer again when it is released).
    DataStream m_key_stream;
    DataStream m_value_stream;
};

/** An "mkey" record is stored (one step of a prefix cursor finds a row). */
bool HasMasterKeyRecords(WalletBatch& batch);

/**
 * Runs func inside one database transaction of the batch: committed when func answers true, rolled back when it
 * answers false. A commit that fails is rolled back as well (the listeners then hear on_abort), so the caller's
 * batch never stays inside a failed transaction. False on any failure, logged at debug level with the description.
 * func's exceptions pass through (the transaction then stays open until the batch is closed).
 */
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func);
/** The same on a batch of its own, destroyed before returning (or before an exception leaves). */
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc,
                  const std::function<bool(WalletBatch&)>& func);

} // namespace wallet

#endif // ORRINDEL_WALLET_WALLETDB_H
