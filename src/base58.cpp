#include <base58.h>

#include <hash.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

namespace base58 {
namespace {

constexpr const char* ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeReverseMap()
{
    std::array<int8_t, 256> map{};
    for (auto& v : map) v = -1;
    for (int i = 0; i < 58; ++i) map[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return map;
}
constexpr std::array<int8_t, 256> REVERSE = MakeReverseMap();

} // namespace
} // namespace base58

std::string Base58Encode(std::span<const unsigned char> input)
{
    size_t zeroes = 0;
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);
    // 138/100 lies just above log(256) / log(58).
    std::vector<unsigned char> b58(input.size() * 138 / 100 + 1);
    size_t length = 0;
    for (const unsigned char byte : input) {
        int carry = byte;
        size_t i = 0;
        for (auto it = b58.rbegin(); (carry != 0 || i < length) && it != b58.rend(); ++it, ++i) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        assert(carry == 0);
        length = i;
    }
    auto it = b58.begin() + static_cast<std::ptrdiff_t>(b58.size() - length);
    while (it != b58.end() && *it == 0) ++it;
    std::string str;
    str.reserve(zeroes + static_cast<size_t>(b58.end() - it));
    str.assign(zeroes, '1');
    while (it != b58.end()) str += base58::ALPHABET[*(it++)];
    return str;
}

bool Base58Decode(const char* psz, std::vector<unsigned char>& ret, int max_ret_len)
{
    while (*psz && IsSpace(*psz)) ++psz;
    int zeroes = 0;
    while (*psz == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++psz;
    }
    // 733/1000 lies just above log(58) / log(256).
    const size_t size = std::strlen(psz) * 733 / 1000 + 1;
    std::vector<unsigned char> b256(size);
    int length = 0;
    while (*psz && !IsSpace(*psz)) {
        int carry = base58::REVERSE[static_cast<unsigned char>(*psz)];
        if (carry == -1) return false;
        int i = 0;
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        assert(carry == 0);
        length = i;
        if (length + zeroes > max_ret_len) return false;
        ++psz;
    }
    while (IsSpace(*psz)) ++psz;
    if (*psz != 0) return false;
    std::vector<unsigned char> out(static_cast<size_t>(zeroes), 0);
    out.insert(out.end(), b256.end() - length, b256.end());
    ret = std::move(out);
    return true;
}

bool Base58DecodeString(std::string_view str, std::vector<unsigned char>& ret, int max_ret_len)
{
    if (str.find('\0') != std::string_view::npos) return false;
    const std::string copy{str};
    return Base58Decode(copy.c_str(), ret, max_ret_len);
}

std::string Base58CheckEncode(std::span<const unsigned char> payload)
{
    std::vector<unsigned char> buf(payload.begin(), payload.end());
    const uint256 hash = Hash(payload);
    buf.insert(buf.end(), hash.begin(), hash.begin() + 4);
    return Base58Encode(buf);
}

bool Base58CheckDecode(std::string_view str, std::vector<unsigned char>& ret, int max_ret_len)
{
    const int limit = max_ret_len >= std::numeric_limits<int>::max() - 3 ? std::numeric_limits<int>::max()
                                                                         : max_ret_len + 4;
    if (!Base58DecodeString(str, ret, limit) || ret.size() < 4) {
        ret.clear();
        return false;
    }
    const uint256 hash = Hash(std::span{ret}.first(ret.size() - 4));
    if (std::memcmp(hash.begin(), ret.data() + ret.size() - 4, 4) != 0) {
        ret.clear();
        return false;
    }
    ret.erase(ret.end() - 4, ret.end());
    return true;
}
