#include <coins.h>

#include <logging.h>

#include <cstdlib>
#include <stdexcept>

namespace {
const Coin g_empty_coin{};

constexpr uint8_t OP_RETURN{0x6a};

bool IsUnspendable(const CScript& script)
{
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_STORED_SCRIPT_SIZE;
}
} // namespace

std::optional<Coin> CCoinsView::GetCoin(const COutPoint&) const { return std::nullopt; }
bool CCoinsView::HaveCoin(const COutPoint& outpoint) const { return GetCoin(outpoint).has_value(); }
bool CCoinsView::HaveCoinWithoutLoading(const COutPoint& outpoint) const
{
    const std::optional<Coin> coin{GetCoin(outpoint)};
    return coin && !coin->IsSpent();
}
uint256 CCoinsView::GetBestBlock() const { return uint256{}; }
std::vector<uint256> CCoinsView::GetHeadBlocks() const { return {}; }
bool CCoinsView::BatchWrite(CoinsViewCacheCursor&, const uint256&) { return false; }
std::unique_ptr<CCoinsViewCursor> CCoinsView::Cursor() const { return nullptr; }

CCoinsViewCache::CCoinsViewCache(CCoinsView* base_in, bool deterministic)
    : CCoinsViewBacked{base_in},
      m_deterministic{deterministic},
      m_pool{std::make_unique<ChunkedNodePool>(COINS_CACHE_CHUNK_SIZE)},
      cacheCoins{0, OutPointSipHasher{deterministic}, std::equal_to<COutPoint>{}, PoolAllocator<CoinsCachePair>{*m_pool}}
{
    CoinsCacheEntry::InitSentinel(m_sentinel);
}

CCoinsViewCache::~CCoinsViewCache() = default;

size_t CCoinsViewCache::MemoryUsage() const
{
    // Nodes are counted by whole pool chunks, each with its list node (A(24) = 48 bytes).
    return m_pool->NumChunks() * (memusage::MallocUsage(m_pool->ChunkSize()) + memusage::MallocUsage(24)) +
           memusage::MallocUsage(sizeof(void*) * cacheCoins.bucket_count()) + cachedCoinsUsage;
}

