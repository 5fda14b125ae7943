/*
 * Encodes bytes as hex through a 512-character table built at compile time, so each byte costs one
 * lookup; the string form sizes its result first and fills it in place.
 */
#include <crypto/hex_base.h>

#include <array>
#include <cassert>
#include <cstring>

namespace {

constexpr std::array<char, 512> MakeHexPairs()
{
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> table{};
    for (int i = 0; i < 256; ++i) {
        // Byte 0xa7 (167) puts 'a' at index 334 and '7' at 335.
        table[2 * i] = digits[i >> 4];
        table[2 * i + 1] = digits[i & 15];
    }
    return table;
}

constexpr std::array<char, 512> g_hex_pairs = MakeHexPairs();

} // namespace

char* EncodeHexTo(std::span<const uint8_t> bytes, char* out)
{
    for (uint8_t b : bytes) {
        // One two-character copy per byte, not two single stores.
        std::memcpy(out, &g_hex_pairs[2 * b], 2);
        out += 2;
    }
    // Empty input returns out unchanged, and no terminating null is written.
    return out;
}

std::string EncodeHex(std::span<const uint8_t> bytes)
{
    std::string rv(bytes.size() * 2, '\0');
    [[maybe_unused]] const char* end = EncodeHexTo(bytes, rv.data());
    assert(end == rv.data() + rv.size());
    return rv;
}
