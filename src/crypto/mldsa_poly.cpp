#include <crypto/mldsa_poly.h>

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

/** Forward levels with butterfly distance from len_first down to 1; k indexes the zetas used so far. */
inline void NttScalarLevels(int32_t* a, int len_first, int& k)
{
    for (int len = len_first; len > 0; len >>= 1) {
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

/** MontgomeryReduce for constants. */
constexpr int32_t MontgomeryReduceConst(int64_t a)
{
    const int32_t t = int32_t(uint32_t(uint64_t(a)) * QINV);
    return int32_t((a - int64_t(t) * Q) >> 32);
}

/** The last inverse level's twiddle with the final factor folded in: F (-zeta_1) 2^-32. */
constexpr int32_t INV_LAST_ZETA = MontgomeryReduceConst(int64_t{INV_NTT_F} * -int64_t{MakeZetas()[1]});

/** The inverse level of distance 8 is the only one that reduces its sums. Inputs below 9q grow to
 *  at most 144q over the four levels before it (well inside Reduce32's range), and from its
 *  output (below 0.75q) to 12q at the last level, whose Montgomery products by F and by
 *  INV_LAST_ZETA bring every output below q. */
constexpr int INV_REDUCE_LEN = 8;
void NttPortable(Poly& p)
{
    int k = 0;
    NttScalarLevels(p.c, 128, k);
}

void InvNttPortable(Poly& p)
{
    int32_t* a = p.c;
    int k = N;
    for (int len = 1; len < 128; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int64_t zeta = -int64_t{ZETAS_MONT[--k]};
            for (int j = start; j < start + len; ++j) {
                const int32_t t = a[j], sum = t + a[j + len];
                a[j] = len == INV_REDUCE_LEN ? Reduce32(sum) : sum;
                a[j + len] = MontgomeryReduce(zeta * (t - a[j + len]));
            }
        }
    }
    for (int j = 0; j < 128; ++j) {
        const int32_t t = a[j];
        a[j] = MontgomeryReduce(int64_t{INV_NTT_F} * (t + a[j + 128]));
        a[j + 128] = MontgomeryReduce(int64_t{INV_LAST_ZETA} * (t - a[j + 128]));
    }
}

void DotPortable(Poly& r, const Poly* a, const Poly* b, int len)
{
    for (int i = 0; i < N; ++i) {
        int64_t sum = 0;
        for (int j = 0; j < len; ++j) sum += int64_t{a[j].c[i]} * b[j].c[i];
        r.c[i] = MontgomeryReduce(sum);
    }
}

void PointwisePortable(Poly& r, const Poly& a, const Poly& b)
{
    for (int i = 0; i < N; ++i) r.c[i] = MontgomeryReduce(int64_t{a.c[i]} * b.c[i]);
}

void SparseProductPortable(Poly& r, const SparseChallenge& c, const SmallPoly& s)
{
    for (int n = 0; n < N; ++n) r.c[n] = 0;
    for (int k = 0; k < c.count; ++k) {
        const int8_t* window = s.e + N - c.pos[k];
        for (int n = 0; n < N; ++n) r.c[n] += c.sign[k] * window[n];
    }
}

/** One candidate at pos: three little-endian bytes with the top bit dropped. */
inline uint32_t Candidate(const uint8_t* buf, size_t pos)
{
    return uint32_t(buf[pos]) | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2] & 0x7f) << 16;
}

/** The scalar acceptance loop from candidate offset pos on. */
int RejUniformFrom(Poly& a, int n, const uint8_t* buf, size_t pos, size_t len)
{
    for (; n < N && pos + 3 <= len; pos += 3) {
        const uint32_t t = Candidate(buf, pos);
        if (t < uint32_t(Q)) a.c[n++] = int32_t(t);
    }
    return n;
}

int RejUniformPortable(Poly& a, int n, const uint8_t* buf, size_t len) { return RejUniformFrom(a, n, buf, 0, len); }

template <int32_t G2>
void UseHintPortable(Poly& r1, const Poly& a, const uint8_t* hint)
{
    for (int i = 0; i < N; ++i) r1.c[i] = int32_t(UseHint<G2>(Freeze(a.c[i]), hint[i] != 0));
}

template <int32_t G2>
void DecomposePortable(Poly& w1, Poly& w0, Poly& w)
{
    for (int i = 0; i < N; ++i) {
        w.c[i] = Freeze(w.c[i]);
        w1.c[i] = int32_t(Decompose<G2>(w.c[i], w0.c[i]));
    }
}

template <int32_t G2>
void MakeHintPortable(uint32_t bits[N / 32], const Poly& w, const Poly& cs2, const Poly& ct0)
{
    for (int i = 0; i < N / 32; ++i) bits[i] = 0;
    for (int i = 0; i < N; ++i) {
        int32_t r0;
        const int32_t v = Freeze(w.c[i] - cs2.c[i]);
        const int32_t r = Freeze(v + ct0.c[i]);
        const uint32_t differ = Decompose<G2>(r, r0) != Decompose<G2>(v, r0);
        bits[i / 32] |= differ << (i % 32);
    }
}

/** Packs 256 values of W bits as a little-endian bit string, a 32-bit word at a time. */
template <int W>
void PackBitsPortable(uint8_t* out, const Poly& a)
{
    uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; ++i) {
        acc |= uint64_t(uint32_t(a.c[i])) << bits;
        bits += W;
        if (bits >= 32) {
            for (int b = 0; b < 4; ++b) *out++ = uint8_t(acc >> (8 * b));
            acc >>= 32;
            bits -= 32;
        }
    }
}

/** Hands the 256 W-bit values of a little-endian bit string to store(i, value), reading a 32-bit
 *  word at a time and no byte outside the 32 W of the string. */
template <int W, class F>
void UnpackBitsPortable(const uint8_t* in, F&& store)
{
    constexpr uint64_t MASK = (uint64_t{1} << W) - 1;
    uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; ++i) {
        if (bits < W) {
            acc |= (uint64_t(in[0]) | uint64_t(in[1]) << 8 | uint64_t(in[2]) << 16 | uint64_t(in[3]) << 24) << bits;
            in += 4;
            bits += 32;
        }
        store(i, int32_t(acc & MASK));
        acc >>= W;
        bits -= W;
    }
}

/** r = OFFSET - v (by default 2^(W - 1) - v) for the 256 W-bit values v of a little-endian bit
 *  string. */
template <int W, int32_t OFFSET = int32_t{1} << (W - 1)>
void UnpackOffsetPortable(Poly& r, const uint8_t* in)
{
    UnpackBitsPortable<W>(in, [&](int i, int32_t v) { r.c[i] = OFFSET - v; });
}

/** The scalar eta = 2 acceptance loop from byte pos on. */
int RejEtaFrom(Poly& a, int n, const uint8_t* buf, size_t pos, size_t len)
{
    for (; pos < len && n < N; ++pos) {
        const uint32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
        if (lo < 15) a.c[n++] = 2 - int32_t(lo % 5);
        if (hi < 15 && n < N) a.c[n++] = 2 - int32_t(hi % 5);
    }
    return n;
}

int RejEtaPortable(Poly& a, int n, const uint8_t* buf, size_t len) { return RejEtaFrom(a, n, buf, 0, len); }