CCoinsMap::iterator CCoinsViewCache::LoadEntry(const COutPoint& outpoint) const
{
    const auto [it, inserted]{cacheCoins.try_emplace(outpoint)};
    if (!inserted) return it;
    std::optional<Coin> coin;
    try {
        coin = base->GetCoin(outpoint);
    } catch (...) {
        cacheCoins.erase(it); // an unflagged spent entry must not stay behind
        throw;
    }
    if (!coin) {
        // Absence is never cached: the next lookup asks the base again.
        cacheCoins.erase(it);
        return cacheCoins.end();
    }
    it->second.coin = std::move(*coin);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
    // The parent holds only an empty record here: FRESH, not DIRTY.
    if (it->second.coin.IsSpent()) CoinsCacheEntry::SetFresh(*it, m_sentinel);
    return it;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    const auto it{LoadEntry(outpoint)};
    if (it != cacheCoins.end() && !it->second.coin.IsSpent()) return it->second.coin;
    return std::nullopt;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    const auto it{LoadEntry(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

bool CCoinsViewCache::HaveCoinWithoutLoading(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    if (it != cacheCoins.end()) return !it->second.coin.IsSpent();
    return base->HaveCoinWithoutLoading(outpoint);
}

const Coin& CCoinsViewCache::PeekCoin(const COutPoint& outpoint) const
{
    const auto it{LoadEntry(outpoint)};
    return it == cacheCoins.end() ? g_empty_coin : it->second.coin;
}

bool CCoinsViewCache::IsCoinCached(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

const Coin* CCoinsViewCache::PeekCachedCoin(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    return it == cacheCoins.end() ? nullptr : &it->second.coin;
}

uint32_t CCoinsViewCache::FirstCachedUnspentIndex(const Txid& txid, uint32_t begin, uint32_t end) const
{
    if (begin >= end) return end;
    if (cacheCoins.size() < end - begin) {
        uint32_t first{end};
        for (const auto& [outpoint, entry] : cacheCoins) {
            if (outpoint.n >= begin && outpoint.n < first && outpoint.hash == txid && !entry.coin.IsSpent()) {
                first = outpoint.n;
            }
        }
        return first;
    }
    for (uint32_t n = begin; n < end; ++n) {
        if (IsCoinCached(COutPoint{txid, n})) return n;
    }
    return end;
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::Cursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

void CCoinsViewCache::InsertCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    assert(!coin.IsSpent());
    if (IsUnspendable(coin.out.scriptPubKey)) return;
    const auto [it, inserted]{cacheCoins.try_emplace(outpoint)};
    bool fresh{false};
    if (!possible_overwrite) {
        // A new entry holds a spent coin, so only an existing entry can fail here, and it is left as it was.
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A DIRTY spent entry holds a spend the parent has not received yet; marking the new coin FRESH would let a
        // later spend drop the entry, and that earlier spend would never reach the parent.
        fresh = !it->second.IsDirty();
    }
    if (!inserted) cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
    it->second.coin = std::move(coin);
    CoinsCacheEntry::SetDirty(*it, m_sentinel);
    if (fresh) CoinsCacheEntry::SetFresh(*it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::EmplaceCoinUnchecked(COutPoint&& outpoint, Coin&& coin)
{
    // An outpoint already cached keeps its coin; the refused one must not count towards the memory in use.
    const size_t usage{coin.DynamicMemoryUsage()};
    const auto [it, inserted]{cacheCoins.try_emplace(std::move(outpoint), std::move(coin))};
    if (!inserted) return;
    cachedCoinsUsage += usage;
    CoinsCacheEntry::SetDirty(*it, m_sentinel);
}

bool CCoinsViewCache::MarkCoinSpent(const COutPoint& outpoint, Coin* moveout)
{
    const auto it{LoadEntry(outpoint)};
    if (it == cacheCoins.end()) return false;
    cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
    if (moveout) *moveout = std::move(it->second.coin);
    if (it->second.IsFresh()) {
        cacheCoins.erase(it);
    } else {
        CoinsCacheEntry::SetDirty(*it, m_sentinel);
        it->second.coin.Clear();
    }
    return true;
}

void CCoinsViewCache::DropUnmodified(const COutPoint& outpoint)
{
    const auto it{cacheCoins.find(outpoint)};
    if (it != cacheCoins.end() && !it->second.IsDirty() && !it->second.IsFresh()) {
        cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
        cacheCoins.erase(it);
    }
}

bool CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block)
{
    for (CoinsCachePair* e{cursor.FirstEntry()}; e != cursor.EndMarker(); e = cursor.AdvancePast(*e)) {
        // Entries never modified, and FRESH spent entries loaded from this cache, bring nothing.
        if (!e->second.IsDirty()) continue;
        const auto take_coin{[&](Coin& dest) {
            if (cursor.MayMoveFrom(*e)) {
                dest = std::move(e->second.coin);
            } else {
                dest = e->second.coin;
            }
        }};
        const auto it{cacheCoins.find(e->first)};
        if (it == cacheCoins.end()) {
            if (e->second.IsFresh() && e->second.coin.IsSpent()) continue;
            const auto [entry, inserted]{cacheCoins.try_emplace(e->first)};
            take_coin(entry->second.coin);
            cachedCoinsUsage += entry->second.coin.DynamicMemoryUsage();
            CoinsCacheEntry::SetDirty(*entry, m_sentinel);
            if (e->second.IsFresh()) CoinsCacheEntry::SetFresh(*entry, m_sentinel);
            continue;
        }
        if (e->second.IsFresh() && !it->second.coin.IsSpent()) {
            throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
        }
        if (it->second.IsFresh() && e->second.coin.IsSpent()) {
            // The coin was created and spent above this cache's parent: it never has to go further.
            cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
            cacheCoins.erase(it);
            continue;
        }
        // An existing entry keeps the FRESH it has but never gains one: it may stand for a spend that this cache's own
        // parent has not received.
        cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
        take_coin(it->second.coin);
        cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
        CoinsCacheEntry::SetDirty(*it, m_sentinel);
    }
    hashBlock = hash_block;
    return true;
}

bool CCoinsViewCache::WriteBackAndClear()
{
    CoinsViewCacheCursor cursor{cachedCoinsUsage, m_sentinel, cacheCoins, /*will_erase=*/true};
    const bool ok{base->BatchWrite(cursor, hashBlock)};
    if (ok) {
        cacheCoins.clear();
        ResetCacheMemory();
        cachedCoinsUsage = 0;
    }
    return ok;
}

bool CCoinsViewCache::WriteBackAndKeep()
{
    CoinsViewCacheCursor cursor{cachedCoinsUsage, m_sentinel, cacheCoins, /*will_erase=*/false};
    const bool ok{base->BatchWrite(cursor, hashBlock)};
    if (ok && m_sentinel.second.Next() != &m_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
    return ok;
}

void CCoinsViewCache::ResetCacheMemory()
{
    assert(cacheCoins.empty());
    // The map goes first (it returns its bucket array through the pool's allocator), then the pool with all its
    // chunks; both are rebuilt in place.
    cacheCoins.~CCoinsMap();
    m_pool.reset();
    m_pool = std::make_unique<ChunkedNodePool>(COINS_CACHE_CHUNK_SIZE);
    ::new (&cacheCoins) CCoinsMap{0, OutPointSipHasher{m_deterministic}, std::equal_to<COutPoint>{},
                                  PoolAllocator<CoinsCachePair>{*m_pool}};
}

void CCoinsViewCache::ReserveEntries(size_t more)
{
    // Every growth step rehashes all entries (the hash is not kept in the node, so each is hashed again); reserving
    // keeps a block's worth of insertions in the buckets made here.
    cacheCoins.reserve(cacheCoins.size() + more);
}

bool CCoinsViewCache::HasAllInputs(const CTransaction& tx) const
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& in : tx.vin) {
        if (!HaveCoin(in.prevout)) return false;
    }
    return true;
}

void CCoinsViewCache::CheckConsistency() const
{
    size_t recomputed_usage{0};
    size_t count_flagged{0};
    for (const auto& [outpoint, entry] : cacheCoins) {
        const unsigned attr{unsigned(entry.IsDirty()) | (unsigned(entry.IsFresh()) << 1) |
                            (unsigned(entry.coin.IsSpent()) << 2)};
        assert(attr != 2 && attr != 4 && attr != 7);
        if (entry.IsDirty() || entry.IsFresh()) {
            ++count_flagged;
            assert(entry.Next()->second.Prev() == &*cacheCoins.find(outpoint));
            assert(entry.Prev()->second.Next() == &*cacheCoins.find(outpoint));
        }
        recomputed_usage += entry.coin.DynamicMemoryUsage();
    }
    size_t count_linked{0};
    for (const CoinsCachePair* p{m_sentinel.second.Next()}; p != &m_sentinel; p = p->second.Next()) {
        assert(p->second.Next()->second.Prev() == p);
        assert(p->second.Prev()->second.Next() == p);
        assert(p->second.IsDirty() || p->second.IsFresh());
        ++count_linked;
    }
    assert(count_linked == count_flagged);
    assert(recomputed_usage == cachedCoinsUsage);
}

void AddTransactionOutputsToCache(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check_for_overwrite)
{
    const bool coinbase{tx.IsCoinBase()};
    const Txid& txid{tx.GetHash()};
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, uint32_t(i)};
        const bool overwrite{check_for_overwrite ? cache.HaveCoin(outpoint) : coinbase};
        cache.InsertCoin(outpoint, Coin{tx.vout[i], height, coinbase}, overwrite);
    }
}

const Coin& PeekCoinByTxid(const CCoinsViewCache& cache, const Txid& txid, uint32_t bound)
{
    for (uint32_t n = 0; n < bound; ++n) {
        const Coin& coin{cache.PeekCoin(COutPoint{txid, n})};
        if (!coin.IsSpent()) return coin;
    }
    return g_empty_coin;
}

namespace {
template <typename F>
auto GuardRead(const std::vector<std::function<void()>>& callbacks, F&& read)
{
    try {
        return read();
    } catch (const std::runtime_error& e) {
        for (const auto& f : callbacks) f();
        LogError("Error reading from database: %s\n", e.what());
        // Going on could make a missing coin out of a failed read and lead to a wrong consensus decision.
        std::abort();
    }
}
} // namespace

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    return GuardRead(m_err_callbacks, [&] { return CCoinsViewBacked::GetCoin(outpoint); });
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    return GuardRead(m_err_callbacks, [&] { return CCoinsViewBacked::HaveCoin(outpoint); });
}

bool CCoinsViewErrorCatcher::HaveCoinWithoutLoading(const COutPoint& outpoint) const
{
    return GuardRead(m_err_callbacks, [&] { return base->HaveCoinWithoutLoading(outpoint); });
}
