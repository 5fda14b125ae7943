/*
 * Exercises a collector that records mempool figures over time: when a sample is accepted, how the
 * memory target trims the series, when the change signal fires and how options switch collection
 * on. Whether a sample is accepted depends on the time since the last one, so the tests step a
 * mock clock before calling AddSample. The options test works on the process-wide collector and
 * the global argument manager instead of the fixture's own collector. TearDown therefore resets
 * the clock, the static enabled flag and both options.
 */
#include <common/args.h>
#include <json/json_value.h>
#include <stats/mempool_stats.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/** A collector of its own with a mock clock; sampling off again afterwards. */
class MempoolStatsTest : public ::testing::Test
{
protected:
    static constexpr int64_t T0{1'700'000'000};
    MempoolStatsCollector m_stats;

    void SetUp() override { SetMockTime(T0); }
    void TearDown() override
    {
        SetMockTime(0);
        MempoolStatsCollector::g_mempool_stats_enabled = false;
        for (const char* option : {"-statsenable", "-statsmaxmemorytarget"}) {
            // An empty value makes the option count as not given, which the options test also uses
            // to get the default target back.
            g_args_manager.OverrideSetting(option, common::SettingsValue{});
        }
    }

    std::vector<MempoolStatsSample> All()
    {
        // Zero in both bounds asks for the whole series. The call writes the bounds it found back
        // into these variables, and they are dropped here.
        uint64_t from{0}, to{0};
        return m_stats.GetSamplesBetween(from, to);
    }

    /** Adds count samples, one every three seconds from offset on. */
    void AddSamples(size_t count, int64_t offset = 0)
    {
        for (size_t i = 0; i < count; ++i) {
            // Three seconds is the shortest spacing the collector accepts, so no sample of a run
            // is dropped.
            SetMockTime(T0 + offset + 3 * int64_t(i));
            m_stats.AddSample(int64_t(i), 1000 + int64_t(i), 2000);
        }
    }
};

TEST_F(MempoolStatsTest, DisabledCollectsNothing)
{
    // A target of zero turns recording off, and the JSON still carries both time fields, as zeros.
    m_stats.SetMaxMemoryTarget(0);
    m_stats.AddSample(1, 2, 3);
    EXPECT_TRUE(All().empty());
    EXPECT_EQ(MempoolStatsToJson(m_stats).WriteJson(), R"({"time_from":0,"time_to":0,"samples":[]})");
}

TEST_F(MempoolStatsTest, AtMostOneSampleEveryThreeSeconds)
{
    m_stats.SetMaxMemoryTarget(DEFAULT_MEMPOOL_STATS_MAX_MEMORY);
    m_stats.AddSample(5, 500, 1000);
    SetMockTime(T0 + 2);
    m_stats.AddSample(6, 600, 1000);
    SetMockTime(T0 + 3);
    m_stats.AddSample(7, 700, 2000);

    const auto samples{All()};
    // The sample taken after 2 seconds is dropped, while the one at exactly 3 seconds counts.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].m_time_delta, 0u);
    EXPECT_EQ(samples[0].m_tx_count, 5);
    EXPECT_EQ(samples[1].m_time_delta, 3u);
    EXPECT_EQ(samples[1].m_dynamic_usage, 700);
    EXPECT_EQ(MempoolStatsToJson(m_stats).WriteJson(),
              "{\"time_from\":" + std::to_string(T0) + ",\"time_to\":" + std::to_string(T0 + 3) +
                  ",\"samples\":[[0,5,500,1000],[3,7,700,2000]]}");

    // A range inside the series.
    SetMockTime(T0 + 6);
    m_stats.AddSample(8, 800, 3000);
    // The samples lie at deltas 0, 3 and 6, so the range from 1 to 4 holds just the middle one.
    // Both bounds are then narrowed to the time of that sample.
    uint64_t from{uint64_t(T0 + 1)}, to{uint64_t(T0 + 4)};
    const auto middle{m_stats.GetSamplesBetween(from, to)};
    ASSERT_EQ(middle.size(), 1u);
    EXPECT_EQ(middle[0].m_tx_count, 7);
    EXPECT_EQ(from, uint64_t(T0 + 3));
    EXPECT_EQ(to, uint64_t(T0 + 3));
}

TEST_F(MempoolStatsTest, CleanupsShrinkTheStorageBeforeDroppingSamples)
{
    // The byte figures in this test depend on this size: 128 * 32 + 16 is 4112 and 100 * 32 + 16
    // is 3216.
    static_assert(sizeof(MempoolStatsSample) == 32);
    // 100 samples in storage grown to 128: 4112 bytes; shrunk to 100 they take 3216.
    m_stats.SetMaxMemoryTarget(3300);
    AddSamples(100);
    EXPECT_EQ(All().size(), 100u) << "they fit once the spare storage is gone";

    MempoolStatsCollector other;
    // This is below the 3216 bytes that 100 samples need without spare storage, so shrinking is
    // not enough. 216 / 32 is 6.75, rounded up to 7 samples, and the 93 left take 2992 bytes.
    other.SetMaxMemoryTarget(3000);
    for (int64_t i = 0; i < 100; ++i) {
        SetMockTime(T0 + 3 * i);
        other.AddSample(i, 0, 0);
    }
    uint64_t from{0}, to{0};
    const auto samples{other.GetSamplesBetween(from, to)};
    // 216 bytes too many: the 7 oldest go.
    ASSERT_EQ(samples.size(), 93u);
    EXPECT_EQ(samples.front().m_tx_count, 7);
    EXPECT_EQ(samples.front().m_time_delta, 21u) << "deltas stay relative to the first sample ever";
    EXPECT_EQ(from, uint64_t(T0 + 21));
    EXPECT_EQ(to, uint64_t(T0 + 3 * 99));
}

TEST_F(MempoolStatsTest, ATargetBelowOneSampleKeepsTheNewest)
{
    m_stats.SetMaxMemoryTarget(1);
    AddSamples(99);
    EXPECT_EQ(All().size(), 99u) << "no cleanup before the hundredth sample";
    // Continues the spacing after the sample at T0 + 294. Being the hundredth, it sets off the
    // cleanup, which spares the newest sample although even that exceeds the target.
    AddSamples(1, 3 * 99);
    const auto samples{All()};
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].m_time_delta, 3u * 99);
}

