// The descriptor key manager: one output descriptor of a descriptor wallet with its look-ahead range, the cache that
// lets it expand again without keys (ML-DSA programs included), the destinations it hands out, its private keys
// (plain or encrypted under the wallet's master key), and signing of transactions, messages and PSBTs with them.

#ifndef ORRINDEL_WALLET_DESCRIPTOR_SCRIPTPUBKEYMAN_H
#define ORRINDEL_WALLET_DESCRIPTOR_SCRIPTPUBKEYMAN_H

#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <wallet/crypter.h>
#include <wallet/private_expansion_cache.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {

/** The output types a new descriptor wallet gets default managers for (receive and change each), in set-up order. */
inline constexpr std::array<OutputType, 3> DEFAULT_DESCRIPTOR_OUTPUT_TYPES{OutputType::MLDSA87, OutputType::MLDSA44,
                                                                          OutputType::BECH32};

/** What an import changes in memory: the descriptor record with its range and cache, the expanded scripts and
 *  the keys. Taken before the import's transaction, put back when the transaction is rolled back. */
struct DescriptorManagerState {
    WalletDescriptor descriptor;
    std::unordered_map<CScript, int32_t, BytesSipHasher> script_index;
    std::map<int32_t, CScript> index_script;
    std::map<CPubKey, int32_t> pubkey_index;
    int32_t max_cached_index{-1};
    std::map<CKeyID, CKey> keys;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> encrypted_keys;
    bool decryption_checked{false};
};

/**
 * The key manager of one output descriptor. It keeps the indexes [range_start, range_end) expanded: every output
 * script they produce maps to its index, and what each index needs for signing is kept in a provider cache. It hands
 * out next_index as the next destination and moves next_index past indexes seen in use.
 *
 * ML-DSA descriptors derive their keys from the seed material of the manager's first private key and the index,
 * never from public data; a locked or watch-only manager can only reproduce the ML-DSA indexes whose programs a
 * top-up cached, and hands out no new ML-DSA destination.
 *
 * Private keys are either all plain or all encrypted under the wallet's master key. The storage outlives the
 * manager. Every public method takes m_desc_mutex (recursive) unless its comment says the caller holds it; while
 * holding it the manager calls the storage's key-store services and opens database batches.
 */
