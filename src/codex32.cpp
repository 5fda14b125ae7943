/*
 * Turns seed shares between checksummed text and 5-bit symbols, and interpolates new shares from
 * existing ones. Parsing and building from parts lead to the same layout of threshold, ID, index
 * and payload; the checksum is verified and cut off on parsing and computed afresh when text is
 * written. One polynomial division serves both directions, and its GF(32) arithmetic also drives
 * the interpolation. Failures travel in the share's error code, which callers must check first
 * because the accessors assert validity.
 */
#include <codex32.h>

#include <bech32.h>
#include <crypto/cleanse.h>
#include <util/strencodings.h>

#include <array>
#include <cassert>
#include <cstddef>

namespace {

constexpr std::string_view HRP{"ms"};
// The longest data part the parser accepts is 124 characters; "ms" and the separator bring that to
// 127.
constexpr size_t MAX_TEXT_LENGTH = 127;
/** The value of the share index "s", the secret itself. */
constexpr uint8_t SECRET_INDEX = 16;
/** Threshold, 4 ID characters and the share index come before the payload. */
constexpr size_t HEADER_SYMBOLS = 6;

// GF(32) = GF(2)[x] / (x^5 + x^3 + 1), multiplied through exponent and logarithm tables of the generator x (2).
struct Gf32Tables {
    // The 31 nonzero elements are the powers 0 to 30 of the generator. Zero has no logarithm, so
    // log[0] keeps a meaningless 0 and Mul and Div must handle zero before any lookup.
    std::array<uint8_t, 31> exp{};
    std::array<uint8_t, 32> log{};
};

constexpr Gf32Tables MakeGf32Tables()
{
    Gf32Tables t{};
    unsigned v = 1;
    for (unsigned i = 0; i < 31; ++i) {
        t.exp[i] = static_cast<uint8_t>(v);
        t.log[v] = static_cast<uint8_t>(i);
        v <<= 1;
        // Bit 5 stands for x^5, which equals x^3 + 1 here; the XOR clears it and adds those terms.
        // After 16 comes 32, reduced to 32 ^ 41 = 9.
        if (v & 32) v ^= 0x29;
    }
    return t;
}
constexpr Gf32Tables GF32 = MakeGf32Tables();

constexpr uint8_t Mul(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) return 0;
    // Exponents add, and wrap at 31 because x^31 = 1. For 16 * 2 the logarithms are 4 and 1,
    // giving exp[5] = 9.
    return GF32.exp[(GF32.log[a] + GF32.log[b]) % 31];
}

constexpr uint8_t Div(uint8_t a, uint8_t b)
{
    assert(b != 0);
    if (a == 0) return 0;
    // Adding 31 first keeps the difference from going negative. For 1 / 2 this is (0 + 31 - 1) %
    // 31 = 30, and exp[30] = 20 is the inverse of 2.
    return GF32.exp[(GF32.log[a] + 31 - GF32.log[b]) % 31];
}

/** One of the two BCH codes: its generator coefficients and the residue a valid text leaves. */
struct Code {
    // Both arrays have room for the longer code; only their first length entries count, and the
    // short code leaves the rest zero.
    size_t length;
    // Highest power first, with the leading coefficient 1 left out.
    std::array<uint8_t, 15> generator;
    std::array<uint8_t, 15> target;
};

// The targets spell "secretshare32" and "secretshare32ex" in the character set.
constexpr Code SHORT_CODE{13,
                          {25, 27, 17, 8, 0, 25, 25, 25, 31, 27, 24, 16, 16},
                          {16, 25, 24, 3, 25, 11, 16, 23, 29, 3, 25, 17, 10}};
constexpr Code LONG_CODE{15,
                         {15, 10, 25, 26, 9, 25, 21, 6, 23, 21, 6, 5, 22, 4, 23},
                         {16, 25, 24, 3, 25, 11, 16, 23, 29, 3, 25, 17, 10, 25, 6}};

/** The residue of a stream of values, fed piecewise so that seed symbols need not be copied into plain memory. */
class Residue
{
public:
    // Starting from the polynomial 1 instead of 0 makes leading zero symbols change the residue.
    // The code is held by reference, so it must outlive this object.
    explicit Residue(const Code& code) : m_code{code} { m_state[code.length - 1] = 1; }

