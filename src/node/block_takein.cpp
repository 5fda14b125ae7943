#include <node/block_takein.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/file_failure.h>
#include <streams.h>
#include <textformat.h>
#include <util/syserror.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace node {

std::vector<int32_t> PresentBlockFiles(const fs::path& blocks_dir, int& listing_error)
{
    listing_error = 0;
    std::vector<int32_t> files;
    std::error_code ec;
    fs::directory_iterator it{blocks_dir, ec};
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name{fs::PathToString(it->path().filename())};
        if (!name.starts_with("blk") || !name.ends_with(".dat") || name.size() < 12 || name.size() > 14) continue;
        const std::string digits{name.substr(3, name.size() - 7)};
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const uint64_t number{std::stoull(digits)};
        // Only the name the block manager gives that number: "blk000001.dat" is no block file of it.
        if (number > uint64_t(std::numeric_limits<int32_t>::max()) ||
            textformat::format("blk%05u.dat", uint32_t(number)) != name) {
            continue;
        }
        // An entry whose type cannot be told (a link the system will not follow) counts: its open says why.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) && (!type_ec || FailureOfOpen(type_ec.value()) == FileFailure::DAMAGE)) {
            continue;
        }
        files.push_back(int32_t(number));
    }
    // A directory that is not there holds no block file; one that could not be listed whole says nothing.
    if (ec && FailureOfOpen(ec.value()) == FileFailure::CANNOT_OPEN) listing_error = ec.value();
    std::sort(files.begin(), files.end());
    return files;
}

StoredBytesEnd EndOfStoredBytes(const fs::path& path, uint64_t from, fsbridge::FopenFn open)
{
    StoredBytesEnd stored{.end = from, .opened = {}};
    errno = 0;
    std::FILE* file{open(path, "rb")};
    if (!file) {
        // Taken at once, before anything may change it; an opener that fails without one found no missing file.
        const int error{errno != 0 ? errno : EIO};
        if (FailureOfOpen(error) == FileFailure::CANNOT_OPEN) stored.opened = FlatFileResult::CannotOpen(path, error);
        return stored;
    }
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size{std::ftell(file)};
        uint64_t pos{size > 0 ? uint64_t(size) : 0};
        std::vector<unsigned char> chunk(1 << 16);
        while (pos > from) {
            const uint64_t len{std::min<uint64_t>(chunk.size(), pos - from)};
            pos -= len;
            if (std::fseek(file, long(pos), SEEK_SET) != 0 || std::fread(chunk.data(), 1, len, file) != len) break;
            const auto last{std::find_if(chunk.rbegin() + (chunk.size() - len), chunk.rend(),
                                         [](unsigned char b) { return b != 0; })};
            if (last != chunk.rend()) {
                stored.end = pos + uint64_t(chunk.rend() - last);
                break;
            }
        }
    }
    std::fclose(file);
    return stored;
}

TakeInPlan PlanTakeIn(BlockManager& blockman, int32_t first_unread)
{
    TakeInPlan plan;
    const fs::path& blocks_dir{blockman.GetOptions().blocks_dir};
    int listing_error{0};
    const std::vector<int32_t> present{PresentBlockFiles(blocks_dir, listing_error)};
    if (listing_error != 0) {
        plan.opened = FlatFileResult::CannotOpen(blocks_dir, listing_error);
        return plan;
    }
    if (!present.empty()) plan.highest_present = present.back();

    bool have_pruned;
    {
        std::lock_guard lock{cs_main};
        have_pruned = blockman.m_have_pruned;
    }
    std::map<int32_t, uint64_t> starts; // file -> where reading starts
    {
        std::lock_guard lock{blockman.cs_LastBlockFile};
        const auto recorded_end{[&](int32_t file) -> uint64_t {
            const std::optional<CBlockFileInfo> info{blockman.FileInfoAt(file)};
            return info ? info->size : 0;
        }};
        for (const BlockfileType type : {BlockfileType::NORMAL, BlockfileType::ASSUMED}) {
            if (const auto cursor{blockman.CursorOf(type)}) starts.emplace(cursor->file_num, recorded_end(cursor->file_num));
        }
        int32_t highest_with_blocks{-1};
        for (int32_t file{0};; ++file) {
            const std::optional<CBlockFileInfo> info{blockman.FileInfoAt(file)};
            if (!info) break;
            if (info->blocks > 0) highest_with_blocks = file;
        }
        for (const int32_t file : present) {
            const std::optional<CBlockFileInfo> info{blockman.FileInfoAt(file)};
            if (info && info->blocks > 0) continue; // its blocks are recorded: not read again
            // Below the highest file with recorded blocks, a pruned node's empty records are pruned files.
            if (have_pruned && file < highest_with_blocks) continue;
            starts.emplace(file, info ? info->size : 0);
        }
    }
    // Where an earlier take-in was cut short, or left blocks waiting for their parent: read from there, whether or
    // not the index records blocks in that file.
    const TakeInResumePositions resume{blockman.TakeInResume()};
    for (const auto& [file, pos] : resume) {
        const auto [it, added]{starts.emplace(file, pos)};
        if (!added) it->second = std::min(it->second, pos);
    }
    for (const auto& [file, offset] : starts) {
        if (file < first_unread) continue;
        const StoredBytesEnd stored{
            EndOfStoredBytes(blockman.BlockFilePath({file, 0}), offset, blockman.GetOptions().open_file)};
        if (!stored.opened.IsOk()) {
            // Not "nothing stored": records never read may lie there, which a block written now could land on.
            plan.spans.clear();
            plan.opened = stored.opened;
            return plan;
        }
        if (stored.end > offset) plan.spans.push_back({file, offset, stored.end});
    }
    // A position with nothing stored past it (or in a file the reindex has just read whole) has nothing left to
    // read.
    TakeInResumePositions kept;
    for (const TakeInSpan& span : plan.spans) {
        if (resume.contains(span.file)) kept.emplace(span.file, resume.at(span.file));
    }
    blockman.SetTakeInResume(std::move(kept));
    return plan;
}

