#ifndef ORRINDEL_CONSENSUS_WORK_FP8_GYM_H
#define ORRINDEL_CONSENSUS_WORK_FP8_GYM_H

#include <primitives/block.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/**
 * The arithmetic of the fp8gym work function: 8-bit E4M3 floating-point codes, binary32 words, and the
 * dot-product step that multiplies 32 pairs of codes into a binary32 accumulator. Every rounding here is
 * consensus and is defined in integer terms; nothing is computed with the machine's floating point.
 *
 * Binary32 values are passed as their IEEE 754 bit patterns (uint32_t), so that no conversion to a
 * machine float can touch them. All functions are pure and may be called from any thread.
 */

/** Side length of the square matrices of the work function. */
inline constexpr size_t FP8_GYM_DIM = 256;
/** Codes in one matrix (row-major, element (r, c) at index 256 r + c). */
inline constexpr size_t FP8_GYM_MATRIX_CODES = FP8_GYM_DIM * FP8_GYM_DIM;
/** Products in one dot-product step. */
inline constexpr size_t FP8_GYM_STEP = 32;

/** Bound of one aligned product term (2^27). */
inline constexpr int64_t kTermMax = int64_t{1} << 27;
/** Bound of the aligned sum of the 33 terms of one step (33 * 2^27). */
inline constexpr int64_t kSumMax = 33 * kTermMax;

enum class Fp8Class : uint8_t { NAN_CODE, ZERO, FINITE };

/** A decoded E4M3 code. For FINITE: value = (-1)^sign * magnitude * 2^(exponent - 3), magnitude 1..15. */
struct Fp8Decoded {
    Fp8Class cls;
    uint8_t sign;     // 0 or 1
    int32_t exponent; // e - 7 for normal codes, -6 for subnormal ones
    uint32_t magnitude;
};

/** Decodes an E4M3 code: 0x7F and 0xFF are NaN, 0x00 and 0x80 zero, everything else finite. No infinities. */
Fp8Decoded Fp8Decode(uint8_t code);

enum class Fp32Class : uint8_t { NAN_VALUE, INFINITE, ZERO, FINITE };

/** A decoded binary32 word. For FINITE: value = (-1)^sign * significand * 2^(exponent - 25), where the
 *  significand is scaled by 4 (below 2^26). */
struct Fp32Decoded {
    Fp32Class cls;
    uint8_t sign;
    int32_t exponent;
    uint64_t significand;
};

Fp32Decoded Fp32Decode(uint32_t value);

/** One addend of a dot product: unless zero is set, value = (-1)^sign * magnitude * 2^(exponent - 25). */
struct ProductTerm {
    uint8_t zero;
    uint8_t sign;
    int32_t exponent;
    uint64_t magnitude;
};

/** The exact product of two finite codes as a term (magnitude = Ma * Mb * 2^19, below 2^27).
 *  Both inputs must be finite (magnitudes at most 15); anything else is a programming error (assertion). */
ProductTerm ProductFromMagnitudes(const Fp8Decoded& a, const Fp8Decoded& b);

/** The exact binary32 value of a code: +0.0 for both zero codes, nothing for the NaN codes. */
std::optional<uint32_t> SignedLdexp(uint8_t code);

/** Binary32 to E4M3: round to nearest, ties to even, saturating at +-448 (also for infinities); NaN maps to
 *  0x7F or 0xFF by its sign and zeros keep their sign. */
uint8_t Fp8FromFp32(uint32_t value);

/** The same conversion computed as literally defined, by scanning all codes for the nearest value. Slow; it
 *  is the reference that Fp8FromFp32 is tested against. */
uint8_t Fp8FromFp32ByScan(uint32_t value);

/** Converts the exact sum signed_magnitude * 2^(exponent - 25) to binary32, truncating toward zero; a zero
 *  sum is +0.0 and a value beyond the binary32 range is an infinity. |signed_magnitude| must not exceed
 *  kSumMax (assertion). */
uint32_t NormalizeRzFp32(int64_t signed_magnitude, int32_t exponent);

/**
 * One dot-product step: result = acc + sum of a[j] * b[j] over 32 pairs, with every term truncated toward
 * zero when aligned to the largest exponent and the sum truncated toward zero into binary32.
 * Returns false (result untouched) unless both spans hold exactly 32 codes, or when a code is NaN.
 * A NaN accumulator gives 0x7FC00000 and an infinite one itself.
 */
bool Fp8GymDotAccumulate(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t acc, uint32_t& result);

/**
 * C = A x B: C starts at +0.0 and each element receives eight dot-product steps, over k = 0..31, 32..63, ...,
 * in ascending order. Returns false (C unspecified) unless A and B hold exactly 65536 codes, or when either
 * holds a NaN code. On success C holds 65536 binary32 words, row-major. Uses the fastest kernel the
 * processor supports; all kernels give identical results.
 */
bool Fp8GymMatMul(std::span<const uint8_t> a, std::span<const uint8_t> b, std::vector<uint32_t>& c);

/** Converts C (65536 binary32 words) to 65536 codes with Fp8FromFp32; nothing for any other size. */
std::optional<std::vector<uint8_t>> Fp8PackC(std::span<const uint32_t> c);

/** The matrix-product kernels, selectable for tests and benchmarks. REFERENCE performs each step through
 *  Fp8GymDotAccumulate exactly as defined; the others must match it bit for bit. */
enum class Fp8MatMulKernel { REFERENCE, PORTABLE, AVX2 };

/** Whether the kernel can run on this processor (REFERENCE and PORTABLE always can). */
bool Fp8MatMulKernelSupported(Fp8MatMulKernel kernel);

/** Fp8GymMatMul with a chosen kernel, which must be supported (assertion). */
bool Fp8GymMatMulWith(Fp8MatMulKernel kernel, std::span<const uint8_t> a, std::span<const uint8_t> b,
                      std::vector<uint32_t>& c);

/**
 * Fills A and B (65536 codes each) from a version-2 header in wire form: a BLAKE2b-256 seed over the tag
 * "gvxr-fp8-gym-v2" with its NUL and the header, expanded by 2048 BLAKE2b-512 blocks (seed, index as 64-bit
 * little-endian); the NaN codes 0x7F and 0xFF become 0x7E and 0xFE. The header must be exactly
 * BLOCK_HEADER_V2_SERIALIZED_SIZE bytes (assertion).
 */
void Fp8ExpandAB(std::span<const uint8_t> header_v2, std::vector<uint8_t>& a, std::vector<uint8_t>& b);

/** BLAKE2b-256 over the tag "gvxr-fp8-gym-out-v2" and the packed result. */
uint256 Fp8PackedCDigest(std::span<const uint8_t> packed);

/**
 * The fp8gym work digest of a version-2 header in wire form (exactly BLOCK_HEADER_V2_SERIALIZED_SIZE bytes,
 * assertion): expand A and B, multiply, pack, hash. The digest is used as it is, without byte reversal.
 *
 * Empty when the product or the packing fails. The expansion removes every NaN code, so a real header always
 * has a digest; a caller must still treat an empty result as failing proof of work, never as a digest of
 * zeros (an all-zero digest would meet every target).
 */
std::optional<uint256> Fp8GymDigest(std::span<const uint8_t> header_v2);

/** Fp8GymDigest with a chosen matrix-product kernel (tests and benchmarks). */
std::optional<uint256> Fp8GymDigestWith(Fp8MatMulKernel kernel, std::span<const uint8_t> header_v2);

#endif // ORRINDEL_CONSENSUS_WORK_FP8_GYM_H
