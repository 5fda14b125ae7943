#ifndef ORRINDEL_CRYPTO_BLOCK_BUFFER_H
#define ORRINDEL_CRYPTO_BLOCK_BUFFER_H

// The input buffering shared by the block hashers (SHA-1, SHA-256, SHA-512, RIPEMD-160). Internal.

#include <cstddef>
#include <cstdint>
#include <cstring>

/** Absorbs len bytes into a hasher with BLOCK-byte blocks whose first `total % BLOCK` buffered bytes
 *  are pending: completes and compresses a partly filled buffer, hands all following whole blocks to
 *  `compress(pointer, count)` straight from `data` in one call, and buffers the rest. */
template <size_t BLOCK, typename Compress>
inline void AbsorbBytes(unsigned char* buffer, uint64_t& total, const unsigned char* data, size_t len, Compress&& compress)
{
    size_t pending = total % BLOCK;
    total += len;
    if (pending > 0 && pending + len >= BLOCK) {
        const size_t fill = BLOCK - pending;
        std::memcpy(buffer + pending, data, fill);
        data += fill;
        len -= fill;
        compress(buffer, 1);
        pending = 0;
    }
    if (len >= BLOCK) {
        const size_t blocks = len / BLOCK;
        compress(data, blocks);
        data += BLOCK * blocks;
        len -= BLOCK * blocks;
    }
    if (len > 0) std::memcpy(buffer + pending, data, len);
}

/** Length of the padding (0x80 then zeros) that brings `total` to BLOCK - LENGTH_BYTES modulo BLOCK: 1 to BLOCK bytes. */
template <size_t BLOCK, size_t LENGTH_BYTES>
inline size_t PaddingLength(uint64_t total)
{
    return 1 + ((2 * BLOCK - LENGTH_BYTES - 1 - total % BLOCK) % BLOCK);
}

#endif // ORRINDEL_CRYPTO_BLOCK_BUFFER_H