namespace {

/** The record position of each block still waiting for its parent, the earliest of each file. */
TakeInResumePositions WaitingRecords(const std::multimap<uint256, FlatFilePos>& waiting)
{
    TakeInResumePositions records;
    for (const auto& [parent, pos] : waiting) {
        const uint64_t record{pos.nPos - RECORD_HEADER_BYTES}; // the position is that of the block's bytes
        const auto [it, added]{records.emplace(pos.nFile, record)};
        if (!added) it->second = std::min(it->second, record);
    }
    return records;
}

/** What the next start must read again should this one stop now: each stretch not read to its end from where its
 *  reading stands, and each block still waiting for its parent. */
TakeInResumePositions ResumeAt(const TakeInResumePositions& unread, const std::multimap<uint256, FlatFilePos>& waiting)
{
    TakeInResumePositions resume{WaitingRecords(waiting)};
    for (const auto& [file, pos] : unread) {
        const auto [it, added]{resume.emplace(file, pos)};
        if (!added) it->second = std::min(it->second, pos);
    }
    return resume;
}

/**
 * Logs the blocks of the files that a take-in read to its end which still wait for a parent the block files do not
 * hold: nothing of such a file is recorded, so every start reads it again. Blocks waiting for the genesis block are
 * left out: the import stores the node's own and takes them next.
 */
void LogBlocksLeftWaiting(BlockManager& blockman, const uint256& genesis_hash,
                          const std::multimap<uint256, FlatFilePos>& waiting, const std::vector<TakeInSpan>& read)
{
    std::set<int32_t> read_files;
    for (const TakeInSpan& span : read) read_files.insert(span.file);
    unsigned count{0};
    int32_t first{std::numeric_limits<int32_t>::max()};
    int32_t last{-1};
    {
        std::lock_guard lock{blockman.cs_LastBlockFile};
        for (const auto& [parent, pos] : waiting) {
            if (parent == genesis_hash || !read_files.contains(pos.nFile)) continue;
            const std::optional<CBlockFileInfo> info{blockman.FileInfoAt(pos.nFile)};
            if (info && info->blocks > 0) continue; // a file with blocks taken in is not read again
            ++count;
            first = std::min(first, pos.nFile);
            last = std::max(last, pos.nFile);
        }
    }
    if (count == 0) return;
    LogInfo("%u blocks in blk%05u.dat to blk%05u.dat wait for a parent the block files do not hold; they are read "
            "again at each start\n",
            count, uint32_t(first), uint32_t(last));
}

/** "-test=pause_takein=<n>": the take-in holds in the n-th file it reads, once it has read the file's first block
 *  record (a new data directory's genesis block, which the start waits for), until the node shuts down, so that a
 *  test stops or kills it there, in the middle of a file, whatever the machine's speed. */
void PauseTakeInForTest(const ChainstateManager& chainman, int32_t file)
{
    LogInfo("Test: the take-in pauses in blk%05u.dat after its first block record until the node stops or the "
            "process is killed\n",
            uint32_t(file));
    while (!chainman.m_interrupt.IsSet()) std::this_thread::sleep_for(std::chrono::milliseconds{10});
}

} // namespace

