#include <node/block_map.h>

#include <random.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>

namespace node {

namespace {
/** The smallest table: a few entries fit without growing. */
constexpr size_t MIN_SLOTS{16};

/** A table size (a power of two, at least MIN_SLOTS) that keeps n entries at most half full. */
size_t SlotsFor(size_t n) { return std::bit_ceil(std::max(MIN_SLOTS, 2 * n)); }
} // namespace

BlockMap::BlockMap() : BlockMap(FastRandomContext{}.Next64()) {}

BlockMap::BlockMap(uint64_t salt)
    : m_salt{salt}, m_slots{std::make_unique<uint64_t[]>(MIN_SLOTS)}, m_mask{MIN_SLOTS - 1}
{
}

BlockMap::~BlockMap() { clear(); }

uint64_t BlockMap::Hash(const uint256& key) const
{
    // The salt keeps the home slots of chosen identities unpredictable; the finaliser spreads every bit of the
    // salted word over the whole result, so that neither the low bits (the home) nor the tag cluster.
    uint64_t h{key.GetUint64(0) ^ m_salt};
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

size_t BlockMap::Probe(const uint256& key, uint64_t hash) const
{
    const uint64_t tag{hash >> TAG_SHIFT};
    for (size_t i{hash & m_mask};; i = (i + 1) & m_mask) {
        const uint64_t slot{m_slots[i]};
        if (slot == 0) return i;
        if ((slot >> TAG_SHIFT) == tag && Entry(slot)->first == key) return i;
    }
}

size_t BlockMap::MakeRoom(uint64_t hash, size_t probed)
{
    if (2 * (m_size + 1) <= m_mask + 1) return probed;
    Rehash(2 * (m_mask + 1));
    size_t slot{hash & m_mask};
    while (m_slots[slot] != 0) slot = (slot + 1) & m_mask;
    return slot;
}

const uint64_t* BlockMap::Store(value_type* node, uint64_t hash, size_t slot) noexcept
{
    const auto address{reinterpret_cast<uintptr_t>(node)};
    // User-space addresses on x86-64 take 47 bits: the tag has the rest of the word.
    assert(address != 0 && address < (uint64_t{1} << 47));
    assert(m_slots[slot] == 0);
    m_slots[slot] = (hash >> TAG_SHIFT) << TAG_SHIFT | address;
    ++m_size;
    return &m_slots[slot];
}

void BlockMap::Rehash(size_t slots)
{
    assert(std::has_single_bit(slots) && 2 * m_size <= slots);
    auto table{std::make_unique<uint64_t[]>(slots)};
    const size_t mask{slots - 1};
    for (size_t i{0}; i <= m_mask; ++i) {
        const uint64_t slot{m_slots[i]};
        if (slot == 0) continue;
        size_t at{Hash(Entry(slot)->first) & mask};
        while (table[at] != 0) at = (at + 1) & mask;
        table[at] = slot;
    }
    m_slots = std::move(table);
    m_mask = mask;
}

void BlockMap::reserve(size_t n)
{
    const size_t slots{SlotsFor(n)};
    if (slots > m_mask + 1) Rehash(slots);
}

size_t BlockMap::erase(const uint256& key)
{
    size_t hole{Probe(key, Hash(key))};
    const uint64_t slot{m_slots[hole]};
    if (slot == 0) return 0;
    DestroyNode(Entry(slot));
    m_slots[hole] = 0;
    --m_size;
    // Backward shift: every later entry of the cluster whose home is not between the hole and itself would no longer
    // be reached past the hole, so it moves into it and leaves a new hole behind. No tombstones are left.
    for (size_t i{(hole + 1) & m_mask}; m_slots[i] != 0; i = (i + 1) & m_mask) {
        const size_t home{Hash(Entry(m_slots[i])->first) & m_mask};
        if (((i - home) & m_mask) >= ((i - hole) & m_mask)) {
            m_slots[hole] = m_slots[i];
            m_slots[i] = 0;
            hole = i;
        }
    }
    return 1;
}

void BlockMap::clear()
{
    for (size_t i{0}; i <= m_mask; ++i) {
        if (m_slots[i] != 0) DestroyNode(Entry(m_slots[i]));
        m_slots[i] = 0;
    }
    m_size = 0;
}

void BlockMap::AllocateNodes(std::span<void*> out) { m_pool.Allocate(sizeof(value_type), alignof(value_type), out); }

void BlockMap::InsertBuiltConcurrently(value_type* node, const uint256& key) noexcept
{
    const uint64_t hash{Hash(key)};
    const auto address{reinterpret_cast<uintptr_t>(node)};
    assert(address != 0 && address < (uint64_t{1} << 47));
    const uint64_t word{(hash >> TAG_SHIFT) << TAG_SHIFT | address};
    // The release publishes the finished node to a FindBuilt that reads the slot.
    for (size_t slot{hash & m_mask};; slot = (slot + 1) & m_mask) {
        std::atomic_ref<uint64_t> at{m_slots[slot]};
        uint64_t free{0};
        if (at.load(std::memory_order_relaxed) == 0 &&
            at.compare_exchange_strong(free, word, std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
    }
}

const BlockMap::value_type* BlockMap::FindBuilt(const uint256& key) const noexcept
{
    const uint64_t hash{Hash(key)};
    const uint64_t tag{hash >> TAG_SHIFT};
    for (size_t i{hash & m_mask};; i = (i + 1) & m_mask) {
        const uint64_t slot{std::atomic_ref<uint64_t>{m_slots[i]}.load(std::memory_order_acquire)};
        if (slot == 0) return nullptr;
        if ((slot >> TAG_SHIFT) == tag && Entry(slot)->first == key) return Entry(slot);
    }
}

void* BlockMap::AllocateNode() { return m_pool.Allocate(sizeof(value_type), alignof(value_type)); }

void BlockMap::FreeNode(void* node) noexcept { m_pool.Deallocate(node, sizeof(value_type)); }

void BlockMap::DestroyNode(value_type* node) noexcept
{
    node->~value_type();
    FreeNode(node);
}

} // namespace node
