/*
 * Computes a block weight cap that can change only at heights divisible by the window: it grows
 * when at least four fifths of the window's blocks counted as heavy, halves when as many counted
 * as light, and otherwise stays. CapAtHeight is the shared step; FlexCapForHeight then projects
 * further ahead by assuming growth at each later boundary. These calculations take all their
 * inputs as arguments. Separately, two atomics hold an observed cap and a hint, from which the
 * current ceiling and block limit are derived.
 */
#include <consensus/flex_weight.h>

#include <serialize.h>

#include <algorithm>
#include <cassert>
#include <limits>

std::atomic<uint64_t> g_flex_cap_observed{kFlexCapFloor};
std::atomic<uint64_t> g_flex_cap_hint{kFlexCapFloor};

// The cheapest spends a full block cannot fit two more of: a P2WPKH-style spend and the two ML-DSA key-hash spends.
const MinimalSpendShape g_minimal_spend_shapes[3] = {
    {0, 22, 33, 73},
    {0, 36, 1312, 2420},
    {0, 36, 2592, 4627},
};

namespace {
using u128 = unsigned __int128;

// 28/25 is growth of 12 percent a step, rounded down: 1000 becomes 1120.
constexpr uint64_t GROWTH_NUM = 28;
constexpr uint64_t GROWTH_DEN = 25;

/** The cap at a height given as 64 bits, so that height + 1 of the last 32-bit height does not wrap. */
uint64_t CapAtHeight(uint64_t parent_cap, FlexWindowCounters parent, int64_t height, int64_t window)
{
    if (height < 1 || window < 1) return kFlexCapFloor;
    if (height % window != 0) return parent_cap;
    return NextFlexCap(parent_cap, parent.heavy, parent.light, int32_t(window));
}
} // namespace

std::optional<uint64_t> MinimalSpendWeight(const MinimalSpendShape& row)
{
    constexpr uint32_t MAX_FIELD = 65535;
    if (row.script_size > MAX_FIELD || row.pubkey_size > MAX_FIELD || row.signature_size > MAX_FIELD) return std::nullopt;
    // With every size at most 65535 the sum stays far below 2^64.
    const uint64_t s = row.script_size, k = row.pubkey_size, g = row.signature_size;
    // The first group counts four times, the second once. The first table row gives 4 * (59 + 22 +
    // 1) + (3 + 1 + 73 + 1 + 33) = 439.
    return 4 * (59 + s + CompactSizeLength(s)) + (3 + CompactSizeLength(g) + g + CompactSizeLength(k) + k);
}

std::pair<uint64_t, FlexGrowStatus> TryGrowFlexCap(uint64_t cap)
{
    if (cap > std::numeric_limits<uint64_t>::max() / GROWTH_NUM) return {cap, FlexGrowStatus::OVERFLOW};
    const uint64_t grown = cap * GROWTH_NUM / GROWTH_DEN;
    // A step past the ceiling is refused whole, not clamped, so the cap can come to rest somewhat
    // below the ceiling.
    if (grown > kFlexCapCeiling) return {cap, FlexGrowStatus::AT_CEILING};
    return {grown, FlexGrowStatus::GROWN};
}

uint64_t GrowFlexCap(uint64_t cap, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        const auto [grown, status] = TryGrowFlexCap(cap);
        // A refused step leaves the cap unchanged and would be refused again, so stopping early
        // gives the same result as all n rounds.
        if (status != FlexGrowStatus::GROWN) break;
        cap = grown;
    }
    return cap;
}

uint64_t ShrinkFlexCap(uint64_t cap) { return std::max(cap / 2, kFlexCapFloor); }

std::pair<uint64_t, uint64_t> MulU64To128(uint64_t a, uint64_t b)
{
    const u128 p = u128(a) * b;
    return {uint64_t(p >> 64), uint64_t(p)};
}

bool MulAtLeast(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return u128(a) * b >= u128(c) * d; }

bool FlexAtLeastFourFifths(uint64_t count, int64_t window)
{
    // Cross-multiplying avoids rounding: for a window of 144, a count of 116 passes (580 >= 576)
    // and 115 fails (575).
    return window > 0 && MulAtLeast(count, 5, uint64_t(window), 4);
}