/** Packs OFFSET - a as W-bit values: the inverse of UnpackOffsetPortable. */
template <int W, int32_t OFFSET>
void PackOffsetPortable(uint8_t* out, const Poly& a)
{
    Poly v;
    for (int i = 0; i < N; ++i) v.c[i] = OFFSET - a.c[i];
    PackBitsPortable<W>(out, v);
}

constexpr int D = 13; // the dropped bits of t

void Power2RoundPortable(Poly& t1, Poly& t0, const Poly& a)
{
    for (int i = 0; i < N; ++i) {
        const int32_t v = Freeze(a.c[i]);
        t1.c[i] = (v + (1 << (D - 1)) - 1) >> D;
        t0.c[i] = v - (t1.c[i] << D);
    }
}

void UnpackT1ShiftedPortable(Poly& r, const uint8_t* in)
{
    UnpackBitsPortable<10>(in, [&](int i, int32_t v) { r.c[i] = v << D; });
}

bool ExceedsBoundPortable(const Poly& a, int32_t bound)
{
    uint32_t flag = 0;
    for (int i = 0; i < N; ++i) {
        const int32_t sign = a.c[i] >> 31;
        const int32_t abs = (a.c[i] ^ sign) - sign;
        flag |= uint32_t(bound - 1 - abs) >> 31;
    }
    return flag != 0;
}

constexpr PolyKernels PORTABLE{NttPortable, InvNttPortable, DotPortable, PointwisePortable, SparseProductPortable, RejUniformPortable,
                               UseHintPortable<(Q - 1) / 88>, UseHintPortable<(Q - 1) / 32>,
                               DecomposePortable<(Q - 1) / 88>, DecomposePortable<(Q - 1) / 32>,
                               MakeHintPortable<(Q - 1) / 88>, MakeHintPortable<(Q - 1) / 32>,
                               PackBitsPortable<6>, PackBitsPortable<4>, UnpackOffsetPortable<18>, UnpackOffsetPortable<20>,
                               PackOffsetPortable<18, 1 << 17>, PackOffsetPortable<20, 1 << 19>, UnpackOffsetPortable<3, 2>, UnpackOffsetPortable<13>,
                               RejEtaPortable, PackOffsetPortable<3, 2>, PackOffsetPortable<13, 1 << 12>,
                               Power2RoundPortable, PackBitsPortable<10>, UnpackT1ShiftedPortable, ExceedsBoundPortable,
                               "portable"};

#if defined(__x86_64__) && defined(__GNUC__)
// AVX2 kernels: eight coefficients per instruction for every transform level whose butterflies
// are at least eight apart; the last (first, for the inverse) three levels stay scalar. Each lane
// performs exactly the scalar integer operations, so the results match the portable kernels.
#define MLDSA_AVX2 __attribute__((target("avx2")))

/** MontgomeryReduce of the eight 64-bit values that even (lanes 0, 2, 4, 6) and odd (lanes 1, 3,
 *  5, 7) hold in their 64-bit lanes: the quotient t is the low half of the value times q^-1. */
MLDSA_AVX2 inline __m256i MontReduce64(__m256i even, __m256i odd)
{
    const __m256i qinv = _mm256_set1_epi32(int32_t(QINV));
    const __m256i q = _mm256_set1_epi32(Q);
    const __m256i r_even = _mm256_sub_epi64(even, _mm256_mul_epi32(_mm256_mul_epu32(even, qinv), q));
    const __m256i r_odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(_mm256_mul_epu32(odd, qinv), q));
    return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xaa);
}

/** Eight Montgomery products a * b * 2^-32, lane for lane equal to MontgomeryReduce(a * b). */
MLDSA_AVX2 inline __m256i MontMul8(__m256i a, __m256i b)
{
    return MontReduce64(_mm256_mul_epi32(a, b), _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)));
}

/** Eight Montgomery products b * zeta * 2^-32 with zq = zeta q^-1 mod 2^32 precomputed: the
 *  low half of b zq is the Montgomery quotient t, so no 32-bit multiplication is needed. The
 *  _odd arguments hold the odd lanes' factors in the even positions. Lane for lane equal to
 *  MontgomeryReduce(zeta * b). */
MLDSA_AVX2 inline __m256i MontMulPre(__m256i b, __m256i z, __m256i z_odd, __m256i zq, __m256i zq_odd)
{
    const __m256i q = _mm256_set1_epi32(Q);
    const __m256i b_odd = _mm256_srli_epi64(b, 32);
    const __m256i prod_even = _mm256_mul_epi32(b, z);
    const __m256i prod_odd = _mm256_mul_epi32(b_odd, z_odd);
    const __m256i t_even = _mm256_mul_epi32(b, zq);
    const __m256i t_odd = _mm256_mul_epi32(b_odd, zq_odd);
    const __m256i r_even = _mm256_sub_epi64(prod_even, _mm256_mul_epi32(t_even, q));
    const __m256i r_odd = _mm256_sub_epi64(prod_odd, _mm256_mul_epi32(t_odd, q));
    return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xaa);
}

/** A twiddle factor with its precomputed Montgomery quotient multiplier, the same in every lane. */
struct Twiddle {
    __m256i z, zq;
};

MLDSA_AVX2 inline Twiddle BroadcastTwiddle(int32_t zeta)
{
    return {_mm256_set1_epi32(zeta), _mm256_set1_epi32(int32_t(uint32_t(zeta) * QINV))};
}

MLDSA_AVX2 inline __m256i MontMulTw(__m256i b, const Twiddle& w) { return MontMulPre(b, w.z, w.z, w.zq, w.zq); }

/** Reduce32 on lanes; t q as shifts, q being 2^23 - 2^13 + 1, which wraps exactly as the product. */
MLDSA_AVX2 inline __m256i Reduce32x8(__m256i a)
{
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
    const __m256i tq = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 23), _mm256_slli_epi32(t, 13)), t);
    return _mm256_sub_epi32(a, tq);
}

/** The twiddles as the vector transforms use them, each with its Montgomery quotient multiplier
 *  zeta q^-1 mod 2^32. Outer levels (distance 8 and more) broadcast one entry: fwd[k] is
 *  ZETAS_MONT[k], inv[k] its negation as the inverse uses it. The three innermost levels need one
 *  twiddle per lane, in the lane orders the shuffles of InnerFwd / InnerInv produce:
 *  [direction][level][chunk][lane] for 16-coefficient chunks and levels of distance 4, 2, 1; the
 *  _odd tables repeat the odd lanes' factors in the even positions, where _mm256_mul_epi32 reads
 *  them. */
struct TwiddleTables {
    int32_t fwd[N], fwd_q[N], inv[N], inv_q[N];
    int32_t lanes[2][3][16][8], lanes_q[2][3][16][8], lanes_odd[2][3][16][8], lanes_q_odd[2][3][16][8];
};

