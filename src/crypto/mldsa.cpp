#include <crypto/mldsa.h>

#include <crypto/cleanse.h>
#include <crypto/fips202.h>
#include <crypto/mldsa_poly.h>
#include <crypto/mldsa_random.h>

#include <cstring>
#include <new>

namespace mldsa {
namespace {

struct Params44 {
    static constexpr int K = 4, L = 4, ETA = 2, TAU = 39, OMEGA = 80, CTILDE = 32;
    static constexpr int32_t GAMMA1 = 1 << 17, GAMMA2 = (Q - 1) / 88;
    static constexpr int Z_BITS = 18, W1_BITS = 6;
};

struct Params87 {
    static constexpr int K = 8, L = 7, ETA = 2, TAU = 60, OMEGA = 75, CTILDE = 64;
    static constexpr int32_t GAMMA1 = 1 << 19, GAMMA2 = (Q - 1) / 32;
    static constexpr int Z_BITS = 20, W1_BITS = 4;
};

constexpr int D = 13;
constexpr int T1_BITS = 10, T0_BITS = 13, ETA_BITS = 3;
constexpr size_t SEED_BYTES = 32, TR_BYTES = 64, MU_BYTES = 64, RHOPP_BYTES = 64;

/** Byte sizes of the encodings for a parameter set. */
template <class P>
struct Layout {
    static constexpr size_t POLY_T1 = 32 * T1_BITS, POLY_T0 = 32 * T0_BITS, POLY_ETA = 32 * ETA_BITS;
    static constexpr size_t POLY_Z = 32 * P::Z_BITS, POLY_W1 = 32 * P::W1_BITS;
    static constexpr size_t PK = SEED_BYTES + P::K * POLY_T1;
    static constexpr size_t SK_S1 = 2 * SEED_BYTES + TR_BYTES;
    static constexpr size_t SK_S2 = SK_S1 + P::L * POLY_ETA;
    static constexpr size_t SK_T0 = SK_S2 + P::K * POLY_ETA;
    static constexpr size_t SK = SK_T0 + P::K * POLY_T0;
    static constexpr size_t SIG_Z = P::CTILDE;
    static constexpr size_t SIG_H = SIG_Z + P::L * POLY_Z;
    static constexpr size_t SIG = SIG_H + P::OMEGA + P::K;
    static constexpr int32_t BETA = P::TAU * P::ETA;
};

static_assert(Layout<Params44>::PK == MLDSA44_PUBLIC_KEY_BYTES && Layout<Params44>::SK == MLDSA44_SECRET_KEY_BYTES &&
              Layout<Params44>::SIG == MLDSA44_SIGNATURE_BYTES);
static_assert(Layout<Params87>::PK == MLDSA87_PUBLIC_KEY_BYTES && Layout<Params87>::SK == MLDSA87_SECRET_KEY_BYTES &&
              Layout<Params87>::SIG == MLDSA87_SIGNATURE_BYTES);

/** Packs 256 values of W bits (value(i) < 2^W) as one little-endian bit string of 32 W bytes. */
template <int W, class F>
void PackPoly(uint8_t* out, F&& value)
{
    uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; ++i) {
        acc |= uint64_t(uint32_t(value(i))) << bits;
        bits += W;
        while (bits >= 8) {
            *out++ = uint8_t(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

/** Reads 256 values of W bits from 32 W bytes, handing each to store(i, value). */
template <int W, class F>
void UnpackPoly(const uint8_t* in, F&& store)
{
    uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; ++i) {
        while (bits < W) {
            acc |= uint64_t(*in++) << bits;
            bits += 8;
        }
        store(i, uint32_t(acc & ((uint64_t{1} << W) - 1)));
        acc >>= W;
        bits -= W;
    }
}

/** ExpandA entry A[i][j] (FIPS 204 RejNTTPoly): rejection sampling of 23-bit values below q from
 *  SHAKE128(rho || j || i). The result is already in the NTT domain. */
void SampleUniform(Poly& a, const uint8_t* rho, int i, int j)
{
    uint8_t seed[SEED_BYTES + 2];
    std::memcpy(seed, rho, SEED_BYTES);
    seed[SEED_BYTES] = uint8_t(j);
    seed[SEED_BYTES + 1] = uint8_t(i);
    Shake128Ctx ctx;
    Shake128Absorb(&ctx, seed, sizeof(seed));
    // Five blocks give 280 candidates, almost always enough for 256 accepted ones.
    uint8_t buf[5 * SHAKE128_RATE];
    Shake128SqueezeBlocks(buf, 5, &ctx);
    size_t len = sizeof(buf), pos = 0;
    int n = 0;
    for (;;) {
        while (n < N && pos + 3 <= len) {
            const uint32_t t = uint32_t(buf[pos]) | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2] & 0x7f) << 16;
            pos += 3;
            if (t < uint32_t(Q)) a.c[n++] = int32_t(t);
        }
        if (n == N) break;
        Shake128SqueezeBlocks(buf, 1, &ctx);
        len = SHAKE128_RATE;
        pos = 0;
    }
    Shake128Release(&ctx);
}

/** ExpandS entry (FIPS 204 RejBoundedPoly for eta = 2) from SHAKE256(rho' || nonce). */
void SampleEta(Poly& a, const uint8_t* rhoprime, uint16_t nonce)
{
    uint8_t seed[64 + 2];
    std::memcpy(seed, rhoprime, 64);
    seed[64] = uint8_t(nonce);
    seed[65] = uint8_t(nonce >> 8);
    Shake256Ctx ctx;
    Shake256Absorb(&ctx, seed, sizeof(seed));
    uint8_t buf[SHAKE256_RATE];
    int n = 0;
    while (n < N) {
        Shake256SqueezeBlocks(buf, 1, &ctx);
        for (size_t pos = 0; pos < SHAKE256_RATE && n < N; ++pos) {
            const uint32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
            if (lo < 15) a.c[n++] = 2 - int32_t(lo % 5);
            if (hi < 15 && n < N) a.c[n++] = 2 - int32_t(hi % 5);
        }
    }
    CleanseMemory(buf, sizeof(buf));
    CleanseMemory(seed, sizeof(seed));
    Shake256Release(&ctx);
}

/** ExpandMask entry: y = gamma1 - (Z_BITS-bit values of SHAKE256(rho'' || nonce)). */
template <class P>
void SampleMask(Poly& y, const uint8_t* rhopp, uint16_t nonce)
{
    uint8_t seed[RHOPP_BYTES + 2];
    std::memcpy(seed, rhopp, RHOPP_BYTES);
    seed[RHOPP_BYTES] = uint8_t(nonce);
    seed[RHOPP_BYTES + 1] = uint8_t(nonce >> 8);
    Shake256Ctx ctx;
    Shake256Absorb(&ctx, seed, sizeof(seed));
    uint8_t buf[5 * SHAKE256_RATE];
    static_assert(sizeof(buf) >= Layout<P>::POLY_Z);
    Shake256SqueezeBlocks(buf, 5, &ctx);
    UnpackPoly<P::Z_BITS>(buf, [&](int i, uint32_t v) { y.c[i] = P::GAMMA1 - int32_t(v); });
    CleanseMemory(buf, sizeof(buf));
    CleanseMemory(seed, sizeof(seed));
    Shake256Release(&ctx);
}

/** SampleInBall: tau coefficients of +-1, the rest 0, from SHAKE256 of the whole of c~. */
template <class P>
void SampleInBall(Poly& c, const uint8_t* ctilde)
{
    Shake256Ctx ctx;
    Shake256Absorb(&ctx, ctilde, P::CTILDE);
    uint8_t buf[SHAKE256_RATE];
    Shake256SqueezeBlocks(buf, 1, &ctx);
    uint64_t signs = 0;
    for (int b = 0; b < 8; ++b) signs |= uint64_t(buf[b]) << (8 * b);
    size_t pos = 8;
    std::memset(c.c, 0, sizeof(c.c));
    for (int i = N - P::TAU; i < N; ++i) {
        int j;
        do {
            if (pos == SHAKE256_RATE) {
                Shake256SqueezeBlocks(buf, 1, &ctx);
                pos = 0;
            }
            j = buf[pos++];
        } while (j > i);
        c.c[i] = c.c[j];
        c.c[j] = 1 - 2 * int32_t(signs & 1);
        signs >>= 1;
    }
    Shake256Release(&ctx);
}

/** FIPS 204 Decompose of a in [0, q): returns r1 and sets r0 with a = r1 * 2 gamma2 + r0 (mod q),
 *  r0 in (-gamma2, gamma2], except that the top class wraps to r1 = 0 with r0 reduced by one.
 *  Constant time: the division by a constant compiles to a multiplication. */
template <class P>
uint32_t Decompose(int32_t a, int32_t& r0)
{
    constexpr int32_t TWO_G2 = 2 * P::GAMMA2;
    constexpr uint32_t TOP = uint32_t((Q - 1) / TWO_G2);
    uint32_t r1 = (uint32_t(a) + uint32_t(P::GAMMA2) - 1) / uint32_t(TWO_G2);
    r0 = a - int32_t(r1) * TWO_G2;
    const uint32_t is_top = ((r1 ^ TOP) - 1) >> 31;
    r1 &= is_top - 1;
    r0 -= int32_t(is_top);
    return r1;
}

template <class P>
uint32_t HighBits(int32_t a)
{
    int32_t r0;
    return Decompose<P>(a, r0);
}

/** UseHint for a in [0, q): the high part moved one class towards the sign of the low part. */
template <class P>
uint32_t UseHint(int32_t a, bool hint)
{
    constexpr uint32_t M = uint32_t((Q - 1) / (2 * P::GAMMA2));
    int32_t r0;
    const uint32_t r1 = Decompose<P>(a, r0);
    if (!hint) return r1;
    return r0 > 0 ? (r1 + 1) % M : (r1 + M - 1) % M;
}

/** True when some coefficient (an exact centred value) has |c| >= bound; constant time. */
bool ExceedsBound(const Poly& p, int32_t bound)
{
    uint32_t flag = 0;
    for (int i = 0; i < N; ++i) {
        const int32_t sign = p.c[i] >> 31;
        const int32_t abs = (p.c[i] ^ sign) - sign;
        flag |= uint32_t(bound - 1 - abs) >> 31;
    }
    return flag != 0;
}

/** mu = SHAKE256(tr || 0x00 || ctxlen || ctx || M, 64): the pure-signature message representative. */
void MessageRepresentative(uint8_t* mu, const uint8_t* tr, const uint8_t* ctx, size_t ctxlen, const uint8_t* m, size_t mlen)
{
    const uint8_t prefix[2] = {0, uint8_t(ctxlen)};
    Shake256IncCtx st;
    Shake256IncInit(&st);
    Shake256IncAbsorb(&st, tr, TR_BYTES);
    Shake256IncAbsorb(&st, prefix, 2);
    Shake256IncAbsorb(&st, ctx, ctxlen);
    Shake256IncAbsorb(&st, m, mlen);
    Shake256IncFinalize(&st);
    Shake256IncSqueeze(mu, MU_BYTES, &st);
    Shake256IncRelease(&st);
}

/** c~ = SHAKE256(mu || w1Encode(w1), lambda/4). */
template <class P>
void CommitmentHash(uint8_t* ctilde, const uint8_t* mu, const uint8_t* w1packed)
{
    Shake256IncCtx st;
    Shake256IncInit(&st);
    Shake256IncAbsorb(&st, mu, MU_BYTES);
    Shake256IncAbsorb(&st, w1packed, P::K * Layout<P>::POLY_W1);
    Shake256IncFinalize(&st);
    Shake256IncSqueeze(ctilde, P::CTILDE, &st);
    Shake256IncRelease(&st);
}

void PackEta(uint8_t* out, const Poly& s)
{
    PackPoly<ETA_BITS>(out, [&](int i) { return 2 - s.c[i]; });
}

void UnpackEta(Poly& s, const uint8_t* in)
{
    UnpackPoly<ETA_BITS>(in, [&](int i, uint32_t v) { s.c[i] = 2 - int32_t(v); });
}

template <class P>
int KeyPair(uint8_t* pk, uint8_t* sk)
{
    using Lay = Layout<P>;
    uint8_t seed[SEED_BYTES + 2];
    // Without seed material the hook hands out zeros; generating from them would silently give
    // everyone the same fixed key pair, so a short draw is a failure.
    if (MlDsaRandomBytes(seed, SEED_BYTES) != 0) {
        CleanseMemory(seed, sizeof(seed));
        return -1;
    }
    seed[SEED_BYTES] = uint8_t(P::K);
    seed[SEED_BYTES + 1] = uint8_t(P::L);
    uint8_t expanded[128]; // rho (32), rho' (64), K (32)
    Shake256(expanded, sizeof(expanded), seed, sizeof(seed));
    const uint8_t* rho = expanded;
    const uint8_t* rhoprime = expanded + 32;
    const uint8_t* key = expanded + 96;

    struct Work {
        Poly s1[P::L], s1hat[P::L], s2[P::K], t, a, t1, t0;
    } w;
    const PolyKernels& kern = ActiveKernels();
    for (int i = 0; i < P::L; ++i) {
        SampleEta(w.s1[i], rhoprime, uint16_t(i));
        w.s1hat[i] = w.s1[i];
        kern.ntt(w.s1hat[i]);
    }
    for (int i = 0; i < P::K; ++i) SampleEta(w.s2[i], rhoprime, uint16_t(P::L + i));

    std::memcpy(pk, rho, SEED_BYTES);
    std::memcpy(sk, rho, SEED_BYTES);
    std::memcpy(sk + SEED_BYTES, key, SEED_BYTES);
    for (int i = 0; i < P::L; ++i) PackEta(sk + Lay::SK_S1 + i * Lay::POLY_ETA, w.s1[i]);
    for (int i = 0; i < P::K; ++i) PackEta(sk + Lay::SK_S2 + i * Lay::POLY_ETA, w.s2[i]);

    // t = A s1 + s2, one row at a time: each entry of A is used once, so it is not stored.
    for (int i = 0; i < P::K; ++i) {
        std::memset(w.t.c, 0, sizeof(w.t.c));
        for (int j = 0; j < P::L; ++j) {
            SampleUniform(w.a, rho, i, j);
            kern.pointwise_acc(w.t, w.a, w.s1hat[j]);
        }
        kern.invntt_tomont(w.t);
        for (int n = 0; n < N; ++n) {
            const int32_t v = Freeze(w.t.c[n] + w.s2[i].c[n]);
            w.t1.c[n] = (v + (1 << (D - 1)) - 1) >> D; // Power2Round
            w.t0.c[n] = v - (w.t1.c[n] << D);
        }
        PackPoly<T1_BITS>(pk + SEED_BYTES + i * Lay::POLY_T1, [&](int n) { return w.t1.c[n]; });
        PackPoly<T0_BITS>(sk + Lay::SK_T0 + i * Lay::POLY_T0, [&](int n) { return (1 << (D - 1)) - w.t0.c[n]; });
    }
    Shake256(sk + 2 * SEED_BYTES, TR_BYTES, pk, Lay::PK); // tr

    CleanseMemory(&w, sizeof(w));
    CleanseMemory(seed, sizeof(seed));
    CleanseMemory(expanded, sizeof(expanded));
    return 0;
}

/** Working storage of one signature; it holds the expanded secret key, so it lives on the heap
 *  (it is too large for comfortable stacks) and is wiped before release. */
template <class P>
struct SignWork {
    Poly A[P::K][P::L];
    Poly s1hat[P::L], s2hat[P::K], t0hat[P::K];
    Poly y[P::L], yhat[P::L], w[P::K], w0[P::K], z[P::L];
    Poly c, tmp, ct0;
    uint8_t w1packed[P::K * Layout<P>::POLY_W1];
    uint8_t mu[MU_BYTES], rhopp[RHOPP_BYTES], ctilde[P::CTILDE];
    uint8_t hint[P::OMEGA + P::K];
};

template <class P>
int Signature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* sk)
{
    using Lay = Layout<P>;
    if (ctxlen > MLDSA_MAX_CONTEXT_BYTES) return -1;
    SignWork<P>* wk = new (std::nothrow) SignWork<P>;
    if (wk == nullptr) return -1;
    const PolyKernels& kern = ActiveKernels();
    const uint8_t* rho = sk;
    const uint8_t* key = sk + SEED_BYTES;
    const uint8_t* tr = sk + 2 * SEED_BYTES;

    for (int i = 0; i < P::L; ++i) {
        UnpackEta(wk->s1hat[i], sk + Lay::SK_S1 + i * Lay::POLY_ETA);
        kern.ntt(wk->s1hat[i]);
    }
    for (int i = 0; i < P::K; ++i) {
        UnpackEta(wk->s2hat[i], sk + Lay::SK_S2 + i * Lay::POLY_ETA);
        kern.ntt(wk->s2hat[i]);
        UnpackPoly<T0_BITS>(sk + Lay::SK_T0 + i * Lay::POLY_T0,
                            [&](int n, uint32_t v) { wk->t0hat[i].c[n] = (1 << (D - 1)) - int32_t(v); });
        kern.ntt(wk->t0hat[i]);
    }
    MessageRepresentative(wk->mu, tr, ctx, ctxlen, m, mlen);
    {
        uint8_t seedbuf[SEED_BYTES + 32 + MU_BYTES]; // K || rnd || mu
        std::memcpy(seedbuf, key, SEED_BYTES);
        // The status is deliberately ignored: without a seed rnd is all zero (deterministic signing).
        MlDsaRandomBytes(seedbuf + SEED_BYTES, 32);
        std::memcpy(seedbuf + SEED_BYTES + 32, wk->mu, MU_BYTES);
        Shake256(wk->rhopp, RHOPP_BYTES, seedbuf, sizeof(seedbuf));
        CleanseMemory(seedbuf, sizeof(seedbuf));
    }
    for (int i = 0; i < P::K; ++i)
        for (int j = 0; j < P::L; ++j) SampleUniform(wk->A[i][j], rho, i, j);

    for (uint16_t kappa = 0;; ++kappa) {
        for (int i = 0; i < P::L; ++i) {
            SampleMask<P>(wk->y[i], wk->rhopp, uint16_t(P::L * kappa + i));
            wk->yhat[i] = wk->y[i];
            kern.ntt(wk->yhat[i]);
        }
        for (int i = 0; i < P::K; ++i) {
            Poly& wi = wk->w[i];
            std::memset(wi.c, 0, sizeof(wi.c));
            for (int j = 0; j < P::L; ++j) kern.pointwise_acc(wi, wk->A[i][j], wk->yhat[j]);
            kern.invntt_tomont(wi);
            Poly w1;
            for (int n = 0; n < N; ++n) {
                wi.c[n] = Freeze(wi.c[n]);
                w1.c[n] = int32_t(Decompose<P>(wi.c[n], wk->w0[i].c[n]));
            }
            PackPoly<P::W1_BITS>(wk->w1packed + i * Lay::POLY_W1, [&](int n) { return w1.c[n]; });
        }
        CommitmentHash<P>(wk->ctilde, wk->mu, wk->w1packed);
        SampleInBall<P>(wk->c, wk->ctilde);
        kern.ntt(wk->c);

        bool reject = false;
        for (int i = 0; i < P::L && !reject; ++i) {
            kern.pointwise(wk->tmp, wk->c, wk->s1hat[i]);
            kern.invntt_tomont(wk->tmp);
            for (int n = 0; n < N; ++n) wk->z[i].c[n] = Reduce32(wk->y[i].c[n] + wk->tmp.c[n]);
            reject = ExceedsBound(wk->z[i], P::GAMMA1 - Lay::BETA);
        }
        if (reject) continue;

        size_t hints = 0;
        for (int i = 0; i < P::K && !reject; ++i) {
            // cs2 and ct0 are small exact values once reduced; r0 = w0 - cs2.
            Poly& cs2 = wk->tmp;
            kern.pointwise(cs2, wk->c, wk->s2hat[i]);
            kern.invntt_tomont(cs2);
            Poly r0;
            for (int n = 0; n < N; ++n) {
                cs2.c[n] = Reduce32(cs2.c[n]);
                r0.c[n] = wk->w0[i].c[n] - cs2.c[n];
            }
            if (ExceedsBound(r0, P::GAMMA2 - Lay::BETA)) {
                reject = true;
                break;
            }
            kern.pointwise(wk->ct0, wk->c, wk->t0hat[i]);
            kern.invntt_tomont(wk->ct0);
            for (int n = 0; n < N; ++n) wk->ct0.c[n] = Reduce32(wk->ct0.c[n]);
            if (ExceedsBound(wk->ct0, P::GAMMA2)) {
                reject = true;
                break;
            }
            // h = MakeHint(-ct0, w - cs2 + ct0): set where adding ct0 changes the high part.
            for (int n = 0; n < N; ++n) {
                const int32_t v = Freeze(wk->w[i].c[n] - cs2.c[n]);
                const int32_t r = Freeze(v + wk->ct0.c[n]);
                if (HighBits<P>(r) != HighBits<P>(v)) {
                    if (hints == size_t(P::OMEGA)) {
                        reject = true;
                        break;
                    }
                    wk->hint[hints++] = uint8_t(n);
                }
            }
            wk->hint[P::OMEGA + i] = uint8_t(hints);
        }
        if (reject) continue;

        std::memcpy(sig, wk->ctilde, P::CTILDE);
        for (int i = 0; i < P::L; ++i)
            PackPoly<P::Z_BITS>(sig + Lay::SIG_Z + i * Lay::POLY_Z, [&](int n) { return P::GAMMA1 - wk->z[i].c[n]; });
        std::memset(wk->hint + hints, 0, P::OMEGA - hints);
        std::memcpy(sig + Lay::SIG_H, wk->hint, P::OMEGA + P::K);
        *siglen = Lay::SIG;
        break;
    }
    CleanseMemory(wk, sizeof(*wk));
    delete wk;
    return 0;
}

template <class P>
int Verify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    using Lay = Layout<P>;
    if (ctxlen > MLDSA_MAX_CONTEXT_BYTES || siglen != Lay::SIG) return -1;

