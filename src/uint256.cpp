/*
 * Converts blobs to and from hex text, whose byte order is the reverse of storage. The strict and
 * user-facing parsers check length and digits first, then leave the filling to SetHexLenient,
 * which has no way to report an error. The derived classes wrap the base result in their own type.
 */
#include <uint256.h>

#include <crypto/hex_base.h>

#include <algorithm>

namespace {
bool IsHexSpace(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }
} // namespace

template <unsigned int BITS>
std::string fixed_blob<BITS>::GetHex() const
{
    std::array<uint8_t, WIDTH> reversed;
    std::reverse_copy(m_data.begin(), m_data.end(), reversed.begin());
    return EncodeHex(std::span<const uint8_t>(reversed));
}

template <unsigned int BITS>
void fixed_blob<BITS>::SetHexLenient(std::string_view str)
{
    // The loop below writes just the bytes it has digits for, so the rest must already be zero.
    SetNull();
    while (!str.empty() && IsHexSpace(str.front())) str.remove_prefix(1);
    while (!str.empty() && IsHexSpace(str.back())) str.remove_suffix(1);
    if (str.size() >= 2 && str[0] == '0' && str[1] == 'x') str.remove_prefix(2);

    size_t digits = 0;
    while (digits < str.size() && HexDigitValue(str[digits]) != -1) ++digits;

    // Fill from byte 0 with the digits taken from the end of the run: low nibble first, then high nibble.
    size_t pos = digits;
    for (int i = 0; i < WIDTH && pos > 0; ++i) {
        uint8_t byte = uint8_t(HexDigitValue(str[--pos]));
        // With an odd digit count the last high nibble stays zero: "abc" stores 0xbc in byte 0,
        // then 0x0a in byte 1.
        if (pos > 0) byte |= uint8_t(HexDigitValue(str[--pos]) << 4);
        m_data[i] = byte;
    }
}

template <unsigned int BITS>
std::optional<fixed_blob<BITS>> fixed_blob<BITS>::FromHexStrict(std::string_view str)
{
    if (str.size() != size_t(2 * WIDTH)) return std::nullopt;
    // Rules out whitespace and the x of a prefix too, so SetHexLenient then consumes the full
    // string.
    if (!std::all_of(str.begin(), str.end(), [](char c) { return HexDigitValue(c) != -1; })) return std::nullopt;
    fixed_blob blob;
    blob.SetHexLenient(str);
    return blob;
}

template class fixed_blob<160>;
template class fixed_blob<256>;

std::optional<uint160> uint160::FromHex(std::string_view str)
{
    auto blob = FromHexStrict(str);
    if (!blob) return std::nullopt;
    return uint160{*blob};
}

std::optional<uint256> uint256::FromHex(std::string_view str)
{
    auto blob = FromHexStrict(str);
    if (!blob) return std::nullopt;
    return uint256{*blob};
}

std::optional<uint256> uint256::FromUserHex(std::string_view str)
{
    if (str.size() >= 2 && str[0] == '0' && str[1] == 'x') str.remove_prefix(2);
    // Measured without the prefix; SetHexLenient would silently drop the excess leading digits.
    if (str.size() > size_t(2 * WIDTH)) return std::nullopt;
    if (!std::all_of(str.begin(), str.end(), [](char c) { return HexDigitValue(c) != -1; })) return std::nullopt;
    uint256 v;
    v.SetHexLenient(str);
    return v;
}
