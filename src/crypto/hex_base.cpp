#include <crypto/hex_base.h>

#include <array>
#include <cassert>

namespace {

constexpr std::array<char, 512> MakeHexPairs()
{
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> table{};
    for (int i = 0; i < 256; ++i) {
        table[2 * i] = digits[i >> 4];
        table[2 * i + 1] = digits[i & 15];
    }
    return table;
}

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

constexpr std::array<char, 512> g_hex_pairs = MakeHexPairs();
constexpr std::array<signed char, 256> g_hex_digit_values = MakeDigitValues();

} // namespace

std::string EncodeHex(std::span<const uint8_t> bytes)
{
    std::string rv(bytes.size() * 2, '\0');
    char* it = rv.data();
    for (uint8_t b : bytes) {
        *it++ = g_hex_pairs[2 * b];
        *it++ = g_hex_pairs[2 * b + 1];
    }
    assert(it == rv.data() + rv.size());
    return rv;
}

signed char HexDigitValue(char c)
{
    return g_hex_digit_values[static_cast<unsigned char>(c)];
}