    // Strict hint decoding (FIPS 204 HintBitUnpack): running totals never decrease and never pass
    // omega, indices strictly increase within a polynomial, unused index bytes are zero. Any other
    // encoding of the same hint would be a second valid signature, so all of them are refused.
    const uint8_t* h = sig + Lay::SIG_H;
    bool hint[P::K][N] = {};
    size_t idx = 0;
    for (int i = 0; i < P::K; ++i) {
        const size_t limit = h[P::OMEGA + i];
        if (limit < idx || limit > size_t(P::OMEGA)) return -1;
        for (size_t j = idx; j < limit; ++j) {
            if (j > idx && h[j - 1] >= h[j]) return -1;
            hint[i][h[j]] = true;
        }
        idx = limit;
    }
    for (size_t j = idx; j < size_t(P::OMEGA); ++j)
        if (h[j] != 0) return -1;

    const PolyKernels& kern = ActiveKernels();
    Poly zhat[P::L];
    for (int i = 0; i < P::L; ++i) {
        UnpackPoly<P::Z_BITS>(sig + Lay::SIG_Z + i * Lay::POLY_Z, [&](int n, uint32_t v) { zhat[i].c[n] = P::GAMMA1 - int32_t(v); });
        if (ExceedsBound(zhat[i], P::GAMMA1 - Lay::BETA)) return -1;
        kern.ntt(zhat[i]);
    }

