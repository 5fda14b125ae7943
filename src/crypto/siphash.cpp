/*
 * Computes SipHash-2-4 in two forms: incrementally through SipHasher24, and in bulk for
 * equal-length messages through a kernel held in an atomic pointer. Both forms and the two uint256
 * helpers here run on State, which keys four words, absorbs the message eight bytes at a time and
 * finishes with a word carrying the length. SipHasher24 rebuilds a State from its stored words on
 * each call, so finalizing works on a copy. The kernel pointer starts at a stub that selects a
 * kernel and forwards the first call.
 */
#include <crypto/siphash.h>

#include <crypto/common.h>
#include <crypto/siphash_kernels.h>
#include <uint256.h>

#include <atomic>
#include <cassert>

namespace {

#define SIPROUND                                        \
    do {                                                \
        v0 += v1; v1 = RotL64(v1, 13); v1 ^= v0;        \
        v0 = RotL64(v0, 32);                            \
        v2 += v3; v3 = RotL64(v3, 16); v3 ^= v2;        \
        v0 += v3; v3 = RotL64(v3, 21); v3 ^= v0;        \
        v2 += v1; v1 = RotL64(v1, 17); v1 ^= v2;        \
        v2 = RotL64(v2, 32);                            \
    } while (0)

struct State {
    uint64_t v0, v1, v2, v3;

    State(uint64_t k0, uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}
    // Resumes from words saved by Store; the key is already mixed in, so it is not applied again.
    State(const uint64_t* v) : v0(v[0]), v1(v[1]), v2(v[2]), v3(v[3]) {}

    void Absorb(uint64_t m)
    {
        v3 ^= m;
        SIPROUND;
        SIPROUND;
        v0 ^= m;
    }

    /** Absorbs the last word (pending bytes with the length in the top byte) and finishes. */
    uint64_t Finish(uint64_t last)
    {
        Absorb(last);
        v2 ^= 0xFF;
        SIPROUND;
        SIPROUND;
        SIPROUND;
        SIPROUND;
        return v0 ^ v1 ^ v2 ^ v3;
    }

    void Store(uint64_t* v) const
    {
        v[0] = v0;
        v[1] = v1;
        v[2] = v2;
        v[3] = v3;
    }
};

#undef SIPROUND

void UniformSelectOnFirstUse(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count,
                             uint64_t* out);

// The stub is the initial value, so the pointer can be called without prior setup.
std::atomic<siphash::UniformFn> g_uniform{UniformSelectOnFirstUse};

void UniformSelectOnFirstUse(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count,
                             uint64_t* out)
{
    SelectSipHashLanesImplementation(SIPHASH_LANES_ALL);
    // The selection has just replaced the stub, so this load yields a real kernel and cannot
    // recurse. Threads racing here at worst repeat the selection.
    g_uniform.load(std::memory_order_relaxed)(k0, k1, data, len, count, out);
}

} // namespace

void siphash::UniformPortable(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count,
                              uint64_t* out)
{
    const size_t words = len / 8;
    const size_t tail = len % 8;
    for (size_t i = 0; i < count; ++i, data += len) {
        State s(k0, k1);
        for (size_t w = 0; w < words; ++w) s.Absorb(ReadLE64(data + 8 * w));
        // The length counts modulo 256: for len 300 the top byte is 44, and the 4 tail bytes fill
        // the lowest positions. A tail has at most 7 bytes, so it never reaches the top byte.
        uint64_t last = uint64_t{len & 0xff} << 56;
        for (size_t b = 0; b < tail; ++b) last |= uint64_t{data[8 * words + b]} << (8 * b);
        out[i] = s.Finish(last);
    }
}

const char* SelectSipHashLanesImplementation(unsigned permitted)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The compiler's checks cover both the instruction sets and the operating system's saving of the vector
    // register state.
    if ((permitted & SIPHASH_LANES_AVX512) && __builtin_cpu_supports("avx512f")) {
        // Relaxed order suffices because the pointer refers to code and publishes no other data.
        g_uniform.store(siphash::UniformAvx512, std::memory_order_relaxed);
        return "avx512";
    }
    if ((permitted & SIPHASH_LANES_AVX2) && __builtin_cpu_supports("avx2")) {
        g_uniform.store(siphash::UniformAvx2, std::memory_order_relaxed);
        return "avx2";
    }
#else
    (void)permitted;
#endif
    g_uniform.store(siphash::UniformPortable, std::memory_order_relaxed);
    return "portable";
}

void SipHash24Uniform(uint64_t k0, uint64_t k1, std::span<const unsigned char> data, size_t len,
                      std::span<uint64_t> out)
{
    assert(data.size() == out.size() * len);
    if (out.empty()) return;
    g_uniform.load(std::memory_order_relaxed)(k0, k1, data.data(), len, out.size(), out.data());
}

SipHasher24::SipHasher24(uint64_t k0, uint64_t k1) : m_tmp(0), m_count(0)
{
    State(k0, k1).Store(m_v);
}

SipHasher24& SipHasher24::WriteUint64(uint64_t data)
{
    [[maybe_unused]] const uint8_t count = m_count;
    // The count wraps at 256, a multiple of 8, so this test stays right for long messages.
    assert(count % 8 == 0);
    State s(m_v);
    s.Absorb(data);
    s.Store(m_v);
    m_count += 8;
    return *this;
}

SipHasher24& SipHasher24::Write(std::span<const unsigned char> data)
{
    State s(m_v);
    uint64_t t = m_tmp;
    uint8_t c = m_count;
    size_t pos = 0;
    // Complete a partly filled word, then take whole words straight from the input.
    while (pos < data.size() && (c & 7) != 0) {
        // With 5 bytes pending and 10 arriving, 3 complete the word and the other 7 become the new
        // pending bytes.
        t |= uint64_t{data[pos++]} << (8 * (c & 7));
        if ((++c & 7) == 0) {
            s.Absorb(t);
            t = 0;
        }
    }
    // Runs only on a word boundary with t zero; if the input ended earlier, no bytes remain and
    // both loops are skipped.
    for (; data.size() - pos >= 8; pos += 8, c += 8) s.Absorb(ReadLE64(data.data() + pos));
    for (; pos < data.size(); ++pos, ++c) t |= uint64_t{data[pos]} << (8 * (c & 7));
    s.Store(m_v);
    m_tmp = t;
    m_count = c;
    return *this;
}

uint64_t SipHasher24::Finalize() const
{
    State s(m_v);
    return s.Finish(m_tmp | (uint64_t{m_count} << 56));
}

uint64_t SipHash24OfHash(uint64_t k0, uint64_t k1, const uint256& val)
{
    State s(k0, k1);
    for (int i = 0; i < 4; ++i) s.Absorb(ReadLE64(val.data() + 8 * i));
    return s.Finish(uint64_t{32} << 56);
}

uint64_t SipHash24OfHashWithExtra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra)
{
    State s(k0, k1);
    for (int i = 0; i < 4; ++i) s.Absorb(ReadLE64(val.data() + 8 * i));
    // The message is 32 + 4 = 36 bytes, so extra forms the tail below the length byte.
    return s.Finish((uint64_t{36} << 56) | extra);
}
