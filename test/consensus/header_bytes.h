#ifndef ORRINDEL_TEST_CONSENSUS_HEADER_BYTES_H
#define ORRINDEL_TEST_CONSENSUS_HEADER_BYTES_H

#include <primitives/block.h>

#include <cstdint>
#include <random>
#include <vector>

/** Field offsets of the version-2 header wire form, for tests that build headers byte by byte. */
namespace header_offsets {
inline constexpr size_t VERSION = 0, PREV = 4, MERKLE = 36, TIME = 68, BITS = 72, NONCE = 76, NONCE2 = 80,
                        NONCE3 = 84, EXTRANONCE = 88, TIME_OFFSET = 104, TXCOUNT = 108, FLAGS = 112,
                        MASK_BITS = 113, XOR_KEY = 114, HEIGHT = 130, MM_RHS = 134;
} // namespace header_offsets

/** A random version-2 wire header (bit 31 of the version word set, kind bits as given). */
inline std::vector<uint8_t> RandomHeaderBytes(std::mt19937& rng, uint8_t kind)
{
    std::vector<uint8_t> h(BLOCK_HEADER_V2_SERIALIZED_SIZE);
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    h[1] = static_cast<uint8_t>((h[1] & 0xFC) | kind);
    h[3] |= 0x80;
    return h;
}

inline void PutLE32(std::vector<uint8_t>& h, size_t offset, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i) h[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

#endif // ORRINDEL_TEST_CONSENSUS_HEADER_BYTES_H
