// The scan slot: only a scan takes it, and an abort reaches the scan that holds it.

#include <util/scanslot.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ScanSlot, AnAbortIsMeantForTheScanThatHoldsTheSlotAndANewScanStartsWithoutOne)
{
    ScanSlot slot;
    EXPECT_FALSE(slot.Taken());
    EXPECT_FALSE(slot.RequestAbort());
    ASSERT_TRUE(slot.TryTake());
    EXPECT_FALSE(slot.AbortRequested()); // the abort asked while free was not kept for this scan
    EXPECT_TRUE(slot.Taken());
    EXPECT_FALSE(slot.TryTake());
    EXPECT_TRUE(slot.RequestAbort());
    EXPECT_TRUE(slot.AbortRequested());
    slot.Free();
    EXPECT_FALSE(slot.Taken());
    ASSERT_TRUE(slot.TryTake());
    EXPECT_FALSE(slot.AbortRequested());
}

// Requests that look at the slot, or ask for an abort, run beside scans that start one after another: every start
// finds the slot free, since only a scan takes it.
TEST(ScanSlot, LookingAndAskingForAnAbortNeverMakeAStartFail)
{
    ScanSlot slot;
    std::atomic<bool> done{false};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 4; ++i) {
        lookers.emplace_back([&] {
            while (!done) {
                slot.Taken();
                slot.RequestAbort();
            }
        });
    }
    int refused{0};
    for (int i = 0; i < 100'000; ++i) {
        if (!slot.TryTake()) {
            ++refused;
            continue;
        }
        slot.Free();
    }
    done = true;
    for (auto& looker : lookers) looker.join();
    EXPECT_EQ(refused, 0);
}

} // namespace
