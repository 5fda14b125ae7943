#include <randomenv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define HAVE_CPUID 1
#endif

extern char** environ;

namespace {

/** Feeds the hasher and counts what it fed, for the generator's log line. */
class EnvWriter
{
public:
    explicit EnvWriter(CSHA512& hasher) : m_hasher(hasher) {}

    void Bytes(const void* data, size_t len)
    {
        m_hasher.Write(static_cast<const unsigned char*>(data), len);
        m_count += len;
    }
    template <typename T>
    void Raw(const T& value)
    {
        Bytes(&value, sizeof(value));
    }
    void U64(uint64_t value) { Raw(value); }
    void Address(const void* addr) { U64(reinterpret_cast<uintptr_t>(addr)); }
    /** A zero-terminated text without its terminator. */
    void Text(const char* text) { Bytes(text, std::strlen(text)); }
    /** The contents of a small pseudo-file; nothing when it cannot be read. */
    void File(const char* path)
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) return;
        char buffer[4096];
        file.read(buffer, sizeof(buffer));
        Bytes(buffer, size_t(file.gcount()));
    }
    size_t Count() const { return m_count; }

private:
    CSHA512& m_hasher;
    size_t m_count{0};
};

uint64_t ClockNanos(clockid_t clock)
{
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

template <typename Clock>
uint64_t ChronoNanos()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

#ifdef HAVE_CPUID
void HardwareCpuId(uint32_t leaf, uint32_t subleaf, CpuIdRecord& out)
{
    __cpuid_count(leaf, subleaf, out.eax, out.ebx, out.ecx, out.edx);
}
#endif

// The program's own version, major * 10000 + minor * 100 + patch.
constexpr uint32_t PROGRAM_VERSION = 0 * 10000 + 1 * 100 + 0;

} // namespace

std::vector<CpuIdRecord> WalkCpuIdLeaves(CpuIdQuery query)
{
    std::vector<CpuIdRecord> records;
    const auto ask = [&](uint32_t leaf, uint32_t subleaf) -> const CpuIdRecord& {
        CpuIdRecord r{leaf, subleaf, 0, 0, 0, 0};
        query(leaf, subleaf, r);
        r.leaf = leaf;
        r.subleaf = subleaf;
        records.push_back(r);
        return records.back();
    };

    const uint32_t max = std::min<uint32_t>(ask(0, 0).eax, 0xFF);
    for (uint32_t leaf = 1; leaf <= max; ++leaf) {
        uint32_t last_subleaf = 0; // leaf 7 announces its own count in sub-leaf 0
        for (uint32_t subleaf = 0; subleaf <= 0xFF; ++subleaf) {
            const CpuIdRecord r = ask(leaf, subleaf);
            bool stop;
            switch (leaf) {
            case 4: stop = (r.eax & 0x1f) == 0; break;      // no more cache levels
            case 7:
                if (subleaf == 0) last_subleaf = r.eax;
                stop = subleaf >= last_subleaf;
                break;
            case 11: stop = (r.ecx & 0xff00) == 0; break;   // no more topology levels
            case 13: stop = (r.eax | r.ebx | r.ecx | r.edx) == 0; break;
            default: stop = true; break;
            }
            if (stop) break;
        }
    }

    const uint32_t ext_max = std::min<uint32_t>(ask(0x80000000, 0).eax, 0x800000FF);
    for (uint32_t leaf = 0x80000001; leaf <= ext_max && ext_max > 0x80000000; ++leaf) ask(leaf, 0);
    return records;
}

size_t AddDynamicEnvironment(CSHA512& hasher)
{
    EnvWriter out(hasher);
    // A wall-clock reading in 100-ns units since 1601, in place of the file time of other
    // platforms, then the three standard clocks.
    out.U64(ClockNanos(CLOCK_REALTIME) / 100 + 116444736000000000ULL);
    out.U64(ChronoNanos<std::chrono::system_clock>());
    out.U64(ChronoNanos<std::chrono::steady_clock>());
    out.U64(ChronoNanos<std::chrono::high_resolution_clock>());

    // Where the stack and the heap are right now.
    void* addr = std::malloc(4097);
    out.Address(&addr);
    out.Address(addr);
    std::free(addr);
    return out.Count();
}

size_t AddStaticEnvironment(CSHA512& hasher)
{
    EnvWriter out(hasher);
    // The build.
    const unsigned char char_is_signed = std::is_signed_v<char> ? 1 : 0;
    out.Raw(char_is_signed);
    out.U64(sizeof(void*));
    out.U64(sizeof(long));
    out.U64(sizeof(int));
    const std::array<uint32_t, 4> build{__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, uint32_t(__cplusplus)};
    out.Raw(build);
    out.Bytes(__VERSION__, sizeof(__VERSION__)); // with terminator
    out.Raw(PROGRAM_VERSION);

#ifdef HAVE_CPUID
    for (const CpuIdRecord& r : WalkCpuIdLeaves(HardwareCpuId)) out.Raw(r);
#endif

    // Code and data addresses, which vary with address-space layout randomisation.
    out.Address(&hasher);
    out.Address(reinterpret_cast<const void*>(&AddStaticEnvironment));
    out.Address(reinterpret_cast<const void*>(&std::malloc));
    out.Address(&errno);
    out.Address(&environ);

    // The host's identity: every uname field, the kernel's per-process random bytes handed over
    // at exec, and the boot id.
    struct utsname name;
    if (uname(&name) == 0) {
        out.Text(name.sysname);
        out.Text(name.nodename);
        out.Text(name.release);
        out.Text(name.version);
        out.Text(name.machine);
    }
    if (const auto at_random = getauxval(AT_RANDOM)) {
        out.Bytes(reinterpret_cast<const void*>(at_random), 16);
    }
    out.File("/proc/sys/kernel/random/boot_id");

    if (environ != nullptr) {
        for (char** var = environ; *var != nullptr; ++var) out.Text(*var);
    }

    out.Raw(uint32_t(getpid()));
    out.Raw(uint32_t(gettid()));
    out.U64(uint64_t(pthread_self()));
    return out.Count();
}
