#ifndef ORRINDEL_NODE_BLOCK_MAP_H
#define ORRINDEL_NODE_BLOCK_MAP_H

#include <chain.h>
#include <node/blockmap_node_pool.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <utility>

namespace node {

/**
 * The block index: every known block identity with its CBlockIndex entry.
 *
 * An open-addressing table of one 8-byte word per slot (the entry's address beside 16 bits of its key's hash), so
 * that a probe compares hashes without touching entries; the entries themselves sit in slots of a node pool and never
 * move, since pointers to them and to their keys (CBlockIndex::phashBlock) are held everywhere. Identities are chosen
 * by whoever mines a header, which costs nothing on test networks, so the hash mixes them with a secret per-map salt.
 *
 * Iterators are invalidated by any insertion or erase; references to an entry stay valid until that entry is erased.
 * Iteration order is unspecified.
 *
 * Not thread-safe: const methods may be called concurrently; anything else needs the lock that guards the map
 * (cs_main for the node's index). Owns every entry in it, and their node memory.
 */
class BlockMap
{
public:
    using key_type = uint256;
    using mapped_type = CBlockIndex;
    using value_type = std::pair<const uint256, CBlockIndex>;

private:
    /** What iterator and const_iterator share: the slot they stand on, and the table's end. */
    template <typename Derived, typename Value>
    class BasicIterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = BlockMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        reference operator*() const { return *BlockMap::Entry(*m_slot); }
        pointer operator->() const { return BlockMap::Entry(*m_slot); }
        Derived& operator++()
        {
            m_slot = NextOccupied(m_slot + 1, m_end);
            return static_cast<Derived&>(*this);
        }
        Derived operator++(int)
        {
            Derived was{static_cast<Derived&>(*this)};
            ++*this;
            return was;
        }
        friend bool operator==(const Derived& a, const Derived& b) { return a.m_slot == b.m_slot; }

    protected:
        BasicIterator() = default;
        BasicIterator(const uint64_t* slot, const uint64_t* end) : m_slot{slot}, m_end{end} {}
        const uint64_t* m_slot{nullptr}; // an occupied slot, or m_end
        const uint64_t* m_end{nullptr};
    };

public:
    class iterator : public BasicIterator<iterator, value_type>
    {
    public:
        iterator() = default;

    private:
        friend class BlockMap;
        friend class const_iterator;
        iterator(const uint64_t* slot, const uint64_t* end) : BasicIterator{slot, end} {}
    };

    class const_iterator : public BasicIterator<const_iterator, const value_type>
    {
    public:
        const_iterator() = default;
        const_iterator(const iterator& it) : BasicIterator{it.m_slot, it.m_end} {}

    private:
        friend class BlockMap;
        const_iterator(const uint64_t* slot, const uint64_t* end) : BasicIterator{slot, end} {}
    };

    /** A map whose hash is salted from the node's random source. */
    BlockMap();
    /** A map with the given salt, for tests that need a known layout. */
    explicit BlockMap(uint64_t salt);
    /** Destroys every entry and frees its node. */
    ~BlockMap();
    BlockMap(const BlockMap&) = delete;
    BlockMap& operator=(const BlockMap&) = delete;

    iterator begin() { return {NextOccupied(m_slots.get(), SlotsEnd()), SlotsEnd()}; }
    iterator end() { return {SlotsEnd(), SlotsEnd()}; }
    const_iterator begin() const { return {NextOccupied(m_slots.get(), SlotsEnd()), SlotsEnd()}; }
    const_iterator end() const { return {SlotsEnd(), SlotsEnd()}; }

    iterator find(const uint256& key) { return {FindSlot(key), SlotsEnd()}; }
    const_iterator find(const uint256& key) const { return {FindSlot(key), SlotsEnd()}; }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    /** Room for n entries in all without growing the table (growing moves slot words only, never entries). */
    void reserve(size_t n);

