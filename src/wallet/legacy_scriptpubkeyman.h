// The key managers of non-descriptor ("legacy") wallets: the key store that holds a legacy wallet's keys, scripts,
// watched outputs, metadata, HD chains and key-pool indexes as they were read, with the legacy ownership rules; and
// the full manager built on it, which derives keys from its HD seed, writes them (plain or encrypted) and hands them
// out through its key pool.

#ifndef ORRINDEL_WALLET_LEGACY_SCRIPTPUBKEYMAN_H
#define ORRINDEL_WALLET_LEGACY_SCRIPTPUBKEYMAN_H

#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/hasher.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {

class LegacyDataSPKM;
struct MigrationData;

/** How the legacy rules judge one script. The values are fixed. */
enum class LegacyMatch : int {
    MATCH_NONE = 0,
    MATCH_WATCHED = 1,
    MATCH_SPENDABLE = 2,
    MATCH_INVALID = 3, //!< a shape the legacy rules forbid in this context; no enclosing watch entry can save it
};

/** Where the judged script sits. Uncompressed keys are acceptable only outside witness scripts. */
enum class LegacyScriptContext : int {
    CTX_TOP_LEVEL = 0,      //!< the output script itself
    CTX_REDEEM_SCRIPT = 1,  //!< inside pay-to-script-hash
    CTX_WITNESS_SCRIPT = 2, //!< inside a version-0 witness output
};

/** The longest redeem script the store keeps, in bytes; longer ones can never be redeemed. */
inline constexpr size_t LEGACY_MAX_REDEEM_SCRIPT_SIZE{520};

/**
 * The legacy ownership rules: judges the script in the context; with recurse, known redeem and witness scripts are
 * judged themselves, otherwise they count as spendable. Takes no lock of its own (each lookup locks the store), so a
 * caller needing one consistent answer over several scripts holds the store's key-store lock.
 */
LegacyMatch MatchLegacyScript(const LegacyDataSPKM& store, const CScript& script, LegacyScriptContext context,
                              bool recurse);

/** The script is a bare pay-to-public-key output whose key lies on the curve; the key goes to pubkey. */
bool ExtractSinglePubKey(const CScript& script, CPubKey& pubkey);

/** The ids of every key the script involves, as the descriptor inferred for it against the provider expands at
 *  position 0, in ascending order. */
std::vector<CKeyID> AffectedKeyIds(const CScript& script, const SigningProvider& provider);

/** The output types a legacy wallet serves: legacy, p2sh-segwit and bech32. */
extern const std::unordered_set<OutputType> LEGACY_OUTPUT_TYPES;

/** Orders scripts by length, then bytes, as the watched set keeps them. */
struct LegacyScriptOrder {
    bool operator()(const CScript& a, const CScript& b) const;
};

/** Hashes a key id's 20 bytes with a salted SipHash, for the retired chains. */
class KeyIdSipHasher
{
public:
    size_t operator()(const CKeyID& id) const noexcept
    {
        return m_bytes(std::span<const unsigned char>{id.begin(), id.end()});
    }

private:
    BytesSipHasher m_bytes;
};

/**
 * The key store of a legacy wallet, filled by the record readers while the wallet loads: private keys (plain or
 * encrypted, never both), redeem scripts, watched output scripts and their keys, metadata, the HD chain states and
 * the key-pool indexes. It answers the key-manager questions on that data (ownership, the decryption check,
 * signing-provider lookups) and writes nothing except the checksum rewrite of a full decryption check and the
 * deletion of the legacy records. Every member is guarded by the recursive key-store lock m_key_store_mutex, which
 * every operation takes; the wallet's master-key lock is always taken after it. The storage outlives the store.
 */
