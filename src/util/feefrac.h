#ifndef ORRINDEL_UTIL_FEEFRAC_H
#define ORRINDEL_UTIL_FEEFRAC_H

#include <compare>
#include <cstdint>
#include <span>

/** A fee and a size, standing for the fee rate fee / size without ever dividing.
 *
 *  Fee rates compare by cross-multiplication (a.fee * b.size against b.fee * a.size) in 128-bit
 *  arithmetic, so no product can overflow. The total order (operator<=>) puts a lower fee rate
 *  first and, at equal fee rates, the larger size first; a descending sort therefore lists higher
 *  rates first and, among equal rates, smaller sizes first. operator== compares both fields.
 *  A plain value type. */
struct FeeFrac {
    int64_t fee{0};  // in the smallest currency unit
    int32_t size{0}; // virtual bytes in the mempool's use

    constexpr FeeFrac() noexcept = default;
    constexpr FeeFrac(int64_t f, int32_t s) noexcept : fee{f}, size{s} {}

    /** True when the size is zero (such a fraction has no fee rate). */
    constexpr bool IsEmpty() const noexcept { return size == 0; }

    constexpr FeeFrac& operator+=(const FeeFrac& o) noexcept
    {
        fee += o.fee;
        size += o.size;
        return *this;
    }
    constexpr FeeFrac& operator-=(const FeeFrac& o) noexcept
    {
        fee -= o.fee;
        size -= o.size;
        return *this;
    }
    friend constexpr FeeFrac operator+(FeeFrac a, const FeeFrac& b) noexcept { return a += b; }
    friend constexpr FeeFrac operator-(FeeFrac a, const FeeFrac& b) noexcept { return a -= b; }

    friend constexpr bool operator==(const FeeFrac&, const FeeFrac&) noexcept = default;

    /** Compares fee rates only: equivalent when the cross products are equal. */
    friend constexpr std::weak_ordering FeeRateCompare(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return CrossProduct(a.fee, b.size) <=> CrossProduct(b.fee, a.size);
    }

    /** Fee rate strictly below (<<) or above (>>), sizes not consulted. */
    friend constexpr bool operator<<(const FeeFrac& a, const FeeFrac& b) noexcept { return FeeRateCompare(a, b) < 0; }
    friend constexpr bool operator>>(const FeeFrac& a, const FeeFrac& b) noexcept { return FeeRateCompare(a, b) > 0; }

    /** Total order: fee rate, then the larger size lower. */
    friend constexpr std::strong_ordering operator<=>(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        const auto rate = CrossProduct(a.fee, b.size) <=> CrossProduct(b.fee, a.size);
        if (rate != 0) return rate;
        return b.size <=> a.size;
    }

private:
    static constexpr __int128 CrossProduct(int64_t fee, int32_t size) noexcept
    {
        return static_cast<__int128>(fee) * size;
    }
};

/** Converts a virtual size to a FeeFrac size. The size must lie in [0, INT32_MAX]; anything else
 *  is a programming error and ends the process. */
int32_t FeeFracSizeFromVsize(int64_t vsize);

/** Compares two fee-rate diagrams, each given as its chunks in order (the diagram's points are
 *  the running sums from (0, 0)). Every chunk must have a positive size. A diagram that ends
 *  first continues horizontally (fee rate zero). Returns greater when diagram 0 is nowhere below
 *  diagram 1 and somewhere above, less in the mirror case, equivalent when neither is above the
 *  other anywhere, and unordered when each is above the other somewhere. */
std::partial_ordering CompareFeeRateDiagrams(std::span<const FeeFrac> dia0, std::span<const FeeFrac> dia1);

#endif // ORRINDEL_UTIL_FEEFRAC_H
