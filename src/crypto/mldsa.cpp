#include <crypto/mldsa.h>

#include <crypto/cleanse.h>
#include <crypto/fips202.h>
#include <crypto/mldsa_poly.h>
#include <crypto/mldsa_random.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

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

/** Starts r on one input. */
void StartRider(Shake256Rider& r, const uint8_t* in, size_t len)
{
    const uint8_t* const pieces[1] = {in};
    const size_t lengths[1] = {len};
    Shake256RiderInit(&r, pieces, lengths, 1);
}

/** The single hashes that ride along with a matrix expansion (Shake256Rider): a source is called
 *  before each four-way permutation and returns the rider whose next permutation runs beside it, or
 *  null. This one has none. */
struct NoRiders {
    Shake256Rider* operator()() const { return nullptr; }
};

/** ExpandA entries (FIPS 204 RejNTTPoly) number first to first + 3 of the row-major k x l matrix:
 *  entry (i, j) by rejection sampling of 23-bit values below q from SHAKE128(rho || j || i), four
 *  streams at a time, each permutation taking along one of the riders' (see NoRiders). The results
 *  are already in the NTT domain. */
template <class P, class Riders = NoRiders>
void SampleUniformX4(Poly* const a[4], const uint8_t* rho, int first, Riders&& riders = Riders{})
{
    uint8_t seeds[4][SEED_BYTES + 2];
    for (int q = 0; q < 4; ++q) {
        std::memcpy(seeds[q], rho, SEED_BYTES);
        seeds[q][SEED_BYTES] = uint8_t((first + q) % P::L);
        seeds[q][SEED_BYTES + 1] = uint8_t((first + q) / P::L);
    }
    const uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
    Shake128x4Ctx ctx;
    Shake128x4Absorb(&ctx, in, sizeof(seeds[0]));
    // Five blocks give 280 candidates, almost always enough for 256 accepted ones. They are squeezed
    // one at a time, so that a rider that finishes is followed by the next at once.
    uint8_t buf[4][5 * SHAKE128_RATE];
    for (size_t b = 0; b < 5; ++b) {
        uint8_t* const block[4] = {buf[0] + b * SHAKE128_RATE, buf[1] + b * SHAKE128_RATE, buf[2] + b * SHAKE128_RATE, buf[3] + b * SHAKE128_RATE};
        Shake128x4SqueezeBlocksBeside(block, 1, &ctx, riders());
    }
    uint8_t* const out[4] = {buf[0], buf[1], buf[2], buf[3]};
    int n[4];
    const PolyKernels& kern = ActiveKernels();
    for (int q = 0; q < 4; ++q) n[q] = kern.rej_uniform(*a[q], 0, buf[q], sizeof(buf[q]));
    while (n[0] < N || n[1] < N || n[2] < N || n[3] < N) {
        Shake128x4SqueezeBlocksBeside(out, 1, &ctx, riders());
        for (int q = 0; q < 4; ++q) n[q] = kern.rej_uniform(*a[q], n[q], buf[q], SHAKE128_RATE);
    }
    Shake128x4Release(&ctx);
}

/** Fills lanes (1 to 4) polynomials out[q] from SHAKE256(seed || nonce0 + q), seed being 64 bytes,
 *  four streams at a time: squeeze(out, bufs, blocks, ctx) receives each stream's next blocks.
 *  Unused lanes hash the first lane's input into scratch and are dropped. */
struct Shake256Lanes {
    uint8_t seeds[4][64 + 2];
    const uint8_t* in[4];
    Shake256x4Ctx ctx;

    Shake256Lanes(const uint8_t* seed, uint16_t nonce0, int lanes)
    {
        for (int q = 0; q < 4; ++q) {
            const uint16_t nonce = uint16_t(nonce0 + (q < lanes ? q : 0));
            std::memcpy(seeds[q], seed, 64);
            seeds[q][64] = uint8_t(nonce);
            seeds[q][65] = uint8_t(nonce >> 8);
            in[q] = seeds[q];
        }
        Shake256x4Absorb(&ctx, in, sizeof(seeds[0]));
    }
    ~Shake256Lanes()
    {
        Shake256x4Release(&ctx);
        CleanseMemory(seeds, sizeof(seeds));
    }
    Shake256Lanes(const Shake256Lanes&) = delete;
    Shake256Lanes& operator=(const Shake256Lanes&) = delete;
};

