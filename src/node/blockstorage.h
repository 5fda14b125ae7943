// Block storage: the block and undo files, the block index with its database, pruning and prune locks.

#ifndef ORRINDEL_NODE_BLOCKSTORAGE_H
#define ORRINDEL_NODE_BLOCKSTORAGE_H

#include <chain.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/block_takein.h>
#include <node/blockindex_order.h>
#include <node/block_map.h>
#include <primitives/block.h>
#include <streams.h>
#include <uint256.h>
#include <util/descriptor_room.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/translation.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class BlockValidationState;
class CBlockUndo;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace kernel {
class Notifications;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {

/** A block file stays below this size (bytes). */
inline constexpr uint64_t BLOCK_FILE_MAX_BYTES{0x8000000};
/** The same with "-fastprune". */
inline constexpr uint64_t FAST_PRUNE_FILE_MAX_BYTES{0x10000};
/** Block files grow in steps of this many bytes. */
inline constexpr size_t BLOCK_FILE_CHUNK_BYTES{0x1000000};
/** The same with "-fastprune". */
inline constexpr size_t FAST_PRUNE_CHUNK_BYTES{0x4000};
/** Undo files grow in steps of this many bytes. */
inline constexpr size_t UNDO_FILE_CHUNK_BYTES{0x100000};
/** Message start and length ahead of every block and undo record. */
inline constexpr uint64_t RECORD_HEADER_BYTES{12};
/** The record header and the trailing 32-byte checksum of an undo record. */
inline constexpr uint64_t UNDO_RECORD_OVERHEAD_BYTES{RECORD_HEADER_BYTES + 32};

/** The smallest automatic prune target per chainstate, in MiB. */
inline constexpr uint64_t PRUNE_MIN_MIB{550};
inline constexpr uint64_t PRUNE_MIN_BYTES{PRUNE_MIN_MIB * 1024 * 1024};
/** The prune target that means "delete files only on request". */
inline constexpr uint64_t PRUNE_MANUAL_ONLY{std::numeric_limits<uint64_t>::max()};
/** Room kept below the prune target for the next pre-allocation: one block-file and one undo-file chunk. */
inline constexpr uint64_t PRUNE_ALLOCATION_BUFFER{BLOCK_FILE_CHUNK_BYTES + UNDO_FILE_CHUNK_BYTES};
/** Bytes assumed for each block between the tip and the best header during initial download. */
inline constexpr uint64_t IBD_BYTES_PER_BLOCK{1000000};
/** Heights a prune lock protects beyond each of its ends. */
inline constexpr uint64_t PRUNE_LOCK_MARGIN{10};

/** Name of the file holding the blocks directory's obfuscation key. */
inline constexpr const char* XOR_KEY_FILE_NAME{"xor.dat"};
/** A new blocks directory gets a random obfuscation key ("-blocksxor"). */
inline constexpr bool DEFAULT_XOR_BLOCKSDIR{true};

/** The version written into every block index record (ignored when read). */
inline constexpr int32_t BLOCK_INDEX_RECORD_VERSION{259900};

/** The two chains of block files: "normal", and "assumed" for blocks of a snapshot chainstate. */
enum class BlockfileType : int32_t {
    NORMAL = 0,
    ASSUMED = 1,
};
/** "normal" or "assumed"; any other value prints nothing and sets the stream's fail state. */
std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

/** Where new blocks of one type go, and how far its undo data has caught up in that file. */
struct BlockfileCursor {
    int32_t file_num{0};    // block file that new blocks of this type go to
    int32_t undo_height{0}; // highest height whose undo data went to that file's undo file since the cursor came

    /** "BlockfileCursor(file_num=%d, undo_height=%d)". */
    std::string ToString() const;
};
std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor);

/** A named prune lock: heights that pruning must keep on behalf of another component. */
struct PruneLockInfo {
    std::string desc;                                          // what the lock is for
    uint64_t height_first{std::numeric_limits<uint64_t>::max()}; // first protected height; all bits: protects nothing
    uint64_t height_last{std::numeric_limits<uint64_t>::max()};  // last protected height; all bits: no upper end
    bool temporary{true};                                      // not kept across restarts
};

using PruneLockMap = std::unordered_map<std::string, PruneLockInfo>;

/**
 * What pruning reads of one chainstate and of the chainstate manager. The caller fills it under cs_main from the
 * chainstate it flushes; `prune_range` answers the manager's prune range for that chainstate and a last allowed
 * height (lowest and highest prunable height).
 */
struct PruneChainView {
    std::string role{"normal"};          // role text for log lines: "normal", "assumedvalid" or "background"
    bool background{false};              // the chainstate validates a snapshot's history in the background
    std::optional<int32_t> tip_height;   // nothing when the chainstate has no tip
    int32_t chainstate_count{1};         // 1, or 2 while a snapshot is validated in the background
    bool initial_download{false};        // the manager is in initial block download
    int32_t best_header_height{-1};      // height of the manager's best known header
    std::function<std::pair<int32_t, int32_t>(int32_t last_height_allowed)> prune_range;
};

} // namespace node

namespace kernel {

/**
 * The block tree database: index entries ('b'), block file statistics ('f'), the last file number ('l'), the
 * reindexing marker ('R'), named flags ('F'), persistent prune locks ('L') and the take-in's resume positions ('T',
 * one record, absent when there are none). Every write is one batch; only the
 * index batch is synced. LevelDB failures of writes are logged and answered with false; safe for concurrent use
 * like CDBWrapper.
 */
class BlockTreeDB
{
public:
    /** Opens the database; throws dbwrapper_error when it cannot be opened. */
    explicit BlockTreeDB(const DBParams& params);
    virtual ~BlockTreeDB();
    BlockTreeDB(const BlockTreeDB&) = delete;
    BlockTreeDB& operator=(const BlockTreeDB&) = delete;

