/*
 * Runs a low-memory headers sync with one peer as a one-way state machine, Presync to Redownload
 * to Done. ProcessNextHeaders drives it: in the first phase it adds up work and pushes one hash
 * bit per commitment height into the bit queue, and in the second it pops those bits in the same
 * order to check the repeated chain. Redownloaded headers wait in a buffer in compact form and are
 * rebuilt from their position as they leave. NextRequestLocator must be called after each batch,
 * since the point to ask from moves with the state. Finish is the single exit for success and
 * failure alike.
 */
#include <headerssync.h>

#include <chain.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <limits>

namespace headerssync_detail {

/** Seconds into the future a peer's chain may reach when the commitment limit is sized. */
constexpr int64_t MAX_FUTURE_SECONDS = 7200;
/** Headers counted per second of elapsed time when the commitment limit is sized. */
constexpr int64_t MAX_HEADERS_PER_SECOND = 6;

// Draws evenly from 0 to 377 by rejection: 9 random bits give 0 to 511, and a value such as 400 is
// thrown away and drawn again. Taking the remainder instead would make 0 to 133 twice as likely as
// the rest.
uint32_t DrawCommitmentOffset()
{
    FastRandomContext rng;
    while (true) {
        const uint64_t v = rng.NextBits(9);
        if (v < uint64_t(COMMITMENT_PERIOD)) return uint32_t(v);
    }
}

} // namespace headerssync_detail

void BitQueue::PushBack(bool bit)
{
    // A zero gap means either that there is no block yet or that the last one is full. The new
    // block must be zeroed, because a false bit is stored by writing nothing.
    if (m_back_gap == 0) {
        m_blocks.emplace_back();
        m_blocks.back().fill(0);
        m_back_gap = BLOCK_BITS;
    }
    // After 70 bits in a fresh block the gap is 32698, so the next position is 70: word 1, bit 6.
    const size_t pos = BLOCK_BITS - m_back_gap;
    if (bit) m_blocks.back()[pos / 64] |= uint64_t{1} << (pos % 64);
    --m_back_gap;
}

void BitQueue::PopFront(size_t n)
{
    Assert(n <= Size());
    while (n > 0) {
        // The back gap lies in the last block, so it shortens the first block only when the two
        // are the same.
        const size_t in_first = BLOCK_BITS - m_front_gap - (m_blocks.size() == 1 ? m_back_gap : 0);
        const size_t take = std::min(n, in_first);
        for (size_t i = 0; i < take; ++i) {
            const size_t pos = m_front_gap + i;
            m_blocks.front()[pos / 64] &= ~(uint64_t{1} << (pos % 64));
        }
        m_front_gap += take;
        n -= take;
        // True when the block holds no more live bits. With 100 bits pushed and popped, the front
        // gap of 100 and the back gap of 32668 make 32768, and the partly filled block is freed
        // too. The back gap must then go to zero, or Size() would wrap below zero.
        if (m_front_gap + (m_blocks.size() == 1 ? m_back_gap : 0) == BLOCK_BITS) {
            m_blocks.pop_front();
            m_front_gap = 0;
            if (m_blocks.empty()) m_back_gap = 0;
        }
    }
}

bool BitQueue::Front() const
{
    Assert(!Empty());
    return (m_blocks.front()[m_front_gap / 64] >> (m_front_gap % 64)) & 1;
}

void BitQueue::Clear()
{
    // Swapping with a temporary gives the memory back at once, which clear() does not promise.
    std::deque<Block>{}.swap(m_blocks);
    m_front_gap = m_back_gap = 0;
}

HeadersSyncState::StoredHeader::StoredHeader(const CBlockHeader& h) { CopyHeaderBodyFields(h, *this); }