/** ExpandS entries (FIPS 204 RejBoundedPoly for eta = 2) out[q] from SHAKE256(rho' || nonce0 + q),
 *  for q below lanes (1 to 4). */
void SampleEtaX4(Poly* const out[4], int lanes, const uint8_t* rhoprime, uint16_t nonce0)
{
    Shake256Lanes st(rhoprime, nonce0, lanes);
    Poly scratch[4];
    Poly* dest[4];
    for (int q = 0; q < 4; ++q) dest[q] = q < lanes ? out[q] : &scratch[q];
    uint8_t buf[4][SHAKE256_RATE];
    uint8_t* const bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
    int n[4] = {0, 0, 0, 0};
    const PolyKernels& kern = ActiveKernels();
    while (n[0] < N || n[1] < N || n[2] < N || n[3] < N) {
        Shake256x4SqueezeBlocks(bufs, 1, &st.ctx);
        for (int q = 0; q < 4; ++q) n[q] = kern.rej_eta2(*dest[q], n[q], buf[q], SHAKE256_RATE);
    }
    CleanseMemory(buf, sizeof(buf));
    CleanseMemory(scratch, sizeof(scratch));
}

/** The parameter set's z / mask decoding (gamma1 minus the Z_BITS-bit values) and w1Encode. */
template <class P>
void UnpackGamma1(const PolyKernels& kern, Poly& r, const uint8_t* in)
{
    static_assert(P::Z_BITS == 18 || P::Z_BITS == 20);
    (P::Z_BITS == 18 ? kern.unpack_gamma1_17 : kern.unpack_gamma1_19)(r, in);
}

template <class P>
void PackW1(const PolyKernels& kern, uint8_t* out, const Poly& w1)
{
    static_assert(P::W1_BITS == 6 || P::W1_BITS == 4);
    (P::W1_BITS == 6 ? kern.pack_w1_88 : kern.pack_w1_32)(out, w1);
}

/** ExpandMask entries out[q] = gamma1 - (Z_BITS-bit values of SHAKE256(rho'' || nonce0 + q)), for q
 *  below lanes (1 to 4). */
template <class P>
void SampleMaskX4(Poly* const out[4], int lanes, const uint8_t* rhopp, uint16_t nonce0)
{
    static_assert(RHOPP_BYTES == 64);
    Shake256Lanes st(rhopp, nonce0, lanes);
    uint8_t buf[4][5 * SHAKE256_RATE];
    static_assert(sizeof(buf[0]) >= Layout<P>::POLY_Z);
    uint8_t* const bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
    Shake256x4SqueezeBlocks(bufs, 5, &st.ctx);
    const PolyKernels& kern = ActiveKernels();
    for (int q = 0; q < lanes; ++q) UnpackGamma1<P>(kern, *out[q], buf[q]);
    CleanseMemory(buf, sizeof(buf));
}

/** Hands every row of the matrix A (FIPS 204 ExpandA) to use(i, row), row i holding the l entries
 *  of that row, sampling four entries at a time with the riders' permutations beside; the rows are
 *  not kept. */
template <class P, class F, class Riders = NoRiders>
void ForEachMatrixRow(const uint8_t* rho, F&& use, Riders&& riders = Riders{})
{
    static_assert(P::K * P::L % 4 == 0 && P::L >= 3);
    // A batch of four entries spans at most two rows, so two row buffers suffice.
    Poly rows[2][P::L];
    for (int t = 0; t < P::K * P::L; t += 4) {
        Poly* const a[4] = {&rows[(t / P::L) % 2][t % P::L], &rows[((t + 1) / P::L) % 2][(t + 1) % P::L],
                            &rows[((t + 2) / P::L) % 2][(t + 2) % P::L], &rows[((t + 3) / P::L) % 2][(t + 3) % P::L]};
        SampleUniformX4<P>(a, rho, t, riders);
        for (int q = 0; q < 4; ++q)
            if ((t + q) % P::L == P::L - 1) use((t + q) / P::L, rows[((t + q) / P::L) % 2]);
    }
}

/** The whole matrix A (FIPS 204 ExpandA), k x l entries row by row, with the riders' permutations
 *  beside its own. */
