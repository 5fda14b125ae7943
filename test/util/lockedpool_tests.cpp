#include <support/allocators/secure.h>
#include <support/lockedpool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

/** Page allocator over ordinary heap memory that lets a test decide whether locking succeeds,
 *  what the lock limit is, and whether mapping fails; it records what the pool hands back. */
class StubPageAllocator final : public LockedPageAllocator
{
public:
    struct Log {
        size_t allocations{0};
        std::vector<size_t> freed_sizes;
        bool freed_region_was_written{false};
    };

    StubPageAllocator(Log& log, bool lock_ok, size_t lock_limit, size_t max_allocations = SIZE_MAX)
        : m_log(log), m_lock_ok(lock_ok), m_lock_limit(lock_limit), m_max_allocations(max_allocations)
    {
    }

    void* AllocateLocked(size_t len, bool* locking_success) override
    {
        if (m_log.allocations == m_max_allocations) return nullptr;
        ++m_log.allocations;
        void* p = std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
        std::memset(p, 0xee, len);
        *locking_success = m_lock_ok;
        return p;
    }

    void FreeLocked(void* addr, size_t len) override
    {
        m_log.freed_sizes.push_back(len);
        std::free(addr);
    }

    size_t GetLockLimit() override { return m_lock_limit; }

private:
    Log& m_log;
    bool m_lock_ok;
    size_t m_lock_limit;
    size_t m_max_allocations;
};

constexpr size_t ARENA = LockedPool::ARENA_SIZE;

LockedPool MakePool(StubPageAllocator::Log& log, bool lock_ok = true, size_t limit = SIZE_MAX,
                    LockedPool::LockingFailed_Callback cb = nullptr, size_t max_allocations = SIZE_MAX)
{
    return LockedPool(std::make_unique<StubPageAllocator>(log, lock_ok, limit, max_allocations), std::move(cb));
}

// A small arena over a local buffer, for the chunk bookkeeping itself.
struct ArenaTest : ::testing::Test {
    alignas(16) unsigned char buffer[1024];
    Arena arena{buffer, sizeof(buffer), 16};
    unsigned char* base() { return buffer; }
};

} // namespace

TEST(LockedPoolTest, FirstAllocationMapsArenaAndTakesTopChunk)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log);
    EXPECT_EQ(pool.GetStats().total, 0u); // no arena before the first allocation

    auto* p = static_cast<unsigned char*>(pool.Allocate(1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(log.allocations, 1u);
    const LockedPool::Stats s = pool.GetStats();
    EXPECT_EQ(s.used, 16u);
    EXPECT_EQ(s.free, ARENA - 16);
    EXPECT_EQ(s.total, ARENA);
    EXPECT_EQ(s.locked, ARENA);
    EXPECT_EQ(s.chunks_used, 1u);
    EXPECT_EQ(s.chunks_free, 1u);
    // The chunk sits at the top of the region: base + ARENA - 16, hence 16 bytes from the end.
    auto* q = static_cast<unsigned char*>(pool.Allocate(16));
    EXPECT_EQ(p - q, 16);
    pool.Free(p);
    pool.Free(q);
}

TEST(LockedPoolTest, SizesRoundToAlignmentAndAddressesAreAligned)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log);
    std::vector<void*> ptrs;
    size_t expected_used = 0;
    for (size_t size : {1u, 15u, 16u, 17u, 20u, 33u, 100u, 4095u}) {
        void* p = pool.Allocate(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % LockedPool::ARENA_ALIGN, 0u) << size;
        expected_used += (size + 15) / 16 * 16;
        EXPECT_EQ(pool.GetStats().used, expected_used) << size;
        ptrs.push_back(p);
    }
    for (void* p : ptrs) pool.Free(p);
    EXPECT_EQ(pool.GetStats().used, 0u);
    EXPECT_EQ(pool.GetStats().chunks_free, 1u);
}

TEST(LockedPoolTest, RejectsZeroAndOversizedRequestsWithoutMapping)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log);
    EXPECT_EQ(pool.Allocate(0), nullptr);
    EXPECT_EQ(pool.Allocate(ARENA + 1), nullptr);
    EXPECT_EQ(pool.Allocate(SIZE_MAX), nullptr);
    EXPECT_EQ(log.allocations, 0u);
    void* whole = pool.Allocate(ARENA); // exactly one arena is allowed
    EXPECT_NE(whole, nullptr);
    pool.Free(whole);
}

TEST(LockedPoolTest, GrowsByWholeArenasAndReleasesThemAllOnDestruction)
{
    StubPageAllocator::Log log;
    {
        LockedPool pool = MakePool(log);
        void* a = pool.Allocate(ARENA - 16);
        void* b = pool.Allocate(32); // does not fit in the first arena's remaining 16 bytes
        void* c = pool.Allocate(16); // fits the first arena's tail
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(log.allocations, 2u);
        const LockedPool::Stats s = pool.GetStats();
        EXPECT_EQ(s.total, 2 * ARENA);
        EXPECT_EQ(s.locked, 2 * ARENA);
        EXPECT_EQ(s.chunks_used, 3u);
        pool.Free(a);
        pool.Free(b);
        pool.Free(c);
        EXPECT_EQ(pool.GetStats().total, 2 * ARENA); // arenas are never given back early
    }
    EXPECT_EQ(log.freed_sizes, (std::vector<size_t>{ARENA, ARENA}));
}