uint64_t NextFlexCap(uint64_t cap, uint32_t heavy, uint32_t light, int32_t window)
{
    if (window <= 0) return cap;
    // When growth is refused, the first member of the pair is the old cap.
    if (FlexAtLeastFourFifths(heavy, window)) return TryGrowFlexCap(cap).first;
    if (FlexAtLeastFourFifths(light, window)) return ShrinkFlexCap(cap);
    return cap;
}

uint64_t FlexCapFromWindowStats(uint64_t parent_cap, FlexWindowCounters parent, int32_t height, int32_t window)
{
    return CapAtHeight(parent_cap, parent, height, window);
}

bool Saturated(uint64_t weight, uint64_t cap, int32_t height)
{
    // This test also keeps cap - weight below from wrapping.
    if (weight > cap) return false;
    std::optional<uint64_t> smallest;
    for (const MinimalSpendShape& row : g_minimal_spend_shapes) {
        if (row.activation_height > height) continue;
        const std::optional<uint64_t> w = MinimalSpendWeight(row);
        if (!w) return false;
        if (!smallest || *w < *smallest) smallest = *w;
    }
    if (!smallest) return false;
    assert(*smallest <= std::numeric_limits<uint64_t>::max() / 2);
    // With 439 as the smallest spend the threshold is 942: 941 units of room count as saturated,
    // 942 do not.
    return cap - weight < 2 * *smallest + 64;
}

bool FlexBelowFifth(uint64_t weight, uint64_t cap) { return u128(weight) * 5 < cap; }

uint64_t MaxFlexCapAfterWindows(int32_t height, int32_t window)
{
    if (height < 1 || window < 1) return kFlexCapFloor;
    // The quotient counts the boundaries from 1 to height, so this is the cap reached if every one
    // of them grew it.
    return GrowFlexCap(kFlexCapFloor, uint64_t(height / window));
}

uint64_t FlexCapForHeight(uint64_t cap, FlexWindowCounters counters, int32_t height, int32_t window,
                          int32_t lookahead)
{
    uint64_t result = CapAtHeight(cap, counters, int64_t{height} + 1, window);
    if (window > 0 && lookahead >= 2) {
        // Visit only the window boundaries among heights height + 2 ... height + lookahead.
        const int64_t first = std::max<int64_t>(int64_t{height} + 2, 1);
        const int64_t last = int64_t{height} + lookahead;
        // Rounds first up to a multiple of the window. Height 195, window 100 and lookahead 10
        // give first 197 and last 205, so only 200 is visited.
        for (int64_t b = (first + window - 1) / window * window; b <= last; b += window) {
            const auto [grown, status] = TryGrowFlexCap(result);
            if (status != FlexGrowStatus::GROWN) break; // a cap that cannot grow never will
            result = grown;
        }
    }
    return result;
}

CAmount FlexWeightTwelfth(int64_t vsize) { return vsize < 1 ? 0 : vsize / 12; }

// The division rounds down: a vsize of 25 needs a fee of 2, and sizes from 1 to 11 need only 0.
bool FlexWeightReachesTwelfth(CAmount fee, int64_t vsize) { return vsize < 1 || fee >= vsize / 12; }

void SetFlexCapHint(uint64_t value) { g_flex_cap_hint.exchange(value); }

uint64_t GetFlexCapHint() { return g_flex_cap_hint.load(); }

void RaiseFlexCapObserved(uint64_t value)
{
    uint64_t current = g_flex_cap_observed.load();
    // A failed exchange reloads current, so the loop ends once value is stored or another thread
    // has stored one at least as large.
    while (current < value && !g_flex_cap_observed.compare_exchange_weak(current, value)) {
    }
}

void SetFlexCapObserved(uint64_t value) { g_flex_cap_observed.exchange(value); }

uint64_t CurrentFlexCapCeiling()
{
    // The two loads are separate, so a store between them may be missed.
    return GrowFlexCap(std::max(g_flex_cap_observed.load(), g_flex_cap_hint.load()), 1);
}

uint64_t CurrentMaxBlockWeight() { return FlexLimits::FromCap(CurrentFlexCapCeiling()).max_block_serialized_size; }