constexpr TwiddleTables MakeTwiddleTables()
{
    const std::array<int32_t, N> z = MakeZetas();
    TwiddleTables t{};
    for (int k = 0; k < N; ++k) {
        t.fwd[k] = z[k];
        t.inv[k] = -z[k];
        t.fwd_q[k] = int32_t(uint32_t(t.fwd[k]) * QINV);
        t.inv_q[k] = int32_t(uint32_t(t.inv[k]) * QINV);
    }
    // The pair of coefficients 2p, 2p + 1 that lane l holds at distance 1 (chunk offset p).
    constexpr int PAIR[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    for (int c = 0; c < 16; ++c) {
        const int s = 16 * c;
        for (int l = 0; l < 8; ++l) {
            const int b4 = s / 8 + l / 4, b2 = s / 4 + l / 2, b1 = s / 2 + PAIR[l];
            t.lanes[0][0][c][l] = z[32 + b4];
            t.lanes[0][1][c][l] = z[64 + b2];
            t.lanes[0][2][c][l] = z[128 + b1];
            t.lanes[1][0][c][l] = -z[63 - b4];
            t.lanes[1][1][c][l] = -z[127 - b2];
            t.lanes[1][2][c][l] = -z[255 - b1];
        }
        for (int d = 0; d < 2; ++d) {
            for (int lv = 0; lv < 3; ++lv) {
                for (int l = 0; l < 8; ++l) t.lanes_q[d][lv][c][l] = int32_t(uint32_t(t.lanes[d][lv][c][l]) * QINV);
                for (int l = 0; l < 8; ++l) {
                    t.lanes_odd[d][lv][c][l] = t.lanes[d][lv][c][l | 1];
                    t.lanes_q_odd[d][lv][c][l] = t.lanes_q[d][lv][c][l | 1];
                }
            }
        }
    }
    return t;
}

constexpr TwiddleTables TWIDDLES = MakeTwiddleTables();

MLDSA_AVX2 inline Twiddle FwdTwiddle(int k) { return {_mm256_set1_epi32(TWIDDLES.fwd[k]), _mm256_set1_epi32(TWIDDLES.fwd_q[k])}; }
MLDSA_AVX2 inline Twiddle InvTwiddle(int k) { return {_mm256_set1_epi32(TWIDDLES.inv[k]), _mm256_set1_epi32(TWIDDLES.inv_q[k])}; }

MLDSA_AVX2 inline __m256i LoadTable(const int32_t (&z)[8]) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z)); }

/** Montgomery products with the lane twiddles of one inner level of chunk c (direction d: 0
 *  forward, 1 inverse). */
MLDSA_AVX2 inline __m256i MontMulLanes(__m256i b, int d, int level, int c)
{
    return MontMulPre(b, LoadTable(TWIDDLES.lanes[d][level][c]), LoadTable(TWIDDLES.lanes_odd[d][level][c]),
                      LoadTable(TWIDDLES.lanes_q[d][level][c]), LoadTable(TWIDDLES.lanes_q_odd[d][level][c]));
}

/** The forward butterfly on lanes: hi = lo - t, lo = lo + t, with t = zeta hi already formed. */
MLDSA_AVX2 inline void ButterflyT(__m256i& lo, __m256i& hi, __m256i t)
{
    hi = _mm256_sub_epi32(lo, t);
    lo = _mm256_add_epi32(lo, t);
}

/** The inverse butterfly's sum half (reduced at INV_REDUCE_LEN only); the difference goes to the
 *  caller's Montgomery product. */
template <bool REDUCE>
MLDSA_AVX2 inline __m256i InvButterflyDiff(__m256i& lo, __m256i hi)
{
    const __m256i t = lo;
    lo = _mm256_add_epi32(t, hi);
    if constexpr (REDUCE) lo = Reduce32x8(lo);
    return _mm256_sub_epi32(t, hi);
}

/** Forward butterfly of vectors lo, hi with a broadcast twiddle. */
MLDSA_AVX2 inline void FwdPair(__m256i& lo, __m256i& hi, const Twiddle& w) { ButterflyT(lo, hi, MontMulTw(hi, w)); }

/** Inverse butterfly of vectors lo, hi with a broadcast (already negated) twiddle. */
template <bool REDUCE = false>
MLDSA_AVX2 inline void InvPair(__m256i& lo, __m256i& hi, const Twiddle& w) { hi = MontMulTw(InvButterflyDiff<REDUCE>(lo, hi), w); }

/** Two-source 32-bit shuffles within 128-bit halves: [a0 a2 b0 b2] and [a1 a3 b1 b3]. */
MLDSA_AVX2 inline __m256i EvenOf(__m256i a, __m256i b)
{
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
}
MLDSA_AVX2 inline __m256i OddOf(__m256i a, __m256i b)
{
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xdd));
}

// The three innermost levels of a 16-coefficient chunk c0..c15 held in order as x (c0..c7) and
// y (c8..c15). Between levels the lanes move straight from one butterfly layout to the next:
//   distance 4: lo [c0 c1 c2 c3 | c8 c9 c10 c11]   hi [c4 c5 c6 c7 | c12 c13 c14 c15]
//   distance 2: lo [c0 c1 c4 c5 | c8 c9 c12 c13]   hi [c2 c3 c6 c7 | c10 c11 c14 c15]
//   distance 1: lo [c0 c4 c2 c6 | c8 c12 c10 c14]  hi [c1 c5 c3 c7 | c9 c13 c11 c15]
// (the twiddle tables follow these orders), and back to x, y in order at the end.

/** Forward levels of distance 4, 2 and 1 on chunks c (x0, y0) and c + 1 (x1, y1), level by level so
 *  that the two chains of dependent butterflies overlap. */
MLDSA_AVX2 inline void InnerFwd(__m256i& x0, __m256i& y0, __m256i& x1, __m256i& y1, int c)
{
    __m256i lo0 = _mm256_permute2x128_si256(x0, y0, 0x20), hi0 = _mm256_permute2x128_si256(x0, y0, 0x31);
    __m256i lo1 = _mm256_permute2x128_si256(x1, y1, 0x20), hi1 = _mm256_permute2x128_si256(x1, y1, 0x31);
    ButterflyT(lo0, hi0, MontMulLanes(hi0, 0, 0, c));
    ButterflyT(lo1, hi1, MontMulLanes(hi1, 0, 0, c + 1));
    __m256i a0 = _mm256_unpacklo_epi64(lo0, hi0), b0 = _mm256_unpackhi_epi64(lo0, hi0);
    __m256i a1 = _mm256_unpacklo_epi64(lo1, hi1), b1 = _mm256_unpackhi_epi64(lo1, hi1);
    ButterflyT(a0, b0, MontMulLanes(b0, 0, 1, c));
    ButterflyT(a1, b1, MontMulLanes(b1, 0, 1, c + 1));
    lo0 = EvenOf(a0, b0), hi0 = OddOf(a0, b0);
    lo1 = EvenOf(a1, b1), hi1 = OddOf(a1, b1);
    ButterflyT(lo0, hi0, MontMulLanes(hi0, 0, 2, c));
    ButterflyT(lo1, hi1, MontMulLanes(hi1, 0, 2, c + 1));
    a0 = _mm256_unpacklo_epi32(lo0, hi0), b0 = _mm256_unpackhi_epi32(lo0, hi0); // distance-2 layout
    a1 = _mm256_unpacklo_epi32(lo1, hi1), b1 = _mm256_unpackhi_epi32(lo1, hi1);
    lo0 = _mm256_unpacklo_epi64(a0, b0), hi0 = _mm256_unpackhi_epi64(a0, b0); // distance-4 layout
    lo1 = _mm256_unpacklo_epi64(a1, b1), hi1 = _mm256_unpackhi_epi64(a1, b1);
    x0 = _mm256_permute2x128_si256(lo0, hi0, 0x20), y0 = _mm256_permute2x128_si256(lo0, hi0, 0x31);
    x1 = _mm256_permute2x128_si256(lo1, hi1, 0x20), y1 = _mm256_permute2x128_si256(lo1, hi1, 0x31);
}

