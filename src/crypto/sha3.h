#ifndef ORRINDEL_CRYPTO_SHA3_H
#define ORRINDEL_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

/** The Keccak-f[1600] permutation of FIPS 202 (24 rounds), applied in place to 25 lanes.
 *  Lane (x, y) is element x + 5y; bytes map onto lanes little-endian. */
void KeccakF1600(uint64_t (&state)[25]);

/** Four independent Keccak-f[1600] permutations at once, lane-interleaved: lane k of state j is
 *  states[k][j], the layout in which a 4-way SIMD kernel holds them. Equal, state for state, to
 *  KeccakF1600 on each. Runs the AVX2 kernel when the processor has it, else the portable one. */
void KeccakF1600x4(uint64_t (&states)[25][4]);

/** KeccakF1600x4(states) and KeccakF1600(state), the five permutations independent. With AVX2 and
 *  BMI2 the single one runs on the integer units while the vector units run the four, for little
 *  more than the time of the four alone; elsewhere it is the two calls one after the other. The
 *  vector kernel follows the selection of KeccakF1600x4. */
void KeccakF1600x4PlusOne(uint64_t (&states)[25][4], uint64_t (&state)[25]);

/** The portable form of KeccakF1600x4 (four single permutations), whatever the selection. */
void KeccakF1600x4Portable(uint64_t (&states)[25][4]);

/** Writes lanes 0 .. lanes - 1 (at most 25) of state j, little-endian, to the 8 lanes bytes at
 *  out[j], for each of the four interleaved states: the squeeze step of four sponges. Uses the
 *  vector kernel that goes with the one KeccakF1600x4 runs. */
void KeccakX4ExtractLanes(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes);

/** The SIMD kernels KeccakF1600x4 may use, as bits of the mask passed to the selection. */
enum KeccakX4Kernel : unsigned {
    KECCAK_X4_AVX2 = 1,
    KECCAK_X4_AVX512VL = 2,   // the 256-bit AVX-512VL forms: native rotates and three-input logic
    KECCAK_X4_ALL = ~0u,
};

/** Chooses the kernel behind KeccakF1600x4: the fastest one that `permitted` allows and that the
 *  processor and operating system support (AVX-512VL, then AVX2), else the portable one. Returns
 *  its name ("avx512vl", "avx2" or "portable"). Without a call the fastest kernel is chosen at
 *  first use; a call while another thread hashes is allowed (the switch is atomic) and only
 *  changes the speed. */
const char* SelectKeccakX4Implementation(unsigned permitted);

/** Streaming SHA3-256 (FIPS 202). A plain value that owns no heap memory; copies continue
 *  independently. Not thread-safe: one object is used by one thread at a time. */
class Sha3_256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    Sha3_256() = default;

    /** Absorbs any number of bytes. */
    Sha3_256& Write(std::span<const unsigned char> data);
    /** Writes the digest of everything written since construction or the last Reset. The output
     *  must be exactly OUTPUT_SIZE bytes (anything else is a fatal assertion). The object is not
     *  reset: call Reset before hashing a new message. */
    void Finalize(std::span<unsigned char> output);
    /** Forgets all input. */
    Sha3_256& Reset();

private:
    uint64_t m_state[25] = {};  // Keccak lanes
    unsigned char m_buffer[8];  // a partial lane not yet absorbed
    uint32_t m_bufsize = 0;     // bytes held in m_buffer (0..7)
    uint32_t m_pos = 0;         // next lane of the current 136-byte block to receive a whole lane (0..16)
};

#endif // ORRINDEL_CRYPTO_SHA3_H
