#ifndef ORRINDEL_CRYPTO_HEX_BASE_H
#define ORRINDEL_CRYPTO_HEX_BASE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/** Lower-case hexadecimal text of a byte string: two characters per byte, high nibble first. */
std::string EncodeHex(std::span<const uint8_t> bytes);

/** The text of EncodeHex written to `out`, which must have room for 2 * bytes.size() characters; returns the end of
 *  what was written. For callers that assemble large texts without a string per piece. */
char* EncodeHexTo(std::span<const uint8_t> bytes, char* out);

/** Overload for any contiguous range of byte-sized elements (char, unsigned char, std::byte). */
template <typename T>
    requires(sizeof(typename T::value_type) == 1)
std::string EncodeHex(const T& container)
{
    return EncodeHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::data(container)), std::size(container)));
}

namespace hex_detail {
constexpr std::array<signed char, 256> MakeDigitValues()
{
    std::array<signed char, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = -1;
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        table['a' + i] = static_cast<signed char>(10 + i);
        table['A' + i] = static_cast<signed char>(10 + i);
    }
    return table;
}
inline constexpr std::array<signed char, 256> g_digit_values{MakeDigitValues()};
} // namespace hex_detail

/** Value of one hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or -1 for any other byte. Inline: the text parsers
 *  call it once per character. */
inline signed char HexDigitValue(char c) { return hex_detail::g_digit_values[static_cast<unsigned char>(c)]; }

#endif // ORRINDEL_CRYPTO_HEX_BASE_H
