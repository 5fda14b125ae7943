/*
 * Converts bytes to base-58 text and back by repeated multiplication in a digit buffer filled from
 * its end, and adds or checks a four-byte checksum. Both plain decoders end in DecodeRange, which
 * enforces the size limit while it works. The checksummed pair wraps the plain functions: encoding
 * appends the start of the payload's hash, and decoding asks for four bytes more, compares them
 * and cuts them off.
 */
#include <base58.h>

#include <crypto/cleanse.h>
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

// Inverse of ALPHABET over all byte values, with -1 for bytes that are no digit, such as '0', 'O',
// 'I' and 'l'. The unsigned index keeps bytes above 127 from turning negative.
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
    // Leading zero bytes do not change the number, so they are counted apart. The bytes 00 FF give
    // "15Q": one '1' for the zero, then 255 = 4 * 58 + 23, digits '5' and 'Q'.
    size_t zeroes = 0;
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);
    // 138/100 lies just above log(256) / log(58).
    std::vector<unsigned char> b58(input.size() * 138 / 100 + 1);
    size_t length = 0;
    for (const unsigned char byte : input) {
        int carry = byte;
        size_t i = 0;
        // Multiplies the number so far by 256 and adds the byte, lowest digit first. A zero carry
        // alone must not end the loop: digits up to length still have to be multiplied.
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
    // These digits are the input in another form, so they are wiped before the buffer is freed.
    CleanseMemory(b58.data(), b58.size());
    return str;
}

namespace base58 {
namespace {

/** Decodes [p, end); the text holds no NUL. */
bool DecodeRange(const char* p, const char* end, std::vector<unsigned char>& ret, int max_ret_len)
{
    while (p != end && IsSpace(*p)) ++p;
    int zeroes = 0;
    while (p != end && *p == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++p;
    }
    // 733/1000 lies just above log(58) / log(256). The number never needs more than max_ret_len + 1 bytes before
    // decoding gives up, so an over-long text costs no larger buffer than an address.
    const size_t needed = static_cast<size_t>(end - p) * 733 / 1000 + 1;
    const size_t size = std::min(needed, static_cast<size_t>(std::max(max_ret_len, 0)) + 1);
    std::vector<unsigned char> b256(size);
    int length = 0;
    while (p != end && !IsSpace(*p)) {
        int carry = REVERSE[static_cast<unsigned char>(*p)];
        if (carry == -1) return false;
        int i = 0;
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        assert(carry == 0);
        length = i;
        // Tested after each character, so the next one starts from at most max_ret_len bytes and
        // can add only one. This keeps the carry assertion true with the capped buffer.
        if (length + zeroes > max_ret_len) return false;
        ++p;
    }
    while (p != end && IsSpace(*p)) ++p;
    // Whitespace also ends the digit loop, so text left over here means a gap inside the number:
    // "2 2" fails.
    if (p != end) return false;
    std::vector<unsigned char> out(static_cast<size_t>(zeroes), 0);
    out.insert(out.end(), b256.end() - length, b256.end());
    // Private-key and extended-key texts pass through here: leave no copy of their bytes behind.
    CleanseMemory(b256.data(), b256.size());
    ret = std::move(out);
    return true;
}

} // namespace
} // namespace base58

bool Base58Decode(const char* psz, std::vector<unsigned char>& ret, int max_ret_len)
{
    return base58::DecodeRange(psz, psz + std::strlen(psz), ret, max_ret_len);
}

bool Base58DecodeString(std::string_view str, std::vector<unsigned char>& ret, int max_ret_len)
{
    if (str.find('\0') != std::string_view::npos) return false;
    return base58::DecodeRange(str.data(), str.data() + str.size(), ret, max_ret_len);
}

std::string Base58CheckEncode(std::span<const unsigned char> payload)
{
    std::vector<unsigned char> buf(payload.begin(), payload.end());
    const uint256 hash = Hash(payload);
    buf.insert(buf.end(), hash.begin(), hash.begin() + 4);
    std::string text = Base58Encode(buf);
    CleanseMemory(buf.data(), buf.size());
    return text;
}

bool Base58CheckDecode(std::string_view str, std::vector<unsigned char>& ret, int max_ret_len)
{
    // Makes room for the checksum, clamped so that adding 4 cannot overflow int.
    const int limit = max_ret_len >= std::numeric_limits<int>::max() - 3 ? std::numeric_limits<int>::max()
                                                                         : max_ret_len + 4;
    // The decoder leaves ret alone on failure, hence the clear. The size test must come before the
    // hash, where size() - 4 would wrap around for a shorter result.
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