class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    /** An empty manager, set up later by SetupDescriptorGeneration. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t lookahead_size);
    /** A manager of a loaded or imported descriptor. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t lookahead_size);

    // --- Ranges and destinations ---

    /** Only bech32, mldsa87 and mldsa44; ML-DSA types need usable private keys. Writes the advanced next_index and
     *  answers an error, with next_index unchanged, when that write fails. */
    util::Result<CTxDestination> GetNewDestination(OutputType type) override;
    /** ISMINE_SPENDABLE for every registered script, also without private keys. */
    OwnershipType IsMine(const CScript& script) const override;
    /** True when every encrypted key decrypts (after the first success one good key is enough); throws
     *  std::runtime_error when some decrypt and some do not. */
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    /** Encrypts every plain key and writes it through batch (a batch of its own when null). False, when encrypted
     *  keys exist already, when encryption fails or when a record is not written. */
    bool EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    void UndoEncryptKeys(const CKeyingMaterial& master_key) override;
    /** GetNewDestination; index becomes next_index - 1, also on failure. */
    util::Result<CTxDestination> AcquireReservedDestination(OutputType type, bool internal, int64_t& index,
                                                            KeyPoolEntry& keypool) override;
    /** Only the most recently handed out index comes back. */
    void ReleaseReservedDestination(int64_t index, bool internal, const CTxDestination& dest) override;
    /**
     * Expands up to next_index + size (size 0: the look-ahead size) in one database transaction. False when it cannot
     * start the transaction, when an index cannot be expanded (the indexes expanded before stay, committed), or when a
     * record is not written (the transaction is rolled back and the manager's range and cache are as before). Throws
     * std::runtime_error when the commit fails.
     */
    bool TopUp(unsigned int size = 0) override;
    /** Counts the script's index and every earlier unused one as used; returns the destinations skipped over. */
    std::vector<MarkedDestination> MarkUnusedAddresses(const CScript& script) override;
    bool IsActiveScript(const CScript& script) const override;
    /** The descriptor is ranged. */
    bool UsesHDDerivation() const override;
    /** Ranged and single-type, with private keys or indexes still to hand out. */
    bool CanProvideAddresses(bool internal = false) const override;
    bool HasPrivateKeys() const override;
    bool HasEncryptedKeys() const override;
    /** Wipes and drops every ML-DSA secret held in the provider cache; no I/O, only m_desc_mutex. */
    void WipeCachedSecrets() override;
    /** Nothing: a descriptor has no key pool times. */
    std::optional<int64_t> OldestKeyPoolTime() const override;
    /** range_end - next_index. */
    unsigned int KeyPoolSize() const override;
    /** The descriptor's creation time. */
    int64_t FirstKeyTime() const override;
    std::unique_ptr<KeyOriginMetadata> KeyMetadataFor(const CTxDestination& dest) const override;
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const override;
    bool CanProvideFor(const CScript& script, SigningState& state) override;
    bool SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                    std::map<int, bilingual_str>& input_errors,
                    std::optional<CAmount>* spent_total = nullptr) const override;
    MessageSigningResult SignMessageForDestination(MessageSignatureFormat format, const std::string& message,
                                                   const CTxDestination& dest, std::string& signature) const override;
    std::optional<PsbtErrorCode> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                          int sighash_type = SIGHASH_DEFAULT, bool sign = true,
                                          bool bip32derivs = false, int* n_signed = nullptr, bool finalize = true,
                                          std::vector<bilingual_str>* warnings = nullptr) const override;
    /** The descriptor id. */
    uint256 ManagerId() const override;
    OutputScriptSet AllScriptPubKeys() const override;

    /**
     * The top-up inside the caller's batch (and its transaction, if any). False when an index cannot be expanded
     * or the "walletdescriptor" record is not written; throws std::runtime_error "TopUpWithDB: writing cache items
     * failed" when cache records are not written. The target end is never below the expanded range.
     */
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);
    /** The registered scripts whose index is at least minimum. */
    OutputScriptSet ScriptPubKeysFromIndex(int32_t minimum) const;
    /** One past the last expanded index. */
    int32_t CachedRangeEnd() const;
    WalletDescriptor CopyWalletDescriptor() const;
    /** The descriptor alone, shared: no copy of the record's cache, which may be large. */
    std::shared_ptr<const Descriptor> SharedDescriptor() const;
    /** The output type the descriptor produces, without copying the record (its cache may be large). */
    std::optional<OutputType> DescriptorOutputType() const;

    // --- Keys ---

    /** The key id is held, plain or encrypted. */
    bool HoldsKey(const CKeyID& key_id) const;
    /** Adds the key (encrypted when the wallet is) and writes it through batch; true, writing nothing, for a held
     *  key; false when the wallet is locked or the write fails. The wallet must allow private keys (asserted). The
     *  caller holds m_desc_mutex. */
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey);
    /** The same in a batch of its own; throws std::runtime_error when it fails. */
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);
    /** Loading: a plain key record. */
    bool LoadKey(const CKeyID& key_id, const CKey& key);
    /** Loading: an encrypted key record; false when plain keys are held. */
    bool LoadCryptedKey(const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret);
    /** The private key, decrypted when the wallet is encrypted and unlocked. The caller holds m_desc_mutex. */
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    /** GetKey for a caller that does not hold m_desc_mutex. */
    std::optional<CKey> LockAndGetKey(const CKeyID& key_id) const;
    /** Every private key usable now: the plain keys, or the decrypted ones of an unlocked wallet (an entry that does
     *  not decrypt is an empty key). The caller holds m_desc_mutex. */
    std::map<CKeyID, CKey> GetKeys() const;
    /** Puts GetKeys into the provider, the first key's 32 secret bytes as its ML-DSA seed material, and the extended
     *  keys derived along the descriptor's key paths. The caller holds m_desc_mutex. */
    void FillPrivateProvider(FlatSigningProvider& provider) const;

    // --- Signing data ---

    /** What signing the index needs, with its private data when include_private; null when the index cannot be
     *  expanded. The caller holds m_desc_mutex. */
    std::unique_ptr<FlatSigningProvider> SigningProviderForIndex(int32_t index, bool include_private) const;
    /** SigningProviderForIndex of the script's index; null for a script not registered. */
    std::unique_ptr<FlatSigningProvider> SigningProviderForScript(const CScript& script, bool include_private) const;
    /** The provider of the index that produced pubkey, when it holds that key's private key. */
    std::unique_ptr<FlatSigningProvider> SigningProviderForPubKey(const CPubKey& pubkey) const;
    /** What signing every registered script of the list needs, merged into one provider (null when none is
     *  registered). The private data of the indexes comes from one private provider, filled once, and is kept
     *  for the next call while the keys are usable, for the most recently used indexes only (wiped with the other
     *  cached secrets when the wallet locks). */
    std::unique_ptr<FlatSigningProvider> SigningProviderForScripts(const std::vector<CScript>& scripts,
                                                                   bool include_private) const;
    /** SigningProviderForIndex without private data, then the index's private data: kept from an earlier call while
     *  the keys are usable, else expanded with priv, which is filled on first need so that the callers' several
     *  indexes share one derivation along the descriptor's key paths. The caller holds m_desc_mutex. */
    std::unique_ptr<FlatSigningProvider> SigningProviderForIndexSharing(int32_t index, bool include_private,
                                                                        std::optional<FlatSigningProvider>& priv) const;
    /** InferDescriptorFromScript of a registered script over what SolvingProviderFor would hand out, read in place
     *  from the index's cached provider; null for a script not registered or an index that cannot be expanded. */
    std::unique_ptr<Descriptor> InferDescriptorFor(const CScript& script) const;
    /** The descriptor's text, with its private keys when priv. */
    bool RenderDescriptor(std::string& out, bool priv) const;
    /** The descriptor's public text as it stands (no normalization), without copying the record. */
    std::string DescriptorPublicText() const;

    // --- Set-up, update and loading ---

    /** Sets up the default descriptor of the type from the master key, writing key, descriptor and top-up through
     *  batch. False when a descriptor is set already; throws std::runtime_error when a write fails. Needs the
     *  descriptors flag (asserted). */
    bool SetupDescriptorGeneration(WalletBatch& batch, const ExtPrivKey& master_key, OutputType type, bool internal);
    /** Both ids are non-zero and equal. */
    bool MatchesWalletDescriptor(const WalletDescriptor& descriptor) const;
    /** The descriptor matches and its range includes the current one; otherwise error says why. */
    bool CanUpdateToDescriptor(const WalletDescriptor& descriptor, std::string& error) const;
    /** Replaces the descriptor by a wider one of the same id, forgetting the expanded range; throws
     *  std::runtime_error when CanUpdateToDescriptor refuses. */
    void UpdateWalletDescriptor(const WalletDescriptor& descriptor);
    /** The state an import may change, to put back with RestoreState. */
    DescriptorManagerState SaveState() const;
    /** Puts the saved state back; the private expansions made since are dropped. The wallet's script cache is
     *  the caller's. */
    void RestoreState(DescriptorManagerState&& state);
    /** Writes the "walletdescriptor" record; throws std::runtime_error when that fails. */
    void WriteDescriptor();
    /** Loading: takes the cache read from the records and registers every index of the range it expands; throws
     *  std::runtime_error when one script stands at two indexes. */
    void LoadDescriptorCache(const DescriptorCache& cache);
    /** Loading, after the keys: derives with the private keys the indexes the cache did not expand (nothing is
     *  written). */
    void DeriveMissingScripts();
    /** Adds the last hardened extended keys to the cache and writes them, once, in an unlocked wallet; throws
     *  WalletWriteError when they cannot be written. */
    void UpgradeDescriptorCache();

