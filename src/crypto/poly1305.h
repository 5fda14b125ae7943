#ifndef ORRINDEL_CRYPTO_POLY1305_H
#define ORRINDEL_CRYPTO_POLY1305_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace poly1305 {
struct Kernel;
} // namespace poly1305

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
    const poly1305::Kernel* m_kernel; // the kernel chosen when this authenticator was made
    uint64_t m_state[16];             // r, accumulator and s in the kernel's layout
    unsigned char m_buffer[16];
    size_t m_leftover{0}; // bytes pending in m_buffer
};

/** Permission bits for SelectPoly1305Implementation. */
enum Poly1305Accel : unsigned {
    POLY1305_ACCEL_NONE = 0,
    POLY1305_ACCEL_RADIX64 = 1, //!< 64-bit limbs with 128-bit products
    POLY1305_ACCEL_AVX2 = 2,    //!< eight blocks at once (preferred over the former when both are permitted)
    POLY1305_ACCEL_AVX512 = 4,  //!< sixteen blocks at once (with AVX2 also permitted)
    POLY1305_ACCEL_ALL = 7,
};

/** Chooses the fastest Poly1305 kernel that `permitted` and the compiler allow, for every authenticator
 *  made from now on. Returns a description: "avx512(16way);avx2(8way)", "avx2(8way)", "radix64" or "standard". Not thread-safe: it must finish
 *  before any other thread makes an authenticator. Until it is first called the portable kernel is used. */
std::string SelectPoly1305Implementation(unsigned permitted);

#endif // ORRINDEL_CRYPTO_POLY1305_H
