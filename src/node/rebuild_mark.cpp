/*
 * Converts a RebuildMark to and from a short text and keeps that text in one file of the data
 * directory. Writing goes through Serialize into a side file that then takes the mark's place;
 * reading collects the whole file and hands it to Parse. A missing file means that no rebuild is
 * pending, while one that is there but unreadable or not understood throws, so that a caller
 * cannot mistake it for a missing one. The functions share no state but the file.
 */
#include <node/rebuild_mark.h>

#include <streams.h>
#include <util/fs_helpers.h>
#include <util/side_file.h>
#include <util/string.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace node {

namespace {

// These texts are the file format: Serialize writes them and Parse compares against them, so
// changing one makes marks already on disk unreadable. Whole lines are compared, which keeps the
// first kind apart from the second although it is a prefix of it.
constexpr std::string_view KIND_REINDEX{"rebuild reindex"};
constexpr std::string_view KIND_REINDEX_CHAINSTATE{"rebuild reindex-chainstate"};
constexpr std::string_view WIPE_BLOCK_INDEX{"wipe block index"};
constexpr std::string_view WIPE_SNAPSHOT{"wipe snapshot chainstate"};
constexpr std::string_view WIPE_CHAIN_STATE{"wipe chain state"};
constexpr std::string_view WIPE_INDEX{"wipe index "};
constexpr std::string_view REMOVE_PRUNED_FILES{"remove files unusable when pruned"};

fs::path MarkPath(const fs::path& datadir, std::string_view suffix = {})
{
    return datadir / fs::u8path(std::string{REBUILD_MARK_FILENAME} + std::string{suffix});
}

} // namespace

// A full reindex sets each flag, with pruned_files depending on prune. A chain state reindex
// leaves block_index and pruned_files false, even when prune is true.
RebuildMark RebuildMark::Of(Kind kind, bool prune)
{
    RebuildMark mark;
    mark.kind = kind;
    mark.block_index = kind == Kind::REINDEX;
    mark.snapshot_chainstate = true;
    mark.chain_state = true;
    mark.pruned_files = kind == Kind::REINDEX && prune;
    return mark;
}

void RebuildMark::Merge(const RebuildMark& other)
{
    // The kind is only ever raised, and the flags and indexes are united, so merging never drops a
    // wipe: a chain state mark that takes in a full reindex becomes a full reindex.
    if (other.kind == Kind::REINDEX) kind = Kind::REINDEX;
    block_index |= other.block_index;
    snapshot_chainstate |= other.snapshot_chainstate;
    chain_state |= other.chain_state;
    indexes.insert(other.indexes.begin(), other.indexes.end());
    pruned_files |= other.pruned_files;
}

// The kind comes first because Parse expects it there. The indexes come from an ordered set, so
// equal marks give equal text. An index name must be non-empty and hold no newline, or Parse
// cannot give it back.
std::string RebuildMark::Serialize() const
{
    std::string text{kind == Kind::REINDEX ? KIND_REINDEX : KIND_REINDEX_CHAINSTATE};
    text += '\n';
    const auto line{[&text](bool present, std::string_view item) {
        if (!present) return;
        text += item;
        text += '\n';
    }};
    line(block_index, WIPE_BLOCK_INDEX);
    line(snapshot_chainstate, WIPE_SNAPSHOT);
    line(chain_state, WIPE_CHAIN_STATE);
    for (const std::string& index : indexes) line(true, std::string{WIPE_INDEX} + index);
    line(pruned_files, REMOVE_PRUNED_FILES);
    return text;
}

std::optional<RebuildMark> RebuildMark::Parse(std::string_view text)
{
    // Every line ends in a newline: a mark cut short never reads as a smaller rebuild.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    // Without this the split would yield an empty last line, which the loop below refuses.
    text.remove_suffix(1);
    const std::vector<std::string> lines{util::SplitString(text, "\n")};
    RebuildMark mark;
    if (lines[0] == KIND_REINDEX) {
        mark.kind = Kind::REINDEX;
    } else if (lines[0] == KIND_REINDEX_CHAINSTATE) {
        mark.kind = Kind::REINDEX_CHAINSTATE;
    } else {
        return std::nullopt;
    }
    for (size_t i{1}; i < lines.size(); ++i) {
        const std::string_view line{lines[i]};
        if (line == WIPE_BLOCK_INDEX) {
            mark.block_index = true;
        } else if (line == WIPE_SNAPSHOT) {
            mark.snapshot_chainstate = true;
        } else if (line == WIPE_CHAIN_STATE) {
            mark.chain_state = true;
        } else if (line == REMOVE_PRUNED_FILES) {
            mark.pruned_files = true;
        } else if (line.starts_with(WIPE_INDEX) && line.size() > WIPE_INDEX.size()) {
            mark.indexes.emplace(line.substr(WIPE_INDEX.size()));
        } else {
            // One unknown or blank line refuses the whole mark: skipping it could leave out a wipe
            // that the rebuild still needs. Repeated lines and a different order are accepted.
            return std::nullopt;
        }
    }
    return mark;
}

