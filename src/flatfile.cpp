/*
 * Opens, grows, trims and syncs the numbered files of a sequence. Every stream comes from Open,
 * which also creates the directory and, for writing, a missing file. Allocate reserves whole
 * chunks ahead of the data; Truncate, or Flush with finalize, later cuts the file back to the
 * data's real end. Both of those reach Open through OpenWhole, which turns a failed open into a
 * result distinct from a later failure.
 */
#include <flatfile.h>

#include <logging.h>
#include <textformat.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>
#include <util/syserror.h>

#include <cerrno>
#include <stdexcept>

std::string FlatFilePos::Describe() const
{
    return textformat::format("FlatFilePos(nFile=%i, nPos=%llu)", nFile, nPos);
}

FlatFileSeq::FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size, fsbridge::FopenFn open)
    : m_dir{std::move(dir)}, m_prefix{prefix}, m_chunk_size{chunk_size}, m_open{open}
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSeq::FileName(const FlatFilePos& pos) const
{
    // The number is padded to at least five digits: prefix "blk" and file 7 give "blk00007.dat".
    return m_dir / textformat::format("%s%05u.dat", m_prefix, uint32_t(pos.nFile));
}

FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only, int* error) const
{
    if (error) *error = 0;
    if (pos.IsNull()) return nullptr;
    const fs::path path{FileName(pos)};
    CreateDirectoriesIfMissing(path.parent_path());
    // The error number is taken at once, before the log line may change it. An opener that fails without setting
    // one found no missing file.
    const auto try_open{[&](const char* mode, int& open_error) {
        // Cleared first, so that a number left by an earlier call is not taken for this open's
        // failure.
        errno = 0;
        FILE* opened{m_open(path, mode)};
        open_error = opened ? 0 : (errno != 0 ? errno : EIO);
        return opened;
    }};
    int open_error{0};
    FILE* file{try_open(read_only ? "rb" : "rb+", open_error)};
    // Only a file that is not there is created: "wb+" empties a file that exists, and a failure of another kind (no
    // descriptor left, no permission) says nothing of whether it does. Such a file keeps its bytes, and the failure
    // goes to the caller as it is.
    if (!file && !read_only && IsMissingFileError(open_error)) file = try_open("wb+", open_error);
    if (!file) {
        LogError("Unable to open file %s: %s", fs::PathToString(path), SystemErrorString(open_error));
        if (error) *error = open_error;
        return nullptr;
    }
    // A newly opened stream already stands at byte 0, so only other offsets need a seek.
    if (pos.nPos != 0 && fseeko(file, off_t(pos.nPos), SEEK_SET) != 0) {
        // Saved before logging and fclose, either of which may change errno.
        const int seek_error{errno != 0 ? errno : EIO};
        LogError("Unable to seek to position %llu of %s: %s", pos.nPos, fs::PathToString(path),
                 SystemErrorString(seek_error));
        if (fclose(file) != 0) LogError("Unable to close file %s", fs::PathToString(path));
        if (error) *error = seek_error;
        return nullptr;
    }
    return file;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    out_of_space = false;
    const uint64_t chunk{m_chunk_size};
    // Both counts round up to whole chunks. With 16-byte chunks, nPos 10 and add_size 10,
    // old_chunks is 1 and new_chunks is 2, so the file must reach 32 bytes.
    const uint64_t old_chunks{(pos.nPos + chunk - 1) / chunk};
    const uint64_t new_chunks{(pos.nPos + add_size + chunk - 1) / chunk};
    if (new_chunks <= old_chunks) return 0;

    const uint64_t new_size{new_chunks * chunk};
    // Counted from nPos, not from the old chunk boundary: 32 - 10 = 22 in that example, including
    // the 6 bytes left in the first chunk.
    const uint64_t inc_size{new_size - pos.nPos};
    // Checked before Open, so a full volume neither creates nor touches the file. A return of 0
    // with out_of_space false means either that nothing was needed or that the open or close
    // failed.
    if (!HasEnoughDiskSpace(m_dir, inc_size)) {
        out_of_space = true;
        return 0;
    }
    FILE* file{Open(pos)};
    if (!file) return 0;
    LogDebug(VNLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_prefix,
             uint32_t(pos.nFile));
    PreallocateFileRange(file, pos.nPos, inc_size);
    if (fclose(file) != 0) {
        LogError("Cannot close file %s%05u.dat after extending it with %u bytes", m_prefix, uint32_t(pos.nFile),
                 inc_size);
        return 0;
    }
    return size_t(inc_size);
}

std::string FlatFileResult::Detail() const
{
    if (m_kind != Kind::CANNOT_OPEN) return {};
    return "cannot open " + fs::PathToString(m_file) + ": " + SystemErrorString(m_error);
}

FILE* FlatFileSeq::OpenWhole(const char* step, int32_t file_number, FlatFileResult& failure) const
{
    int error{0};
    // Offset 0 avoids a seek, as the callers use pos.nPos as a length. File number -1 yields null
    // with error 0 and is still reported as CANNOT_OPEN.
    FILE* file{Open(FlatFilePos{file_number, 0}, /*read_only=*/false, &error)};
    if (!file) {
        LogError("%s: failed to open file %d\n", step, file_number);
        failure = FlatFileResult::CannotOpen(FileName({file_number, 0}), error);
    }
    return file;
}

FlatFileResult FlatFileSeq::Truncate(const FlatFilePos& pos) const
{
    FlatFileResult result;
    FILE* file{OpenWhole("Truncate", pos.nFile, result)};
    if (!file) return result;
    if (!TruncateOpenFile(file, pos.nPos)) {
        LogError("%s: failed to truncate file %d\n", "Truncate", pos.nFile);
        result = FlatFileResult::Failed();
    }
    // The stream is closed even after a failed truncation, and a failed close alone also makes the
    // result FAILED.
    if (fclose(file) != 0) {
        LogError("Failed to close file %d after truncating it", pos.nFile);
        result = FlatFileResult::Failed();
    }
    return result;
}

FlatFileResult FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    FlatFileResult result;
    FILE* file{OpenWhole("Flush", pos.nFile, result)};
    if (!file) return result;
    // Closes the stream for the early returns below, so it must run at most once and nothing may
    // use the file afterwards.
    const auto fail{[&](const char* what) {
        LogError("%s: failed to %s file %d\n", "Flush", what, pos.nFile);
        if (fclose(file) != 0) LogError("Failed to close file %d", pos.nFile);
        return FlatFileResult::Failed();
    }};
    // Truncation comes before the commit so that the sync covers the final length as well as the
    // data.
    if (finalize && !TruncateOpenFile(file, pos.nPos)) return fail("truncate");
    if (!FileCommit(file)) return fail("commit");
    // Syncing a file need not make its directory entry durable, so a newly created file needs this
    // too.
    CommitDirectory(m_dir);
    if (fclose(file) != 0) {
        LogError("Failed to close file %d after flush", pos.nFile);
        return FlatFileResult::Failed();
    }
    return result;
}
