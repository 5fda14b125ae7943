#include <consensus/work/fp8_gym.h>

#include <consensus/work/fp8_gym_kernels.h>
#include <crypto/blake2b.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

Fp8Decoded Fp8Decode(uint8_t code)
{
    const uint8_t sign = code >> 7;
    const uint32_t e = (code >> 3) & 0x0F;
    const uint32_t m = code & 0x07;
    if (e == 15 && m == 7) return {Fp8Class::NAN_CODE, sign, 0, 0};
    if (e == 0 && m == 0) return {Fp8Class::ZERO, sign, 0, 0};
    if (e == 0) return {Fp8Class::FINITE, sign, -6, m};
    return {Fp8Class::FINITE, sign, static_cast<int32_t>(e) - 7, m + 8};
}

Fp32Decoded Fp32Decode(uint32_t value)
{
    const uint8_t sign = value >> 31;
    const uint32_t biased = (value >> 23) & 0xFF;
    const uint64_t fraction = value & 0x7FFFFF;
    if (biased == 0xFF) return {fraction != 0 ? Fp32Class::NAN_VALUE : Fp32Class::INFINITE, sign, 0, 0};
    if (biased == 0) {
        if (fraction == 0) return {Fp32Class::ZERO, sign, 0, 0};
        return {Fp32Class::FINITE, sign, -126, fraction * 4};
    }
    return {Fp32Class::FINITE, sign, static_cast<int32_t>(biased) - 127, (fraction + (uint64_t{1} << 23)) * 4};
}

ProductTerm ProductFromMagnitudes(const Fp8Decoded& a, const Fp8Decoded& b)
{
    const uint32_t mag_a = a.magnitude;
    const uint32_t mag_b = b.magnitude;
    assert(mag_a <= 15 && mag_b <= 15);
    return {0, static_cast<uint8_t>(a.sign ^ b.sign), a.exponent + b.exponent, uint64_t{mag_a * mag_b} << 19};
}

std::optional<uint32_t> SignedLdexp(uint8_t code)
{
    const Fp8Decoded d = Fp8Decode(code);
    if (d.cls == Fp8Class::NAN_CODE) return std::nullopt;
    if (d.cls == Fp8Class::ZERO) return 0u;
    const uint32_t three_bit_magnitude = d.magnitude;
    assert(three_bit_magnitude >= 1 && three_bit_magnitude <= 15);
    // value = M * 2^(E - 3) with M below 16: always a normal binary32 number.
    const int top = std::bit_width(three_bit_magnitude) - 1;
    const int32_t unbiased = d.exponent - 3 + top;
    const uint32_t fraction = (three_bit_magnitude << (23 - top)) & 0x7FFFFF;
    return (uint32_t{d.sign} << 31) | (static_cast<uint32_t>(unbiased + 127) << 23) | fraction;
}

uint8_t Fp8FromFp32(uint32_t value)
{
    const uint8_t sign_bit = static_cast<uint8_t>((value >> 31) << 7);
    const uint32_t abs_bits = value & 0x7FFFFFFF;
    if (abs_bits > 0x7F800000) return 0x7F | sign_bit; // NaN
    if (abs_bits == 0) return sign_bit;                // signed zero
    // Infinities and everything above 448 (0x43E00000) saturate.
    if (abs_bits > 0x43E00000) return 0x7E | sign_bit;
    uint32_t code;
    if (abs_bits >= 0x3C800000) {
        // At least 2^-6, the smallest normal code: round the 23-bit fraction to 3 bits, ties to even. A carry
        // out of the fraction moves into the exponent, which is the next code up. Nothing here rounds past
        // 448, since larger values were saturated above.
        const uint32_t rounded = (abs_bits + 0x7FFFF + ((abs_bits >> 20) & 1)) >> 20;
        code = rounded - ((127 - 7) << 3);
    } else {
        // Below 2^-6 the codes are the multiples of 2^-9 (0x08 being 2^-6 itself): round |x| * 2^9.
        const Fp32Decoded d = Fp32Decode(abs_bits);
        const int32_t shift = 16 - d.exponent; // |x| * 2^9 = significand * 2^-(shift), shift >= 23
        if (shift > 40) return sign_bit;       // below 2^-14: far under half of 2^-9
        const uint64_t q = d.significand >> shift;
        const uint64_t rem = d.significand & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        code = static_cast<uint32_t>(q + ((rem > half || (rem == half && (q & 1))) ? 1 : 0));
    }
    if (code == 0) return sign_bit;
    return static_cast<uint8_t>(code) | sign_bit;
}