template <class P, class Riders = NoRiders>
void ExpandA(Poly (&A)[P::K][P::L], const uint8_t* rho, Riders&& riders = Riders{})
{
    static_assert(P::K * P::L % 4 == 0);
    for (int t = 0; t < P::K * P::L; t += 4) {
        Poly* const a[4] = {&A[t / P::L][t % P::L], &A[(t + 1) / P::L][(t + 1) % P::L],
                            &A[(t + 2) / P::L][(t + 2) % P::L], &A[(t + 3) / P::L][(t + 3) % P::L]};
        SampleUniformX4<P>(a, rho, t, riders);
    }
}

/** SampleInBall: tau coefficients of +-1, the rest 0, from the SHAKE256 stream of r, a rider started
 *  on the whole of c~ (finished here if it is not done yet, and released). */
template <class P>
void SampleInBall(Poly& c, Shake256Rider& r)
{
    uint8_t buf[SHAKE256_RATE];
    Shake256RiderFinish(buf, sizeof(buf), &r);
    Shake256Ctx& ctx = r.m_ctx;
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

template <class P>
void SampleInBall(Poly& c, const uint8_t* ctilde)
{
    Shake256Rider r;
    StartRider(r, ctilde, P::CTILDE);
    SampleInBall<P>(c, r);
}

/** mu = SHAKE256(tr || 0x00 || ctxlen || ctx || M, 64), the pure-signature message representative,
 *  as a rider; Finish writes it. The inputs must outlive the object. */
class MessageRepresentative
{
public:
    MessageRepresentative(const uint8_t* tr, const uint8_t* ctx, size_t ctxlen, const uint8_t* m, size_t mlen)
        : m_prefix{0, uint8_t(ctxlen)}
    {
        const uint8_t* const pieces[4] = {tr, m_prefix, ctx, m};
        const size_t lengths[4] = {TR_BYTES, 2, ctxlen, mlen};
        Shake256RiderInit(&m_rider, pieces, lengths, 4);
    }
    ~MessageRepresentative() { Shake256Release(&m_rider.m_ctx); }
    MessageRepresentative(const MessageRepresentative&) = delete;
    MessageRepresentative& operator=(const MessageRepresentative&) = delete;

    /** The rider while it has permutations to run, else null. */
    Shake256Rider* Pending() { return Shake256RiderDue(&m_rider) ? &m_rider : nullptr; }
    void Finish(uint8_t* mu) { Shake256RiderFinish(mu, MU_BYTES, &m_rider); }

private:
    uint8_t m_prefix[2];
    Shake256Rider m_rider;
};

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
        Poly s1[P::L], s1hat[P::L], s2[P::K], t[P::K], t1, t0;
    } w;
    const PolyKernels& kern = ActiveKernels();
    // ExpandS: s1 takes nonces 0 to l - 1, s2 the next k, four at a time.
    Poly* s[P::L + P::K];
    for (int i = 0; i < P::L; ++i) s[i] = &w.s1[i];
    for (int i = 0; i < P::K; ++i) s[P::L + i] = &w.s2[i];
    for (int i = 0; i < P::L + P::K; i += 4) SampleEtaX4(s + i, std::min(4, P::L + P::K - i), rhoprime, uint16_t(i));
    for (int i = 0; i < P::L; ++i) {
        w.s1hat[i] = w.s1[i];
        kern.ntt(w.s1hat[i]);
    }

    std::memcpy(pk, rho, SEED_BYTES);
    std::memcpy(sk, rho, SEED_BYTES);
    std::memcpy(sk + SEED_BYTES, key, SEED_BYTES);
    for (int i = 0; i < P::L; ++i) kern.pack_eta2(sk + Lay::SK_S1 + i * Lay::POLY_ETA, w.s1[i]);
    for (int i = 0; i < P::K; ++i) kern.pack_eta2(sk + Lay::SK_S2 + i * Lay::POLY_ETA, w.s2[i]);

    // t = A s1 + s2 row by row (each row of A is used once, so the matrix is not stored), and
    // tr = H(pk) absorbing the public key as its rows are written, beside the rest of the matrix.
    Shake256Rider tr;
    const uint8_t* const pk_start[1] = {pk};
    const size_t pk_written[1] = {SEED_BYTES};
    Shake256RiderInit(&tr, pk_start, pk_written, 1, true);
    const auto row_to_key = [&](int i, const Poly (&row)[P::L]) {
        kern.dot(w.t[i], row, w.s1hat, P::L);
        kern.invntt_tomont(w.t[i]);
        for (int n = 0; n < N; ++n) w.t[i].c[n] += w.s2[i].c[n];
        kern.power2round(w.t1, w.t0, w.t[i]);
        kern.pack_t1(pk + SEED_BYTES + i * Lay::POLY_T1, w.t1);
        kern.pack_t0(sk + Lay::SK_T0 + i * Lay::POLY_T0, w.t0);
        Shake256RiderGrow(&tr, Lay::POLY_T1, i == P::K - 1);
    };
    ForEachMatrixRow<P>(rho, row_to_key, [&]() -> Shake256Rider* { return Shake256RiderDue(&tr) ? &tr : nullptr; });
    Shake256RiderFinish(sk + 2 * SEED_BYTES, TR_BYTES, &tr);

    CleanseMemory(&w, sizeof(w));
    CleanseMemory(seed, sizeof(seed));
    CleanseMemory(expanded, sizeof(expanded));
    return 0;
}