    /** The entry of `key`, constructed from `args` (CBlockIndex's constructor arguments) when the key is not in the
     *  map yet; a present entry is returned untouched, with false. */
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const uint256& key, Args&&... args)
    {
        const uint64_t hash{Hash(key)};
        size_t slot{Probe(key, hash)};
        if (m_slots[slot] != 0) return {{&m_slots[slot], SlotsEnd()}, false};
        slot = MakeRoom(hash, slot); // before the node is made: a failure to grow leaves nothing to undo
        void* memory{AllocateNode()};
        value_type* node;
        try {
            node = ::new (memory) value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                             std::forward_as_tuple(std::forward<Args>(args)...));
        } catch (...) {
            FreeNode(memory);
            throw;
        }
        return {{Store(node, hash, slot), SlotsEnd()}, true};
    }

    /** Destroys the entry of `key`, if any; returns how many were erased (0 or 1). */
    size_t erase(const uint256& key);
    /** Destroys every entry (the table keeps its size). */
    void clear();

    /**
     * Node memory for entries built outside the map (on other threads, say), one for each element of `out`; throws
     * std::bad_alloc, leaving nothing allocated. A node with an entry built in it goes to InsertBuiltConcurrently;
     * memory left unused goes back by FreeBuilt.
     */
    void AllocateNodes(std::span<void*> out);
    /**
     * Takes a node from AllocateNodes, holding an entry, whose `key` (node->first) the map does not hold, from
     * several threads at once, with FindBuilt beside it and nothing else touching the map: each slot is claimed by
     * one compare-and-swap, no key is compared, and the node must be finished before. The room must have been made
     * by reserve (the table cannot grow here). The entries are not counted: CountBuilt does it once every inserting
     * thread is done, before anything else uses the map.
     */
    void InsertBuiltConcurrently(value_type* node, const uint256& key) noexcept;
    /** find, safe beside InsertBuiltConcurrently: null when absent. */
    const value_type* FindBuilt(const uint256& key) const noexcept;
    /** Counts `count` entries that InsertBuiltConcurrently put in. */
    void CountBuilt(size_t count) noexcept { m_size += count; }
    /** Gives back node memory from AllocateNodes with nothing constructed in it. */
    void FreeBuilt(void* node) noexcept { FreeNode(node); }

    /** Bytes of node memory taken from the heap so far. */
    size_t NodeBytesReserved() const { return m_pool.ReservedBytes(); }

    /** The salted hash that places `key`: its low bits choose the home slot in a table of that many slots, its top
     *  16 bits are the slot's tag (for tests that build colliding keys). */
    uint64_t Hash(const uint256& key) const;

private:
    /** Raw memory for one value_type, from the map's pool; throws std::bad_alloc. */
    void* AllocateNode();
    /** Gives back memory from AllocateNode with nothing constructed in it. */
    void FreeNode(void* node) noexcept;
    /** Destroys an entry and frees its memory. */
    void DestroyNode(value_type* node) noexcept;

    static constexpr int TAG_SHIFT{48};
    static constexpr uint64_t ENTRY_MASK{(uint64_t{1} << TAG_SHIFT) - 1};

    static value_type* Entry(uint64_t slot) { return reinterpret_cast<value_type*>(slot & ENTRY_MASK); }
    /** The first occupied slot in [from, end), or end. */
    static const uint64_t* NextOccupied(const uint64_t* from, const uint64_t* end)
    {
        while (from != end && *from == 0) ++from;
        return from;
    }

    /** The index of the slot holding `key`, else of the free slot that ended the search (where it would go). */
    size_t Probe(const uint256& key, uint64_t hash) const;
    const uint64_t* FindSlot(const uint256& key) const
    {
        const size_t probed{Probe(key, Hash(key))};
        return m_slots[probed] != 0 ? &m_slots[probed] : SlotsEnd();
    }
    /** For one more entry of `hash` whose search ended on the free slot `probed`: that slot, or, when the table
     *  would be more than half full, the free slot it has after growing (throws std::bad_alloc). */
    size_t MakeRoom(uint64_t hash, size_t probed);
    /** Puts a node into the free slot that MakeRoom gave for its hash; returns the slot. */
    const uint64_t* Store(value_type* node, uint64_t hash, size_t slot) noexcept;
    /** Moves every slot word into a table of `slots` slots (a power of two that holds them all). */
    void Rehash(size_t slots);
    const uint64_t* SlotsEnd() const { return m_slots.get() + m_mask + 1; }

    uint64_t m_salt;
    std::unique_ptr<uint64_t[]> m_slots; // m_mask + 1 words: 0 when free, else tag << TAG_SHIFT | entry address
    size_t m_mask;                       // table size - 1; the table size is a power of two
    size_t m_size{0};                    // entries in the map
    BlockMapNodePool m_pool;             // node memory of the entries
};

} // namespace node

#endif // ORRINDEL_NODE_BLOCK_MAP_H
