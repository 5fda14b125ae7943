#ifndef ORRINDEL_UTIL_STRENCODINGS_H
#define ORRINDEL_UTIL_STRENCODINGS_H

// Text to bytes and numbers and back, on bytes of ASCII text and independent of the locale.
// Every function is pure and thread-safe. Parsers never throw and never log: failure is an
// absent optional, false, or (for ParseTrimmedInteger) a saturated value, and out-parameters are
// written only on success.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

/** Space and the control characters 0x09 to 0x0D (tab, LF, VT, FF, CR). */
constexpr bool IsSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
/** '0' to '9' only. */
constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// --- Hex, Base64, Base32 ---------------------------------------------------------------------

/** True for non-empty text of hex digits (either case) of even length; no prefix, no spaces. */
bool IsHexString(std::string_view str);

/**
 * Bytes of hex text, two digits per byte. Whitespace may lead, trail and stand between byte
 * pairs, never inside one. Absent for any other character or a lone digit; empty for empty or
 * all-whitespace text.
 */
std::optional<std::vector<uint8_t>> TryParseHexBytes(std::string_view str);

/** TryParseHexBytes, with an empty vector for text it rejects: empty and invalid text look alike,
 *  so callers that must tell them apart use TryParseHexBytes. */
std::vector<uint8_t> ParseHexBytes(std::string_view str);

/** RFC 4648 Base64 with '=' fill to a multiple of 4 characters. */
std::string EncodeBase64(std::span<const uint8_t> input);
/**
 * Strict Base64: the length must be a multiple of 4, at most two '=' at the end, no whitespace,
 * and the unused bits of the last character must be zero.
 */
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view str);

/** RFC 4648 Base32 in lower case; with `pad`, '=' fill to a multiple of 8 characters. */
std::string EncodeBase32(std::span<const uint8_t> input, bool pad = true);
/**
 * Base32 in either case. The length must be a multiple of 8 (callers holding unfilled text add
 * the fill first); one, three, four or six fill characters are accepted, and the unused bits of
 * the last character must be zero.
 */
std::optional<std::vector<uint8_t>> DecodeBase32(std::string_view str);

/**
 * Regroups a stream of `from_bits`-bit values into `to_bits`-bit values, most significant first,
 * calling `outfn` for each. `infn` maps an input element to its value, or to a negative number to
 * reject it. With `pad`, leftover bits are emitted left-aligned; without it, leftovers must be
 * fewer than `from_bits` and all zero. Returns false on a rejected element or bad leftovers.
 */
template <int from_bits, int to_bits, bool pad, typename O, typename It, typename I>
bool RegroupBits(O outfn, It it, It end, I infn)
{
    static_assert(from_bits > 0 && to_bits > 0 && from_bits + to_bits <= 32);
    constexpr uint32_t out_mask = (uint32_t{1} << to_bits) - 1;
    constexpr uint32_t acc_mask = (uint32_t{1} << (from_bits + to_bits - 1)) - 1;
    uint32_t acc = 0;
    int bits = 0;
    for (; it != end; ++it) {
        const int v = infn(*it);
        if (v < 0) return false;
        acc = ((acc << from_bits) | static_cast<uint32_t>(v)) & acc_mask;
        bits += from_bits;
        while (bits >= to_bits) {
            bits -= to_bits;
            outfn((acc >> bits) & out_mask);
        }
    }
    if constexpr (pad) {
        if (bits) outfn((acc << (to_bits - bits)) & out_mask);
    } else if (bits >= from_bits || ((acc << (to_bits - bits)) & out_mask)) {
        return false;
    }
    return true;
}

// --- Numbers -----------------------------------------------------------------------------------

