#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace {

using u128 = unsigned __int128;

/** 2^3072 - p. */
constexpr uint64_t MAX_PRIME_DIFF = 1103717;

/** A 192-bit accumulator. */
struct Acc {
    uint64_t w0{0}, w1{0}, w2{0};

    void Add(u128 x)
    {
        const u128 low = (u128{w1} << 64 | w0) + x;
        w2 += low < x;
        w0 = static_cast<uint64_t>(low);
        w1 = static_cast<uint64_t>(low >> 64);
    }
    /** this += t * k for a small k (t below 2^192 / k). */
    void AddTimes(const Acc& t, uint64_t k)
    {
        const u128 p0 = u128{t.w0} * k, p1 = u128{t.w1} * k;
        Add(p0);
        const u128 mid = (u128{w2} << 64 | w1) + p1;
        w1 = static_cast<uint64_t>(mid);
        w2 = static_cast<uint64_t>(mid >> 64) + t.w2 * k;
    }
    uint64_t Extract()
    {
        const uint64_t low = w0;
        w0 = w1;
        w1 = w2;
        w2 = 0;
        return low;
    }
};

Uint3072 ElementToUint3072(std::span<const unsigned char> in)
{
    unsigned char hash[32];
    CSHA256().Write(in.data(), in.size()).Finalize(hash);
    unsigned char image[Uint3072::BYTE_SIZE];
    {
        ChaCha20BlockStream stream(std::as_bytes(std::span{hash}));
        stream.Keystream(std::as_writable_bytes(std::span{image}));
    } // the stream's destructor wipes its key
    return Uint3072(image);
}

} // namespace

Uint3072::Uint3072(std::span<const unsigned char> bytes)
{
    assert(bytes.size() == BYTE_SIZE);
    for (size_t i = 0; i < LIMBS; ++i) m_limbs[i] = ReadLE64(bytes.data() + 8 * i);
}

void Uint3072::SetOne()
{
    m_limbs[0] = 1;
    for (size_t i = 1; i < LIMBS; ++i) m_limbs[i] = 0;
}

bool Uint3072::ExceedsModulus() const
{
    if (m_limbs[0] < ~uint64_t{0} - (MAX_PRIME_DIFF - 1)) return false;
    for (size_t i = 1; i < LIMBS; ++i) {
        if (m_limbs[i] != ~uint64_t{0}) return false;
    }
    return true;
}

void Uint3072::SubtractModulus()
{
    uint64_t carry = MAX_PRIME_DIFF;
    for (size_t i = 0; i < LIMBS && carry; ++i) {
        const uint64_t before = m_limbs[i];
        m_limbs[i] += carry;
        carry = m_limbs[i] < before;
    }
}

void Uint3072::Multiply(const Uint3072& a)
{
    uint64_t result[LIMBS];
    Acc acc;
    for (size_t j = 0; j < LIMBS - 1; ++j) {
        // The part of the product above 2^3072 folds down by the factor 2^3072 mod p.
        Acc high;
        for (size_t i = j + 1; i < LIMBS; ++i) high.Add(u128{m_limbs[i]} * a.m_limbs[LIMBS + j - i]);
        acc.AddTimes(high, MAX_PRIME_DIFF);
        for (size_t i = 0; i <= j; ++i) acc.Add(u128{m_limbs[i]} * a.m_limbs[j - i]);
        result[j] = acc.Extract();
    }
    for (size_t i = 0; i < LIMBS; ++i) acc.Add(u128{m_limbs[i]} * a.m_limbs[LIMBS - 1 - i]);
    result[LIMBS - 1] = acc.Extract();

    // What is left above limb 47 folds down once more.
    uint64_t c0 = acc.w0, c1 = acc.w1;
    assert(acc.w2 == 0);
    Acc fold;
    fold.AddTimes(Acc{c0, c1, 0}, MAX_PRIME_DIFF);
    for (size_t j = 0; j < LIMBS; ++j) {
        fold.Add(result[j]);
        result[j] = fold.Extract();
    }
    c0 = fold.w0;
    c1 = fold.w1;
    assert(c1 == 0);
    assert(c0 == 0 || c0 == 1);

    std::memcpy(m_limbs, result, sizeof(m_limbs));
    if (ExceedsModulus()) SubtractModulus();
    if (c0) SubtractModulus();
}

