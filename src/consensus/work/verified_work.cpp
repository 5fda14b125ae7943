/*
 * Keeps version 2 headers in a salted hash set, with a queue of pointers into that set giving the
 * eviction order. Add and Contains build their key through Describe before taking the mutex, so
 * equal headers under equal parameters meet in one entry. Nothing here computes the work: Add
 * records what its caller has already checked.
 */
#include <consensus/work/verified_work.h>

#include <consensus/params.h>
#include <crypto/siphash.h>
#include <random.h>

#include <cstring>

VerifiedWorkCache::VerifiedWorkCache(size_t capacity) : m_capacity{capacity}, m_entries{0, [] {
    std::array<uint8_t, 16> key;
    GetRandomBytes(key);
    uint64_t k0, k1;
    std::memcpy(&k0, key.data(), 8);
    std::memcpy(&k1, key.data() + 8, 8);
    return EntryHasher{k0, k1};
}()}
{
}

size_t VerifiedWorkCache::EntryHasher::operator()(const Entry& entry) const
{
    SipHasher24 hasher{k0, k1};
    // Only the wire bytes are hashed; entries differing just in parameters share a hash and are
    // told apart by operator==.
    hasher.Write(entry.wire);
    return size_t(hasher.Finalize());
}

bool VerifiedWorkCache::Describe(const CBlockHeader& header, const Consensus::Params& params, Entry& out)
{
    if (!header.is_v2) return false;
    const auto kind = WorkKindOfHeader(header, params.nVersionReservedUnlockHeight);
    // The bound keeps the workKindPowLimit index below in range.
    if (!kind || size_t(*kind) >= params.workKindPowLimit.size()) return false;
    if (header.WriteWire(out.wire) != BLOCK_HEADER_V2_SERIALIZED_SIZE) return false;
    out.selection_height = params.nVersionReservedUnlockHeight;
    out.pow_limit = params.workKindPowLimit[*kind];
    return true;
}

void VerifiedWorkCache::Add(const CBlockHeader& header, const Consensus::Params& params)
{
    if (m_capacity == 0) return;
    Entry entry;
    if (!Describe(header, params, entry)) return;
    std::lock_guard<std::mutex> lock{m_mutex};
    const auto [it, inserted] = m_entries.insert(entry);
    // A repeat keeps its old place; queuing it twice would leave a dangling pointer after the
    // first eviction.
    if (!inserted) return;
    // Rehashing an unordered_set does not move its elements, so this address holds until erase.
    m_order.push_back(&*it);
    // With capacity 2, the third distinct header makes the size 3 and evicts the first.
    if (m_order.size() > m_capacity) {
        // By iterator: the key would otherwise be a reference into the element being erased.
        const auto oldest = m_entries.find(*m_order.front());
        m_order.pop_front();
        m_entries.erase(oldest);
    }
}

bool VerifiedWorkCache::Contains(const CBlockHeader& header, const Consensus::Params& params) const
{
    Entry entry;
    if (!Describe(header, params, entry)) return false;
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_entries.contains(entry);
}

size_t VerifiedWorkCache::Size() const
{
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_entries.size();
}

void VerifiedWorkCache::Clear()
{
    std::lock_guard<std::mutex> lock{m_mutex};
    // Both are emptied under one lock, since m_order points into m_entries.
    m_order.clear();
    m_entries.clear();
}

VerifiedWorkCache& ProcessVerifiedWorkCache()
{
    // Two full headers messages: the batch of one message is consulted by header acceptance right after it.
    static VerifiedWorkCache cache{4096};
    return cache;
}
