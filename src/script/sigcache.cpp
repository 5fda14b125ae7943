/*
 * Keeps verified signatures as salted digests so that checking the same one again costs a lookup.
 * The caching checker builds an entry from digest, key and signature, asks SignatureCache, and on
 * a miss runs the real verification and may insert the result. SignatureCache adds the salt and
 * the lock around CuckooTable, which must be set up before use. In the table, collection bits say
 * which slots may be overwritten and epoch flags say which entries are recent; inserts age both.
 */
#include <script/sigcache.h>

#include <logging.h>
#include <pubkey.h>
#include <random.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

uint32_t CuckooTable::Setup(uint32_t n)
{
    m_size = std::max<uint32_t>(2, n);
    // Bounds the work of one insert: 1000 slots allow 9 displacements, and the minimum of 2 slots
    // allows 1.
    m_depth_limit = static_cast<uint8_t>(std::log2(static_cast<float>(m_size)));
    m_table.assign(m_size, uint256{});
    const size_t flag_bytes = (size_t{m_size} + 7) / 8;
    m_collection_flags = std::make_unique<std::atomic<uint8_t>[]>(flag_bytes);
    // Every slot starts overwritable. Relaxed order suffices because Setup has exclusive access.
    for (size_t i = 0; i < flag_bytes; ++i) m_collection_flags[i].store(0xff, std::memory_order_relaxed);
    m_epoch_flags.assign(m_size, false);
    // The 64-bit product avoids overflow for large tables; 1000 slots give an epoch of 450.
    m_epoch_size = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{45} * m_size / 100));
    m_epoch_counter = m_epoch_size;
    return m_size;
}

CuckooTable::Locations CuckooTable::ComputeLocations(const uint256& entry) const
{
    Locations locs;
    const unsigned char* p = entry.data();
    for (int k = 0; k < 8; ++k, p += 4) {
        const uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        // Multiply-and-shift maps the word onto [0, size) without a division.
        locs[k] = static_cast<uint32_t>((uint64_t{word} * m_size) >> 32);
    }
    return locs;
}

bool CuckooTable::IsCollectable(uint32_t slot) const
{
    // Eight slots share a byte: slot 13 is bit 5 of byte 1.
    return (m_collection_flags[slot >> 3].load(std::memory_order_relaxed) >> (slot & 7)) & 1;
}
void CuckooTable::SetCollectable(uint32_t slot) const
{
    // Lookups under a shared lock may mark neighbouring slots at once, so the byte needs an atomic
    // read-modify-write or a mark could be lost. Relaxed order is enough because slot contents
    // change only under exclusive access.
    m_collection_flags[slot >> 3].fetch_or(uint8_t(1u << (slot & 7)), std::memory_order_relaxed);
}
void CuckooTable::ClearCollectable(uint32_t slot) const
{
    m_collection_flags[slot >> 3].fetch_and(uint8_t(~(1u << (slot & 7))), std::memory_order_relaxed);
}

void CuckooTable::AgeEpochs()
{
    // Spreads out the scans below, which visit the whole table. Each insert counts, including one
    // that merely refreshes an entry.
    if (m_epoch_counter != 0) {
        --m_epoch_counter;
        return;
    }
    uint32_t live_in_epoch = 0;
    for (uint32_t i = 0; i < m_size; ++i) {
        // Entries already marked overwritable do not count towards filling the epoch.
        live_in_epoch += m_epoch_flags[i] && !IsCollectable(i);
    }
    if (live_in_epoch >= m_epoch_size) {
        // The current epoch is full: it becomes the old one, and the previous old epoch becomes reusable.
        for (uint32_t i = 0; i < m_size; ++i) {
            // Current entries survive one more epoch as old ones, while those already old become
            // overwritable.
            if (m_epoch_flags[i]) {
                m_epoch_flags[i] = false;
            } else {
                SetCollectable(i);
            }
        }
        m_epoch_counter = m_epoch_size;
    } else {
        // Not full yet: look again once enough inserts could have filled it.
        m_epoch_counter = std::max<uint32_t>(1, std::max(m_epoch_size / 16, m_epoch_size - live_in_epoch));
    }
}

void CuckooTable::Insert(const uint256& entry)
{
    AgeEpochs();
    Locations locs = ComputeLocations(entry);
    // Looking for the entry first prevents duplicates. A match is made live again even if a lookup
    // had marked it for reuse.
    for (uint32_t loc : locs) {
        if (m_table[loc] == entry) {
            ClearCollectable(loc);
            m_epoch_flags[loc] = true;
            return;
        }
    }

    uint256 carried = entry;
    // The epoch flag travels with its entry, so an old entry that is moved does not become recent.
    bool carried_epoch = true;
    uint32_t previous = std::numeric_limits<uint32_t>::max(); // no slot yet: never equals a location
    for (uint8_t depth = 0; depth < m_depth_limit; ++depth) {
        for (uint32_t loc : locs) {
            if (!IsCollectable(loc)) continue;
            m_table[loc] = carried;
            ClearCollectable(loc);
            m_epoch_flags[loc] = carried_epoch;
            return;
        }
        // Every location is live: displace one, avoiding an immediate move back to where the carried entry was.
        const auto it = std::find(locs.begin(), locs.end(), previous);
        // In the first round previous is not found, so the index is (8 + 1) & 7 = 1. Later the
        // slot after the previous one is taken, wrapping from 7 to 0.
        const uint32_t victim = locs[(std::distance(locs.begin(), it) + 1) & 7];
        std::swap(m_table[victim], carried);
        const bool victim_epoch = m_epoch_flags[victim];
        m_epoch_flags[victim] = carried_epoch;
        carried_epoch = victim_epoch;
        previous = victim;
        locs = ComputeLocations(carried);
    }
    // Depth exhausted: the entry still carried is dropped.
}