/** Inverse levels of distance 1, 2 and 4 on chunks c and c + 1, interleaved the same way (no
 *  reduction: sums stay below 8 times the input bound). */
MLDSA_AVX2 inline void InnerInv(__m256i& x0, __m256i& y0, __m256i& x1, __m256i& y1, int c)
{
    __m256i lo0 = _mm256_permute2x128_si256(x0, y0, 0x20), hi0 = _mm256_permute2x128_si256(x0, y0, 0x31);
    __m256i lo1 = _mm256_permute2x128_si256(x1, y1, 0x20), hi1 = _mm256_permute2x128_si256(x1, y1, 0x31);
    __m256i a0 = _mm256_unpacklo_epi64(lo0, hi0), b0 = _mm256_unpackhi_epi64(lo0, hi0);
    __m256i a1 = _mm256_unpacklo_epi64(lo1, hi1), b1 = _mm256_unpackhi_epi64(lo1, hi1);
    lo0 = EvenOf(a0, b0), hi0 = OddOf(a0, b0);
    lo1 = EvenOf(a1, b1), hi1 = OddOf(a1, b1);
    hi0 = MontMulLanes(InvButterflyDiff<false>(lo0, hi0), 1, 2, c);
    hi1 = MontMulLanes(InvButterflyDiff<false>(lo1, hi1), 1, 2, c + 1);
    a0 = _mm256_unpacklo_epi32(lo0, hi0), b0 = _mm256_unpackhi_epi32(lo0, hi0);
    a1 = _mm256_unpacklo_epi32(lo1, hi1), b1 = _mm256_unpackhi_epi32(lo1, hi1);
    b0 = MontMulLanes(InvButterflyDiff<false>(a0, b0), 1, 1, c);
    b1 = MontMulLanes(InvButterflyDiff<false>(a1, b1), 1, 1, c + 1);
    lo0 = _mm256_unpacklo_epi64(a0, b0), hi0 = _mm256_unpackhi_epi64(a0, b0);
    lo1 = _mm256_unpacklo_epi64(a1, b1), hi1 = _mm256_unpackhi_epi64(a1, b1);
    hi0 = MontMulLanes(InvButterflyDiff<false>(lo0, hi0), 1, 0, c);
    hi1 = MontMulLanes(InvButterflyDiff<false>(lo1, hi1), 1, 0, c + 1);
    x0 = _mm256_permute2x128_si256(lo0, hi0, 0x20), y0 = _mm256_permute2x128_si256(lo0, hi0, 0x31);
    x1 = _mm256_permute2x128_si256(lo1, hi1, 0x20), y1 = _mm256_permute2x128_si256(lo1, hi1, 0x31);
}

// Both transforms run in two passes, each keeping its working vectors in registers: vector v holds
// coefficients 8v to 8v + 7. One pass works on the vectors b, b + 4, ..., b + 28 (the levels of
// distance 128, 64 and 32), the other on four consecutive vectors (distance 16 and 8 and the three
// inner levels). Butterflies are the scalar ones; only their order among independent ones
// changes, so results are bit-identical to the portable kernels.

MLDSA_AVX2 inline __m256i Load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
MLDSA_AVX2 inline void Store8(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

/** Eight vectors a[b], a[b + 4], ..., a[b + 28], loaded and stored. */
MLDSA_AVX2 inline void LoadStrided(const __m256i* a, __m256i (&v)[8])
{
    v[0] = _mm256_loadu_si256(a), v[1] = _mm256_loadu_si256(a + 4), v[2] = _mm256_loadu_si256(a + 8), v[3] = _mm256_loadu_si256(a + 12);
    v[4] = _mm256_loadu_si256(a + 16), v[5] = _mm256_loadu_si256(a + 20), v[6] = _mm256_loadu_si256(a + 24), v[7] = _mm256_loadu_si256(a + 28);
}

MLDSA_AVX2 void NttAvx2(Poly& p)
{
    __m256i* a = reinterpret_cast<__m256i*>(p.c);
    for (int b = 0; b < 4; ++b) {
        // Written out: a loop over the eight vectors would keep them in memory.
        __m256i v[8];
        LoadStrided(a + b, v);
        const Twiddle w1 = FwdTwiddle(1);
        FwdPair(v[0], v[4], w1);
        FwdPair(v[1], v[5], w1);
        FwdPair(v[2], v[6], w1);
        FwdPair(v[3], v[7], w1);
        const Twiddle w2 = FwdTwiddle(2), w3 = FwdTwiddle(3);
        FwdPair(v[0], v[2], w2);
        FwdPair(v[1], v[3], w2);
        FwdPair(v[4], v[6], w3);
        FwdPair(v[5], v[7], w3);
        FwdPair(v[0], v[1], FwdTwiddle(4));
        FwdPair(v[2], v[3], FwdTwiddle(5));
        FwdPair(v[4], v[5], FwdTwiddle(6));
        FwdPair(v[6], v[7], FwdTwiddle(7));
        _mm256_storeu_si256(a + b, v[0]), _mm256_storeu_si256(a + b + 4, v[1]), _mm256_storeu_si256(a + b + 8, v[2]);
        _mm256_storeu_si256(a + b + 12, v[3]), _mm256_storeu_si256(a + b + 16, v[4]), _mm256_storeu_si256(a + b + 20, v[5]);
        _mm256_storeu_si256(a + b + 24, v[6]), _mm256_storeu_si256(a + b + 28, v[7]);
    }
    for (int g = 0; g < 8; ++g) {
        __m256i v0 = _mm256_loadu_si256(a + 4 * g), v1 = _mm256_loadu_si256(a + 4 * g + 1);
        __m256i v2 = _mm256_loadu_si256(a + 4 * g + 2), v3 = _mm256_loadu_si256(a + 4 * g + 3);
        const Twiddle w16 = FwdTwiddle(8 + g);
        FwdPair(v0, v2, w16);
        FwdPair(v1, v3, w16);
        FwdPair(v0, v1, FwdTwiddle(16 + 2 * g));
        FwdPair(v2, v3, FwdTwiddle(17 + 2 * g));
        InnerFwd(v0, v1, v2, v3, 2 * g);
        _mm256_storeu_si256(a + 4 * g, v0);
        _mm256_storeu_si256(a + 4 * g + 1, v1);
        _mm256_storeu_si256(a + 4 * g + 2, v2);
        _mm256_storeu_si256(a + 4 * g + 3, v3);
    }
}

MLDSA_AVX2 void InvNttAvx2(Poly& p)
{
    __m256i* a = reinterpret_cast<__m256i*>(p.c);
    for (int g = 0; g < 8; ++g) {
        __m256i v0 = _mm256_loadu_si256(a + 4 * g), v1 = _mm256_loadu_si256(a + 4 * g + 1);
        __m256i v2 = _mm256_loadu_si256(a + 4 * g + 2), v3 = _mm256_loadu_si256(a + 4 * g + 3);
        InnerInv(v0, v1, v2, v3, 2 * g);
        static_assert(INV_REDUCE_LEN == 8);
        InvPair<true>(v0, v1, InvTwiddle(31 - 2 * g));
        InvPair<true>(v2, v3, InvTwiddle(30 - 2 * g));
        const Twiddle w16 = InvTwiddle(15 - g);
        InvPair(v0, v2, w16);
        InvPair(v1, v3, w16);
        _mm256_storeu_si256(a + 4 * g, v0);
        _mm256_storeu_si256(a + 4 * g + 1, v1);
        _mm256_storeu_si256(a + 4 * g + 2, v2);
        _mm256_storeu_si256(a + 4 * g + 3, v3);
    }
    for (int b = 0; b < 4; ++b) {
        __m256i v[8];
        LoadStrided(a + b, v);
        InvPair(v[0], v[1], InvTwiddle(7));
        InvPair(v[2], v[3], InvTwiddle(6));
        InvPair(v[4], v[5], InvTwiddle(5));
        InvPair(v[6], v[7], InvTwiddle(4));
        const Twiddle w3 = InvTwiddle(3), w2 = InvTwiddle(2);
        InvPair(v[0], v[2], w3);
        InvPair(v[1], v[3], w3);
        InvPair(v[4], v[6], w2);
        InvPair(v[5], v[7], w2);
        const Twiddle f = BroadcastTwiddle(INV_NTT_F), last = BroadcastTwiddle(INV_LAST_ZETA);
        _mm256_storeu_si256(a + b, MontMulTw(_mm256_add_epi32(v[0], v[4]), f));
        _mm256_storeu_si256(a + b + 16, MontMulTw(_mm256_sub_epi32(v[0], v[4]), last));
        _mm256_storeu_si256(a + b + 4, MontMulTw(_mm256_add_epi32(v[1], v[5]), f));
        _mm256_storeu_si256(a + b + 20, MontMulTw(_mm256_sub_epi32(v[1], v[5]), last));
        _mm256_storeu_si256(a + b + 8, MontMulTw(_mm256_add_epi32(v[2], v[6]), f));
        _mm256_storeu_si256(a + b + 24, MontMulTw(_mm256_sub_epi32(v[2], v[6]), last));
        _mm256_storeu_si256(a + b + 12, MontMulTw(_mm256_add_epi32(v[3], v[7]), f));
        _mm256_storeu_si256(a + b + 28, MontMulTw(_mm256_sub_epi32(v[3], v[7]), last));
    }
}

/** The products are summed exactly in 64-bit lanes and reduced once, as the portable kernel does. */
MLDSA_AVX2 void DotAvx2(Poly& r, const Poly* a, const Poly* b, int len)
{
    for (int i = 0; i < N; i += 8) {
        __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
        for (int j = 0; j < len; ++j) {
            const __m256i x = Load8(a[j].c + i), y = Load8(b[j].c + i);
            even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
            odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
        }
        Store8(r.c + i, MontReduce64(even, odd));
    }
}

MLDSA_AVX2 void PointwiseAvx2(Poly& out, const Poly& a, const Poly& b)
{
    for (int i = 0; i < N; i += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.c + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.c + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.c + i), MontMul8(x, y));
    }
}

