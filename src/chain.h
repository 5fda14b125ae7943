#ifndef ORRINDEL_CHAIN_H
#define ORRINDEL_CHAIN_H

#include <arith_uint256.h>
#include <consensus/flex_weight.h>
#include <flatfile.h>
#include <primitives/block.h>
#include <serialize.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Consensus {
struct Params;
} // namespace Consensus

/** Validity levels (low three bits of nStatus; a higher level implies the lower ones) and status flags. */
enum BlockStatus : uint32_t {
    BLOCK_VALID_UNKNOWN = 0,
    BLOCK_VALID_RESERVED = 1,
    BLOCK_VALID_TREE = 2,         // header accepted and linked into the tree
    BLOCK_VALID_TRANSACTIONS = 3, // block data received and checked on its own; nTx set
    BLOCK_VALID_CHAIN = 4,        // passed the checks that need the chain context
    BLOCK_VALID_SCRIPTS = 5,      // connected once with all checks, scripts included
    BLOCK_VALID_MASK = 7,
    BLOCK_HAVE_DATA = 8,
    BLOCK_HAVE_UNDO = 16,
    BLOCK_HAVE_MASK = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO,
    BLOCK_FAILED_VALID = 32,
    BLOCK_FAILED_ANCESTOR = 64,
    BLOCK_FAILED_MASK = BLOCK_FAILED_VALID | BLOCK_FAILED_ANCESTOR,
    BLOCK_WITNESS_CHECKED = 128,
};

/** nSequenceId of entries created from headers and loaded from disk. */
inline constexpr int32_t SEQ_ID_INIT_FROM_DISK{1};
/** The flexible weight cap of a new entry. */
inline constexpr uint64_t FLEX_CAP_AT_CREATION{2400000};

/** The flexible block-weight cap state stored with each block: the cap and the current window's counters. */
struct FlexWeightState {
    uint64_t cap{FLEX_CAP_AT_CREATION};
    FlexWindowCounters counters; // full (heavy) and light blocks of the current window

    friend bool operator==(const FlexWeightState&, const FlexWeightState&) = default;
};

/**
 * One block header in the tree of known headers, with where its data lie and how far it was validated. Entries are
 * owned by the block manager's map and never freed while the node runs. Everything but phashBlock and the header
 * fields is guarded by cs_main; those do not change after insertion.
 */
class CBlockIndex
{
public:
    // Header fields (the parent link replaces the previous-block hash).
    bool is_v2{false};
    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};
    uint32_t nonce2{0};
    uint32_t nonce3{0};
    std::array<uint8_t, 16> extranonce{};
    uint8_t header_flags{0};
    uint32_t time_offset{0};
    uint8_t xor_key_mask_clear_bits{0};
    std::array<uint8_t, 16> xor_key{};
    uint256 mm_rhs;
    uint32_t txcount{0};
    int32_t committed_height{0};

    const uint256* phashBlock{nullptr}; // the key of the block manager's map entry
    CBlockIndex* pprev{nullptr};
    CBlockIndex* pskip{nullptr};
    int32_t nHeight{0};
    int32_t nFileNumber{0};
    uint64_t nBlockDataPos{0};
    uint64_t nBlockUndoPos{0};
    arith_uint256 nChainWork;
    uint32_t nTx{0};               // 0 until the block data have been received
    uint64_t m_chain_tx_count{0};  // 0 while unknown
    uint32_t nStatus{0};
    FlexWeightState m_flex_state;
    arith_uint256 m_work_scale{1};
    int32_t nSequenceId{SEQ_ID_INIT_FROM_DISK};
    uint32_t nMaxTimeSoFar{0};
    bool m_listed_dirty{false}; // listed in the block manager's DirtyBlockIndexEntries
    // What reads of this run found of the stored copy of the block (BlockManager::ReadBlockAtIndex), never written
    // to the block index database; forgotten with the copy (ForgetStoredCopyChecks). Mutable: a read notes them.
    mutable bool m_damaged_copy_logged{false}; // the copy was found damaged and logged so
    mutable uint32_t m_found_sound_size{0};    // bytes of the block once a read of this run found the copy sound;
                                               // 0 while none did

    CBlockIndex() = default;
    /** An entry holding the header's fields; links, height and work are set by the caller. */
    explicit CBlockIndex(const CBlockHeader& header);

    /** The header, with the parent's hash as previous-block hash (zero for genesis). */
    CBlockHeader RebuildHeader() const;

    const uint256& GetBlockHash() const;
    int64_t BlockTime() const { return int64_t{nTime}; }
    int64_t MaxTimeSoFar() const { return int64_t{nMaxTimeSoFar}; }
    /** The median of the times of this block and up to ten ancestors. */
    int64_t GetMedianPastTime() const;

    FlatFilePos DataPosition() const;
    FlatFilePos UndoPosition() const;
    /** Forgets what reads found of the stored copy: called wherever the copy is forgotten, pruned or moved. */
    void ForgetStoredCopyChecks()
    {
        m_damaged_copy_logged = false;
        m_found_sound_size = 0;
    }

    bool HaveNumChainTxs() const { return m_chain_tx_count != 0; }
    bool HasValidity(BlockStatus level) const;
    /** Raises the validity level; false (nothing changed) when failed or already at least that level. */
    bool PromoteValidity(BlockStatus level);

    /** Sets pskip; needs pprev and nHeight. */
    void LinkSkip();
    /** The height that the skip pointer of an entry at `height` points to. */
    static int SkipHeight(int height);
    /** The ancestor at height (this entry at its own height), or null when height is negative or above nHeight. */
    const CBlockIndex* GetAncestor(int height) const;
    CBlockIndex* GetAncestorMutable(int height);

    /** "CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)". */
    std::string Describe() const;
};

