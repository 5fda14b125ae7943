#include <crypto/mldsa.h>
#include <crypto/mldsa_poly.h>
#include <crypto/mldsa_random.h>
#include <crypto/sha3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace mldsa;

namespace {

using ByteVector = std::vector<uint8_t>;

/** One parameter set's entry points, so every test runs on both. */
struct ParamSet {
    const char* name;
    size_t pk_bytes, sk_bytes, sig_bytes;
    int k, omega, ctilde; // rows, hint capacity, commitment-hash bytes
    int (*keypair)(uint8_t*, uint8_t*);
    int (*signature)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*sign)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*open)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*signature_noctx)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*);
    int (*verify_noctx)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
};

const ParamSet SETS[] = {
    {"ML-DSA-44", 1312, 2560, 2420, 4, 80, 32, MlDsa44CoreKeyPair, MlDsa44CoreSignature, MlDsa44CoreVerify,
     MlDsa44CoreSign, MlDsa44CoreOpen, MlDsa44CoreSignatureNoContext, MlDsa44CoreVerifyNoContext},
    {"ML-DSA-87", 2592, 4896, 4627, 8, 75, 64, MlDsa87CoreKeyPair, MlDsa87CoreSignature, MlDsa87CoreVerify,
     MlDsa87CoreSign, MlDsa87CoreOpen, MlDsa87CoreSignatureNoContext, MlDsa87CoreVerifyNoContext},
};

struct KeyPair {
    ByteVector pk, sk;
};

KeyPair Generate(const ParamSet& p, uint8_t seed_byte)
{
    KeyPair kp{ByteVector(p.pk_bytes), ByteVector(p.sk_bytes)};
    const ByteVector seed(32, seed_byte);
    MlDsaSetSeed(seed.data(), seed.size());
    const int ret = p.keypair(kp.pk.data(), kp.sk.data());
    MlDsaSetSeed(nullptr, 0);
    EXPECT_EQ(ret, 0);
    return kp;
}

ByteVector Sign(const ParamSet& p, const KeyPair& kp, const ByteVector& msg, const std::string& ctx)
{
    ByteVector sig(p.sig_bytes);
    size_t len = 0;
    EXPECT_EQ(p.signature(sig.data(), &len, msg.data(), msg.size(), reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size(), kp.sk.data()), 0);
    EXPECT_EQ(len, p.sig_bytes);
    return sig;
}

int Verify(const ParamSet& p, const KeyPair& kp, const ByteVector& sig, const ByteVector& msg, const std::string& ctx)
{
    return p.verify(sig.data(), sig.size(), msg.data(), msg.size(), reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size(), kp.pk.data());
}

Poly RandomPoly(std::mt19937& rng, int32_t bound)
{
    Poly p;
    std::uniform_int_distribution<int32_t> dist(-bound + 1, bound - 1);
    for (int32_t& c : p.c) c = dist(rng);
    return p;
}

int64_t ModQ(int64_t a) { return ((a % Q) + Q) % Q; }

/** The negacyclic product in Z_q[X]/(X^256 + 1), computed the slow way. */
Poly Schoolbook(const Poly& a, const Poly& b)
{
    int64_t r[N] = {};
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const int64_t prod = int64_t{a.c[i]} * b.c[j] % Q;
            if (i + j < N) r[i + j] += prod; else r[i + j - N] -= prod;
        }
    }
    Poly out;
    for (int i = 0; i < N; ++i) out.c[i] = int32_t(ModQ(r[i]));
    return out;
}

Poly Canonical(const Poly& a)
{
    Poly out;
    for (int i = 0; i < N; ++i) out.c[i] = int32_t(ModQ(a.c[i]));
    return out;
}

bool PolyEqual(const Poly& a, const Poly& b) { return std::memcmp(a.c, b.c, sizeof(a.c)) == 0; }

} // namespace

TEST(MlDsaArithmetic, ConstantsMatchTheStandard)
{
    EXPECT_EQ(uint32_t(Q) * QINV, 1u);                             // q^-1 mod 2^32
    EXPECT_EQ((int64_t{INV_NTT_F} * 256) % Q, ModQ(int64_t{1} << 32) * ModQ(int64_t{1} << 32) % Q); // 2^64 / 256
    EXPECT_EQ(ZETAS_MONT[0], 0);
    // The first Montgomery-form zetas, and their plain values zeta^brv8(k) as FIPS 204 lists them.
    EXPECT_EQ(ZETAS_MONT[1], 25847);
    EXPECT_EQ(ZETAS_MONT[2], -2608894);
    EXPECT_EQ(ZETAS_MONT[3], -518909);
    EXPECT_EQ(ZETAS_MONT[4], 237124);
    const int64_t r_inv = 8265825; // 2^-32 mod q
    ASSERT_EQ(ModQ(int64_t{1} << 32) * r_inv % Q, 1);
    const int64_t plain[] = {4808194, 3765607, 3761513, 5178923, 5496691, 5234739};
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(ModQ(ZETAS_MONT[k]) * r_inv % Q, plain[k - 1]) << k;
    // zeta = 1753 is a primitive 512th root of unity: zeta^256 = -1.
    int64_t z = 1;
    for (int i = 0; i < 256; ++i) z = z * 1753 % Q;
    EXPECT_EQ(z, Q - 1);
}