/** The 256 coefficients as eight vectors of 32 bytes, summed bytewise: each term adds the window
 *  of s at N - p with its sign applied (vpsignb), and the bound on the result keeps every partial
 *  sum inside a byte. */
MLDSA_AVX2 void SparseProductAvx2(Poly& r, const SparseChallenge& c, const SmallPoly& s)
{
    static_assert(N == 8 * 32);
    __m256i acc[8];
    for (__m256i& v : acc) v = _mm256_setzero_si256();
    for (int k = 0; k < c.count; ++k) {
        const __m256i* window = reinterpret_cast<const __m256i*>(s.e + N - c.pos[k]);
        const __m256i sign = _mm256_set1_epi8(c.sign[k]);
        acc[0] = _mm256_add_epi8(acc[0], _mm256_sign_epi8(_mm256_loadu_si256(window), sign));
        acc[1] = _mm256_add_epi8(acc[1], _mm256_sign_epi8(_mm256_loadu_si256(window + 1), sign));
        acc[2] = _mm256_add_epi8(acc[2], _mm256_sign_epi8(_mm256_loadu_si256(window + 2), sign));
        acc[3] = _mm256_add_epi8(acc[3], _mm256_sign_epi8(_mm256_loadu_si256(window + 3), sign));
        acc[4] = _mm256_add_epi8(acc[4], _mm256_sign_epi8(_mm256_loadu_si256(window + 4), sign));
        acc[5] = _mm256_add_epi8(acc[5], _mm256_sign_epi8(_mm256_loadu_si256(window + 5), sign));
        acc[6] = _mm256_add_epi8(acc[6], _mm256_sign_epi8(_mm256_loadu_si256(window + 6), sign));
        acc[7] = _mm256_add_epi8(acc[7], _mm256_sign_epi8(_mm256_loadu_si256(window + 7), sign));
    }
    for (int v = 0; v < 8; ++v) {
        const __m128i lo = _mm256_castsi256_si128(acc[v]), hi = _mm256_extracti128_si256(acc[v], 1);
        Store8(r.c + 32 * v, _mm256_cvtepi8_epi32(lo));
        Store8(r.c + 32 * v + 8, _mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
        Store8(r.c + 32 * v + 16, _mm256_cvtepi8_epi32(hi));
        Store8(r.c + 32 * v + 24, _mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
    }
}

/** 16 bytes from lo in the lower half, 16 from hi in the upper one. Two loads and an insert measured
 *  more than twice as fast here in the sampling loop as one 32-byte load and a 64-bit permutation. */
MLDSA_AVX2 inline __m256i LoadHalves(const uint8_t* lo, const uint8_t* hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

/** For each 8-bit acceptance mask, the lanes to keep, in order (unused entries 0). */
struct CompressTable {
    uint8_t idx[256][8];
};

constexpr CompressTable MakeCompressTable()
{
    CompressTable t{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int lane = 0; lane < 8; ++lane)
            if (m >> lane & 1) t.idx[m][k++] = uint8_t(lane);
    }
    return t;
}

constexpr CompressTable COMPRESS = MakeCompressTable();

/** Eight candidates per step: 24 bytes spread into eight 32-bit lanes, compared with q, and the
 *  accepted ones packed to the front and stored at a.c + n. The steps run while their loads (28
 *  bytes) stay inside buf and eight more coefficients fit; the rest goes through the scalar loop. */
MLDSA_AVX2 int RejUniformAvx2(Poly& a, int n, const uint8_t* buf, size_t len)
{
    // The lower half takes candidates 0-3 from bytes 0-11, the upper half candidates 4-7 from bytes
    // 12-23, loaded there as bytes 0-11 of a second 16-byte load.
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i mask23 = _mm256_set1_epi32(0x7fffff);
    const __m256i q = _mm256_set1_epi32(Q);
    size_t pos = 0;
    for (; n <= N - 8 && pos + 28 <= len; pos += 24) {
        __m256i d = LoadHalves(buf + pos, buf + pos + 12);
        d = _mm256_and_si256(_mm256_shuffle_epi8(d, spread), mask23);
        const unsigned good = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, d))));
        const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.idx[good])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.c + n), _mm256_permutevar8x32_epi32(d, idx));
        n += __builtin_popcount(good);
    }
    return RejUniformFrom(a, n, buf, pos, len);
}

/** Freeze on lanes. */
MLDSA_AVX2 inline __m256i Freeze8(__m256i a)
{
    const __m256i x = Reduce32x8(a);
    return _mm256_add_epi32(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), _mm256_set1_epi32(Q)));
}

