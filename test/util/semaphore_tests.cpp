// Connection slots: a released grant lets exactly one waiter through, grants move and release on destruction.

#include <util/semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(Semaphore, OneReleaseLetsExactlyOneWaiterThrough)
{
    CountingSemaphore sem{1};
    SemaphoreGrant held{sem};
    ASSERT_TRUE(held);
    std::atomic<int> through{0};
    std::vector<SemaphoreGrant> taken(2);
    std::thread a{[&] { taken[0] = SemaphoreGrant{sem}; ++through; }};
    std::thread b{[&] { taken[1] = SemaphoreGrant{sem}; ++through; }};
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_EQ(through, 0);

    held.Release();
    EXPECT_FALSE(held);
    for (int i = 0; i < 200 && through == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_EQ(through, 1);
    EXPECT_EQ(sem.FreeSlots(), 0);

    // The emptied grant's destruction gives nothing back.
    { SemaphoreGrant moved{std::move(held)}; }
    EXPECT_EQ(through, 1);
    EXPECT_EQ(sem.FreeSlots(), 0);

    sem.Post(); // lets the second waiter go
    a.join();
    b.join();
    EXPECT_EQ(through, 2);
}

TEST(Semaphore, TryAcquireMoveAndAssignment)
{
    CountingSemaphore sem{1};
    SemaphoreGrant first{sem, /*try_only=*/true};
    EXPECT_TRUE(first);
    SemaphoreGrant second{sem, /*try_only=*/true};
    EXPECT_FALSE(second);
    EXPECT_FALSE(second.TryAcquire());

    SemaphoreGrant moved{std::move(first)};
    EXPECT_FALSE(first);
    EXPECT_TRUE(moved);
    EXPECT_EQ(sem.FreeSlots(), 0);

    second = std::move(moved); // nothing held by second before: no release
    EXPECT_EQ(sem.FreeSlots(), 0);
    second = SemaphoreGrant{}; // assigning over a held grant releases it
    EXPECT_EQ(sem.FreeSlots(), 1);
    EXPECT_TRUE(second.TryAcquire() == false); // an empty default grant has no semaphore
    SemaphoreGrant empty;
    empty.Release();
    EXPECT_EQ(sem.FreeSlots(), 1);
}

} // namespace