    /**
     * One synced batch: the file infos, the last file number, the entries, every non-temporary prune lock and,
     * unless `takein_resume` is nothing, the take-in's resume positions (erased when empty), in this order. The
     * caller holds cs_main (the entries' fields are read here). Virtual so that tests can make it fail.
     */
    virtual bool WriteIndexBatch(const std::vector<std::pair<int32_t, const CBlockFileInfo*>>& file_infos,
                                 int32_t last_file, const std::vector<const CBlockIndex*>& entries,
                                 const node::PruneLockMap& prune_locks,
                                 const std::optional<node::TakeInResumePositions>& takein_resume);
    /** False when the record is absent or cannot be read. */
    bool LoadBlockFileInfo(int32_t file, CBlockFileInfo& info) const;
    /** False when 'l' is absent. */
    bool LoadLastBlockFile(int32_t& file) const;
    /** The take-in's resume positions, none when the record is absent (as written before they were kept); false
     *  when the record does not read. */
    bool LoadTakeInResume(node::TakeInResumePositions& positions) const;
    /** Writes 'R' = '1' (true) or erases it (false); not synced. */
    bool SetReindexing(bool reindexing);
    bool IsReindexing() const;
    /** Writes 'F' + name = '1' or '0'; not synced. */
    bool StoreFlag(const std::string& name, bool value);
    /** False when absent; the flag reads true only for the byte '1'. */
    bool LoadFlag(const std::string& name, bool& value) const;

    /**
     * Reads every 'b' record into the entry that `insert` gives for the header's identity, linking predecessors
     * through `insert` as well, and checks each stored header's proof of work (the genesis block, trusted by its
     * hash in the parameters, excepted). False on an unreadable record, a failed proof of work or a shutdown
     * request. Takes cs_main around each record.
     */
    bool LoadBlockIndexGuts(const Consensus::Params& params, const std::function<CBlockIndex*(const uint256&)>& insert,
                            const util::SignalInterrupt& interrupt);

    /** Writes 'L' + name; true at once for a temporary lock. */
    bool StorePruneLock(const std::string& name, const node::PruneLockInfo& info);
    bool EraseStoredPruneLock(const std::string& name);
    /** Reads every 'L' record into locks (temporary = false); false on a damaged record or a shutdown request. */
    bool LoadPruneLocks(node::PruneLockMap& locks, const util::SignalInterrupt& interrupt) const;

    CDBWrapper& Wrapper() { return m_db; }
    const CDBWrapper& Wrapper() const { return m_db; }

private:
    /** Commits the batch; false after logging when LevelDB refuses it. */
    bool Commit(CDBBatch& batch, bool sync);

    CDBWrapper m_db;
};

} // namespace kernel

namespace node {

/**
 * How a read of a block stored in the node's own block files turned out (BlockManager::ReadBlockAtIndex and
 * ReadRawBlockAtIndex): its kind and, where the kind names it, the text that says what the reader met. A plain value;
 * callers turn it into their answer with FailureText (a request's) or BlockManager::UnreadableBlockMessage (a stop's)
 * and never write a mapping of their own.
 */
class ReadBackResult
{
public:
    enum class Kind : uint8_t {
        OK,            //!< read under its entry's hash, and its transactions are those its header commits to
        NOT_THE_BLOCK, //!< no record that reads back under the entry's hash: missing, cut short, another block's
        DAMAGED,       //!< read under its hash, but its transactions (a witness, say) are not those its header
                       //!< commits to
        CANNOT_OPEN,   //!< the block file is there but could not be opened (no file descriptor left, no permission)
    };

    ReadBackResult() = default; //!< OK
    static ReadBackResult NotTheBlock() { return ReadBackResult{Kind::NOT_THE_BLOCK, {}}; }
    /** `text`: the damaged-block text (BlockManager::UnreadableBlockMessage). */
    static ReadBackResult Damaged(std::string text) { return ReadBackResult{Kind::DAMAGED, std::move(text)}; }
    /** `error`: the system's error number of the failed open of `file`. */
    static ReadBackResult CannotOpen(const fs::path& file, int error);

    Kind GetKind() const { return m_kind; }
    bool IsOk() const { return m_kind == Kind::OK; }
    /**
     * The answer of a reader of the block whose own text for a record that is not the block is `own_text` ("Block
     * not found on disk", say): that text; the damaged-block text for DAMAGED; `own_text` followed by ": cannot open
     * <file>: <the system's reason>" for CANNOT_OPEN. `own_text` for OK too, for a caller that found nothing in a
     * block it read.
     */
    std::string FailureText(std::string_view own_text) const;
    /** For CANNOT_OPEN: "cannot open <file>: <the system's reason>"; for DAMAGED the damaged-block text; empty
     *  otherwise. */
    std::string Detail() const;

    friend bool operator==(const ReadBackResult&, const ReadBackResult&) = default;

private:
    ReadBackResult(Kind kind, std::string text) : m_kind{kind}, m_text{std::move(text)} {}

