#include <txdb.h>

#include <logging.h>
#include <random.h>
#include <util/threadnames.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unistd.h>

namespace {

constexpr uint8_t DB_COIN{'C'};
constexpr uint8_t DB_BEST_BLOCK{'B'};
constexpr uint8_t DB_HEAD_BLOCKS{'H'};
constexpr uint8_t DB_COINS{'c'}; // records of the older per-transaction format

/** The key of one coin record: the tag, the txid's 32 bytes and VarInt(index). */
struct CoinEntry {
    COutPoint* outpoint;
    uint8_t key{DB_COIN};
    explicit CoinEntry(const COutPoint* ptr) : outpoint{const_cast<COutPoint*>(ptr)} {}

    SERIALIZE_METHODS(CoinEntry, obj) { READWRITE(obj.key, obj.outpoint->hash, VARINT(obj.outpoint->n)); }
};

/** A coin record's key serialized into a buffer on the stack (the tag, 32 bytes and at most five of VarInt): a probe
 *  of the database then allocates nothing for its key. */
class CoinKey
{
public:
    explicit CoinKey(const COutPoint& outpoint) { ::Serialize(*this, CoinEntry{&outpoint}); }

    void write(std::span<const std::byte> bytes)
    {
        assert(bytes.size() <= m_bytes.size() - m_size);
        std::memcpy(m_bytes.data() + m_size, bytes.data(), bytes.size());
        m_size += bytes.size();
    }
    std::span<const std::byte> Bytes() const { return std::span{m_bytes}.first(m_size); }

private:
    std::array<std::byte, 1 + 32 + 5> m_bytes;
    size_t m_size{0};
};

/** Counts the bytes a serialization would write, without writing them. */
class SerializedSizeCounter
{
public:
    void write(std::span<const std::byte> bytes) { m_size += bytes.size(); }
    template <typename T>
    SerializedSizeCounter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    size_t Size() const { return m_size; }

private:
    size_t m_size{0};
};

/**
 * The coin records of one LevelDB batch, held back until the batch is complete and then added in key order. The
 * records of one flush have distinct keys, so their order inside a batch changes nothing that LevelDB stores; in key
 * order, though, each insertion into LevelDB's in-memory table finds its place next to the one before, instead of at
 * a random spot of a table of a million entries. Refers to the coins of the cache being written, which stay in place
 * until the write is over; outpoints of entries the cursor removes as it goes are copied.
 */
class SortedCoinWrites
{
public:
    /** Holds back a put of coin (which must stay alive) or, with coin null, a delete; returns the estimate of what
     *  the record adds to a batch, as CDBBatch counts it. */
    size_t Add(const COutPoint& outpoint, const Coin* coin)
    {
        const COutPoint* op{&outpoint};
        if (!coin) op = &m_removed.emplace_back(outpoint);
        SerializedSizeCounter key;
        key << CoinEntry{op};
        size_t estimate{key.Size() + (key.Size() > 127)};
        if (coin) {
            SerializedSizeCounter value;
            value << *coin;
            estimate += 3 + value.Size() + (value.Size() > 127);
        } else {
            estimate += 2;
        }
        uint64_t prefix;
        std::memcpy(&prefix, op->hash.data(), sizeof(prefix));
        if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
        m_pending.push_back({prefix, op, coin});
        return estimate;
    }

    /** Adds every held-back record to batch in key order and forgets them. */
    void MoveInto(CDBBatch& batch)
    {
        std::sort(m_pending.begin(), m_pending.end(), [](const Pending& a, const Pending& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            const int c{std::memcmp(a.outpoint->hash.data(), b.outpoint->hash.data(), 32)};
            return c != 0 ? c < 0 : a.outpoint->n < b.outpoint->n;
        });
        // Key order visits the cache's entries at random; fetching a few records ahead hides most of the misses.
        constexpr size_t AHEAD{16};
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (i + AHEAD < m_pending.size()) {
                const Pending& later{m_pending[i + AHEAD]};
                __builtin_prefetch(later.outpoint);
                if (later.coin) {
                    __builtin_prefetch(later.coin);
                    __builtin_prefetch(reinterpret_cast<const char*>(later.coin) + sizeof(Coin) - 1);
                }
            }
            const Pending& p{m_pending[i]};
            const CoinEntry entry{p.outpoint};
            if (p.coin) {
                batch.Put(entry, *p.coin);
            } else {
                batch.Delete(entry);
            }
        }
        m_pending.clear();
        m_removed.clear();
    }

private:
    struct Pending {
        uint64_t prefix;           // the first eight txid bytes read big-endian: the key order, nearly always
        const COutPoint* outpoint; // in the cache, or in m_removed
        const Coin* coin;          // null for a delete
    };
    std::vector<Pending> m_pending;
    std::deque<COutPoint> m_removed;
};