TEST(MlDsaArithmetic, NttProductEqualsSchoolbookProductForEveryKernelSet)
{
    std::mt19937 rng(20240813);
    std::vector<const PolyKernels*> kernels{&PortableKernels()};
    if (Avx2Kernels()) kernels.push_back(Avx2Kernels());
    for (int round = 0; round < 3; ++round) {
        const Poly a = RandomPoly(rng, Q), b = RandomPoly(rng, round == 0 ? 3 : Q);
        const Poly want = Schoolbook(a, b);
        for (const PolyKernels* k : kernels) {
            SCOPED_TRACE(k->name);
            Poly ah = a, bh = b, prod;
            k->ntt(ah);
            k->ntt(bh);
            k->pointwise(prod, ah, bh);
            k->invntt_tomont(prod);
            EXPECT_TRUE(PolyEqual(Canonical(prod), want));
            // A row product of the same pair twice doubles it.
            const Poly as[2] = {ah, ah}, bs[2] = {bh, bh};
            Poly acc;
            k->dot(acc, as, bs, 2);
            k->invntt_tomont(acc);
            Poly twice;
            for (int i = 0; i < N; ++i) twice.c[i] = int32_t(ModQ(2 * int64_t{want.c[i]}));
            EXPECT_TRUE(PolyEqual(Canonical(acc), twice));
            // Round trip: the inverse transform returns the input times 2^32.
            Poly rt = a;
            k->ntt(rt);
            k->invntt_tomont(rt);
            for (int i = 0; i < N; ++i) ASSERT_EQ(ModQ(rt.c[i]), ModQ(a.c[i]) * ModQ(int64_t{1} << 32) % Q) << i;
        }
    }
}

// The inverse transform reduces its sums at one level only: inputs at the edge of its range (just
// under 9q in size, every sign pattern the rows of a product sum can give) must come out below q
// and congruent to the transform of their canonical values.
TEST(MlDsaArithmetic, InverseTransformHandlesItsWholeInputRange)
{
    std::vector<const PolyKernels*> kernels{&PortableKernels()};
    if (Avx2Kernels()) kernels.push_back(Avx2Kernels());
    std::mt19937 rng(41);
    for (int round = 0; round < 8; ++round) {
        Poly a;
        for (int i = 0; i < N; ++i) {
            const int32_t edge = 9 * Q - 1 - int32_t(rng() % 16);
            a.c[i] = round == 0 ? edge : round == 1 ? -edge : (rng() % 2 ? edge : -edge);
        }
        Poly canon;
        for (int i = 0; i < N; ++i) canon.c[i] = int32_t(ModQ(a.c[i]));
        for (const PolyKernels* k : kernels) {
            SCOPED_TRACE(k->name);
            Poly x = a, y = canon;
            k->invntt_tomont(x);
            k->invntt_tomont(y);
            for (int i = 0; i < N; ++i) ASSERT_LT(std::abs(x.c[i]), Q) << i;
            EXPECT_TRUE(PolyEqual(Canonical(x), Canonical(y)));
        }
    }
}

TEST(MlDsaArithmetic, Avx2AndPortableKernelsAgreeBitForBit)
{
    const PolyKernels* avx2 = Avx2Kernels();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const PolyKernels& port = PortableKernels();
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const Poly a = RandomPoly(rng, Q), b = RandomPoly(rng, 9 * Q);
        Poly x = a, y = a;
        port.ntt(x);
        avx2->ntt(y);
        ASSERT_TRUE(PolyEqual(x, y));
        Poly c = b, d = b;
        for (int i = 0; i < N; ++i) c.c[i] = d.c[i] = b.c[i] / 2;
        port.invntt_tomont(c);
        avx2->invntt_tomont(d);
        ASSERT_TRUE(PolyEqual(c, d));
        Poly p1, p2;
        port.pointwise(p1, x, b);
        avx2->pointwise(p2, x, b);
        ASSERT_TRUE(PolyEqual(p1, p2));
    }
}

// Row products sum up to eight exact products before their one reduction: random rows of every
// length, and rows at the edge of the range (every product near 9 q^2, all of one sign or mixed),
// must give the same bits on both kernel sets and the right value mod q.
TEST(MlDsaArithmetic, RowProductKernelsAgreeUpToTheirRangeEdge)
{
    std::vector<const PolyKernels*> kernels{&PortableKernels()};
    if (Avx2Kernels()) kernels.push_back(Avx2Kernels());
    std::mt19937 rng(99);
    for (int round = 0; round < 12; ++round) {
        const int len = round < 8 ? 1 + round : 8;
        Poly a[8], b[8];
        for (int j = 0; j < len; ++j) {
            if (round < 8) {
                a[j] = RandomPoly(rng, Q);
                b[j] = RandomPoly(rng, 9 * Q);
            } else {
                for (int i = 0; i < N; ++i) {
                    const bool neg = round == 9 || (round > 9 && rng() % 2);
                    a[j].c[i] = Q - 1 - int32_t(rng() % 4);
                    b[j].c[i] = (9 * Q - 1 - int32_t(rng() % 4)) * (neg ? -1 : 1);
                }
            }
        }
        Poly want;
        for (int i = 0; i < N; ++i) {
            int64_t sum = 0;
            for (int j = 0; j < len; ++j) sum = ModQ(sum + ModQ(int64_t{a[j].c[i]} * b[j].c[i]));
            want.c[i] = int32_t(sum * 8265825 % Q); // times 2^-32
        }
        Poly first;
        for (const PolyKernels* k : kernels) {
            SCOPED_TRACE(k->name);
            Poly r;
            k->dot(r, a, b, len);
            for (int i = 0; i < N; ++i) ASSERT_LT(std::abs(r.c[i]), Q) << i;
            EXPECT_TRUE(PolyEqual(Canonical(r), want));
            if (k == kernels[0]) first = r;
            EXPECT_TRUE(PolyEqual(r, first));
        }
    }
}