namespace {

// Inversion by Bernstein-Yang division steps ("safegcd"), variable-time form: the value being
// inverted is public (a UTXO-set hash), and this is some 30 times faster than raising to p - 2.
// Numbers are held as signed 62-bit limbs so that a 2x2 matrix of 62 division steps can be
// applied with 128-bit products and room for carries.

constexpr int SLIMBS = 50; // 50 * 62 = 3100 bits: p and a sign with room to spare
constexpr uint64_t M62 = ~uint64_t{0} >> 2;
using i128 = __int128;

struct Signed62 {
    int64_t v[SLIMBS];
};

/** p in signed 62-bit limbs: 2^3072 = 2^34 * 2^(62 * 49), less 1103717 in the lowest limb. */
constexpr Signed62 MODULUS = [] {
    Signed62 m{};
    m.v[0] = -static_cast<int64_t>(MAX_PRIME_DIFF);
    m.v[SLIMBS - 1] = int64_t{1} << 34;
    return m;
}();

/** p^-1 mod 2^62: picks the multiple of p that clears the low 62 bits of d and e. */
constexpr uint64_t MODULUS_INV62 = 0x70A1421DA087D93;
static_assert(((0 - MAX_PRIME_DIFF) * MODULUS_INV62 & M62) == 1);

/** Entry i is -(2i + 1)^-1 mod 256: g + f * (g * entry) clears up to 8 low bits of g for odd f. */
constexpr auto NEG_INV256 = [] {
    std::array<uint8_t, 128> t{};
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned f = 2 * i + 1;
        unsigned inv = 1;
        while ((f * inv) % 256 != 1) inv += 2;
        t[i] = static_cast<uint8_t>(256 - inv);
    }
    return t;
}();

/** The matrix of 62 division steps, scaled by 2^62: [f', g'] = [[u, v], [q, r]] [f, g] / 2^62. */
struct Transition {
    int64_t u, v, q, r;
};