/** How many block times, an entry's and its ancestors', its median past time is taken over. */
inline constexpr size_t MEDIAN_PAST_TIME_SPAN{11};
/** The median past time of `times` (an entry's time and up to ten before it, in any order; reordered here). */
int64_t MedianOfPastTimes(std::span<int64_t> times);

/**
 * Median past times of entries asked in chain order, from the last eleven block times kept as it goes instead of a
 * walk back through eleven ancestors for each: a batch of headers asks it for each header's parent in turn.
 */
class MedianPastTimeWindow
{
public:
    /** entry.GetMedianPastTime(); without a walk when `entry` is the child of the entry asked last. */
    int64_t MedianOf(const CBlockIndex& entry);

private:
    static constexpr int SPAN{int(MEDIAN_PAST_TIME_SPAN)};
    const CBlockIndex* m_last{nullptr};
    std::array<int64_t, SPAN> m_times{}; // the first m_count hold times; m_next is where the newest goes
    std::array<int64_t, SPAN> m_sorted{}; // the same m_count times in ascending order
    int m_count{0};
    int m_next{0};
};

/**
 * The block-index entries changed since the last flush, each listed once. Membership is marked in the entry itself
 * (m_listed_dirty), so adding one, which every new header does, costs neither a hash nor an allocation beyond the
 * list's growth. Only one set marks entries: the block manager's. A copy is a snapshot for comparing (its contains
 * and == read the list, not the marks); only the original adds and removes. Guarded by cs_main, like the entries.
 */
class DirtyBlockIndexEntries
{
public:
    using const_iterator = std::vector<CBlockIndex*>::const_iterator;

    /** Lists the entry unless it is listed; whether it was added. */
    bool insert(CBlockIndex* entry)
    {
        if (entry->m_listed_dirty) return false;
        entry->m_listed_dirty = true;
        m_entries.push_back(entry);
        return true;
    }
    /** Lists an entry that is not listed yet and whose maker marked it (set m_listed_dirty) when it built it
     *  elsewhere: nothing of the entry is read. */
    void AppendMarked(CBlockIndex* entry) { m_entries.push_back(entry); }
    /** Removes every one of `written` that is listed, in one pass over the list. */
    void EraseAll(std::span<const CBlockIndex* const> written)
    {
        for (const CBlockIndex* entry : written) const_cast<CBlockIndex*>(entry)->m_listed_dirty = false;
        std::erase_if(m_entries, [](const CBlockIndex* entry) { return !entry->m_listed_dirty; });
    }
    void clear()
    {
        for (CBlockIndex* entry : m_entries) entry->m_listed_dirty = false;
        m_entries.clear();
    }
    bool contains(const CBlockIndex* entry) const
    {
        return std::find(m_entries.begin(), m_entries.end(), entry) != m_entries.end();
    }
    size_t count(const CBlockIndex* entry) const { return contains(entry) ? 1 : 0; }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void reserve(size_t n) { m_entries.reserve(n); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    /** The same entries, in any order. */
    bool operator==(const DirtyBlockIndexEntries& other) const
    {
        std::vector<CBlockIndex*> a{m_entries}, b{other.m_entries};
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return a == b;
    }

private:
    std::vector<CBlockIndex*> m_entries;
};

/** The work a block adds: its work scale. */
arith_uint256 BlockProofFromScale(const CBlockIndex& block);

/** The time the network needs, at the tip's work per block and the target spacing, to produce the work difference
 *  between to and from; positive when to has more work, saturated at the int64 range. */
int64_t ProofEquivalentSeconds(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                               const Consensus::Params& params);

/** The last common ancestor of two entries of one tree. */
const CBlockIndex* LowestCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb);

