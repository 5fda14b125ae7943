#ifndef ORRINDEL_CONSENSUS_WORK_KIND_H
#define ORRINDEL_CONSENSUS_WORK_KIND_H

#include <arith_uint256.h>
#include <consensus/work/retarget.h>
#include <uint256.h>
#include <util/check.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

class CBlock;
class CBlockHeader;

namespace Consensus {

struct Params;

/**
 * One proof-of-work kind. A version-2 header names its kind in version bits 8-9; the kind decides which
 * extension fields the header may use, how its proof-of-work digest is computed and how a work scale becomes
 * a compact target for it.
 *
 * Kinds hold no state: the four instances in g_work_kinds live for the whole process and any number of threads
 * may use them at once.
 */
class WorkKind
{
public:
    virtual ~WorkKind() = default;

    /** The kind id, 0-3, which is also the value of the version bits. */
    virtual int KindId() const = 0;
    virtual std::string_view Name() const = 0;

    /** First height at which the kind may be used. */
    virtual int32_t FirstHeight() const { return 0; }
    /** Height from which the kind may no longer be used (exclusive); 0 for no end. */
    virtual int32_t LastHeight() const { return 0; }
    /** Whether headers of this kind are valid at `height`, by FirstHeight and LastHeight. */
    virtual bool IsActiveAt(int32_t height) const;

    /**
     * The proof-of-work digest of a version-2 header, read as a 256-bit number against the target. Nothing
     * when the kind cannot compute a digest for the header; such a header meets no target.
     */
    virtual std::optional<uint256> HeaderDigest(const CBlockHeader& header) const = 0;
    /** Every extension field that this kind requires to be zero is zero. */
    virtual bool HeaderFieldsValid(const CBlockHeader& header) const = 0;
    /** Zeroes the extension fields that a template of this kind starts from. */
    virtual void ResetHeaderFields(CBlockHeader& header) const = 0;
    /**
     * The digest is strictly below the target of `bits`, and that target is positive, does not overflow and is
     * within this kind's limit. The target is tested before the digest is computed.
     */
    virtual bool CheckProofOfWork(const CBlockHeader& header, uint32_t bits, const Params& params) const;
    /** The compact target of a work scale for this kind. */
    virtual uint32_t TargetBitsFromScale(const uint256& scale, const Params& params) const;
    /** The kind's digest of a header is always the header's identity (GetBlockIdentity). */
    virtual bool DigestIsIdentity() const { return false; }
    /** The two factors by which this kind's scale-one target exceeds the network's base target. */
    virtual uint64_t BaseTargetMultiplier() const = 0;
    virtual uint64_t BaseTargetMultiplier2() const = 0;
};

/** The four kinds in id order: "blake2b", "sha256d", "fp8gym", "poseidon2". */
extern const std::array<const WorkKind*, 4> g_work_kinds;

/** A digest of a header in wire form; nothing when it cannot be computed. */
using HeaderDigestFunction = std::function<std::optional<uint256>(std::span<const uint8_t> header_v2)>;

/**
 * A "fp8gym" kind whose digest comes from `digest` instead of the real work function, so that tests can show
 * how the kind treats a header it cannot hash. The table's instance uses Fp8GymDigest.
 */
std::unique_ptr<WorkKind> MakeFp8GymWorkWithDigest(HeaderDigestFunction digest);

} // namespace Consensus

/** The kind of an id, or nothing for an index above 3. */
const Consensus::WorkKind* GetWorkKindByIndex(size_t index);
const Consensus::WorkKind* WorkKindAtIndex(uint8_t index);

/**
 * The target of compact bits, or nothing when it is negative, zero, overflowing or above `limit`.
 */
std::optional<arith_uint256> DeriveTarget(uint32_t bits, const arith_uint256& limit);

/** The digest is strictly below the target that DeriveTarget gives for `bits` within `limit` ("<": a digest
 *  equal to the target fails). */
bool HashMeetsCompact(const uint256& digest, uint32_t bits, const uint256& limit);

/** The XOR key of the header is all zero and so is its mask width. */
bool XorFieldsClear(const CBlockHeader& header);

/**
 * The header is version 2, names a kind (by its committed height) that is active at its committed height, and
 * meets that kind's field rules.
 */
bool HeaderWorkFieldsValid(const CBlockHeader& header, const Consensus::Params& params);

/** The header names a kind whose work digest is its identity: once the identity is known, its proof of work is a
 *  comparison. */
bool WorkDigestIsIdentity(const CBlockHeader& header, const Consensus::Params& params);

/** The checks a received header passes on its own, in the order they are made, and the first one it fails. */
enum class HeaderCheck : uint8_t {
    PASSED,
    NOT_V2,          // a legacy header
    NO_WORK_KIND,    // WorkKindOfHeader names no kind (by the committed height)
    BAD_WORK_FIELDS, // HeaderWorkFieldsValid fails: the kind is not active at the committed height or its fields
    BAD_BITS,        // WorkScaleFromBitsChecked gives the bits no scale for the kind
};