class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
public:
    explicit LegacyDataSPKM(WalletStorage& storage) : ScriptPubKeyMan(storage) {}

    /** The key-store lock, for callers that must keep the store still across several of its operations. */
    std::recursive_mutex& KeyStoreMutex() const { return m_key_store_mutex; }

    // Key manager slots.
    OwnershipType IsMine(const CScript& script) const override;
    /**
     * Decrypts the stored keys with the master key: one is proof enough, except after a key was loaded without a
     * valid checksum, when every key is decrypted and its record rewritten with the checksum. False for a wrong key
     * and for a damaged store that holds plain keys beside master keys (logged). Throws std::runtime_error when some
     * keys decrypt and others do not.
     */
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    /** Owned, and walking its keys in id order a key derived from the active seed comes before any key without
     *  metadata. */
    bool IsActiveScript(const CScript& script) const override;
    /** A LegacySigningProvider over this store, whatever the script; the store must outlive it. */
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const override;
    bool CanProvideFor(const CScript& script, SigningState& state) override;
    /** The same for every legacy store: first byte 1, the others 0. */
    uint256 ManagerId() const override;
    /** The candidate scripts (CollectCandidateScripts) that are owned. */
    OutputScriptSet AllScriptPubKeys() const override;

    /** Holds the key-store lock for a caller whose several steps must see one store; the operations still take it
     *  (it is recursive). Taken after the wallet lock. */
    std::unique_lock<std::recursive_mutex> LockKeyStore() const { return std::unique_lock{m_key_store_mutex}; }

    // Store operations of the legacy manager; the four lookups are also the signing-provider lookups.
    /** Adds a private key to the store, learning its scripts. */
    virtual bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey);
    /** With master keys: an encrypted key is held; else a plain one. */
    bool HasKeyId(const CKeyID& keyid) const override;
    /** With master keys the key is decrypted with the in-memory master key (false while locked). */
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    /** A held key's public key, else a watched one's. */
    bool GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const override;
    /** False without metadata; without a stored origin the fingerprint is the key id's first four bytes and the
     *  path is left as it was. */
    bool GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const override;
    virtual void LoadKeyMeta(const CKeyID& keyid, const KeyOriginMetadata& meta);
    virtual void LoadScriptMeta(const ScriptId& script_id, const KeyOriginMetadata& meta);

    // Load operations, called by the record readers.
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    /** checksum_valid false marks the store for a full decryption check. */
    bool LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret, bool checksum_valid);
    /** False while plain keys are held; otherwise stores (replacing) and learns the key's scripts. */
    bool AddCryptedKeyToStore(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret);
    /** A script over 520 bytes is not kept: a warning is logged and loading goes on (true). */
    bool LoadCScript(const CScript& redeem_script);
    bool LoadWatchScript(const CScript& script);
    bool AddWatchScriptToStore(const CScript& script);
    void LoadActiveHDChain(const HDChainState& chain);
    /** Adds or replaces a retired chain; its seed id must not be null (assertion). */
    void AddInactiveChain(const HDChainState& chain);
    /** A "pool" record: its index joins the pre-split, internal or external set by the entry's flags. */
    void LoadPoolEntry(int64_t index, const KeyPoolEntry& entry);

    // Lookups.
    /** Whether the public key GetPubKeyById gives for the id is compressed, without deriving it from a plain key;
     *  nothing when GetPubKeyById finds none. */
    std::optional<bool> IsCompressedKey(const CKeyID& keyid) const;
    bool GetWatchedPubKey(const CKeyID& keyid, CPubKey& pubkey) const;
    /** The active HD chain (a null seed without HD). */
    HDChainState ActiveHDChain() const
    {
        std::lock_guard lock{m_key_store_mutex};
        return m_active_hd_chain;
    }
    bool IsWatchedScript(const CScript& script) const;
    bool HasWatchOnlyScripts() const;
    /** The creation time of every key with metadata (0 for an unknown time), by id. */
    std::map<CKeyID, int64_t> KeyCreationTimes() const;
    /** The key's metadata; nothing for a key without an entry. */
    std::optional<KeyOriginMetadata> KeyMetadataById(const CKeyID& keyid) const;
    /** The creation time in the script's metadata; nothing for a script without an entry. */
    std::optional<int64_t> ScriptCreationTime(const ScriptId& script_id) const;
    /** The key waits in one of the pools, not handed out yet. */
    bool IsPoolKey(const CKeyID& keyid) const;
    /** Watched scripts the legacy rules do not own (a pay-to-script-hash nested in another, for instance). */
    OutputScriptSet UnrecognisedWatchScripts() const;
    /** Every output script the store could own: four per key and four per redeem or watched script. */
    OutputScriptSet CollectCandidateScripts() const;

    /** Erases every record of the ten legacy types in one transaction; on failure none is erased. The in-memory
     *  data stays. */
    bool DeleteRecords();
    /** The erase inside the caller's transaction; false at the first type that fails. */
    bool DeleteRecordsInBatch(WalletBatch& batch);

    /**
     * Builds the descriptor managers, descriptor texts and master key that replace this store, writing the new
     * managers' records in one database transaction; the store itself is left unchanged. Nothing when the store is
     * locked, a database step fails or the store breaks an invariant of a consistent file (logged as an internal
     * bug); nothing is committed then. Holds the key-store lock throughout. Declared in wallet/legacy_migration.h.
     */
    std::optional<MigrationData> MigrateToDescriptor();