    Kind m_kind{Kind::OK};
    std::string m_text; // DAMAGED: the damaged-block text; CANNOT_OPEN: "<file>: <the system's reason>"
};
std::ostream& operator<<(std::ostream& os, const ReadBackResult& result);

/** How a write of the block index (BlockManager::FlushBlockIndex) ended. A plain value, true only when written. */
struct BlockIndexWriteResult {
    enum class Kind : uint8_t {
        WRITTEN,
        //! A block or undo file the entries point into could not be committed, which was reported as a flush error
        //! (the file and the system's reason when it could not be opened): the database was not written.
        FILES_NOT_COMMITTED,
        REFUSED, //!< the database refused the batch (logged only: what it means is the caller's)
    };
    Kind kind{Kind::WRITTEN};
    bilingual_str reported; //!< FILES_NOT_COMMITTED: the text that was reported

    explicit operator bool() const { return kind == Kind::WRITTEN; }
};

/** What a read of an entry's stored copy takes of the entry: where the copy lies, the hash it must read back under,
 *  and the size of the block once a read of this run found the copy sound (CBlockIndex::m_found_sound_size; 0 while
 *  none did). */
struct StoredCopy {
    FlatFilePos pos;
    uint256 hash;
    uint32_t found_sound_size{0};
};

/** The entry's stored copy as it is now. Requires cs_main: for a reader that holds it anyway, which then saves
 *  the read taking it again (BlockManager::ReadRawBlockAtIndex). */
StoredCopy StoredCopyOf(const CBlockIndex& index);

/** The blocks directory's obfuscation key, and whether its key file exists already. */
struct BlocksdirKey {
    Obfuscation key;
    bool stored{false};
};

/**
 * Keeps every stored block in append-only block files ("blk%05u.dat") and the undo data of connected blocks in undo
 * files ("rev%05u.dat") of the same numbers, all obfuscated with the blocks directory's key by absolute offset; keeps
 * the block index in memory and mirrors it in the block tree database; prunes old files.
 *
 * Locks: cs_main (the caller's, see each member) guards the index, its entries, the dirty entry set, the unlinked
 * map, m_have_pruned and the prune locks; cs_LastBlockFile guards the file records, the cursors and the dirty file
 * set, and is taken after cs_main when both are held. The readers take no lock while they touch files.
 */
class BlockManager
{
public:
    /** How the block manager is configured; taken by value and kept unchanged. */
    struct Options {
        const CChainParams& chainparams;
        bool blocks_xor{DEFAULT_XOR_BLOCKSDIR};         // a new blocks directory gets a random obfuscation key
        uint64_t prune_target{0};       // bytes; 0 off, PRUNE_MANUAL_ONLY manual only
        int64_t prune_during_init{-1};  // bytes; -1 the same as prune_target
        bool fast_prune{false};         // small block files, for tests
        fs::path blocks_dir{};
        bool blocks_dir_given{false}; // blocks_dir is the operator's (-blocksdir), not the data directory's own
        kernel::Notifications& notifications;
        DBParams index_db_params{};
        //! The wipe of the index (index_db_params.wipe_existing) does again one that a kill may have cut short: the
        //! index is not read before it, as it may not open.
        bool index_wipe_resumed{false};
        //! Opens the block and undo files (tests pass one that fails as the system can). One that finds no
        //! descriptor free has the node's connections give some back, and tries once more.
        fsbridge::FopenFn open_file{util::FopenGivenDescriptors};
    };

    /** Sets up the key and the file sequences and opens the block tree database; the key's and the database's
     *  exceptions leave the constructor. */
    BlockManager(const util::SignalInterrupt& interrupt, Options opts);
    ~BlockManager();
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    // Block and undo files ---------------------------------------------------------------------------------------

    /** Appends the block (with witness data) to the block files; the position of its bytes, or the null position
     *  after reporting the failure. Stream write errors propagate as exceptions. Caller holds cs_main.
     *  `wire` may hold the bytes the block was read from (with witness data): they are written as they are when
     *  they are the block's serialisation (see IsBlockSerialization), which spares serialising the block again;
     *  otherwise the block is serialised. */
    FlatFilePos WriteBlock(const CBlock& block, int32_t height, std::span<const std::byte> wire = {});
    /** Records a block already stored at pos (the position of its bytes, as WriteBlock answers) with its
     *  serialized size in the file statistics, as the block import finds it. Caller holds cs_main. */
    void RegisterBlockAtPos(const FlatFilePos& pos, uint64_t block_size, int32_t height, uint64_t time);
    /**
     * Records a block whose recorded data no longer read back where the index says (the files changed under it)
     * at `pos`, where a read of the block files found it: the entry and the file statistics point there, and undo
     * data that still read back are written anew to that file's undo file (undo data that do not are forgotten).
     * Caller holds cs_main.
     */
    void RecordBlockFoundAt(CBlockIndex& entry, const CBlock& block, const FlatFilePos& pos);
    /** Appends the block's undo data with its checksum unless the entry has undo data already, and records the
     *  position in the entry. Caller holds cs_main. */
    bool WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block);

    /** Commits the file the tip's cursor points at (not finalising it). */
    bool FlushCursorFile(int32_t tip_height);
    /** Commits block file `file` (truncating it when finalising) and, unless it lags, its undo file. */
    bool FlushBlockAndUndoFiles(int32_t file, bool finalize, bool finalize_undo);

    AutoFile OpenBlockFile(const FlatFilePos& pos, bool read_only) const;
    /** OpenBlockFile for reading; when the file cannot be opened, `failure` gets how a read of a block there turns
     *  out: NOT_THE_BLOCK for a missing file or a null position, CANNOT_OPEN with the system's reason otherwise. */
    AutoFile OpenBlockFileForRead(const FlatFilePos& pos, ReadBackResult& failure) const
    {
        return OpenForRead(m_block_files, pos, failure);
    }
    AutoFile OpenUndoFile(const FlatFilePos& pos, bool read_only) const;
    fs::path BlockFilePath(const FlatFilePos& pos) const;