/** The first of the checks that `header` fails, PASSED when none does. HeaderWorkFieldsValid holds exactly when
 *  the result is PASSED or BAD_BITS. */
HeaderCheck CheckHeaderOnItsOwn(const CBlockHeader& header, const Consensus::Params& params);

/** The proof-of-work test of a header: HeaderWorkFieldsValid, then its kind's CheckProofOfWork with the
 *  header's own bits. */
bool CheckHeaderProofOfWork(const CBlockHeader& header, const Consensus::Params& params);

/**
 * CheckHeaderProofOfWork of a header whose identity is already known, which must be GetBlockIdentity(header): the
 * kinds whose work digest is the identity itself (blake2b, sha256d) compare it with the target instead of hashing
 * the header again; the other kinds take a header that ProcessVerifiedWorkCache holds as passed, and compute their
 * digest otherwise. The same result as CheckHeaderProofOfWork.
 */
bool CheckHeaderProofOfWork(const CBlockHeader& header, const uint256& identity, const Consensus::Params& params);

/** The same as CheckHeaderProofOfWork; what block storage and validation call. */
bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params);

/** The header's proof of work holds and it commits to exactly the number of transactions the block holds. */
bool CheckBlockProofOfWork(const CBlock& block, const Consensus::Params& params);

/**
 * Starts one worker thread that runs `work`, or returns nothing when no thread can be started. It must not
 * throw. The default starter uses std::thread and turns its failure into nothing.
 */
using PowWorkerStarter = std::function<std::optional<std::thread>(std::function<void()> work)>;

/** The starter that CheckProofOfWorkBatch uses unless given another. */
std::optional<std::thread> StartPowWorkerThread(std::function<void()> work);

/**
 * CheckHeaderProofOfWork of every header, spread over up to one worker per hardware thread; the first failure
 * stops all workers. Batches are serialised by one process-wide mutex. When a worker cannot be started the
 * calling thread checks the remaining headers itself, so the result never depends on how many threads started;
 * it never throws. Zero or one header is checked on the calling thread without starting any.
 */
bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params);
bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params,
                           const PowWorkerStarter& start_worker, unsigned int max_workers);

/**
 * CheckProofOfWorkBatch of headers whose identities are known (`identities[i]` must be GetBlockIdentity of
 * `headers[i]`; the sizes must match, assertion): the kinds whose digest is the identity compare it with the target
 * instead of hashing again. The same result as CheckProofOfWorkBatch.
 *
 * The two-argument forms run on process-wide workers (one fewer than the hardware threads; the calling thread is
 * the last) started by the first batch that needs them and kept until StopProofOfWorkWorkers; they record every
 * header of the expensive kinds that passed in ProcessVerifiedWorkCache, which CheckHeaderProofOfWork with a known
 * identity consults. The form with a starter starts and joins its own threads and records nothing.
 */
bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, std::span<const uint256> identities,
                           const Consensus::Params& params);

/** GetBlockIdentity of every header, in order, computed on the batch workers (under the batch mutex). */
std::vector<uint256> BlockIdentityBatch(std::span<const CBlockHeader> headers);

/**
 * The identities of a headers message and what one pass of the workers learnt about their proof of work besides:
 * the kinds whose digest is the identity are checked as soon as it is known (a comparison), so a message of those
 * kinds alone needs no second pass.
 */
struct IdentifiedHeaders {
    std::vector<uint256> identities;  // GetBlockIdentity of each header, in order
    bool identity_kinds_only{true};   // every header names a kind whose digest is its identity
    bool identity_kinds_work_met{true}; // every such header's proof of work holds
    std::optional<size_t> first_check_failed; // the first header whose CheckHeaderOnItsOwn is not PASSED
};

/**
 * BlockIdentityBatch of the headers, with CheckHeaderOnItsOwn of every header and the proof of work of the identity
 * kinds in the same pass (the fields that check reads are not read again for the work). Every identity is computed
 * even after a header fails; the other kinds' work is left to CheckProofOfWorkBatch.
 * `meanwhile` (when not empty) runs on the calling thread while the workers hash, before that thread hashes too:
 * the caller's own work that needs no identity overlaps the pass. It runs under the batch mutex, so it must not
 * start a batch itself; an exception from it is thrown on once the pass is over.
 */
IdentifiedHeaders IdentifyHeadersBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params,
                                       const std::function<void()>& meanwhile = {});

/** The identities of a pass that is still running, as they come. */
class IdentitiesSoFar
{
public:
    /** GetBlockIdentity of header i, once the pass has it: the calling thread hashes headers that no worker has
     *  taken yet itself instead of waiting for them. */
    virtual const uint256& Await(size_t i) const = 0;

protected:
    ~IdentitiesSoFar() = default;
};

/** IdentifyHeadersBatch whose work beside the pass may use each identity as soon as it is known (the same result).
 *  `meanwhile` must not keep the identities it is given beyond its return. `storage` becomes the result's
 *  identities (what it holds is overwritten): a caller that identifies message after message hands back the vector
 *  of the last one, whose memory is then not faulted in afresh.
 *  `after` (when not empty) is called once for each header with its identity, on whichever thread takes it, once
 *  every header has been taken for identifying: work on each header that the workers can share joins the pass. It
 *  is called for different headers at once, must not throw or start a batch, and may wait only for what `meanwhile`
 *  does before it waits for any identity (otherwise the thread that runs `meanwhile` could be the one waiting). */
