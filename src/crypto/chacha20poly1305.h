#ifndef ORRINDEL_CRYPTO_CHACHA20POLY1305_H
#define ORRINDEL_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>

#include <cstddef>
#include <cstdint>
#include <span>

/** The ChaCha20-Poly1305 AEAD of RFC 8439 section 2.8. The sealed form of (plain1, plain2) is the
 *  ciphertext of plain1, then that of plain2 (one keystream, so only the total matters), then the
 *  16-byte tag. Holds the key and wipes it when destroyed. Not copyable; one thread at a time. */
class ChaCha20Poly1305Aead
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned EXPANSION = 16;

    explicit ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept;
    ~ChaCha20Poly1305Aead();
    void SetKey(std::span<const std::byte> key) noexcept;

    /** cipher must be exactly plain1 + plain2 + EXPANSION bytes (assertion). */
    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
                 ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept;
    /** cipher must be exactly plain1 + plain2 + EXPANSION bytes (assertion); the caller fixes the split.
     *  Returns false, writing nothing, when the tag does not match; else writes both parts. */
    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                 std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;
    /** The keystream of `nonce` from block 1: the bytes that would encrypt a message under it. */
    void Keystream(ChaCha20Nonce nonce, std::span<std::byte> keystream) noexcept;

private:
    ChaCha20Stream m_chacha20;
    uint32_t m_key[8]; // the key as ChaCha20 state words, for the one-pass seal
};

/** ChaCha20Poly1305Aead with nonces taken from packet counters: packet n under key k uses the nonce
 *  (n, k), and after rekey_interval packets the key is replaced by keystream of the nonce
 *  (0xFFFFFFFF, k). Every Encrypt and Decrypt call counts as a packet, rejected ones included. */
class ForwardSecureAead
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Poly1305Aead::KEYLEN;
    static constexpr unsigned EXPANSION = ChaCha20Poly1305Aead::EXPANSION;

    ForwardSecureAead(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
        : m_aead(key), m_rekey_interval(rekey_interval) {}

    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
                 std::span<std::byte> cipher) noexcept;
    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, std::span<std::byte> plain1,
                 std::span<std::byte> plain2) noexcept;

private:
    /** Counts one packet and rekeys when the interval is reached. */
    void AdvancePacket() noexcept;
    ChaCha20Nonce CurrentNonce() const noexcept { return {m_packet_counter, m_rekey_counter}; }

    ChaCha20Poly1305Aead m_aead;
    const uint32_t m_rekey_interval; // packets per key
    uint32_t m_packet_counter{0};    // packets under the current key
    uint64_t m_rekey_counter{0};     // rekeys so far
};

#endif // ORRINDEL_CRYPTO_CHACHA20POLY1305_H
