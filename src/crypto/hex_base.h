#ifndef ORRINDEL_CRYPTO_HEX_BASE_H
#define ORRINDEL_CRYPTO_HEX_BASE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/** Lower-case hexadecimal text of a byte string: two characters per byte, high nibble first. */
std::string EncodeHex(std::span<const uint8_t> bytes);

/** Overload for any contiguous range of byte-sized elements (char, unsigned char, std::byte). */
template <typename T>
    requires(sizeof(typename T::value_type) == 1)
std::string EncodeHex(const T& container)
{
    return EncodeHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::data(container)), std::size(container)));
}

/** Value of one hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or -1 for any other byte. */
signed char HexDigitValue(char c);

#endif // ORRINDEL_CRYPTO_HEX_BASE_H