protected:
    /** Scripts ordered by length, then bytes. */
    using WatchScriptSet = std::set<CScript, LegacyScriptOrder>;

    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> m_crypted_keys; //!< public key, encrypted secret
    WatchScriptSet m_watch_scripts;
    std::map<CKeyID, CPubKey> m_watch_pubkeys; //!< keys of watched bare pay-to-public-key scripts
    HDChainState m_active_hd_chain;            //!< null seed without HD
    std::unordered_map<CKeyID, HDChainState, KeyIdSipHasher> m_inactive_chains; //!< retired chains by seed id
    bool m_decryption_checked_all{true}; //!< false while a key loaded without checksum awaits a full check
    std::map<CKeyID, KeyOriginMetadata> m_key_metadata;
    std::map<ScriptId, KeyOriginMetadata> m_script_id_metadata; //!< watched scripts' creation times
    /** The public key each plain key was added with (loading reads it from the record): a key id names one public
     *  key for good, so entries never go stale, and the scans of every key need no public-key computation. */
    std::map<CKeyID, CPubKey> m_plain_key_pubkeys;

    /** Stores a plain key with its public key. The caller holds the key-store lock. */
    bool AddPlainKey(const CKey& key, const CPubKey& pubkey);
    /** The public key of the plain key held under the id: the one it was added with, else computed from it. The
     *  caller holds the key-store lock. */
    CPubKey PlainKeyPubKey(const CKeyID& keyid, const CKey& key) const;

    std::set<int64_t> setInternalKeyPool;    //!< available change keys
    std::set<int64_t> setExternalKeyPool;    //!< available receive keys
    std::set<int64_t> set_pre_split_keypool; //!< available keys made before the chain split; serve every request
    int64_t m_max_keypool_index{0};          //!< highest index ever assigned or loaded; indexes are never reused
    std::map<CKeyID, int64_t> m_key_to_pool_index; //!< every available pool key (reserved keys are absent)
};

/** The read-only view SolvingProviderFor hands out: scripts, public keys and origins of the store, never private
 *  keys. The store must outlive it. */
class LegacySigningProvider : public SigningProvider
{
public:
    explicit LegacySigningProvider(const LegacyDataSPKM& store) : m_store{store} {}

    bool GetCScriptById(const ScriptId& scriptid, CScript& script) const override;
    bool HasCScriptId(const ScriptId& scriptid) const override;
    bool GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetKey(const CKeyID&, CKey&) const override { return false; }
    bool HasKeyId(const CKeyID&) const override { return false; }

private:
    const LegacyDataSPKM& m_store;
};

/**
 * The key manager of a legacy wallet that is not read-only: on the store it derives keys from its HD seed along
 * m/0'/0'/n' and m/0'/1'/n' (or makes random ones in wallets older than HD), writes every new key (plain, or
 * encrypted with the wallet's master key), and keeps a pool of pre-generated keys under never-reused indexes, handed
 * out through reserve, commit and release. Every operation takes the recursive key-store lock unless its comment
 * says the caller holds it; CommitReservedDestination and LowerFirstKeyTime take none and are serialised by the
 * caller with the other operations of the same wallet.
 */