// Signing multiplies s1 and s2 by the sparse challenge bytewise: the products must be the exact
// ring products, also at the byte range's edge (63 terms of one sign on coefficients of 2).
TEST(MlDsaArithmetic, SparseChallengeProductsAreExactOnEveryKernelSet)
{
    std::vector<const PolyKernels*> kernels{&PortableKernels()};
    if (Avx2Kernels()) kernels.push_back(Avx2Kernels());
    std::mt19937 rng(5);
    const int weights[] = {1, 39, 60, 63, 63, 63};
    for (size_t round = 0; round < std::size(weights); ++round) {
        const bool edge = round >= 4;
        Poly c{}, s;
        for (int placed = 0; placed < weights[round];) {
            const int i = edge && round == 4 ? placed : int(rng() % N); // round 4: positions 0 to 62
            if (c.c[i] != 0) continue;
            c.c[i] = edge ? 1 : (rng() % 2 ? 1 : -1);
            ++placed;
        }
        for (int i = 0; i < N; ++i) s.c[i] = edge ? (round == 4 ? 2 : -2) : int32_t(rng() % 5) - 2;
        // The exact negacyclic product.
        Poly want;
        for (int n = 0; n < N; ++n) {
            int32_t sum = 0;
            for (int p = 0; p < N; ++p) {
                if (c.c[p] == 0) continue;
                sum += n >= p ? c.c[p] * s.c[n - p] : -c.c[p] * s.c[n - p + N];
            }
            want.c[n] = sum;
        }
        SparseChallenge sc;
        ToSparseChallenge(sc, c);
        ASSERT_EQ(sc.count, weights[round]);
        SmallPoly small;
        ToSmallPoly(small, s);
        for (const PolyKernels* k : kernels) {
            SCOPED_TRACE(k->name);
            Poly r;
            k->sparse_product(r, sc, small);
            EXPECT_TRUE(PolyEqual(r, want));
        }
        if (round == 4) {
            EXPECT_EQ(*std::max_element(std::begin(want.c), std::end(want.c)), 126); // the fixture reaches the edge
        }
    }
}

TEST(MlDsaArithmetic, RejectionSamplingKernelsAgree)
{
    const PolyKernels* avx2 = Avx2Kernels();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const PolyKernels& port = PortableKernels();
    std::mt19937 rng(11);
    std::vector<uint8_t> buf(5 * 168);
    for (int round = 0; round < 200; ++round) {
        // Bytes near q's top make rejections frequent; a start count near N and odd lengths test the ends.
        for (auto& b : buf) b = uint8_t(rng());
        for (size_t i = 2; i < buf.size(); i += 3)
            if (rng() % 3 == 0) buf[i] = uint8_t(0x7f | (rng() & 0x80));
        const int start = round % 4 == 0 ? N - int(rng() % 9) : int(rng() % N);
        const size_t len = round % 2 ? buf.size() : rng() % buf.size();
        Poly x, y;
        for (int i = 0; i < N; ++i) x.c[i] = y.c[i] = -1;
        const int nx = port.rej_uniform(x, start, buf.data(), len);
        const int ny = avx2->rej_uniform(y, start, buf.data(), len);
        ASSERT_EQ(nx, ny) << "round " << round;
        for (int i = 0; i < nx; ++i) ASSERT_EQ(x.c[i], y.c[i]) << "round " << round << " coefficient " << i;
    }
}

// Every value of [0, q), with both hint values, through both gamma2 choices; negative representatives
// of the same classes on the way.
TEST(MlDsaArithmetic, UseHintKernelsAgreeOnEveryValue)
{
    const PolyKernels* avx2 = Avx2Kernels();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const PolyKernels& port = PortableKernels();
    uint8_t hint[N];
    Poly a, r_port, r_avx2;
    for (int32_t base = 0; base < Q; base += N) {
        for (int i = 0; i < N; ++i) {
            const int32_t v = std::min(base + i, Q - 1);
            a.c[i] = (i % 3 == 0 && v > 0) ? v - Q : v; // another representative, in (-q, 0)
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < N; ++i) hint[i] = uint8_t(((i * 7 + base / N) & 1) ^ pass);
            port.use_hint_88(r_port, a, hint);
            avx2->use_hint_88(r_avx2, a, hint);
            ASSERT_TRUE(PolyEqual(r_port, r_avx2)) << "gamma2 (q-1)/88 from " << base;
            port.use_hint_32(r_port, a, hint);
            avx2->use_hint_32(r_avx2, a, hint);
            ASSERT_TRUE(PolyEqual(r_port, r_avx2)) << "gamma2 (q-1)/32 from " << base;
        }
    }
}

// Signing's Decompose and MakeHint: random inputs in the ranges signing produces, plus values at the
// class edges (multiples of 2 gamma2 plus or minus one, the wrap at q - 1) where the high part changes.
TEST(MlDsaArithmetic, DecomposeAndMakeHintKernelsAgree)
{
    const PolyKernels* avx2 = Avx2Kernels();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const PolyKernels& port = PortableKernels();
    std::mt19937 rng(29);
    for (int round = 0; round < 400; ++round) {
        const int32_t g2 = round % 2 ? (Q - 1) / 88 : (Q - 1) / 32;
        const auto decompose = [&](const PolyKernels& k) { return round % 2 ? k.decompose_88 : k.decompose_32; };
        const auto make_hint = [&](const PolyKernels& k) { return round % 2 ? k.make_hint_88 : k.make_hint_32; };
        Poly w, cs2, ct0;
        for (int i = 0; i < N; ++i) {
            const int32_t edge = int32_t(rng() % ((Q - 1) / (2 * g2) + 1)) * 2 * g2 + int32_t(rng() % 5) - 2;
            const int32_t v = round % 4 < 2 ? int32_t(rng() % Q) : std::clamp(edge, 0, Q - 1);
            w.c[i] = v;
            cs2.c[i] = int32_t(rng() % 157) - 78;
            ct0.c[i] = round % 3 ? int32_t(rng() % (2 * g2 + 1)) - g2 : int32_t(rng() % 9) - 4;
        }
        Poly wp = w, wa = w, w1p, w1a, w0p, w0a;
        // Inputs of the transform's range, negative representatives included.
        for (int i = 0; i < N; i += 3) wp.c[i] = wa.c[i] = w.c[i] - (rng() % 2 ? Q : 0);
        decompose(port)(w1p, w0p, wp);
        decompose(*avx2)(w1a, w0a, wa);
        ASSERT_TRUE(PolyEqual(wp, wa)) << "round " << round;
        ASSERT_TRUE(PolyEqual(w1p, w1a)) << "round " << round;
        ASSERT_TRUE(PolyEqual(w0p, w0a)) << "round " << round;
        uint32_t bp[N / 32], ba[N / 32];
        make_hint(port)(bp, w, cs2, ct0);
        make_hint(*avx2)(ba, w, cs2, ct0);
        ASSERT_EQ(std::memcmp(bp, ba, sizeof(bp)), 0) << "round " << round;
    }
}

