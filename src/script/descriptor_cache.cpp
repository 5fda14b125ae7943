/*
 * Keeps what has been derived for a descriptor in four maps: parent, last hardened and derived
 * extended public keys, found by key expression position, and ML-DSA programs, found by a key of
 * their own. The Cache methods fill the maps, and the getters copy an entry out or return false on
 * a miss. MergeAndDiff takes in another cache and returns just the entries that were new. Passing
 * that result to EraseEntries undoes the merge, since both work on the same map keys.
 */
#include <script/descriptor.h>

#include <stdexcept>

void DescriptorCache::CacheParentExtendedPubKey(uint32_t key_exp_pos, const ExtPubKey& xpub)
{
    // Plain assignment: a second call for the same position replaces the earlier key without
    // comparing them. Conflicts are detected only in MergeAndDiff.
    m_parent_xpubs[key_exp_pos] = xpub;
}

void DescriptorCache::CacheLastHardenedExtendedPubKey(uint32_t key_exp_pos, const ExtPubKey& xpub)
{
    m_last_hardened_xpubs[key_exp_pos] = xpub;
}

void DescriptorCache::CacheDerivedExtendedPubKey(uint32_t key_exp_pos, uint32_t der_index, const ExtPubKey& xpub)
{
    // The outer operator[] creates the inner map the first time a position is used.
    m_derived_xpubs[key_exp_pos][der_index] = xpub;
}

void DescriptorCache::CacheModernSigProgram(uint32_t program_key, const uint256& program, uint8_t kind_tag)
{
    m_modernsig_programs[program_key] = ModernSigCacheEntry{program, kind_tag};
}

namespace {

template <typename Map, typename Value>
bool CacheLookupCopy(const Map& map, uint32_t key, Value& out)
{
    // On a miss out keeps its previous value, so callers must look at the result before using it.
    const auto it = map.find(key);
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

} // namespace

bool DescriptorCache::GetCachedParentExtendedPubKey(uint32_t key_exp_pos, ExtPubKey& xpub) const
{
    return CacheLookupCopy(m_parent_xpubs, key_exp_pos, xpub);
}

bool DescriptorCache::GetCachedLastHardenedExtendedPubKey(uint32_t key_exp_pos, ExtPubKey& xpub) const
{
    return CacheLookupCopy(m_last_hardened_xpubs, key_exp_pos, xpub);
}

bool DescriptorCache::GetCachedDerivedExtendedPubKey(uint32_t key_exp_pos, uint32_t der_index, ExtPubKey& xpub) const
{
    // A miss can happen at either level, an unknown position or an unknown index under a known
    // position; both return false.
    const auto it = m_derived_xpubs.find(key_exp_pos);
    if (it == m_derived_xpubs.end()) return false;
    return CacheLookupCopy(it->second, der_index, xpub);
}

bool DescriptorCache::GetCachedModernSigProgram(uint32_t program_key, uint256& program, uint8_t& kind_tag) const
{
    const auto it = m_modernsig_programs.find(program_key);
    if (it == m_modernsig_programs.end()) return false;
    program = it->second.program;
    kind_tag = it->second.kind_tag;
    return true;
}

namespace {

/** Entries of theirs that ours lacks go into added; an entry both hold with different values throws message. */
template <typename Map>
void CollectNewCacheEntries(const Map& ours, const Map& theirs, Map& added, const char* message)
{
    // With ours {0: A} and theirs {0: A, 1: B}, added becomes {1: B}; with theirs {0: C} the call
    // throws.
    for (const auto& [key, value] : theirs) {
        const auto it = ours.find(key);
        if (it == ours.end()) {
            added.emplace(key, value);
        } else if (!(it->second == value)) {
            throw std::runtime_error(std::string{"MergeAndDiff"} + message);
        }
    }
}

} // namespace

DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    // The whole diff is computed before this cache changes: a conflict found late must not leave earlier entries
    // merged, since the caller stores only the diff it gets back and would never persist them.
    DescriptorCache diff;
    CollectNewCacheEntries(m_parent_xpubs, other.m_parent_xpubs, diff.m_parent_xpubs,
                           ": New cached parent xpub does not match already cached parent xpub");
    // Stands in for a position this cache lacks, so all its keys count as new.
    const ExtPubKeyMap no_derived;
    for (const auto& [pos, derived] : other.m_derived_xpubs) {
        const auto it = m_derived_xpubs.find(pos);
        ExtPubKeyMap added;
        CollectNewCacheEntries(it == m_derived_xpubs.end() ? no_derived : it->second, derived, added,
                               ": New cached derived xpub does not match already cached derived xpub");
        // A position without new keys is left out, so the diff holds no empty inner maps.
        if (!added.empty()) diff.m_derived_xpubs.emplace(pos, std::move(added));
    }
    CollectNewCacheEntries(m_last_hardened_xpubs, other.m_last_hardened_xpubs, diff.m_last_hardened_xpubs,
                           ": New cached last hardened xpub does not match already cached last hardened xpub");
    CollectNewCacheEntries(m_modernsig_programs, other.m_modernsig_programs, diff.m_modernsig_programs,
                           ": New cached Dilithium program does not match already cached program");

    // No insertion below can collide, because the diff holds only keys this cache lacked.
    for (const auto& [pos, xpub] : diff.m_parent_xpubs) m_parent_xpubs.emplace(pos, xpub);
    for (const auto& [pos, derived] : diff.m_derived_xpubs) {
        for (const auto& [index, xpub] : derived) m_derived_xpubs[pos].emplace(index, xpub);
    }
    for (const auto& [pos, xpub] : diff.m_last_hardened_xpubs) m_last_hardened_xpubs.emplace(pos, xpub);
    for (const auto& [key, entry] : diff.m_modernsig_programs) m_modernsig_programs.emplace(key, entry);
    return diff;
}

namespace {

template <typename Map>
void EraseKeysOf(Map& ours, const Map& entries)
{
    // Only the key decides; values are not compared, and erasing an absent key does nothing.
    for (const auto& entry : entries) ours.erase(entry.first);
}

} // namespace

void DescriptorCache::EraseEntries(const DescriptorCache& entries)
{
    EraseKeysOf(m_parent_xpubs, entries.m_parent_xpubs);
    for (const auto& [pos, derived] : entries.m_derived_xpubs) {
        const auto it = m_derived_xpubs.find(pos);
        if (it == m_derived_xpubs.end()) continue;
        EraseKeysOf(it->second, derived);
        // An emptied position is removed entirely, as if it had never been cached.
        if (it->second.empty()) m_derived_xpubs.erase(it);
    }
    EraseKeysOf(m_last_hardened_xpubs, entries.m_last_hardened_xpubs);
    EraseKeysOf(m_modernsig_programs, entries.m_modernsig_programs);
}
