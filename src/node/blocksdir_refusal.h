#ifndef ORRINDEL_NODE_BLOCKSDIR_REFUSAL_H
#define ORRINDEL_NODE_BLOCKSDIR_REFUSAL_H

#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The start-up checks that keep a rebuild from destroying a chain whose block files are not where the node looks
// (a wrong -blocksdir) or do not read under the blocks directory's key. Defined with the block manager, whose
// constructor runs the key check; start-up runs the directory check before it builds the chainstate manager, and
// refuses the start, before anything is changed, with the message BlocksdirRefusal gives.

class CBlockIndex;

namespace node {

class BlockManager;

/** What a stored block index records of its block files, read without changing it. */
struct RecordedBlockFiles {
    enum class Index {
        NONE,       //!< no block index in the data directory
        UNREADABLE, //!< a block index that does not open, or one not read since a resumed wipe removes it
        READ,
    };
    Index index{Index::NONE};
    std::vector<int32_t> files; //!< the block files it records blocks in, by number, ascending
    bool above_genesis{false};  //!< some of them hold a block above the genesis block
    //! UNREADABLE only: why the index did not open (its directory's listing, as a FileOpenError, or the database's
    //! own failure), for the start to tell a file it cannot open or a full disk from damage; null when not opened.
    std::exception_ptr open_error;
};

/** Reads the file records of the block index at `params.path`, never wiping or creating it: NONE when that
 *  directory holds nothing (or the index is in memory), UNREADABLE when it does not open or cannot be listed. */
RecordedBlockFiles ReadRecordedBlockFiles(const DBParams& params);

/** What the checks before the block manager opens its index look at of it: what ReadRecordedBlockFiles reads, or,
 *  when the index's wipe resumes one that a kill may have cut short (`wipe_resumed`), UNREADABLE without opening
 *  it: the reindex reads whatever block files the directory holds. */
RecordedBlockFiles RecordedBlockFilesBeforeOpen(const DBParams& params, bool wipe_resumed);

/**
 * Why the blocks directory must not be used with the data directory's block index, or nothing. A rebuild over a
 * directory that holds none of the chain's block files (a wrong -blocksdir) would wipe the block index and chain
 * state, and new blocks would then be written over the stored ones once the right directory is back. Refused: an
 * index that records blocks above the genesis block, none of whose block files the directory holds; an index that
 * does not read, or none beside a chain state (`chainstate_dir`), over a directory holding no block file at all.
 * Block files or bytes beyond what the index records are no reason. Only a directory the operator named
 * (`blocks_dir_given`) is asked to be checked: the data directory's own lost its files.
 */
std::optional<std::string> BlocksdirRefusal(const RecordedBlockFiles& recorded, bool blocks_dir_given,
                                            const fs::path& blocks_dir, const fs::path& index_dir,
                                            const fs::path& chainstate_dir);

/** Blocks the chain check reads back, spread over the recorded chain, beside its tip. */
inline constexpr int RECORDED_BLOCKS_SPREAD{8};

/** What the block files hold of a chain the loaded block index records. */
struct RecordedChainHeld {
    const CBlockIndex* tip{nullptr}; //!< the chain's last block; null when the index records none
    //! Every block file holding a block of the chain is present with at least the bytes recorded for it, and every
    //! block of the chain has its data recorded (none pruned).
    bool files_whole{false};
    int looked_at{0}; //!< blocks above the genesis block, in files present, read back
    int read_back{0}; //!< of those, the ones that read back with their recorded hash
    //! How a block file of the chain lacks the blocks recorded in it.
    enum class Lack {
        MISSING, //!< not there
        SHORT,   //!< shorter than recorded, or ending inside a looked-at block's record
        DAMAGED, //!< holding a looked-at block's record bytes, which do not read back as that block
    };
    //! The chain's block files that lack recorded blocks, by number, each once.
    std::vector<std::pair<int32_t, Lack>> files_lacking;
    //! The read of the first block file of the chain that is there and could not be opened (a CANNOT_OPEN
    //! ReadBackResult); its blocks count neither as looked at nor as lacking.
    std::optional<ReadBackResult> not_opened;

    /** What a chain state rebuild (-reindex-chainstate) reads is there, and every file of it opened. */
    bool Whole() const { return files_whole && !not_opened && read_back == looked_at; }
    /** The index records blocks above the genesis block and none looked at is in the files: a rebuild of the block
     *  index from these files would replace the recorded chain with whatever they hold. Never while a file could
     *  not be opened: what it holds is not known. */
    bool NoneReadBack() const;
};

/** Whether the block manager's load read the whole stored block index (its entries and file records), whatever
 *  failed after; false during a reindex. */
bool BlockIndexRead(const BlockManager& blockman);

/** The block of most work whose data, and its ancestors' (unless pruned), the index records, not known invalid; or
 *  null: the chain a rebuild of the chain state connects. Takes cs_main. */
const CBlockIndex* BestBlockWithData(const BlockManager& blockman);

/**
 * Looks at the chain ending at `tip` (an entry of `blockman`'s index, or null): the file records and the presence
 * and sizes of its block files, and whether the tip and up to RECORDED_BLOCKS_SPREAD blocks spread below it (of
 * those above the genesis block whose files are present) read back with their recorded hashes. Takes cs_main for
 * the walk, not for the reads.
 */
RecordedChainHeld CheckRecordedChain(const BlockManager& blockman, const CBlockIndex* tip);

/**
 * The refusal of a start whose blocks directory does not hold the blocks its block index records (`held`). For the
 * data directory's own blocks directory (`blocks_dir_given` false) it names the files that lack them (missing, short
 * or damaged), the first and how many more: no other directory was ever used. For a directory the operator named
 * it asks to check -blocksdir.
 */
std::string RecordedBlocksRefusal(const RecordedChainHeld& held, bool blocks_dir_given, const fs::path& blocks_dir,
                                  const fs::path& index_dir, const fs::path& chainstate_dir);

/**
 * Whether the block files numbered `files` (those missing are passed over) read under the key: true when the start
 * of one of them holds a record (the network's message start and a plausible length) once the key is applied, or
 * when none holds a record header under any key (zeros only, too short for a block, or a fragment of one). Stops at
 * the first file that reads.
 */
bool BlockFilesReadUnderKey(const fs::path& blocks_dir, std::span<const int32_t> files, const Obfuscation& key,
                            const MessageStartChars& magic);

} // namespace node

#endif // ORRINDEL_NODE_BLOCKSDIR_REFUSAL_H