// Rebuilds the full header from what its place in the chain tells. For a version-2 header this
// gives back the original height only because CommittedHeightMatches refused any other before it
// was buffered.
CBlockHeader HeadersSyncState::StoredHeader::Expand(const uint256& prev_hash, int32_t height) const
{
    CBlockHeader h;
    CopyHeaderBodyFields(*this, h);
    h.hashPrevBlock = prev_hash;
    h.committed_height = is_v2 ? height : 0;
    return h;
}

HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params,
                                   const CBlockIndex* chain_start, const arith_uint256& minimum_required_work)
    : m_commitment_offset{headerssync_detail::DrawCommitmentOffset()}, m_peer_id{id}, m_consensus{consensus_params},
      m_chain_start{chain_start}, m_required_work{minimum_required_work}, m_presync_work{chain_start->nChainWork},
      m_last_presync_header{chain_start->RebuildHeader()}, m_presync_height{chain_start->nHeight}
{
    // The first batch must link to the identity of this header, so its height is filled in before
    // it is ever hashed.
    m_last_presync_header.committed_height = m_last_presync_header.is_v2 ? chain_start->nHeight : 0;
    // The most headers the peer's chain can honestly hold: a chain faster than six blocks a second since the
    // start's median time past (plus the allowed future drift) is refused before it costs more bits.
    const int64_t now = TicksSinceEpoch<std::chrono::seconds>(NodeClock::now());
    // Clamped at zero because a negative value would turn into a huge limit in the unsigned cast
    // below.
    const int64_t elapsed = std::max<int64_t>(0, now - chain_start->GetMedianPastTime() +
                                                     headerssync_detail::MAX_FUTURE_SECONDS);
    // An elapsed time of 63000 seconds allows 378000 headers, hence 1000 commitment bits.
    m_commitment_limit = uint64_t(headerssync_detail::MAX_HEADERS_PER_SECOND * elapsed / COMMITMENT_PERIOD);
    LogDebug(VNLog::NET, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n",
             m_peer_id, m_presync_height, m_commitment_limit, m_required_work.ToString());
}

size_t HeadersSyncState::MemoryUsage() const
{
    // Bits are counted by whole blocks, so a single commitment already costs 4096 bytes. The
    // deques' own bookkeeping is left out.
    return m_commitment_bits.AllocatedBytes() + m_redownload_buffer.size() * sizeof(StoredHeader);
}

// Frees the memory and makes the state final. The presync work total stays readable afterwards,
// while the presync height and time read as zero.
void HeadersSyncState::Finish()
{
    m_state = State::Done;
    m_commitment_bits.Clear();
    std::deque<StoredHeader>{}.swap(m_redownload_buffer);
    m_last_presync_header.SetNull();
    m_buffer_last_hash.SetNull();
    m_buffer_first_prev_hash.SetNull();
    m_release_all = false;
    m_presync_height = 0;
}