TEST(LockedPoolTest, MappingFailureYieldsNull)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log, true, SIZE_MAX, nullptr, /*max_allocations=*/0);
    EXPECT_EQ(pool.Allocate(16), nullptr);
    EXPECT_EQ(pool.GetStats().total, 0u);
}

TEST(LockedPoolTest, LockLimitCapsOnlyTheFirstArena)
{
    struct Case {
        size_t limit;
        size_t first_arena;
    };
    const Case cases[] = {
        {204800, 204800},
        {0, ARENA},               // zero means "no limit known"
        {SIZE_MAX, ARENA},        // failed query / unlimited
        {ARENA + 4096, ARENA},    // a limit above the arena size does not grow it
        {204800 + 5, 204800},     // rounded down so chunks stay aligned
        {8, ARENA},               // too small for one chunk: treated as no cap
    };
    for (const Case& c : cases) {
        StubPageAllocator::Log log;
        LockedPool pool = MakePool(log, true, c.limit);
        void* p = pool.Allocate(1);
        ASSERT_NE(p, nullptr) << c.limit;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % LockedPool::ARENA_ALIGN, 0u) << c.limit;
        EXPECT_EQ(pool.GetStats().total, c.first_arena) << c.limit;
        pool.Free(p);
    }
}

TEST(LockedPoolTest, RequestAboveCappedFirstArenaSucceedsOnRetry)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log, true, 204800);
    EXPECT_EQ(pool.Allocate(204801), nullptr);
    EXPECT_EQ(pool.GetStats().total, 204800u); // the capped arena stays
    void* p = pool.Allocate(204801);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.GetStats().total, 204800u + ARENA);
    pool.Free(p);
}

TEST(LockedPoolTest, RefusedLockingStillServesMemory)
{
    StubPageAllocator::Log log;
    int callbacks = 0;
    LockedPool pool = MakePool(log, /*lock_ok=*/false, SIZE_MAX, [&] { ++callbacks; return true; });
    void* a = pool.Allocate(ARENA);
    void* b = pool.Allocate(64);
    ASSERT_TRUE(a && b);
    std::memset(b, 0x5a, 64);
    const LockedPool::Stats s = pool.GetStats();
    EXPECT_EQ(s.locked, 0u);
    EXPECT_EQ(s.total, 2 * ARENA);
    EXPECT_EQ(callbacks, 2); // asked once per unlocked arena
    pool.Free(a);
    pool.Free(b);
}

TEST(LockedPoolTest, RefusedLockingWithoutCallbackIsKept)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log, /*lock_ok=*/false);
    void* p = pool.Allocate(32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.GetStats().locked, 0u);
    pool.Free(p);
}

TEST(LockedPoolTest, CallbackRefusingUnlockedMemoryFailsAndReturnsRegion)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log, /*lock_ok=*/false, SIZE_MAX, [] { return false; });
    EXPECT_EQ(pool.Allocate(32), nullptr);
    EXPECT_EQ(pool.GetStats().total, 0u);
    EXPECT_EQ(log.freed_sizes, std::vector<size_t>{ARENA});
}

