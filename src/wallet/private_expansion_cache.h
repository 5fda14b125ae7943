// The private signing data a descriptor manager keeps between signing calls: the expansions of its most recently
// used indexes, up to a fixed count.

#ifndef ORRINDEL_WALLET_PRIVATE_EXPANSION_CACHE_H
#define ORRINDEL_WALLET_PRIVATE_EXPANSION_CACHE_H

#include <script/signingprovider.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {

/**
 * The private expansions of at most a fixed count of indexes, the most recently used ones. Each entry's secrets live
 * in locked memory; an entry dropped (evicted, replaced or cleared) is wiped and its locked memory goes back to the
 * pool, so a wallet that signs from ever new addresses holds no more than the bound. Not thread-safe: the owner's
 * lock guards it.
 */
class PrivateExpansionCache
{
public:
    //! Indexes kept per manager: far above the few addresses a wallet signs from again and again, and small in
    //! locked memory (tens of bytes an index).
    static constexpr size_t DEFAULT_CAPACITY{1000};

    /** capacity at least 1. */
    explicit PrivateExpansionCache(size_t capacity = DEFAULT_CAPACITY);

    /** The entry of index, which becomes the most recently used; null when none is kept. */
    const FlatSigningProvider* Find(int32_t index);
    /** Keeps a copy of expansion as index's entry (replacing one kept), the most recently used; the least recently
     *  used entry beyond the capacity is dropped. */
    void Insert(int32_t index, const FlatSigningProvider& expansion);
    /** Drops every entry. */
    void Clear();

    size_t Size() const { return m_entries.size(); }
    size_t Capacity() const { return m_capacity; }
    /** The kept indexes from the most to the least recently used. */
    std::vector<int32_t> IndexesByRecency() const;

private:
    using Entries = std::list<std::pair<int32_t, FlatSigningProvider>>;

    const size_t m_capacity;
    Entries m_entries; //!< the most recently used first
    std::unordered_map<int32_t, Entries::iterator> m_by_index;
};

} // namespace wallet

#endif // ORRINDEL_WALLET_PRIVATE_EXPANSION_CACHE_H
