/*
 * Sets up the script-execution cache and derives its keys: the constructor absorbs a random salt
 * into one hasher, and each key is finished on a copy of it.
 */
#include <script/validation_cache.h>

#include <crypto/common.h>
#include <logging.h>
#include <random.h>

ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    // 32 random bytes written twice fill exactly one SHA-256 block.
    unsigned char nonce[32];
    GetRandomBytes(nonce);
    m_script_exec_hasher.Write(nonce, sizeof(nonce)).Write(nonce, sizeof(nonce));

    const size_t elements{m_script_exec_cache.Setup(CacheElementsForBudget(script_execution_cache_bytes))};
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements\n",
            (elements * 32) >> 20, script_execution_cache_bytes >> 20, elements);
}

uint256 ValidationCache::ScriptExecutionKey(const uint256& witness_hash, uint32_t flags) const
{
    // Finalize changes the hasher's state, so it must run on a copy; the member stays at the
    // salted state, and equal inputs give equal keys for this object's lifetime.
    CSHA256 hasher{m_script_exec_hasher};
    unsigned char flag_bytes[4];
    WriteLE32(flag_bytes, flags);
    uint256 key;
    hasher.Write(witness_hash.data(), 32).Write(flag_bytes, sizeof(flag_bytes)).Finalize(key.data());
    return key;
}
