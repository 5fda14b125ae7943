// Cost of one log statement: an enabled info line written to the debug log file (timestamp,
// escaping, composition and one unbuffered write), and a debug statement of a disabled category
// (the gate only: one atomic load, no formatting).
//
// Release build on the shared 8-core development machine: an enabled line to the file about
// 2.9 us (3.1 us with the rate limiter installed), most of it the format engine's string stream
// and the unbuffered write system call; a disabled-category statement about 1.2-1.9 ns.

#include <logging.h>
#include <logging/ratelimit.h>

#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <limits>
#include <string>

namespace {

//! Points the global logger at a fresh file for the benchmark's lifetime.
class LogToTempFile
{
public:
    explicit LogToTempFile(bool rate_limited)
    {
        m_path = fs::temp_directory_path() / ("orrindel_bench_log_" + std::to_string(getpid()) + ".log");
        fs::remove(m_path);
        VNLog::Logger& logger{GetGlobalLogger()};
        logger.DetachDebugFile();
        logger.m_to_console = false;
        logger.m_to_file = true;
        logger.SetFilePath(m_path);
        logger.StartLogging();
        if (rate_limited) {
            // The node's set-up, with a budget that this run never exhausts.
            logger.SetRateLimiting(VNLog::LogRateLimiter::Create([](auto, auto) {},
                                                                 std::numeric_limits<uint64_t>::max(),
                                                                 std::chrono::seconds{3600}));
        }
    }
    ~LogToTempFile()
    {
        VNLog::Logger& logger{GetGlobalLogger()};
        logger.SetRateLimiting(nullptr);
        logger.DetachDebugFile();
        logger.m_to_file = false;
        fs::remove(m_path);
    }

private:
    fs::path m_path;
};

void LogLineToFile(benchmark::State& state, bool rate_limited)
{
    LogToTempFile file{rate_limited};
    const std::string peer{"peer=42"};
    int64_t height{800000};
    for (auto _ : state) {
        LogInfo("UpdateTip: new block at height=%d from %s, %d transactions\n", ++height, peer, 2500);
    }
}

void BM_LogLineToFile(benchmark::State& state) { LogLineToFile(state, false); }
void BM_LogLineToFileRateLimited(benchmark::State& state) { LogLineToFile(state, true); }

void BM_LogDisabledCategory(benchmark::State& state)
{
    LogToTempFile file{false};
    GetGlobalLogger().DisableCategoryFlags(VNLog::ALL);
    const std::string peer{"peer=42"};
    int i{0};
    for (auto _ : state) {
        LogDebug(VNLog::NET, "received: %s (%d bytes) %s\n", "inv", ++i, peer);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_LogLineToFile);
BENCHMARK(BM_LogLineToFileRateLimited);
BENCHMARK(BM_LogDisabledCategory);
