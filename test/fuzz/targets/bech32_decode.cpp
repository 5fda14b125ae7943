// Bech32 and Bech32m text as segregated-witness addresses carry it. What decodes encodes back to the text in lower
// case; what does not decode is explained by the error locator, whose positions lie inside the text.

#include <fuzz.h>

#include <bech32.h>
#include <fuzz_input.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

FUZZ_TARGET(bech32_decode)
{
    const std::string text = fuzz::AsString(buffer);
    const auto result = bech32::Bech32Decode(text, bech32::CHARLIMIT);
    if (result.encoding == bech32::Encoding::INVALID) {
        assert(result.hrp.empty() && result.data.empty());
        const auto [message, positions] = bech32::Bech32LocateErrors(text, bech32::CHARLIMIT);
        for (const int pos : positions) assert(pos >= 0 && size_t(pos) < text.size());
    } else {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        assert(bech32::Bech32Encode(result.encoding, result.hrp, result.data) == lower);
        assert(bech32::Bech32LocateErrors(text, bech32::CHARLIMIT).first.empty());
    }
}