    // Each value multiplies the state by x, adds the value and reduces by the generator. The state
    // carries over between calls, so feeding pieces in order equals feeding them joined.
    void Feed(std::span<const uint8_t> values)
    {
        const size_t n = m_code.length;
        for (const uint8_t v : values) {
            assert(v < 32);
            // The highest coefficient is about to be shifted out; it has to be saved first, as it
            // decides how many times the generator is subtracted.
            const uint8_t c = m_state[0];
            for (size_t i = 0; i + 1 < n; ++i) m_state[i] = m_state[i + 1];
            m_state[n - 1] = v;
            if (c == 0) continue;
            for (size_t i = 0; i < n; ++i) m_state[i] ^= Mul(c, m_code.generator[i]);
        }
    }

    // The count may be at most 15, the size of the zero array, which covers the checksum length of
    // either code.
    void FeedZeros(size_t count)
    {
        static constexpr std::array<uint8_t, 15> ZEROS{};
        Feed(std::span{ZEROS}.first(count));
    }

    bool IsTarget() const
    {
        for (size_t i = 0; i < m_code.length; ++i) {
            if (m_state[i] != m_code.target[i]) return false;
        }
        return true;
    }

    std::vector<uint8_t> Symbols() const { return {m_state.begin(), m_state.begin() + m_code.length}; }

private:
    const Code& m_code;
    std::array<uint8_t, 15> m_state{};
};

/** The residue over the expanded human-readable part followed by symbols. */
Residue ResidueOf(const Code& code, std::string_view hrp, std::span<const uint8_t> symbols)
{
    Residue residue{code};
    residue.Feed(bech32::Bech32ChecksumInput(hrp, {}));
    residue.Feed(symbols);
    return residue;
}

/** The padding bits of a data part of d characters (checksum included) are at most 4. */
bool PaddingFits(size_t d, size_t checksum_length)
{
    // 5 * (payload characters) bits over the payload bytes; the header and the checksum are whole symbols.
    const size_t payload_bits = 5 * (d - checksum_length - HEADER_SYMBOLS);
    // A remainder of 5 or more would mean a whole superfluous character. With the short code, d =
    // 45 leaves 26 characters or 130 bits, remainder 2, and fits; d = 46 leaves 135 bits,
    // remainder 7, and does not. The subtraction is unsigned, so d must cover header and checksum,
    // which the caller's range checks ensure.
    return payload_bits % 8 <= 4;
}

} // namespace

std::string Codex32ErrorText(Codex32Error error)
{
    switch (error) {
    case Codex32Error::OK: return "ok";
    case Codex32Error::BAD_CHECKSUM: return "bad checksum";
    case Codex32Error::BECH32_DECODE: return "bech32 decode failure (invalid character, no HRP, or inconsistent case)";
    case Codex32Error::INVALID_HRP: return "hrp differed from 'ms'";
    case Codex32Error::INVALID_ID_LEN: return "seed ID was not 4 characters";
    case Codex32Error::INVALID_ID_CHAR: return "seed ID used a non-bech32 character";
    case Codex32Error::INVALID_LENGTH: return "invalid length";
    case Codex32Error::INVALID_K: return "invalid threshold (k) value";
    case Codex32Error::INVALID_SHARE_IDX: return "invalid share index";
    case Codex32Error::TOO_FEW_SHARES: return "tried to derive a share but did not have enough input shares";
    case Codex32Error::DUPLICATE_SHARE: return "tried to derive a share but two input shares had the same index";
    case Codex32Error::MISMATCH_K:
        return "tried to derive a share but input shares had inconsistent threshold (k) values";
    case Codex32Error::MISMATCH_ID: return "tried to derive a share but input shares had inconsistent seed IDs";
    case Codex32Error::MISMATCH_LENGTH: return "tried to derive a share but input shares had inconsistent lengths";
    }
    assert(false);
    return {};
}

std::vector<uint8_t> Codex32ShortPolyMod(std::span<const uint8_t> values)
{
    Residue residue{SHORT_CODE};
    residue.Feed(values);
    return residue.Symbols();
}

std::vector<uint8_t> Codex32LongPolyMod(std::span<const uint8_t> values)
{
    Residue residue{LONG_CODE};
    residue.Feed(values);
    return residue.Symbols();
}

