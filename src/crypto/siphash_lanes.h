#ifndef ORRINDEL_CRYPTO_SIPHASH_LANES_H
#define ORRINDEL_CRYPTO_SIPHASH_LANES_H

// The body of the vector SipHash kernels, written once over an operations type `Ops` that gives the vector type V,
// its number of 64-bit lanes LANES and the few instructions used. Included only by the kernel units, after their
// target pragma, so that every function here is built for their instruction set.

// Nothing with inline functions may be included here: their copies built for the kernel's instruction set could be
// the ones the linker keeps for the whole program.
#include <crypto/siphash_kernels.h>

#include <cstddef>
#include <cstdint>

namespace siphash {

/** The 8 bytes at p as a little-endian word (x86-64 is little-endian). Internal linkage: each kernel unit keeps its
 *  own copy, built for its instruction set. */
static inline long long LoadWord(const unsigned char* p)
{
    long long w;
    __builtin_memcpy(&w, p, sizeof(w));
    return w;
}

template <typename Ops>
struct Lanes {
    using V = typename Ops::V;

    static void Round(V& v0, V& v1, V& v2, V& v3)
    {
        v0 = Ops::Add(v0, v1); v1 = Ops::template Rol<13>(v1); v1 = Ops::Xor(v1, v0);
        v0 = Ops::template Rol<32>(v0);
        v2 = Ops::Add(v2, v3); v3 = Ops::template Rol<16>(v3); v3 = Ops::Xor(v3, v2);
        v0 = Ops::Add(v0, v3); v3 = Ops::template Rol<21>(v3); v3 = Ops::Xor(v3, v0);
        v2 = Ops::Add(v2, v1); v1 = Ops::template Rol<17>(v1); v1 = Ops::Xor(v1, v2);
        v2 = Ops::template Rol<32>(v2);
    }

    static void Absorb(V& v0, V& v1, V& v2, V& v3, V m)
    {
        v3 = Ops::Xor(v3, m);
        Round(v0, v1, v2, v3);
        Round(v0, v1, v2, v3);
        v0 = Ops::Xor(v0, m);
    }

    /** Whole groups of LANES messages; the caller hashes the rest. Lane i of a group is message i of it, so a
     *  message word is read with the message length as the stride. */
    static size_t Run(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count, uint64_t* out)
    {
        constexpr size_t LANES = Ops::LANES;
        const size_t words = len / 8;
        const size_t tail = len % 8;
        const uint64_t tail_mask = tail == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * tail);
        const V length_word = Ops::Set1(uint64_t{len & 0xff} << 56);
        const V init0 = Ops::Set1(k0 ^ 0x736f6d6570736575ULL), init1 = Ops::Set1(k1 ^ 0x646f72616e646f6dULL);
        const V init2 = Ops::Set1(k0 ^ 0x6c7967656e657261ULL), init3 = Ops::Set1(k1 ^ 0x7465646279746573ULL);
        const size_t size = len * count;
        size_t done = 0;
        for (; count - done >= LANES; done += LANES) {
            const unsigned char* const group = data + done * len;
            V v0 = init0, v1 = init1, v2 = init2, v3 = init3;
            for (size_t w = 0; w < words; ++w) Absorb(v0, v1, v2, v3, Ops::Strided(group + 8 * w, len));
            V last = length_word;
            if (tail != 0) {
                // A whole word read of the tail passes the message's end; within the data it only reads bytes of
                // the next message, which the mask drops. The last group near the end assembles it bytewise.
                const unsigned char* const tail_bytes = group + 8 * words;
                if (done * len + 8 * words + (LANES - 1) * len + 8 <= size) {
                    last = Ops::Or(last, Ops::And(Ops::Strided(tail_bytes, len), Ops::Set1(tail_mask)));
                } else {
                    alignas(64) uint64_t tails[LANES];
                    for (size_t i = 0; i < LANES; ++i) {
                        uint64_t t = 0;
                        for (size_t b = 0; b < tail; ++b) t |= uint64_t{tail_bytes[i * len + b]} << (8 * b);
                        tails[i] = t;
                    }
                    last = Ops::Or(last, Ops::Load(tails));
                }
            }
            Absorb(v0, v1, v2, v3, last);
            v2 = Ops::Xor(v2, Ops::Set1(0xFF));
            Round(v0, v1, v2, v3);
            Round(v0, v1, v2, v3);
            Round(v0, v1, v2, v3);
            Round(v0, v1, v2, v3);
            Ops::Store(out + done, Ops::Xor(Ops::Xor(v0, v1), Ops::Xor(v2, v3)));
        }
        return done;
    }
};

} // namespace siphash

#endif // ORRINDEL_CRYPTO_SIPHASH_LANES_H
