#include <random.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <logging.h>
#include <randomenv.h>
#include <support/allocators/secure.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/random.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define HAVE_X86_RANDOM 1
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Platform sources

/** A monotonic high-resolution counter: the processor's time-stamp counter where there is one. */
uint64_t GetPerformanceCounter() noexcept
{
#ifdef HAVE_X86_RANDOM
    return __rdtsc();
#else
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
#endif
}

[[noreturn]] void RandFailure()
{
    LogError("Failed to read randomness, aborting\n");
    std::abort();
}

/** 32 bytes from the operating system's generator, or the process ends. getrandom blocks only
 *  until the kernel's pool is first initialised. */
void GetOsRandom32(unsigned char* buffer)
{
    size_t done = 0;
    while (done < 32) {
        const ssize_t n = getrandom(buffer + done, 32 - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            RandFailure();
        }
        done += size_t(n);
    }
}

// Written once while the pool is created (under the guard of its static), read-only afterwards.
bool g_rdrand_supported = false;
bool g_rdseed_supported = false;

void InitHardwareRand() noexcept
{
#ifdef HAVE_X86_RANDOM
    uint32_t eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) g_rdrand_supported = (ecx >> 30) & 1;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        g_rdseed_supported = (ebx >> 18) & 1;
    }
#endif
}

#ifdef HAVE_X86_RANDOM
/** One RDRAND read with up to 10 attempts; the last value read (0 when every attempt failed). */
uint64_t GetRdRand() noexcept
{
    uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
        unsigned char ok;
        __asm__ volatile("rdrand %0; setc %1" : "=r"(r), "=q"(ok) : : "cc");
        if (ok) break;
    }
    return r;
}

/** One RDSEED read, retried (pausing in between) until the instruction delivers. */
uint64_t GetRdSeed() noexcept
{
    uint64_t r;
    while (true) {
        unsigned char ok;
        __asm__ volatile("rdseed %0; setc %1" : "=r"(r), "=q"(ok) : : "cc");
        if (ok) return r;
        _mm_pause();
    }
}
#endif

void Write64(CSHA512& hasher, uint64_t value)
{
    unsigned char buf[8];
    WriteLE64(buf, value);
    hasher.Write(buf, sizeof(buf));
}

// ---------------------------------------------------------------------------------------------
// The pool

class RNGState
{
public:
    RNGState() noexcept { InitHardwareRand(); }

    ~RNGState()
    {
        // The allocator wipes the whole object when it is freed; the stream's destructor wipes its
        // key, and the pool state is wiped here as well so no path leaves it behind.
        m_deterministic_stream.reset();
        CleanseMemory(m_pool_state, sizeof(m_pool_state));
    }

    RNGState(const RNGState&) = delete;
    RNGState& operator=(const RNGState&) = delete;

    void AddEvent(uint32_t event_info) noexcept
    {
        // The value, then the low half of the counter, hashed in one write: every received frame comes here.
        unsigned char buf[8];
        WriteLE32(buf, event_info);
        std::lock_guard<std::mutex> lock(m_events_mutex);
        WriteLE32(buf + 4, uint32_t(GetPerformanceCounter()));
        m_events_hasher.Write(buf, sizeof(buf));
    }

    /** Moves the queued event entropy into hasher; the events hasher restarts from its own
     *  digest, so nothing queued is lost. */
    void MixInEvents(CSHA512& hasher) noexcept
    {
        std::lock_guard<std::mutex> lock(m_events_mutex);
        unsigned char digest[CSHA256::OUTPUT_SIZE];
        m_events_hasher.Finalize(digest);
        hasher.Write(digest, sizeof(digest));
        m_events_hasher.Reset();
        m_events_hasher.Write(digest, sizeof(digest));
        CleanseMemory(digest, sizeof(digest));
    }

    void MakeDeterministic(const uint256& seed) noexcept
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_deterministic_stream.emplace(std::as_bytes(std::span<const uint8_t>(seed.data(), 32)));
    }

    /** Mixes hasher and the pool into a new pool state and writes num (at most 32) output bytes
     *  to out. Returns whether the pool has been strongly seeded (or a deterministic stream
     *  answered the draw). */
    bool MixExtract(unsigned char* out, size_t num, CSHA512&& hasher, bool strong_seed, bool always_real) noexcept
    {
        assert(num <= 32);
        unsigned char buf[CSHA512::OUTPUT_SIZE];
        bool ret;
        {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            ret = (m_strongly_seeded |= strong_seed);
            hasher.Write(m_pool_state, sizeof(m_pool_state));
            Write64(hasher, m_draw_counter);
            ++m_draw_counter;
            hasher.Finalize(buf);
            std::memcpy(m_pool_state, buf + 32, 32);
            if (!always_real && m_deterministic_stream) {
                m_deterministic_stream->Keystream(std::as_writable_bytes(std::span<uint8_t>(buf, num)));
                ret = true;
            }
        }
        if (num > 0) {
            assert(out != nullptr);
            std::memcpy(out, buf, num);
        }
        hasher.Reset();
        CleanseMemory(buf, sizeof(buf));
        return ret;
    }