Codex32Share Codex32ParseShare(std::string_view text)
{
    Codex32Share share;
    auto [hrp, values] = bech32::Bech32ParseText(text, MAX_TEXT_LENGTH, 6);
    // The parsed values are the seed in plain memory: wipe them on every way out.
    struct Wipe {
        // A reference, so the parser's own buffer is wiped. The guard is declared after the values
        // and is therefore destroyed before their memory is released.
        std::vector<uint8_t>& v;
        ~Wipe() { CleanseMemory(v.data(), v.size()); }
    } wipe{values};

    // Tested ahead of the parse result, so that an overlong text reports its length whatever the
    // parser made of it.
    if (text.size() > MAX_TEXT_LENGTH) {
        share.m_error = Codex32Error::INVALID_LENGTH;
        return share;
    }
    if (hrp.empty()) {
        share.m_error = values.empty() ? Codex32Error::BECH32_DECODE : Codex32Error::INVALID_HRP;
        return share;
    }
    if (hrp != HRP) {
        share.m_error = Codex32Error::INVALID_HRP;
        return share;
    }
    const size_t d = values.size();
    const Code* code = nullptr;
    // Lengths 91 to 95 belong to neither code. The smallest part, 45, holds 16 payload bytes; the
    // largest, 124, has 103 payload characters or 515 bits, which is 64 bytes and 3 padding bits.
    if (d >= 45 && d <= 90) {
        code = &SHORT_CODE;
    } else if (d >= 96 && d <= 124) {
        code = &LONG_CODE;
    }
    if (code == nullptr || !PaddingFits(d, code->length)) {
        share.m_error = Codex32Error::INVALID_LENGTH;
        return share;
    }
    if (!ResidueOf(*code, hrp, values).IsTarget()) {
        share.m_error = Codex32Error::BAD_CHECKSUM;
        return share;
    }
    // From here on a share keeps its prefix and symbols even if a header check below marks it
    // invalid; the earlier exits leave both empty.
    share.m_hrp = hrp;
    share.m_symbols.assign(values.begin(), values.end() - static_cast<std::ptrdiff_t>(code->length));

    // Compared as a character because symbol values do not follow digit order: '0' has the value
    // 15 and '2' the value 10.
    const char threshold = bech32::Bech32CharOf(share.m_symbols[0]);
    if (threshold == '0') {
        if (share.m_symbols[5] != SECRET_INDEX) share.m_error = Codex32Error::INVALID_SHARE_IDX;
    } else if (threshold < '2' || threshold > '9') {
        share.m_error = Codex32Error::INVALID_K;
    }
    return share;
}

Codex32Share Codex32Share::FromParts(std::string_view hrp, unsigned int k, std::string_view id, char share_index,
                                     std::span<const uint8_t> payload)
{
    Codex32Share share;
    share.m_hrp = hrp;
    if (hrp != HRP) share.m_error = Codex32Error::INVALID_HRP;
    if (k == 1 || k > 9) share.m_error = Codex32Error::INVALID_K;
    if (id.size() != 4) share.m_error = Codex32Error::INVALID_ID_LEN;
    const int index = bech32::Bech32CharValue(share_index);
    if (index == -1) share.m_error = Codex32Error::INVALID_SHARE_IDX;
    if (k == 0 && index != SECRET_INDEX) share.m_error = Codex32Error::INVALID_SHARE_IDX;
    for (const char c : id) {
        if (bech32::Bech32CharValue(c) == -1) share.m_error = Codex32Error::INVALID_ID_CHAR;
    }
    if (!share.IsValid()) return share;

    // Rounds the payload up to whole symbols: 16 bytes need (128 + 4) / 5 = 26, so 32 with the
    // header.
    share.m_symbols.reserve(HEADER_SYMBOLS + (payload.size() * 8 + 4) / 5);
    share.m_symbols.push_back(static_cast<uint8_t>(bech32::Bech32CharValue(static_cast<char>('0' + k))));
    for (const char c : id) share.m_symbols.push_back(static_cast<uint8_t>(bech32::Bech32CharValue(c)));
    share.m_symbols.push_back(static_cast<uint8_t>(index));
    RegroupBits<8, 5, true>([&](uint32_t v) { share.m_symbols.push_back(static_cast<uint8_t>(v)); }, payload.begin(),
                            payload.end(), [](uint8_t b) { return int{b}; });
    return share;
}

