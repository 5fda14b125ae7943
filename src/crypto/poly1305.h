#ifndef ORRINDEL_CRYPTO_POLY1305_H
#define ORRINDEL_CRYPTO_POLY1305_H

#include <cstddef>
#include <cstdint>
#include <span>

/** The one-time authenticator Poly1305 (RFC 8439 section 2.5). A key must authenticate one message only.
 *  Update any number of times, then Finalize once, which also wipes the key and accumulator.
 *  Not copyable; one thread at a time. */
class Poly1305
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned TAGLEN = 16;

    /** key must be KEYLEN bytes (r, clamped, then s). */
    explicit Poly1305(std::span<const std::byte> key) noexcept;
    ~Poly1305();
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    Poly1305& Update(std::span<const std::byte> msg) noexcept;
    /** Writes the tag; out must be TAGLEN bytes. */
    void Finalize(std::span<std::byte> out) noexcept;

private:
    uint32_t m_r[5];   // clamped multiplier, 26-bit limbs
    uint32_t m_h[5];   // accumulator, 26-bit limbs
    uint32_t m_pad[4]; // s, key bytes 16..31
    unsigned char m_buffer[16];
    size_t m_leftover{0}; // bytes pending in m_buffer
};

#endif // ORRINDEL_CRYPTO_POLY1305_H
