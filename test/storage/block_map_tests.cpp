// The block index map: lookups, insertions and erasures agree with an ordered model also where keys crowd into the
// same slots and their runs wrap around the table's end; entries never move; node memory given back is reused.

#include <chain.h>
#include <node/block_map.h>
#include <primitives/block.h>
#include <random.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint64_t MAP_TEST_SALT{0x6a09e667f3bcc908ULL};

uint256 MapTestKey(uint64_t n)
{
    uint256 key;
    for (int b = 0; b < 8; ++b) key.data()[b] = uint8_t(n >> (8 * b));
    key.data()[31] = 0xa5;
    return key;
}

/** `count` keys whose home slots, in every table of up to 64 slots, are among the last two and the first two: each
 *  run of them crosses the end of the table. */
std::vector<uint256> KeysAroundTheWrap(const node::BlockMap& map, size_t count)
{
    std::vector<uint256> keys;
    for (uint64_t n = 0; keys.size() < count; ++n) {
        const uint256 key{MapTestKey(n)};
        const uint64_t home{map.Hash(key) & 63};
        if (home >= 62 || home <= 1) keys.push_back(key);
    }
    return keys;
}

/** Checks the map against the model: the same size, each model key found at its recorded address with its height,
 *  each other key missing, and iteration (mutable and const) visiting every entry exactly once. */
void ExpectMapMatches(node::BlockMap& map, const std::map<uint256, const CBlockIndex*>& model,
                      const std::vector<uint256>& keys)
{
    const node::BlockMap& cmap{map};
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    for (const uint256& key : keys) {
        const auto it{cmap.find(key)};
        const auto expected{model.find(key)};
        if (expected == model.end()) {
            EXPECT_EQ(map.find(key), map.end()) << key.ToString();
            EXPECT_EQ(it, cmap.end()) << key.ToString();
            continue;
        }
        ASSERT_NE(it, cmap.end()) << key.ToString();
        EXPECT_EQ(it->first, key);
        EXPECT_EQ(&it->second, expected->second); // never moved
        EXPECT_EQ(&map.find(key)->second, expected->second);
    }
    std::map<uint256, const CBlockIndex*> visited;
    for (const auto& [key, entry] : cmap) EXPECT_TRUE(visited.emplace(key, &entry).second) << key.ToString();
    EXPECT_EQ(visited, model);
    std::map<uint256, const CBlockIndex*> visited_mutably;
    for (auto& [key, entry] : map) visited_mutably.emplace(key, &entry);
    EXPECT_EQ(visited_mutably, model);
}

} // namespace

TEST(BlockMap, RandomInsertsAndErasesOfCrowdedKeysMatchAnOrderedModel)
{
    node::BlockMap map{MAP_TEST_SALT};
    const std::vector<uint256> keys{KeysAroundTheWrap(map, 40)};
    std::map<uint256, const CBlockIndex*> model;
    FastRandomContext rng{uint256{}};
    for (int step = 0; step < 3000; ++step) {
        // Phases of mostly inserting and mostly erasing, so that the table grows and empties again.
        const bool filling{(step / 300) % 2 == 0};
        const uint256& key{keys[rng.NextBelow(keys.size())]};
        if (rng.NextBelow(4) < (filling ? 3 : 1)) {
            const auto [it, inserted]{map.try_emplace(key)};
            ASSERT_EQ(inserted, !model.contains(key)) << "step " << step;
            if (inserted) model.emplace(key, &it->second);
            EXPECT_EQ(&it->second, model.at(key));
        } else {
            ASSERT_EQ(map.erase(key), model.erase(key)) << "step " << step;
        }
        ASSERT_NO_FATAL_FAILURE(ExpectMapMatches(map, model, keys)) << "step " << step;
    }
    map.clear();
    model.clear();
    ExpectMapMatches(map, model, keys);
}

TEST(BlockMap, EntriesKeepTheirAddressesAsTheTableGrows)
{
    node::BlockMap map;
    std::vector<std::pair<uint256, const CBlockIndex*>> seen;
    for (uint64_t i = 0; i < 40'000; ++i) {
        const auto [it, inserted]{map.try_emplace(MapTestKey(i))};
        ASSERT_TRUE(inserted);
        it->second.nHeight = int32_t(i);
        it->second.phashBlock = &it->first;
        seen.emplace_back(it->first, &it->second);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&it->second) % alignof(CBlockIndex), 0U);
    }
    map.reserve(200'000); // a rehash on request moves nothing either
    ASSERT_EQ(map.size(), seen.size());
    std::unordered_set<const CBlockIndex*> addresses;
    for (const auto& [hash, entry] : seen) {
        const auto it{map.find(hash)};
        ASSERT_NE(it, map.end());
        EXPECT_EQ(&it->second, entry);
        EXPECT_EQ(it->second.GetBlockHash(), hash);
        EXPECT_TRUE(addresses.insert(entry).second);
    }
    EXPECT_GE(map.NodeBytesReserved(), seen.size() * sizeof(node::BlockMap::value_type));
}