/** Decompose of eight lanes in [0, q), each equal to the scalar function: the high parts are
 *  returned, the low parts stored in lo. The division by d = 2 gamma2 is a multiplication by
 *  m = floor(2^k / d) + 1 and a shift by k: with e = m d - 2^k <= d, n e < 2^k for every n below
 *  2^24 (all inputs here) once 2^k > 2^24 d, so the quotient is exact. */
template <int32_t G2>
MLDSA_AVX2 inline __m256i Decompose8(__m256i x, __m256i& lo)
{
    constexpr int64_t TWO_G2 = 2 * int64_t{G2};
    constexpr int K = G2 == (Q - 1) / 88 ? 42 : 44;
    static_assert((int64_t{1} << K) > (int64_t{1} << 24) * TWO_G2);
    constexpr int64_t MAGIC = (int64_t{1} << K) / TWO_G2 + 1;
    static_assert(MAGIC < (int64_t{1} << 32));
    constexpr int32_t TOP = int32_t((Q - 1) / TWO_G2);
    const __m256i magic = _mm256_set1_epi32(int32_t(uint32_t(MAGIC)));
    const __m256i n = _mm256_add_epi32(x, _mm256_set1_epi32(G2 - 1));
    const __m256i q_even = _mm256_srli_epi64(_mm256_mul_epu32(n, magic), K);
    const __m256i q_odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), magic), K);
    __m256i hi = _mm256_blend_epi32(q_even, _mm256_slli_epi64(q_odd, 32), 0xaa);
    lo = _mm256_sub_epi32(x, _mm256_mullo_epi32(hi, _mm256_set1_epi32(int32_t(TWO_G2))));
    const __m256i is_top = _mm256_cmpeq_epi32(hi, _mm256_set1_epi32(TOP));
    hi = _mm256_andnot_si256(is_top, hi);
    lo = _mm256_add_epi32(lo, is_top); // all-ones lanes: minus one
    return hi;
}


/** Eight lanes of UseHint(Freeze(a), hint), each equal to the scalar function. */
template <int32_t G2>
MLDSA_AVX2 void UseHintAvx2(Poly& r1, const Poly& a, const uint8_t* hint)
{
    constexpr int32_t M = int32_t((Q - 1) / (2 * G2)); // classes 0 .. M - 1 once the top class has wrapped to 0
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    for (int i = 0; i < N; i += 8) {
        __m256i lo;
        const __m256i hi = Decompose8<G2>(Freeze8(Load8(a.c + i)), lo);
        // The hint moves the class by +1 for a positive low part, else by -1, modulo M.
        const __m256i h = _mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(hint + i))), zero);
        const __m256i step = _mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi32(lo, zero), one),
                                             _mm256_andnot_si256(_mm256_cmpgt_epi32(lo, zero), _mm256_set1_epi32(-1)));
        __m256i t = _mm256_add_epi32(hi, _mm256_and_si256(h, step));
        t = _mm256_andnot_si256(_mm256_cmpeq_epi32(t, _mm256_set1_epi32(M)), t);                  // M -> 0
        t = _mm256_blendv_epi8(t, _mm256_set1_epi32(M - 1), _mm256_cmpgt_epi32(zero, t));         // -1 -> M - 1
        Store8(r1.c + i, t);
    }
}

template <int32_t G2>
MLDSA_AVX2 void DecomposeAvx2(Poly& w1, Poly& w0, Poly& w)
{
    for (int i = 0; i < N; i += 8) {
        const __m256i x = Freeze8(Load8(w.c + i));
        __m256i lo;
        Store8(w1.c + i, Decompose8<G2>(x, lo));
        Store8(w0.c + i, lo);
        Store8(w.c + i, x);
    }
}

template <int32_t G2>
MLDSA_AVX2 void MakeHintAvx2(uint32_t bits[N / 32], const Poly& w, const Poly& cs2, const Poly& ct0)
{
    for (int i = 0; i < N; i += 32) {
        uint32_t word = 0;
        for (int k = 0; k < 32; k += 8) {
            const __m256i v = Freeze8(_mm256_sub_epi32(Load8(w.c + i + k), Load8(cs2.c + i + k)));
            const __m256i r = Freeze8(_mm256_add_epi32(v, Load8(ct0.c + i + k)));
            __m256i lo;
            const __m256i hv = Decompose8<G2>(v, lo);
            const __m256i hr = Decompose8<G2>(r, lo);
            const unsigned same = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(hv, hr))));
            word |= uint32_t(~same & 0xff) << k;
        }
        bits[i / 32] = word;
    }
}

/** 32 entries (each below 2^8), eight per vector, as 32 bytes in order. */
MLDSA_AVX2 inline __m256i Bytes32Of(__m256i a, __m256i b, __m256i c, __m256i d)
{
    const __m256i lo = _mm256_packs_epi32(a, b), hi = _mm256_packs_epi32(c, d);
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

/** The 32 entries from a.c + i (each below 2^8) as 32 bytes in order. */
MLDSA_AVX2 inline __m256i Bytes32(const Poly& a, int i)
{
    return Bytes32Of(Load8(a.c + i), Load8(a.c + i + 8), Load8(a.c + i + 16), Load8(a.c + i + 24));
}

/** Six-bit entries: byte pairs to 12 bits, pairs of those to 24, three bytes kept of each four. */
MLDSA_AVX2 void PackW1Bits6Avx2(uint8_t* out, const Poly& a)
{
    const __m256i compact = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (int i = 0; i < N; i += 32, out += 24) {
        __m256i t = _mm256_maddubs_epi16(Bytes32(a, i), _mm256_set1_epi16(0x4001));
        t = _mm256_shuffle_epi8(_mm256_madd_epi16(t, _mm256_set1_epi32(0x10000001)), compact);
        const __m128i lo = _mm256_castsi256_si128(t), hi = _mm256_extracti128_si256(t, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lo);
        const uint32_t lo_tail = uint32_t(_mm_extract_epi32(lo, 2));
        std::memcpy(out + 8, &lo_tail, 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), hi);
        const uint32_t hi_tail = uint32_t(_mm_extract_epi32(hi, 2));
        std::memcpy(out + 20, &hi_tail, 4);
    }
}

/** Four-bit entries: byte pairs to one byte each. */
MLDSA_AVX2 void PackW1Bits4Avx2(uint8_t* out, const Poly& a)
{
    for (int i = 0; i < N; i += 32, out += 16) {
        const __m256i t = _mm256_maddubs_epi16(Bytes32(a, i), _mm256_set1_epi16(0x1001));
        const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(t, t), 0x08); // qwords 0, 2
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(b));
    }
}

/** Eight W-bit values (W = 18 or 20, W bytes) per step: each lane gathers the three bytes holding
 *  its value, shifts it down and masks it. The loads of the last step (24 bytes) would pass the end,
 *  so that step reads from a copy. */
template <int W>
MLDSA_AVX2 inline void UnpackGamma1Step(int32_t* out, const uint8_t* p)
{
    static_assert(W == 18 || W == 20);
    // Lane l's value starts at bit l W: byte (l W) / 8, shift (l W) % 8. The upper half holds bytes
    // 8 to 23 (the second load), so its byte offsets are taken less 8.
    const __m256i gather = W == 18 ? _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1,
                                                      1, 2, 3, -1, 3, 4, 5, -1, 5, 6, 7, -1, 7, 8, 9, -1)
                                   : _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,
                                                      2, 3, 4, -1, 4, 5, 6, -1, 7, 8, 9, -1, 9, 10, 11, -1);
    const __m256i shifts = W == 18 ? _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6) : _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    __m256i d = LoadHalves(p, p + 8);
    d = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(d, gather), shifts), _mm256_set1_epi32((1 << W) - 1));
    Store8(out, _mm256_sub_epi32(_mm256_set1_epi32(1 << (W - 1)), d));
}