// The w1 packers and the z / mask, s and t0 unpackers on random values. Each encoding fills its own
// heap block exactly, so a vector load past its end (the last group must read from a copy) shows
// under the sanitizers.
TEST(MlDsaArithmetic, PackingKernelsAgree)
{
    const PolyKernels* avx2 = Avx2Kernels();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const PolyKernels& port = PortableKernels();
    std::mt19937 rng(31);
    for (int round = 0; round < 200; ++round) {
        Poly w1;
        for (int i = 0; i < N; ++i) w1.c[i] = int32_t(rng() % (round % 2 ? 44 : 64));
        uint8_t p6[2][192], p4[2][128];
        port.pack_w1_88(p6[0], w1);
        avx2->pack_w1_88(p6[1], w1);
        ASSERT_EQ(std::memcmp(p6[0], p6[1], sizeof(p6[0])), 0) << "round " << round;
        for (int i = 0; i < N; ++i) w1.c[i] &= 15;
        port.pack_w1_32(p4[0], w1);
        avx2->pack_w1_32(p4[1], w1);
        ASSERT_EQ(std::memcmp(p4[0], p4[1], sizeof(p4[0])), 0) << "round " << round;

        // The encoding sits at the end of a heap block of exactly its size, so a read past it is caught.
        std::vector<uint8_t> z18(576), z20(640);
        for (auto& b : z18) b = uint8_t(rng());
        for (auto& b : z20) b = uint8_t(rng());
        if (round == 0) std::fill(z18.begin(), z18.end(), 0xff);
        Poly rp, ra;
        port.unpack_gamma1_17(rp, z18.data());
        avx2->unpack_gamma1_17(ra, z18.data());
        ASSERT_TRUE(PolyEqual(rp, ra)) << "round " << round;
        port.unpack_gamma1_19(rp, z20.data());
        avx2->unpack_gamma1_19(ra, z20.data());
        ASSERT_TRUE(PolyEqual(rp, ra)) << "round " << round;
        std::vector<uint8_t> eta(96), t0(416);
        for (auto& b : eta) b = uint8_t(rng());
        for (auto& b : t0) b = uint8_t(rng());
        port.unpack_eta2(rp, eta.data());
        avx2->unpack_eta2(ra, eta.data());
        ASSERT_TRUE(PolyEqual(rp, ra)) << "round " << round;
        port.unpack_t0(rp, t0.data());
        avx2->unpack_t0(ra, t0.data());
        ASSERT_TRUE(PolyEqual(rp, ra)) << "round " << round;
    }
}

namespace {

/** Every kernel set this processor has, portable first. */
std::vector<const PolyKernels*> MlDsaKernelSets()
{
    std::vector<const PolyKernels*> kernels{&PortableKernels()};
    if (Avx2Kernels()) kernels.push_back(Avx2Kernels());
    return kernels;
}

} // namespace

// The key encodings: each packer must invert its unpacker on every kernel set, the sets must agree
// byte for byte, and each encoding is written into a heap block of exactly its size, so a vector
// store past its end shows under the sanitizers. Round 0 takes the extreme values.
TEST(MlDsaArithmetic, KeyEncodingKernelsRoundTripAndAgree)
{
    std::mt19937 rng(37);
    for (int round = 0; round < 100; ++round) {
        Poly s, t0, t1;
        for (int i = 0; i < N; ++i) {
            s.c[i] = round == 0 ? (i % 2 ? 2 : -2) : int32_t(rng() % 5) - 2;
            t0.c[i] = round == 0 ? (i % 2 ? 1 << 12 : -(1 << 12) + 1) : int32_t(rng() % 8192) - 4095;
            t1.c[i] = round == 0 ? 1023 : int32_t(rng() % 1024);
        }
        std::vector<ByteVector> eta, t0enc, t1enc;
        for (const PolyKernels* k : MlDsaKernelSets()) {
            SCOPED_TRACE(k->name);
            eta.emplace_back(96);
            t0enc.emplace_back(416);
            t1enc.emplace_back(320);
            k->pack_eta2(eta.back().data(), s);
            k->pack_t0(t0enc.back().data(), t0);
            k->pack_t1(t1enc.back().data(), t1);
            Poly back;
            k->unpack_eta2(back, eta.back().data());
            ASSERT_TRUE(PolyEqual(back, s)) << "round " << round;
            k->unpack_t0(back, t0enc.back().data());
            ASSERT_TRUE(PolyEqual(back, t0)) << "round " << round;
            k->unpack_t1_shifted(back, t1enc.back().data());
            for (int i = 0; i < N; ++i) ASSERT_EQ(back.c[i], t1.c[i] << 13) << "round " << round << " coefficient " << i;
        }
        for (size_t k = 1; k < eta.size(); ++k) {
            ASSERT_EQ(eta[k], eta[0]) << "round " << round;
            ASSERT_EQ(t0enc[k], t0enc[0]) << "round " << round;
            ASSERT_EQ(t1enc[k], t1enc[0]) << "round " << round;
        }
    }
}

