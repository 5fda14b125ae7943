#ifndef ORRINDEL_COINS_H
#define ORRINDEL_COINS_H

#include <compressor.h>
#include <memusage.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <support/allocators/pool.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

/**
 * One unspent output with the height of its block and whether it came from a coinbase. A coin whose amount is -1 (the
 * null output) is spent; a default-constructed coin is spent. Plain value.
 */
class Coin
{
public:
    CTxOut out;
    unsigned int fCoinBase : 1;
    uint32_t nHeight : 31;

    Coin() : fCoinBase{0}, nHeight{0} {}
    Coin(CTxOut&& out_in, int height, bool coinbase)
        : out{std::move(out_in)}, fCoinBase{coinbase}, nHeight{uint32_t(height)} {}
    Coin(const CTxOut& out_in, int height, bool coinbase) : out{out_in}, fCoinBase{coinbase}, nHeight{uint32_t(height)} {}

    /** Back to spent form, giving the script's heap storage back. */
    void Clear()
    {
        out.nValue = -1;
        out.scriptPubKey = CScript{};
        fCoinBase = 0;
        nHeight = 0;
    }

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    /** Heap bytes held by the script: 0 while it is stored inline. */
    size_t DynamicMemoryUsage() const { return memusage::MallocUsage(out.scriptPubKey.allocated_memory()); }

    /** The coin record: VarInt(height * 2 + coinbase), then the output in stored form. Only unspent coins. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        assert(!IsSpent());
        const uint32_t code{uint32_t(nHeight) * 2 + fCoinBase};
        ::Serialize(s, VARINT(code));
        ::Serialize(s, Using<TxOutCompression>(out));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t code{0};
        ::Unserialize(s, VARINT(code));
        nHeight = code >> 1;
        fCoinBase = code & 1;
        ::Unserialize(s, Using<TxOutCompression>(out));
    }

    friend bool operator==(const Coin& a, const Coin& b)
    {
        return a.fCoinBase == b.fCoinBase && a.nHeight == b.nHeight && a.out == b.out;
    }
};

struct CoinsCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CoinsCacheEntry>;

/**
 * A cached coin with its write-back flags. Every entry with a flag is linked exactly once into the cache's circular
 * list of flagged entries, which runs through the cache's sentinel, in the order the entries first gained a flag.
 *  - DIRTY: differs from the parent view and must be written back.
 *  - FRESH: the parent holds no unspent coin here, so a spend before write-back may simply drop the entry.
 * Entries live in the cache's map and never move.
 */
struct CoinsCacheEntry {
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};
    uint8_t m_flags{0};

    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
    {
        if (!pair.second.m_flags) {
            // Append at the tail, just before the sentinel.
            pair.second.m_prev = sentinel.second.m_prev;
            pair.second.m_next = &sentinel;
            sentinel.second.m_prev->second.m_next = &pair;
            sentinel.second.m_prev = &pair;
        }
        pair.second.m_flags |= flags;
    }

public:
    enum Flags : uint8_t {
        DIRTY = 1 << 0,
        FRESH = 1 << 1,
    };

    Coin coin;

    CoinsCacheEntry() noexcept = default;
    explicit CoinsCacheEntry(Coin&& coin_in) noexcept : coin{std::move(coin_in)} {}
    ~CoinsCacheEntry() { SetClean(); }
    CoinsCacheEntry(const CoinsCacheEntry&) = delete;
    CoinsCacheEntry& operator=(const CoinsCacheEntry&) = delete;

    static void SetDirty(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(DIRTY, pair, sentinel); }
    static void SetFresh(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(FRESH, pair, sentinel); }

    /** Makes pair the list's sentinel: permanently DIRTY, linked to itself. */
    static void InitSentinel(CoinsCachePair& pair) noexcept
    {
        pair.second.m_flags = DIRTY;
        pair.second.m_prev = pair.second.m_next = &pair;
    }

    /** Drops both flags and unlinks the entry. */
    void SetClean() noexcept
    {
        if (!m_flags) return;
        m_next->second.m_prev = m_prev;
        m_prev->second.m_next = m_next;
        m_flags = 0;
        m_prev = m_next = nullptr;
    }

    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }
    CoinsCachePair* Next() const noexcept { return m_next; }
    CoinsCachePair* Prev() const noexcept { return m_prev; }
};

using CCoinsMap = std::unordered_map<COutPoint, CoinsCacheEntry, OutPointSipHasher, std::equal_to<COutPoint>,
                                     PoolAllocator<CoinsCachePair>>;

/** Bytes per chunk of a cache's node pool. */
inline constexpr size_t COINS_CACHE_CHUNK_SIZE{262144};