HeadersSyncState::ProcessingResult HeadersSyncState::ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers,
                                                                        bool full_headers_message)
{
    ProcessingResult ret;
    if (received_headers.empty() || m_state == State::Done) return ret;

    if (m_state == State::Presync) {
        ret.succeeded = ValidateAndStoreHeadersCommitments(received_headers);
        if (ret.succeeded) {
            // A message that is not full means the peer has no more headers, which ends the sync
            // unless this very batch reached the required work: the redownload then starts from
            // the chain start, whatever the batch's size.
            if (full_headers_message || m_state == State::Redownload) {
                ret.more_wanted = true;
            } else {
                LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (presync phase)\n",
                         m_peer_id, m_presync_height);
            }
        }
    } else if (m_state == State::Redownload) {
        ret.succeeded = true;
        for (const CBlockHeader& header : received_headers) {
            if (!ValidateAndStoreRedownloadedHeader(header)) {
                ret.succeeded = false;
                break;
            }
        }
        if (ret.succeeded) {
            // TakeReleasableHeaders narrows heights to 32 bits, so the range is checked before it
            // runs. The second test keeps the first buffered height at 1 or above.
            if (m_buffer_last_height > std::numeric_limits<int32_t>::max() ||
                m_buffer_last_height < int64_t(m_redownload_buffer.size())) {
                LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: invalid height range at height=%i (redownload phase)\n",
                         m_peer_id, m_buffer_last_height);
            } else {
                ret.ready_headers = TakeReleasableHeaders();
                if (m_redownload_buffer.empty() && m_release_all) {
                    LogDebug(VNLog::NET, "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n",
                             m_peer_id, m_buffer_last_height);
                } else if (full_headers_message) {
                    ret.more_wanted = true;
                } else {
                    LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (redownload phase)\n",
                             m_peer_id, m_buffer_last_height);
                }
            }
        }
    }

    // Also taken on normal completion, where nothing more is wanted. Released headers are already
    // in the result, so emptying the buffer does not touch them.
    if (!(ret.succeeded && ret.more_wanted)) Finish();
    return ret;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers)
{
    if (m_state != State::Presync) return false;
    if (headers.empty()) return true;
    // Ties the batch to the last header of the one before, or to the chain start at first. Only
    // this first link is compared here, so the headers within a batch must already follow one
    // another.
    if (headers[0].hashPrevBlock != GetBlockIdentity(m_last_presync_header)) {
        LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n",
                 m_peer_id, m_presync_height);
        return false;
    }
    for (const CBlockHeader& header : headers) {
        if (!ValidateAndProcessSingleHeader(header)) return false;
    }
    // Tested once the whole batch is processed, so bits are also kept for headers past the point
    // where the work sufficed.
    if (m_presync_work >= m_required_work) {
        m_redownload_buffer.clear();
        m_buffer_last_height = m_chain_start->nHeight;
        m_buffer_first_prev_hash = m_chain_start->GetBlockHash();
        m_buffer_last_hash = m_chain_start->GetBlockHash();
        // Both phases count from the chain start's total work, so both can be compared with the
        // same required work.
        m_redownload_work = m_chain_start->nChainWork;
        m_state = State::Redownload;
        LogDebug(VNLog::NET, "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                 m_peer_id, m_presync_height, m_chain_start->nHeight);
    }
    return true;
}

