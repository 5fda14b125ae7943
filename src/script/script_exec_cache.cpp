/*
 * Records which pairs of transaction and flags passed, as salted digests in a cuckoo table:
 * MakeEntry builds the key without locking, and Contains and Insert then use it under the lock.
 */
#include <script/script_exec_cache.h>

#include <logging.h>
#include <random.h>

#include <array>
#include <mutex>

ScriptExecutionCache::ScriptExecutionCache(size_t max_size_bytes)
{
    unsigned char nonce[32];
    GetRandomBytes(nonce);
    m_salted_hasher.Write(nonce, sizeof(nonce)).Write(nonce, sizeof(nonce));
    const size_t elements = m_table.Setup(CacheElementsForBudget(max_size_bytes));
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements\n",
            (elements * 32) >> 20, max_size_bytes >> 20, elements);
}

uint256 ScriptExecutionCache::MakeEntry(const Wtxid& wtxid, uint32_t flags) const
{
    const std::array<unsigned char, 4> flag_bytes{uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16),
                                                  uint8_t(flags >> 24)};
    // Copying leaves the salted state untouched, so concurrent calls need no lock. The 36 bytes
    // added fit, with padding, in one more SHA-256 block.
    CSHA256 hasher = m_salted_hasher;
    uint256 entry;
    hasher.Write(wtxid.data(), 32).Write(flag_bytes.data(), flag_bytes.size()).Finalize(entry.data());
    return entry;
}

bool ScriptExecutionCache::Contains(const uint256& entry, bool erase) const
{
    // Shared is enough even with erase, which only sets an atomic bit.
    std::shared_lock lock{m_mutex};
    return m_table.Contains(entry, erase);
}

void ScriptExecutionCache::Insert(const uint256& entry)
{
    std::unique_lock lock{m_mutex};
    m_table.Insert(entry);
}
