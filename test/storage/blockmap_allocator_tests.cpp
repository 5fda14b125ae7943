// The block index map's node pool: entries keep their addresses while the map grows, slots are aligned, distinct
// and reused once given back, and every entry is found again.

#include <chain.h>
#include <node/blockmap_allocator.h>
#include <node/blockstorage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

namespace {

uint256 PoolTestHash(uint64_t n)
{
    uint256 hash;
    for (int b = 0; b < 8; ++b) hash.data()[b] = uint8_t(n >> (8 * b));
    hash.data()[31] = 0x5a;
    return hash;
}

} // namespace

TEST(BlockMapNodePool, EntriesKeepTheirAddressesAsTheMapGrowsAcrossManyChunks)
{
    node::BlockMap map;
    std::vector<std::pair<uint256, const CBlockIndex*>> seen;
    for (uint64_t i = 0; i < 40'000; ++i) {
        const auto [it, inserted]{map.try_emplace(PoolTestHash(i))};
        ASSERT_TRUE(inserted);
        it->second.nHeight = int32_t(i);
        it->second.phashBlock = &it->first;
        seen.emplace_back(it->first, &it->second);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&it->second) % alignof(CBlockIndex), 0U);
    }
    ASSERT_EQ(map.size(), seen.size());
    std::unordered_set<const CBlockIndex*> addresses;
    for (const auto& [hash, entry] : seen) {
        const auto it{map.find(hash)};
        ASSERT_NE(it, map.end());
        EXPECT_EQ(&it->second, entry); // never moved by a rehash or a new chunk
        EXPECT_EQ(it->second.GetBlockHash(), hash);
        EXPECT_TRUE(addresses.insert(entry).second);
    }
    EXPECT_GE(map.get_allocator().Pool().ReservedBytes(), seen.size() * sizeof(CBlockIndex));
}

TEST(BlockMapNodePool, GivenBackSlotsAreReusedAndSizesKeptApart)
{
    node::BlockMapNodePool pool;
    struct Case {
        size_t size;
        size_t align;
    };
    for (const Case& c : std::vector<Case>{{1, 1}, {24, 8}, {sizeof(CBlockIndex), alignof(CBlockIndex)}, {400, 16}}) {
        std::set<void*> slots;
        for (int i = 0; i < 300; ++i) {
            void* slot{pool.Allocate(c.size, c.align)};
            EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % c.align, 0U) << c.size;
            EXPECT_TRUE(slots.insert(slot).second) << c.size;
        }
        void* freed{*slots.begin()};
        pool.Deallocate(freed, c.size);
        EXPECT_EQ(pool.Allocate(c.size, c.align), freed) << c.size;
        // Another size never receives it.
        pool.Deallocate(freed, c.size);
        void* other{pool.Allocate(c.size + 64, c.align)};
        EXPECT_NE(other, freed) << c.size;
        EXPECT_EQ(slots.count(other), 0U) << c.size;
        EXPECT_EQ(pool.Allocate(c.size, c.align), freed) << c.size;
    }
}

TEST(BlockMapNodePool, CopiedAllocatorsShareOnePoolThatOutlivesTheFirst)
{
    std::optional<node::BlockMapAllocator<int>> first{std::in_place};
    const node::BlockMapAllocator<double> rebound{*first};
    EXPECT_TRUE(*first == rebound);
    EXPECT_FALSE(node::BlockMapAllocator<int>{} == *first); // a new allocator has a pool of its own
    int* kept{first->allocate(1)};
    *kept = 7;
    first.reset();
    node::BlockMapAllocator<int> again{rebound};
    EXPECT_EQ(*kept, 7);
    again.deallocate(kept, 1);
    EXPECT_EQ(again.allocate(1), kept);
    // Arrays come from the general heap and go back there.
    int* array{again.allocate(1000)};
    array[999] = 1;
    again.deallocate(array, 1000);
}
