// Low-memory pre-synchronisation of a peer's headers chain: the chain's work is added up and a few salted hash bits
// are kept while the headers are thrown away; once the work suffices, the same chain is downloaded again and
// checked against those bits before any of it is handed on for validation.

#ifndef ORRINDEL_HEADERSSYNC_H
#define ORRINDEL_HEADERSSYNC_H

#include <arith_uint256.h>
#include <node/connection_types.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/hasher.h>

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

class CBlockIndex;
namespace Consensus {
struct Params;
}


/** One commitment bit per this many heights. */
inline constexpr int32_t COMMITMENT_PERIOD = 378;
/** Redownloaded headers held back until this many later headers have been checked. */
inline constexpr size_t REDOWNLOAD_BUFFER_LIMIT = 8609;

/**
 * A double-ended queue of bits in blocks of 32768 bits, so that a long queue costs one bit per entry and
 * popping from the front frees whole blocks. A plain value; not thread-safe.
 */
class BitQueue
{
public:
    static constexpr size_t BLOCK_BITS = 32768;

    void PushBack(bool bit);
    /** Removes n bits from the front (at most Size()). */
    void PopFront(size_t n = 1);
    /** The oldest bit; the queue must not be empty. */
    bool Front() const;
    size_t Size() const { return m_blocks.size() * BLOCK_BITS - m_front_gap - m_back_gap; }
    bool Empty() const { return Size() == 0; }
    /** Empties the queue and frees its blocks. */
    void Clear();
    /** Bytes of bit storage held. */
    size_t AllocatedBytes() const { return m_blocks.size() * (BLOCK_BITS / 8); }

private:
    using Block = std::array<uint64_t, BLOCK_BITS / 64>;
    std::deque<Block> m_blocks;
    size_t m_front_gap{0}; //!< empty positions before the first bit, in the first block
    size_t m_back_gap{0};  //!< empty positions after the last bit, in the last block
};

/**
 * The state of one low-work headers synchronisation with one peer: presync (adding up work, keeping commitment
 * bits), then redownload (checking the second serving against the bits and releasing headers once enough later
 * ones are checked), then done. Memory is bounded by the commitment limit and the redownload buffer. Not
 * thread-safe: the owning peer's low-work sync mutex guards every call. The chain start and the parameters must
 * outlive the object.
 */
class HeadersSyncState
{
public:
    enum class State { Presync = 0, Redownload = 1, Done = 2 };

    /** What one batch of headers gave: headers ready for validation, whether the batch was accepted, and whether
     *  the peer should be asked for more. */
    struct ProcessingResult {
        std::vector<CBlockHeader> ready_headers;
        bool succeeded{false};
        bool more_wanted{false};
    };

    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                     const arith_uint256& minimum_required_work);
    HeadersSyncState(const HeadersSyncState&) = delete;
    HeadersSyncState& operator=(const HeadersSyncState&) = delete;

    /** Feeds one "headers" message (full_headers_message: it held the most a message may). Every failure ends the
     *  synchronisation (state Done) with a debug line. */
    ProcessingResult ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers, bool full_headers_message);
    /** The locator of the next "getheaders": the newest header of the phase, then the chain start's locator;
     *  empty once done. */
    std::vector<uint256> NextRequestLocator() const;

    State GetState() const { return m_state; }
    const arith_uint256& GetPresyncWork() const { return m_presync_work; }
    int64_t GetPresyncHeight() const { return m_presync_height; }
    uint32_t GetPresyncTime() const { return m_last_presync_header.nTime; }

    /** Commitment bits held and headers buffered; with the two figures below, the memory this peer costs. */
    size_t CommitmentCount() const { return m_commitment_bits.Size(); }
    size_t BufferedHeaderCount() const { return m_redownload_buffer.size(); }
    uint64_t CommitmentLimit() const { return m_commitment_limit; }
    /** Bytes held by the bit queue and the buffered headers. */
    size_t MemoryUsage() const;

private:
    /**
     * A buffered header without the two fields the chain gives back: the predecessor's identity and the committed
     * height, which a version-2 header must carry equal to its height (refused otherwise) and a legacy header
     * carries as 0. 140 bytes.
     */
    struct StoredHeader {
        bool is_v2;
        int32_t nVersion;
        uint256 hashMerkleRoot;
        uint32_t nTime;
        uint32_t nBits;
        uint32_t nNonce;
        uint32_t nonce2;
        uint32_t nonce3;
        std::array<uint8_t, 16> extranonce;
        uint8_t header_flags;
        uint32_t time_offset;
        uint8_t xor_key_mask_clear_bits;
        std::array<uint8_t, 16> xor_key;
        uint256 mm_rhs;
        uint32_t txcount;

        explicit StoredHeader(const CBlockHeader& header);
        CBlockHeader Expand(const uint256& prev_hash, int32_t height) const;
    };
    static_assert(sizeof(StoredHeader) == 140);

    bool ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& current);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    /** The committed height of a version-2 header is its height; false (with the phase's debug line) otherwise. */
    bool CommittedHeightMatches(const CBlockHeader& header, int64_t height, const char* phase) const;
    std::vector<CBlockHeader> TakeReleasableHeaders();
    void Finish();

    const uint32_t m_commitment_offset;
    const NodeId m_peer_id;
    const Consensus::Params& m_consensus;
    const CBlockIndex* const m_chain_start;
    const arith_uint256 m_required_work;
    arith_uint256 m_presync_work;
    const TxidSipHasher m_commitment_hasher;
    BitQueue m_commitment_bits;
    uint64_t m_commitment_limit{0};
    CBlockHeader m_last_presync_header;
    int64_t m_presync_height{0};
    std::deque<StoredHeader> m_redownload_buffer;
    int64_t m_buffer_last_height{0};
    uint256 m_buffer_last_hash;
    uint256 m_buffer_first_prev_hash;
    arith_uint256 m_redownload_work;
    bool m_release_all{false};
    State m_state{State::Presync};
};

#endif // ORRINDEL_HEADERSSYNC_H
