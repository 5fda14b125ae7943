#ifndef ORRINDEL_TEST_CRYPTO_TEST_HELPERS_H
#define ORRINDEL_TEST_CRYPTO_TEST_HELPERS_H

#include <crypto/hex_base.h>
#include <crypto/sha256.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/** Bytes of a hex string of even length (test vectors are typed as hex). */
inline std::vector<uint8_t> FromHex(std::string_view hex)
{
    assert(hex.size() % 2 == 0);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
        assert(hi >= 0 && lo >= 0);
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string Hex(std::span<const std::byte> s)
{
    return EncodeHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

/** The bytes 0, 1, 2, ... (mod 256): the message pattern of several published test vectors. */
inline std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

/** Deterministic filler bytes for tests that only need "some data". */
inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

/** Hex digest of msg fed to a fresh hasher H in writes of `piece` bytes (0: one write), with an empty
 *  write between pieces. For any hasher with Write(data, len) and Finalize(out). */
template <typename H>
std::string HashHexInPieces(const std::vector<uint8_t>& msg, size_t piece = 0)
{
    H h;
    if (piece == 0) piece = msg.size() + 1;
    for (size_t pos = 0; pos < msg.size(); pos += piece) {
        h.Write(msg.data() + pos, std::min(piece, msg.size() - pos));
        h.Write(msg.data(), 0);
    }
    std::vector<uint8_t> out(H::OUTPUT_SIZE);
    h.Finalize(out.data());
    return EncodeHex(out);
}

inline std::string Sha256Hex(const std::vector<uint8_t>& msg) { return HashHexInPieces<CSHA256>(msg); }

#endif // ORRINDEL_TEST_CRYPTO_TEST_HELPERS_H