private:
    std::mutex m_state_mutex;
    unsigned char m_pool_state[32] = {0};                 // guarded by m_state_mutex; the secret state
    uint64_t m_draw_counter = 0;                           // guarded by m_state_mutex; mixes so far
    bool m_strongly_seeded = false;                        // guarded by m_state_mutex
    std::optional<ChaCha20Stream> m_deterministic_stream;  // guarded by m_state_mutex

    std::mutex m_events_mutex; // never held together with m_state_mutex
    CSHA256 m_events_hasher;   // guarded by m_events_mutex
};

RNGState& GetRngState() noexcept
{
    // One element in locked memory, created on first use under the static's guard and destroyed
    // (wiped, returned to the locked pool) at process exit. The locked pool is created inside
    // this initialisation, so it outlives the pool state.
    static std::vector<RNGState, secure_allocator<RNGState>> g_rng_state(1);
    return g_rng_state[0];
}

// ---------------------------------------------------------------------------------------------
// Seeding

void SeedFastEntropy(CSHA512& hasher) noexcept
{
    unsigned char buffer[32];
    const unsigned char* stack_position = buffer;
    Write64(hasher, reinterpret_cast<uintptr_t>(stack_position));
#ifdef HAVE_X86_RANDOM
    if (g_rdrand_supported) Write64(hasher, GetRdRand());
#endif
    Write64(hasher, GetPerformanceCounter());
}

void SeedSlowEntropy(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedFastEntropy(hasher);
    unsigned char buffer[32];
    GetOsRandom32(buffer);
    hasher.Write(buffer, sizeof(buffer));
    CleanseMemory(buffer, sizeof(buffer));
    rng.MixInEvents(hasher);
    Write64(hasher, GetPerformanceCounter());
}

/** The slow hardware sources, used once at start-up. */
void SeedHardwareSlow(CSHA512& hasher) noexcept
{
#ifdef HAVE_X86_RANDOM
    if (g_rdseed_supported) {
        for (int i = 0; i < 4; ++i) Write64(hasher, GetRdSeed());
    } else if (g_rdrand_supported) {
        // Without RDSEED, condense many RDRAND outputs: each is only reseeded from the
        // processor's conditioner every so often, 1024 reads span several reseeds.
        for (int i = 0; i < 4; ++i) {
            uint64_t out = 0;
            for (int j = 0; j < 1024; ++j) out ^= GetRdRand();
            Write64(hasher, out);
        }
    }
#else
    (void)hasher;
#endif
}

/** Hashes for at least duration, so that guessing the seed costs an attacker as much. */
void StrengthenSeed(CSHA512& hasher, RNGState& rng, std::chrono::microseconds duration) noexcept
{
    unsigned char buffer[CSHA512::OUTPUT_SIZE];
    CSHA512 inner;
    rng.MixExtract(buffer, 32, CSHA512(hasher), false, true);
    inner.Write(buffer, 32);

    const auto deadline = std::chrono::steady_clock::now() + duration;
    do {
        for (int i = 0; i < 1000; ++i) {
            inner.Finalize(buffer);
            inner.Reset();
            inner.Write(buffer, sizeof(buffer));
        }
        Write64(hasher, GetPerformanceCounter());
    } while (std::chrono::steady_clock::now() < deadline);

    inner.Finalize(buffer);
    hasher.Write(buffer, sizeof(buffer));
    inner.Reset();
    CleanseMemory(buffer, sizeof(buffer));
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedFastEntropy(hasher);
    Write64(hasher, GetPerformanceCounter());
    rng.MixInEvents(hasher);

    const size_t dynamic_bytes = AddDynamicEnvironment(hasher);
    LogDebug(VNLog::RAND, "Feeding %i bytes of dynamic environment data into RNG\n", dynamic_bytes);

    StrengthenSeed(hasher, rng, std::chrono::milliseconds(10));
}

void SeedStartup(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedHardwareSlow(hasher);
    SeedSlowEntropy(hasher, rng);

    size_t environment_bytes = AddDynamicEnvironment(hasher);
    environment_bytes += AddStaticEnvironment(hasher);
    LogDebug(VNLog::RAND, "Feeding %i bytes of environment data into RNG\n", environment_bytes);

    StrengthenSeed(hasher, rng, std::chrono::milliseconds(100));
}

enum class RngLevel {
    FAST = 0,     // a stack address, a hardware read and a time stamp
    SLOW = 1,     // plus the operating system's generator and the queued events
    PERIODIC = 2, // plus the dynamic environment and 10 ms of strengthening
};