Codex32Share Codex32RecoverSecret(const std::vector<Codex32Share>& shares, char output_index)
{
    Codex32Share result;
    const int x = bech32::Bech32CharValue(output_index);
    // Recorded but not returned yet, so that having too few shares takes precedence over a bad
    // output index.
    if (x == -1) result.m_error = Codex32Error::INVALID_SHARE_IDX;
    if (shares.empty()) {
        result.m_error = Codex32Error::TOO_FEW_SHARES;
        return result;
    }
    const Codex32Share& first = shares.front();
    assert(first.IsValid());
    if (shares.size() < first.Threshold()) {
        result.m_error = Codex32Error::TOO_FEW_SHARES;
        return result;
    }
    if (x == -1) return result;

    // Later findings overwrite earlier ones. Two shares with equal indexes but different IDs first
    // give DUPLICATE_SHARE at i = 0, then MISMATCH_ID at i = 1, which is what the caller sees.
    Codex32Error finding = Codex32Error::OK;
    for (size_t i = 0; i < shares.size(); ++i) {
        const Codex32Share& share = shares[i];
        assert(share.IsValid());
        assert(share.m_hrp == first.m_hrp);
        if (share.m_symbols[0] != first.m_symbols[0]) finding = Codex32Error::MISMATCH_K;
        for (size_t j = 1; j < 5; ++j) {
            if (share.m_symbols[j] != first.m_symbols[j]) finding = Codex32Error::MISMATCH_ID;
        }
        if (share.m_symbols.size() != first.m_symbols.size()) finding = Codex32Error::MISMATCH_LENGTH;
        for (size_t j = i + 1; j < shares.size(); ++j) {
            if (share.m_symbols[5] == shares[j].m_symbols[5]) finding = Codex32Error::DUPLICATE_SHARE;
        }
    }
    // The interpolation relies on this exit: equal indexes would make a denominator zero, and
    // unequal lengths would break the symbol-by-symbol sum.
    if (finding != Codex32Error::OK) {
        result.m_error = finding;
        return result;
    }

    // Lagrange interpolation at x: the coefficients sum to 1, so the threshold and ID come out unchanged and the
    // index symbol becomes x.
    result.m_hrp = first.m_hrp;
    result.m_symbols.assign(first.m_symbols.size(), 0);
    for (size_t j = 0; j < shares.size(); ++j) {
        const uint8_t xj = shares[j].m_symbols[5];
        uint8_t numerator = 1;
        uint8_t denominator = 1;
        for (size_t m = 0; m < shares.size(); ++m) {
            if (m == j) continue;
            const uint8_t xm = shares[m].m_symbols[5];
            // Subtraction in GF(32) is XOR. For indexes 29 and 24 and x = 16 the coefficients are
            // 8/5 and 13/5, and 8 ^ 13 = 5 makes their sum 1. If x is itself an input index, that
            // share gets coefficient 1 and the others 0.
            numerator = Mul(numerator, static_cast<uint8_t>(x ^ xm));
            denominator = Mul(denominator, static_cast<uint8_t>(xj ^ xm));
        }
        const uint8_t coefficient = Div(numerator, denominator);
        for (size_t s = 0; s < result.m_symbols.size(); ++s) {
            result.m_symbols[s] ^= Mul(coefficient, shares[j].m_symbols[s]);
        }
    }
    return result;
}

std::string Codex32Share::ToText() const
{
    assert(IsValid());
    // Parsed shares have at most 90 - 13 = 77 symbols under the short code and at least 96 - 15 =
    // 81 under the long one, so size alone selects the code they came with.
    const Code& code = m_symbols.size() > 80 ? LONG_CODE : SHORT_CODE;
    Residue residue = ResidueOf(code, m_hrp, m_symbols);
    // Zeros hold the checksum's place. The division is linear, so XORing this residue with the
    // target yields the symbols that, fed instead of the zeros, leave exactly the target.
    residue.FeedZeros(code.length);
    std::vector<uint8_t> checksum = residue.Symbols();
    for (size_t i = 0; i < code.length; ++i) checksum[i] ^= code.target[i];
    std::vector<uint8_t> symbols{m_symbols.begin(), m_symbols.end()};
    std::string text = bech32::Bech32AssembleText(m_hrp, symbols, checksum);
    // The working copy lies in ordinary memory, unlike m_symbols, and is wiped once the text is
    // assembled.
    CleanseMemory(symbols.data(), symbols.size());
    return text;
}

unsigned int Codex32Share::Threshold() const
{
    assert(IsValid());
    return static_cast<unsigned int>(bech32::Bech32CharOf(m_symbols[0]) - '0');
}

std::string Codex32Share::IdText() const
{
    assert(IsValid());
    std::string id;
    for (size_t i = 1; i < 5; ++i) id += bech32::Bech32CharOf(m_symbols[i]);
    return id;
}

char Codex32Share::ShareIndex() const
{
    assert(IsValid());
    return bech32::Bech32CharOf(m_symbols[5]);
}

Codex32Symbols Codex32Share::Payload() const
{
    assert(IsValid());
    Codex32Symbols bytes;
    const size_t count = m_symbols.size() - HEADER_SYMBOLS;
    bytes.reserve((5 * count + 7) / 8);
    RegroupBits<5, 8, true>([&](uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); },
                            m_symbols.begin() + HEADER_SYMBOLS, m_symbols.end(), [](uint8_t v) { return int{v}; });
    // Regrouping with padding also emits the incomplete last byte. 26 symbols are 130 bits and
    // give 17 bytes, of which 130 / 8 = 16 are kept.
    bytes.resize(5 * count / 8);
    return bytes;
}