/** Working storage of one signature. The secret part holds the expanded secret key, so it is
 *  wiped after every signature; the matrix A is public (it follows from the public key). It is too
 *  large for comfortable stacks, so each signing thread keeps one heap block and reuses it. */
template <class P>
struct SignSecrets {
    SmallPoly s1[P::L], s2[P::K]; // multiplied by the sparse challenge directly
    Poly t0hat[P::K];
    Poly y[P::L], yhat[P::L], w[P::K], w0[P::K], z[P::L];
    Poly c, tmp, ct0;
    SparseChallenge sparse_c;
    uint8_t w1packed[P::K * Layout<P>::POLY_W1];
    uint8_t mu[MU_BYTES], rhopp[RHOPP_BYTES], ctilde[P::CTILDE];
    uint8_t hint[P::OMEGA + P::K];
};

template <class P>
struct SignWork : SignSecrets<P> {
    Poly A[P::K][P::L];
    uint8_t a_rho[SEED_BYTES]; // the seed A was expanded from, valid when a_valid
    bool a_valid = false;
};

/** This thread's signing buffer, allocated at its first signature; null when that fails. A
 *  signature never starts another on the same thread, so one buffer per thread suffices. */
template <class P>
SignWork<P>* ThreadSignWork()
{
    thread_local std::unique_ptr<SignWork<P>> work;
    if (!work) work.reset(new (std::nothrow) SignWork<P>);
    return work.get();
}