// The signature's z for both gamma1 values: packing inverts unpacking on every kernel set and the sets
// agree, on random values and on the ends of the range (z = gamma1 and z = 1 - gamma1), each encoding
// in a heap block of exactly its size.
TEST(MlDsaArithmetic, SignatureZEncodingKernelsRoundTripAndAgree)
{
    std::mt19937 rng(47);
    for (const int bits : {18, 20}) {
        SCOPED_TRACE(bits);
        const int32_t gamma1 = int32_t{1} << (bits - 1);
        for (int round = 0; round < 100; ++round) {
            Poly z;
            for (int i = 0; i < N; ++i) z.c[i] = round == 0 ? (i % 2 ? gamma1 : 1 - gamma1) : int32_t(rng() % (2 * gamma1)) - gamma1 + 1;
            std::vector<ByteVector> enc;
            for (const PolyKernels* k : MlDsaKernelSets()) {
                SCOPED_TRACE(k->name);
                enc.emplace_back(size_t(32 * bits));
                (bits == 18 ? k->pack_gamma1_17 : k->pack_gamma1_19)(enc.back().data(), z);
                Poly back;
                (bits == 18 ? k->unpack_gamma1_17 : k->unpack_gamma1_19)(back, enc.back().data());
                ASSERT_TRUE(PolyEqual(back, z)) << "round " << round;
            }
            for (size_t k = 1; k < enc.size(); ++k) ASSERT_EQ(enc[k], enc[0]) << "round " << round;
        }
    }
}

// Power2Round: t1 2^13 + t0 is the canonical representative and t0 lies in (-2^12, 2^12], on
// random values of key generation's range (negative representatives included) and on the values
// next to the rounding edges k 2^13 + 2^12.
TEST(MlDsaArithmetic, Power2RoundKernelsSplitAtTheRoundingEdge)
{
    std::mt19937 rng(41);
    for (int round = 0; round < 200; ++round) {
        Poly a;
        for (int i = 0; i < N; ++i) {
            const int32_t edge = int32_t(rng() % 1023) * 8192 + 4096 + int32_t(rng() % 3) - 1;
            a.c[i] = round % 2 ? int32_t(rng() % (2 * Q + 3)) - Q - 1 : edge;
        }
        std::vector<Poly> t1s;
        for (const PolyKernels* k : MlDsaKernelSets()) {
            SCOPED_TRACE(k->name);
            Poly t1, t0;
            k->power2round(t1, t0, a);
            for (int i = 0; i < N; ++i) {
                ASSERT_EQ(int64_t{t1.c[i]} * 8192 + t0.c[i], ModQ(a.c[i])) << "round " << round << " coefficient " << i;
                ASSERT_GT(t0.c[i], -4096);
                ASSERT_LE(t0.c[i], 4096);
            }
            t1s.push_back(t1);
        }
        for (size_t k = 1; k < t1s.size(); ++k) ASSERT_TRUE(PolyEqual(t1s[k], t1s[0]));
    }
}

// ExpandS's acceptance step: buffers rich in 0xf nibbles (rejected), start counts near N so the
// vector loop hands over to the scalar one mid-buffer, and lengths that are not multiples of 8.
TEST(MlDsaArithmetic, EtaRejectionSamplingKernelsAgree)
{
    const PolyKernels* avx2 = Avx2Kernels();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const PolyKernels& port = PortableKernels();
    std::mt19937 rng(43);
    for (int round = 0; round < 300; ++round) {
        ByteVector buf(136);
        for (auto& b : buf) {
            b = uint8_t(rng());
            if (rng() % 4 == 0) b |= 0x0f;
            if (rng() % 4 == 0) b |= 0xf0;
        }
        const int start = round % 3 == 0 ? N - int(rng() % 20) : int(rng() % N);
        const size_t len = round % 2 ? buf.size() : rng() % buf.size();
        Poly x, y;
        for (int i = 0; i < N; ++i) x.c[i] = y.c[i] = 99;
        const int nx = port.rej_eta2(x, start, buf.data(), len);
        const int ny = avx2->rej_eta2(y, start, buf.data(), len);
        ASSERT_EQ(nx, ny) << "round " << round;
        ASSERT_LE(nx, N);
        for (int i = start; i < nx; ++i) {
            ASSERT_EQ(x.c[i], y.c[i]) << "round " << round << " coefficient " << i;
            ASSERT_TRUE(x.c[i] >= -2 && x.c[i] <= 2);
        }
    }
}

// The infinity-norm check at its edge: one coefficient at +-(bound - 1) passes, at +-bound fails,
// wherever it sits, with the bounds signing and verification use.
TEST(MlDsaArithmetic, NormCheckKernelsRejectExactlyAtTheBound)
{
    struct Case {
        int32_t value;
        int32_t bound;
        bool exceeds;
    };
    const int32_t z44 = (1 << 17) - 78, r87 = (Q - 1) / 32 - 120;
    const Case cases[] = {
        {z44 - 1, z44, false}, {-(z44 - 1), z44, false}, {z44, z44, true}, {-z44, z44, true},
        {r87 - 1, r87, false}, {-r87, r87, true}, {Q, (Q - 1) / 88, true}, {-Q, (Q - 1) / 88, true}, {1, 2, false}, {-2, 2, true},
    };
    for (const PolyKernels* k : MlDsaKernelSets()) {
        SCOPED_TRACE(k->name);
        for (const Case& c : cases) {
            for (const int pos : {0, 7, 8, 131, N - 1}) {
                Poly a;
                for (int i = 0; i < N; ++i) a.c[i] = int32_t(i % 3) - 1; // small values elsewhere
                a.c[pos] = c.value;
                EXPECT_EQ(k->exceeds_bound(a, c.bound), c.exceeds) << c.value << " against " << c.bound << " at " << pos;
            }
        }
    }
}

TEST(MlDsaCore, KeyGenerationFailsWithoutSeedMaterial)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        ByteVector pk(p.pk_bytes, 0xaa), sk(p.sk_bytes, 0xaa);
        MlDsaSetSeed(nullptr, 0);
        EXPECT_EQ(p.keypair(pk.data(), sk.data()), -1);
        const ByteVector seed(31, 7);
        MlDsaSetSeed(seed.data(), seed.size());
        EXPECT_EQ(p.keypair(pk.data(), sk.data()), -1);
        EXPECT_EQ(MlDsaSeedRemaining(), 31u);
        MlDsaSetSeed(nullptr, 0);
        // Nothing was written: no key pair of an all-zero seed leaks out.
        EXPECT_EQ(pk, ByteVector(p.pk_bytes, 0xaa));
        EXPECT_EQ(sk, ByteVector(p.sk_bytes, 0xaa));
    }
}