/** Up to 62 division steps on the low 62 bits of f (odd) and g; returns the new eta (= -delta). */
int64_t DivSteps62(int64_t eta, uint64_t f, uint64_t g, Transition& t)
{
    // Invariant: u * f0 + v * g0 = f * 2^(62 - i) and q * f0 + r * g0 = g * 2^(62 - i) (mod 2^64).
    uint64_t u = 1, v = 0, q = 0, r = 1;
    int i = 62;
    assert(f & 1);
    for (;;) {
        // Halving steps for all trailing zeros of g at once.
        const int zeros = __builtin_ctzll(g | (~uint64_t{0} << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        // g is odd here.
        if (eta < 0) {
            eta = -eta;
            uint64_t tmp = f;
            f = g;
            g = 0 - tmp;
            tmp = u;
            u = q;
            q = 0 - tmp;
            tmp = v;
            v = r;
            r = 0 - tmp;
        }
        // The next min(eta + 1, i) steps cannot swap: each adds f to an odd g and halves.
        // Together they add the multiple w of f that clears that many low bits (at most 8 here).
        const int limit = std::min<int64_t>(eta + 1, i);
        const uint64_t mask = (~uint64_t{0} >> (64 - limit)) & 255;
        const uint64_t w = (g * NEG_INV256[(f >> 1) & 127]) & mask;
        g += f * w;
        q += u * w;
        r += v * w;
        assert((g & mask) == 0);
    }
    t = {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
    return eta;
}

/** [f, g] = t [f, g] / 2^62 on the lowest `len` limbs (the division is exact). */
void UpdateFG(int len, Signed62& f, Signed62& g, const Transition& t)
{
    i128 cf = i128{t.u} * f.v[0] + i128{t.v} * g.v[0];
    i128 cg = i128{t.q} * f.v[0] + i128{t.r} * g.v[0];
    assert((static_cast<uint64_t>(cf) & M62) == 0 && (static_cast<uint64_t>(cg) & M62) == 0);
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < len; ++i) {
        cf += i128{t.u} * f.v[i] + i128{t.v} * g.v[i];
        cg += i128{t.q} * f.v[i] + i128{t.r} * g.v[i];
        f.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & M62);
        g.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & M62);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[len - 1] = static_cast<int64_t>(cf);
    g.v[len - 1] = static_cast<int64_t>(cg);
}

/** [d, e] = t [d, e] / 2^62 mod p, with d and e kept in (-2p, p). */
void UpdateDE(Signed62& d, Signed62& e, const Transition& t)
{
    // Add p * (u or v for a negative d or e) to stay in range, then the multiple of p that makes
    // the low 62 bits vanish, so that the division by 2^62 is exact.
    const int64_t sd = d.v[SLIMBS - 1] >> 63, se = e.v[SLIMBS - 1] >> 63;
    int64_t md = (t.u & sd) + (t.v & se);
    int64_t me = (t.q & sd) + (t.r & se);
    i128 cd = i128{t.u} * d.v[0] + i128{t.v} * e.v[0];
    i128 ce = i128{t.q} * d.v[0] + i128{t.r} * e.v[0];
    md -= static_cast<int64_t>((MODULUS_INV62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & M62);
    me -= static_cast<int64_t>((MODULUS_INV62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & M62);
    cd += i128{MODULUS.v[0]} * md;
    ce += i128{MODULUS.v[0]} * me;
    assert((static_cast<uint64_t>(cd) & M62) == 0 && (static_cast<uint64_t>(ce) & M62) == 0);
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < SLIMBS; ++i) {
        cd += i128{t.u} * d.v[i] + i128{t.v} * e.v[i];
        ce += i128{t.q} * d.v[i] + i128{t.r} * e.v[i];
        if (i == SLIMBS - 1) { // limbs 1 to 48 of p are zero
            cd += i128{MODULUS.v[i]} * md;
            ce += i128{MODULUS.v[i]} * me;
        }
        d.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & M62);
        e.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & M62);
        cd >>= 62;
        ce >>= 62;
    }
    d.v[SLIMBS - 1] = static_cast<int64_t>(cd);
    e.v[SLIMBS - 1] = static_cast<int64_t>(ce);
}

/** Brings every limb but the top one into 0..2^62-1, carrying the rest upward. */
void Carry(Signed62& x)
{
    for (int i = 0; i < SLIMBS - 1; ++i) {
        x.v[i + 1] += x.v[i] >> 62;
        x.v[i] &= static_cast<int64_t>(M62);
    }
}

bool IsNegative(const Signed62& x) { return x.v[SLIMBS - 1] < 0; }

void AddModulus(Signed62& x)
{
    for (int i = 0; i < SLIMBS; ++i) x.v[i] += MODULUS.v[i];
    Carry(x);
}

Signed62 ToSigned62(const uint64_t* limbs)
{
    Signed62 out{};
    for (int i = 0; i < SLIMBS; ++i) {
        const int bit = 62 * i, word = bit / 64, shift = bit % 64;
        uint64_t window = limbs[word] >> shift;
        if (shift > 2 && word + 1 < static_cast<int>(Uint3072::LIMBS)) window |= limbs[word + 1] << (64 - shift);
        out.v[i] = static_cast<int64_t>(window & M62);
    }
    return out;
}

/** x lies in 0..p-1 with all limbs normalised. */
void FromSigned62(uint64_t* limbs, const Signed62& x)
{
    for (size_t w = 0; w < Uint3072::LIMBS; ++w) limbs[w] = 0;
    for (int i = 0; i < SLIMBS; ++i) {
        const int bit = 62 * i, word = bit / 64, shift = bit % 64;
        const uint64_t limb = static_cast<uint64_t>(x.v[i]);
        limbs[word] |= limb << shift;
        if (shift > 2 && word + 1 < static_cast<int>(Uint3072::LIMBS)) limbs[word + 1] |= limb >> (64 - shift);
    }
}

} // namespace