TEST(BlockMap, EmplacingAPresentKeyReturnsItsEntryUntouched)
{
    node::BlockMap map{MAP_TEST_SALT};
    CBlockHeader first;
    first.nTime = 111;
    CBlockHeader second;
    second.nTime = 222;
    const auto [it, inserted]{map.try_emplace(MapTestKey(1), first)};
    ASSERT_TRUE(inserted);
    it->second.nHeight = 7;
    const size_t reserved{map.NodeBytesReserved()};
    const auto [again, inserted_again]{map.try_emplace(MapTestKey(1), second)};
    EXPECT_FALSE(inserted_again);
    EXPECT_EQ(&again->second, &it->second);
    EXPECT_EQ(again->second.nTime, 111U);
    EXPECT_EQ(again->second.nHeight, 7);
    EXPECT_EQ(map.size(), 1U);
    EXPECT_EQ(map.NodeBytesReserved(), reserved);
    EXPECT_EQ(map.erase(MapTestKey(2)), 0U);
    EXPECT_EQ(map.size(), 1U);
}

TEST(BlockMap, NodeMemoryGivenBackIsReused)
{
    node::BlockMap map{MAP_TEST_SALT};
    constexpr int COUNT{3000};
    // Erased entries give their memory back: each round takes the same memory again instead of more from the heap.
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(map.try_emplace(MapTestKey(i)).second);
    const size_t reserved{map.NodeBytesReserved()};
    EXPECT_GE(reserved, COUNT * sizeof(node::BlockMap::value_type));
    for (int round = 0; round < 2; ++round) {
        for (int i = COUNT - 1; i >= 0; --i) ASSERT_EQ(map.erase(MapTestKey(i)), 1U);
        EXPECT_TRUE(map.empty());
        for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(map.try_emplace(MapTestKey(i)).second);
    }
    EXPECT_EQ(map.NodeBytesReserved(), reserved);
}

TEST(BlockMap, EntriesInsertedByManyThreadsAtOnceAreFoundAndCounted)
{
    // Four threads insert built entries at once, with keys that crowd into the same runs, each looking up the
    // others' keys meanwhile: afterwards every entry is found once, at its own address, and erasing works as usual.
    node::BlockMap map{MAP_TEST_SALT};
    constexpr size_t THREADS{4}, EACH{3000};
    map.reserve(map.size() + THREADS * EACH + 1);
    // A sixth of the keys have their home slots among the last and first eight of the table (32,768 slots), so that
    // their run crosses its end and the threads contend for its slots; the rest spread.
    std::vector<uint256> keys;
    for (uint64_t n = 0; keys.size() < THREADS * EACH / 6; ++n) {
        const uint64_t home{map.Hash(MapTestKey(n)) & 32767};
        if (home < 8 || home >= 32760) keys.push_back(MapTestKey(n));
    }
    for (uint64_t n = uint64_t{1} << 40; keys.size() < THREADS * EACH; ++n) keys.push_back(MapTestKey(n));
    std::vector<void*> nodes(keys.size());
    map.AllocateNodes(nodes);
    std::atomic<size_t> found_early{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = t; i < keys.size(); i += THREADS) {
                CBlockHeader header;
                header.nTime = uint32_t(i);
                auto* node{::new (nodes[i]) node::BlockMap::value_type(keys[i], header)};
                map.InsertBuiltConcurrently(node, keys[i]);
                // A key of another thread is found complete or not at all.
                const size_t other{(i + 1) % keys.size()};
                if (const auto* entry{map.FindBuilt(keys[other])}) {
                    EXPECT_EQ(entry->first, keys[other]);
                    EXPECT_EQ(entry->second.nTime, uint32_t(other));
                    ++found_early;
                }
                EXPECT_EQ(map.FindBuilt(keys[i]), node);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    map.CountBuilt(keys.size());
    EXPECT_EQ(map.size(), keys.size());
    std::set<const void*> seen;
    for (const auto& [key, entry] : map) EXPECT_TRUE(seen.insert(&entry).second);
    EXPECT_EQ(seen.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto it{map.find(keys[i])};
        ASSERT_NE(it, map.end()) << i;
        EXPECT_EQ(static_cast<const void*>(&*it), nodes[i]);
        EXPECT_EQ(it->second.nTime, uint32_t(i));
    }
    for (size_t i = 0; i < keys.size(); i += 2) ASSERT_EQ(map.erase(keys[i]), 1U);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(map.find(keys[i]) != map.end(), i % 2 == 1) << i;
    // Node memory not used goes back without an entry in it.
    std::vector<void*> spare(3);
    map.AllocateNodes(spare);
    for (void* node : spare) map.FreeBuilt(node);
}
