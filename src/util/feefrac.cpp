#include <util/feefrac.h>

#include <array>
#include <cassert>
#include <limits>

int32_t FeeFracSizeFromVsize(int64_t vsize)
{
    assert(vsize >= 0);
    assert(vsize <= std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(vsize);
}

std::partial_ordering CompareFeeRateDiagrams(std::span<const FeeFrac> dia0, std::span<const FeeFrac> dia1)
{
    const std::array<std::span<const FeeFrac>, 2> dias{dia0, dia1};
    std::array<size_t, 2> next_index{0, 0}; // next chunk of each side
    std::array<FeeFrac, 2> point{};         // last processed point of each side
    std::array<bool, 2> better{false, false};

    const auto done = [&](int side) { return next_index[side] == dias[side].size(); };
    const auto next_point = [&](int side) { return point[side] + dias[side][next_index[side]]; };
    const auto advance = [&](int side) { point[side] += dias[side][next_index[side]++]; };

    while (!done(0) || !done(1)) {
        // Process the side whose next point lies further left; side 0 on a tie.
        int s;
        if (done(0)) {
            s = 1;
        } else if (done(1)) {
            s = 0;
        } else {
            s = next_point(0).size > next_point(1).size ? 1 : 0;
        }
        const int o = 1 - s;

        // Where does s's next point P lie relative to o's curve, here the segment from o's last
        // point A towards its next point B (or the horizontal continuation once o is done)?
        const FeeFrac p = next_point(s);
        const FeeFrac ap = p - point[o];
        if (done(o)) {
            if (ap.fee > 0) better[s] = true;
            if (ap.fee < 0) better[o] = true;
        } else {
            const FeeFrac ab = dias[o][next_index[o]];
            const auto cmp = FeeRateCompare(ap, ab);
            if (cmp > 0) better[s] = true;
            if (cmp < 0) better[o] = true;
            // o's next point has now been compared at this very size too.
            if (next_point(o).size == p.size) advance(o);
        }
        advance(s);

        if (better[0] && better[1]) return std::partial_ordering::unordered;
    }
    if (better[0]) return std::partial_ordering::greater;
    if (better[1]) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
}