TEST(LockedPoolTest, FreeErrors)
{
    StubPageAllocator::Log log;
    LockedPool pool = MakePool(log);
    auto* p = static_cast<unsigned char*>(pool.Allocate(32));
    ASSERT_NE(p, nullptr);
    int outside = 0;

    struct Case {
        void* ptr;
        const char* message;
    };
    const Case cases[] = {
        {&outside, "LockedPool: invalid address not pointing to any arena"},
        {nullptr, "LockedPool: invalid address not pointing to any arena"},
        {p + 8, "Arena: invalid or double free"},
    };
    for (const Case& c : cases) {
        try {
            pool.Free(c.ptr);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    pool.Free(p);
    EXPECT_THROW(pool.Free(p), std::runtime_error); // double free
    EXPECT_EQ(pool.GetStats().chunks_used, 0u);
}

TEST_F(ArenaTest, FreedNeighboursMerge)
{
    auto* a = static_cast<unsigned char*>(arena.Allocate(16));
    auto* b = static_cast<unsigned char*>(arena.Allocate(16));
    auto* c = static_cast<unsigned char*>(arena.Allocate(16));
    EXPECT_EQ(a, base() + 1024 - 16);
    EXPECT_EQ(b, a - 16);
    EXPECT_EQ(c, b - 16);

    arena.Free(a);
    EXPECT_EQ(arena.GetStats().chunks_free, 2u); // a is cut off from the big free region by b
    arena.Free(c);
    EXPECT_EQ(arena.GetStats().chunks_free, 2u); // c joins the big region below it
    arena.Free(b);
    const Arena::Stats s = arena.GetStats();
    EXPECT_EQ(s.chunks_free, 1u);
    EXPECT_EQ(s.free, 1024u);
    // The arena is whole again: the full size can be handed out at its base.
    EXPECT_EQ(arena.Allocate(1024), base());
}

TEST_F(ArenaTest, BestFitUsesSmallestChunkWhole)
{
    // Build free chunks of 32 and 64 bytes separated by used chunks.
    void* guard_top = arena.Allocate(16);
    void* c32 = arena.Allocate(32);
    void* mid = arena.Allocate(16);
    void* c64 = arena.Allocate(64);
    void* guard_low = arena.Allocate(16);
    arena.Free(c32);
    arena.Free(c64);
    ASSERT_EQ(arena.GetStats().chunks_free, 3u);

    EXPECT_EQ(arena.Allocate(20), c32); // 32 is the smallest that fits, taken whole
    EXPECT_EQ(arena.GetStats().chunks_free, 2u);
    // Its entries are gone: freeing the neighbour above merges with nothing below it.
    arena.Free(guard_top);
    EXPECT_EQ(arena.GetStats().chunks_free, 3u);
    // A 48-byte request fits neither the freed 16-byte top chunk nor wastes the big region: the
    // 64-byte chunk is split, from its end.
    EXPECT_EQ(arena.Allocate(48), static_cast<unsigned char*>(c64) + 16);

    for (void* p : {c32, mid, guard_low}) arena.Free(p);
    arena.Free(static_cast<unsigned char*>(c64) + 16);
    EXPECT_EQ(arena.GetStats().chunks_free, 1u);
    EXPECT_EQ(arena.GetStats().used, 0u);
}

TEST_F(ArenaTest, RandomisedAllocFreeKeepsTiling)
{
    // Tiling invariant under a long random sequence: used + free always equals the arena size,
    // no chunk overlaps another, and freeing everything leaves a single free chunk.
    const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::srand(seed);
    std::vector<std::pair<unsigned char*, size_t>> live;
    for (int i = 0; i < 5000; ++i) {
        if (live.empty() || std::rand() % 3 != 0) {
            const size_t size = 1 + std::rand() % 100;
            auto* p = static_cast<unsigned char*>(arena.Allocate(size));
            if (p == nullptr) continue;
            ASSERT_GE(p, base());
            ASSERT_LE(p + size, base() + 1024);
            for (const auto& [q, qs] : live) ASSERT_TRUE(p + size <= q || q + qs <= p);
            live.emplace_back(p, size);
        } else {
            const size_t k = std::rand() % live.size();
            arena.Free(live[k].first);
            live.erase(live.begin() + k);
        }
        const Arena::Stats s = arena.GetStats();
        ASSERT_EQ(s.used + s.free, 1024u);
        ASSERT_EQ(s.chunks_used, live.size());
    }
    for (const auto& [p, size] : live) arena.Free(p);
    EXPECT_EQ(arena.GetStats().chunks_free, 1u);
}

TEST(PosixLockedPageAllocatorTest, MapsWholeWritablePagesAndReportsRlimit)
{
    PosixLockedPageAllocator alloc;
    bool locked = false;
    auto* p = static_cast<unsigned char*>(alloc.AllocateLocked(100, &locked));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    std::memset(p, 0xab, 4096); // the length was rounded up to a whole page
    alloc.FreeLocked(p, 100);

    struct rlimit rlim;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &rlim), 0);
    const size_t expected = rlim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : size_t(rlim.rlim_cur);
    EXPECT_EQ(alloc.GetLockLimit(), expected);
}

TEST(SecureAllocatorTest, WipesOnFreeAndReusesPoolMemory)
{
    unsigned char* raw;
    {
        std::vector<unsigned char, secure_allocator<unsigned char>> secret(48, 0xc3);
        raw = secret.data();
    }
    // Arenas stay mapped for the life of the pool, so the freed chunk can be inspected.
    for (size_t i = 0; i < 48; ++i) ASSERT_EQ(raw[i], 0) << i;

    const LockedPool::Stats before = GetGlobalLockedPool().GetStats();
    {
        SecureString pass;
        pass.reserve(100);
        pass = "correct horse battery staple";
        EXPECT_EQ(GetGlobalLockedPool().GetStats().chunks_used, before.chunks_used + 1);
    }
    EXPECT_EQ(GetGlobalLockedPool().GetStats().used, before.used);
}

TEST(SecureAllocatorTest, FailuresThrowBadAlloc)
{
    secure_allocator<uint64_t> alloc;
    EXPECT_THROW((void)alloc.allocate(LockedPool::ARENA_SIZE / sizeof(uint64_t) + 1), std::bad_alloc);
    // A count whose byte size wraps around must not become a small allocation.
    EXPECT_THROW((void)alloc.allocate(std::numeric_limits<size_t>::max() / 4), std::bad_alloc);
    auto p = make_secure_unique<uint64_t>(42u);
    EXPECT_EQ(*p, 42u);
}
