// The block filter index: the compact filter of every block of the chain for one filter type, kept in flat files
// with a database of filter hashes and headers, the registry of the running indexes by type, the lookups through
// which peers, REST, RPC and the wallet read them, and the guard that lets one filter scan run at a time.

#ifndef ORRINDEL_INDEX_BLOCKFILTERINDEX_H
#define ORRINDEL_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <flatfile.h>
#include <index/base.h>
#include <serialize.h>
#include <uint256.h>
#include <util/scanslot.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class AutoFile;
class CBlockIndex;
class CDBBatch;
class CDBIterator;
class CDBWrapper;

/** "-blockfilterindex" without a value: no filter index. */
inline constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};

/** Hashes a filter header cache key by its first 8 bytes: block hashes are already uniform. */
struct FilterHeaderHasher {
    size_t operator()(const uint256& hash) const { return size_t(hash.GetUint64(0)); }
};

/** What the index database keeps per block: the filter's hash, its header and where its record lies. */
struct DBVal {
    uint256 hash;
    uint256 header;
    FlatFilePos pos;

    SERIALIZE_METHODS(DBVal, obj) { READWRITE(obj.hash, obj.header, obj.pos); }
};

/**
 * The index of one filter type, named "<type> block filter index", under "indexes/blockfilter/<type>" in the
 * network's data directory: "db" and the filter files "fltrNNNNN.dat" (each record: block hash, CompactSize length,
 * encoded filter; a file ends at 16 MiB). Database records: 't' + big-endian height -> (block hash, DBVal) for the
 * block last appended at that height; 's' + block hash -> DBVal for blocks a rewind took off the index's chain;
 * 'P' -> the position of the next filter record, written only with the locator at commits. Nothing is deleted on a
 * rewind: later filters are appended after the old ones. Opening an index deletes the height records above its
 * best block, which may name filter bytes that the next filters overwrite. May run on a pruned node.
 *
 * Threads: the write side runs as BaseIndex arranges. The Find* lookups may run on any thread at the same time:
 * they read the database directly, open their own file handles and take no lock but m_checkpoint_mutex. They do
 * not wait for the index to catch up and take no cs_main: the CBlockIndex entries they get must stay alive.
 */
class BlockFilterIndex : public BaseIndex
{
public:
    /** Opens the database (wiped first when wipe is set; in memory with in_memory) and the filter files. Throws
     *  std::invalid_argument "unknown filter_type" for a type without a name. */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t cache_size,
                     bool in_memory = false, bool wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_kind; }

    /** The block's filter; false for a block not indexed and, after an error line, for a damaged record or a
     *  filter file that cannot be opened, for which `failure`, when given, gets CANNOT_OPEN with the system's
     *  reason (it stays OK otherwise). */
    bool FindFilter(const CBlockIndex* block_index, BlockFilter& filter_out, FlatFileResult* failure = nullptr) const;
    /** The block's filter header. Headers at heights divisible by 1000 are cached by block hash (up to 2000). */
    bool FindFilterHeader(const CBlockIndex* block_index, uint256& header_out) const;
    /** The filters of the chain ending at stop_index from start_height up, lowest first; false when any is missing
     *  (earlier entries may then be filled). */
    bool FindFilterRange(int start_height, const CBlockIndex* stop_index,
                         std::vector<BlockFilter>& filters_out) const;
    /** The filter hashes of the same blocks in the same order, without reading the filter files; on failure the
     *  output is left as it was. */
    bool FindFilterHashRange(int start_height, const CBlockIndex* stop_index,
                             std::vector<uint256>& hashes_out) const;

    bilingual_str DisableOptionHint() const override;

protected:
    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRewind(CDBBatch& batch, const interfaces::BlockRef& current_tip,
                      const interfaces::BlockRef& new_tip) override;
    Database& IndexDatabase() const override { return *m_index_db; }

    /** The filter file at pos opened for writing (created when missing); when it cannot be opened, null after the
     *  log line "<step>: Failed to open filter file <n>", the node stopped with "Cannot open <file>: <the system's
     *  reason>" when the file is there and the system refused it. */
    AutoFile OpenFilterFileForWrite(const FlatFilePos& pos, const char* step);
    /** Appends the filter's record at pos, first moving pos to the start of the next file (after cutting and
     *  flushing the current one) when the record would end beyond 16 MiB. The bytes written; 0 after a log line. */
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    /** The record at pos, when its encoded filter hashes to expected_hash; false after an error line otherwise
     *  (none for a file that does not exist beyond the open failure's). `failure`, when given, gets CANNOT_OPEN
     *  for a file that is there but cannot be opened. */
    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& expected_hash, BlockFilter& filter_out,
                            FlatFileResult* failure = nullptr) const;
    /** The filter header of the height record, when that record belongs to expected_block_hash. */
    std::optional<uint256> ReadFilterHeader(int height, const uint256& expected_block_hash) const;
    /** Writes the filter's record at m_write_pos and its height record; advances m_write_pos on success. */
    bool StoreFilter(const BlockFilter& filter, uint32_t height, const uint256& header);
    /** Deletes the height records above height; false after an error line. */
    bool EraseHeightsAbove(int height);

