/*
 * Keeps a bounded in-memory series of mempool samples and serves it as a time range or as JSON.
 * Start-up options set the memory target, which also switches sampling on or off; AddSample then
 * appends and periodically trims, and GetSamplesBetween copies samples out. The samples, start
 * time and target are shared under one mutex, while the on/off flag is atomic and is read before
 * locking. Times are stored as offsets from the first sample ever recorded, and trimming does not
 * move that origin.
 */
#include <stats/mempool_stats.h>

#include <common/args.h>
#include <memusage.h>
#include <textformat.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>

namespace {

/** Heap bytes of the series' storage, by capacity. */
size_t SeriesUsage(const std::vector<MempoolStatsSample>& samples)
{
    // Capacity rather than size is measured, so the spare room a growing vector reserves counts
    // against the target too.
    return memusage::MallocUsage(samples.capacity() * sizeof(MempoolStatsSample));
}

/** Recorded samples between two memory checks. */
constexpr uint64_t CLEANUP_INTERVAL{100};

} // namespace

// A target of 0 stops both recording and reading but does not erase the series: samples taken
// earlier show up again once a non-zero target is set.
void MempoolStatsCollector::SetMaxMemoryTarget(uint64_t target)
{
    g_mempool_stats_enabled = target != 0;
    std::lock_guard lock{m_mutex};
    m_max_memory = target;
}

uint64_t MempoolStatsCollector::GetMaxMemoryTarget() const
{
    std::lock_guard lock{m_mutex};
    return m_max_memory;
}

void MempoolStatsCollector::AddSample(int64_t tx_count, int64_t dynamic_usage, int64_t min_fee_per_k)
{
    if (!g_mempool_stats_enabled) return;
    const uint64_t now{uint64_t(GetTimeSeconds())};
    std::lock_guard lock{m_mutex};
    // Set once and then kept, because every stored delta is relative to it.
    if (m_start_time == 0) m_start_time = now;
    // With the last sample at 1000, a call at 1002 is ignored and one at 1003 is recorded. If the
    // clock steps back, calls are ignored until it has passed the last sample again, which keeps
    // times strictly increasing and the unsigned subtraction below from wrapping.
    if (!m_samples.empty() && m_start_time + m_samples.back().m_time_delta + 2 >= now) return;

    m_samples.push_back(MempoolStatsSample{uint32_t(now - m_start_time), tx_count, dynamic_usage, min_fee_per_k});

    // Memory is checked on every 100th recorded sample only, so usage may exceed the target in
    // between.
    if (++m_cleanup_counter >= CLEANUP_INTERVAL) {
        if (SeriesUsage(m_samples) > m_max_memory && m_samples.size() > 1) {
            // Spare capacity goes first; only then do the oldest samples, never the newest.
            m_samples.shrink_to_fit();
            const size_t usage{SeriesUsage(m_samples)};
            if (usage > m_max_memory) {
                const size_t excess{size_t(usage - m_max_memory)};
                // Rounds up to whole samples: with 32-byte samples, an excess of 100 bytes drops
                // (100 + 31) / 32 = 4. The cap of size - 1 keeps the newest sample even under a
                // tiny target.
                const size_t to_drop{std::min((excess + sizeof(MempoolStatsSample) - 1) / sizeof(MempoolStatsSample),
                                              m_samples.size() - 1)};
                m_samples.erase(m_samples.begin(), m_samples.begin() + std::ptrdiff_t(to_drop));
            }
        }
        // Erasing leaves the capacity unchanged, so the memory is released only here. This also
        // runs when the series is within its target.
        m_samples.shrink_to_fit();
        m_cleanup_counter = 0;
    }
    m_samples_changed();
}

