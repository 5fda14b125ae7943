#ifndef ORRINDEL_RANDOM_H
#define ORRINDEL_RANDOM_H

#include <crypto/chacha20.h>
#include <uint256.h>

#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

/* The process has one entropy pool, kept in locked memory, from which all randomness derives.
 *
 * - GetStrongRandomBytes: secrets (private keys, wallet master keys and salts). Every call mixes in
 *   the operating system's generator, queued event entropy and the processor's generator.
 * - GetRandomBytes: anything else that must be unpredictable (salts, nonces, cookies, the keys of
 *   FastRandomContext). Cheap: a stack address, one hardware read, a time stamp and one SHA-512.
 * - FastRandomContext: many cheap draws, keyed once from GetRandomBytes.
 *
 * The first draw of the process, whatever kind, seeds the pool from the operating system, the
 * hardware generators and the environment, and strengthens it for about 100 ms.
 * All free functions are thread-safe, never throw, and take the pool's two mutexes only one at a
 * time. A failure of the operating system's generator logs and aborts the process. */

/** Fills bytes (at most 32) with unpredictable bytes. */
void GetRandomBytes(std::span<uint8_t> bytes) noexcept;

/** Fills bytes (at most 32) with bytes fit for secret keys; slower than GetRandomBytes. */
void GetStrongRandomBytes(std::span<uint8_t> bytes) noexcept;

/** Mixes the dynamic environment and about 10 ms of strengthening into the pool; returns nothing.
 *  Run every minute on the scheduler thread. */
void AddPeriodicEntropy() noexcept;

/** Queues an event's value and the time of its arrival for the next strong or periodic mix.
 *  Cheap (SHA-256 under a short lock); peers can trigger it at high rates. */
void AddEventEntropy(uint32_t event_info) noexcept;

/** Seeds the pool at start-up (the first draw) and logs which hardware generators are used. */
void InitRandomness() noexcept;

/** Checks that the operating system's generator produces varying output and the time-stamp
 *  counter advances. False means the node must not start. */
bool RandomSanityCheck();

/** From now on the non-strong draws (GetRandomBytes and so FastRandomContext keys) return the
 *  ChaCha20 keystream of seed, for reproducible runs. GetStrongRandomBytes is not affected. */
void MakeRandomDeterministic(const uint256& seed) noexcept;

/** Turns the top 53 bits of a uniform 64-bit value into an exponential variate of mean 1
 *  (0 for values below 2048, at most about 36.7). */
double ExponentialFromUniform(uint64_t uniform) noexcept;

/** A fast ChaCha20-based generator for non-secret draws (selection, scheduling, shuffles, salts
 *  of hash tables). It keys itself from GetRandomBytes before its first output, so a context that
 *  is never drawn from never touches the pool. Deterministic contexts (all-zero key or a given
 *  seed) repeat the same sequence in every run, for tests and reproducible layouts.
 *  Also a standard uniform random bit generator over the full 64-bit range.
 *  Not thread-safe: one user at a time. Not copyable, so two users cannot share one sequence.
 *  Destruction wipes the key and buffered keystream. */
class FastRandomContext
{
public:
    /** Seeded from the pool on first use unless deterministic; deterministic contexts use the
     *  all-zero key. */
    explicit FastRandomContext(bool deterministic = false) noexcept;
    /** A deterministic context keyed with seed. */
    explicit FastRandomContext(const uint256& seed) noexcept;

    FastRandomContext(const FastRandomContext&) = delete;
    FastRandomContext& operator=(const FastRandomContext&) = delete;

    /** Keys the stream with 32 fresh bytes from GetRandomBytes; buffered bits are kept. */
    void Reseed() noexcept;
    /** Keys the stream with seed and drops buffered bits. */
    void ReseedWith(const uint256& seed) noexcept;

    /** Keystream bytes straight into out (the bit buffer is not used). */
    void FillBytes(std::span<uint8_t> out) noexcept;
    void FillBytes(std::span<std::byte> out) noexcept
    {
        FillBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    }

    /** 64 uniform bits. */
    uint64_t Next64() noexcept;

    /** A uniform value of bits bits (0..64); smaller draws share one 64-bit value. */
    uint64_t NextBits(int bits) noexcept;

    /** A uniform integer in [0, range); range must be at least 1. Rejection sampling, no bias. */
    template <std::integral I>
    I NextBelow(I range) noexcept
    {
        assert(range > 0);
        const uint64_t maxval = static_cast<uint64_t>(range) - 1;
        const int bits = std::bit_width(maxval);
        while (true) {
            const uint64_t r = NextBits(bits);
            if (r <= maxval) return static_cast<I>(r);
        }
    }

    /** A duration drawn from the exponential distribution with the given mean, rounded to the
     *  mean's unit. */
    template <typename Rep, typename Period>
    std::chrono::duration<Rep, Period> ExponentialDuration(std::chrono::duration<Rep, Period> mean) noexcept
    {
        const double x = ExponentialFromUniform(Next64());
        return std::chrono::duration<Rep, Period>{static_cast<Rep>(std::floor(double(mean.count()) * x + 0.5))};
    }

    // Uniform random bit generator.
    using result_type = uint64_t;
    static constexpr uint64_t min() noexcept { return 0; }
    static constexpr uint64_t max() noexcept { return std::numeric_limits<uint64_t>::max(); }
    uint64_t operator()() noexcept { return Next64(); }

private:
    void SeedIfNeeded() noexcept
    {
        if (m_needs_seed) Reseed();
    }

    uint64_t m_bit_buffer{0};  // random bits not yet handed out, lowest first
    int m_bit_buffer_size{0};  // number of valid bits in m_bit_buffer (0..63)
    bool m_needs_seed;         // the stream still has to be keyed from the pool
    ChaCha20Stream m_stream;   // zero nonce and counter
};

namespace random_detail {
/** A uniform integer in [0, range) from rng's 64-bit draws (multiply and reject the biased low products); range must
 *  be at least 1. */
inline uint64_t UniformFromWords(FastRandomContext& rng, uint64_t range) noexcept
{
    unsigned __int128 product{static_cast<unsigned __int128>(rng.Next64()) * range};
    if (static_cast<uint64_t>(product) < range) {
        const uint64_t threshold{(0 - range) % range};
        while (static_cast<uint64_t>(product) < threshold) {
            product = static_cast<unsigned __int128>(rng.Next64()) * range;
        }
    }
    return static_cast<uint64_t>(product >> 64);
}
} // namespace random_detail

/** Permutes items uniformly at random (Fisher-Yates from the front): position i swaps with a uniform position in
 *  [i, size). Lists of fewer than two items draw nothing. */
template <typename Container>
void ShuffleWithContext(Container& items, FastRandomContext& rng)
{
    using std::swap;
    const uint64_t size{static_cast<uint64_t>(items.size())};
    for (uint64_t i = 0; i + 1 < size; ++i) {
        const uint64_t j{i + random_detail::UniformFromWords(rng, size - i)};
        if (j != i) swap(items[i], items[j]);
    }
}

#endif // ORRINDEL_RANDOM_H