bool HeadersSyncState::CommittedHeightMatches(const CBlockHeader& header, int64_t height, const char* phase) const
{
    // The height is not stored with a buffered header but given back from its position, so a header that names
    // another height would be released with other bytes (and for most kinds another identity) than it arrived with.
    if (!header.is_v2 || int64_t{header.committed_height} == height) return true;
    LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: invalid committed height at height=%i (%s phase)\n",
             m_peer_id, height, phase);
    return false;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& current)
{
    Assert(m_state == State::Presync);
    const int64_t next_height = m_presync_height + 1;
    if (!CommittedHeightMatches(current, next_height, "presync")) return false;
    if (!IsPermittedWorkTransition(m_consensus, next_height, m_last_presync_header.nBits,
                                   m_last_presync_header.VersionWord(), current.nBits, current.VersionWord())) {
        LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync phase)\n",
                 m_peer_id, next_height);
        return false;
    }
    // With an offset of 5, bits are kept for heights 5, 383, 761 and so on, as far as they lie
    // above the chain start.
    if (next_height % COMMITMENT_PERIOD == m_commitment_offset) {
        m_commitment_bits.PushBack(m_commitment_hasher(GetBlockIdentity(current)) & 1);
        // The bit is pushed before the test, so exactly the limit is accepted and one more ends
        // the sync.
        if (m_commitment_bits.Size() > m_commitment_limit) {
            LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }
    m_presync_work += HeaderWorkFromBits(current, m_consensus);
    m_last_presync_header = current;
    m_presync_height = next_height;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    Assert(m_state == State::Redownload);
    const int64_t next_height = m_buffer_last_height + 1;
    if (header.hashPrevBlock != m_buffer_last_hash) {
        LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }
    if (!CommittedHeightMatches(header, next_height, "redownload")) return false;
    // The buffer is empty only before the first redownloaded header: until everything is released,
    // TakeReleasableHeaders leaves up to REDOWNLOAD_BUFFER_LIMIT headers in it, and a full release
    // ends the sync. The chain start is then the predecessor.
    uint32_t prev_bits = m_chain_start->nBits;
    uint32_t prev_version = m_chain_start->RebuildHeader().VersionWord();
    if (!m_redownload_buffer.empty()) {
        const StoredHeader& last = m_redownload_buffer.back();
        prev_bits = last.nBits;
        // Only the version word is taken from this copy, so a null predecessor and height 0 stand
        // in for the real ones.
        prev_version = last.Expand(uint256{}, 0).VersionWord();
    }
    if (!IsPermittedWorkTransition(m_consensus, next_height, prev_bits, prev_version, header.nBits, header.VersionWord())) {
        LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }
    m_redownload_work += HeaderWorkFromBits(header, m_consensus);
    // Decided before the commitment check, so the header that reaches the required work and those
    // after it are not compared. The peer's chain may by now run past the heights for which bits
    // were kept.
    if (m_redownload_work >= m_required_work) {
        m_release_all = true;
    }
    const uint256 identity = GetBlockIdentity(header);
    if (!m_release_all && next_height % COMMITMENT_PERIOD == m_commitment_offset) {
        // The repeated chain passed more commitment heights than the first one without reaching
        // the work, so it is not the same chain.
        if (m_commitment_bits.Empty()) {
            LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
        const bool commitment = m_commitment_hasher(identity) & 1;
        const bool expected = m_commitment_bits.Front();
        m_commitment_bits.PopFront();
        // The same hasher gives the same bit for the same header, while a different header still
        // matches about half the time. One match proves little; the buffer makes a header wait for
        // many.
        if (commitment != expected) {
            LogDebug(VNLog::NET, "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }
    m_redownload_buffer.emplace_back(header);
    m_buffer_last_hash = identity;
    m_buffer_last_height = next_height;
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::TakeReleasableHeaders()
{
    std::vector<CBlockHeader> ret;
    if (m_state != State::Redownload) return ret;
    const size_t buffered = m_redownload_buffer.size();
    ret.reserve(m_release_all ? buffered : buffered - std::min(buffered, REDOWNLOAD_BUFFER_LIMIT));
    // A header leaves once 8609 later ones are accepted, which span at least 22 commitment
    // heights, so a different chain gets that far with a chance of about one in four million.
    while (m_redownload_buffer.size() > REDOWNLOAD_BUFFER_LIMIT || (!m_redownload_buffer.empty() && m_release_all)) {
        // With the last height at 10000 and 9000 headers buffered, the front one is at 1001. Each
        // pop shrinks the buffer, so the height rises by one per round.
        const int32_t height = int32_t(m_buffer_last_height) - int32_t(m_redownload_buffer.size()) + 1;
        ret.push_back(m_redownload_buffer.front().Expand(m_buffer_first_prev_hash, height));
        m_redownload_buffer.pop_front();
        // Stored headers lack their predecessor's hash, so it is carried from one rebuilt header
        // to the next and kept for the following call.
        m_buffer_first_prev_hash = GetBlockIdentity(ret.back());
    }
    return ret;
}

std::vector<uint256> HeadersSyncState::NextRequestLocator() const
{
    std::vector<uint256> locator;
    if (m_state == State::Done) return locator;
    // Right after the switch to Redownload the buffer's last hash is the chain start, which makes
    // the peer serve the same headers again.
    locator.push_back(m_state == State::Presync ? GetBlockIdentity(m_last_presync_header) : m_buffer_last_hash);
    const std::vector<uint256> start = CollectLocatorHashes(m_chain_start);
    locator.insert(locator.end(), start.begin(), start.end());
    return locator;
}