    BlockfileType FileTypeForHeight(int32_t height) const;
    /** Sum of block and undo bytes over all file records. */
    uint64_t TotalFileBytes() const;
    /** A copy of the file's record, or nothing beyond the records. */
    std::optional<CBlockFileInfo> FileInfoAt(int32_t file) const;
    /** The larger file number of the two cursors (an absent cursor counts 0). */
    int32_t HighestCursorFile() const;
    std::optional<BlockfileCursor> CursorOf(BlockfileType type) const;
    /** The blocks counted over all file records. */
    uint64_t RecordedBlockCount() const;

    /**
     * Points the write cursors of `types` (those that exist) at new files of their own, numbered above
     * `highest_present` and above every cursor (skipping numbers whose block file is present), without finalising
     * the files left: stored records past their recorded ends stay as they are. The new files' records are marked
     * for the next index write, so the next start begins there too.
     */
    void MoveCursorsPast(int32_t highest_present, std::span<const BlockfileType> types);
    /** Records that block file `file` was read up to `end`: its recorded size becomes at least `end`, so the next
     *  start's take-in begins there. */
    void NoteFileReadUpTo(int32_t file, uint64_t end);
    /** Where the next start's take-in reads again whatever the file records say; written with the next index
     *  write, in its batch. */
    TakeInResumePositions TakeInResume() const;
    void SetTakeInResume(TakeInResumePositions positions);

    // New blocks wait while the start takes in what its block files hold (see block_takein.h): from the chainstate
    // load until the block import has read them, so no block is written over a stored record.

    /** Holds every block write that goes through AwaitBlockWrites until ReleaseBlockWrites. */
    void HoldBlockWrites();
    /** Lets the held writes through, unless a shutdown was requested: an import that a stop cut short leaves
     *  records unread in the block files, and a block that waited must not be written over them. */
    void ReleaseBlockWrites();
    bool BlockWritesHeld() const { return m_block_writes_held.load(); }
    /** Waits until block writes are released; false when a shutdown is requested while they are held. The caller
     *  holds no lock that the take-in needs (cs_main, cs_LastBlockFile). */
    bool AwaitBlockWrites() const;

    // Reading blocks and undo data ------------------------------------------------------------------------------
    //
    // Which read to use. A reader of a block the index records reads it with ReadBlockAtIndex (the block decoded) or
    // ReadRawBlockAtIndex (its bytes as stored, for a reader that passes them on). Both are the one checked read:
    // the copy must read back under the entry's hash and match its header's commitments, and the ReadBackResult
    // says how it turned out. A request's answer comes from ReadBackResult::FailureText, a stop's text from
    // UnreadableBlockMessage. A copy that a read of this run found sound is remembered on its entry
    // (CBlockIndex::m_found_sound_size): later raw reads pass its bytes on without decoding them again.
    // ReadBlockSkippingCommitments and ReadRawBlockUnchecked skip checks, as their names say, for the probes and
    // measurements named at them; no reader of a block of the index uses them.

