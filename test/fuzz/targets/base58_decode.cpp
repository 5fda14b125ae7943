// Base58 and Base58Check text as addresses, WIF secrets and extended keys carry it. What decodes encodes back to the
// text without its surrounding whitespace; a decoded string re-encodes to itself.

#include <fuzz.h>
#include <fuzz_input.h>

#include <base58.h>

#include <cassert>
#include <string>
#include <vector>

namespace {
// Trims as the decoder does: the whitespace it skips around the digits.
std::string Base58TrimmedText(const std::string& text)
{
    const char* spaces = " \f\n\r\t\v";
    const size_t begin = text.find_first_not_of(spaces);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(spaces) - begin + 1);
}
} // namespace

FUZZ_TARGET(base58_decode)
{
    fuzz::FuzzInput input{buffer};
    const int max_len = input.IntegralInRange<int>(0, 200);
    const std::string text = input.RestString();

    std::vector<unsigned char> decoded;
    if (Base58DecodeString(text, decoded, max_len)) {
        assert(decoded.size() <= size_t(max_len));
        assert(Base58Encode(decoded) == Base58TrimmedText(text));
    }
    std::vector<unsigned char> payload;
    if (Base58CheckDecode(text, payload, max_len)) {
        assert(payload.size() <= size_t(max_len));
        assert(Base58CheckEncode(payload) == Base58TrimmedText(text));
    }
    // Any bytes encode, and decode back.
    const std::string encoded = Base58Encode(buffer);
    std::vector<unsigned char> back;
    assert(Base58DecodeString(encoded, back, int(buffer.size())));
    assert(std::equal(back.begin(), back.end(), buffer.begin(), buffer.end()));
}
