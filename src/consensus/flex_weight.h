#ifndef ORRINDEL_CONSENSUS_FLEX_WEIGHT_H
#define ORRINDEL_CONSENSUS_FLEX_WEIGHT_H

#include <consensus/amount.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

/**
 * The flexible block-weight cap. There is no fixed block weight limit: each block has a cap W derived from its
 * parent's cap and from how full the blocks of the last window were (a window is subsidy_halving_interval blocks).
 * When at least four fifths of a window's blocks were full the cap grows by 28/25; when at least four fifths were
 * nearly empty it halves; it never falls below kFlexCapFloor. Every other block limit is a fixed fraction of W.
 *
 * All rule functions are pure and total: products that could overflow are formed in 128 bits, and a growth step
 * that would overflow or pass kFlexCapCeiling leaves the cap unchanged.
 */

/** The starting cap and its lower bound. */
inline constexpr uint64_t kFlexCapFloor = 2400000;
/** No growth step may produce a larger cap. */
inline constexpr uint64_t kFlexCapCeiling = 87841638446235;

/** The block limits that follow from one cap W (integer division, remainder dropped). */
struct FlexLimits {
    uint64_t max_block_weight;            // W
    uint64_t max_block_size;              // W: size serialised without witness
    uint64_t max_block_sigops_cost;       // W / 50
    uint64_t max_standard_tx_sigops_cost; // W / 250: sigop cost of one standard transaction
    uint64_t max_outputs_per_block;       // W / 36: 36 is the weight of the smallest output
    uint64_t max_block_txs;               // W / 240: 240 is the weight of the smallest transaction
    uint64_t max_compact_block_txs;       // W / 40: 40 is the weight of the smallest serialisable transaction
    uint64_t max_block_serialized_size;   // W: serialised size for network buffers and limits

    static constexpr FlexLimits FromCap(uint64_t cap)
    {
        return FlexLimits{cap, cap, cap / 50, cap / 50 / 5, cap / 36, cap / 240, cap / 40, cap};
    }

    friend bool operator==(const FlexLimits&, const FlexLimits&) = default;
};

/** A window's counters: blocks that were full (heavy) and nearly empty (light). Each stops at 0xFFFFFFFF. */
struct FlexWindowCounters {
    uint32_t heavy{0};
    uint32_t light{0};

    friend bool operator==(const FlexWindowCounters&, const FlexWindowCounters&) = default;
};

/** One row of the table of the cheapest spends: sizes of a one-input, one-output witness spend. */
struct MinimalSpendShape {
    int32_t activation_height;
    uint32_t script_size;     // output script bytes
    uint32_t pubkey_size;     // public key bytes in the witness
    uint32_t signature_size;  // signature bytes in the witness
};

/** The rows used to tell a full block; the weight of each is MinimalSpendWeight of it. */
extern const MinimalSpendShape g_minimal_spend_shapes[3];

/**
 * Weight of the spend a row describes: 4 * (59 + s + c(s)) + (3 + c(g) + g + c(k) + k), c the CompactSize length.
 * Nothing when a size is above 65535.
 */
std::optional<uint64_t> MinimalSpendWeight(const MinimalSpendShape& row);

enum class FlexGrowStatus { GROWN, AT_CEILING, OVERFLOW };

/** One growth step: floor(cap * 28 / 25) when cap * 28 fits and the result is at most kFlexCapCeiling. */
std::pair<uint64_t, FlexGrowStatus> TryGrowFlexCap(uint64_t cap);

/** Up to n growth steps, stopping at the first that does not grow. */
uint64_t GrowFlexCap(uint64_t cap, uint64_t n);

/** The shrink step alone: max(floor(cap / 2), kFlexCapFloor). */
uint64_t ShrinkFlexCap(uint64_t cap);

/** The cap after a completed window of window blocks with the given counters (heavy is tested first). */
uint64_t NextFlexCap(uint64_t cap, uint32_t heavy, uint32_t light, int32_t window);

/**
 * The cap of the block at height: kFlexCapFloor when height < 1 or window < 1; NextFlexCap of the parent's when
 * height is a multiple of window; otherwise the parent's cap.
 */
uint64_t FlexCapFromWindowStats(uint64_t parent_cap, FlexWindowCounters parent, int32_t height, int32_t window);

/** True when a block of this weight counts as full under cap: it leaves less room than two cheapest spends. */
bool Saturated(uint64_t weight, uint64_t cap, int32_t height);

/** True when 5 * weight < cap: the block counts as nearly empty (when it is not saturated). */
bool FlexBelowFifth(uint64_t weight, uint64_t cap);

/** The largest cap any block at height can have: GrowFlexCap(kFlexCapFloor, height / window). */
uint64_t MaxFlexCapAfterWindows(int32_t height, int32_t window);

/** The cap the chain can reach within lookahead blocks after the block at height with this cap and counters. */
uint64_t FlexCapForHeight(uint64_t cap, FlexWindowCounters counters, int32_t height, int32_t window,
                          int32_t lookahead);

/** The full 128-bit product as (high, low). */
std::pair<uint64_t, uint64_t> MulU64To128(uint64_t a, uint64_t b);
/** a * b >= c * d, exactly. */
bool MulAtLeast(uint64_t a, uint64_t b, uint64_t c, uint64_t d);
/** window > 0 and count * 5 >= window * 4. */
bool FlexAtLeastFourFifths(uint64_t count, int64_t window);

/** The minimum fee of a transaction of vsize virtual bytes: 0 when vsize < 1, else floor(vsize / 12). */
CAmount FlexWeightTwelfth(int64_t vsize);
/** True when vsize < 1 or fee >= FlexWeightTwelfth(vsize). */
bool FlexWeightReachesTwelfth(CAmount fee, int64_t vsize);

/**
 * The highest cap seen on a connected block, and the cap the chain could reach soon after the tip. Both start at
 * kFlexCapFloor and may be read and written from any thread; they only size buffers and limits, so a reader that
 * combines values from different moments is fine.
 */
extern std::atomic<uint64_t> g_flex_cap_observed;
extern std::atomic<uint64_t> g_flex_cap_hint;

void SetFlexCapHint(uint64_t value);
uint64_t GetFlexCapHint();
/** Raises g_flex_cap_observed to value if it is lower. */
void RaiseFlexCapObserved(uint64_t value);
void SetFlexCapObserved(uint64_t value);
/** One growth step above the larger of the two globals. */
uint64_t CurrentFlexCapCeiling();
/** max_block_serialized_size of the limits of CurrentFlexCapCeiling(). */
uint64_t CurrentMaxBlockWeight();

#endif // ORRINDEL_CONSENSUS_FLEX_WEIGHT_H