/**
 * A walk over a child cache's flagged entries for one write-back into its parent (the parent's BatchWrite). It
 * tidies the child as it goes: unless the child will discard everything afterwards, spent entries are removed and
 * the others lose their flags. Refers into the child and owns nothing; lives on the child's stack.
 */
struct CoinsViewCacheCursor {
    CoinsViewCacheCursor(size_t& usage, CoinsCachePair& sentinel, CCoinsMap& map, bool will_erase) noexcept
        : m_usage{usage}, m_sentinel{sentinel}, m_map{map}, m_will_erase{will_erase}
    {
    }

    CoinsCachePair* FirstEntry() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* EndMarker() const noexcept { return &m_sentinel; }

    /** The entry after current; tidies current in the child (see above). */
    CoinsCachePair* AdvancePast(CoinsCachePair& current) noexcept
    {
        CoinsCachePair* next{current.second.Next()};
        if (!m_will_erase) {
            if (current.second.coin.IsSpent()) {
                m_usage -= current.second.coin.DynamicMemoryUsage();
                m_map.erase(current.first);
            } else {
                current.second.SetClean();
            }
        }
        return next;
    }

    /** Whether the receiver may move current's coin out instead of copying it. */
    bool MayMoveFrom(const CoinsCachePair& current) const noexcept
    {
        return m_will_erase || current.second.coin.IsSpent();
    }

private:
    size_t& m_usage;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    const bool m_will_erase;
};

/** A walk over every coin of a view in key order (only the database view offers one). One thread at a time. */
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& best_block) : m_best_block{best_block} {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool ReadKey(COutPoint& key) const = 0;
    virtual bool ReadValue(Coin& coin) const = 0;
    virtual bool IsValid() const = 0;
    virtual void Advance() = 0;

    /** The best block of the view when the cursor was made. */
    const uint256& GetBestBlock() const { return m_best_block; }

private:
    uint256 m_best_block;
};

/** A view of the unspent outputs: which coin sits at an outpoint, and which block the view stands for. */
class CCoinsView
{
public:
    /** The unspent coin at outpoint, or nothing. */
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const;
    virtual bool HaveCoin(const COutPoint& outpoint) const;
    /** Whether an unspent coin sits at outpoint (a spent coin handed back counts as none), found without filling any
     *  cache on the way: a search for coins expected to be absent, such as the duplicate-transaction rule's, then
     *  makes and drops no entry at every level. The answer is the one HaveCoin of a cache over this view gives. */
    virtual bool HaveCoinWithoutLoading(const COutPoint& outpoint) const;
    /** The block the view represents; all zeros when unknown. */
    virtual uint256 GetBestBlock() const;
    /** [new, old] while a write between two blocks is in progress (see CCoinsViewDB), else empty. */
    virtual std::vector<uint256> GetHeadBlocks() const;
    /** Receives a child cache's changes; false when nothing was written. */
    virtual bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block);
    virtual std::unique_ptr<CCoinsViewCursor> Cursor() const;
    virtual ~CCoinsView() = default;
    virtual size_t EstimateSize() const { return 0; }
};

/** A view that forwards everything to a base view it does not own. */
class CCoinsViewBacked : public CCoinsView
{
public:
    explicit CCoinsViewBacked(CCoinsView* view_in) : base{view_in} {}
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override { return base->GetCoin(outpoint); }
    bool HaveCoin(const COutPoint& outpoint) const override { return base->HaveCoin(outpoint); }
    // HaveCoinWithoutLoading is not forwarded here: a view that answers reads with coins of its own (the mempool's
    // view) must answer through its own GetCoin. The error catcher, which adds none, forwards it itself.
    uint256 GetBestBlock() const override { return base->GetBestBlock(); }
    std::vector<uint256> GetHeadBlocks() const override { return base->GetHeadBlocks(); }
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block) override
    {
        return base->BatchWrite(cursor, hash_block);
    }
    std::unique_ptr<CCoinsViewCursor> Cursor() const override { return base->Cursor(); }
    size_t EstimateSize() const override { return base->EstimateSize(); }

    void ReplaceBase(CCoinsView* view_in) { base = view_in; }

protected:
    CCoinsView* base;
};

/**
 * An in-memory cache over a base view. Reads fill it from the base; changes stay here, flagged, until they are
 * written back (WriteBackAndClear / WriteBackAndKeep) or merged into it from a child cache (BatchWrite). Memory use
 * is tracked exactly and incrementally. No internal locking: one thread at a time (the tip cache under cs_main).
 */
