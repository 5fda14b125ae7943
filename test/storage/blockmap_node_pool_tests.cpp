// The block index map's node pool: slots are aligned, distinct and reused once given back, each size apart.

#include <chain.h>
#include <node/blockmap_node_pool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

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