void CuckooTable::Prefetch(const uint256& entry) const
{
    for (uint32_t loc : ComputeLocations(entry)) __builtin_prefetch(&m_table[loc]);
}

bool CuckooTable::Contains(const uint256& entry, bool erase) const
{
    // The eight slots lie in eight random cache lines of a table far larger than the processor's caches: asking for
    // all of them first overlaps their memory latencies instead of paying them one after the other.
    const auto locations{ComputeLocations(entry)};
    for (uint32_t loc : locations) __builtin_prefetch(&m_table[loc]);
    for (uint32_t loc : locations) {
        if (m_table[loc] == entry) {
            // The slot keeps its bytes, so this entry can still be hit until an insert overwrites
            // it.
            if (erase) SetCollectable(loc);
            return true;
        }
    }
    return false;
}

uint32_t CacheElementsForBudget(size_t max_size_bytes)
{
    // The cap is applied in 64 bits before the cast: a budget of 2^37 bytes gives 2^32 slots,
    // which would otherwise wrap to 0. A budget of 100 bytes gives 3.
    return static_cast<uint32_t>(std::min<uint64_t>(max_size_bytes / 32, std::numeric_limits<uint32_t>::max()));
}

SignatureCache::SignatureCache(size_t max_size_bytes)
{
    unsigned char nonce[32];
    GetRandomBytes(nonce);
    unsigned char padding[32] = {};
    padding[0] = 'E';
    m_salted_hasher_ecdsa.Write(nonce, sizeof(nonce)).Write(padding, sizeof(padding));
    // Only the first padding byte differs between the two salted states, which keeps the schemes
    // apart while sharing one nonce.
    padding[0] = 'S';
    m_salted_hasher_schnorr.Write(nonce, sizeof(nonce)).Write(padding, sizeof(padding));

    const size_t elements = m_table.Setup(CacheElementsForBudget(max_size_bytes));
    // Sizes are rounded down to whole MiB, so a tiny table is logged as 0 MiB.
    LogInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements\n",
            (elements * 32) >> 20, max_size_bytes >> 20, elements);
}

namespace {
// The hasher is taken by value so that finalizing it leaves the member's salted state reusable.
uint256 FinishEntry(CSHA256 hasher, const uint256& sighash, std::span<const unsigned char> key,
                    std::span<const unsigned char> sig)
{
    uint256 entry;
    hasher.Write(sighash.data(), 32).Write(key.data(), key.size()).Write(sig.data(), sig.size());
    hasher.Finalize(entry.data());
    return entry;
}
} // namespace

uint256 SignatureCache::MakeEcdsaEntry(const uint256& sighash, std::span<const unsigned char> sig,
                                       std::span<const unsigned char> pubkey) const
{
    return FinishEntry(m_salted_hasher_ecdsa, sighash, pubkey, sig);
}

uint256 SignatureCache::MakeSchnorrEntry(const uint256& sighash, std::span<const unsigned char> sig,
                                         std::span<const unsigned char> xonly_pubkey) const
{
    return FinishEntry(m_salted_hasher_schnorr, sighash, xonly_pubkey, sig);
}

bool SignatureCache::Contains(const uint256& entry, bool erase) const
{
    // The shared lock also covers erase, which touches only atomic bits.
    std::shared_lock lock{m_mutex};
    return m_table.Contains(entry, erase);
}

void SignatureCache::Insert(const uint256& entry)
{
    std::unique_lock lock{m_mutex};
    m_table.Insert(entry);
}

bool CachingTransactionSignatureChecker::VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                     const uint256& sighash) const
{
    const uint256 entry = m_signature_cache.MakeEcdsaEntry(sighash, sig, std::span{pubkey.begin(), pubkey.size()});
    // A hit skips the curve arithmetic. Without m_store it also gives up the slot.
    if (m_signature_cache.Contains(entry, !m_store)) return true;
    if (!TransactionSignatureChecker::VerifyEcdsa(sig, pubkey, sighash)) return false;
    // No lock is held between lookup and insert, so two threads may verify the same signature; the
    // second insert then just refreshes the entry.
    if (m_store) m_signature_cache.Insert(entry);
    return true;
}

bool CachingTransactionSignatureChecker::VerifySchnorr(std::span<const unsigned char> sig,
                                                       const XOnlyPublicKey& pubkey, const uint256& sighash) const
{
    const uint256 entry = m_signature_cache.MakeSchnorrEntry(sighash, sig, std::span{pubkey.begin(), pubkey.size()});
    // Same protocol as for ECDSA; the separately salted entry cannot be mistaken for an ECDSA one.
    if (m_signature_cache.Contains(entry, !m_store)) return true;
    if (!TransactionSignatureChecker::VerifySchnorr(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Insert(entry);
    return true;
}