Uint3072 Uint3072::ModularInverse() const
{
    Signed62 d{}, e{}, f = MODULUS, g = ToSigned62(m_limbs);
    e.v[0] = 1;
    int len = SLIMBS;
    int64_t eta = -1;
    for (;;) {
        Transition t;
        eta = DivSteps62(eta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        UpdateDE(d, e, t);
        UpdateFG(len, f, g, t);
        if (g.v[0] == 0) {
            int64_t any = 0;
            for (int i = 1; i < len; ++i) any |= g.v[i];
            if (any == 0) break;
        }
        // Once both top limbs are only sign (0 or -1), fold them into the limb below.
        const int64_t fn = f.v[len - 1], gn = g.v[len - 1];
        if (len > 1 && (fn ^ (fn >> 63)) == 0 && (gn ^ (gn >> 63)) == 0) {
            f.v[len - 2] = static_cast<int64_t>(static_cast<uint64_t>(f.v[len - 2]) | static_cast<uint64_t>(fn) << 62);
            g.v[len - 2] = static_cast<int64_t>(static_cast<uint64_t>(g.v[len - 2]) | static_cast<uint64_t>(gn) << 62);
            --len;
        }
    }
    // f is now the gcd, 1 or -1 (or p itself for the value 0, whose "inverse" is 0), and
    // d * x = f mod p with d in (-2p, p).
    if (IsNegative(d)) AddModulus(d);
    if (f.v[len - 1] < 0) {
        for (auto& limb : d.v) limb = -limb;
        Carry(d);
    }
    if (IsNegative(d)) AddModulus(d);
    Uint3072 result;
    FromSigned62(result.m_limbs, d);
    return result;
}

void Uint3072::DivideBy(const Uint3072& a)
{
    if (ExceedsModulus()) SubtractModulus();
    Uint3072 divisor = a;
    if (divisor.ExceedsModulus()) divisor.SubtractModulus();
    Multiply(divisor.ModularInverse());
    if (ExceedsModulus()) SubtractModulus();
}

void Uint3072::WriteLittleEndian(unsigned char out[BYTE_SIZE]) const
{
    for (size_t i = 0; i < LIMBS; ++i) WriteLE64(out + 8 * i, m_limbs[i]);
}

MuHash3072::MuHash3072(std::span<const unsigned char> in) : m_numerator(ElementToUint3072(in)) {}

MuHash3072& MuHash3072::Insert(std::span<const unsigned char> in)
{
    m_numerator.Multiply(ElementToUint3072(in));
    return *this;
}

MuHash3072& MuHash3072::Remove(std::span<const unsigned char> in)
{
    m_denominator.Multiply(ElementToUint3072(in));
    return *this;
}

MuHash3072& MuHash3072::Combine(const MuHash3072& other)
{
    m_numerator.Multiply(other.m_numerator);
    m_denominator.Multiply(other.m_denominator);
    return *this;
}

MuHash3072& MuHash3072::Subtract(const MuHash3072& other)
{
    m_numerator.Multiply(other.m_denominator);
    m_denominator.Multiply(other.m_numerator);
    return *this;
}

void MuHash3072::Finalize(uint256& out)
{
    m_numerator.DivideBy(m_denominator);
    m_denominator.SetOne();
    unsigned char bytes[Uint3072::BYTE_SIZE];
    m_numerator.WriteLittleEndian(bytes);
    CSHA256().Write(bytes, sizeof(bytes)).Finalize(out.data());
}

void MuHash3072::WriteBytes(unsigned char out[SERIALIZED_SIZE]) const
{
    m_numerator.WriteLittleEndian(out);
    m_denominator.WriteLittleEndian(out + Uint3072::BYTE_SIZE);
}

MuHash3072 MuHash3072::FromBytes(std::span<const unsigned char> bytes)
{
    assert(bytes.size() == SERIALIZED_SIZE);
    MuHash3072 m;
    m.m_numerator = Uint3072(bytes.first(Uint3072::BYTE_SIZE));
    m.m_denominator = Uint3072(bytes.subspan(Uint3072::BYTE_SIZE));
    return m;
}

bool MuHash3072::operator==(const MuHash3072& other) const
{
    return std::memcmp(m_numerator.Limbs(), other.m_numerator.Limbs(), Uint3072::BYTE_SIZE) == 0 &&
           std::memcmp(m_denominator.Limbs(), other.m_denominator.Limbs(), Uint3072::BYTE_SIZE) == 0;
}
