// Writes AS map programs for tests and benchmarks: single instructions, and whole maps built
// from a list of disjoint address prefixes.

#ifndef ORRINDEL_TEST_NET_ASMAP_TEST_UTIL_H
#define ORRINDEL_TEST_NET_ASMAP_TEST_UTIL_H

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace asmap_test {

using Bits = std::vector<bool>;

/** The variable-length number code: per class before the last a continuation bit, then the
 *  class's width of bits, most significant first. */
inline void PutNumber(Bits& out, uint32_t value, uint32_t minval, std::initializer_list<int> widths)
{
    assert(value >= minval);
    value -= minval;
    const int* w = widths.begin();
    for (; w + 1 != widths.end(); ++w) {
        if (value >= (uint32_t{1} << *w)) {
            out.push_back(true);
            value -= uint32_t{1} << *w;
            continue;
        }
        out.push_back(false);
        break;
    }
    assert(value < (uint64_t{1} << *w));
    for (int bit = *w - 1; bit >= 0; --bit) out.push_back((value >> bit) & 1);
}

inline void PutAsn(Bits& out, uint32_t asn) { PutNumber(out, asn, 1, {15, 16, 17, 18, 19, 20, 21, 22, 23, 24}); }

inline void Return(Bits& out, uint32_t asn)
{
    out.push_back(false);
    PutAsn(out, asn);
}

inline void Jump(Bits& out, uint32_t offset)
{
    out.insert(out.end(), {true, false});
    PutNumber(out, offset, 17, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30});
}

/** MATCH of 1 to 8 pattern bits. */
inline void Match(Bits& out, const Bits& pattern)
{
    assert(!pattern.empty() && pattern.size() <= 8);
    out.insert(out.end(), {true, true, false});
    uint32_t value = 1;
    for (const bool bit : pattern) value = value << 1 | bit;
    PutNumber(out, value, 2, {1, 2, 3, 4, 5, 6, 7, 8});
}

inline void Default(Bits& out, uint32_t asn)
{
    out.insert(out.end(), {true, true, true});
    PutAsn(out, asn);
}

/** The bits of a file: zero-padded to whole bytes, least significant bit first. */
inline std::string FileBytes(const Bits& program)
{
    std::string bytes((program.size() + 7) / 8, '\0');
    for (size_t i = 0; i < program.size(); ++i) {
        if (program[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (1 << (i % 8)));
    }
    return bytes;
}

/** An address prefix (bits from the most significant one) and its AS number. */
struct Prefix {
    Bits bits;
    uint32_t asn;
};

namespace detail {

inline Bits Encode(const std::vector<Prefix>& prefixes, size_t begin, size_t end, size_t depth)
{
    Bits out;
    // Walk down while every prefix goes the same way; the other way holds no AS (0).
    Bits run;
    while (true) {
        if (end - begin == 1 && prefixes[begin].bits.size() == depth) break;
        assert(std::all_of(prefixes.begin() + begin, prefixes.begin() + end,
                           [&](const Prefix& p) { return p.bits.size() > depth; })); // disjoint
        const bool first = prefixes[begin].bits[depth];
        if (prefixes[end - 1].bits[depth] != first) break;
        run.push_back(first);
        ++depth;
    }
    // Full 8-bit matches first: a short match may only come last in a row of matches.
    const size_t tail = run.size() % 8;
    for (size_t i = 0; i + 8 <= run.size(); i += 8) Match(out, Bits(run.begin() + i, run.begin() + i + 8));
    if (tail) Match(out, Bits(run.end() - tail, run.end()));

    if (end - begin == 1 && prefixes[begin].bits.size() == depth) {
        Return(out, prefixes[begin].asn);
        return out;
    }
    const size_t split = std::partition_point(prefixes.begin() + begin, prefixes.begin() + end,
                                              [&](const Prefix& p) { return !p.bits[depth]; }) - prefixes.begin();
    const Bits zero = Encode(prefixes, begin, split, depth + 1);
    const Bits one = Encode(prefixes, split, end, depth + 1);
    Jump(out, static_cast<uint32_t>(zero.size()));
    out.insert(out.end(), zero.begin(), zero.end());
    out.insert(out.end(), one.begin(), one.end());
    return out;
}

} // namespace detail

/** The prefixes in bit order without those inside another (the shorter one is kept; of equal
 *  ones the first in bit order). */
inline std::vector<Prefix> DisjointPrefixes(std::vector<Prefix> prefixes)
{
    std::stable_sort(prefixes.begin(), prefixes.end(), [](const Prefix& a, const Prefix& b) { return a.bits < b.bits; });
    std::vector<Prefix> disjoint;
    for (Prefix& p : prefixes) {
        if (!disjoint.empty()) {
            // In bit order a prefix's extensions follow it directly.
            const Bits& last = disjoint.back().bits;
            if (last.size() <= p.bits.size() && std::equal(last.begin(), last.end(), p.bits.begin())) continue;
        }
        disjoint.push_back(std::move(p));
    }
    return disjoint;
}

/** A map over 128-bit inputs giving each prefix's AS number and 0 elsewhere; nested prefixes are
 *  dropped as by DisjointPrefixes. At least one prefix. */
inline Bits BuildAsmap(std::vector<Prefix> prefixes)
{
    const std::vector<Prefix> disjoint = DisjointPrefixes(std::move(prefixes));
    assert(!disjoint.empty());
    return detail::Encode(disjoint, 0, disjoint.size(), 0);
}

/** The leading `length` bits of 16 address bytes. */
inline Bits PrefixOf(const uint8_t (&bytes)[16], size_t length)
{
    Bits bits;
    for (size_t i = 0; i < length; ++i) bits.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
    return bits;
}

} // namespace asmap_test

#endif // ORRINDEL_TEST_NET_ASMAP_TEST_UTIL_H