    /**
     * The read of a stored block, for every reader of a block the index records (connecting and disconnecting it,
     * the start's checks, the indexes, the chain clients, the RPC and REST answers, the peers): reads the record at
     * the entry's data position and checks it as a block from a peer is checked before it is stored: the entry's
     * hash (which stands for the header's proof of work, checked when the header was accepted and at each load), the
     * signet solution, then its transactions against its header's commitments (the merkle root and, from the segwit
     * height on, the witness commitment), which the hash does not cover. OK with the block. NOT_THE_BLOCK when no
     * record reads back under the entry's hash, CANNOT_OPEN when the block file is there but cannot be opened (both
     * logged with the position or the file). DAMAGED, with the damaged-block text and, in `state` when given, the
     * BLOCK_MUTATED reason, when one does but its transactions are not those its header commits to: the copy is not
     * the block and says nothing about it, and its block, height and file are logged once a run. A copy that passes
     * is found sound for the raw read. Takes cs_main briefly.
     */
    [[nodiscard]] ReadBackResult ReadBlockAtIndex(CBlock& block, const CBlockIndex& index, bool low_priority = false,
                                                  BlockValidationState* state = nullptr) const;
    /**
     * The same for a reader that passes the stored bytes on (a peer's block request, getblock's hex, REST's binary
     * and hex forms, the ZeroMQ raw block): `block` (a vector of bytes) gets the block's serialization as stored,
     * never more bytes than the block takes whatever the record's length says. A copy found sound in this run is
     * read without being decoded again; the first read of a copy decodes and checks it as ReadBlockAtIndex does. A
     * vector whose resize leaves new bytes as they are (DefaultInitAllocator) saves clearing megabytes that the read
     * overwrites at once. `copy`, when given, is the entry's stored copy as the caller took it under cs_main
     * (StoredCopyOf): the read then takes cs_main only to note the copy found sound, and only when the lock is free,
     * so that a peer's request does not wait behind validation. Otherwise takes cs_main briefly.
     */
    template <typename Bytes>
    [[nodiscard]] ReadBackResult ReadRawBlockAtIndex(Bytes& block, const CBlockIndex& index,
                                                     const std::optional<StoredCopy>& copy = std::nullopt,
                                                     bool low_priority = false) const
    {
        size_t block_size{0};
        ReadBackResult result{ReadCheckedCopy(index, copy, low_priority, ResizingStorage(block), /*decoded=*/nullptr,
                                              /*state=*/nullptr, block_size)};
        if (result.IsOk()) block.resize(block_size);
        return result;
    }
    /**
     * Reads the block at pos checking its record's magic and length, its proof of work (with no expected identity:
     * an expected one stands for it), signet solution and the expected identity, but not its transactions against
     * its header's commitments: for the probes of the start and the block import of whether a recorded block lies
     * where it was recorded, whose blocks are checked whole before they are used. `failure`, when given, gets why
     * a read failed: CANNOT_OPEN for a block file that is there and cannot be opened, NOT_THE_BLOCK otherwise.
     */
    bool ReadBlockSkippingCommitments(CBlock& block, const FlatFilePos& pos,
                                      const std::optional<uint256>& expected_hash = {},
                                      bool low_priority = false, ReadBackResult* failure = nullptr) const;
    /**
     * The bytes of the record at pos as stored, checking nothing but the record's magic and that the file holds
     * the length it gives: what the checked reads cost at least, for their measurements and tests.
     */
    template <typename Bytes>
    bool ReadRawBlockUnchecked(Bytes& block, const FlatFilePos& pos, bool low_priority = false) const
    {
        return ReadRecordInto(pos, low_priority, ResizingStorage(block)).IsOk();
    }
    /**
     * Why the node cannot go on when a block of its chain that it must read (to connect or disconnect it, to
     * replay or verify it, for an index) does not read back, or reads back damaged: its block file is damaged or
     * was changed, which a rebuild of the block index from the files mends, not a rebuild of the chain state. Names
     * the block, its height and its block file, and the rebuild; a node that pruned downloads the chain again. The
     * answer of every other reader to a damaged copy too. Takes cs_main briefly.
     */
    bilingual_str UnreadableBlockMessage(const CBlockIndex& index) const;
    /** The same for the failed read `read` of the block: for a block file that could not be opened (CANNOT_OPEN),
     *  "Cannot open <file>: <the system's reason>", which no rebuild mends and which names none. */
    bilingual_str UnreadableBlockMessage(const CBlockIndex& index, const ReadBackResult& read) const;
    /**
     * Why the start cannot go on when the undo data of a block of its chain do not read back: the undo file is
     * damaged. A rebuild of the chain state keeps the undo data it finds recorded, so only a rebuild of the block
     * index from the block files writes them anew; a node that pruned downloads the chain again. Names the block,
     * its height and its undo file. Takes cs_main briefly.
     */
    bilingual_str DamagedUndoMessage(const CBlockIndex& index) const;
    /** The same for the failed read `read` of the undo data: "Cannot open <file>: <the system's reason>" for an undo
     *  file that could not be opened (CANNOT_OPEN). */
    bilingual_str DamagedUndoMessage(const CBlockIndex& index, const ReadBackResult& read) const;
    /** Whether the block file holds the whole record whose data start at `pos` (its header, and the bytes its
     *  length gives when the header is this network's): false when the file is missing or ends before. */
    bool HoldsRecordBytes(const FlatFilePos& pos) const;
    /** Reads the entry's undo data and checks its checksum against the parent's hash; takes cs_main briefly. False
     *  when they do not read back; `failure`, when given, then says why: CANNOT_OPEN with the system's reason for an
     *  undo file that is there but cannot be opened, NOT_THE_BLOCK otherwise. */
    bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index, ReadBackResult* failure = nullptr) const;

    // Block index (all under cs_main) --------------------------------------------------------------------------

    CBlockIndex* LookupBlockIndex(const uint256& hash);
    const CBlockIndex* LookupBlockIndexConst(const uint256& hash) const;
    /** Null for the null hash; otherwise the entry, inserted with defaults when new. */
    CBlockIndex* GetOrCreateBlockIndex(const uint256& hash);
    /** Indexes a header (or returns its existing entry unchanged) and moves best_header when it gained work. */
    CBlockIndex* IndexNewHeader(const CBlockHeader& header, CBlockIndex*& best_header);
    /** The same for a header whose identity the caller has computed; `hash` must be GetBlockIdentity(header). */
    CBlockIndex* IndexNewHeader(const CBlockHeader& header, const uint256& hash, CBlockIndex*& best_header);
    /** The same for a header whose parent the caller has looked up: `prev` must be
     *  LookupBlockIndex(header.hashPrevBlock) and differ from the new entry; `next_scale`, when not null, is the
     *  NextWorkScale of `prev` as the caller computed it. */
    CBlockIndex* IndexNewHeader(const CBlockHeader& header, const uint256& hash, CBlockIndex* prev,
                                CBlockIndex*& best_header, const uint256* next_scale = nullptr);
    /** Removes entries that IndexNewHeader made, newest last in `entries`, when nothing has come to rely on them
     *  since (the caller held cs_main throughout, and no other entry names them but later ones of `entries`). Requires
     *  cs_main. */
    void ForgetNewEntries(std::span<CBlockIndex* const> entries);
    std::vector<CBlockIndex*> AllBlockIndexEntries();
    void AddUnlinkedBlock(CBlockIndex* block);

    // A batch of new headers whose entries are built and indexed by the threads that hashed them, several at once:
    // what IndexNewHeader does for each, split into the part that needs the entries before it in order (worked out
    // by the caller) and the part that touches the entry alone, and the index counted once they are done.

    /** The work scale of a new entry of `header` whose parent's next work scale is `next_scale`, as IndexNewHeader
     *  sets it. */
    uint256 NewEntryScale(const CBlockHeader& header, const uint256& next_scale) const;
    /** Node memory for built entries, one for each element of `out` (throws std::bad_alloc, leaving nothing
     *  allocated). Requires cs_main. */
    void AllocateBuiltNodes(std::span<void*> out) { m_block_index.AllocateNodes(out); }
    /** Gives back node memory from AllocateBuiltNodes with no entry built in it. Requires cs_main. */
    void FreeBuiltNode(void* node) noexcept;
    /**
     * Builds the entry of a new header in node memory from AllocateBuiltNodes, as IndexNewHeader would fill it, on
     * any thread (nothing but the node is written): `prev` its parent at height `height - 1`, `skip` its ancestor at
     * CBlockIndex::SkipHeight(height), `scale` from NewEntryScale, `chain_work` and `max_time` the parent's plus
     * this header's. The entry is marked dirty for CountBuiltEntries to list.
     */
    static void BuildNewEntry(void* node, const CBlockHeader& header, const uint256& hash, CBlockIndex* prev,
                              int height, CBlockIndex* skip, const arith_uint256& scale,
                              const arith_uint256& chain_work, uint32_t max_time);
    /** Indexes a finished built entry whose hash the index does not hold, from any thread while the batch's other
     *  builders do too (FindBuiltEntry beside it, nothing else touching the index: the batch holds cs_main
     *  throughout, and room was made for it); not counted or listed dirty until CountBuiltEntries. */
    void IndexBuiltEntryConcurrently(void* node, const uint256& hash) noexcept
    {
        m_block_index.InsertBuiltConcurrently(static_cast<BlockMap::value_type*>(node), hash);
    }
    /** LookupBlockIndexConst, safe beside IndexBuiltEntryConcurrently. */
    const CBlockIndex* FindBuiltEntry(const uint256& hash) const noexcept
    {
        const BlockMap::value_type* found{m_block_index.FindBuilt(hash)};
        return found ? &found->second : nullptr;
    }
    /** Counts and lists dirty the entries that IndexBuiltEntryConcurrently put in, once every builder is done and
     *  before the index is used otherwise. Requires cs_main. */
    void CountBuiltEntries(std::span<CBlockIndex* const> entries)
    {
        m_block_index.CountBuilt(entries.size());
        for (CBlockIndex* entry : entries) m_dirty_index_entries.AppendMarked(entry);
    }
    /** The entry held by node memory from AllocateBuiltNodes (its address; nothing is read). */
    static CBlockIndex* BuiltEntry(void* node) { return &static_cast<BlockMap::value_type*>(node)->second; }

    /** Walks down from upper while the predecessor has every bit of status_mask, stopping at lower. */
    const CBlockIndex* GetFirstBlock(const CBlockIndex& upper, uint32_t status_mask,
                                     const CBlockIndex* lower = nullptr) const;
    bool HasBlockDataFrom(const CBlockIndex& upper, const CBlockIndex& lower) const;
    bool IsBlockDataPruned(const CBlockIndex& block) const;
    /** The highest checkpoint found in the index, or null. */
    const CBlockIndex* LastKnownCheckpoint(const std::map<int32_t, uint256>& checkpoints) const;

    /** Loads and links the entries and the prune locks; false on failure or a shutdown request. */
    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash);
    /**
     * LoadBlockIndex, then the file records, the cursors and the flags. Every block file that holds indexed block
     * data is opened once: the load fails when one is missing, and when one is there and cannot be opened (its
     * owner or mode, a lack of descriptors), which `not_opened`, when given, then says (ReadBackResult::CannotOpen).
     */
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash, ReadBackResult* not_opened = nullptr);
    /**
     * Writes the dirty file records, the entries and the persistent prune locks in one synced batch, after
     * committing the block and undo files the dirty entries point into, so the index never names data that a crash
     * could still lose. A file that cannot be committed is reported here (a flush error); a refusal of the database
     * is left to the caller. On failure everything stays dirty for the next attempt.
     */
    BlockIndexWriteResult FlushBlockIndex();
    /**
     * Commits the block and undo files the cursors write to, holding no lock while the disk works: run before
     * FlushBlockIndex by a caller that may wait, it leaves that write (under cs_main) little to commit. Failures are
     * left to FlushBlockIndex to report. Caller holds neither cs_main nor cs_LastBlockFile.
     */
    void CommitCursorFilesAhead() const;

    // Pruning (all under cs_main) -------------------------------------------------------------------------------

    bool IsPruneMode() const { return m_prune_enabled; }
    uint64_t GetPruneTarget() const { return m_opts.prune_target; }
    /** The byte target of one chainstate. */
    uint64_t ChainstatePruneTarget(const PruneChainView& chain) const;
    /** Selects files to keep usage under the target and forgets them in the index. */
    void FindFilesToPrune(std::set<int32_t>& files, int32_t last_prune, const PruneChainView& chain);
    /** Selects every prunable file up to the height (prune mode and a height above 0 asserted). */
    void FindFilesToPruneManual(std::set<int32_t>& files, int32_t manual_prune_height, const PruneChainView& chain);
    bool DoPruneLocksForbidPruning(const CBlockFileInfo& info) const;
    /** Forgets the file's blocks in the index and empties its record. */
    void PruneBlockFile(int32_t file);
    /** Deletes the blk and rev files of these numbers. */
    void UnlinkPrunedFiles(const std::set<int32_t>& files) const;
    /** Deletes files that earlier pruning emptied (after a crash between the index write and the deletion). */
    void UnlinkEmptiedFiles();
    bool UpdatePruneLock(const std::string& name, const PruneLockInfo& info, bool store_now);
    bool DeletePruneLock(const std::string& name);
    bool FindPruneLock(const std::string& name) const;
    /** Deletes every rev file and every blk file after a gap in the numbering, before a reindex in prune mode.
     *  Throws DirectoryWriteError ("Cannot write in <blocks dir>: <the system's reason>") for a removal the system
     *  refused, after logging the file; fs::filesystem_error for a blocks directory that cannot be listed. */
    void CleanupBlockRevFiles() const;

    const Options& GetOptions() const { return m_opts; }
    const Obfuscation& BlocksDirKey() const { return m_blocksdir_key.key; }
    /**
     * Writes the key file of a blocks directory that had none, once: start-up calls it when the block index has
     * been loaded and checked, and every write to the block or undo files before its first byte, so that no
     * refused start leaves a key behind and no block is stored under a key that is not on disk. False after a
     * log line when the file cannot be written. Takes cs_LastBlockFile.
     */
    bool StoreKeyFileIfNew();

    mutable std::recursive_mutex cs_LastBlockFile;

