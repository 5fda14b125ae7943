#ifndef ORRINDEL_SCRIPT_SCRIPT_EXEC_CACHE_H
#define ORRINDEL_SCRIPT_SCRIPT_EXEC_CACHE_H

#include <crypto/sha256.h>
#include <primitives/transaction_identifier.h>
#include <script/sigcache.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <shared_mutex>

/**
 * The set of transactions whose complete script checks passed under a given set of script flags, so that a block
 * need not re-run the scripts of transactions the mempool already checked. Entries are SHA-256 digests of a
 * 64-byte salt (32 random bytes drawn at construction, written twice), the witness txid and the 4-byte
 * little-endian flags; the witness txid covers every script and witness, so a hit can only come from the same
 * transaction checked under the same flags.
 *
 * Thread safety: all methods may be called concurrently; lookups share the lock, inserts take it exclusively.
 */
class ScriptExecutionCache
{
public:
    /** Sizes the table from a byte budget (32 bytes per entry) and logs the resulting size. */
    explicit ScriptExecutionCache(size_t max_size_bytes);
    ScriptExecutionCache(const ScriptExecutionCache&) = delete;
    ScriptExecutionCache& operator=(const ScriptExecutionCache&) = delete;

    uint256 MakeEntry(const Wtxid& wtxid, uint32_t flags) const;

    /** True when the entry is cached; with erase a hit frees its slot for reuse. */
    bool Contains(const uint256& entry, bool erase) const;
    void Insert(const uint256& entry);

    uint32_t Size() const { return m_table.Size(); }

private:
    CSHA256 m_salted_hasher; // the nonce absorbed twice: one full block
    CuckooTable m_table;
    mutable std::shared_mutex m_mutex; // guards m_table
};

#endif // ORRINDEL_SCRIPT_SCRIPT_EXEC_CACHE_H
