#ifndef ORRINDEL_CONSENSUS_WORK_VERIFIED_WORK_H
#define ORRINDEL_CONSENSUS_WORK_VERIFIED_WORK_H

#include <primitives/block.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace Consensus {
struct Params;
}

/**
 * A bounded memory of headers whose proof of work was computed and found to hold, so that a check repeated on the
 * very same header (the peer manager's parallel batch, then header acceptance under cs_main) need not compute an
 * expensive digest twice. An entry is the whole 166-byte wire form together with every chain parameter the check
 * reads (the kind-selection height and the kind's target limit): a hit means exactly these bytes passed under
 * exactly these rules, so the answer is the one the check would give. Nothing else is ever taken as known: a
 * header that differs in any byte, an identity or a prefix shared with an entry, is computed as usual.
 *
 * The oldest entry is forgotten when the cache is full. All methods take m_mutex.
 */
class VerifiedWorkCache
{
public:
    explicit VerifiedWorkCache(size_t capacity);
    VerifiedWorkCache(const VerifiedWorkCache&) = delete;
    VerifiedWorkCache& operator=(const VerifiedWorkCache&) = delete;

    /** Records that `header` (version 2; others are ignored) passed its proof-of-work check under `params`. */
    void Add(const CBlockHeader& header, const Consensus::Params& params);
    /** Whether `header` passed its proof-of-work check under `params` while recorded here. */
    bool Contains(const CBlockHeader& header, const Consensus::Params& params) const;
    size_t Size() const;
    /** Forgets every entry (benchmarks start each run from an empty memory). */
    void Clear();

private:
    struct Entry {
        std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> wire;
        int32_t selection_height;   // Params::nVersionReservedUnlockHeight
        uint256 pow_limit;          // Params::workKindPowLimit of the header's kind (zero when it names none)
        bool operator==(const Entry&) const = default;
    };
    struct EntryHasher {
        uint64_t k0, k1; // salt, so that a peer cannot choose headers that share a bucket
        size_t operator()(const Entry& entry) const;
    };
    static bool Describe(const CBlockHeader& header, const Consensus::Params& params, Entry& out);

    const size_t m_capacity;
    mutable std::mutex m_mutex;
    std::unordered_set<Entry, EntryHasher> m_entries; // guarded by m_mutex
    std::deque<const Entry*> m_order;                 // the entries in insertion order, oldest first; guarded by m_mutex
};

/** The process-wide cache that CheckProofOfWorkBatch fills and CheckHeaderProofOfWork with a known identity
 *  consults for the kinds whose digest is not the identity. */
VerifiedWorkCache& ProcessVerifiedWorkCache();

#endif // ORRINDEL_CONSENSUS_WORK_VERIFIED_WORK_H