class LegacyScriptPubKeyMan : public LegacyDataSPKM
{
public:
    /** keypool_size: the configured number of available keys per pool (the wallet passes at least 1). */
    LegacyScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size)
        : LegacyDataSPKM(storage), m_keypool_target_size{keypool_size} {}

    // Key manager slots of the pool.
    /** Tops up, then takes an external pool key (or makes one) and learns its segwit scripts for the type. */
    util::Result<CTxDestination> GetNewDestination(OutputType type) override;
    util::Result<CTxDestination> AcquireReservedDestination(OutputType type, bool internal, int64_t& index,
                                                            KeyPoolEntry& keypool) override;
    /** Drops the pool record of the reserved index; an index not reserved throws std::out_of_range. */
    void CommitReservedDestination(int64_t index, OutputType type) override;
    /** Puts the reserved index back; an index not reserved throws std::out_of_range. */
    void ReleaseReservedDestination(int64_t index, bool internal, const CTxDestination& dest) override;
    /** Fills every chain (active pools, retired chains up to their used ends) in one transaction. Throws
     *  std::runtime_error when the commit fails. */
    bool TopUp(unsigned int size = 0) override;
    /** A pool key seen in use retires every older key of its pool; a key of a retired seed advances that chain. */
    std::vector<MarkedDestination> MarkUnusedAddresses(const CScript& script) override;
    bool SetupKeyGeneration(bool force = false) override;
    bool UsesHDDerivation() const override;
    bool CanProvideAddresses(bool internal = false) const override;
    bool Upgrade(int prev_version, int new_version, bilingual_str& error) override;
    void OnDatabaseRewrite() override;
    std::optional<int64_t> OldestKeyPoolTime() const override;
    unsigned int KeyPoolSize() const override;
    int64_t FirstKeyTime() const override;

    // Key manager slots of encryption, listings and signing.
    /** Encrypts every plain key, writing each "ckey" through batch (a batch of its own per key when null). False,
     *  with nothing changed, when encrypted keys exist already; false when one key cannot be encrypted or written,
     *  the plain keys then being the manager's keys again (what was written is the caller's to abort). */
    bool EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    void UndoEncryptKeys(const CKeyingMaterial& master_key) override;
    /** The key metadata of the key the destination pays to, else the metadata of its script. */
    std::unique_ptr<KeyOriginMetadata> KeyMetadataFor(const CTxDestination& dest) const override;
    bool HasPrivateKeys() const override;
    bool HasEncryptedKeys() const override;
    /** Signs with this store as the signing provider. */
    bool SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                    std::map<int, bilingual_str>& input_errors,
                    std::optional<CAmount>* spent_total = nullptr) const override;
    /** The legacy format only for pay-to-public-key-hash destinations; the BIP 322 formats for any. */
    MessageSigningResult SignMessageForDestination(MessageSignatureFormat format, const std::string& message,
                                                   const CTxDestination& dest, std::string& signature) const override;
    /** Throws std::out_of_range when the PSBT has fewer input records than inputs. */
    std::optional<PsbtErrorCode> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                          int sighash_type = SIGHASH_DEFAULT, bool sign = true,
                                          bool bip32derivs = false, int* n_signed = nullptr, bool finalize = true,
                                          std::vector<bilingual_str>* warnings = nullptr) const override;

    // Signing-provider listing and metadata loading.
    /** The encrypted keys' ids in an encrypted wallet, else the plain keys'. */
    std::set<CKeyID> ListKeyIds() const override;
    /** The store's load, then the earliest key time lowered to the metadata's. */
    void LoadKeyMeta(const CKeyID& keyid, const KeyOriginMetadata& meta) override;
    void LoadScriptMeta(const ScriptId& script_id, const KeyOriginMetadata& meta) override;

    // Watched scripts and the bulk imports. They take no key-store lock across their steps (each step locks what it
    // touches); the wallet serialises them with its other operations. Each import writes through one batch without
    // a transaction and stops at the first add that fails, keeping what it wrote before.
    /** Watches the script and writes its records with its metadata; a script without metadata time makes the
     *  earliest key time 1. False when the records are not written (the script is watched in memory still). */
    bool AddWatchScriptWithBatch(WalletBatch& batch, const CScript& script);
    /** The same with the metadata's creation time set first. */
    bool AddWatchScriptWithBatch(WalletBatch& batch, const CScript& script, int64_t create_time);
    bool AddWatchScript(const CScript& script);
    bool AddWatchScript(const CScript& script, int64_t create_time);
    /** What the imports through a batch put into memory, for ForgetImport to take back when the batch's
     *  transaction is not committed after all. */
    struct ImportJournal {
        struct Key {
            CKeyID id;
            std::optional<KeyOriginMetadata> previous_meta; //!< none: the key had no metadata before
            bool learned_witness_script{false};             //!< its witness script was not known before
            std::vector<CScript> unwatched;                 //!< watched scripts the key made redundant
        };
        struct Script {
            CScript script;
            std::optional<KeyOriginMetadata> previous_meta;
        };
        std::vector<Key> keys;
        std::vector<Script> scripts;
    };
    /** Redeem scripts; a known one is skipped (logged). A positive timestamp becomes each new script's time and
     *  lowers the earliest key time. A script whose record is refused is not kept in memory. */
    bool ImportScriptsToStore(const std::set<CScript>& scripts, int64_t timestamp);
    /** The same through the caller's batch, each added script noted in the journal when one is given. */
    bool ImportScriptsToStore(WalletBatch& batch, const std::set<CScript>& scripts, int64_t timestamp,
                              ImportJournal* journal);
    /** Private keys by id; a held one is skipped (logged). Each new key gets the timestamp, 0 included. Nothing of
     *  a key whose record is refused stays in memory (key, metadata, learned script). */
    bool ImportPrivKeysToStore(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp);
    /** One key of ImportPrivKeysToStore through the caller's batch, its public key already computed and matched
     *  to it by the caller; the added key is noted in the journal when one is given. */
    bool ImportCheckedPrivKey(WalletBatch& batch, const CKey& key, const CPubKey& pubkey, int64_t timestamp,
                              ImportJournal* journal);
    /** Takes back from memory, newest first, what the journal's imports added; the earliest key time stays
     *  lowered (a rescan that starts early only reads more). */
    void ForgetImport(const ImportJournal& journal);
    /** Writes every origin, then watches each listed key not known yet (logged skip) through its raw script and,
     *  with add_keypool, puts it into the internal or external pool as its flag says. */
    bool ImportPubKeysToStore(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                              const std::map<CKeyID, CPubKey>& pubkey_map,
                              const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                              bool add_keypool, int64_t timestamp);
    /** Watches each script; with have_solving_data scripts the store owns already are skipped. */
    bool ImportScriptPubKeysToStore(const std::set<CScript>& script_pub_keys, bool have_solving_data,
                                    int64_t timestamp);
    /** Stores the origin in the key's metadata (its path text in hdKeypath) and rewrites its "keymeta" record. */
    bool AddKeyOriginWithBatch(WalletBatch& batch, const CPubKey& pubkey, const KeyOriginInfo& info);

    // Key write path.
    /** Plain without master keys; encrypted (false while locked) with them, the record written at once. */
    bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey) override;
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override;
    bool AddCScript(const CScript& redeem_script) override;
    /** Adds the key and writes its record, then drops the watched scripts it makes redundant (noted in unwatched
     *  when given). When the key was not held before and its add or record fails, nothing of it stays in memory. */
    bool AddKeyWithBatch(WalletBatch& batch, const CKey& key, const CPubKey& pubkey,
                         std::vector<CScript>* unwatched = nullptr);
    bool AddEncryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret);
    bool AddScriptWithBatch(WalletBatch& batch, const CScript& redeem_script);
    /** Stops watching the script (and its key); false when its records could not be erased. */
    bool RemoveWatchScript(const CScript& script);

    // HD seeds, chains and key generation.
    /** An HD seed is installed, or the wallet is older than HD (random keys can always be made). */
    bool CanMakeKeys() const;
    CPubKey DeriveNewSeed(const CKey& key);
    CPubKey MakeNewSeed();
    /** Makes the seed the active chain's (version 2 with the chain split, else 1), retiring the old chain. */
    void InstallHDSeed(const CPubKey& seed);
    void AddHDChain(const HDChainState& chain);
    /** Derives the chain's next unused child into key (and its public key into pubkey when given) and metadata;
     *  the active chain's record is rewritten. The caller holds the key-store lock. */
    void DeriveNewChildKey(WalletBatch& batch, KeyOriginMetadata& metadata, CKey& key, HDChainState& chain,
                           bool internal, CPubKey* pubkey = nullptr);
    /** A new key (derived on the chain, or random before HD), stored and written. The caller holds the key-store
     *  lock. */
    CPubKey GenerateNewKey(WalletBatch& batch, HDChainState& chain, bool internal);
    /** Keeps the earliest key time: 0 and 1 count as "from the start"; never raised. */
    void LowerFirstKeyTime(int64_t time);
    /** Fills the key origin of derived keys' metadata from their seeds; entries whose seed key is missing keep
     *  their metadata. Throws std::runtime_error for an unparsable stored path. */
    void FillKeyOriginMetadata();

    // The pool.
    /** Takes the oldest key of the pool the request maps to; false (index -1) when that pool is empty. Throws
     *  std::runtime_error for a damaged entry, whose index has then left its set. */
    bool ReserveKeyFromKeyPool(int64_t& index, KeyPoolEntry& keypool, bool internal);
    /** A key for a new external destination: from the pool, or made now; false when neither can be had. */
    bool TakePoolKey(CPubKey& pubkey, OutputType type);
    /** Adds the P2WPKH script of a compressed key for the p2sh-segwit and bech32 types. */
    void LearnSegwitScripts(const CPubKey& key, OutputType type);
    /** Drops every pool record and index (reservations stay) and refills; false with private keys disabled. */
    bool NewKeyPool();
    void AddKeypoolPubkeyWithDB(const CPubKey& pubkey, bool internal, WalletBatch& batch);
    size_t CountExternalPoolKeys() const;

