#ifndef ORRINDEL_CONSENSUS_WORK_RETARGET_H
#define ORRINDEL_CONSENSUS_WORK_RETARGET_H

#include <arith_uint256.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace Consensus {
struct Params;
}

/**
 * Difficulty is one number for the whole chain, the work scale: a positive 256-bit integer kept with every
 * block-index entry. It says how many times harder a block's target is than the scale-one target of its work
 * kind, so each kind turns the same scale into its own compact target; the scale is also the block's share of
 * chain work. It is retargeted once per interval from the time the interval took.
 *
 * Everything here is a pure function of its arguments and may run on any thread. Invalid compact bits never
 * throw: the conversions report nothing (or clamp, where stated).
 */

/** The same 32 bytes read as a number (byte i holds bits 8i..8i+7) and back. */
arith_uint256 ArithFromUint256(const uint256& value);
uint256 Uint256FromArith(const arith_uint256& value);

/**
 * Decodes compact bits: the top byte is a size n in bytes, the low 23 bits a mantissa and bit 23 a sign.
 * Bits shifted past 256 are lost. When given, `negative` is set for a non-zero mantissa with the sign bit, and
 * `overflow` for a non-zero mantissa whose value cannot fit 256 bits.
 */
arith_uint256 SetCompactTarget(uint32_t bits, bool* negative = nullptr, bool* overflow = nullptr);

/** Encodes a value in compact bits, keeping its top 23 bits of mantissa (the value is rounded down). */
uint32_t GetCompactTarget(const arith_uint256& value, bool negative = false);

/**
 * The work scale that compact bits give a header of kind `kind` (0-3, assertion): the kind's scale-one target
 * divided by the decoded target. Nothing when the bits are negative, zero or overflowing, above the kind's
 * limit, or easier than the scale-one target (a scale of zero).
 */
std::optional<uint256> WorkScaleFromBits(uint32_t bits, size_t kind, const Consensus::Params& params);
/** The same, with nothing for a kind above 3. */
std::optional<uint256> WorkScaleFromBitsChecked(uint32_t bits, size_t kind, const Consensus::Params& params);

/**
 * The compact target of a work scale for kind `kind` (0-3, assertion): the scale-one target divided by the
 * scale (a zero scale counts as 1), at least 1 and at most the kind's limit. Because the encoding rounds the
 * target down, the scale read back from the bits can exceed the one given.
 */
uint32_t CompactTargetFromScale(const uint256& scale, const Consensus::Params& params, size_t kind);

/** scale x a / b rounded down, at least 1; nothing for a zero scale or a product beyond 256 bits. a and b must
 *  be non-zero. */
std::optional<uint256> ScaleMulDiv(const uint256& scale, uint64_t a, uint64_t b);
/** The same, with nothing when a or b, read as signed 64-bit values, is not positive. */
std::optional<uint256> ScaleMulDivChecked(const uint256& scale, uint64_t a, uint64_t b);

/** The chain work a block of this scale adds: the scale itself. The scale must be non-zero (assertion). */
arith_uint256 WorkFromScale(const uint256& scale);

/** target x m1 x m2; nothing when a factor or the target is zero or the product exceeds 256 bits. */
std::optional<arith_uint256> TargetTimesFactors(const arith_uint256& target, uint64_t m1, uint64_t m2);

/**
 * What the retarget reads of one block-index entry: its height, time and work scale, and the time of its
 * ancestor at any lower or equal height. Block-index types are turned into this view by WorkChainViewOf.
 */
struct WorkChainView {
    int32_t height{0};
    uint32_t time{0};
    uint256 scale;
    /** The time of the ancestor at that height on this entry's branch (this entry at its own height); nothing
     *  when the height is negative or above the entry's. */
    std::function<std::optional<uint32_t>(int32_t)> ancestor_time;
};

/** The scale an entry stores, in either of its two forms. */
inline uint256 WorkScaleValue(const uint256& scale) { return scale; }
inline uint256 WorkScaleValue(const arith_uint256& scale) { return Uint256FromArith(scale); }

/**
 * The view of a block-index entry that has `nHeight`, `nTime`, `m_work_scale` and `GetAncestor(height)`.
 * The entry and its ancestors must outlive the view.
 */
template <typename BlockIndex>
WorkChainView WorkChainViewOf(const BlockIndex& entry)
{
    WorkChainView view;
    view.height = entry.nHeight;
    view.time = entry.nTime;
    view.scale = WorkScaleValue(entry.m_work_scale);
    view.ancestor_time = [&entry](int32_t height) -> std::optional<uint32_t> {
        const BlockIndex* ancestor = entry.GetAncestor(height);
        if (ancestor == nullptr) return std::nullopt;
        return ancestor->nTime;
    };
    return view;
}

/**
 * The work scale of the block that follows `last` (1 when there is none). Off an interval boundary, or with
 * retargeting off, it is the stored scale (1 when that is zero). At the last block of an interval the scale is
 * multiplied by the planned timespan over the time the interval took, that time held within a quarter and four
 * times the timespan; an overflowing product keeps the scale. Non-positive spacing or timespan in the
 * parameters stop the process (assertion).
 */
uint256 NextWorkScale(const WorkChainView* last, const Consensus::Params& params);

template <typename BlockIndex>
uint256 NextWorkScale(const BlockIndex* last, const Consensus::Params& params)
{
    if (last == nullptr) return NextWorkScale(static_cast<const WorkChainView*>(nullptr), params);
    const WorkChainView view = WorkChainViewOf(*last);
    return NextWorkScale(&view, params);
}

#endif // ORRINDEL_CONSENSUS_WORK_RETARGET_H