private:
    using ByteStorage = std::function<std::span<std::byte>(size_t size)>;
    /** Storage for the reads that resizes `bytes` (a vector of bytes) to the size asked and answers its bytes. */
    template <typename Bytes>
    static ByteStorage ResizingStorage(Bytes& bytes)
    {
        return [&bytes](size_t size) {
            bytes.resize(size);
            return std::as_writable_bytes(std::span{bytes});
        };
    }
    /** The file of `files` at pos opened for reading (OpenBlockFileForRead). */
    AutoFile OpenForRead(const FlatFileSeq& files, const FlatFilePos& pos, ReadBackResult& failure) const;
    /** The file of `files` at pos opened for writing; when it cannot be opened, `failure` gets CANNOT_OPEN. */
    AutoFile OpenForWrite(const FlatFileSeq& files, const FlatFilePos& pos, FlatFileResult& failure) const;
    /** Reports a failed flush or truncation as a flush error: "Cannot open <file>: <the system's reason>" when the
     *  file could not be opened, `own_text` otherwise. The text reported. */
    bilingual_str ReportFlushFailure(const FlatFileResult& result, const bilingual_str& own_text) const;
    /** Reads the bytes of the record whose data start at pos, checking its magic and that the file holds the length
     *  it gives, into `storage(size)` (which must answer `size` bytes): the whole record, or its first `limit` bytes
     *  when it is longer. NOT_THE_BLOCK or CANNOT_OPEN after a log line. */
    ReadBackResult ReadRecordInto(const FlatFilePos& pos, bool low_priority, const ByteStorage& storage,
                                  uint64_t limit = std::numeric_limits<uint64_t>::max()) const;
    /** Decodes the block that starts `bytes` read from pos and checks what ReadBlockSkippingCommitments checks; the
     *  bytes it takes, or nothing after a log line. */
    std::optional<size_t> DecodeStoredBlock(std::span<const std::byte> bytes, const FlatFilePos& pos,
                                            const std::optional<uint256>& expected_hash, CBlock& block) const;
    /** Checks a block read back for the entry from `pos` against its header's commitments: logs a damaged copy once
     *  a run, notes a sound one of `size` bytes on the entry while the entry's data still lie there, unless the copy
     *  as read before the read (`found_sound_size`) says so already. Takes cs_main for a damaged copy; for the note
     *  only when it is free (a copy left unnoted is checked again at its next read). */
    ReadBackResult CheckReadBack(const CBlock& block, const CBlockIndex& index, const FlatFilePos& pos, size_t size,
                                 uint32_t found_sound_size, BlockValidationState* state) const;
    /** The one checked read behind ReadBlockAtIndex and ReadRawBlockAtIndex: the record of the entry's stored copy
     *  (`copy`, or the entry's as it is now) into `storage`, decoded into `decoded` and checked. With no `decoded` a
     *  copy found sound of the size read is not decoded again. `block_size` gets the bytes the block takes. */
    ReadBackResult ReadCheckedCopy(const CBlockIndex& index, const std::optional<StoredCopy>& copy, bool low_priority,
                                   const ByteStorage& storage, CBlock* decoded, BlockValidationState* state,
                                   size_t& block_size) const;

    FlatFilePos FindNextBlockPos(uint64_t add_size, int32_t height, uint64_t time);
    /** The lowest file number above `after` whose block file is not present: a cursor never moves onto a file it
     *  did not write, whose records the index may not know. */
    int32_t NextFreeBlockFile(int32_t after) const;
    /** Fills a just-inserted entry of the map: parent, height, skip, work scale, chain work, validity; moves
     *  best_header and marks the entry dirty. */
    CBlockIndex* LinkNewEntry(BlockMap::value_type& slot, const CBlockHeader& header, CBlockIndex* prev,
                              CBlockIndex*& best_header, const uint256* next_scale = nullptr);
    bool FindUndoPos(BlockValidationState& state, int32_t file, FlatFilePos& pos, uint64_t add_size);
    /** Commits undo file `file` up to its recorded end, truncating it there first when finalising; a failure is
     *  reported as a flush error (ReportFlushFailure), whose text `reported` gets when given. */
    bool FlushUndoData(int32_t file, bool finalize, bilingual_str* reported = nullptr);
    /**
     * Cuts the allocated tail off a file that no more data goes to (its undo file too when `undo`), leaving its
     * commit to disk to FlushBlockIndex, which commits every file an index entry it writes points into: a sync of a
     * whole file here would hold up the thread that stores blocks without making any index entry safer. A failure
     * is reported as a flush error. Caller holds cs_LastBlockFile.
     */
    bool TruncateLeftFile(int32_t file, bool blocks, bool undo);

    std::vector<CBlockFileInfo> m_blockfile_info;                // guarded by cs_LastBlockFile
    std::array<std::optional<BlockfileCursor>, 2> m_blockfile_cursors{BlockfileCursor{}, std::nullopt}; // idem
    const bool m_prune_enabled;
    const BlocksdirKey m_blocksdir_key;
    bool m_key_file_stored; // cs_LastBlockFile