template <class P>
int Signature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen, const uint8_t* sk)
{
    using Lay = Layout<P>;
    if (ctxlen > MLDSA_MAX_CONTEXT_BYTES) return -1;
    SignWork<P>* wk = ThreadSignWork<P>();
    if (wk == nullptr) return -1;
    const PolyKernels& kern = ActiveKernels();
    const uint8_t* rho = sk;
    const uint8_t* key = sk + SEED_BYTES;
    const uint8_t* tr = sk + 2 * SEED_BYTES;

    // A key from key generation has every s coefficient in [-2, 2]; a 3-bit field of 5 to 7 decodes
    // to -3 .. -5, beyond the byte range the vector sparse product relies on. Such a key signs
    // through the exact portable product instead, so every kernel set gives the same signature.
    bool small_s = true;
    for (int i = 0; i < P::L; ++i) {
        kern.unpack_eta2(wk->tmp, sk + Lay::SK_S1 + i * Lay::POLY_ETA);
        small_s &= !kern.exceeds_bound(wk->tmp, P::ETA + 1);
        ToSmallPoly(wk->s1[i], wk->tmp);
    }
    for (int i = 0; i < P::K; ++i) {
        kern.unpack_eta2(wk->tmp, sk + Lay::SK_S2 + i * Lay::POLY_ETA);
        small_s &= !kern.exceeds_bound(wk->tmp, P::ETA + 1);
        ToSmallPoly(wk->s2[i], wk->tmp);
        kern.unpack_t0(wk->t0hat[i], sk + Lay::SK_T0 + i * Lay::POLY_T0);
        kern.ntt(wk->t0hat[i]);
    }
    // mu, then rho'' = SHAKE256(K || rnd || mu, 64): single hashes that ride along with the matrix
    // expansion when there is one.
    MessageRepresentative mu(tr, ctx, ctxlen, m, mlen);
    uint8_t rnd[32];
    // The status is deliberately ignored: without a seed rnd is all zero (deterministic signing).
    MlDsaRandomBytes(rnd, sizeof(rnd));
    Shake256Rider rhopp;
    bool rhopp_started = false;
    const auto start_rhopp = [&] {
        if (rhopp_started) return;
        mu.Finish(wk->mu);
        const uint8_t* const pieces[3] = {key, rnd, wk->mu};
        const size_t lengths[3] = {SEED_BYTES, sizeof(rnd), MU_BYTES};
        Shake256RiderInit(&rhopp, pieces, lengths, 3);
        rhopp_started = true;
    };
    const auto riders = [&]() -> Shake256Rider* {
        if (Shake256Rider* r = mu.Pending()) return r;
        start_rhopp();
        return Shake256RiderDue(&rhopp) ? &rhopp : nullptr;
    };
    // A depends on rho alone: a thread signing with one key again (the inputs of one transaction)
    // keeps the matrix.
    if (!wk->a_valid || std::memcmp(wk->a_rho, rho, SEED_BYTES) != 0) {
        wk->a_valid = false;
        ExpandA<P>(wk->A, rho, riders);
        std::memcpy(wk->a_rho, rho, SEED_BYTES);
        wk->a_valid = true;
    }
    start_rhopp();
    Shake256RiderFinish(wk->rhopp, RHOPP_BYTES, &rhopp);
    Shake256Release(&rhopp.m_ctx);
    CleanseMemory(rnd, sizeof(rnd));

    const auto sparse_product = small_s ? kern.sparse_product : PortableKernels().sparse_product;
    for (uint16_t kappa = 0;; ++kappa) {
        Poly* y[P::L];
        for (int i = 0; i < P::L; ++i) y[i] = &wk->y[i];
        for (int i = 0; i < P::L; i += 4) SampleMaskX4<P>(y + i, std::min(4, P::L - i), wk->rhopp, uint16_t(P::L * kappa + i));
        for (int i = 0; i < P::L; ++i) {
            wk->yhat[i] = wk->y[i];
            kern.ntt(wk->yhat[i]);
        }
        for (int i = 0; i < P::K; ++i) {
            Poly& wi = wk->w[i];
            kern.dot(wi, wk->A[i], wk->yhat, P::L);
            kern.invntt_tomont(wi);
            Poly w1;
            (P::GAMMA2 == (Q - 1) / 88 ? kern.decompose_88 : kern.decompose_32)(w1, wk->w0[i], wi);
            PackW1<P>(kern, wk->w1packed + i * Lay::POLY_W1, w1);
        }
        CommitmentHash<P>(wk->ctilde, wk->mu, wk->w1packed);
        SampleInBall<P>(wk->c, wk->ctilde);
        // c s1 and c s2 are exact small products of the sparse challenge; only c t0 goes through
        // the transforms, so c is transformed once the other checks have passed.
        static_assert(P::TAU * P::ETA < 128);
        ToSparseChallenge(wk->sparse_c, wk->c);

        // The low-part check comes before the z check: it rejects a round more often with either
        // parameter set, so fewer products are formed on average, and whether a round is accepted
        // does not depend on the order. Once checked, w0[i] is not needed and holds cs2[i] for the
        // hint.
        bool reject = false;
        for (int i = 0; i < P::K && !reject; ++i) {
            // r0 = w0 - cs2 goes to tmp.
            Poly& r0 = wk->tmp;
            sparse_product(r0, wk->sparse_c, wk->s2[i]);
            for (int n = 0; n < N; ++n) {
                const int32_t cs2 = r0.c[n];
                r0.c[n] = wk->w0[i].c[n] - cs2;
                wk->w0[i].c[n] = cs2;
            }
            reject = kern.exceeds_bound(r0, P::GAMMA2 - Lay::BETA);
        }
        if (reject) continue;

        for (int i = 0; i < P::L && !reject; ++i) {
            sparse_product(wk->tmp, wk->sparse_c, wk->s1[i]);
            for (int n = 0; n < N; ++n) wk->z[i].c[n] = wk->y[i].c[n] + wk->tmp.c[n];
            reject = kern.exceeds_bound(wk->z[i], P::GAMMA1 - Lay::BETA);
        }
        if (reject) continue;

        kern.ntt(wk->c);
        size_t hints = 0;
        for (int i = 0; i < P::K && !reject; ++i) {
            const Poly& cs2 = wk->w0[i];
            kern.pointwise(wk->ct0, wk->c, wk->t0hat[i]);
            kern.invntt_tomont(wk->ct0);
            for (int n = 0; n < N; ++n) wk->ct0.c[n] = Reduce32(wk->ct0.c[n]);
            if (kern.exceeds_bound(wk->ct0, P::GAMMA2)) {
                reject = true;
                break;
            }
            // h = MakeHint(-ct0, w - cs2 + ct0): set where adding ct0 changes the high part.
            uint32_t bits[N / 32];
            (P::GAMMA2 == (Q - 1) / 88 ? kern.make_hint_88 : kern.make_hint_32)(bits, wk->w[i], cs2, wk->ct0);
            for (int word = 0; word < N / 32 && !reject; ++word) {
                for (uint32_t b = bits[word]; b != 0; b &= b - 1) {
                    if (hints == size_t(P::OMEGA)) {
                        reject = true;
                        break;
                    }
                    wk->hint[hints++] = uint8_t(32 * word + std::countr_zero(b));
                }
            }
            wk->hint[P::OMEGA + i] = uint8_t(hints);
        }
        if (reject) continue;

        std::memcpy(sig, wk->ctilde, P::CTILDE);
        for (int i = 0; i < P::L; ++i) (P::Z_BITS == 18 ? kern.pack_gamma1_17 : kern.pack_gamma1_19)(sig + Lay::SIG_Z + i * Lay::POLY_Z, wk->z[i]);
        std::memset(wk->hint + hints, 0, P::OMEGA - hints);
        std::memcpy(sig + Lay::SIG_H, wk->hint, P::OMEGA + P::K);
        *siglen = Lay::SIG;
        break;
    }
    CleanseMemory(static_cast<SignSecrets<P>*>(wk), sizeof(SignSecrets<P>));
    return 0;
}

