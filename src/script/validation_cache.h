#ifndef ORRINDEL_SCRIPT_VALIDATION_CACHE_H
#define ORRINDEL_SCRIPT_VALIDATION_CACHE_H

#include <crypto/sha256.h>
#include <script/sigcache.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>

/**
 * The caches of script validation, owned by the chainstate manager: the script-execution cache (salted keys of
 * transaction and flag combinations whose input scripts all passed) and the signature cache.
 *
 * Thread safety: the signature cache locks itself. The script-execution cache needs external locking (callers hold
 * cs_main); its lookups only set collection bits atomically.
 */
class ValidationCache
{
public:
    /** Builds the signature cache with its budget, salts the key hasher and sizes the script-execution cache for
     *  `script_execution_cache_bytes` / 32 entries; logs the size it chose. */
    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);

    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** The script-execution cache key of a transaction checked under `flags`: SHA-256 of the salt, the witness
     *  hash and the flags (little-endian). The salt is one full SHA-256 block, so a key costs one compression. */
    uint256 ScriptExecutionKey(const uint256& witness_hash, uint32_t flags) const;

    CuckooTable m_script_exec_cache;
    SignatureCache m_signature_cache;

private:
    CSHA256 m_script_exec_hasher; // 64 salt bytes absorbed; every key starts from a copy
};

#endif // ORRINDEL_SCRIPT_VALIDATION_CACHE_H
