#ifndef ORRINDEL_TEST_FUZZ_FUZZ_INPUT_H
#define ORRINDEL_TEST_FUZZ_FUZZ_INPUT_H

// Typed values drawn from a fuzz input. Every draw takes bytes from the front; an exhausted input yields zeros,
// false, empty strings and the first choice, so every draw is defined whatever the input's length.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace fuzz {

class FuzzInput
{
    std::span<const uint8_t> m_data;

public:
    explicit FuzzInput(std::span<const uint8_t> data) : m_data{data} {}

    size_t Remaining() const { return m_data.size(); }
    bool Empty() const { return m_data.empty(); }

    /** A little-endian integer of the type's width (fewer bytes when the input runs out). */
    template <std::integral T>
    T Integral()
    {
        using U = std::make_unsigned_t<T>;
        U value{0};
        const size_t n = std::min(sizeof(T), m_data.size());
        for (size_t i = 0; i < n; ++i) value |= U(U{m_data[i]} << (8 * i));
        m_data = m_data.subspan(n);
        return static_cast<T>(value);
    }

    /** An integer in [lo, hi]. */
    template <std::integral T>
    T IntegralInRange(T lo, T hi)
    {
        using U = std::make_unsigned_t<T>;
        const U span = U(U(hi) - U(lo));
        const U raw = Integral<U>();
        if (span == std::numeric_limits<U>::max()) return static_cast<T>(raw);
        return static_cast<T>(U(lo) + raw % U(span + 1));
    }

    bool Bool() { return Integral<uint8_t>() & 1; }

    /** An index below n (n > 0). */
    size_t Index(size_t n) { return IntegralInRange<size_t>(0, n - 1); }

    /** One of the array's elements. */
    template <typename T, size_t N>
    const T& PickFrom(const std::array<T, N>& choices)
    {
        return choices[Index(N)];
    }

    /** A byte string of at most max_len bytes: a length byte (two when max_len > 255) chooses the length. */
    std::vector<uint8_t> Bytes(size_t max_len)
    {
        const size_t want = max_len > 255 ? Integral<uint16_t>() : Integral<uint8_t>();
        const size_t n = std::min({want, max_len, m_data.size()});
        std::vector<uint8_t> out(m_data.begin(), m_data.begin() + n);
        m_data = m_data.subspan(n);
        return out;
    }
    std::string String(size_t max_len)
    {
        const auto bytes = Bytes(max_len);
        return std::string(bytes.begin(), bytes.end());
    }

    /** Exactly N bytes, zero-padded when the input runs out. */
    template <size_t N>
    std::array<uint8_t, N> FixedBytes()
    {
        std::array<uint8_t, N> out{};
        const size_t n = std::min(N, m_data.size());
        std::copy_n(m_data.begin(), n, out.begin());
        m_data = m_data.subspan(n);
        return out;
    }

    /** Everything left. */
    std::span<const uint8_t> Rest()
    {
        const auto rest = m_data;
        m_data = {};
        return rest;
    }
    std::string RestString()
    {
        const auto rest = Rest();
        return std::string(rest.begin(), rest.end());
    }
};

/** The whole input as text (a string parser's input). */
inline std::string AsString(std::span<const uint8_t> buffer) { return std::string(buffer.begin(), buffer.end()); }

} // namespace fuzz

#endif // ORRINDEL_TEST_FUZZ_FUZZ_INPUT_H