class CCoinsViewDBCursor final : public CCoinsViewCursor
{
public:
    CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& best_block)
        : CCoinsViewCursor{best_block}, m_iter{std::move(it)}
    {
    }

    bool ReadKey(COutPoint& key) const override
    {
        if (m_key_tag != DB_COIN) return false;
        key = m_key;
        return true;
    }
    bool ReadValue(Coin& coin) const override { return m_iter->DecodeValue(coin); }
    bool IsValid() const override { return m_key_tag == DB_COIN; }
    void Advance() override
    {
        m_iter->Advance();
        CacheKey();
    }

    /** Caches the current key; a record past the coin range, or a coin key that does not decode, ends the walk. */
    void CacheKey()
    {
        CoinEntry entry{&m_key};
        if (!m_iter->IsValid() || !m_iter->DecodeKey(entry)) {
            m_key_tag = 0;
            return;
        }
        m_key_tag = entry.key;
    }

private:
    const std::unique_ptr<CDBIterator> m_iter;
    uint8_t m_key_tag{0};
    COutPoint m_key;
};

} // namespace

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsDBOptions options)
    : m_db_params{std::move(db_params)}, m_options{options}, m_db{std::make_unique<CDBWrapper>(m_db_params)}
{
}

CCoinsViewDB::~CCoinsViewDB()
{
    if (m_compaction.valid()) {
        if (m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            LogInfo("Waiting for background chainstate compaction of %s", fs::PathToString(m_db_params.path));
        }
        m_compaction.wait();
        m_compaction = {};
    }
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    Coin coin;
    if (m_db->Fetch(CoinEntry{&outpoint}, coin)) return coin;
    return std::nullopt;
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const { return m_db->ExistsImpl(CoinKey{outpoint}.Bytes()); }

uint256 CCoinsViewDB::GetBestBlock() const
{
    uint256 hash;
    if (!m_db->Fetch(DB_BEST_BLOCK, hash)) return uint256{};
    return hash;
}

std::vector<uint256> CCoinsViewDB::GetHeadBlocks() const
{
    std::vector<uint256> hashes;
    if (!m_db->Fetch(DB_HEAD_BLOCKS, hashes)) return {};
    return hashes;
}

bool CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block)
{
    assert(!hash_block.IsNull());
    CDBBatch batch{*m_db};
    size_t count{0};
    size_t changed{0};
    uint256 old_tip{GetBestBlock()};
    if (old_tip.IsNull()) {
        // No best block: a previous write may have been cut short. It can only be finished towards its own target.
        const std::vector<uint256> old_heads{GetHeadBlocks()};
        if (old_heads.size() == 2) {
            if (old_heads[0] != hash_block) {
                LogPrintLevel(VNLog::COINDB, VNLog::Level::Error,
                              "The coins database detected an inconsistent state, likely due to a previous crash or "
                              "shutdown. You will need to restart orrindeld with the -reindex-chainstate or -reindex "
                              "configuration option.\n");
                std::abort();
            }
            old_tip = old_heads[1];
        }
    }
    // The first batch that reaches the disk removes the best block and names both ends of the transition, so a
    // database holding only part of the changes is never taken for a consistent one.
    batch.Delete(DB_BEST_BLOCK);
    batch.Put(DB_HEAD_BLOCKS, std::vector<uint256>{hash_block, old_tip});

    // The records are held back and added in key order just before each write; the size estimate counts them as
    // they come, so the batches are cut exactly where adding them at once would cut them.
    SortedCoinWrites writes;
    size_t estimate{batch.EstimatedSize()};
    for (CoinsCachePair* e{cursor.FirstEntry()}; e != cursor.EndMarker(); e = cursor.AdvancePast(*e)) {
        if (e->second.IsDirty()) {
            // A spent entry may be removed by the cursor as it moves on: only its outpoint is kept (copied).
            estimate += writes.Add(e->first, e->second.coin.IsSpent() ? nullptr : &e->second.coin);
            ++changed;
        }
        ++count;
        if (estimate > m_options.batch_write_limit) {
            writes.MoveInto(batch);
            assert(batch.EstimatedSize() == estimate);
            LogDebug(VNLog::COINDB, "Writing partial batch of %.2f MiB\n", double(batch.EstimatedSize()) / (1 << 20));
            m_db->WriteBatch(batch);
            batch.Reset();
            estimate = batch.EstimatedSize();
            if (m_options.crash_simulation_ratio) {
                static FastRandomContext rng;
                if (rng.NextBelow(m_options.crash_simulation_ratio) == 0) {
                    LogError("Simulating a crash. Goodbye.");
                    _exit(0);
                }
            }
        }
    }

    writes.MoveInto(batch);
    batch.Delete(DB_HEAD_BLOCKS);
    batch.Put(DB_BEST_BLOCK, hash_block);

    LogDebug(VNLog::COINDB, "Writing final batch of %.2f MiB\n", double(batch.EstimatedSize()) / (1 << 20));
    const bool ok{m_db->WriteBatch(batch)};
    LogDebug(VNLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n", changed, count);
    return ok;
}

size_t CCoinsViewDB::EstimateSize() const
{
    const std::byte begin[]{std::byte{DB_COIN}};
    const std::byte end[]{std::byte{DB_COIN + 1}};
    return size_t(m_db->ApproximateSize(begin, end));
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::Cursor() const
{
    const uint256 best_block{GetBestBlock()};
    auto it{m_db->NewIterator()};
    // Coin keys are the tag and more, so seeking to the lone tag finds the first coin.
    it->Seek(DB_COIN);
    auto cursor{std::make_unique<CCoinsViewDBCursor>(std::move(it), best_block)};
    cursor->CacheKey();
    return cursor;
}

std::vector<std::pair<uint32_t, Coin>> CCoinsViewDB::CoinsOfTxid(const Txid& txid) const
{
    std::vector<std::pair<uint32_t, Coin>> coins;
    const auto it{m_db->NewIterator()};
    const COutPoint first{txid, 0};
    for (it->Seek(CoinEntry{&first}); it->IsValid(); it->Advance()) {
        COutPoint key;
        CoinEntry entry{&key};
        if (!it->DecodeKey(entry) || entry.key != DB_COIN || key.hash != txid) break;
        Coin coin;
        if (!it->DecodeValue(coin)) throw std::runtime_error("Cannot decode a coin record");
        coins.emplace_back(key.n, std::move(coin));
    }
    return coins;
}

bool CoinByTxidSearch::Step(const CCoinsViewCache& cache, const CCoinsViewDB& db, uint32_t probes)
{
    // The first stored coin the cache has not spent, wherever it is: the stored coins come with one seek.
    uint32_t first{m_bound};
    Coin found;
    for (auto& [n, coin] : db.CoinsOfTxid(m_txid)) {
        if (n >= first) continue;
        const Coin* cached{cache.PeekCachedCoin(COutPoint{m_txid, n})};
        if (cached && cached->IsSpent()) continue;
        first = n;
        found = cached ? *cached : std::move(coin);
    }
    // A coin the cache holds alone, below it, comes first; the cache is probed a part at a time (the steps before
    // found none below m_next).
    if (first <= m_next) {
        m_found = std::move(found);
        return true;
    }
    probes = std::max<uint32_t>(probes, 1);
    const uint32_t end{first - m_next > probes ? m_next + probes : first};
    const uint32_t cached_first{cache.FirstCachedUnspentIndex(m_txid, m_next, end)};
    if (cached_first < end) {
        m_found = *cache.PeekCachedCoin(COutPoint{m_txid, cached_first});
        return true;
    }
    if (end == first) {
        m_found = std::move(found);
        return true;
    }
    m_next = end;
    return false;
}

bool CCoinsViewDB::HasLegacyCoinRecords() const
{
    const auto it{m_db->NewIterator()};
    it->Seek(std::pair{DB_COINS, uint256{}});
    return it->IsValid();
}

void CCoinsViewDB::ReopenWithCacheSize(size_t new_cache_size)
{
    if (m_db_params.in_memory) return;
    std::lock_guard lock{m_cs_db};
    m_db.reset();
    m_db_params.cache_size = new_cache_size;
    m_db_params.wipe_existing = false;
    m_db = std::make_unique<CDBWrapper>(m_db_params);
}

std::shared_future<void> CCoinsViewDB::CompactFull()
{
    if (m_compaction.valid() && m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        return m_compaction;
    }
    m_compaction = std::async(std::launch::async, [this] {
                       util::SetThreadNameWithPrefix("utxocompact");
                       std::lock_guard lock{m_cs_db};
                       try {
                           const std::string path{fs::PathToString(m_db_params.path)};
                           LogDebug(VNLog::COINDB, "Starting chainstate compaction of %s", path);
                           m_db->CompactWholeRange();
                           LogDebug(VNLog::COINDB, "Finished chainstate compaction of %s", path);
                       } catch (const std::exception& e) {
                           LogWarning("Failed chainstate compaction (%s)", e.what());
                       }
                   }).share();
    return m_compaction;
}

std::optional<std::string> CCoinsViewDB::GetDatabaseProperty(const std::string& property) const
{
    return m_db->ReadProperty(property);
}

std::optional<fs::path> CCoinsViewDB::StoragePath() const
{
    if (m_db_params.in_memory) return std::nullopt;
    return m_db_params.path;
}