TEST_F(MempoolStatsTest, TheChangeSignalFollowsEachRecordedSample)
{
    m_stats.SetMaxMemoryTarget(DEFAULT_MEMPOOL_STATS_MAX_MEMORY);
    int raised{0};
    m_stats.m_samples_changed.connect([&] { ++raised; });
    m_stats.AddSample(1, 1, 1);
    m_stats.AddSample(2, 2, 2); // too soon
    SetMockTime(T0 + 10);
    m_stats.AddSample(3, 3, 3);
    EXPECT_EQ(raised, 2);
}

TEST_F(MempoolStatsTest, OptionsEnableTheCollectorAndRefuseANegativeTarget)
{
    MempoolStatsCollector& collector{GetMempoolStatsCollector()};
    EXPECT_TRUE(ApplyMempoolStatsOptions());
    EXPECT_FALSE(MempoolStatsCollector::g_mempool_stats_enabled) << "off by default";

    // Enabling with a target of zero is no error, but collection stays off.
    g_args_manager.OverrideOption("-statsenable", "1");
    g_args_manager.OverrideOption("-statsmaxmemorytarget", "0");
    EXPECT_TRUE(ApplyMempoolStatsOptions());
    EXPECT_FALSE(MempoolStatsCollector::g_mempool_stats_enabled);
    EXPECT_EQ(MempoolStatsToJson(collector).WriteJson(), R"({"time_from":0,"time_to":0,"samples":[]})");

    // A negative target would wrap to about 2^64 and remove the memory bound.
    g_args_manager.OverrideOption("-statsmaxmemorytarget", "-1");
    const auto refused{ApplyMempoolStatsOptions()};
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ResultErrorText(refused).untranslated,
              "Invalid value for -statsmaxmemorytarget=-1: the memory target cannot be negative");
    EXPECT_FALSE(MempoolStatsCollector::g_mempool_stats_enabled);

    g_args_manager.OverrideOption("-statsmaxmemorytarget", "5000");
    EXPECT_TRUE(ApplyMempoolStatsOptions());
    EXPECT_TRUE(MempoolStatsCollector::g_mempool_stats_enabled);
    EXPECT_EQ(collector.GetMaxMemoryTarget(), 5000u);

    // With the override gone the default applies again, while -statsenable is still set.
    g_args_manager.OverrideSetting("-statsmaxmemorytarget", common::SettingsValue{});
    EXPECT_TRUE(ApplyMempoolStatsOptions());
    EXPECT_EQ(collector.GetMaxMemoryTarget(), DEFAULT_MEMPOOL_STATS_MAX_MEMORY);
}

TEST(MempoolStatsOptions, RegisteredInTheStatisticsGroup)
{
    ArgsManager& args{g_args_manager};
    AddMempoolStatsOptions();
    EXPECT_TRUE(args.OptionFlags("-statsenable").has_value());
    EXPECT_TRUE(args.OptionFlags("-statsmaxmemorytarget").has_value());
    const std::string help{args.BuildHelpText()};
    EXPECT_NE(help.find("Statistic options:"), std::string::npos);
    EXPECT_NE(help.find("Set the memory limit target for statistics in bytes (default: 10485760)"),
              std::string::npos);
}

} // namespace