/** Block hashes, newest first, that describe a position in a chain. */
struct CBlockLocator {
    static constexpr int32_t DUMMY_VERSION{70016};
    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256>&& have) : vHave{std::move(have)} {}

    SERIALIZE_METHODS(CBlockLocator, obj)
    {
        int32_t version{DUMMY_VERSION};
        READWRITE(version); // read and not checked
        READWRITE(obj.vHave);
    }

    void SetNull() { vHave.clear(); }
    bool IsNull() const { return vHave.empty(); }
};

/** The hashes of entry, the eleven below it one by one, then at doubling gaps, ending at genesis. */
std::vector<uint256> CollectLocatorHashes(const CBlockIndex* index);
CBlockLocator MakeLocatorFromIndex(const CBlockIndex* index);

/** One branch of the block tree indexed by height (slot h holds the entry at height h). Entries are not owned.
 *  Guarded by cs_main. */
class CHeightChain
{
public:
    CHeightChain() = default;
    CHeightChain(const CHeightChain&) = delete;
    CHeightChain& operator=(const CHeightChain&) = delete;

    CBlockIndex* Genesis() const { return m_chain.empty() ? nullptr : m_chain.front(); }
    CBlockIndex* Tip() const { return m_chain.empty() ? nullptr : m_chain.back(); }
    int Height() const { return int(m_chain.size()) - 1; }
    CBlockIndex* AtHeight(int height) const
    {
        if (height < 0 || height >= int(m_chain.size())) return nullptr;
        return m_chain[size_t(height)];
    }
    CBlockIndex* operator[](int height) const { return AtHeight(height); }
    bool Contains(const CBlockIndex* index) const { return AtHeight(index->nHeight) == index; }
    CBlockIndex* Successor(const CBlockIndex* index) const
    {
        return Contains(index) ? AtHeight(index->nHeight + 1) : nullptr;
    }

    /** Makes index (not null) the tip, rewriting only the slots where the new branch differs. */
    void ResetToTip(CBlockIndex* index);
    void Clear() { m_chain.clear(); }

    CBlockLocator MakeLocator() const;
    /** The last entry common to this chain and index's ancestry, or null. */
    const CBlockIndex* FindForkWith(const CBlockIndex* index) const;
    /** The first entry with nMaxTimeSoFar >= time and height >= height, or null. */
    CBlockIndex* FindFirstBlockAfter(int64_t time, int height) const;

private:
    std::vector<CBlockIndex*> m_chain;
};

/** Statistics of one blk file (and its rev file). */
class CBlockFileInfo
{
public:
    uint32_t blocks{0};
    uint64_t size{0};       // bytes used in the blk file
    uint64_t undo_size{0};  // bytes used in the rev file
    uint32_t height_first{0};
    uint32_t height_last{0};
    uint64_t time_first{0};
    uint64_t time_last{0};

    SERIALIZE_METHODS(CBlockFileInfo, obj)
    {
        READWRITE(VARINT(obj.blocks), VARINT(obj.size), VARINT(obj.undo_size), VARINT(obj.height_first),
                  VARINT(obj.height_last), VARINT(obj.time_first), VARINT(obj.time_last));
    }

    /** Counts one more block of this height and header time: widens the height and time ranges and adds one to
     *  blocks (the byte counts are the caller's). */
    void RecordBlock(uint32_t height, uint64_t time);

    /** "CBlockFileInfo(blocks=%u, size=%llu, heights=%u...%u, time=%s...%s)". */
    std::string Describe() const;

    friend bool operator==(const CBlockFileInfo&, const CBlockFileInfo&) = default;
};

#endif // ORRINDEL_CHAIN_H
