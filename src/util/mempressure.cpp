#include <util/mempressure.h>

#include <logging.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

std::atomic<uint64_t> g_lowmem_threshold_bytes{0};

namespace {

constexpr uint64_t MAX_LOWMEM_MIB{std::numeric_limits<uint64_t>::max() >> 20};

/**
 * Reads a small /proc file into `buf` (zero-terminated) without allocating. Returns the length, or
 * nothing when the file cannot be read.
 */
template <size_t N>
std::optional<std::string_view> ReadProcFile(const char* path, char (&buf)[N])
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    size_t len = 0;
    while (len < N - 1) {
        const ssize_t n = ::read(fd, buf + len, N - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    ::close(fd);
    buf[len] = '\0';
    return std::string_view{buf, len};
}

/** The value of a "Key:   <n> kB" line, in bytes; nothing when the key is absent. */
std::optional<uint64_t> FindKibField(std::string_view text, std::string_view key)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        uint64_t value = 0;
        bool digits = false;
        for (size_t i = key.size() + 1; i < line.size(); ++i) {
            const char c = line[i];
            if (c == ' ' || c == '\t') {
                if (digits) break;
                continue;
            }
            if (c < '0' || c > '9') break;
            digits = true;
            if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::numeric_limits<uint64_t>::max();
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits) return std::nullopt;
        // Saturate instead of wrapping for absurd values.
        if (value > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
        return value * 1024;
    }
    return std::nullopt;
}

/** Address space the process may still map: RLIMIT_AS minus VmSize, or unlimited. */
uint64_t AvailableVirtual()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<uint64_t>::max();
    }
    char buf[4096];
    const auto status = ReadProcFile("/proc/self/status", buf);
    if (!status) return std::numeric_limits<uint64_t>::max();
    const auto vmsize = FindKibField(*status, "VmSize");
    if (!vmsize) return std::numeric_limits<uint64_t>::max();
    const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
    return cap > *vmsize ? cap - *vmsize : 0;
}

} // namespace

uint64_t LowMemoryThresholdFromMiB(int64_t mib)
{
    if (mib <= 0) return 0;
    // Clamp before shifting: a shift of a value at or above 2^44 would drop its high bits.
    return std::min(static_cast<uint64_t>(mib), MAX_LOWMEM_MIB) << 20;
}

void InitLowMemoryThreshold(std::optional<int64_t> lowmem_mib)
{
    if (!lowmem_mib) return;
    const uint64_t threshold = LowMemoryThresholdFromMiB(*lowmem_mib);
    g_lowmem_threshold_bytes = threshold;
    if (threshold != 0) LogInfo("* Flushing caches if available system memory drops below %s MiB\n", threshold >> 20);
}

bool MemoryNeedsRelease(const MemoryStatus& status, uint64_t threshold_bytes)
{
    if (threshold_bytes == 0) return false;
    return status.load_percent > 98 || status.avail_phys < threshold_bytes || status.avail_virtual < threshold_bytes;
}

std::optional<MemoryStatus> ParseMeminfo(std::string_view meminfo)
{
    const auto total = FindKibField(meminfo, "MemTotal");
    if (!total || *total == 0) return std::nullopt;
    std::optional<uint64_t> avail = FindKibField(meminfo, "MemAvailable");
    if (!avail) {
        // Older kernels: approximate with the free memory and the reclaimable caches.
        const auto free = FindKibField(meminfo, "MemFree");
        if (!free) return std::nullopt;
        uint64_t sum = *free;
        for (const auto key : {"Buffers", "Cached"}) {
            const uint64_t v = FindKibField(meminfo, key).value_or(0);
            sum = v > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + v;
        }
        avail = sum;
    }
    MemoryStatus status;
    status.avail_phys = std::min(*avail, *total);
    const uint64_t used = *total - status.avail_phys;
    // In 128 bits: used * 100 cannot overflow there, and used <= total keeps the result <= 100.
    status.load_percent = static_cast<uint32_t>(static_cast<unsigned __int128>(used) * 100 / *total);
    return status;
}

std::optional<MemoryStatus> ReadMemoryStatus()
{
    char buf[8192];
    const auto meminfo = ReadProcFile("/proc/meminfo", buf);
    if (!meminfo) return std::nullopt;
    auto status = ParseMeminfo(*meminfo);
    if (!status) return std::nullopt;
    status->avail_virtual = AvailableVirtual();
    return status;
}

bool SystemNeedsMemoryReleased()
{
    const uint64_t threshold = g_lowmem_threshold_bytes.load(std::memory_order_relaxed);
    if (threshold == 0) return false;
    const auto status = ReadMemoryStatus();
    if (!status || !MemoryNeedsRelease(*status, threshold)) return false;
    LogInfo("%s: YES: %s%% memory load; %s available physical memory; %s available virtual memory\n", "SystemNeedsMemoryReleased",
            status->load_percent, status->avail_phys, status->avail_virtual);
    return true;
}

void ReleaseFreeHeapMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

namespace {

std::mutex g_heap_release_mutex;
std::function<void()> g_heap_release_requester; // guarded by g_heap_release_mutex
//! A release runs on a thread of its own: a request meanwhile is served by it.
std::atomic<bool> g_heap_release_running{false};

} // namespace

void RequestHeapRelease()
{
    {
        std::lock_guard lock{g_heap_release_mutex};
        if (g_heap_release_requester) {
            g_heap_release_requester();
            return;
        }
    }
    if (g_heap_release_running.exchange(true)) return;
    try {
        std::thread{[] {
            ReleaseFreeHeapMemory();
            g_heap_release_running = false;
        }}.detach();
    } catch (const std::system_error& e) {
        // No thread to spare: the memory stays with the allocator until a later request.
        g_heap_release_running = false;
        LogInfo("Free heap memory not released: no thread for it (%s)\n", e.what());
    }
}

void SetHeapReleaseRequester(std::function<void()> requester)
{
    std::lock_guard lock{g_heap_release_mutex};
    g_heap_release_requester = std::move(requester);
}
