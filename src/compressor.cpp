/*
 * Shrinks amounts and common output scripts for storage and restores them. Scripts are matched
 * against fixed templates; a match leaves a kind byte and a hash or X coordinate, from which the
 * rest can be rebuilt. Amounts become a number whose last decimal digit, after subtracting 1, says
 * how many zeros were removed. Each pack function and its unpack function must change together,
 * because stored values are read back through the pair.
 */
#include <compressor.h>

#include <secp256k1.h>

#include <algorithm>
#include <cassert>

namespace {

// The opcodes come from script/script.h (through compressor.h).

bool IsToKeyID(const CScript& s)
{
    return s.size() == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 20 && s[23] == OP_EQUALVERIFY &&
           s[24] == OP_CHECKSIG;
}

bool IsToScriptID(const CScript& s)
{
    return s.size() == 23 && s[0] == OP_HASH160 && s[1] == 20 && s[22] == OP_EQUAL;
}

bool IsToCompressedKey(const CScript& s)
{
    return s.size() == 35 && s[0] == 33 && s[34] == OP_CHECKSIG && (s[1] == 0x02 || s[1] == 0x03);
}

/** Parsing and serializing points needs no precomputed tables, so the library's static context serves. */
bool ParseKey(std::span<const uint8_t> key, secp256k1_pubkey& point)
{
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, key.data(), key.size()) == 1;
}

bool IsToUncompressedKey(const CScript& s)
{
    if (s.size() != 67 || s[0] != 65 || s[66] != OP_CHECKSIG || s[1] != 0x04) return false;
    secp256k1_pubkey point;
    // Only X and the parity of Y are stored, so a Y that does not belong to X would be lost.
    // Demanding a curve point lets the same 65 bytes be rebuilt.
    return ParseKey(std::span{s.data() + 1, 65}, point);
}

} // namespace

uint64_t PackAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e{0};
    // Stopping at 9 keeps the exponent to a single decimal digit.
    while (n % 10 == 0 && e < 9) {
        n /= 10;
        ++e;
    }
    if (e < 9) {
        const uint64_t d{n % 10};
        n /= 10;
        // Here d is 1 to 9, never 0, so nine values are enough for it. For 1230, e is 1, d is 3
        // and n is 12, giving 1 + (108 + 2) * 10 + 1 = 1102.
        return 1 + (n * 9 + d - 1) * 10 + uint64_t(e);
    }
    // After nine removed zeros the last digit may itself be 0, so n is stored whole: 5000000000
    // leaves 5 and becomes 50.
    return 1 + (n - 1) * 10 + 9;
}

uint64_t UnpackAmount(uint64_t x)
{
    if (x == 0) return 0;
    --x;
    int e{int(x % 10)};
    x /= 10;
    uint64_t n{0};
    if (e < 9) {
        const uint64_t d{(x % 9) + 1};
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    for (; e > 0; --e) n *= 10;
    return n;
}

bool PackScript(const CScript& script, CompressedScript& out)
{
    const auto emit{[&](uint8_t kind, size_t from, size_t len) {
        out.resize(1 + len);
        out[0] = kind;
        std::copy_n(script.begin() + long(from), len, out.begin() + 1);
        return true;
    }};
    if (IsToKeyID(script)) return emit(0x00, 3, 20);
    if (IsToScriptID(script)) return emit(0x01, 2, 20);
    if (IsToCompressedKey(script)) return emit(script[1], 2, 32);
    // Byte 65 is the last byte of Y, so its low bit gives kind 4 for an even Y and kind 5 for an
    // odd one.
    if (IsToUncompressedKey(script)) return emit(uint8_t(0x04 | (script[65] & 0x01)), 2, 32);
    return false;
}

unsigned int SpecialScriptSize(unsigned int kind)
{
    if (kind == 0 || kind == 1) return 20;
    if (kind >= 2 && kind <= 5) return 32;
    return 0;
}

bool UnpackScript(CScript& script, unsigned int kind, std::span<const uint8_t> payload)
{
    assert(payload.size() == SpecialScriptSize(kind));
    const auto build{[&](std::initializer_list<uint8_t> head, std::span<const uint8_t> body,
                         std::initializer_list<uint8_t> tail) {
        script = CScript{};
        script.reserve(head.size() + body.size() + tail.size());
        script.insert(script.end(), head.begin(), head.end());
        script.insert(script.end(), body.begin(), body.end());
        script.insert(script.end(), tail.begin(), tail.end());
        return true;
    }};
    switch (kind) {
    case 0x00:
        return build({OP_DUP, OP_HASH160, 20}, payload, {OP_EQUALVERIFY, OP_CHECKSIG});
    case 0x01:
        return build({OP_HASH160, 20}, payload, {OP_EQUAL});
    case 0x02:
    case 0x03:
        return build({33, uint8_t(kind)}, payload, {OP_CHECKSIG});
    case 0x04:
    case 0x05: {
        std::array<uint8_t, 33> compressed;
        // Kinds 4 and 5 become the compressed prefixes 2 and 3, from which the library recovers Y.
        compressed[0] = uint8_t(kind - 2);
        std::copy(payload.begin(), payload.end(), compressed.begin() + 1);
        secp256k1_pubkey point;
        if (!ParseKey(compressed, point)) return false;
        std::array<uint8_t, 65> full;
        size_t len{full.size()};
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, full.data(), &len, &point, SECP256K1_EC_UNCOMPRESSED);
        assert(len == 65);
        return build({65}, full, {OP_CHECKSIG});
    }
    }
    return false;
}