uint8_t Fp8FromFp32ByScan(uint32_t value)
{
    const Fp32Decoded x = Fp32Decode(value);
    const uint8_t sign_bit = static_cast<uint8_t>(x.sign << 7);
    if (x.cls == Fp32Class::NAN_VALUE) return 0x7F | sign_bit;
    if (x.cls == Fp32Class::INFINITE) return 0x7E | sign_bit;
    if (x.cls == Fp32Class::ZERO) return sign_bit;
    if ((value & 0x7FFFFFFF) > 0x43E00000) return 0x7E | sign_bit;
    // Below 2^-40 the zero code is nearer than 2^-9 by far; this also keeps the shifts below in range.
    if (x.exponent < -40) return sign_bit;
    // Work in units of 2^(X - 25), where |x| is the integer significand and every code value is an integer
    // (its exponent E - 3 is at least -9 and X - 25 at most -17).
    using u128 = unsigned __int128;
    const u128 target = x.significand;
    unsigned best = 0;
    u128 best_distance = target; // distance to code 0x00
    for (unsigned n = 1; n <= 0x7E; ++n) {
        const Fp8Decoded d = Fp8Decode(static_cast<uint8_t>(n));
        const u128 v = u128{d.magnitude} << (d.exponent - 3 - (x.exponent - 25));
        const u128 distance = v > target ? v - target : target - v;
        if (distance < best_distance || (distance == best_distance && (best & 1) && !(n & 1))) {
            best = n;
            best_distance = distance;
        }
    }
    if (best == 0) return sign_bit;
    return static_cast<uint8_t>(best) | sign_bit;
}

uint32_t NormalizeRzFp32(int64_t signed_magnitude, int32_t exponent)
{
    assert(signed_magnitude >= -kSumMax && signed_magnitude <= kSumMax);
    if (signed_magnitude == 0) return 0;
    const uint32_t sign = signed_magnitude < 0 ? 0x80000000u : 0u;
    const uint64_t w = signed_magnitude < 0 ? uint64_t(-signed_magnitude) : uint64_t(signed_magnitude);
    const int32_t v = std::bit_width(w) - 1;
    const int64_t u = int64_t{exponent} - 25 + v;
    if (u > 127) return sign | 0x7F800000;
    if (u >= -126) {
        const uint64_t shifted = v >= 23 ? w >> (v - 23) : w << (23 - v);
        const uint32_t fraction = static_cast<uint32_t>(shifted) & 0x7FFFFF;
        return sign | (static_cast<uint32_t>(u + 127) << 23) | fraction;
    }
    // Subnormal: fraction = floor(w * 2^(X + 124)), below 2^23 since u < -126.
    const int64_t scale = int64_t{exponent} + 124;
    uint64_t fraction;
    if (scale >= 0) {
        fraction = w << scale;
    } else {
        fraction = -scale >= 64 ? 0 : w >> -scale;
    }
    return sign | static_cast<uint32_t>(fraction);
}

bool Fp8GymDotAccumulate(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t acc_value, uint32_t& result)
{
    if (a.size() != FP8_GYM_STEP || b.size() != FP8_GYM_STEP) return false;
    ProductTerm terms[FP8_GYM_STEP + 1];
    size_t count = 0;

    for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
        const Fp8Decoded da = Fp8Decode(a[j]);
        const Fp8Decoded db = Fp8Decode(b[j]);
        if (da.cls == Fp8Class::NAN_CODE || db.cls == Fp8Class::NAN_CODE) return false;
    }
    // The accumulator comes first; the sum is exact, so the order of the terms does not matter.
    const Fp32Decoded acc_dec = Fp32Decode(acc_value);
    if (acc_dec.cls == Fp32Class::NAN_VALUE) {
        result = 0x7FC00000;
        return true;
    }
    if (acc_dec.cls == Fp32Class::INFINITE) {
        result = acc_value;
        return true;
    }
    if (acc_dec.cls == Fp32Class::FINITE) {
        terms[count++] = {0, acc_dec.sign, acc_dec.exponent, acc_dec.significand};
    }
    for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
        const Fp8Decoded da = Fp8Decode(a[j]);
        const Fp8Decoded db = Fp8Decode(b[j]);
        if (da.cls == Fp8Class::ZERO || db.cls == Fp8Class::ZERO) continue;
        terms[count++] = ProductFromMagnitudes(da, db);
    }
    if (count == 0) {
        result = 0;
        return true;
    }
    int32_t max_exponent = terms[0].exponent;
    for (size_t i = 1; i < count; ++i) max_exponent = std::max(max_exponent, terms[i].exponent);

    int64_t acc = 0;
    auto add_term = [&](const ProductTerm& t) {
        const int64_t downshift = int64_t{max_exponent} - t.exponent;
        assert(downshift >= 0);
        if (downshift > 62) return;
        // Truncate each magnitude toward zero before it enters the sum.
        const uint64_t aligned = t.magnitude >> downshift;
        assert(aligned <= static_cast<uint64_t>(kTermMax));
        const int64_t term = t.sign ? -static_cast<int64_t>(aligned) : static_cast<int64_t>(aligned);
        if (term > 0) {
            assert(acc <= std::numeric_limits<int64_t>::max() - term);
        } else {
            assert(acc >= std::numeric_limits<int64_t>::min() - term);
        }
        acc += term;
    };
    for (size_t i = 0; i < count; ++i) add_term(terms[i]);
    result = NormalizeRzFp32(acc, max_exponent);
    return true;
}