    uint8_t tr[TR_BYTES], mu[MU_BYTES];
    Shake256(tr, TR_BYTES, pk, Lay::PK);
    MessageRepresentative(mu, tr, ctx, ctxlen, m, mlen);

    Poly c;
    SampleInBall<P>(c, sig);
    kern.ntt(c);

    // w' = A z - c t1 2^d, one row at a time, straight into the packed w1'.
    uint8_t w1packed[P::K * Lay::POLY_W1];
    Poly acc, a;
    for (int i = 0; i < P::K; ++i) {
        std::memset(acc.c, 0, sizeof(acc.c));
        for (int j = 0; j < P::L; ++j) {
            SampleUniform(a, pk, i, j);
            kern.pointwise_acc(acc, a, zhat[j]);
        }
        UnpackPoly<T1_BITS>(pk + SEED_BYTES + i * Lay::POLY_T1, [&](int n, uint32_t v) { a.c[n] = int32_t(v << D); });
        kern.ntt(a);
        kern.pointwise(a, c, a);
        for (int n = 0; n < N; ++n) acc.c[n] -= a.c[n];
        kern.invntt_tomont(acc);
        PackPoly<P::W1_BITS>(w1packed + i * Lay::POLY_W1, [&](int n) { return UseHint<P>(Freeze(acc.c[n]), hint[i][n]); });
    }
    uint8_t ctilde[P::CTILDE];
    CommitmentHash<P>(ctilde, mu, w1packed);
    return std::memcmp(ctilde, sig, P::CTILDE) == 0 ? 0 : -1;
}