std::string RebuildOption(RebuildMark::Kind kind)
{
    return kind == RebuildMark::Kind::REINDEX ? "-reindex" : "-reindex-chainstate";
}

std::optional<RebuildMark> ReadRebuildMark(const fs::path& datadir)
{
    const fs::path path{MarkPath(datadir)};
    std::error_code ec;
    // The link itself is examined, not its target: a dangling symbolic link counts as a mark that
    // is there and then fails at the open, instead of passing for no mark.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw std::runtime_error("Cannot read " + fs::PathToString(path) + ": " + ec.message());
        }
        return std::nullopt;
    }
    const std::runtime_error not_a_mark{fs::PathToString(path) + " is not the mark of a rebuild"};
    // A directory opens for reading here and fails only at the first read: it is something else in the mark's
    // place, not a mark the system cannot read.
    if (fs::is_directory(fs::status(path, ec))) throw not_a_mark;
    const auto read_failure{[&path](int error) {
        return std::runtime_error("Cannot read " + fs::PathToString(path) + ": " + std::strerror(error));
    }};
    // Cleared so that an older error is not reported as this one's reason; EIO stands in when the
    // call sets none.
    errno = 0;
    FILE* file{fsbridge::fopen(path, "rb")};
    if (!file) throw read_failure(errno != 0 ? errno : EIO);
    std::string text;
    char buf[4096];
    size_t got;
    errno = 0;
    while ((got = std::fread(buf, 1, sizeof(buf), file)) > 0) text.append(buf, got);
    // Taken before fclose, which may change errno and ends the use of the stream. The check after
    // it keeps a partly read text from reaching Parse.
    const int read_error{std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0};
    std::fclose(file);
    if (read_error != 0) throw read_failure(read_error);
    std::optional<RebuildMark> mark{RebuildMark::Parse(text)};
    if (!mark) throw not_a_mark;
    return mark;
}

RebuildMarkWriteError::RebuildMarkWriteError(const fs::path& file, int error)
    : std::system_error{error, std::generic_category(), "Cannot write " + fs::PathToString(file)}
{
}

void WriteRebuildMark(const fs::path& datadir, const RebuildMark& mark)
{
    const fs::path path{MarkPath(datadir)};
    const fs::path side{SideFilePath(path)};
    const std::string text{mark.Serialize()};
    std::FILE* const raw{fsbridge::fopen(side, "wb")};
    // Names the side file, since that is what could not be opened; the mark itself has not been
    // touched.
    if (!raw) throw RebuildMarkWriteError{side, errno};
    AutoFile file{raw};
    SideFileCleanup cleanup{{path}};
    // The system's reason of the step that failed: a full disk may show only at the sync or the close.
    errno = 0;
    // The steps run in this order and stop at the first failure, so the side file takes the mark's
    // place only once it is completely written and finished.
    if (std::fwrite(text.data(), 1, text.size(), raw) != text.size() || FinishSideFile(file) != SideFileStep::None ||
        PlaceSideFile(path) != SideFileStep::None) {
        throw RebuildMarkWriteError{path, errno != 0 ? errno : EIO};
    }
    // Reached only once the new mark is in place; on the throw above, the cleanup still removes
    // the side file.
    cleanup.Keep();
}

void RemoveRebuildMark(const fs::path& datadir)
{
    const fs::path path{MarkPath(datadir)};
    std::error_code ec;
    // A mark that is already gone is no error here: fs::remove then returns false and leaves ec
    // clear.
    fs::remove(path, ec);
    if (ec) throw std::runtime_error("Cannot remove " + fs::PathToString(path) + ": " + ec.message());
    // Comes after the removal so that the removal itself reaches the disk; otherwise a power loss
    // could bring the mark back, and the next start would find a rebuild that had already finished
    // its wipes.
    CommitDirectory(datadir);
}

} // namespace node
