#ifndef ORRINDEL_CRYPTO_CHACHA20POLY1305_KERNELS_H
#define ORRINDEL_CRYPTO_CHACHA20POLY1305_KERNELS_H

// The AEAD's fused path, which encrypts and authenticates in one pass where the separate ChaCha20 and Poly1305
// kernels would take two. Internal to the crypto library (and its tests); callers use crypto/chacha20poly1305.h.

#include <crypto/chacha20.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace aead {

#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
/** Seals (plain1, plain2) under `key` (the eight ChaCha20 key words) and `nonce` with `aad` into `cipher`
 *  (plain1 + plain2 + 16 bytes), as the AEAD does: each batch of eight ChaCha20 blocks in AVX2 registers while the
 *  integer units run Poly1305 over the batch before it. Needs AVX2 and BMI2; for messages below 2^37 bytes (the
 *  block counter must not wrap). `cipher` may be the plaintext's memory, no other overlap. */
void SealAvx2(const uint32_t* key, ChaCha20Nonce nonce, std::span<const std::byte> plain1,
              std::span<const std::byte> plain2, std::span<const std::byte> aad, std::span<std::byte> cipher);
#endif

} // namespace aead

#endif // ORRINDEL_CRYPTO_CHACHA20POLY1305_KERNELS_H