template <class P>
int SignAttached(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* sk)
{
    if (ctxlen > MLDSA_MAX_CONTEXT_BYTES) return -1;
    constexpr size_t SIG = Layout<P>::SIG;
    if (mlen) std::memmove(sm + SIG, m, mlen);
    size_t siglen;
    const int ret = Signature<P>(sm, &siglen, sm + SIG, mlen, ctx, ctxlen, sk);
    if (ret == 0) *smlen = SIG + mlen;
    return ret;
}

template <class P>
int Open(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    constexpr size_t SIG = Layout<P>::SIG;
    if (smlen >= SIG && Verify<P>(sm, SIG, sm + SIG, smlen - SIG, ctx, ctxlen, pk) == 0) {
        *mlen = smlen - SIG;
        if (*mlen) std::memmove(m, sm + SIG, *mlen);
        return 0;
    }
    *mlen = 0;
    if (smlen) std::memset(m, 0, smlen);
    return -1;
}

} // namespace
} // namespace mldsa

using mldsa::Params44;
using mldsa::Params87;

int MlDsa44CoreKeyPair(uint8_t* pk, uint8_t* sk) { return mldsa::KeyPair<Params44>(pk, sk); }
int MlDsa87CoreKeyPair(uint8_t* pk, uint8_t* sk) { return mldsa::KeyPair<Params87>(pk, sk); }

