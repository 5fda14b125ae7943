#ifndef ORRINDEL_CRYPTO_SIPHASH_H
#define ORRINDEL_CRYPTO_SIPHASH_H

#include <cstddef>
#include <cstdint>
#include <span>

class uint256;

/** Incremental SipHash-2-4 keyed with (k0, k1), the 16-byte key read as two little-endian words.
 *  A plain value, one thread at a time. Finalize does not change the state: more may be written
 *  afterwards, and Finalize then gives the hash of the longer message. */
class SipHasher24
{
public:
    SipHasher24(uint64_t k0, uint64_t k1);
    /** Appends bytes; any length. */
    SipHasher24& Write(std::span<const unsigned char> data);
    /** Appends the 8 little-endian bytes of data; only while the bytes written are a multiple of 8 (assertion). */
    SipHasher24& WriteUint64(uint64_t data);
    uint64_t Finalize() const;

private:
    uint64_t m_v[4];
    uint64_t m_tmp;   // pending 0..7 message bytes, lowest byte first
    uint8_t m_count;  // message length modulo 256
};

/** SipHash-2-4 of the 32 bytes of val, computed in one pass. */
uint64_t SipHash24OfHash(uint64_t k0, uint64_t k1, const uint256& val);
/** SipHash-2-4 of the 32 bytes of val followed by the 4 little-endian bytes of extra. */
uint64_t SipHash24OfHashWithExtra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra);

/**
 * SipHash-2-4 under (k0, k1) of out.size() messages of `len` bytes each, stored back to back in `data` (whose size
 * must be out.size() * len: assertion); out[i] becomes the hash of message i, the value SipHasher24 gives. For
 * hashing many short strings under one key: several are hashed at a time in vector registers where the processor
 * has them. Thread-safe.
 */
void SipHash24Uniform(uint64_t k0, uint64_t k1, std::span<const unsigned char> data, size_t len,
                      std::span<uint64_t> out);

/** The vector kernels SipHash24Uniform may use, as bits of the mask passed to the selection. */
enum SipHashLanesKernel : unsigned {
    SIPHASH_LANES_AVX2 = 1,   //!< four messages at a time
    SIPHASH_LANES_AVX512 = 2, //!< eight messages at a time
    SIPHASH_LANES_ALL = ~0u,
};

/** Chooses the kernel behind SipHash24Uniform: the fastest one that `permitted` allows and that the processor and
 *  operating system support (AVX-512F, then AVX2), else the portable one. Returns its name ("avx512", "avx2" or
 *  "portable"). Without a call the fastest kernel is chosen at first use; a call while another thread hashes is
 *  allowed (the switch is atomic) and only changes the speed. */
const char* SelectSipHashLanesImplementation(unsigned permitted);

#endif // ORRINDEL_CRYPTO_SIPHASH_H