/** Eight W-bit values (W = 18 or 20, W bytes) per step: each lane gathers the three bytes holding
 *  its value, shifts it down and masks it. The loads of the last step (24 bytes) would pass the end,
 *  so that step reads from a copy. */
template <int W>
MLDSA_AVX2 void UnpackGamma1Avx2(Poly& r, const uint8_t* in)
{
    int i = 0;
    for (; i < N - 8; i += 8) UnpackGamma1Step<W>(r.c + i, in + i / 8 * W);
    alignas(32) uint8_t last[32] = {};
    std::memcpy(last, in + i / 8 * W, W);
    UnpackGamma1Step<W>(r.c + i, last);
}

/** Three-bit values, eight per three bytes: the bytes as one 32-bit word in every lane, each lane
 *  shifted to its value. The last group's word is assembled bytewise, as its fourth byte lies past
 *  the encoding. */
MLDSA_AVX2 void UnpackEta2Avx2(Poly& r, const uint8_t* in)
{
    const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256i two = _mm256_set1_epi32(2), seven = _mm256_set1_epi32(7);
    for (int i = 0; i < N; i += 8) {
        const uint8_t* p = in + i / 8 * 3;
        uint32_t word;
        if (i + 8 < N) {
            std::memcpy(&word, p, 4);
        } else {
            word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        }
        const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int32_t(word)), shifts), seven);
        Store8(r.c + i, _mm256_sub_epi32(two, v));
    }
}

/** Thirteen-bit values, eight per 13 bytes: a 16-byte load copied to both halves, each lane
 *  gathering the three bytes that hold its value. */
MLDSA_AVX2 inline void UnpackT0Step(int32_t* out, const uint8_t* p)
{
    // Lane l: byte (13 l) / 8, shift (13 l) % 8.
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 3, 4, 5, -1, 4, 5, 6, -1,
                                            6, 7, 8, -1, 8, 9, 10, -1, 9, 10, 11, -1, 11, 12, 13, -1);
    const __m256i shifts = _mm256_setr_epi32(0, 5, 2, 7, 4, 1, 6, 3);
    const __m256i d = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(d, gather), shifts), _mm256_set1_epi32(0x1fff));
    Store8(out, _mm256_sub_epi32(_mm256_set1_epi32(1 << 12), v));
}

/** Unpacks 256 W-bit values eight at a time with STEP, which loads 16 bytes per group of eight:
 *  the last group's load would pass the encoding's end, so it reads from a copy. */
template <int W, void (*STEP)(int32_t*, const uint8_t*)>
MLDSA_AVX2 void UnpackByGroups(Poly& r, const uint8_t* in)
{
    static_assert(W <= 16);
    int i = 0;
    for (; i < N - 8; i += 8) STEP(r.c + i, in + i / 8 * W);
    uint8_t last[16] = {};
    std::memcpy(last, in + i / 8 * W, W);
    STEP(r.c + i, last);
}

MLDSA_AVX2 void UnpackT0Avx2(Poly& r, const uint8_t* in) { UnpackByGroups<13, UnpackT0Step>(r, in); }

/** Eta = 2 rejection sampling, sixteen nibble candidates per 8-byte load: the nibbles in stream
 *  order, each mapped to 2 - (nibble mod 5) by a register lookup, the ones below 15 packed to the
 *  front eight at a time and widened into a.c + n. Each group of eight candidates is four whole
 *  bytes, so the scalar loop takes over at a byte boundary once fewer than eight slots are left. */
MLDSA_AVX2 int RejEta2Avx2(Poly& a, int n, const uint8_t* buf, size_t len)
{
    const __m128i low4 = _mm_set1_epi8(0x0f), fifteen = _mm_set1_epi8(15);
    const __m128i map = _mm_setr_epi8(2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 0);
    size_t pos = 0;
    while (pos + 8 <= len && n <= N - 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + pos));
        const __m128i lo = _mm_and_si128(b, low4), hi = _mm_and_si128(_mm_srli_epi16(b, 4), low4);
        const __m128i cand = _mm_unpacklo_epi8(lo, hi);
        const unsigned good = unsigned(_mm_movemask_epi8(_mm_cmpgt_epi8(fifteen, cand)));
        const __m128i vals = _mm_shuffle_epi8(map, cand);
        for (int half = 0; half < 2; ++half) {
            const unsigned m = (good >> (8 * half)) & 0xff;
            const __m128i v = half ? _mm_srli_si128(vals, 8) : vals;
            const __m128i idx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.idx[m]));
            Store8(a.c + n, _mm256_cvtepi8_epi32(_mm_shuffle_epi8(v, idx)));
            n += __builtin_popcount(m);
            pos += 4;
            if (n > N - 8) break;
        }
    }
    return RejEtaFrom(a, n, buf, pos, len);
}

/** Eight coefficients to W-bit values, two per 64-bit lane: lane k holds values 2k and 2k + 1 as
 *  one 2 W-bit number. */
template <int W>
MLDSA_AVX2 inline __m256i PairBits(__m256i v)
{
    const __m256i even = _mm256_and_si256(v, _mm256_set1_epi64x(0xffffffff));
    return _mm256_or_si256(even, _mm256_slli_epi64(_mm256_srli_epi64(v, 32), W));
}

/** Packs 2 - s as 3-bit values: 32 coefficients to 12 bytes per step. */
MLDSA_AVX2 void PackEta2Avx2(uint8_t* out, const Poly& s)
{
    const __m256i two = _mm256_set1_epi32(2);
    for (int i = 0; i < N; i += 32, out += 12) {
        // Bytes in order, then pairs to 6 bits, quads to 12 bits, and two quads to 24 bits per
        // 64-bit lane: lane k of the result holds coefficients 8k to 8k + 7 in three bytes.
        const __m256i bytes = Bytes32Of(_mm256_sub_epi32(two, Load8(s.c + i)), _mm256_sub_epi32(two, Load8(s.c + i + 8)),
                                        _mm256_sub_epi32(two, Load8(s.c + i + 16)), _mm256_sub_epi32(two, Load8(s.c + i + 24)));
        __m256i t = _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(0x0801));
        t = _mm256_madd_epi16(t, _mm256_set1_epi32(0x00400001));
        t = PairBits<12>(t);
        alignas(32) uint64_t q[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(q), t);
        for (int k = 0; k < 4; ++k) {
            out[3 * k] = uint8_t(q[k]);
            out[3 * k + 1] = uint8_t(q[k] >> 8);
            out[3 * k + 2] = uint8_t(q[k] >> 16);
        }
    }
}

/** Sixteen values below 2^15, eight per vector, in order as 16-bit lanes. */
MLDSA_AVX2 inline __m256i Words16(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
}

/** Stores the bit string that four 64-bit lanes of QB bits each (QB = 36, 40 or 52) make, in lane
 *  order: QB / 4 bytes from each 128-bit half. Whole bytes per lane (40) are compacted by a
 *  shuffle; otherwise the upper lane of each half is shifted in above the lower one. The vector
 *  stores reach 16 - QB / 4 bytes past the string, so the last piece (last set) goes through a
 *  copy. */
