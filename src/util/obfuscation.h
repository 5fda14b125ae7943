#ifndef ORRINDEL_UTIL_OBFUSCATION_H
#define ORRINDEL_UTIL_OBFUSCATION_H

#include <serialize.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/**
 * An 8-byte XOR key applied by absolute position: byte j of data that starts at offset o is XORed with key byte
 * (o + j) mod 8, so data obfuscated in pieces matches data obfuscated at once. An all-zero key is "off" and
 * changes nothing. Plain value.
 */
class Obfuscation
{
public:
    static constexpr size_t KEY_SIZE = 8;

    /** Off (all-zero key). */
    Obfuscation() { SetRotations(0); }
    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes);

    /** Whether the key is on (not all zero). */
    explicit operator bool() const { return m_rotations[0] != 0; }

    /** XORs target in place as if its first byte sat at absolute position key_offset. */
    void operator()(std::span<std::byte> target, size_t key_offset = 0) const;

    /** The key bytes, in order (for storing the key beside the data it protects). */
    std::array<std::byte, KEY_SIZE> GetKey() const;

    /** 16 lower-case hex digits of the key bytes in stored order ("0000000000000000" when off). */
    std::string ToHex() const;

    /** Stored form: a byte vector (CompactSize 8, then the key bytes). */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const auto key{GetKey()};
        ::Serialize(s, std::vector<std::byte>(key.begin(), key.end()));
    }
    /** Reads the stored form; a vector of any length but 8 throws std::ios_base::failure
     *  "Obfuscation key size should be exactly 8 bytes long" and leaves the key unchanged. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<std::byte> bytes;
        ::Unserialize(s, bytes);
        if (bytes.size() != KEY_SIZE) ThrowKeySizeError();
        *this = Obfuscation{std::span<const std::byte, KEY_SIZE>{bytes.data(), KEY_SIZE}};
    }

private:
    // rotation i is the little-endian key word rotated right by 8 * i bits: XOR with it applies key byte
    // (i + j) mod 8 to byte j of a little-endian word.
    std::array<uint64_t, KEY_SIZE> m_rotations;

    void SetRotations(uint64_t key);
    static void XorPartial(std::span<std::byte> target, uint64_t key);
    [[noreturn]] static void ThrowKeySizeError();
};

#endif // ORRINDEL_UTIL_OBFUSCATION_H