void ProcessRngDraw(std::span<uint8_t> out, RngLevel level, bool always_real) noexcept
{
    RNGState& rng = GetRngState();
    const size_t num = out.size();
    assert(num <= 32);

    CSHA512 hasher;
    switch (level) {
    case RngLevel::FAST: SeedFastEntropy(hasher); break;
    case RngLevel::SLOW: SeedSlowEntropy(hasher, rng); break;
    case RngLevel::PERIODIC: SeedPeriodic(hasher, rng); break;
    }

    if (!rng.MixExtract(out.data(), num, std::move(hasher), false, always_real)) {
        // The first real draw of the process: seed the pool properly before answering.
        CSHA512 startup_hasher;
        SeedStartup(startup_hasher, rng);
        rng.MixExtract(out.data(), num, std::move(startup_hasher), true, always_real);
    }
}

void ReportHardwareRand()
{
    if (g_rdseed_supported) LogInfo("Using RdSeed as an additional entropy source\n");
    if (g_rdrand_supported) LogInfo("Using RdRand as an additional entropy source\n");
}

} // namespace

void GetRandomBytes(std::span<uint8_t> bytes) noexcept { ProcessRngDraw(bytes, RngLevel::FAST, false); }

void GetStrongRandomBytes(std::span<uint8_t> bytes) noexcept { ProcessRngDraw(bytes, RngLevel::SLOW, true); }

void AddPeriodicEntropy() noexcept { ProcessRngDraw({}, RngLevel::PERIODIC, false); }

void AddEventEntropy(uint32_t event_info) noexcept { GetRngState().AddEvent(event_info); }

void InitRandomness() noexcept
{
    ProcessRngDraw({}, RngLevel::FAST, true);
    ReportHardwareRand();
}

void MakeRandomDeterministic(const uint256& seed) noexcept { GetRngState().MakeDeterministic(seed); }

bool RandomSanityCheck()
{
    const uint64_t start = GetPerformanceCounter();

    // Every byte position must come out non-zero at least once; a generator stuck at zero for a
    // position (or entirely) would not, except with negligible probability.
    constexpr int MAX_TRIES = 1024;
    unsigned char data[32];
    bool overwritten[32] = {};
    int num_overwritten = 0;
    for (int tries = 0; tries < MAX_TRIES && num_overwritten < 32; ++tries) {
        std::memset(data, 0, sizeof(data));
        GetOsRandom32(data);
        for (int x = 0; x < 32; ++x) {
            if (data[x] != 0 && !overwritten[x]) {
                overwritten[x] = true;
                ++num_overwritten;
            }
        }
    }
    CleanseMemory(data, sizeof(data));
    if (num_overwritten != 32) return false;

    // The time-stamp counter must advance across a sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t stop = GetPerformanceCounter();
    if (stop == start) return false;

    CSHA512 hasher;
    Write64(hasher, start);
    Write64(hasher, stop);
    GetRngState().MixExtract(nullptr, 0, std::move(hasher), false, true);
    return true;
}

double ExponentialFromUniform(uint64_t uniform) noexcept
{
    return -std::log1p((uniform >> 11) * -0x1.0p-53);
}

// ---------------------------------------------------------------------------------------------
// FastRandomContext

namespace {
constexpr uint8_t ZERO_KEY[32] = {};
} // namespace

FastRandomContext::FastRandomContext(bool deterministic) noexcept
    : m_needs_seed(!deterministic), m_stream(std::as_bytes(std::span<const uint8_t>(ZERO_KEY)))
{
}

FastRandomContext::FastRandomContext(const uint256& seed) noexcept
    : m_needs_seed(false), m_stream(std::as_bytes(std::span<const uint8_t>(seed.data(), 32)))
{
}

void FastRandomContext::Reseed() noexcept
{
    uint8_t key[32];
    GetRandomBytes(key);
    m_stream.SetKey(std::as_bytes(std::span<const uint8_t>(key)));
    CleanseMemory(key, sizeof(key));
    m_needs_seed = false;
}

void FastRandomContext::ReseedWith(const uint256& seed) noexcept
{
    m_bit_buffer = 0;
    m_bit_buffer_size = 0;
    m_needs_seed = false;
    m_stream.SetKey(std::as_bytes(std::span<const uint8_t>(seed.data(), 32)));
}

void FastRandomContext::FillBytes(std::span<uint8_t> out) noexcept
{
    SeedIfNeeded();
    m_stream.Keystream(std::as_writable_bytes(out));
}

uint64_t FastRandomContext::Next64() noexcept
{
    SeedIfNeeded();
    uint8_t buf[8];
    m_stream.Keystream(std::as_writable_bytes(std::span<uint8_t>(buf)));
    return ReadLE64(buf);
}

uint64_t FastRandomContext::NextBits(int bits) noexcept
{
    assert(bits >= 0 && bits <= 64);
    if (bits == 64) return Next64();
    uint64_t ret;
    if (bits <= m_bit_buffer_size) {
        ret = m_bit_buffer;
        m_bit_buffer >>= bits;
        m_bit_buffer_size -= bits;
    } else {
        const uint64_t gen = Next64();
        ret = (gen << m_bit_buffer_size) | m_bit_buffer;
        m_bit_buffer = gen >> (bits - m_bit_buffer_size);
        m_bit_buffer_size += 64 - bits;
    }
    return ret & ((uint64_t{1} << bits) - 1);
}
