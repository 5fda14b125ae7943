// An in-memory time series of the mempool's size, memory use and minimum fee rate.

#ifndef ORRINDEL_STATS_MEMPOOL_STATS_H
#define ORRINDEL_STATS_MEMPOOL_STATS_H

#include <json/json_value.h>
#include <util/result.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class ArgsManager;

/** Default of "-statsmaxmemorytarget", in bytes. */
inline constexpr uint64_t DEFAULT_MEMPOOL_STATS_MAX_MEMORY{10 * 1024 * 1024};

/** One sample of the mempool's state. A plain value. */
struct MempoolStatsSample {
    uint32_t m_time_delta;   //!< seconds from the collector's start time
    int64_t m_tx_count;      //!< transactions in the pool
    int64_t m_dynamic_usage; //!< the pool's memory use, bytes
    int64_t m_min_fee_per_k; //!< effective minimum fee rate, base units per 1000 virtual bytes
};

/**
 * The process-wide series of mempool samples: at most one every three seconds, oldest first, kept within a
 * memory target by dropping the oldest samples (never the newest). Off until a non-zero target is set; nothing is
 * written to disk. All methods take m_mutex, which is always the last lock taken.
 */
class MempoolStatsCollector
{
public:
    /** Whether samples are recorded; read without the lock. */
    static inline std::atomic<bool> g_mempool_stats_enabled{false};

    MempoolStatsCollector() = default;
    MempoolStatsCollector(const MempoolStatsCollector&) = delete;
    MempoolStatsCollector& operator=(const MempoolStatsCollector&) = delete;

    /** Enables sampling with a memory target of target bytes; 0 disables it. */
    void SetMaxMemoryTarget(uint64_t target);
    uint64_t GetMaxMemoryTarget() const;

    /** Records a sample unless sampling is off or the last one is at most 2 seconds old. Raises
     *  m_samples_changed after recording, with m_mutex held. */
    void AddSample(int64_t tx_count, int64_t dynamic_usage, int64_t min_fee_per_k);

    /**
     * The samples between from and to (seconds since the epoch; both 0 for the whole series), with from and to
     * set to the times of the first and last returned. Empty, with from and to unchanged, when sampling is off or
     * nothing was recorded.
     */
    std::vector<MempoolStatsSample> GetSamplesBetween(uint64_t& from, uint64_t& to) const;

    /** Raised after each recorded sample while m_mutex is held: a subscriber must not call back into the
     *  collector. */
    boost::signals2::signal<void()> m_samples_changed;

private:
    mutable std::mutex m_mutex;
    uint64_t m_start_time{0};                   //!< time of the first sample ever, seconds since the epoch; 0 until then
    std::vector<MempoolStatsSample> m_samples;  //!< oldest first, times strictly increasing
    uint64_t m_cleanup_counter{0};              //!< samples recorded since the last cleanup
    uint64_t m_max_memory{DEFAULT_MEMPOOL_STATS_MAX_MEMORY}; //!< the memory target, bytes
};

/** The collector; created on first use. */
MempoolStatsCollector& GetMempoolStatsCollector();

/** Registers "-statsenable" and "-statsmaxmemorytarget" with the process-wide argument manager. */
void AddMempoolStatsOptions();
/** The same with the given argument manager (the daemon's option table, or a test's own manager). */
void AddMempoolStatsOptions(ArgsManager& args);

/** With "-statsenable", sets the collector's memory target from "-statsmaxmemorytarget"; a negative target is
 *  refused with an error (it would otherwise remove the memory bound). Start-up calls it before any sample. */
util::Result<void> ApplyMempoolStatsOptions();

/** The answer of "getmempoolstats": {"time_from", "time_to", "samples": [[delta, count, usage, fee], ...]}. */
JsonValue MempoolStatsToJson(const MempoolStatsCollector& collector);

#endif // ORRINDEL_STATS_MEMPOOL_STATS_H