std::vector<MempoolStatsSample> MempoolStatsCollector::GetSamplesBetween(uint64_t& from, uint64_t& to) const
{
    if (!g_mempool_stats_enabled) return {};
    std::lock_guard lock{m_mutex};
    if (m_samples.empty()) return {};

    const auto time_of = [&](const MempoolStatsSample& s) { return m_start_time + s.m_time_delta; };
    const uint64_t first{time_of(m_samples.front())}, last{time_of(m_samples.back())};
    // Covers the request for everything and any range that encloses the series; both report the
    // real first and last times.
    if ((from == 0 && to == 0) || (from <= first && to >= last)) {
        from = first;
        to = last;
        return m_samples;
    }

    const auto begin{std::find_if(m_samples.begin(), m_samples.end(),
                                  [&](const MempoolStatsSample& s) { return time_of(s) >= from; })};
    // The range starts after the newest sample; from and to stay as the caller passed them.
    if (begin == m_samples.end()) return {};
    // Starting at begin + 1 keeps the result non-empty, which front() and back() below rely on.
    // With samples at 100, 103 and 106, asking for 101 to 105 returns the one at 103 and sets both
    // bounds to 103.
    const auto end{std::find_if(begin + 1, m_samples.end(),
                                [&](const MempoolStatsSample& s) { return time_of(s) > to; })};
    std::vector<MempoolStatsSample> result(begin, end);
    from = time_of(result.front());
    to = time_of(result.back());
    return result;
}

MempoolStatsCollector& GetMempoolStatsCollector()
{
    // Initialized once, on the first call, even if several threads arrive together.
    static MempoolStatsCollector collector;
    return collector;
}

void AddMempoolStatsOptions()
{
    AddMempoolStatsOptions(g_args_manager);
}

void AddMempoolStatsOptions(ArgsManager& args)
{
    args.AddArg("-statsenable", "Enable statistics (default: 1 for GUI, 0 otherwise)", ArgsManager::ANY_VALUE,
                ArgGroup::STATISTIC_OPTIONS);
    args.AddArg("-statsmaxmemorytarget=<n>",
                textformat::format("Set the memory limit target for statistics in bytes (default: %u)",
                                   DEFAULT_MEMPOOL_STATS_MAX_MEMORY),
                ArgsManager::ANY_VALUE, ArgGroup::STATISTIC_OPTIONS);
}

util::Result<void> ApplyMempoolStatsOptions()
{
    // Without the option the collector is left untouched and the call still succeeds.
    if (!g_args_manager.GetBoolOption("-statsenable", false)) return {};
    const int64_t target{g_args_manager.GetIntOption("-statsmaxmemorytarget", int64_t(DEFAULT_MEMPOOL_STATS_MAX_MEMORY))};
    if (target < 0) {
        return util::ResultError{textformat::FormatBilingual(
            _("Invalid value for -statsmaxmemorytarget=%d: the memory target cannot be negative"), target)};
    }
    // An explicit target of 0 is accepted and leaves sampling off despite "-statsenable".
    GetMempoolStatsCollector().SetMaxMemoryTarget(uint64_t(target));
    return {};
}

JsonValue MempoolStatsToJson(const MempoolStatsCollector& collector)
{
    // Two zeros request the whole series. They remain zero in the answer, beside an empty sample
    // list, when sampling is off or nothing was recorded.
    uint64_t from{0}, to{0};
    const std::vector<MempoolStatsSample> samples{collector.GetSamplesBetween(from, to)};
    JsonValue series{JsonValue::Array};
    for (const MempoolStatsSample& sample : samples) {
        JsonValue row{JsonValue::Array};
        // Counted from the collector's start time, which equals time_from only until the first
        // sample is trimmed away.
        row.AppendElement(JsonValue{uint64_t{sample.m_time_delta}});
        row.AppendElement(JsonValue{sample.m_tx_count});
        row.AppendElement(JsonValue{sample.m_dynamic_usage});
        row.AppendElement(JsonValue{sample.m_min_fee_per_k});
        series.AppendElement(std::move(row));
    }
    JsonValue result{JsonValue::Object};
    result.PutMember("time_from", JsonValue{from});
    result.PutMember("time_to", JsonValue{to});
    result.PutMember("samples", std::move(series));
    return result;
}