template <int QB>
MLDSA_AVX2 inline void StoreLanePairs(uint8_t* out, __m256i t, bool last)
{
    static_assert(QB == 36 || QB == 40 || QB == 52);
    constexpr int HALF = QB / 4;
    if constexpr (QB == 40) {
        t = _mm256_shuffle_epi8(t, _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,
                                                    0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1));
    } else {
        const __m256i up = _mm256_bsrli_epi128(_mm256_slli_epi64(t, QB), 8);
        t = _mm256_blend_epi32(_mm256_or_si256(t, up), _mm256_srli_epi64(t, 64 - QB), 0xcc);
    }
    if (!last) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + HALF), _mm256_extracti128_si256(t, 1));
    } else {
        uint8_t tmp[HALF + 16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp), _mm256_castsi256_si128(t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp + HALF), _mm256_extracti128_si256(t, 1));
        std::memcpy(out, tmp, 2 * HALF);
    }
}

/** Packs 16 values of W = 10 or 13 bits, eight in each of a and b, into 2 W bytes at out: pairs
 *  to 2 W bits in 32-bit lanes, then four values per 64-bit lane. */
template <int W>
MLDSA_AVX2 inline void PackWordsStep(uint8_t* out, __m256i a, __m256i b, bool last)
{
    static_assert(W == 10 || W == 13);
    const __m256i t = _mm256_madd_epi16(Words16(a, b), _mm256_set1_epi32(int32_t(uint32_t(1) | uint32_t(1) << (16 + W))));
    StoreLanePairs<4 * W>(out, PairBits<2 * W>(t), last);
}

/** Packs gamma1 - z as W-bit values (W = 18 or 20): eight coefficients to W bytes per step, two
 *  per 64-bit lane. */
template <int W>
MLDSA_AVX2 void PackGamma1Avx2(uint8_t* out, const Poly& z)
{
    static_assert(W == 18 || W == 20);
    const __m256i g1 = _mm256_set1_epi32(1 << (W - 1));
    for (int i = 0; i < N; i += 8, out += W) StoreLanePairs<2 * W>(out, PairBits<W>(_mm256_sub_epi32(g1, Load8(z.c + i))), i + 8 == N);
}

MLDSA_AVX2 void PackT1Avx2(uint8_t* out, const Poly& t1)
{
    for (int i = 0; i < N; i += 16) PackWordsStep<10>(out + i / 8 * 10, Load8(t1.c + i), Load8(t1.c + i + 8), i + 16 == N);
}

MLDSA_AVX2 void PackT0Avx2(uint8_t* out, const Poly& t0)
{
    const __m256i off = _mm256_set1_epi32(1 << 12);
    for (int i = 0; i < N; i += 16)
        PackWordsStep<13>(out + i / 8 * 13, _mm256_sub_epi32(off, Load8(t0.c + i)), _mm256_sub_epi32(off, Load8(t0.c + i + 8)), i + 16 == N);
}

MLDSA_AVX2 void Power2RoundAvx2(Poly& t1, Poly& t0, const Poly& a)
{
    for (int i = 0; i < N; i += 8) {
        const __m256i v = Freeze8(Load8(a.c + i));
        const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32((1 << 12) - 1)), 13);
        Store8(t1.c + i, hi);
        Store8(t0.c + i, _mm256_sub_epi32(v, _mm256_slli_epi32(hi, 13)));
    }
}

/** Ten-bit values, eight per 10 bytes: a 16-byte load in both halves, each lane gathering the two
 *  bytes that hold its value, shifted down, masked and moved up by 13. */
MLDSA_AVX2 inline void UnpackT1Step(int32_t* out, const uint8_t* p)
{
    // Lane l: byte (10 l) / 8, shift (10 l) % 8.
    const __m256i gather = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,
                                            5, 6, -1, -1, 6, 7, -1, -1, 7, 8, -1, -1, 8, 9, -1, -1);
    const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i d = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(d, gather), shifts), _mm256_set1_epi32(0x3ff));
    Store8(out, _mm256_slli_epi32(v, 13));
}

MLDSA_AVX2 void UnpackT1ShiftedAvx2(Poly& r, const uint8_t* in) { UnpackByGroups<10, UnpackT1Step>(r, in); }

MLDSA_AVX2 bool ExceedsBoundAvx2(const Poly& a, int32_t bound)
{
    const __m256i limit = _mm256_set1_epi32(bound - 1);
    __m256i over = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) over = _mm256_or_si256(over, _mm256_cmpgt_epi32(_mm256_abs_epi32(Load8(a.c + i)), limit));
    return !_mm256_testz_si256(over, over);
}

constexpr PolyKernels AVX2{NttAvx2, InvNttAvx2, DotAvx2, PointwiseAvx2, SparseProductAvx2, RejUniformAvx2,
                           UseHintAvx2<(Q - 1) / 88>, UseHintAvx2<(Q - 1) / 32>,
                           DecomposeAvx2<(Q - 1) / 88>, DecomposeAvx2<(Q - 1) / 32>,
                           MakeHintAvx2<(Q - 1) / 88>, MakeHintAvx2<(Q - 1) / 32>,
                           PackW1Bits6Avx2, PackW1Bits4Avx2, UnpackGamma1Avx2<18>, UnpackGamma1Avx2<20>,
                           PackGamma1Avx2<18>, PackGamma1Avx2<20>,
                           UnpackEta2Avx2, UnpackT0Avx2,
                           RejEta2Avx2, PackEta2Avx2, PackT0Avx2, Power2RoundAvx2, PackT1Avx2, UnpackT1ShiftedAvx2,
                           ExceedsBoundAvx2, "avx2"};
#endif

} // namespace

const std::array<int32_t, N> ZETAS_MONT = MakeZetas();

void ToSmallPoly(SmallPoly& r, const Poly& s)
{
    for (int j = 0; j < N; ++j) {
        r.e[j] = int8_t(-s.c[j]);
        r.e[N + j] = int8_t(s.c[j]);
    }
}

void ToSparseChallenge(SparseChallenge& r, const Poly& c)
{
    int n = 0;
    for (int i = 0; i < N; ++i) {
        // Read once: the byte stores below may alias c as far as the compiler knows, which made it
        // load every coefficient twice.
        const int32_t v = c.c[i];
        r.pos[n] = uint8_t(i);
        r.sign[n] = int8_t(v);
        n += v & 1; // 1 for +-1, 0 for 0
    }
    r.count = n;
}

const PolyKernels& PortableKernels() { return PORTABLE; }

const PolyKernels* Avx2Kernels()
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool have_avx2 = __builtin_cpu_supports("avx2");
    if (have_avx2) return &AVX2;
#endif
    return nullptr;
}

namespace {
std::atomic<const PolyKernels*> g_active_kernels{nullptr}; // null until the first use or selection
} // namespace

const PolyKernels& SelectKernels(bool allow_simd)
{
    const PolyKernels* chosen = allow_simd && Avx2Kernels() ? Avx2Kernels() : &PORTABLE;
    g_active_kernels.store(chosen, std::memory_order_relaxed);
    return *chosen;
}

const PolyKernels& ActiveKernels()
{
    if (const PolyKernels* k = g_active_kernels.load(std::memory_order_relaxed)) return *k;
    return SelectKernels(true);
}

} // namespace mldsa
