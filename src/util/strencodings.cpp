#include <util/strencodings.h>

#include <crypto/hex_base.h>
#include <textformat.h>
#include <util/string.h>

#include <array>
#include <cassert>

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

constexpr std::array<int8_t, 256> MakeBase64Table()
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> MakeBase32Table()
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 26; ++i) {
        table['a' + i] = static_cast<int8_t>(i);
        table['A' + i] = static_cast<int8_t>(i);
    }
    for (int i = 0; i < 6; ++i) table['2' + i] = static_cast<int8_t>(26 + i);
    return table;
}

constexpr std::array<int8_t, 256> kBase64Values = MakeBase64Table();
constexpr std::array<int8_t, 256> kBase32Values = MakeBase32Table();

bool EndsWith(std::string_view str, std::string_view tail)
{
    return str.size() >= tail.size() && str.substr(str.size() - tail.size()) == tail;
}

template <int N>
std::optional<std::vector<uint8_t>> DecodeWithTable(std::string_view str, const std::array<int8_t, 256>& table, size_t reserve)
{
    std::vector<uint8_t> out;
    out.reserve(reserve);
    const bool ok = RegroupBits<N, 8, false>([&out](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); },
                                             str.begin(), str.end(),
                                             [&table](char c) { return static_cast<int>(table[static_cast<uint8_t>(c)]); });
    if (!ok) return std::nullopt;
    return out;
}

/** Bytes regrouped into N-bit digits of the alphabet, then '=' up to a multiple of `block`. */
template <int N>
std::string EncodeWithAlphabet(std::span<const uint8_t> input, const char* alphabet, size_t block, bool pad)
{
    const size_t bytes_per_block = block * N / 8;
    std::string out;
    out.reserve(((input.size() + bytes_per_block - 1) / bytes_per_block) * block);
    RegroupBits<8, N, true>([&out, alphabet](uint32_t v) { out += alphabet[v]; }, input.begin(), input.end(),
                            [](uint8_t b) { return static_cast<int>(b); });
    if (pad) {
        while (out.size() % block != 0) out += '=';
    }
    return out;
}

} // namespace

bool IsHexString(std::string_view str)
{
    for (const char c : str) {
        if (HexDigitValue(c) < 0) return false;
    }
    return !str.empty() && str.size() % 2 == 0;
}

