// A chain of block index entries built by hand, for tests of rules that read the block index.

#ifndef ORRINDEL_TEST_VALIDATION_INDEX_CHAIN_H
#define ORRINDEL_TEST_VALIDATION_INDEX_CHAIN_H

#include <chain.h>
#include <uint256.h>

#include <cstdint>
#include <deque>

//! Entries linked by pprev and skip pointers, with distinct made-up hashes. Entries never move once added.
class IndexChain
{
public:
    //! Appends one entry on top of the tip (or the first entry, at height 0).
    CBlockIndex* Extend(int32_t version, uint32_t time)
    {
        CBlockIndex& entry = m_entries.emplace_back();
        entry.is_v2 = true;
        entry.nVersion = version;
        entry.nTime = time;
        entry.pprev = m_entries.size() > 1 ? &m_entries[m_entries.size() - 2] : nullptr;
        entry.nHeight = entry.pprev ? entry.pprev->nHeight + 1 : 0;
        entry.committed_height = entry.nHeight;
        entry.LinkSkip();
        uint256& hash = m_hashes.emplace_back();
        const uint32_t n = uint32_t(m_hashes.size());
        for (size_t i = 0; i < 4; ++i) hash.data()[i] = uint8_t(n >> (8 * i));
        hash.data()[31] = 0x5a;
        entry.phashBlock = &hash;
        return &entry;
    }

    //! Extends to count entries in all, block i getting version(i) and time base + spacing * i.
    template <typename VersionOf>
    void ExtendTo(size_t count, VersionOf version, uint32_t base = 1700000000, uint32_t spacing = 600)
    {
        while (m_entries.size() < count) {
            const uint32_t i = uint32_t(m_entries.size());
            Extend(version(int32_t(i)), base + spacing * i);
        }
    }

    //! The entry at height, which must exist; null for -1 (the parent of the genesis block).
    CBlockIndex* At(int32_t height)
    {
        if (height < 0) return nullptr;
        return &m_entries.at(size_t(height));
    }
    CBlockIndex* Tip() { return m_entries.empty() ? nullptr : &m_entries.back(); }
    size_t Size() const { return m_entries.size(); }

private:
    std::deque<CBlockIndex> m_entries;
    std::deque<uint256> m_hashes;
};

#endif // ORRINDEL_TEST_VALIDATION_INDEX_CHAIN_H
