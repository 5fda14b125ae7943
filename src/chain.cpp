#include <chain.h>

#include <consensus/params.h>
#include <consensus/work/retarget.h>
#include <textformat.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace {

int InvertLowestOne(int n) { return n & (n - 1); }

/** The height the skip pointer of an entry at height points to. */
int SkipHeightFor(int height)
{
    if (height < 2) return 0;
    // Odd heights jump further back than even ones; together the two patterns keep every walk logarithmic.
    return (height & 1) ? InvertLowestOne(InvertLowestOne(height - 1)) + 1 : InvertLowestOne(height);
}

} // namespace

CBlockIndex::CBlockIndex(const CBlockHeader& h)
    : is_v2{h.is_v2}, nVersion{h.nVersion}, hashMerkleRoot{h.hashMerkleRoot}, nTime{h.nTime}, nBits{h.nBits},
      nNonce{h.nNonce}, nonce2{h.nonce2}, nonce3{h.nonce3}, extranonce{h.extranonce}, header_flags{h.header_flags},
      time_offset{h.time_offset}, xor_key_mask_clear_bits{h.xor_key_mask_clear_bits}, xor_key{h.xor_key},
      mm_rhs{h.mm_rhs}, txcount{h.txcount}, committed_height{h.committed_height}
{
}

CBlockHeader CBlockIndex::RebuildHeader() const
{
    CBlockHeader h;
    CopyHeaderBodyFields(*this, h);
    h.committed_height = committed_height;
    if (pprev) h.hashPrevBlock = pprev->GetBlockHash();
    return h;
}

const uint256& CBlockIndex::GetBlockHash() const
{
    assert(phashBlock != nullptr);
    return *phashBlock;
}

int64_t MedianOfPastTimes(std::span<int64_t> times)
{
    Assert(!times.empty() && times.size() <= MEDIAN_PAST_TIME_SPAN);
    // Only the middle value is wanted: selecting it is the same value as sorting, for less work.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

int64_t CBlockIndex::GetMedianPastTime() const
{
    std::array<int64_t, MEDIAN_PAST_TIME_SPAN> times;
    size_t n{0};
    for (const CBlockIndex* p{this}; p && n < times.size(); p = p->pprev) times[n++] = p->BlockTime();
    return MedianOfPastTimes(std::span{times}.first(n));
}

int64_t MedianPastTimeWindow::MedianOf(const CBlockIndex& entry)
{
    if (m_last != nullptr && entry.pprev == m_last) {
        // The sorted copy moves by one time out and one in (a few shifts of eleven values) instead of being selected
        // from anew for every header.
        const int64_t time{entry.BlockTime()};
        int n{m_count};
        if (n == SPAN) {
            // A full window drops its oldest time, which is where the next one goes; any equal value leaves the same
            // sorted copy.
            const int64_t oldest{m_times[size_t(m_next)]};
            int at{0};
            while (m_sorted[size_t(at)] != oldest) ++at;
            for (; at + 1 < n; ++at) m_sorted[size_t(at)] = m_sorted[size_t(at + 1)];
            --n;
        }
        int at{n};
        for (; at > 0 && m_sorted[size_t(at - 1)] > time; --at) m_sorted[size_t(at)] = m_sorted[size_t(at - 1)];
        m_sorted[size_t(at)] = time;
        m_times[size_t(m_next)] = time;
        m_next = (m_next + 1) % SPAN;
        m_count = n + 1;
    } else {
        int n{0};
        for (const CBlockIndex* p{&entry}; p && n < SPAN; p = p->pprev) ++n;
        // Oldest first, so that the oldest is overwritten first.
        int at{n};
        for (const CBlockIndex* p{&entry}; at > 0; p = p->pprev) m_times[size_t(--at)] = p->BlockTime();
        m_count = n;
        m_next = n % SPAN;
        m_sorted = m_times;
        std::sort(m_sorted.begin(), m_sorted.begin() + m_count);
    }
    m_last = &entry;
    return m_sorted[size_t(m_count / 2)];
}

FlatFilePos CBlockIndex::DataPosition() const
{
    if (nStatus & BLOCK_HAVE_DATA) return {nFileNumber, nBlockDataPos};
    return {};
}

FlatFilePos CBlockIndex::UndoPosition() const
{
    if (nStatus & BLOCK_HAVE_UNDO) return {nFileNumber, nBlockUndoPos};
    return {};
}

bool CBlockIndex::HasValidity(BlockStatus level) const
{
    if (nStatus & BLOCK_FAILED_MASK) return false;
    return (nStatus & BLOCK_VALID_MASK) >= uint32_t(level);
}

bool CBlockIndex::PromoteValidity(BlockStatus level)
{
    if (nStatus & BLOCK_FAILED_MASK) return false;
    if ((nStatus & BLOCK_VALID_MASK) >= uint32_t(level)) return false;
    nStatus = (nStatus & ~uint32_t{BLOCK_VALID_MASK}) | uint32_t(level);
    return true;
}

int CBlockIndex::SkipHeight(int height) { return SkipHeightFor(height); }

void CBlockIndex::LinkSkip()
{
    if (pprev) pskip = pprev->GetAncestorMutable(SkipHeightFor(nHeight));
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    if (height > nHeight || height < 0) return nullptr;
    const CBlockIndex* walk{this};
    int h{nHeight};
    while (h > height) {
        const int skip{SkipHeightFor(h)};
        const int skip_prev{SkipHeightFor(h - 1)};
        if (walk->pskip && (skip == height || (skip > height && !(skip_prev < skip - 2 && skip_prev >= height)))) {
            walk = walk->pskip;
            h = skip;
        } else {
            assert(walk->pprev);
            walk = walk->pprev;
            --h;
        }
    }
    return walk;
}

CBlockIndex* CBlockIndex::GetAncestorMutable(int height)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

std::string CBlockIndex::Describe() const
{
    return textformat::format("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)",
                              static_cast<const void*>(pprev), nHeight, hashMerkleRoot.ToString(),
                              GetBlockHash().ToString());
}

arith_uint256 BlockProofFromScale(const CBlockIndex& block)
{
    // WorkFromScale is the scale itself: taken as it is stored, without the round trip through its byte form.
    Assert(block.m_work_scale != 0);
    return block.m_work_scale;
}

int64_t ProofEquivalentSeconds(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                               const Consensus::Params& params)
{
    arith_uint256 r;
    int sign{1};
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    r = r * arith_uint256(uint64_t(params.nTargetSpacing)) / BlockProofFromScale(tip);
    if (r.bits() > 63) return sign * std::numeric_limits<int64_t>::max();
    return sign * int64_t(r.GetLow64());
}

const CBlockIndex* LowestCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb)
{
    if (pa->nHeight > pb->nHeight) {
        pa = pa->GetAncestor(pb->nHeight);
    } else if (pb->nHeight > pa->nHeight) {
        pb = pb->GetAncestor(pa->nHeight);
    }
    while (pa != pb && pa && pb) {
        pa = pa->pprev;
        pb = pb->pprev;
    }
    assert(pa == pb);
    return pa;
}

