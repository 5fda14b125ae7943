// The bounded, most-recently-used store of a descriptor manager's private expansions.

#include <wallet/private_expansion_cache.h>

#include <cassert>

namespace wallet {

PrivateExpansionCache::PrivateExpansionCache(size_t capacity) : m_capacity{capacity}
{
    assert(m_capacity > 0);
}

const FlatSigningProvider* PrivateExpansionCache::Find(int32_t index)
{
    const auto found{m_by_index.find(index)};
    if (found == m_by_index.end()) return nullptr;
    // Moved to the front in place: the entry and its secrets are not copied.
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return &found->second->second;
}

void PrivateExpansionCache::Insert(int32_t index, const FlatSigningProvider& expansion)
{
    if (const auto found{m_by_index.find(index)}; found != m_by_index.end()) {
        m_entries.splice(m_entries.begin(), m_entries, found->second);
        found->second->second = expansion;
        return;
    }
    m_entries.emplace_front(index, expansion);
    m_by_index.emplace(index, m_entries.begin());
    if (m_entries.size() > m_capacity) {
        // The secure allocator wipes the dropped secrets as it gives their memory back.
        m_by_index.erase(m_entries.back().first);
        m_entries.pop_back();
    }
}

void PrivateExpansionCache::Clear()
{
    m_by_index.clear();
    m_entries.clear();
}

std::vector<int32_t> PrivateExpansionCache::IndexesByRecency() const
{
    std::vector<int32_t> out;
    out.reserve(m_entries.size());
    for (const auto& [index, expansion] : m_entries) out.push_back(index);
    return out;
}

} // namespace wallet
