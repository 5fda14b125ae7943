// The block import that runs once at start-up on the "initload" thread: a reindex from the node's own block files,
// the "-loadblock" files, then the first activation of the best chain.

#ifndef ORRINDEL_NODE_BLOCKIMPORT_H
#define ORRINDEL_NODE_BLOCKIMPORT_H

#include <util/fs.h>

#include <cstdint>
#include <vector>

class ChainstateManager;

namespace node {

/** Where a reindex waits for a test ("-test=pause_reindex_last_file"). */
enum class ReindexPause : uint8_t {
    NONE,
    //! Before it opens the highest-numbered block file present when it began, until a shutdown is asked for: a test
    //! stops or kills it there, with every file before that one read.
    BEFORE_LAST_FILE,
};

/**
 * Rebuilds the block index from the block files when a reindex is pending, takes in the blocks stored past what the
 * block index records, imports the blocks of each file in `import_paths` (in order; a file that cannot be opened is
 * skipped with a warning), then activates the best chain of every chainstate. A shutdown request ends it after the
 * current file. A block file of the node's own that is there and cannot be opened ends it with a fatal error that
 * names the file and the system's reason, the reindex's marker and the take-in's resume positions kept and the block
 * writes held. Two imports may not overlap (assertion). Called without cs_main; a failed activation is reported as a
 * fatal error.
 */
void ImportBlocks(ChainstateManager& chainman, const std::vector<fs::path>& import_paths,
                  ReindexPause pause = ReindexPause::NONE);

} // namespace node

/** The node stops once the blocks given at start-up are imported ("-stopafterblockimport"). */
inline constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT{false};

#endif // ORRINDEL_NODE_BLOCKIMPORT_H
