#ifndef ORRINDEL_TXDB_H
#define ORRINDEL_TXDB_H

#include <coins.h>
#include <dbwrapper.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/**
 * The coins view stored in one LevelDB database: one 'C' record per unspent output, the best block under 'B', and
 * while a write is in progress the head-blocks marker 'H' = [new, old] so that an interrupted write can be repaired
 * by replaying blocks at the next start. Large writes go out in batches of about batch_write_limit bytes.
 *
 * Reads, BatchWrite and the cursor take no lock and rely on LevelDB's own thread safety; callers serialise writes
 * (cs_main). m_cs_db serialises the background compaction with ReopenWithCacheSize. A cursor must not outlive the
 * database object it was made from (ReopenWithCacheSize replaces it).
 */
class CCoinsViewDB final : public CCoinsView
{
public:
    /** Opens the database at once; CDBWrapper's errors propagate. */
    CCoinsViewDB(DBParams db_params, CoinsDBOptions options);
    ~CCoinsViewDB() override;
    CCoinsViewDB(const CCoinsViewDB&) = delete;
    CCoinsViewDB& operator=(const CCoinsViewDB&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** The database caches nothing and holds only unspent coins: a key lookup, with no coin read back. */
    bool HaveCoinWithoutLoading(const COutPoint& outpoint) const override { return HaveCoin(outpoint); }
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;
    /** Writes a cache's changes under the head-blocks marker. Ends the process when the stored marker names another
     *  target block (the database needs a rebuild). */
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    size_t EstimateSize() const override;

    /** Every stored coin of txid with its index, found with one seek: coin keys begin with the txid, so its records
     *  lie together (in index order only below 16,512, where the index's VarInt grows a byte). */
    std::vector<std::pair<uint32_t, Coin>> CoinsOfTxid(const Txid& txid) const;
    /** Whether records of the older per-transaction format exist. */
    bool HasLegacyCoinRecords() const;
    /** Closes and reopens the database with a new cache budget (not for an in-memory database). */
    void ReopenWithCacheSize(size_t new_cache_size);
    /** Starts a compaction on the "utxocompact" thread, or returns the running one's future. */
    std::shared_future<void> CompactFull();
    std::optional<std::string> GetDatabaseProperty(const std::string& property) const;
    /** The database's directory, or nothing for an in-memory database. */
    std::optional<fs::path> StoragePath() const;

private:
    DBParams m_db_params;
    CoinsDBOptions m_options;
    std::mutex m_cs_db;
    std::unique_ptr<CDBWrapper> m_db;
    std::shared_future<void> m_compaction;
};

/**
 * The search for the first unspent coin of txid below bound in a cache whose base is db (directly or through views
 * that add no coins of their own), with the answer of PeekCoinByTxid(cache, txid, bound): a coin only the cache holds
 * counts, one the cache has spent does not. Instead of one database read per index, each step seeks db once and
 * probes at most a given number of the cache's indexes, reading nothing into the cache; the lock that guards the
 * cache and db's writes (cs_main for the tip) may be released between steps, as long as the view is the same at
 * every step: the caller starts a new search when the chain's tip moved.
 */
class CoinByTxidSearch
{
public:
    CoinByTxidSearch(const Txid& txid, uint32_t bound) : m_txid{txid}, m_bound{bound} {}

    /** One step, under the lock; true once the search is over and Found() holds the answer. */
    bool Step(const CCoinsViewCache& cache, const CCoinsViewDB& db, uint32_t probes);
    /** The coin found, or a spent (empty) coin when there is none. */
    const Coin& Found() const { return m_found; }

private:
    Txid m_txid;
    uint32_t m_bound;
    uint32_t m_next{0}; //!< the indexes below it hold no unspent coin only the cache has
    Coin m_found;
};

#endif // ORRINDEL_TXDB_H
