/*
 * Encodes, checks and decodes Bech32 and Bech32m text, and points at the characters likely to be
 * wrong when a checksum fails. Encoding and decoding share Bech32ChecksumInput and Bech32PolyMod;
 * the two encodings differ only in the constant that the remainder must equal. Bech32Decode gives
 * a plain yes or no, while Bech32LocateErrors repeats the parsing steps one by one to name the
 * first that fails. Only when the checksum itself is wrong does it turn to the finite-field
 * tables, which are built at compile time.
 */
#include <bech32.h>

#include <array>
#include <algorithm>
#include <cassert>
#include <optional>

namespace bech32 {
namespace {

constexpr const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Letters are entered in both cases, so lookups need no lowering first; mixed case is refused
// separately by Bech32CheckCharacters. Characters outside CHARSET, among them the separator '1',
// map to -1.
constexpr std::array<int8_t, 128> MakeCharsetRev()
{
    std::array<int8_t, 128> rev{};
    for (auto& v : rev) v = -1;
    for (int i = 0; i < 32; ++i) {
        const char c = CHARSET[i];
        rev[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') rev[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return rev;
}
constexpr std::array<int8_t, 128> CHARSET_REV = MakeCharsetRev();

constexpr uint32_t EncodingConstant(Encoding encoding)
{
    assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

std::string LowerHrp(std::string_view hrp)
{
    std::string out{hrp};
    for (char& c : out) {
        if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// --- error location: BCH decoding of up to two substitutions over GF(1024) = GF(32)[y] / (y^2 + 9y + 23) ---

/** Multiplication in GF(32) = GF(2)[x] / (x^5 + x^3 + 1). */
constexpr uint8_t Gf32Mul(uint8_t a, uint8_t b)
{
    // Shift-and-add without carries: r collects a times each set bit of b, and a is reduced
    // whenever it reaches bit 5. For 16 * 2, a becomes 32, then 32 ^ 0x29 = 9, and the set bit of
    // b adds it, giving 9.
    uint8_t r = 0;
    for (int i = 0; i < 5; ++i) {
        if ((b >> i) & 1) r ^= a;
        a = static_cast<uint8_t>(a << 1);
        if (a & 32) a ^= 0x29; // x^5 = x^3 + 1
    }
    return r;
}

// The powers of y run through the 1023 nonzero elements, so exp needs one entry for each. log has
// one more because zero is a valid index, though it has no logarithm.
struct Gf1024Tables {
    std::array<int16_t, 1023> exp{};
    std::array<int16_t, 1024> log{};
};

/** exp[i] = e^i with e = y (written 32); log is its inverse, log[0] = -1. */
constexpr Gf1024Tables MakeGf1024Tables()
{
    Gf1024Tables t{};
    int v = 1;
    for (int i = 0; i < 1023; ++i) {
        t.exp[i] = static_cast<int16_t>(v);
        // (a y + b) * y = a y^2 + b y = (9a + b) y + 23a
        const uint8_t a = static_cast<uint8_t>(v >> 5);
        const uint8_t b = static_cast<uint8_t>(v & 31);
        v = (static_cast<int>(Gf32Mul(9, a) ^ b) << 5) | Gf32Mul(23, a);
    }
    for (auto& l : t.log) l = -1;
    for (int i = 0; i < 1023; ++i) t.log[static_cast<size_t>(t.exp[i])] = static_cast<int16_t>(i);
    return t;
}
constexpr Gf1024Tables GF1024 = MakeGf1024Tables();

constexpr std::array<uint32_t, 25> SYNDROME_CONSTS{
    0x3d0195bd, 0x2a932b53, 0x072653af, 0x0cdc067e, 0x19ac89f5, 0x15922369, 0x29b443f2, 0x03f826ed, 0x0574c8fa,
    0x087935dd, 0x2c6dcf4f, 0x0acfbfbe, 0x158bfa75, 0x2993d5e3, 0x03b70fc6, 0x051e8fd6, 0x08b99aa5, 0x1167b06a,
    0x205f60d4, 0x12aae581, 0x04296874, 0x0846f4c1, 0x108d4d82, 0x210ebf04, 0x1299fb28};

uint32_t Syndrome(uint32_t residue)
{
    // The factor copies the low five bits to bits 0, 10 and 20, one copy for each ten-bit part of
    // the result. The other 25 bits each contribute a fixed pattern by XOR, which works because
    // the mapping is linear.
    uint32_t syn = (residue & 31) * 0x100401;
    for (int i = 0; i < 25; ++i) {
        if ((residue >> (i + 5)) & 1) syn ^= SYNDROME_CONSTS[static_cast<size_t>(i)];
    }
    return syn;
}

/** Candidate positions (text indices) of one or two substituted characters explaining residue, or none. */
std::vector<int> LocateInResidue(uint32_t residue, size_t text_len, size_t length)
{
    const auto& exp = GF1024.exp;
    const auto& log = GF1024.log;
    const uint32_t syn = Syndrome(residue);
    // Three field elements of ten bits each. A part that is zero has logarithm -1, which must not
    // enter the sums below; hence the tests for zero before each use.
    const int s0 = static_cast<int>(syn & 0x3ff);
    const int s1 = static_cast<int>((syn >> 10) & 0x3ff);
    const int s2 = static_cast<int>(syn >> 20);
    const int l0 = log[static_cast<size_t>(s0)];
    const int l1 = log[static_cast<size_t>(s1)];
    const int l2 = log[static_cast<size_t>(s2)];
    const int n = static_cast<int>(length);
    // Inside the search p counts from the end of the text: in a text of 20 characters p = 0 is
    // index 19 and p = 3 is index 16.
    const auto position = [&](int p) { return static_cast<int>(text_len) - 1 - p; };

    // With a single wrong character the three values form a geometric series, s1 * s1 = s0 * s2,
    // tested here on logarithms. Adding 2046 keeps the left operand of % from being negative. The
    // ratio s1 / s0 is then the power of y that gives the position.
    if (l0 != -1 && l1 != -1 && l2 != -1 && (2 * l1 - l2 - l0 + 2046) % 1023 == 0) {
        const int p = (l1 - l0 + 1023) % 1023;
        // A wrong character differs from the right one by a GF(32) value. Since 1023 = 31 * 33,
        // the nonzero GF(32) elements are exactly the powers whose exponent is a multiple of 33,
        // so any other exponent rules the position out.
        if (p < n && (l0 + 26 * p) % 33 == 0) return {position(p)};
        return {};
    }
    // Tries each position as the first error. Multiplying by that position's power and adding
    // cancels its share, so t and u depend on the second error alone and their quotient gives p2.
    // Cost grows with the length, not with its square.
    for (int p1 = 0; p1 < n; ++p1) {
        const int t = s2 ^ (s1 == 0 ? 0 : exp.at(static_cast<size_t>((l1 + p1) % 1023)));
        if (t == 0) continue;
        const int u = s1 ^ (s0 == 0 ? 0 : exp.at(static_cast<size_t>((l0 + p1) % 1023)));
        if (u == 0) continue;
        const int p2 = (log[static_cast<size_t>(t)] - log[static_cast<size_t>(u)] + 1023) % 1023;
        if (p2 >= n || p2 == p1) continue;
        // The same cancellation with p2, which leaves the share of the first error.
        const int v = s1 ^ (s0 == 0 ? 0 : exp.at(static_cast<size_t>((l0 + p2) % 1023)));
        if (v == 0) continue;
        // Logarithm of the inverse of the sum of both position powers. The sum is not zero,
        // because p1 and p2 differ and both lie below 1023. It turns u and v into the two error
        // values, which must again lie in GF(32).
        const int inv = 1023 - log[static_cast<size_t>(exp.at(static_cast<size_t>(p1)) ^ exp.at(static_cast<size_t>(p2)))];
        if ((log[static_cast<size_t>(u)] + inv + 26 * p2) % 33 == 0 && (log[static_cast<size_t>(v)] + inv + 26 * p1) % 33 == 0) {
            return {position(std::max(p1, p2)), position(std::min(p1, p2))};
        }
    }
    return {};
}

} // namespace

int Bech32CharValue(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // The table covers ASCII only, so larger bytes are turned away before the lookup.
    return byte < CHARSET_REV.size() ? CHARSET_REV[byte] : -1;
}

char Bech32CharOf(uint8_t value)
{
    assert(value < 32);
    return CHARSET[value];
}

uint32_t Bech32PolyMod(const std::vector<uint8_t>& values)
{
    // The XOR of the generators each value of the five top bits selects: a lookup per value instead of five
    // data-dependent branches, about half of which the processor mispredicts.
    static constexpr std::array<uint32_t, 32> FEEDBACK = [] {
        constexpr uint32_t GEN[5]{0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
        std::array<uint32_t, 32> feedback{};
        for (size_t top = 0; top < feedback.size(); ++top) {
            for (size_t i = 0; i < 5; ++i) {
                if ((top >> i) & 1) feedback[top] ^= GEN[i];
            }
        }
        return feedback;
    }();
    uint32_t c = 1;
    // c holds 30 bits, six groups of five. The top group is taken out and selects the feedback,
    // the rest moves up one group and v enters at the bottom. Starting from 1, a first value v
    // gives 32 ^ v, so even leading zeros change the result.
    for (const uint8_t v : values) c = ((c & 0x1ffffff) << 5) ^ v ^ FEEDBACK[c >> 25];
    return c;
}

bool Bech32CheckCharacters(std::string_view str, std::vector<int>& errors)
{
    // The list may already hold entries, so success is judged by growth and not by emptiness.
    const size_t before = errors.size();
    bool lower = false;
    bool upper = false;
    for (size_t i = 0; i < str.size(); ++i) {
        const char c = str[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) {
            errors.push_back(static_cast<int>(i));
        } else if (IsLower(c)) {
            // The case seen first counts as the right one, and later letters of the other case are
            // reported: "aBc" yields index 1. Digits and punctuation belong to neither case.
            if (upper) {
                errors.push_back(static_cast<int>(i));
            } else {
                lower = true;
            }
        } else if (IsUpper(c)) {
            if (lower) {
                errors.push_back(static_cast<int>(i));
            } else {
                upper = true;
            }
        }
    }
    return errors.size() == before;
}

std::vector<uint8_t> Bech32ChecksumInput(std::string_view hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> out;
    // Leaves room for the six zeros that Bech32Encode appends, so that step does not reallocate.
    out.reserve(hrp.size() * 2 + 1 + values.size() + 6);
    // The prefix goes in as its high bits, a zero, then its low five bits: "bc" becomes 3, 3, 0,
    // 2, 3. Every value thus fits five bits, and the checksum covers the prefix too.
    for (const char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (const char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

std::string Bech32AssembleText(std::string_view hrp, const std::vector<uint8_t>& values,
                               const std::vector<uint8_t>& checksum)
{
    // Sized once and written in place: every address of a detailed block view passes through here.
    std::string out(hrp.size() + 1 + values.size() + checksum.size(), '1');
    char* pos{out.data()};
    for (const char c : hrp) {
        // An upper-case prefix would give mixed-case text, which the decoder refuses, so callers
        // must pass it lowered.
        assert(!IsUpper(c));
        *pos++ = c;
    }
    // The string was filled with '1', so skipping a place is enough to leave the separator there.
    ++pos; // the separator
    for (const uint8_t v : values) *pos++ = CHARSET[v & 31];
    for (const uint8_t v : checksum) *pos++ = CHARSET[v & 31];
    return out;
}

std::string Bech32Encode(Encoding encoding, std::string_view hrp, const std::vector<uint8_t>& values)
{
    const uint32_t constant = EncodingConstant(encoding);
    std::vector<uint8_t> input = Bech32ChecksumInput(hrp, values);
    // Six zeros hold the place of the checksum. The XOR of their remainder with the constant is
    // what must stand there instead for the finished text to leave exactly that constant. It is
    // cut into groups of five bits, highest first, at shifts 25, 20 and so on down to 0.
    input.insert(input.end(), 6, 0);
    const uint32_t mod = Bech32PolyMod(input) ^ constant;
    std::vector<uint8_t> checksum(6);
    for (size_t i = 0; i < 6; ++i) checksum[i] = static_cast<uint8_t>((mod >> (5 * (5 - i))) & 31);
    return Bech32AssembleText(hrp, values, checksum);
}

std::pair<std::string, std::vector<uint8_t>> Bech32ParseText(std::string_view str, size_t max_len,
                                                             size_t checksum_len)
{
    std::vector<int> errors;
    if (!Bech32CheckCharacters(str, errors)) return {};
    // The last '1' separates, because the data part cannot contain one while the prefix may.
    const size_t pos = str.rfind('1');
    // The test for npos has to come first, since the subtraction is meaningful only with a
    // separator found. An empty prefix is refused as well.
    if (pos == std::string_view::npos || str.size() > max_len || pos == 0 || str.size() - pos - 1 < checksum_len) {
        return {};
    }
    std::vector<uint8_t> values(str.size() - pos - 1);
    for (size_t i = 0; i < values.size(); ++i) {
        // The index stays inside the table because Bech32CheckCharacters has refused bytes above
        // 126.
        const int8_t rev = CHARSET_REV[static_cast<unsigned char>(str[pos + 1 + i])];
        if (rev == -1) return {};
        values[i] = static_cast<uint8_t>(rev);
    }
    return {LowerHrp(str.substr(0, pos)), std::move(values)};
}

Bech32DecodeResult Bech32Decode(std::string_view str, size_t max_len)
{
    auto [hrp, values] = Bech32ParseText(str, max_len, 6);
    // A failed parse is not tested separately: it arrives as an empty prefix and no values, whose
    // input is the single value 0 with remainder 32. That matches neither constant, so the empty
    // result is returned.
    const uint32_t residue = Bech32PolyMod(Bech32ChecksumInput(hrp, values));
    Encoding encoding;
    if (residue == EncodingConstant(Encoding::BECH32)) {
        encoding = Encoding::BECH32;
    } else if (residue == EncodingConstant(Encoding::BECH32M)) {
        encoding = Encoding::BECH32M;
    } else {
        return {};
    }
    // Cannot run past the front, as the parse demanded at least six values after the separator.
    values.erase(values.end() - 6, values.end());
    return {encoding, std::move(hrp), std::move(values)};
}

std::pair<std::string, std::vector<int>> Bech32LocateErrors(std::string_view str, size_t max_len)
{
    std::vector<int> positions;
    if (str.size() > max_len) {
        // Reports every index beyond the limit: with max_len 90, a text of 92 characters gives 90
        // and 91.
        for (size_t i = max_len; i < str.size(); ++i) positions.push_back(static_cast<int>(i));
        return {"Bech32 string too long", std::move(positions)};
    }
    if (!Bech32CheckCharacters(str, positions)) return {"Invalid character or mixed case", std::move(positions)};
    const size_t pos = str.rfind('1');
    if (pos == std::string_view::npos) return {"Missing separator", {}};
    if (pos == 0 || str.size() - pos - 1 < 6) return {"Invalid separator position", {static_cast<int>(pos)}};

    const std::string hrp = LowerHrp(str.substr(0, pos));
    std::vector<uint8_t> values(str.size() - pos - 1);
    for (size_t i = 0; i < values.size(); ++i) {
        const int8_t rev = CHARSET_REV[static_cast<unsigned char>(str[pos + 1 + i])];
        // Stops at the first bad character, unlike the character check above, which collects them
        // all.
        if (rev == -1) return {"Invalid Base 32 character", {static_cast<int>(pos + 1 + i)}};
        values[i] = static_cast<uint8_t>(rev);
    }

    const uint32_t poly = Bech32PolyMod(Bech32ChecksumInput(hrp, values));
    std::optional<Encoding> remembered;
    std::vector<int> kept;
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        const uint32_t residue = poly ^ EncodingConstant(encoding);
        if (residue == 0) return {"", {}};
        // Only values after the separator are searched, checksum included, so an error in the
        // prefix is never pointed at.
        std::vector<int> candidates = LocateInResidue(residue, str.size(), values.size());
        // The explanation with fewer wrong characters wins, and Bech32 keeps a tie because it is
        // tried first. If neither encoding yields candidates, remembered stays empty and the
        // message names no encoding.
        if (kept.empty() || (!candidates.empty() && candidates.size() < kept.size())) {
            kept = std::move(candidates);
            if (!kept.empty()) remembered = encoding;
        }
    }
    std::string message = "Invalid checksum";
    if (remembered == Encoding::BECH32M) {
        message = "Invalid Bech32m checksum";
    } else if (remembered == Encoding::BECH32) {
        message = "Invalid Bech32 checksum";
    }
    return {std::move(message), std::move(kept)};
}

} // namespace bech32