public:
    bool m_prune_check_due{false};                               // a pruning pass is due; cs_LastBlockFile
    DirtyBlockIndexEntries m_dirty_index_entries;                // cs_main
    std::set<int32_t> m_dirty_file_infos;                        // cs_LastBlockFile
    bool m_takein_resume_dirty{false};                           // the resume positions changed; cs_LastBlockFile
    PruneLockMap m_prune_locks;                                  // cs_main

private:
    const Options m_opts;
    const FlatFileSeq m_block_files;
    const FlatFileSeq m_undo_files;
    const util::SignalInterrupt& m_interrupt;
    TakeInResumePositions m_takein_resume; // cs_LastBlockFile
    std::atomic<bool> m_block_writes_held{false};
    mutable std::mutex m_block_writes_mutex;
    mutable std::condition_variable m_block_writes_cv;

public:
    //! What the start must take in before it writes a block, when the block files hold anything the index does not
    //! record; set by the chainstate load, consumed by the block import. cs_main.
    std::optional<TakeInPlan> m_takein_plan;
    //! A block import runs: from the moment the start schedules its own (before the thread that runs it starts, and
    //! so before the network does) to the import's end. Raised any later, a peer's blocks asked for meanwhile are
    //! dropped on arrival while they still count as asked for, and nothing asks for them again for minutes.
    std::atomic<bool> m_importing{false};
    //! Set once the start-up's block import has activated the best chain of every chainstate (the blocks the last
    //! flush had not covered are connected again by then).
    std::atomic<bool> m_start_activation_done{false};
    std::atomic<bool> m_blockfiles_indexed{true};
    //! Blocks are taken from files (an import, a reindex): no peer's headers or blocks are taken meanwhile, and
    //! nothing is relayed.
    bool LoadingBlocks() const { return m_importing || !m_blockfiles_indexed; }
    BlockMap m_block_index;                                      // cs_main
    std::optional<int32_t> m_snapshot_height;                    // cs_main
    std::multimap<CBlockIndex*, CBlockIndex*> m_unlinked_blocks; // cs_main
    std::unique_ptr<kernel::BlockTreeDB> m_index_db;
    bool m_have_pruned{false};                                   // cs_main
};

