#ifndef ORRINDEL_UINT256_H
#define ORRINDEL_UINT256_H

#include <array>
#include <compare>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/**
 * An opaque value of BITS bits (BITS / 8 bytes) held in storage order: byte 0 is the first byte in memory and
 * the first byte serialized. Used for hashes and identifiers; it has no arithmetic.
 *
 * Ordering is byte-wise from byte 0 (a memory comparison), which is not the order of the hex text, since the
 * text shows the bytes reversed. Plain value; no internal locking.
 */
template <unsigned int BITS>
class fixed_blob
{
    static_assert(BITS % 8 == 0, "a blob holds whole bytes");

public:
    static constexpr int WIDTH = BITS / 8;

protected:
    std::array<uint8_t, WIDTH> m_data{};

    static consteval uint8_t ConstHexDigit(char c)
    {
        if (c >= '0' && c <= '9') return uint8_t(c - '0');
        if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
        throw "not a hex digit";
    }

public:
    /** All bytes zero. */
    constexpr fixed_blob() = default;

    /** From exactly WIDTH bytes, copied in order; any other length is a programming error (assertion). */
    explicit fixed_blob(std::span<const uint8_t> vch)
    {
        assert(vch.size() == WIDTH);
        std::memcpy(m_data.data(), vch.data(), WIDTH);
    }

    /**
     * From a hex literal of exactly 2 x WIDTH digits, most significant first, checked at compile time
     * (for constants such as genesis hashes).
     */
    consteval explicit fixed_blob(std::string_view hex)
    {
        if (hex.size() != size_t(2 * WIDTH)) throw "hex literal of the wrong length";
        for (int i = 0; i < WIDTH; ++i) {
            const size_t hi = size_t(2 * (WIDTH - 1 - i));
            m_data[i] = uint8_t((ConstHexDigit(hex[hi]) << 4) | ConstHexDigit(hex[hi + 1]));
        }
    }

    constexpr bool IsNull() const
    {
        for (uint8_t b : m_data) {
            if (b != 0) return false;
        }
        return true;
    }

    constexpr void SetNull() { m_data.fill(0); }

    /** Byte-wise comparison from byte 0: negative, zero or positive. */
    int Compare(const fixed_blob& other) const { return std::memcmp(m_data.data(), other.m_data.data(), WIDTH); }

    friend bool operator==(const fixed_blob& a, const fixed_blob& b) { return a.Compare(b) == 0; }
    friend std::strong_ordering operator<=>(const fixed_blob& a, const fixed_blob& b) { return a.Compare(b) <=> 0; }

    /** 2 x WIDTH lower-case hex digits, last stored byte first. */
    std::string GetHex() const;
    std::string ToString() const { return GetHex(); }

    /**
     * Lenient parse that never fails: zeroes the value, trims whitespace (0x09-0x0D, 0x20), drops a "0x" prefix
     * (lower-case x only), then reads the leading run of hex digits from its end into bytes 0 upward. Digits left of
     * the last 2 x WIDTH are dropped; anything after the first non-digit is ignored.
     */
    void SetHexLenient(std::string_view str);

    /** Strict parse: exactly 2 x WIDTH hex digits, no prefix or whitespace; empty on anything else. */
    static std::optional<fixed_blob> FromHexStrict(std::string_view str);

    constexpr uint8_t* data() { return m_data.data(); }
    constexpr const uint8_t* data() const { return m_data.data(); }
    static constexpr unsigned int size() { return WIDTH; }
    constexpr uint8_t* begin() { return m_data.data(); }
    constexpr uint8_t* end() { return m_data.data() + WIDTH; }
    constexpr const uint8_t* begin() const { return m_data.data(); }
    constexpr const uint8_t* end() const { return m_data.data() + WIDTH; }

    /** The little-endian 64-bit word at byte offset 8 x pos (for salted hashing of hashes). */
    uint64_t GetUint64(int pos) const
    {
        assert(pos >= 0 && (pos + 1) * 8 <= WIDTH);
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | m_data[pos * 8 + i];
        return v;
    }

    /** Serialized as its WIDTH bytes in storage order, without a length prefix. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{m_data}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(std::as_writable_bytes(std::span{m_data}));
    }
};

/** 160-bit opaque blob (key and script ids). */
class uint160 : public fixed_blob<160>
{
public:
    constexpr uint160() = default;
    explicit uint160(std::span<const uint8_t> vch) : fixed_blob<160>(vch) {}
    consteval explicit uint160(std::string_view hex) : fixed_blob<160>(hex) {}
    uint160(const fixed_blob<160>& b) : fixed_blob<160>(b) {}

    static std::optional<uint160> FromHex(std::string_view str);
};

/** 256-bit opaque blob (transaction and block hashes, Merkle roots). */
class uint256 : public fixed_blob<256>
{
public:
    constexpr uint256() = default;
    explicit uint256(std::span<const uint8_t> vch) : fixed_blob<256>(vch) {}
    consteval explicit uint256(std::string_view hex) : fixed_blob<256>(hex) {}
    uint256(const fixed_blob<256>& b) : fixed_blob<256>(b) {}

    static const uint256 ZERO;
    static const uint256 ONE;

    /** Exactly 64 hex digits (no prefix, no whitespace), most significant digit first; empty otherwise. */
    static std::optional<uint256> FromHex(std::string_view str);

    /**
     * User-supplied hex (option values): an optional "0x" prefix and at most 64 hex digits, padded with zeros on
     * the left to 64 (so no digits at all is zero); empty for more than 64 digits or any non-hex character.
     */
    static std::optional<uint256> FromUserHex(std::string_view str);
    static std::optional<uint256> ParseUserHex(std::string_view str) { return FromUserHex(str); }
};

inline constexpr uint256 uint256::ZERO{};
inline constexpr uint256 uint256::ONE{"0000000000000000000000000000000000000000000000000000000000000001"};

extern template class fixed_blob<160>;
extern template class fixed_blob<256>;

#endif // ORRINDEL_UINT256_H