TEST(MlDsaCore, KeyGenerationIsAFunctionOfTheSeed)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair a = Generate(p, 1), b = Generate(p, 1), c = Generate(p, 2);
        EXPECT_EQ(a.pk, b.pk);
        EXPECT_EQ(a.sk, b.sk);
        EXPECT_NE(a.pk, c.pk);
        // The public key starts with rho, which the secret key repeats; then K and tr follow.
        EXPECT_TRUE(std::equal(a.pk.begin(), a.pk.begin() + 32, a.sk.begin()));
        // A 64-byte seed: key generation takes the first 32 bytes only.
        ByteVector seed(64, 1);
        seed[40] = 9;
        ByteVector pk(p.pk_bytes), sk(p.sk_bytes);
        MlDsaSetSeed(seed.data(), seed.size());
        EXPECT_EQ(p.keypair(pk.data(), sk.data()), 0);
        EXPECT_EQ(MlDsaSeedRemaining(), 32u);
        MlDsaSetSeed(nullptr, 0);
        EXPECT_EQ(pk, a.pk);
    }
}

TEST(MlDsaCore, SeedOnAnotherThreadDoesNotReachKeyGeneration)
{
    const ParamSet& p = SETS[0];
    const ByteVector seed(32, 5);
    MlDsaSetSeed(seed.data(), seed.size());
    int other = 0;
    std::thread t([&] {
        ByteVector pk(p.pk_bytes), sk(p.sk_bytes);
        other = p.keypair(pk.data(), sk.data());
    });
    t.join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(MlDsaSeedRemaining(), 32u);
    MlDsaSetSeed(nullptr, 0);
}

TEST(MlDsaCore, SignVerifyRoundTripsWithContexts)
{
    const std::string max_ctx(255, 'c');
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair kp = Generate(p, 3);
        for (const std::string& ctx : {std::string(), std::string("Orrindel"), max_ctx}) {
            for (const ByteVector& msg : {ByteVector{}, ByteVector(32, 0x11), ByteVector(1000, 0x22)}) {
                const ByteVector sig = Sign(p, kp, msg, ctx);
                EXPECT_EQ(Verify(p, kp, sig, msg, ctx), 0);
                // Deterministic signing: no seed installed, so rnd is zero every time.
                EXPECT_EQ(Sign(p, kp, msg, ctx), sig);
            }
        }
        const ByteVector msg(32, 0x33);
        const ByteVector sig = Sign(p, kp, msg, "Orrindel");
        EXPECT_EQ(Verify(p, kp, sig, msg, ""), -1);
        EXPECT_EQ(Verify(p, kp, sig, msg, "orrindel"), -1);
        EXPECT_EQ(Verify(p, kp, sig, msg, std::string("Orrindel\0", 9)), -1);
        // The empty-context forms are the context forms with no context.
        ByteVector sig0(p.sig_bytes);
        size_t len = 0;
        ASSERT_EQ(p.signature_noctx(sig0.data(), &len, msg.data(), msg.size(), kp.sk.data()), 0);
        EXPECT_EQ(sig0, Sign(p, kp, msg, ""));
        EXPECT_EQ(p.verify_noctx(sig0.data(), sig0.size(), msg.data(), msg.size(), kp.pk.data()), 0);
        EXPECT_EQ(p.verify_noctx(sig.data(), sig.size(), msg.data(), msg.size(), kp.pk.data()), -1);
        // Another key does not verify.
        EXPECT_EQ(Verify(p, Generate(p, 4), sig, msg, "Orrindel"), -1);
    }
}

TEST(MlDsaCore, ContextOf256BytesIsRefused)
{
    const std::string ctx(256, 'c');
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair kp = Generate(p, 3);
        const ByteVector msg(32, 1);
        ByteVector sig(p.sig_bytes, 0x5a);
        size_t len = 77;
        EXPECT_EQ(p.signature(sig.data(), &len, msg.data(), msg.size(), reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size(), kp.sk.data()), -1);
        EXPECT_EQ(sig, ByteVector(p.sig_bytes, 0x5a));
        EXPECT_EQ(len, 77u);
        // A signature valid for the 255-byte prefix still fails with the 256-byte context.
        const ByteVector good = Sign(p, kp, msg, ctx.substr(0, 255));
        EXPECT_EQ(Verify(p, kp, good, msg, ctx), -1);
    }
}

TEST(MlDsaCore, RejectsWrongLengthsAndFlippedBits)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair kp = Generate(p, 6);
        const ByteVector msg(32, 0x44);
        const ByteVector sig = Sign(p, kp, msg, "Orrindel");
        ByteVector longer = sig;
        longer.push_back(0);
        EXPECT_EQ(Verify(p, kp, longer, msg, "Orrindel"), -1);
        EXPECT_EQ(Verify(p, kp, ByteVector(sig.begin(), sig.end() - 1), msg, "Orrindel"), -1);
        EXPECT_EQ(p.verify(sig.data(), 0, msg.data(), msg.size(), nullptr, 0, kp.pk.data()), -1);
        // Bits of c~, of z (first and last byte of the z area), of the message and of the key.
        const size_t z_first = size_t(p.ctilde), z_last = p.sig_bytes - size_t(p.omega + p.k) - 1;
        for (size_t pos : {size_t{0}, size_t(p.ctilde - 1), z_first, z_first + 100, z_last}) {
            for (int bit : {0, 7}) {
                ByteVector bad = sig;
                bad[pos] ^= uint8_t(1 << bit);
                EXPECT_EQ(Verify(p, kp, bad, msg, "Orrindel"), -1) << pos << " " << bit;
            }
        }
        ByteVector bad_msg = msg;
        bad_msg[31] ^= 1;
        EXPECT_EQ(Verify(p, kp, sig, bad_msg, "Orrindel"), -1);
        EXPECT_EQ(Verify(p, kp, sig, msg, "Orrindem"), -1);
        KeyPair bad_key = kp;
        bad_key.pk[40] ^= 1;
        EXPECT_EQ(Verify(p, bad_key, sig, msg, "Orrindel"), -1);
    }
}

