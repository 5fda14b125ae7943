// The mark of a rebuild (-reindex, -reindex-chainstate) whose wipes are not all done yet.

#ifndef ORRINDEL_NODE_REBUILD_MARK_H
#define ORRINDEL_NODE_REBUILD_MARK_H

#include <util/fs.h>

#include <optional>
#include <set>
#include <system_error>
#include <string>
#include <string_view>

namespace node {

/** The mark's file in the network's data directory. */
inline constexpr std::string_view REBUILD_MARK_FILENAME{"rebuild_in_progress"};

/**
 * What a rebuild wipes before it reads its first block. A rebuild writes its mark before its first wipe and removes
 * it once every wipe is done, so that a start after a kill in between finds it and does every wipe again: a kill
 * inside a wipe leaves a database that does not open, and one between two wipes a block index and a chain state
 * that do not agree. A plain value.
 */
struct RebuildMark {
    enum class Kind { REINDEX_CHAINSTATE, REINDEX };
    Kind kind{Kind::REINDEX_CHAINSTATE};
    bool block_index{false};         // the block index, with its reindexing marker written after the wipe
    bool snapshot_chainstate{false}; // a snapshot's chain state, when there is one
    bool chain_state{false};
    std::set<std::string> indexes;   // the optional indexes, by the names the mark gives them
    bool pruned_files{false};        // the block and undo files that a pruned reindex cannot use

    /** The mark of the given rebuild; the indexes are added by the caller. */
    static RebuildMark Of(Kind kind, bool prune);

    /** Takes in every wipe of the other mark, and the wider rebuild of the two. */
    void Merge(const RebuildMark& other);

    /** One line per item; Parse reads it back. */
    std::string Serialize() const;
    /** Nothing for a text that is not a mark's. */
    static std::optional<RebuildMark> Parse(std::string_view text);

    bool operator==(const RebuildMark&) const = default;
};

/** "-reindex" or "-reindex-chainstate". */
std::string RebuildOption(RebuildMark::Kind kind);

/**
 * The mark in the directory, nothing when there is none. Throws std::runtime_error "<file> is not the mark of a
 * rebuild" when the file holds no whole mark or a directory takes its place, and "Cannot read <file>: <the system's
 * reason>" when it cannot be read.
 */
std::optional<RebuildMark> ReadRebuildMark(const fs::path& datadir);

/** A mark that could not be written: what() is "Cannot write <file>: <the system's reason>", code() the system's
 *  error number of the step that failed. */
class RebuildMarkWriteError : public std::system_error
{
public:
    RebuildMarkWriteError(const fs::path& file, int error);
};

/**
 * Writes the mark through a temporary file renamed over it, with the file and the directory synced: a kill leaves
 * the old mark or the new one. Throws RebuildMarkWriteError on failure, the temporary file removed.
 */
void WriteRebuildMark(const fs::path& datadir, const RebuildMark& mark);

/** Removes the mark and syncs the directory. Throws std::runtime_error on failure. */
void RemoveRebuildMark(const fs::path& datadir);

} // namespace node

#endif // ORRINDEL_NODE_REBUILD_MARK_H