int MlDsa44CoreSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* sk)
{
    return mldsa::Signature<Params44>(sig, siglen, m, mlen, ctx, ctxlen, sk);
}
int MlDsa87CoreSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* sk)
{
    return mldsa::Signature<Params87>(sig, siglen, m, mlen, ctx, ctxlen, sk);
}
int MlDsa44CoreSign(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* sk)
{
    return mldsa::SignAttached<Params44>(sm, smlen, m, mlen, ctx, ctxlen, sk);
}
int MlDsa87CoreSign(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* sk)
{
    return mldsa::SignAttached<Params87>(sm, smlen, m, mlen, ctx, ctxlen, sk);
}
int MlDsa44CoreVerify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    return mldsa::Verify<Params44>(sig, siglen, m, mlen, ctx, ctxlen, pk);
}
int MlDsa87CoreVerify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    return mldsa::Verify<Params87>(sig, siglen, m, mlen, ctx, ctxlen, pk);
}
int MlDsa44CoreOpen(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    return mldsa::Open<Params44>(m, mlen, sm, smlen, ctx, ctxlen, pk);
}
int MlDsa87CoreOpen(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    return mldsa::Open<Params87>(m, mlen, sm, smlen, ctx, ctxlen, pk);
}

int MlDsa44CoreSignatureNoContext(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk) { return MlDsa44CoreSignature(sig, siglen, m, mlen, nullptr, 0, sk); }
int MlDsa44CoreSignNoContext(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk) { return MlDsa44CoreSign(sm, smlen, m, mlen, nullptr, 0, sk); }
int MlDsa44CoreVerifyNoContext(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk) { return MlDsa44CoreVerify(sig, siglen, m, mlen, nullptr, 0, pk); }
int MlDsa44CoreOpenNoContext(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk) { return MlDsa44CoreOpen(m, mlen, sm, smlen, nullptr, 0, pk); }
int MlDsa87CoreSignatureNoContext(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk) { return MlDsa87CoreSignature(sig, siglen, m, mlen, nullptr, 0, sk); }
int MlDsa87CoreSignNoContext(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk) { return MlDsa87CoreSign(sm, smlen, m, mlen, nullptr, 0, sk); }
int MlDsa87CoreVerifyNoContext(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk) { return MlDsa87CoreVerify(sig, siglen, m, mlen, nullptr, 0, pk); }
int MlDsa87CoreOpenNoContext(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk) { return MlDsa87CoreOpen(m, mlen, sm, smlen, nullptr, 0, pk); }