IdentifiedHeaders IdentifyHeadersBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params,
                                       const std::function<void(const IdentitiesSoFar&)>& meanwhile,
                                       std::vector<uint256> storage = {},
                                       const std::function<void(size_t, const uint256&)>& after = {});

/**
 * CheckProofOfWorkBatch(headers, batch.identities, params) for the headers that IdentifyHeadersBatch identified:
 * the verdict of that pass when it checked every header, the full batch otherwise. The same result.
 */
bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const IdentifiedHeaders& batch,
                           const Consensus::Params& params);

/** Stops and joins the batch workers (at shutdown); the next batch starts them again. */
void StopProofOfWorkWorkers();

/** The work a header claims on its own: the scale of its bits for its kind, 0 when it has no kind or the bits
 *  give no scale. */
arith_uint256 HeaderWorkFromBits(const CBlockHeader& header, const Consensus::Params& params);

/** DeriveTarget of the bits within the common limit exists and the hash is at or below it ("<="). */
bool HashMeetsBits(const uint256& hash, uint32_t bits, const Consensus::Params& params);
bool HashRefMeetsBits(const uint256& hash, uint32_t bits, const Consensus::Params& params);

/** Adds 1 to nNonce (modulo 2^32) until the header's proof of work holds, trying every nonce once at most;
 *  returns whether the last try passed. */
bool GrindHeaderNonce(CBlockHeader& header, const Consensus::Params& params);

/** Double SHA-256 of a byte string. */
uint256 HashBytesSha256d(std::span<const uint8_t> bytes);
/** The identity of a header (GetBlockIdentity). */
uint256 BlockIdentityOf(const CBlockHeader& header);
/** CompactTargetFromScale for a kind id 0-3; 0 for a larger one. */
uint32_t TargetBitsFromKindIndex(const uint256& scale, const Consensus::Params& params, size_t index);

/**
 * The compact bits the header after `last` must carry: its kind's target for NextWorkScale (last), or on a
 * network that allows minimum-difficulty blocks, when the header comes more than two spacings after `last`, the
 * kind's ceiling divided by that scale; never easier than the kind's ceiling. The kind is read from the header's
 * version with the reserved-bit mask of the chain position (not the committed height); 0 when it names none.
 */
uint32_t NextWorkRequiredBits(const WorkChainView& last, const CBlockHeader& header, const Consensus::Params& params);

/** The same for a block-index entry, which must exist (assertion). */
template <typename BlockIndex>
uint32_t NextWorkRequiredBits(const BlockIndex* last, const CBlockHeader& header, const Consensus::Params& params)
{
    Assert(last != nullptr);
    return NextWorkRequiredBits(WorkChainViewOf(*last), header, params);
}

/** NextWorkRequiredBits for a caller that knows the next work scale after `last` already: `scale` must be
 *  NextWorkScale(&last). */
uint32_t NextWorkRequiredBitsAtScale(const WorkChainView& last, const CBlockHeader& header,
                                     const Consensus::Params& params, const uint256& scale);

template <typename BlockIndex>
uint32_t NextWorkRequiredBitsAtScale(const BlockIndex* last, const CBlockHeader& header,
                                     const Consensus::Params& params, const uint256& scale)
{
    Assert(last != nullptr);
    return NextWorkRequiredBitsAtScale(WorkChainViewOf(*last), header, params, scale);
}

/**
 * Whether the bits may change so between two consecutive headers (`height` is the new header's; version words
 * carry bit 31): always on networks with minimum difficulty or without retargeting; otherwise both must name a
 * kind and give a scale, equal scales off an interval boundary, and at a boundary a change by at most a factor
 * of 4 either way.
 */
bool IsPermittedWorkTransition(const Consensus::Params& params, int64_t height, uint32_t prev_bits,
                               uint32_t prev_version, uint32_t new_bits, uint32_t new_version);

/**
 * Every header carries the bits NextWorkRequiredBits asks of it, each judged after the ones before it, which are
 * entered as temporary entries after `last` (that must outlive the call). An empty list follows the rule. When
 * `next_scales` is given and the rule holds, it receives each header's NextWorkScale of its parent (the scale
 * indexing the header computes), so that acceptance need not work it out again.
 */
bool HeadersFollowWorkRule(std::span<const CBlockHeader> headers, const WorkChainView& last,
                           const Consensus::Params& params, std::vector<uint256>* next_scales = nullptr);

template <typename BlockIndex>
bool HeadersFollowWorkRule(std::span<const CBlockHeader> headers, const BlockIndex* last,
                           const Consensus::Params& params, std::vector<uint256>* next_scales = nullptr)
{
    Assert(last != nullptr);
    return HeadersFollowWorkRule(headers, WorkChainViewOf(*last), params, next_scales);
}

#endif // ORRINDEL_CONSENSUS_WORK_KIND_H
