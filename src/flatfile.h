#ifndef ORRINDEL_FLATFILE_H
#define ORRINDEL_FLATFILE_H

#include <serialize.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

/** The position of a record in a flat file sequence: file number and byte offset. Plain value. */
struct FlatFilePos {
    int32_t nFile{-1}; // -1: no position
    uint64_t nPos{0};  // bytes from the start of the file

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint64_t pos) : nFile{file}, nPos{pos} {}

    SERIALIZE_METHODS(FlatFilePos, obj)
    {
        READWRITE(VARINT_MODE(obj.nFile, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.nPos));
    }

    friend bool operator==(const FlatFilePos&, const FlatFilePos&) = default;

    void SetNull()
    {
        nFile = -1;
        nPos = 0;
    }
    bool IsNull() const { return nFile == -1; }

    /** "FlatFilePos(nFile=%i, nPos=%llu)". */
    std::string Describe() const;
};

/**
 * How a step on a file of a FlatFileSeq that opens the file first ended (Flush, Truncate, and a caller's own read or
 * write): done, the file could not be opened (with the system's error number: the file's bytes are not in question),
 * or it opened and the step failed afterwards (a failed truncation or sync). A plain value.
 */
class FlatFileResult
{
public:
    enum class Kind : uint8_t {
        OK,
        CANNOT_OPEN, //!< the open failed: no descriptor left, no permission, ...
        FAILED,      //!< the file opened, and a truncation, a sync or its close failed
    };

    FlatFileResult() = default; //!< OK
    static FlatFileResult CannotOpen(fs::path file, int error) { return {Kind::CANNOT_OPEN, std::move(file), error}; }
    static FlatFileResult Failed() { return {Kind::FAILED, {}, 0}; }

    Kind GetKind() const { return m_kind; }
    bool IsOk() const { return m_kind == Kind::OK; }
    /** For CANNOT_OPEN: "cannot open <file>: <the system's reason>"; empty otherwise. */
    std::string Detail() const;

    friend bool operator==(const FlatFileResult&, const FlatFileResult&) = default;

private:
    FlatFileResult(Kind kind, fs::path file, int error) : m_kind{kind}, m_file{std::move(file)}, m_error{error} {}

    Kind m_kind{Kind::OK};
    fs::path m_file; // CANNOT_OPEN: the file that could not be opened
    int m_error{0};  // CANNOT_OPEN: the system's error number of the open
};

/**
 * A numbered sequence of files in one directory ("<prefix>00000.dat", ...), grown ahead of writes in whole chunks.
 * Immutable after construction and safe to share; serialising writes to one file is the caller's job. No file handle
 * outlives a call except the stream Open returns, which the caller closes.
 */
class FlatFileSeq
{
public:
    /** prefix must outlive the sequence; throws std::invalid_argument "chunk_size must be positive" for 0. `open`
     *  opens every file of the sequence (tests pass one that fails). */
    FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size, fsbridge::FopenFn open = fsbridge::fopen);

    fs::path FileName(const FlatFilePos& pos) const;

    /** An open stream at pos.nPos, or null after logging an error with the system's reason, whose error number
     *  `error` then gets when given (ENOENT for a read-only open of a missing file; EIO when the opener failed
     *  without setting errno). Unless read-only, the file is created when, and only when, its open failed with
     *  ENOENT: any other failure creates nothing and leaves an existing file's bytes as they are. A null position
     *  opens nothing, logs nothing and sets `error` to 0. Throws the file system's error when the directory cannot
     *  be created. */
    FILE* Open(const FlatFilePos& pos, bool read_only = false, int* error = nullptr) const;

    /** Extends the file to the next chunk boundary at or beyond pos.nPos + add_size; returns the bytes added (0
     *  when the allocated chunks already reach far enough, or on failure). Sets out_of_space, without logging,
     *  when the volume lacks the room. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Commits file pos.nFile to disk, truncating it to pos.nPos first when finalize is set. */
    FlatFileResult Flush(const FlatFilePos& pos, bool finalize = false) const;
    /** Truncates file pos.nFile to pos.nPos, dropping the chunks allocated past its data, without committing it. */
    FlatFileResult Truncate(const FlatFilePos& pos) const;

private:
    /** File file_number opened for writing at its start, or null after the error line "<step>: failed to open file
     *  <n>" with `failure` set to CANNOT_OPEN. */
    FILE* OpenWhole(const char* step, int32_t file_number, FlatFileResult& failure) const;

    const fs::path m_dir;
    const char* const m_prefix;
    const size_t m_chunk_size; // bytes; positive
    const fsbridge::FopenFn m_open;
};

#endif // ORRINDEL_FLATFILE_H