private:
    const BlockFilterType m_filter_kind;
    std::unique_ptr<Database> m_index_db;
    FlatFilePos m_write_pos; //!< where the next filter record goes; only the write side touches it
    std::unique_ptr<FlatFileSeq> m_filter_files;

    mutable std::mutex m_checkpoint_mutex;
    //! Filter headers of checkpoint blocks (heights divisible by 1000) by block hash; never evicted.
    mutable std::unordered_map<uint256, uint256, FilterHeaderHasher> m_checkpoint_headers; // m_checkpoint_mutex

    uint256 m_tip_header; //!< the filter header of the last block indexed; only the write side touches it
};

/** Reads one filter file record (block hash, CompactSize length, encoded filter) at the file's position: the filter
 *  of the type, when its encoded bytes hash to expected_hash. False after an error line otherwise; never throws. */
bool ReadFilterRecord(AutoFile& file, BlockFilterType filter_type, const uint256& expected_hash,
                      BlockFilter& filter_out);

/** The record of the block: its height record when that is the block's, else its hash record. */
bool LookupEntry(const CDBWrapper& db, const CBlockIndex* block_index, DBVal& result);
/** The records of the chain ending at stop_index, heights start_height to stop_index's, lowest first; false (after
 *  an error line for a bad range or an unreadable value) when any is missing. One iterator pass over the heights. */
bool LookupRange(const CDBWrapper& db, const std::string& index_name, int start_height,
                 const CBlockIndex* stop_index, std::vector<DBVal>& results);
/** Adds a hash record for each height record from start to stop into the batch; false after an error line when a
 *  height is missing or unreadable. */
bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name, int start_height,
                                int stop_height);

// The registry of running filter indexes, one per type. It has no lock: start-up fills it before any reader runs
// and shutdown empties it after they have stopped.

/** The prefix of the index's filter files ("fltr00000.dat", ...). */
inline constexpr const char* FLTR_FILE_PREFIX{"fltr"};

/** The directories of the index of the type under the network's data directory of `args`: its own, which holds the
 *  filter files, then its database's ("db"). Throws std::invalid_argument "unknown filter_type" for a type
 *  without a name. */
std::vector<fs::path> BlockFilterIndexPaths(const ArgsManager& args, BlockFilterType filter_type);

/** Makes and registers the index of the type; false (the new index discarded) when one is registered already.
 *  Exceptions from the construction propagate. */
bool CreateFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type,
                       size_t cache_size, bool in_memory = false, bool wipe = false);
/** The registered index of the type, or null. The pointer stays valid until the index is destroyed. */
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type);
/** Calls fn on each registered index in type order. */
void ForEachFilterIndex(std::function<void(BlockFilterIndex&)> fn);
/** Destroys the index of the type (its thread is stopped first); false when none was registered. */
bool DestroyFilterIndex(BlockFilterType filter_type);
/** Destroys every registered index. */
void DestroyAllFilterIndexes();

/** The slot of the one filter scan that may run, with an abort asked of it. */
ScanSlot& BlockFilterScanSlot();

/**
 * Holds the one reservation for a filter scan while it runs: TryReserve fails while another guard holds it; the
 * destructor gives a held reservation back, so an exception during the scan frees it. One guard per thread.
 */
class BlockFiltersScanReserver
{
public:
    BlockFiltersScanReserver() = default;
    ~BlockFiltersScanReserver();
    BlockFiltersScanReserver(const BlockFiltersScanReserver&) = delete;
    BlockFiltersScanReserver& operator=(const BlockFiltersScanReserver&) = delete;

    /** True when this guard now holds the reservation; false while a scan runs elsewhere. */
    bool TryReserve();
    /** Gives the reservation back; throws std::runtime_error when this guard holds none. */
    void Release();

private:
    bool m_is_reserved{false};
};

#endif // ORRINDEL_INDEX_BLOCKFILTERINDEX_H
