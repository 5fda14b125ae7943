// Bech32 and Bech32m (BIP 173, BIP 350): witness addresses and the long ML-DSA addresses. Besides encoding and
// decoding, a text that fails can be searched for the characters most likely wrong. The text-level routines are
// shared with codex32 seed shares, which bring their own checksum. Pure functions, any thread.

#ifndef ORRINDEL_BECH32_H
#define ORRINDEL_BECH32_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bech32 {

enum class Encoding {
    INVALID = 0, //!< failed decode
    BECH32 = 1,  //!< checksum constant 1
    BECH32M = 2, //!< checksum constant 0x2bc830a3
};

/** The result of Bech32Decode: INVALID with empty hrp and data on failure. */
struct Bech32DecodeResult {
    Encoding encoding{Encoding::INVALID};
    std::string hrp;           //!< lower case
    std::vector<uint8_t> data; //!< 5-bit values, checksum removed

    Bech32DecodeResult() = default;
    Bech32DecodeResult(Encoding enc, std::string h, std::vector<uint8_t> d)
        : encoding{enc}, hrp{std::move(h)}, data{std::move(d)} {}
};

/** The longest text that Bech32LocateErrors considers for addresses. */
inline constexpr size_t CHARLIMIT = 90;

/** The text of hrp (lower case, asserted) and values (each below 32) with the checksum of encoding
 *  (BECH32 or BECH32M, asserted). */
std::string Bech32Encode(Encoding encoding, std::string_view hrp, const std::vector<uint8_t>& values);

/** Decodes a text of at most max_len characters; upper-case texts are accepted, mixed case is not. */
Bech32DecodeResult Bech32Decode(std::string_view str, size_t max_len);

/** For a text that does not decode: a message and the positions of the likely wrong characters (indices into the
 *  text). An empty message means the text is valid in one of the two variants. */
std::pair<std::string, std::vector<int>> Bech32LocateErrors(std::string_view str, size_t max_len);

// --- the routines shared with codex32 ---

/** The value (0 to 31) of a character of the set, in lower or upper case; -1 for every other byte. */
int Bech32CharValue(char c);

/** The lower-case character of a value below 32 (asserted). */
char Bech32CharOf(uint8_t value);

/** The checksum residue of the values over GF(32). */
uint32_t Bech32PolyMod(const std::vector<uint8_t>& values);

/** Appends the position of each character below 33 or above 126 and of each letter whose case differs from the
 *  first letter's; true when nothing was appended. */
bool Bech32CheckCharacters(std::string_view str, std::vector<int>& errors);

/** The hrp expanded (high bits, 0, low bits) followed by the values: what the checksum is computed over. */
std::vector<uint8_t> Bech32ChecksumInput(std::string_view hrp, const std::vector<uint8_t>& values);

/** hrp (no upper-case letter, asserted), '1', then the characters of values and of checksum. */
std::string Bech32AssembleText(std::string_view hrp, const std::vector<uint8_t>& values,
                               const std::vector<uint8_t>& checksum);

/** The lower-cased hrp and every value after the separator (checksum included); both empty when the characters,
 *  the separator, the length (above max_len) or the checksum length do not fit. */
std::pair<std::string, std::vector<uint8_t>> Bech32ParseText(std::string_view str, size_t max_len,
                                                             size_t checksum_len);

} // namespace bech32

#endif // ORRINDEL_BECH32_H