namespace {

/** Per byte of an 8-byte word: 0x80 where the byte is a NaN code (0x7F or 0xFF), else 0. With the sign
 *  bits cleared, adding 1 to each byte reaches bit 7 exactly for 0x7F and never carries into the next. */
uint64_t NanBytes(uint64_t word)
{
    constexpr uint64_t LOW_SEVEN = 0x7F7F7F7F7F7F7F7FULL;
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGH = 0x8080808080808080ULL;
    return ((word & LOW_SEVEN) + ONES) & HIGH;
}

bool HasNanCode(std::span<const uint8_t> m)
{
    uint64_t found = 0;
    size_t i = 0;
    for (; i + 8 <= m.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, m.data() + i, 8);
        found |= NanBytes(word);
    }
    for (; i < m.size(); ++i) found |= (m[i] & 0x7F) == 0x7F;
    return found != 0;
}

bool MatMulReference(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t* c)
{
    for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; ++i) c[i] = 0;
    uint8_t column[FP8_GYM_STEP];
    for (size_t k0 = 0; k0 < FP8_GYM_DIM; k0 += FP8_GYM_STEP) {
        for (size_t col = 0; col < FP8_GYM_DIM; ++col) {
            for (size_t j = 0; j < FP8_GYM_STEP; ++j) column[j] = b[(k0 + j) * FP8_GYM_DIM + col];
            for (size_t row = 0; row < FP8_GYM_DIM; ++row) {
                uint32_t& element = c[row * FP8_GYM_DIM + col];
                if (!Fp8GymDotAccumulate(a.subspan(row * FP8_GYM_DIM + k0, FP8_GYM_STEP), column, element, element)) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

bool Fp8MatMulKernelSupported(Fp8MatMulKernel kernel)
{
    switch (kernel) {
    case Fp8MatMulKernel::REFERENCE:
    case Fp8MatMulKernel::PORTABLE:
        return true;
    case Fp8MatMulKernel::AVX2:
        return fp8_gym_detail::Avx2Available();
    }
    return false;
}

bool Fp8GymMatMulWith(Fp8MatMulKernel kernel, std::span<const uint8_t> a, std::span<const uint8_t> b,
                      std::vector<uint32_t>& c)
{
    assert(Fp8MatMulKernelSupported(kernel));
    if (a.size() != FP8_GYM_MATRIX_CODES || b.size() != FP8_GYM_MATRIX_CODES) return false;
    c.resize(FP8_GYM_MATRIX_CODES); // every kernel writes every element
    if (kernel == Fp8MatMulKernel::REFERENCE) return MatMulReference(a, b, c.data());
    // The fast kernels assume NaN-free input: every code takes part in some step, so a NaN anywhere makes
    // the reference product fail, and so it does here.
    if (HasNanCode(a) || HasNanCode(b)) return false;
    if (kernel == Fp8MatMulKernel::AVX2) {
        fp8_gym_detail::MatMulAvx2(a.data(), b.data(), c.data());
    } else {
        fp8_gym_detail::MatMulPortable(a.data(), b.data(), c.data());
    }
    return true;
}

namespace {

Fp8MatMulKernel BestKernel()
{
    static const Fp8MatMulKernel best =
        fp8_gym_detail::Avx2Available() ? Fp8MatMulKernel::AVX2 : Fp8MatMulKernel::PORTABLE;
    return best;
}

} // namespace

bool Fp8GymMatMul(std::span<const uint8_t> a, std::span<const uint8_t> b, std::vector<uint32_t>& c)
{
    return Fp8GymMatMulWith(BestKernel(), a, b, c);
}

std::optional<std::vector<uint8_t>> Fp8PackC(std::span<const uint32_t> c)
{
    if (c.size() != FP8_GYM_MATRIX_CODES) return std::nullopt;
    std::vector<uint8_t> packed(FP8_GYM_MATRIX_CODES);
    if (fp8_gym_detail::Avx2Available()) {
        fp8_gym_detail::PackAvx2(c.data(), packed.data());
    } else {
        for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; ++i) packed[i] = Fp8FromFp32(c[i]);
    }
    return packed;
}

void Fp8ExpandAB(std::span<const uint8_t> header_v2, std::vector<uint8_t>& a, std::vector<uint8_t>& b)
{
    const std::span<const uint8_t> stream = header_v2;
    assert(stream.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    static constexpr char SEED_TAG[] = "gvxr-fp8-gym-v2"; // hashed with its terminating NUL
    std::vector<uint8_t> seed_msg(sizeof(SEED_TAG) + stream.size());
    std::memcpy(seed_msg.data(), SEED_TAG, sizeof(SEED_TAG));
    std::memcpy(seed_msg.data() + sizeof(SEED_TAG), stream.data(), stream.size());
    uint256 seed;
    assert(0 == blake2b_nokey(seed.begin(), 32, seed_msg.data(), seed_msg.size()));

    a.resize(FP8_GYM_MATRIX_CODES);
    b.resize(FP8_GYM_MATRIX_CODES);
    constexpr size_t BLOCK_BYTES = 64;
    constexpr size_t BLOCKS_PER_MATRIX = FP8_GYM_MATRIX_CODES / BLOCK_BYTES;
    // The 2048 blocks are independent: four at a time side by side.
    constexpr size_t EXPAND_BYTES = 40;
    uint8_t expand_in[4][EXPAND_BYTES];
    for (auto& message : expand_in) std::memcpy(message, seed.begin(), 32);
    for (uint64_t first = 0; first < 2 * BLOCKS_PER_MATRIX; first += 4) {
        const unsigned char* in[4];
        unsigned char* out[4];
        for (uint64_t lane = 0; lane < 4; ++lane) {
            const uint64_t i = first + lane;
            for (size_t k = 0; k < 8; ++k) expand_in[lane][32 + k] = static_cast<uint8_t>(i >> (8 * k));
            std::vector<uint8_t>& target = i < BLOCKS_PER_MATRIX ? a : b;
            in[lane] = expand_in[lane];
            out[lane] = &target[(i % BLOCKS_PER_MATRIX) * BLOCK_BYTES];
        }
        Blake2b512OneBlockX4(in, EXPAND_BYTES, out);
    }
    // No NaN code may enter the product: 0x7F -> 0x7E and 0xFF -> 0xFE, keeping the sign, eight codes at a
    // time (a NaN byte is at least 0x7F, so taking 1 from it borrows nothing from its neighbour).
    for (std::vector<uint8_t>* m : {&a, &b}) {
        for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; i += 8) {
            uint64_t word;
            std::memcpy(&word, m->data() + i, 8);
            word -= NanBytes(word) >> 7;
            std::memcpy(m->data() + i, &word, 8);
        }
    }
}

uint256 Fp8PackedCDigest(std::span<const uint8_t> packed)
{
    static constexpr char OUT_TAG[] = "gvxr-fp8-gym-out-v2"; // hashed without its terminator
    constexpr size_t tag_size = sizeof(OUT_TAG) - 1;
    std::vector<uint8_t> msg(tag_size + packed.size());
    std::memcpy(msg.data(), OUT_TAG, tag_size);
    if (!packed.empty()) std::memcpy(msg.data() + tag_size, packed.data(), packed.size());
    uint256 digest;
    assert(0 == blake2b_nokey(digest.begin(), 32, msg.data(), msg.size()));
    return digest;
}

std::optional<uint256> Fp8GymDigestWith(Fp8MatMulKernel kernel, std::span<const uint8_t> header_v2)
{
    // Per-thread buffers: allocating and zeroing the 384 KiB of A, B and C afresh for every header costs
    // page faults comparable to the product itself. Every byte is rewritten before it is read.
    thread_local std::vector<uint8_t> a, b;
    thread_local std::vector<uint32_t> c;
    Fp8ExpandAB(header_v2, a, b);
    if (!Fp8GymMatMulWith(kernel, a, b, c)) return std::nullopt;
    const std::optional<std::vector<uint8_t>> packed = Fp8PackC(c);
    if (!packed) return std::nullopt;
    return Fp8PackedCDigest(*packed);
}

std::optional<uint256> Fp8GymDigest(std::span<const uint8_t> header_v2)
{
    return Fp8GymDigestWith(BestKernel(), header_v2);
}
