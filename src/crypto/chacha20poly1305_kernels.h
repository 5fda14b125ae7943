#ifndef ORRINDEL_CRYPTO_CHACHA20POLY1305_KERNELS_H
#define ORRINDEL_CRYPTO_CHACHA20POLY1305_KERNELS_H

// The AEAD's fused paths, which encrypt and authenticate (or authenticate and decrypt) in one pass where the
// separate ChaCha20 and Poly1305 kernels would take two. Internal to the crypto library (and its tests); callers use crypto/chacha20poly1305.h.

#include <crypto/chacha20.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace aead {

/** Compares every byte, whatever the first difference, so the time taken says nothing about the tag. */
inline bool TagsEqual(std::span<const std::byte> a, std::span<const std::byte> b)
{
    std::byte diff{0};
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == std::byte{0};
}

#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
/** Seals (plain1, plain2) under `key` (the eight ChaCha20 key words) and `nonce` with `aad` into `cipher`
 *  (plain1 + plain2 + 16 bytes), as the AEAD does: each batch of eight ChaCha20 blocks in AVX2 registers while the
 *  integer units run Poly1305 over the batch before it. Needs AVX2 and BMI2; for messages below 2^37 bytes (the
 *  block counter must not wrap). `cipher` may be the plaintext's memory, no other overlap. */
void SealAvx2(const uint32_t* key, ChaCha20Nonce nonce, std::span<const std::byte> plain1,
              std::span<const std::byte> plain2, std::span<const std::byte> aad, std::span<std::byte> cipher);

/** Messages up to this many bytes take OpenShortAvx2. */
inline constexpr size_t SHORT_MESSAGE_AVX2 = 256;

/** Opens a message of 1 to SHORT_MESSAGE_AVX2 bytes (`cipher`: the message and the tag) under `key` and `nonce` with
 *  `aad` into (plain1, plain2), as the AEAD does: block 0 (the one-time key) in integer registers beside the AVX2 rows
 *  of the message's keystream, so that the tag over the ciphertext runs while the rows still do. Needs AVX2 and BMI2.
 *  Returns false, writing nothing, when the tag does not match. */
bool OpenShortAvx2(const uint32_t* key, ChaCha20Nonce nonce, std::span<const std::byte> cipher,
                   std::span<const std::byte> aad, std::span<std::byte> plain1, std::span<std::byte> plain2);
#endif

} // namespace aead

#endif // ORRINDEL_CRYPTO_CHACHA20POLY1305_KERNELS_H