// Verification remembers the last public key's hash per thread: alternating keys, and a key that
// differs from the remembered one only in its last byte (so only t1 changes), must each be hashed
// afresh.
TEST(MlDsaCore, VerifyAlternatingKeysUsesEachKeysHash)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair a = Generate(p, 8), b = Generate(p, 9);
        const ByteVector msg(32, 0x45);
        const ByteVector sig_a = Sign(p, a, msg, ""), sig_b = Sign(p, b, msg, "");
        KeyPair last_byte = a, other_rho = a; // t1 differs; only the matrix seed differs
        last_byte.pk.back() ^= 0x80;
        other_rho.pk[0] ^= 1;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(Verify(p, other_rho, sig_a, msg, ""), -1);
            EXPECT_EQ(Verify(p, a, sig_a, msg, ""), 0);
            EXPECT_EQ(Verify(p, a, sig_a, msg, ""), 0);
            EXPECT_EQ(Verify(p, b, sig_a, msg, ""), -1);
            EXPECT_EQ(Verify(p, b, sig_b, msg, ""), 0);
            EXPECT_EQ(Verify(p, a, sig_b, msg, ""), -1);
            EXPECT_EQ(Verify(p, last_byte, sig_a, msg, ""), -1);
            EXPECT_EQ(Verify(p, a, sig_a, msg, ""), 0);
        }
    }
}

TEST(MlDsaCore, RejectsMalformedHintEncodings)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair kp = Generate(p, 8);
        const size_t h = p.sig_bytes - size_t(p.omega + p.k); // start of the hint area
        const size_t omega = size_t(p.omega);
        // Find a signature whose hint has two indices in one polynomial and room left over.
        ByteVector msg(32, 0), sig;
        int poly = -1;
        size_t first = 0;
        for (uint8_t m = 0; poly < 0; ++m) {
            ASSERT_LT(m, 50);
            msg[0] = m;
            sig = Sign(p, kp, msg, "Orrindel");
            size_t prev = 0;
            for (int i = 0; i < p.k && poly < 0; ++i) {
                const size_t total = sig[h + omega + size_t(i)];
                if (total - prev >= 2 && sig[h + omega + size_t(p.k) - 1] < omega) {
                    poly = i;
                    first = prev;
                }
                prev = total;
            }
        }
        ASSERT_EQ(Verify(p, kp, sig, msg, "Orrindel"), 0);
        const size_t used = sig[h + omega + size_t(p.k) - 1];

        // Encodings that carry the same hint bits as the valid one: a decoder that accepted
        // them would accept a second, different signature for the same message.
        ByteVector swapped = sig;
        std::swap(swapped[h + first], swapped[h + first + 1]);
        EXPECT_EQ(Verify(p, kp, swapped, msg, "Orrindel"), -1);
        ByteVector padding = sig;
        padding[h + omega - 1] = 1;
        EXPECT_EQ(Verify(p, kp, padding, msg, "Orrindel"), -1);
        padding = sig;
        padding[h + used] = 0xff;
        EXPECT_EQ(Verify(p, kp, padding, msg, "Orrindel"), -1);

        ByteVector repeated = sig;
        repeated[h + first + 1] = repeated[h + first];
        EXPECT_EQ(Verify(p, kp, repeated, msg, "Orrindel"), -1);
        ByteVector over = sig;
        over[h + omega + size_t(p.k) - 1] = uint8_t(omega + 1);
        EXPECT_EQ(Verify(p, kp, over, msg, "Orrindel"), -1);
        if (poly + 1 < p.k) {
            ByteVector decreasing = sig;
            decreasing[h + omega + size_t(poly) + 1] = uint8_t(first); // below the previous total
            EXPECT_EQ(Verify(p, kp, decreasing, msg, "Orrindel"), -1);
        }
    }
}

TEST(MlDsaCore, AttachedFormsSignInPlaceAndOpenStrictly)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair kp = Generate(p, 9);
        const ByteVector msg{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
        const std::string ctx = "Orrindel";
        const auto* c = reinterpret_cast<const uint8_t*>(ctx.data());
        // The message already lies after the signature area.
        ByteVector sm(p.sig_bytes + msg.size());
        std::copy(msg.begin(), msg.end(), sm.begin() + long(p.sig_bytes));
        size_t smlen = 0;
        ASSERT_EQ(p.sign(sm.data(), &smlen, sm.data() + p.sig_bytes, msg.size(), c, ctx.size(), kp.sk.data()), 0);
        EXPECT_EQ(smlen, p.sig_bytes + msg.size());
        EXPECT_EQ(ByteVector(sm.begin(), sm.begin() + long(p.sig_bytes)), Sign(p, kp, msg, ctx));
        EXPECT_EQ(ByteVector(sm.begin() + long(p.sig_bytes), sm.end()), msg);

        ByteVector out(sm.size(), 0xee);
        size_t mlen = 0;
        ASSERT_EQ(p.open(out.data(), &mlen, sm.data(), sm.size(), c, ctx.size(), kp.pk.data()), 0);
        EXPECT_EQ(ByteVector(out.begin(), out.begin() + long(mlen)), msg);

        ByteVector tampered = sm;
        tampered.back() ^= 1;
        mlen = 99;
        EXPECT_EQ(p.open(out.data(), &mlen, tampered.data(), tampered.size(), c, ctx.size(), kp.pk.data()), -1);
        EXPECT_EQ(mlen, 0u);
        EXPECT_EQ(out, ByteVector(sm.size(), 0));

        std::fill(out.begin(), out.end(), 0xee);
        mlen = 99;
        EXPECT_EQ(p.open(out.data(), &mlen, sm.data(), p.sig_bytes - 1, c, ctx.size(), kp.pk.data()), -1);
        EXPECT_EQ(mlen, 0u);
        EXPECT_EQ(ByteVector(out.begin(), out.begin() + long(p.sig_bytes) - 1), ByteVector(p.sig_bytes - 1, 0));
        EXPECT_EQ(out.back(), 0xee);
    }
}