/** A start refused over the blocks directory's key: its key file is short or cannot be read, or no block file reads
 *  under it. The message is the user's, with the file and the way out. */
class BlocksdirKeyRefusal : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/**
 * Reads the blocks directory's obfuscation key ("xor.dat", 8 bytes, stored plain) from the options' `blocks_dir`,
 * or chooses the key of a directory without one: a new directory (only dot-files in it) with `blocks_xor` gets a
 * random key; otherwise the key is zero. A chosen key is not written here: a start that is refused must not leave
 * a key in a directory it was wrongly pointed at (StoreBlocksdirXorKey writes it). Throws BlocksdirKeyRefusal when
 * the key file holds fewer than 8 bytes or cannot be read (the file is left as it is), std::runtime_error when a
 * stored non-zero key would have to be disabled and when block or undo files exist but the key file does not (a
 * new key could not read them back); the file system's exceptions pass through.
 */
BlocksdirKey InitBlocksdirXorKey(const BlockManager::Options& opts);

/** Whether a file name is that of a block or undo file: "blk?????.dat" or "rev?????.dat", five characters between
 *  prefix and extension. */
bool IsBlockOrUndoFileName(const std::string& name);

/** Writes the key file of a blocks directory that has none; throws std::runtime_error (or the stream layer's
 *  exception) when it exists already or cannot be written. */
void StoreBlocksdirXorKey(const fs::path& blocks_dir, const Obfuscation& key);

/** Bytes at the start of each block file in which BlockFilesReadUnderKey looks for a record. */
inline constexpr size_t BLOCK_KEY_PROBE_BYTES{size_t{1} << 20};

/**
 * Whether the block files of the directory read under the key: true when the start of some block file holds a
 * record (the network's message start and a plausible length) once the key is applied, or when none holds a record
 * header under any key (zeros only, too short for a block, or every record lost but a fragment: damaged files, which
 * the block checks name, not a wrong key). A reindex over files written under another key would find no block and
 * write a new genesis block over the first one.
 */
bool BlockFilesReadUnderKey(const fs::path& blocks_dir, const Obfuscation& key, const MessageStartChars& magic);

/**
 * Whether `wire`, bytes that `block` was read from with witness data, are exactly the block's serialisation. Reading
 * refuses the only longer forms a transaction could take (counts in more bytes than they need, a witness flag with
 * no witness data), and the header's fields keep every bit of its wire form, so the bytes are the serialisation
 * when they are as long as it and start with the same header. `block_size` is the block's serialised size.
 */
bool IsBlockSerialization(const CBlock& block, std::span<const std::byte> wire, uint64_t block_size);

} // namespace node

/**
 * The height of the highest block of the chain (above genesis) that lacks block or undo data, or nothing when
 * blocks 1 to the tip all have both (or the chain holds no block above genesis). Caller holds cs_main.
 */
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CHeightChain& chain);

#endif // ORRINDEL_NODE_BLOCKSTORAGE_H