protected:
    /** Makes the chain's missing keys; pool keys only for the active chain. False while locked. */
    bool RefillChain(WalletBatch& batch, HDChainState& chain, unsigned int size);
    bool ExtendInactiveChain(const CKeyID& seed_id, int64_t child, bool internal);
    /** Retires every available key of the index's pool up to it. The caller holds the key-store lock. */
    std::vector<KeyPoolEntry> RemovePoolKeysUpTo(int64_t index);
    /** Moves the external pool into the pre-split pool, rewriting each record. The caller holds the lock. */
    void MarkPreSplitKeys();
    /** The creation time of the set's lowest index, or now for an empty set. The caller holds the lock. */
    int64_t GetOldestKeyTimeInPool(const std::set<int64_t>& set, WalletBatch& batch) const;

    /** Removes a watched script that a new key makes redundant, through the batch of the key's write (which may be
     *  inside a transaction). */
    bool RemoveWatchScriptWithBatch(WalletBatch& batch, const CScript& script);
    /** Drops a watched script from memory only (the file never had it, or loses it through the caller's batch). */
    void ForgetWatchScript(const CScript& script);
    /** Drops a private key (plain or encrypted) from memory only, with its learned witness script when asked. */
    void ForgetKey(const CKeyID& id, bool forget_witness_script);
    /** Puts the key's metadata back as it was (erased when there was none). */
    void RestoreKeyMetadata(const CKeyID& id, const std::optional<KeyOriginMetadata>& previous);
    /** The id of the key-hash witness script a compressed key learns when added. */
    static ScriptId KeyWitnessScriptId(const CKeyID& id);

    WalletBatch* m_key_write_batch{nullptr}; //!< set for one key addition (or one store-wide encryption)
    int64_t m_first_key_time{std::numeric_limits<int64_t>::max()}; //!< seconds; the largest value: no key yet
    int64_t m_keypool_target_size;                        //!< configured available keys per pool
    std::map<int64_t, CKeyID> m_index_to_reserved_key;    //!< neither committed nor released yet

private:
    /** The chain key m/0'/0' or m/0'/1' of a seed, with what each child derivation needs of it. */
    struct ChainKeys {
        CKeyID seed_id;
        bool internal{false};
        ExtPrivKey chain_key;
        CPubKey chain_pubkey;
        std::array<unsigned char, 4> master_fingerprint{};
    };
    /** The chain keys of the seed: the kept ones while a refill keeps them, else derived into scratch. Throws
     *  std::runtime_error when the seed is missing or a derivation fails. */
    const ChainKeys& ChainKeysFor(const CKeyID& seed_id, bool internal, std::optional<ChainKeys>& scratch);

    /** Set only while one refill runs, so that its keys share one derivation of the chain key; the secrets it
     *  keeps are wiped when the refill ends. */
    bool m_keep_chain_keys{false};
    std::optional<ChainKeys> m_chain_keys;
};

} // namespace wallet

#endif // ORRINDEL_WALLET_LEGACY_SCRIPTPUBKEYMAN_H