/** What verification derives from the public key alone: tr = SHAKE256(pk, 64) and t1 2^d in the NTT
 *  domain. */
template <class P>
struct PublicKeyExpansion {
    uint8_t tr[TR_BYTES];
    Poly t1hat[P::K];
};

/** NTT(t1 2^d) of the expansion. */
template <class P>
void TransformT1(PublicKeyExpansion<P>& e, const uint8_t* pk, const PolyKernels& kern)
{
    using Lay = Layout<P>;
    for (int i = 0; i < P::K; ++i) {
        kern.unpack_t1_shifted(e.t1hat[i], pk + SEED_BYTES + i * Lay::POLY_T1);
        kern.ntt(e.t1hat[i]);
    }
}

template <class P>
void ExpandPublicKey(PublicKeyExpansion<P>& e, const uint8_t* pk, const PolyKernels& kern)
{
    Shake256(e.tr, TR_BYTES, pk, Layout<P>::PK);
    TransformT1<P>(e, pk, kern);
}

/** Each verifying thread keeps the expansion of the last key it checked, and that key's matrix A: a
 *  transaction's inputs and repeated checks of one key hash, transform and sample it once. All of it
 *  is public, so keeping it needs no wiping. */
template <class P>
struct CachedPublicKey : PublicKeyExpansion<P> {
    uint8_t pk[Layout<P>::PK];
    Poly A[P::K][P::L];
    bool valid = false;
};

/** This thread's cache holding pk's expansion, valid until the thread's next call; null when the
 *  cache cannot be allocated (verification then expands the key itself). A new key's tr rides along
 *  with its matrix expansion, and after it the riders of after_tr(tr) (see NoRiders), which may
 *  need tr. */
