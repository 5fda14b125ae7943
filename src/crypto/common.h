#ifndef ORRINDEL_CRYPTO_COMMON_H
#define ORRINDEL_CRYPTO_COMMON_H

// Byte-order helpers of the crypto primitives. They read and write at any alignment (through
// memcpy, which compiles to a single load or store) and compile to a byte swap where needed.

#include <cstdint>
#include <cstring>

/** For the round functions of unrolled compressions, which must all fold into one body. */
#define CRYPTO_ALWAYS_INLINE inline __attribute__((always_inline))

inline uint32_t ReadLE32(const unsigned char* p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap32(x);
    return x;
}

inline uint64_t ReadLE64(const unsigned char* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap64(x);
    return x;
}

inline uint32_t ReadBE32(const unsigned char* p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap32(x);
    return x;
}

inline uint64_t ReadBE64(const unsigned char* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap64(x);
    return x;
}

inline void WriteLE32(unsigned char* p, uint32_t x)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}

inline void WriteLE64(unsigned char* p, uint64_t x)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

inline void WriteBE32(unsigned char* p, uint32_t x)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}

inline void WriteBE64(unsigned char* p, uint64_t x)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

inline constexpr uint32_t RotL32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline constexpr uint32_t RotR32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline constexpr uint64_t RotL64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }
inline constexpr uint64_t RotR64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

#endif // ORRINDEL_CRYPTO_COMMON_H