/**
 * Strict decimal: an optional '-' (signed types only) and at least one digit, nothing else, and
 * the value must fit T. Leading zeros are allowed.
 */
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view str)
{
    if (str.empty()) return std::nullopt;
    // from_chars takes a '-' only for signed types and never a '+' or whitespace: the grammar here.
    T value{};
    const char* const end = str.data() + str.size();
    const auto [ptr, ec] = std::from_chars(str.data(), end, value, 10);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

/** As ParseDecimal, but one leading '+' is accepted. Stores through `out` (if set) on success. */
bool ParseSigned32(std::string_view str, int32_t* out);
bool ParseSigned64(std::string_view str, int64_t* out);
bool ParseUnsigned8(std::string_view str, uint8_t* out);
bool ParseUnsigned16(std::string_view str, uint16_t* out);
bool ParseUnsigned32(std::string_view str, uint32_t* out);
bool ParseUnsigned64(std::string_view str, uint64_t* out);

/**
 * Lenient integer: whitespace trimmed, an optional sign, then as many digits as follow; the rest
 * is ignored. 0 when there is no digit; T's minimum or maximum when the digits do not fit.
 */
template <std::integral T>
T ParseTrimmedInteger(std::string_view str);
extern template int32_t ParseTrimmedInteger<int32_t>(std::string_view);
extern template int64_t ParseTrimmedInteger<int64_t>(std::string_view);

/** Multipliers of the unit letter that may end a byte size; lower case 1000s, upper case 1024s. */
enum class SizeUnit : uint64_t {
    B = 1,
    k = 1000ULL,
    K = 1024ULL,
    m = 1000ULL * 1000,
    M = 1024ULL * 1024,
    g = 1000ULL * 1000 * 1000,
    G = 1024ULL * 1024 * 1024,
    t = 1000ULL * 1000 * 1000 * 1000,
    T = 1024ULL * 1024 * 1024 * 1024,
};

/**
 * A byte count: decimal digits, optionally followed by one unit letter; without a letter the
 * number counts `default_multiplier` units. Absent on any other text or on overflow.
 */
std::optional<uint64_t> ParseByteSize(std::string_view str, SizeUnit default_multiplier);

/**
 * Splits "host", "host:port", "[v6]:port" or a bare IPv6 address. `host` is always assigned
 * (without brackets); `port` only when a port number was parsed. False when the text after the
 * separating colon is no valid port, or the port is 0.
 */
bool SplitHostAndPort(std::string_view in, uint16_t& port, std::string& host);

/**
 * A decimal number with optional fraction and exponent, scaled by 10^decimals, into a signed
 * 64-bit integer of magnitude below 10^18. Rejects leading '+', whitespace, leading zeros before
 * further digits, a bare '.5' or '5.', any trailing text, and values finer than 10^-decimals.
 * Stores through `amount_out` (if set) only on success.
 */
bool ParseFixedPointNumber(std::string_view val, int decimals, int64_t* amount_out);

// --- Sanitising and case -----------------------------------------------------------------------

/** The character sets text from outside is reduced to; all include ASCII letters and digits. */
enum class SafeSet : int32_t {
    Default = 0,          //!< plus " .,;-_/:?@()"
    UserAgentComment = 1, //!< plus " .,;-_?@"
    Narrow = 2,           //!< plus ".-_"
    Uri = 3,              //!< plus "!*'();:@&=+$,/?#[]-_.~%"
    Printable = 4,        //!< printable ASCII, 0x20 to 0x7E
};

/**
 * Keeps the bytes of `str` that are in the set. Others are dropped, or with `escape` written as
 * '%' and two upper-case hex digits ('%' itself passes unescaped).
 */
std::string FilterSafeChars(std::string_view str, SafeSet set = SafeSet::Default, bool escape = false);

/**
 * Word-wraps text to `width` columns, indenting continuation lines by `indent` spaces. Words
 * longer than a line stay whole; line feeds in the text restart the count. Requires
 * width >= indent.
 */
std::string WrapParagraph(std::string_view in, size_t width, size_t indent);

/** Case conversion of 'A'-'Z' / 'a'-'z' only; every other byte is copied unchanged. */
std::string ToLowerAscii(std::string_view str);
std::string ToUpperAscii(std::string_view str);
/** Raises a first byte 'a'-'z' to upper case. */
std::string CapitalizeFirst(std::string str);

#endif // ORRINDEL_UTIL_STRENCODINGS_H
