#include <util/mempressure.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

namespace {

constexpr uint64_t MiB{1 << 20};

/** Captures the log and restores the process-wide threshold after each test. */
class LowMemTest : public GlobalLogger
{
protected:
    void TearDown() override
    {
        g_lowmem_threshold_bytes = 0;
        GlobalLogger::TearDown();
    }
};

} // namespace

TEST_F(LowMemTest, OptionValueBecomesAClampedByteThreshold)
{
    const std::pair<int64_t, uint64_t> cases[] = {
        {0, 0},
        {-5, 0},
        {std::numeric_limits<int64_t>::min(), 0},
        {1, MiB},
        {100, 104857600},
        {(int64_t{1} << 44) - 1, ((uint64_t{1} << 44) - 1) << 20},
        // From 2^44 MiB on, a plain shift would drop the high bits: 2^44 would become 0 (check
        // off) and 2^44 + 1 a threshold of 1 MiB. Both stay at the largest threshold instead.
        {int64_t{1} << 44, ((uint64_t{1} << 44) - 1) << 20},
        {(int64_t{1} << 44) + 1, ((uint64_t{1} << 44) - 1) << 20},
        {std::numeric_limits<int64_t>::max(), ((uint64_t{1} << 44) - 1) << 20},
    };
    for (const auto& [mib, bytes] : cases) {
        EXPECT_EQ(LowMemoryThresholdFromMiB(mib), bytes) << mib;
    }
}

TEST_F(LowMemTest, StartUpSetsTheThresholdOnlyWhenTheOptionIsGiven)
{
    InitLowMemoryThreshold(std::nullopt);
    EXPECT_EQ(g_lowmem_threshold_bytes, 0u);
    InitLowMemoryThreshold(100);
    EXPECT_EQ(g_lowmem_threshold_bytes, 104857600u);
    InitLowMemoryThreshold(std::nullopt);
    EXPECT_EQ(g_lowmem_threshold_bytes, 104857600u);
    EXPECT_EQ(m_lines, (std::vector<std::string>{"* Flushing caches if available system memory drops below 100 MiB\n"}));

    m_lines.clear();
    InitLowMemoryThreshold(-5);
    EXPECT_EQ(g_lowmem_threshold_bytes, 0u);
    EXPECT_TRUE(m_lines.empty());
    InitLowMemoryThreshold(int64_t{1} << 44);
    EXPECT_EQ(m_lines, (std::vector<std::string>{"* Flushing caches if available system memory drops below 17592186044415 MiB\n"}));
}

TEST(MemoryPressure, DecisionTable)
{
    const uint64_t plenty = 64 * (uint64_t{1} << 30);
    struct Case {
        MemoryStatus status;
        uint64_t threshold;
        bool release;
    };
    const Case cases[] = {
        {{100, 0, 0}, 0, false}, // off, whatever the status
        {{98, plenty, plenty}, MiB, false},
        {{99, plenty, plenty}, MiB, true},
        {{100, plenty, plenty}, MiB, true},
        {{50, MiB, plenty}, MiB, false}, // exactly at the threshold
        {{50, MiB - 1, plenty}, MiB, true},
        {{50, plenty, MiB}, MiB, false},
        {{50, plenty, MiB - 1}, MiB, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MemoryNeedsRelease(c.status, c.threshold), c.release)
            << c.status.load_percent << " " << c.status.avail_phys << " " << c.status.avail_virtual << " " << c.threshold;
    }
}

TEST(MemoryPressure, ReadsMeminfo)
{
    const auto modern = ParseMeminfo("MemTotal:       16000000 kB\n"
                                     "MemFree:          100000 kB\n"
                                     "MemAvailable:    4000000 kB\n"
                                     "Buffers:          200000 kB\n"
                                     "Cached:          3000000 kB\n");
    ASSERT_TRUE(modern);
    EXPECT_EQ(modern->avail_phys, 4000000ull * 1024);
    EXPECT_EQ(modern->load_percent, 75u);

    // Without MemAvailable: free memory plus the reclaimable caches.
    const auto old = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 5 kB\nBuffers: 2 kB\nCached: 3 kB\nSwapCached: 400 kB\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->avail_phys, 10u * 1024);
    EXPECT_EQ(old->load_percent, 99u);

    // A key must match whole: "MemAvailableX" is not MemAvailable.
    const auto prefixed = ParseMeminfo("MemTotal: 100 kB\nMemAvailableX: 1 kB\nMemFree: 50 kB\n");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->avail_phys, 50u * 1024);

    EXPECT_FALSE(ParseMeminfo(""));
    EXPECT_FALSE(ParseMeminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));
    EXPECT_FALSE(ParseMeminfo("MemAvailable: 10 kB\n"));
    EXPECT_FALSE(ParseMeminfo("MemTotal: kB\nMemAvailable: 1 kB\n"));
}

TEST_F(LowMemTest, SystemAnswerUsesTheLiveStatus)
{
    // Off: no without asking the system, and nothing logged.
    EXPECT_FALSE(SystemNeedsMemoryReleased());
    EXPECT_TRUE(m_lines.empty());
    const auto status = ReadMemoryStatus();
    ASSERT_TRUE(status);
    EXPECT_LE(status->load_percent, 100u);
    EXPECT_GT(status->avail_phys, 0u);
    // A threshold above any real amount of memory always asks for a release.
    g_lowmem_threshold_bytes = std::numeric_limits<uint64_t>::max();
    EXPECT_TRUE(SystemNeedsMemoryReleased());
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0].rfind("SystemNeedsMemoryReleased: YES: ", 0), 0u) << m_lines[0];
    EXPECT_NE(m_lines[0].find("% memory load; "), std::string::npos) << m_lines[0];
    EXPECT_NE(m_lines[0].find(" available virtual memory\n"), std::string::npos) << m_lines[0];
}

TEST(HeapReleaseRequestTest, ARequestGoesToTheRequesterWhileOneIsSetAndItsClearingWaitsForACallInProgress)
{
    std::atomic<int> requests{0};
    SetHeapReleaseRequester([&] { ++requests; });
    RequestHeapRelease();
    RequestHeapRelease();
    EXPECT_EQ(requests, 2);
    SetHeapReleaseRequester(nullptr);
    // Without a requester the release runs on a thread of its own: the call neither waits for it nor fails.
    RequestHeapRelease();
    EXPECT_EQ(requests, 2);

    // The HTTP server frees its release event once it has cleared the requester: a request on its way must have
    // left the requester by then.
    std::atomic<bool> entered{false};
    std::atomic<bool> leave{false};
    std::atomic<bool> left{false};
    SetHeapReleaseRequester([&] {
        entered = true;
        while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        left = true;
    });
    std::thread request{[] { RequestHeapRelease(); }};
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    std::thread clear{[&] {
        SetHeapReleaseRequester(nullptr);
        EXPECT_TRUE(left);
    }};
    leave = true;
    clear.join();
    request.join();
}