class CCoinsViewCache : public CCoinsViewBacked
{
public:
    explicit CCoinsViewCache(CCoinsView* base_in, bool deterministic = false);
    ~CCoinsViewCache() override;
    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** An entry here answers; otherwise the base does, and nothing is cached. */
    bool HaveCoinWithoutLoading(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    /** Merges a child cache into this one; throws std::logic_error when the child marks FRESH a coin this cache holds
     *  unspent. True whenever it returns. */
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block) override;
    /** Throws std::logic_error: caches cannot be iterated. */
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    /** The coin at outpoint, spent or not, or the shared empty coin when neither this cache nor its base has one. The
     *  reference is valid until the cache is next modified. */
    const Coin& PeekCoin(const COutPoint& outpoint) const;
    /** Whether an unspent coin is cached here, without asking the base. */
    bool IsCoinCached(const COutPoint& outpoint) const;
    /** The entry this cache holds itself at outpoint, spent or not, or null: the base is not asked. */
    const Coin* PeekCachedCoin(const COutPoint& outpoint) const;
    /** The lowest index in [begin, end) at which this cache itself holds an unspent coin of txid, or end when it
     *  holds none: the base is not asked. Costs the fewer of end - begin probes and one step per cached entry. */
    uint32_t FirstCachedUnspentIndex(const Txid& txid, uint32_t begin, uint32_t end) const;

    /** Adds an unspent coin; unspendable scripts are ignored. Without possible_overwrite an unspent coin already there
     *  is a std::logic_error and the cache is left unchanged. */
    void InsertCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);
    /** Bulk insertion of a coin the cache does not hold yet (snapshot loading): DIRTY, no checks. */
    void EmplaceCoinUnchecked(COutPoint&& outpoint, Coin&& coin);
    /** Spends the coin at outpoint, moving it to moveout when given; false when there is none anywhere. */
    bool MarkCoinSpent(const COutPoint& outpoint, Coin* moveout = nullptr);
    /** Forgets an entry that carries no flag (one only read). */
    void DropUnmodified(const COutPoint& outpoint);

    void SetBestBlockHash(const uint256& hash_block) { hashBlock = hash_block; }

    /** Writes every change to the base and empties the cache (its memory goes back to the system). */
    bool WriteBackAndClear();
    /** Writes every change to the base and keeps the unspent coins as clean entries. */
    bool WriteBackAndKeep();
    /** Rebuilds the node pool and the map; only on an empty cache. */
    void ResetCacheMemory();
    /** Makes room for `more` entries beyond those cached, so that adding them rehashes the map at most once, now (a
     *  block's inputs and outputs going into a fresh view). Changes no entry and no answer. */
    void ReserveEntries(size_t more);

    unsigned int CachedEntryCount() const { return unsigned(cacheCoins.size()); }
    /** Pool chunks, bucket array and script heap storage, in bytes; constant time. */
    size_t MemoryUsage() const;

    /** Whether every input's previous output is available (a coinbase needs none). */
    bool HasAllInputs(const CTransaction& tx) const;

    /** Asserts the flag, list and accounting invariants; a diagnostic. */
    void CheckConsistency() const;

protected:
    // Protected so that tests can inspect entries and flags.
    CCoinsMap::iterator LoadEntry(const COutPoint& outpoint) const;

    const bool m_deterministic;
    mutable uint256 hashBlock;
    std::unique_ptr<ChunkedNodePool> m_pool; // declared before the map, which draws from it
    mutable CoinsCachePair m_sentinel;
    mutable CCoinsMap cacheCoins;
    mutable size_t cachedCoinsUsage{0};
};

/** Adds every output of tx at height. With check_for_overwrite each output may replace an unspent coin only when one
 *  is there; otherwise coinbase outputs always may and others never. */
void AddTransactionOutputsToCache(CCoinsViewCache& cache, const CTransaction& tx, int height,
                                  bool check_for_overwrite = false);

/** The first unspent output of txid among the indexes below bound, or the shared empty coin. */
const Coin& PeekCoinByTxid(const CCoinsViewCache& cache, const Txid& txid, uint32_t bound);

/**
 * Turns a read failure of the base (a std::runtime_error) into the registered callbacks, one log line and an
 * immediate abort, so that a failing database never looks like a missing coin. Callbacks run on the failing thread.
 */
class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked{view} {}

    void AddReadFailureCallback(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** The base's answer, guarded like the reads: this view adds no coins of its own, so the database below it answers
     *  by its key lookup instead of reading the coin back through GetCoin. */
    bool HaveCoinWithoutLoading(const COutPoint& outpoint) const override;

private:
    std::vector<std::function<void()>> m_err_callbacks;
};

#endif // ORRINDEL_COINS_H
