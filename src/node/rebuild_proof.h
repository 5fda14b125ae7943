// What a rebuild (-reindex, -reindex-chainstate, the one "-reindex=auto" runs, and a start that resumes a rebuild's
// mark) touches, told once: the databases it wipes and those it writes on, the blocks directory whose block and undo
// files it writes (and, pruned, removes), and the directories of an index's flat files that it writes anew. The wipes
// ask this description whether they run, and the proof that runs before the rebuild's mark proves each step it
// names: a step cannot be added to the one without the other.

#ifndef ORRINDEL_NODE_REBUILD_PROOF_H
#define ORRINDEL_NODE_REBUILD_PROOF_H

#include <util/fs.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace node {

/** What a rebuild touches. A plain value; empty (touching nothing, wiping nothing) for a start that rebuilds
 *  nothing. */
struct RebuildScope {
    //! The databases the rebuild wipes: their files and their directory go, and each is made anew.
    std::vector<fs::path> wiped_databases;
    //! The databases it opens and writes on as they are.
    std::vector<fs::path> kept_databases;
    //! The blocks directory, whose block and undo files the rebuild writes on (and, pruned, removes); empty when
    //! the start rebuilds nothing.
    fs::path blocks_dir;
    //! Directories whose existing files an index writes on ("<prefix>?????.dat"), with the prefix of its files.
    struct FlatFiles {
        fs::path dir;
        std::string prefix;
    };
    std::vector<FlatFiles> flat_files;

    /** Whether the rebuild wipes the database at `database`: every wipe of a rebuild asks this, so that none runs
     *  that the proof did not cover. */
    bool Wipes(const fs::path& database) const;
    /** Whether the start rebuilds anything. */
    bool Rebuilds() const { return !blocks_dir.empty(); }
};

/** How the proof opens and locks; tests pass ones that fail as the system can. */
struct RebuildProofAccess {
    //! Opens a block or undo file (the block manager's own opener).
    fsbridge::FopenFn open_block_file{fsbridge::fopen};
    //! Takes and lets go the lock of the database in a directory that is there: nothing when it could, else
    //! "Cannot open <its lock file>: <the system's reason>".
    std::function<std::optional<std::string>(const fs::path& database)> lock_database;
    //! Whether the node may create and remove files in the directory: nothing when it may, else the system's error
    //! number.
    std::function<std::optional<int>(const fs::path& dir)> write_in_refusal;
};

/** The proof's own access: the block manager's opener `open_block_file`, the database's own lock (CheckWipeable),
 *  and faccessat(W_OK | X_OK) with the effective identity. */
RebuildProofAccess SystemRebuildProofAccess(fsbridge::FopenFn open_block_file);

/**
 * Proves, before the rebuild writes its mark or wipes or removes anything, that it may do each step `scope` names,
 * writing nothing: the node may create and remove files in the blocks directory, in each database's directory and,
 * for a database that is wiped, in the directory that holds it; every file of each database opens for reading, and
 * its lock is taken and let go; every block and undo file, and every file of each flat-file directory, opens for
 * reading and writing without being created or cut ("rb+"). A directory or file that is not there passes: the
 * rebuild creates it, and its directory's check covers that. The first refusal, by a fixed order (the blocks
 * directory, the databases, the flat files, the block and undo files, each set by name): "Cannot open <path>: <the
 * system's reason>" ("Cannot write in <dir>: <the system's reason>" for a directory's rights); nothing when every step may run.
 */
std::optional<std::string> RebuildProofFailure(const RebuildScope& scope, const RebuildProofAccess& access);

} // namespace node

#endif // ORRINDEL_NODE_REBUILD_PROOF_H