template <class P, class AfterTr>
const CachedPublicKey<P>* CachedExpansion(const uint8_t* pk, const PolyKernels& kern, AfterTr&& after_tr)
{
    using Lay = Layout<P>;
    thread_local std::unique_ptr<CachedPublicKey<P>> cache;
    if (!cache) cache.reset(new (std::nothrow) CachedPublicKey<P>);
    if (!cache) return nullptr;
    if (!cache->valid || std::memcmp(cache->pk, pk, Lay::PK) != 0) {
        cache->valid = false;
        Shake256Rider tr;
        StartRider(tr, pk, Lay::PK);
        bool tr_known = false;
        ExpandA<P>(cache->A, pk, [&]() -> Shake256Rider* {
            if (Shake256RiderDue(&tr)) return &tr;
            if (!tr_known) {
                Shake256RiderFinish(cache->tr, TR_BYTES, &tr);
                tr_known = true;
            }
            return after_tr(cache->tr);
        });
        if (!tr_known) Shake256RiderFinish(cache->tr, TR_BYTES, &tr);
        TransformT1<P>(*cache, pk, kern);
        std::memcpy(cache->pk, pk, Lay::PK);
        cache->valid = true;
    }
    return cache.get();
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
    uint8_t hint[P::K][N] = {};
    size_t idx = 0;
    for (int i = 0; i < P::K; ++i) {
        const size_t limit = h[P::OMEGA + i];
        if (limit < idx || limit > size_t(P::OMEGA)) return -1;
        for (size_t j = idx; j < limit; ++j) {
            if (j > idx && h[j - 1] >= h[j]) return -1;
            hint[i][h[j]] = 1;
        }
        idx = limit;
    }
    for (size_t j = idx; j < size_t(P::OMEGA); ++j)
        if (h[j] != 0) return -1;

    const PolyKernels& kern = ActiveKernels();
    Poly zhat[P::L];
    for (int i = 0; i < P::L; ++i) {
        UnpackGamma1<P>(kern, zhat[i], sig + Lay::SIG_Z + i * Lay::POLY_Z);
        if (kern.exceeds_bound(zhat[i], P::GAMMA1 - Lay::BETA)) return -1;
        kern.ntt(zhat[i]);
    }

    // c's stream and mu ride along with a new key's matrix expansion (after tr, which mu needs).
    Shake256Rider ball;
    StartRider(ball, sig, P::CTILDE);
    std::optional<MessageRepresentative> mu_hash;
    const auto riders = [&](const uint8_t* tr) -> Shake256Rider* {
        if (Shake256RiderDue(&ball)) return &ball;
        if (!mu_hash) mu_hash.emplace(tr, ctx, ctxlen, m, mlen);
        return mu_hash->Pending();
    };
    const CachedPublicKey<P>* cached = CachedExpansion<P>(pk, kern, riders);
    PublicKeyExpansion<P> own;
    if (!cached) ExpandPublicKey<P>(own, pk, kern);
    const PublicKeyExpansion<P>& epk = cached ? static_cast<const PublicKeyExpansion<P>&>(*cached) : own;
    if (!mu_hash) mu_hash.emplace(epk.tr, ctx, ctxlen, m, mlen);
    uint8_t mu[MU_BYTES];
    mu_hash->Finish(mu);

    Poly c;
    SampleInBall<P>(c, ball);
    kern.ntt(c);

    // w' = A z - c t1 2^d, row by row, straight into the packed w1'.
    uint8_t w1packed[P::K * Lay::POLY_W1];
    const auto row_to_w1 = [&](int i, const Poly (&row)[P::L]) {
        Poly acc, ct1;
        kern.dot(acc, row, zhat, P::L);
        kern.pointwise(ct1, c, epk.t1hat[i]);
        for (int n = 0; n < N; ++n) acc.c[n] -= ct1.c[n];
        kern.invntt_tomont(acc);
        static_assert(P::GAMMA2 == (Q - 1) / 88 || P::GAMMA2 == (Q - 1) / 32);
        (P::GAMMA2 == (Q - 1) / 88 ? kern.use_hint_88 : kern.use_hint_32)(ct1, acc, hint[i]);
        PackW1<P>(kern, w1packed + i * Lay::POLY_W1, ct1);
    };
    if (cached) {
        for (int i = 0; i < P::K; ++i) row_to_w1(i, cached->A[i]);
    } else {
        ForEachMatrixRow<P>(pk, row_to_w1);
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
