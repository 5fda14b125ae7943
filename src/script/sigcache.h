#ifndef ORRINDEL_SCRIPT_SIGCACHE_H
#define ORRINDEL_SCRIPT_SIGCACHE_H

#include <crypto/sha256.h>
#include <script/sigchecker.h>
#include <uint256.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

/**
 * A fixed-size set of 32-byte salted digests: a cuckoo-hash table with eight candidate slots per entry, a
 * per-slot "may be overwritten" (collection) bit and a two-epoch ageing scheme, so that old entries give way to new
 * ones without any explicit removal. Entries must already be uniformly distributed (salted hashes); their eight
 * little-endian 32-bit words are used directly as the hash values.
 *
 * Thread safety: Contains() may run concurrently with other Contains() calls (it only reads slots and sets
 * collection bits atomically); Setup() and Insert() need exclusive access. SignatureCache provides that locking.
 */
class CuckooTable
{
public:
    CuckooTable() = default;
    CuckooTable(const CuckooTable&) = delete;
    CuckooTable& operator=(const CuckooTable&) = delete;

    /** Sizes the table to max(2, n) empty slots and returns that count. Call once, before any other use. */
    uint32_t Setup(uint32_t n);

    /** Adds the entry. A present entry is only refreshed; otherwise up to DepthLimit() displacements are made and
     *  the entry carried last may be dropped. Ages the epochs first. */
    void Insert(const uint256& entry);

    /** True when the entry is held. With erase, its slot is marked overwritable; the entry stays findable until a
     *  later insert reuses the slot. */
    bool Contains(const uint256& entry, bool erase) const;

    /** Starts loading the entry's eight slots into the processor's caches and returns at once, so that a Contains
     *  of it made a little later (after lookups of other entries) does not wait for memory. Changes nothing. */
    void Prefetch(const uint256& entry) const;

    uint32_t Size() const { return m_size; }
    uint8_t DepthLimit() const { return m_depth_limit; }
    uint32_t EpochSize() const { return m_epoch_size; }

private:
    using Locations = std::array<uint32_t, 8>;
    Locations ComputeLocations(const uint256& entry) const;
    bool IsCollectable(uint32_t slot) const;
    void SetCollectable(uint32_t slot) const;
    void ClearCollectable(uint32_t slot) const;
    void AgeEpochs();

    std::vector<uint256> m_table;
    uint32_t m_size{0};
    std::unique_ptr<std::atomic<uint8_t>[]> m_collection_flags; // bit i%8 of byte i/8 set: slot i may be overwritten
    std::vector<bool> m_epoch_flags;                             // set: slot filled in the current epoch
    uint32_t m_epoch_counter{0};                                 // inserts left before the next epoch scan
    uint32_t m_epoch_size{1};                                    // 45 % of the slots, at least 1
    uint8_t m_depth_limit{0};                                    // displacements allowed per insert
};

/**
 * The process-wide set of (signature hash, public key, signature) triples that verified. Entries are SHA-256
 * digests salted with 32 random bytes drawn at construction (plus a one-byte padding per signature scheme, so
 * ECDSA and Schnorr triples never share an entry and the salt fills one SHA-256 block exactly).
 *
 * Thread safety: all methods may be called concurrently. Lookups share the reader-writer lock, inserts take it
 * exclusively; entry construction needs no lock.
 */
class SignatureCache
{
public:
    /** Sizes the table from a byte budget (32 bytes per entry) and logs the resulting size. */
    explicit SignatureCache(size_t max_size_bytes);
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    /** pubkey: the key's meaningful bytes (33 or 65; empty for an invalid key). sig: the DER signature bytes as
     *  handed to the verification. */
    uint256 MakeEcdsaEntry(const uint256& sighash, std::span<const unsigned char> sig,
                           std::span<const unsigned char> pubkey) const;
    /** xonly_pubkey: the 32-byte x-only key; sig: the signature bytes as handed to the verification. */
    uint256 MakeSchnorrEntry(const uint256& sighash, std::span<const unsigned char> sig,
                             std::span<const unsigned char> xonly_pubkey) const;

    /** True when the entry is cached; with erase a hit frees its slot for reuse. Takes the lock shared. */
    bool Contains(const uint256& entry, bool erase) const;

    /** Starts loading the entry's eight slots into the processor's caches and returns at once, so that a Contains
     *  of it made a little later (after lookups of other entries) does not wait for memory. Changes nothing. */
    void Prefetch(const uint256& entry) const;
    /** Caches the entry. Takes the lock exclusively. */
    void Insert(const uint256& entry);

    uint32_t Size() const { return m_table.Size(); }

private:
    CSHA256 m_salted_hasher_ecdsa;   // nonce and 'E' padding absorbed
    CSHA256 m_salted_hasher_schnorr; // nonce and 'S' padding absorbed
    CuckooTable m_table;
    mutable std::shared_mutex m_mutex; // guards m_table
};

/**
 * The checker of block and mempool validation: a transaction checker whose raw ECDSA and Schnorr checks look the
 * triple up in the signature cache first. With store set, verified triples are added and hits stay; without it,
 * every hit frees its slot (the signature was cached for mempool acceptance and is now consumed by the block).
 * Failures are never cached. The cache must outlive the checker.
 */
class CachingTransactionSignatureChecker : public TransactionSignatureChecker
{
public:
    CachingTransactionSignatureChecker(const CTransaction* tx, unsigned int n_in, const CAmount& amount, bool store,
                                       SignatureCache& signature_cache, const PrecomputedTransactionData& txdata,
                                       MissingDataBehavior mdb = MissingDataBehavior::Abort)
        : TransactionSignatureChecker(tx, n_in, amount, txdata, mdb), m_store{store},
          m_signature_cache{signature_cache}
    {
    }

protected:
    bool VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey,
                     const uint256& sighash) const override;
    bool VerifySchnorr(std::span<const unsigned char> sig, const XOnlyPublicKey& pubkey,
                       const uint256& sighash) const override;

private:
    bool m_store;
    SignatureCache& m_signature_cache;
};

/** The slot count a byte budget buys: budget / 32, capped at 2^32 - 1 (the table then raises it to at least 2). */
uint32_t CacheElementsForBudget(size_t max_size_bytes);

#endif // ORRINDEL_SCRIPT_SIGCACHE_H