bool TakeInStoredBlocks(ChainstateManager& chainman, const TakeInPlan& plan,
                        std::multimap<uint256, FlatFilePos>& waiting)
{
    BlockManager& blockman{chainman.m_blockman};
    assert(plan.opened.IsOk());
    if (plan.spans.empty()) return true;

    const uint64_t before{blockman.RecordedBlockCount()};
    // Kept up to date file by file, so that a block index write at any moment (a kill after it) stores with the
    // records of the blocks taken in so far what is still to be read; a file being read counts from its start.
    TakeInResumePositions unread;
    for (const TakeInSpan& span : plan.spans) unread.emplace(span.file, span.offset);
    blockman.SetTakeInResume(ResumeAt(unread, waiting));
    std::vector<TakeInSpan> read;
    std::optional<int32_t> stopped_in;
    const std::optional<uint64_t> pause_at{g_args_manager.TestOptionNumber("pause_takein")};
    uint64_t opened{0};
    for (const TakeInSpan& span : plan.spans) {
        if (chainman.m_interrupt.IsSet()) {
            stopped_in = span.file;
            break;
        }
        FlatFilePos pos{span.file, span.offset};
        ReadBackResult failure;
        AutoFile file{blockman.OpenBlockFileForRead(pos, failure)};
        if (file.IsNull()) {
            // The opening logged why. Gone since the plan: nothing of it is left to take in. There and not opened
            // now (no descriptor left, a changed mode): its records are not read, and the take-in stops as a stop
            // cuts it short, so that no block is written before a start has read them.
            if (FailureOfRead(failure) == FileFailure::DAMAGE) continue;
            chainman.GetNotifications().ReportFatalError(CannotOpenMessage(failure));
            stopped_in = span.file;
            break;
        }
        LogInfo("Taking in block file blk%05u.dat from byte %u...\n", uint32_t(span.file), span.offset);
        std::function<void()> pause;
        if (++opened == pause_at) pause = [&chainman, &span] { PauseTakeInForTest(chainman, span.file); };
        chainman.LoadExternalBlockFile(file, &pos, &waiting, pause);
        if (chainman.m_interrupt.IsSet()) {
            // The reading stopped after the record at pos, or before the first one when pos did not move.
            if (pos.nPos != span.offset) unread[span.file] = pos.nPos - RECORD_HEADER_BYTES;
            stopped_in = span.file;
            break;
        }
        if (file.fclose() != 0) LogError("Failed to close file: %s", SystemErrorString(errno));
        read.push_back(span);
        unread.erase(span.file);
        blockman.SetTakeInResume(ResumeAt(unread, waiting));
    }

    if (stopped_in) {
        // No cursor moves and no file is noted as read: the writes stay held until a start reads the rest, and
        // that start records them (a cursor file's tail past its blocks moves the cursor on).
        blockman.SetTakeInResume(ResumeAt(unread, waiting));
        LogInfo("Took in %u blocks stored past the block index's records, from blk%05u.dat to blk%05u.dat; "
                "interrupted, the rest is taken in at the next start\n",
                unsigned(blockman.RecordedBlockCount() - before), uint32_t(plan.spans.front().file),
                uint32_t(*stopped_in));
        return false;
    }

    // A cursor whose file still holds stored bytes past what is recorded there now (a torn record, a block whose
    // parent is not known, bytes that are no block) goes on in a file of its own past every stored one; after
    // blocks that were all taken in it writes on where they end, overwriting nothing. The assumed cursor also
    // leaves a file it came to share with the normal one (blocks of both kinds found there).
    std::vector<BlockfileType> to_move;
    const std::optional<BlockfileCursor> normal{blockman.CursorOf(BlockfileType::NORMAL)};
    for (const BlockfileType type : {BlockfileType::NORMAL, BlockfileType::ASSUMED}) {
        const std::optional<BlockfileCursor> cursor{blockman.CursorOf(type)};
        if (!cursor) continue;
        const std::optional<CBlockFileInfo> info{blockman.FileInfoAt(cursor->file_num)};
        const uint64_t recorded{info ? info->size : 0};
        const bool shared{type == BlockfileType::ASSUMED && normal && normal->file_num == cursor->file_num};
        // A file that no longer opens may hold bytes past its records too: the cursor leaves it.
        const StoredBytesEnd stored{EndOfStoredBytes(blockman.BlockFilePath({cursor->file_num, 0}), recorded,
                                                     blockman.GetOptions().open_file)};
        if (shared || !stored.opened.IsOk() || stored.end > recorded) to_move.push_back(type);
    }
    blockman.MoveCursorsPast(plan.highest_present, to_move);

    // Each file read whole is recorded as read up to its last stored byte, so the next start does not read it
    // again; one that holds blocks waiting for their parent is read again then (its blocks' parents may be there
    // by then: the directory's missing files put back).
    std::set<int32_t> waiting_files;
    for (const auto& [parent, pos] : waiting) waiting_files.insert(pos.nFile);
    for (const TakeInSpan& span : read) {
        if (!waiting_files.contains(span.file)) blockman.NoteFileReadUpTo(span.file, span.end);
    }
    LogBlocksLeftWaiting(blockman, chainman.GetConsensus().hashGenesisBlock, waiting, read);
    // Run to its end: what is left waiting is read again only as the file records say.
    blockman.SetTakeInResume({});

    const uint64_t taken{blockman.RecordedBlockCount() - before};
    if (taken > 0) {
        LogInfo("Took in %u blocks stored past the block index's records, from blk%05u.dat to blk%05u.dat\n",
                unsigned(taken), uint32_t(plan.spans.front().file), uint32_t(plan.spans.back().file));
    }
    return true;
}

} // namespace node