std::vector<uint256> CollectLocatorHashes(const CBlockIndex* index)
{
    std::vector<uint256> have;
    if (!index) return have;
    have.reserve(32);
    int step{1};
    while (index) {
        have.push_back(index->GetBlockHash());
        if (index->nHeight == 0) break;
        index = index->GetAncestor(std::max(index->nHeight - step, 0));
        if (have.size() > 10) step *= 2;
    }
    return have;
}

CBlockLocator MakeLocatorFromIndex(const CBlockIndex* index) { return CBlockLocator{CollectLocatorHashes(index)}; }

CBlockLocator CHeightChain::MakeLocator() const { return MakeLocatorFromIndex(Tip()); }

void CHeightChain::ResetToTip(CBlockIndex* index)
{
    assert(index);
    m_chain.resize(size_t(index->nHeight) + 1);
    while (index && m_chain[size_t(index->nHeight)] != index) {
        m_chain[size_t(index->nHeight)] = index;
        index = index->pprev;
    }
}

const CBlockIndex* CHeightChain::FindForkWith(const CBlockIndex* index) const
{
    if (!index) return nullptr;
    if (index->nHeight > Height()) index = index->GetAncestor(Height());
    while (index && !Contains(index)) index = index->pprev;
    return index;
}

CBlockIndex* CHeightChain::FindFirstBlockAfter(int64_t time, int height) const
{
    const auto it{std::lower_bound(m_chain.begin(), m_chain.end(), std::pair{time, height},
                                   [](const CBlockIndex* block, const std::pair<int64_t, int>& key) {
                                       return block->MaxTimeSoFar() < key.first || block->nHeight < key.second;
                                   })};
    return it == m_chain.end() ? nullptr : *it;
}

void CBlockFileInfo::RecordBlock(uint32_t height, uint64_t time)
{
    if (blocks == 0 || height < height_first) height_first = height;
    if (blocks == 0 || time < time_first) time_first = time;
    ++blocks;
    if (height > height_last) height_last = height;
    if (time > time_last) time_last = time;
}

std::string CBlockFileInfo::Describe() const
{
    return textformat::format("CBlockFileInfo(blocks=%u, size=%llu, heights=%u...%u, time=%s...%s)", blocks, size,
                              height_first, height_last, FormatUtcDate(int64_t(time_first)),
                              FormatUtcDate(int64_t(time_last)));
}