TEST(MlDsaCore, InstalledSeedHedgesSigning)
{
    const ParamSet& p = SETS[0];
    const KeyPair kp = Generate(p, 10);
    const ByteVector msg(32, 0x55);
    const ByteVector deterministic = Sign(p, kp, msg, "Orrindel");
    const ByteVector rnd(32, 0x77);
    MlDsaSetSeed(rnd.data(), rnd.size());
    const ByteVector hedged = Sign(p, kp, msg, "Orrindel");
    EXPECT_EQ(MlDsaSeedRemaining(), 0u);
    MlDsaSetSeed(nullptr, 0);
    EXPECT_NE(hedged, deterministic);
    EXPECT_EQ(Verify(p, kp, hedged, msg, "Orrindel"), 0);
}

TEST(MlDsaCore, ConcurrentSignersProduceTheSameSignatures)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair kp = Generate(p, 11);
        const ByteVector msg(32, 0x66);
        const ByteVector want = Sign(p, kp, msg, "Orrindel");
        std::vector<ByteVector> got(3);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] {
                // Each thread installs its own seed and generates, as the wallet does, while the
                // others sign: none of them sees another's seed.
                const ByteVector seed(32, 11);
                ByteVector pk(p.pk_bytes), sk(p.sk_bytes);
                MlDsaSetSeed(seed.data(), seed.size());
                const int ret = p.keypair(pk.data(), sk.data());
                MlDsaSetSeed(nullptr, 0);
                if (ret != 0 || pk != kp.pk) return;
                got[i].resize(p.sig_bytes);
                size_t len;
                p.signature(got[i].data(), &len, msg.data(), msg.size(), reinterpret_cast<const uint8_t*>("Orrindel"), 8, sk.data());
            });
        }
        for (auto& t : threads) t.join();
        for (const ByteVector& g : got) EXPECT_EQ(g, want);
    }
}

// A signing thread keeps the matrix of its last key: switching keys must expand the new key's matrix,
// and returning to the first key must give the signature a fresh thread gives.
TEST(MlDsaCore, SigningAlternatingKeysMatchesAFreshThread)
{
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        const KeyPair a = Generate(p, 12), b = Generate(p, 13);
        const ByteVector msg(32, 0x67);
        ByteVector fresh_a, fresh_b;
        std::thread([&] { fresh_a = Sign(p, a, msg, ""); }).join();
        std::thread([&] { fresh_b = Sign(p, b, msg, ""); }).join();
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(Sign(p, a, msg, ""), fresh_a);
            EXPECT_EQ(Sign(p, b, msg, ""), fresh_b);
        }
        EXPECT_EQ(Verify(p, b, fresh_b, msg, ""), 0);
        EXPECT_EQ(Verify(p, a, fresh_a, msg, ""), 0);
    }
}

/** Restores the default kernel choice however a test ends. */
struct KernelChoiceGuard {
    ~KernelChoiceGuard()
    {
        SelectKernels(true);
        SelectKeccakX4Implementation(KECCAK_X4_ALL);
    }
};

TEST(MlDsaCore, PortablePathGivesIdenticalKeysAndSignatures)
{
    KernelChoiceGuard guard;
    const std::string ctx = "Orrindel";
    for (const ParamSet& p : SETS) {
        SCOPED_TRACE(p.name);
        for (uint8_t seed_byte : {uint8_t{21}, uint8_t{22}}) {
            const ByteVector msg(100, seed_byte);
            SelectKernels(true);
            SelectKeccakX4Implementation(KECCAK_X4_ALL);
            const KeyPair fast = Generate(p, seed_byte);
            const ByteVector fast_sig = Sign(p, fast, msg, ctx);

            SelectKernels(false);
            EXPECT_STREQ(SelectKeccakX4Implementation(0), "portable");
            const KeyPair port = Generate(p, seed_byte);
            EXPECT_EQ(port.pk, fast.pk);
            EXPECT_EQ(port.sk, fast.sk);
            EXPECT_EQ(Sign(p, port, msg, ctx), fast_sig);
            EXPECT_EQ(Verify(p, port, fast_sig, msg, ctx), 0);
            ByteVector bad = fast_sig;
            bad[p.ctilde + 5] ^= 1;
            EXPECT_EQ(Verify(p, port, bad, msg, ctx), -1);

            SelectKernels(true);
            SelectKeccakX4Implementation(KECCAK_X4_ALL);
            EXPECT_EQ(Verify(p, fast, fast_sig, msg, ctx), 0);
            EXPECT_EQ(Verify(p, fast, bad, msg, ctx), -1);

            // A secret key whose s1 and s2 fields are all 7 (coefficients of -5, which key
            // generation never makes, and products c s beyond a byte) still signs alike on both
            // paths.
            KeyPair odd = fast;
            const size_t s_fields = 96 * (p.k == 4 ? 4 + 4 : 7 + 8);
            std::fill(odd.sk.begin() + 128, odd.sk.begin() + 128 + s_fields, uint8_t{0xff});
            // With this message, ML-DSA-87 and seed 21 reach such a product in the accepted round.
            const ByteVector odd_msg(10, 5);
            const ByteVector odd_fast = Sign(p, odd, odd_msg, ctx);
            SelectKernels(false);
            EXPECT_EQ(Sign(p, odd, odd_msg, ctx), odd_fast);
            SelectKernels(true);
        }
    }
}
