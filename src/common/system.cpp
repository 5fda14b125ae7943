/*
 * Answers small questions about the process and its host: usable cores, physical memory and time
 * since start, beside a few fixed answers. Two values are kept for the life of the process: the
 * start instant, taken during static initialisation, and the memory total, filled by the first
 * query. The core count is asked for afresh on each call.
 */
#include <common/system.h>

#include <chainparams.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace {

const std::chrono::steady_clock::time_point g_process_start_instant{std::chrono::steady_clock::now()};

std::optional<uint64_t> ReadTotalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // Both factors are widened before multiplying, so the product is formed in 64 bits: 4194304
    // pages of 4096 bytes give 17179869184.
    if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);

    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (!line.starts_with("MemTotal:")) continue;
        std::istringstream fields(line.substr(9));
        uint64_t kib = 0;
        if (fields >> kib && kib > 0) return kib * 1024;
        break;
    }
    return std::nullopt;
}

} // namespace

void SetupConsoleUtf8() {}

bool StartWinsock() { return true; }

uint32_t GetNumCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pid 0 asks about the calling thread.
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count{CPU_COUNT(&allowed)};
        if (count > 0) return uint32_t(count);
    }
    return std::thread::hardware_concurrency();
}

int64_t TimeSinceStartup()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_process_start_instant)
        .count();
}

std::optional<uint64_t> QueryTotalMemory()
{
    static std::once_flag once;
    static std::optional<uint64_t> total;
    // An empty result is kept too; later calls do not try again.
    std::call_once(once, [] { total = ReadTotalMemory(); });
    return total;
}

bool SigningFeatureFlag() { return true; }

bool GetChainSigningFlag()
{
    // Every network signs over the unified digest; asking before a network is selected is a programming error,
    // which CurrentChainParams stops on.
    static_cast<void>(CurrentChainParams());
    return true;
}