std::optional<std::vector<uint8_t>> TryParseHexBytes(std::string_view str)
{
    std::vector<uint8_t> out;
    out.reserve(str.size() / 2);
    for (size_t i = 0; i < str.size();) {
        if (IsSpace(str[i])) {
            ++i;
            continue;
        }
        if (i + 1 == str.size()) return std::nullopt; // a lone digit
        const signed char high = HexDigitValue(str[i]);
        const signed char low = HexDigitValue(str[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>((high << 4) | low));
        i += 2;
    }
    return out;
}

std::vector<uint8_t> ParseHexBytes(std::string_view str) { return TryParseHexBytes(str).value_or(std::vector<uint8_t>{}); }

std::string EncodeBase64(std::span<const uint8_t> input)
{
    return EncodeWithAlphabet<6>(input, kBase64Alphabet, 4, true);
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view str)
{
    if (str.size() % 4 != 0) return std::nullopt;
    if (EndsWith(str, "=")) str.remove_suffix(1);
    if (EndsWith(str, "=")) str.remove_suffix(1);
    return DecodeWithTable<6>(str, kBase64Values, (str.size() * 3) / 4);
}

std::string EncodeBase32(std::span<const uint8_t> input, bool pad)
{
    return EncodeWithAlphabet<5>(input, kBase32Alphabet, 8, pad);
}

std::optional<std::vector<uint8_t>> DecodeBase32(std::string_view str)
{
    if (str.size() % 8 != 0) return std::nullopt;
    // Valid fill lengths are 1, 3, 4 and 6; these four steps strip exactly those. Other counts
    // leave a '=' behind or bits that fail the leftover rule.
    if (EndsWith(str, "=")) str.remove_suffix(1);
    if (EndsWith(str, "==")) str.remove_suffix(2);
    if (EndsWith(str, "=")) str.remove_suffix(1);
    if (EndsWith(str, "==")) str.remove_suffix(2);
    return DecodeWithTable<5>(str, kBase32Values, (str.size() * 5) / 8);
}

namespace {

template <typename T>
bool ParseWithPlus(std::string_view str, T* out)
{
    if (str.size() >= 2 && str[0] == '+' && str[1] == '-') return false;
    if (!str.empty() && str[0] == '+') str.remove_prefix(1);
    const std::optional<T> value = ParseDecimal<T>(str);
    if (!value) return false;
    if (out != nullptr) *out = *value;
    return true;
}

} // namespace

bool ParseSigned32(std::string_view str, int32_t* out) { return ParseWithPlus(str, out); }
bool ParseSigned64(std::string_view str, int64_t* out) { return ParseWithPlus(str, out); }
bool ParseUnsigned8(std::string_view str, uint8_t* out) { return ParseWithPlus(str, out); }
bool ParseUnsigned16(std::string_view str, uint16_t* out) { return ParseWithPlus(str, out); }
bool ParseUnsigned32(std::string_view str, uint32_t* out) { return ParseWithPlus(str, out); }
bool ParseUnsigned64(std::string_view str, uint64_t* out) { return ParseWithPlus(str, out); }

template <std::integral T>
T ParseTrimmedInteger(std::string_view str)
{
    str = TrimStringView(str);
    if (!str.empty() && str[0] == '+') {
        if (str.size() >= 2 && str[1] == '-') return 0;
        str.remove_prefix(1);
    }
    size_t end = (!str.empty() && str[0] == '-') ? 1 : 0;
    const size_t digits_begin = end;
    while (end < str.size() && IsDigit(str[end])) ++end;
    if (end == digits_begin) return 0;
    T value{};
    const auto [ptr, ec] = std::from_chars(str.data(), str.data() + end, value, 10);
    if (ec == std::errc::result_out_of_range) {
        return str[0] == '-' ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    return ec == std::errc{} ? value : T{0};
}

template int32_t ParseTrimmedInteger<int32_t>(std::string_view);
template int64_t ParseTrimmedInteger<int64_t>(std::string_view);

namespace {

std::optional<SizeUnit> UnitOfLetter(char c)
{
    switch (c) {
    case 'k': return SizeUnit::k;
    case 'K': return SizeUnit::K;
    case 'm': return SizeUnit::m;
    case 'M': return SizeUnit::M;
    case 'g': return SizeUnit::g;
    case 'G': return SizeUnit::G;
    case 't': return SizeUnit::t;
    case 'T': return SizeUnit::T;
    default: return std::nullopt;
    }
}

} // namespace

std::optional<uint64_t> ParseByteSize(std::string_view str, SizeUnit default_multiplier)
{
    if (str.empty()) return std::nullopt;
    uint64_t multiplier = static_cast<uint64_t>(default_multiplier);
    if (const std::optional<SizeUnit> unit = UnitOfLetter(str.back())) {
        multiplier = static_cast<uint64_t>(*unit);
        str.remove_suffix(1);
    }
    const std::optional<uint64_t> number = ParseDecimal<uint64_t>(str);
    if (!number) return std::nullopt;
    if (multiplier == 0 || *number > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return *number * multiplier;
}

bool SplitHostAndPort(std::string_view in, uint16_t& port, std::string& host)
{
    bool valid = true;
    const size_t colon = in.rfind(':');
    if (colon != std::string_view::npos) {
        const bool bracketed = colon > 0 && in.front() == '[' && in[colon - 1] == ']';
        const bool multi_colon = colon > 0 && in.rfind(':', colon - 1) != std::string_view::npos;
        if (colon == 0 || bracketed || !multi_colon) {
            uint16_t number = 0;
            if (ParseUnsigned16(in.substr(colon + 1), &number)) {
                in = in.substr(0, colon);
                port = number;
                valid = number != 0;
            } else {
                valid = false;
            }
        }
    }
    if (in.size() >= 2 && in.front() == '[' && in.back() == ']') {
        host = std::string{in.substr(1, in.size() - 2)};
    } else {
        host = std::string{in};
    }
    return valid;
}

namespace {

// Bound checked before each multiplication by ten, so that the mantissa stays below 10^18.
constexpr int64_t kUpperBound = 1000000000000000000LL - 1;

bool ProcessMantissaDigit(char ch, int64_t& mantissa, int& mantissa_tzeros)
{
    if (ch == '0') {
        ++mantissa_tzeros;
        return true;
    }
    for (int i = 0; i <= mantissa_tzeros; ++i) {
        if (mantissa > kUpperBound / 10) return false;
        mantissa *= 10;
    }
    mantissa += ch - '0';
    mantissa_tzeros = 0;
    return true;
}

} // namespace

bool ParseFixedPointNumber(std::string_view val, int decimals, int64_t* amount_out)
{
    int64_t mantissa = 0;
    int64_t exponent = 0;
    int mantissa_tzeros = 0;
    int point_ofs = 0;
    bool mantissa_sign = false;
    bool exponent_sign = false;
    size_t ptr = 0;
    const size_t end = val.size();

    if (ptr < end && val[ptr] == '-') {
        mantissa_sign = true;
        ++ptr;
    }
    if (ptr >= end) return false;
    if (val[ptr] == '0') {
        ++ptr; // a single leading zero adds nothing
    } else if (val[ptr] >= '1' && val[ptr] <= '9') {
        while (ptr < end && IsDigit(val[ptr])) {
            if (!ProcessMantissaDigit(val[ptr], mantissa, mantissa_tzeros)) return false;
            ++ptr;
        }
    } else {
        return false;
    }
    if (ptr < end && val[ptr] == '.') {
        ++ptr;
        if (ptr >= end || !IsDigit(val[ptr])) return false;
        while (ptr < end && IsDigit(val[ptr])) {
            if (!ProcessMantissaDigit(val[ptr], mantissa, mantissa_tzeros)) return false;
            ++ptr;
            ++point_ofs;
        }
    }
    if (ptr < end && (val[ptr] == 'e' || val[ptr] == 'E')) {
        ++ptr;
        if (ptr < end && val[ptr] == '+') {
            ++ptr;
        } else if (ptr < end && val[ptr] == '-') {
            exponent_sign = true;
            ++ptr;
        }
        if (ptr >= end || !IsDigit(val[ptr])) return false;
        while (ptr < end && IsDigit(val[ptr])) {
            if (exponent > kUpperBound / 10) return false;
            exponent = exponent * 10 + (val[ptr] - '0');
            ++ptr;
        }
    }
    if (ptr != end) return false;

    if (exponent_sign) exponent = -exponent;
    exponent = exponent - point_ofs + mantissa_tzeros + decimals;
    if (exponent < 0 || exponent >= 18) return false;

    if (mantissa_sign) mantissa = -mantissa;
    for (int64_t i = 0; i < exponent; ++i) {
        if (mantissa > kUpperBound / 10 || mantissa < -(kUpperBound / 10)) return false;
        mantissa *= 10;
    }
    if (mantissa > kUpperBound || mantissa < -kUpperBound) return false;
    if (amount_out != nullptr) *amount_out = mantissa;
    return true;
}

namespace {

constexpr std::string_view kSafeBase{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
constexpr std::string_view kSafeExtras[] = {
    " .,;-_/:?@()",
    " .,;-_?@",
    ".-_",
    "!*'();:@&=+$,/?#[]-_.~%",
    " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
};
constexpr size_t kSafeSetCount = std::size(kSafeExtras);

using SafeTable = std::array<std::array<bool, 256>, kSafeSetCount>;

constexpr SafeTable MakeSafeTable()
{
    SafeTable table{};
    for (size_t set = 0; set < kSafeSetCount; ++set) {
        for (const char c : kSafeBase) table[set][static_cast<uint8_t>(c)] = true;
        for (const char c : kSafeExtras[set]) table[set][static_cast<uint8_t>(c)] = true;
    }
    return table;
}

constexpr SafeTable kSafeTable = MakeSafeTable();

} // namespace

std::string FilterSafeChars(std::string_view str, SafeSet set, bool escape)
{
    const size_t index = static_cast<size_t>(set);
    assert(index < kSafeSetCount);
    const std::array<bool, 256>& allowed = kSafeTable[index];
    std::string out;
    out.reserve(str.size());
    for (const char c : str) {
        if (allowed[static_cast<uint8_t>(c)]) {
            out += c;
        } else if (escape) {
            if (c == '%') {
                out += c;
            } else {
                out += textformat::format("%%%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
            }
        }
    }
    return out;
}

std::string WrapParagraph(std::string_view in, size_t width, size_t indent)
{
    assert(width >= indent);
    std::string out;
    size_t ptr = 0;
    size_t indented = 0; // indentation columns already on the current output line
    while (ptr < in.size()) {
        size_t line_end = in.find('\n', ptr);
        if (line_end == std::string_view::npos) line_end = in.size();
        const size_t line_len = line_end - ptr;
        const size_t room = width - indented;
        if (line_len <= room) {
            out += in.substr(ptr, line_len + 1); // with its line feed, if there is one
            ptr = line_end + 1;
            indented = 0;
            continue;
        }
        size_t brk = in.find_last_of(" \n", ptr + room);
        if (brk == std::string_view::npos || brk < ptr) {
            // A word longer than the room stays whole on its own line.
            brk = in.find_first_of(" \n", ptr);
            if (brk == std::string_view::npos) {
                out += in.substr(ptr);
                break;
            }
        }
        out += in.substr(ptr, brk - ptr);
        out += '\n';
        if (in[brk] == '\n') {
            indented = 0;
        } else if (indent != 0) {
            out.append(indent, ' ');
            indented = indent;
        }
        ptr = brk + 1;
    }
    return out;
}

std::string ToLowerAscii(std::string_view str)
{
    std::string out{str};
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

std::string ToUpperAscii(std::string_view str)
{
    std::string out{str};
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
}

std::string CapitalizeFirst(std::string str)
{
    if (!str.empty() && str[0] >= 'a' && str[0] <= 'z') str[0] = static_cast<char>(str[0] - ('a' - 'A'));
    return str;
}