protected:
    /** Maps script to index and index to script. The caller holds m_desc_mutex. */
    void RegisterScript(const CScript& script, int32_t index);

    //! every registered script -> its index; hashed, as the wallet asks about every output it sees
    std::unordered_map<CScript, int32_t, BytesSipHasher> m_script_index;
    std::map<int32_t, CScript> m_index_script;    //!< each registered index -> the last script registered for it
    std::map<CPubKey, int32_t> m_pubkey_index;    //!< each public key seen while expanding -> the first index
    int32_t m_max_cached_index{-1};               //!< end of the expanded range minus one; -1 when none
    std::map<CKeyID, CKey> m_keys;                //!< plain private keys
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> m_encrypted_keys; //!< encrypted secrets
    bool m_decryption_checked{false};             //!< one CheckDecryptionKey succeeded with every key
    int64_t m_lookahead_size;                     //!< indexes kept expanded beyond next_index
    /** Signing data of each expanded index; its ML-DSA secrets are wiped when the wallet locks. */
    mutable std::map<int32_t, FlatSigningProvider> m_provider_cache;
    /** Private signing data of the most recently used indexes SigningProviderForScripts expanded while the keys
     *  were usable, at most PrivateExpansionCache::DEFAULT_CAPACITY of them: an unencrypted wallet never locks, and
     *  signing from ever new addresses must not grow its locked memory without end. Wiped when the wallet locks. */
    mutable PrivateExpansionCache m_private_expansions;
    WalletDescriptor m_wallet_descriptor;
    mutable std::recursive_mutex m_desc_mutex;    //!< guards every member above

private:
    /** What a top-up changed, to put back when its transaction is rolled back. Its size follows the indexes the
     *  top-up expands, not the cache it adds to: a copy of the whole cache made every new address cost in step
     *  with every address handed out before. */
    struct TopUpUndo {
        DescriptorCache added_cache; //!< exactly the entries the top-up added to the cache
        int32_t range_start{0};
        int32_t range_end{0};
        int32_t max_cached_index{-1};
    };
    enum class TopUpOutcome { DONE, NOT_EXPANDED, NOT_WRITTEN };

    /** TopUpWithDB, saving into undo (when given) what it changes before it changes it. */
    TopUpOutcome TopUpInBatch(WalletBatch& batch, unsigned int size, TopUpUndo* undo);
    /** The scripts of next_index: from the cache, the registered script, or derived with the private keys (then
     *  registered and cached when register_new). Empty when none can be had. */
    std::vector<CScript> ScriptsOfNextIndex(bool register_new);
    /** Registers the scripts of index i and the public keys of out not seen before. */
    void RegisterExpansion(int32_t index, const std::vector<CScript>& scripts, const FlatSigningProvider& out,
                           std::set<CScript>& new_scripts);
    /** The encrypted form of the key's secret under the master key; nothing when encryption fails. The caller holds
     *  m_desc_mutex and no key-store lock. */
    std::optional<std::vector<unsigned char>> EncryptKey(const CKeyingMaterial& master_key, const CKey& key,
                                                         const CPubKey& pubkey) const;
    /** Writes the "walletdescriptor" record in a batch of its own. */
    bool StoreOwnDescriptor();
};

} // namespace wallet

#endif // ORRINDEL_WALLET_DESCRIPTOR_SCRIPTPUBKEYMAN_H
