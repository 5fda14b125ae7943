#include <crypto/mldsa_poly.h>

namespace mldsa {
namespace {

constexpr uint32_t BitRev8(uint32_t k)
{
    uint32_t r = 0;
    for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1) << (7 - i);
    return r;
}

constexpr std::array<int32_t, N> MakeZetas()
{
    std::array<int32_t, N> z{};
    const uint64_t r_mod_q = (uint64_t{1} << 32) % Q;
    for (uint32_t k = 1; k < N; ++k) {
        uint64_t v = 1;
        for (uint32_t e = 0; e < BitRev8(k); ++e) v = v * 1753 % Q;
        v = v * r_mod_q % Q;
        z[k] = v > uint64_t(Q / 2) ? int32_t(v) - Q : int32_t(v);
    }
    return z;
}

// The kernels are written once as inline templates and instantiated twice: plainly, and inside
// functions compiled for AVX2, where the compiler vectorises the same loops. Both perform the
// same integer operations in the same order, so their results are identical bit for bit.
inline __attribute__((always_inline)) void NttBody(Poly& p)
{
    int32_t* a = p.c;
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int64_t zeta = ZETAS_MONT[++k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = MontgomeryReduce(zeta * a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

inline __attribute__((always_inline)) void InvNttBody(Poly& p)
{
    int32_t* a = p.c;
    int k = N;
    for (int len = 1; len < N; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int64_t zeta = -int64_t{ZETAS_MONT[--k]};
            for (int j = start; j < start + len; ++j) {
                const int32_t t = a[j];
                a[j] = Reduce32(t + a[j + len]);
                a[j + len] = MontgomeryReduce(zeta * (t - a[j + len]));
            }
        }
    }
    for (int j = 0; j < N; ++j) a[j] = MontgomeryReduce(int64_t{INV_NTT_F} * a[j]);
}

inline __attribute__((always_inline)) void PointwiseAccBody(Poly& acc, const Poly& a, const Poly& b)
{
    for (int i = 0; i < N; ++i) acc.c[i] += MontgomeryReduce(int64_t{a.c[i]} * b.c[i]);
}

inline __attribute__((always_inline)) void PointwiseBody(Poly& r, const Poly& a, const Poly& b)
{
    for (int i = 0; i < N; ++i) r.c[i] = MontgomeryReduce(int64_t{a.c[i]} * b.c[i]);
}

void NttPortable(Poly& a) { NttBody(a); }
void InvNttPortable(Poly& a) { InvNttBody(a); }
void PointwiseAccPortable(Poly& acc, const Poly& a, const Poly& b) { PointwiseAccBody(acc, a, b); }
void PointwisePortable(Poly& r, const Poly& a, const Poly& b) { PointwiseBody(r, a, b); }

constexpr PolyKernels PORTABLE{NttPortable, InvNttPortable, PointwiseAccPortable, PointwisePortable, "portable"};

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void NttAvx2(Poly& a) { NttBody(a); }
__attribute__((target("avx2"))) void InvNttAvx2(Poly& a) { InvNttBody(a); }
__attribute__((target("avx2"))) void PointwiseAccAvx2(Poly& acc, const Poly& a, const Poly& b) { PointwiseAccBody(acc, a, b); }
__attribute__((target("avx2"))) void PointwiseAvx2(Poly& r, const Poly& a, const Poly& b) { PointwiseBody(r, a, b); }

constexpr PolyKernels AVX2{NttAvx2, InvNttAvx2, PointwiseAccAvx2, PointwiseAvx2, "avx2"};
#endif

} // namespace

const std::array<int32_t, N> ZETAS_MONT = MakeZetas();

const PolyKernels& PortableKernels() { return PORTABLE; }

const PolyKernels* Avx2Kernels()
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool have_avx2 = __builtin_cpu_supports("avx2");
    if (have_avx2) return &AVX2;
#endif
    return nullptr;
}

const PolyKernels& ActiveKernels()
{
    static const PolyKernels& active = Avx2Kernels() ? *Avx2Kernels() : PORTABLE;
    return active;
}

} // namespace mldsa
