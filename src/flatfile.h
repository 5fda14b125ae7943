#ifndef ORRINDEL_FLATFILE_H
#define ORRINDEL_FLATFILE_H

#include <serialize.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

    /** Commits file pos.nFile to disk, truncating it to pos.nPos first when finalize is set. False on failure. */
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;
    /** Truncates file pos.nFile to pos.nPos, dropping the chunks allocated past its data, without committing it.
     *  False on failure. */
    bool Truncate(const FlatFilePos& pos) const;

private:
    const fs::path m_dir;
    const char* const m_prefix;
    const size_t m_chunk_size; // bytes; positive
    const fsbridge::FopenFn m_open;
};

#endif // ORRINDEL_FLATFILE_H
