#include <streams.h>

#include <logging.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

AutoFile::AutoFile(std::FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    // A null file, or one whose offset ftello cannot report (a pipe, say), leaves m_position
    // empty; without a key, reads and writes still work.
    if (m_file != nullptr) {
        const int64_t pos = ftello(m_file);
        if (pos >= 0) m_position = pos;
    }
}

AutoFile::~AutoFile()
{
    if (fclose() != 0) LogError("Failed to close file: %s\n", SystemErrorString(errno));
}

int AutoFile::fclose()
{
    if (m_file == nullptr) return 0;
    const int ret = std::fclose(m_file);
    // The C library gives up the stream even when the close fails, so the pointer is dropped
    // either way and the destructor cannot close it twice.
    m_file = nullptr;
    return ret;
}

size_t AutoFile::ReadRaw(std::span<std::byte> dst)
{
    if (m_file == nullptr) ThrowSerializeError("AutoFile::read: file handle is nullptr");
    if (!m_obfuscation) {
        const size_t count = std::fread(dst.data(), 1, dst.size(), m_file);
        if (m_position) *m_position += int64_t(count);
        return count;
    }
    if (!m_position) ThrowSerializeError("AutoFile::read: position unknown");
    // A large read goes in pieces, each de-obfuscated right after it arrived, while it is still in the core's cache:
    // one pass over memory instead of a read of megabytes followed by a second pass that fetches them all again.
    constexpr size_t PIECE{128 << 10};
    size_t count{0};
    // For 300000 bytes the pieces are 131072, 131072 and 37856.
    while (count < dst.size()) {
        const std::span<std::byte> piece{dst.subspan(count, std::min(PIECE, dst.size() - count))};
        const size_t got = std::fread(piece.data(), 1, piece.size(), m_file);
        // m_position still holds the offset of the piece's first byte here, which lines up the
        // key; only the bytes that arrived are transformed.
        m_obfuscation(piece.first(got), size_t(*m_position));
        *m_position += int64_t(got);
        count += got;
        // A short piece means end of file or an error. ReadRaw reports just the count; read()
        // turns it into an exception.
        if (got < piece.size()) break;
    }
    return count;
}

void AutoFile::read(std::span<std::byte> dst)
{
    if (ReadRaw(dst) != dst.size()) {
        ThrowSerializeError(feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

void AutoFile::ignore(size_t num_bytes)
{
    if (m_file == nullptr) ThrowSerializeError("AutoFile::ignore: file handle is nullptr");
    std::array<std::byte, 4096> buf;
    // Reads and discards instead of seeking, because a seek beyond the end succeeds and would hide
    // a truncated file. The key is not needed for discarded bytes.
    while (num_bytes > 0) {
        const size_t want = std::min(num_bytes, buf.size());
        const size_t got = std::fread(buf.data(), 1, want, m_file);
        if (got != want) ThrowSerializeError(feof() ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        num_bytes -= got;
        if (m_position) *m_position += int64_t(got);
    }
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) ThrowSerializeError("AutoFile::write: file handle is nullptr");
    if (!m_obfuscation) {
        if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) ThrowSerializeError("AutoFile::write: write failed");
        if (m_position) *m_position += int64_t(src.size());
        return;
    }
    // Obfuscate copies so the caller's bytes stay untouched.
    std::array<std::byte, 4096> scratch;
    // Strictly greater, so a full last block is left to the tail below: 10000 bytes go out as
    // 4096, 4096 and 1808. The scratch is refilled each time since write_buffer scrambles it.
    while (src.size() > scratch.size()) {
        std::memcpy(scratch.data(), src.data(), scratch.size());
        write_buffer(scratch);
        src = src.subspan(scratch.size());
    }
    if (src.empty()) return;
    std::memcpy(scratch.data(), src.data(), src.size());
    write_buffer(std::span{scratch}.first(src.size()));
}

void AutoFile::write_buffer(std::span<std::byte> src)
{
    if (m_file == nullptr) ThrowSerializeError("AutoFile::write_buffer: file handle is nullptr");
    if (m_obfuscation) {
        if (!m_position) ThrowSerializeError("AutoFile::write_buffer: obfuscation position unknown");
        m_obfuscation(src, size_t(*m_position));
    }
    if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) ThrowSerializeError("AutoFile::write_buffer: write failed");
    if (m_position) *m_position += int64_t(src.size());
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) ThrowSerializeError("AutoFile::seek: file handle is nullptr");
    if (fseeko(m_file, offset, origin) != 0) {
        ThrowSerializeError(feof() ? "AutoFile::seek: end of file" : "AutoFile::seek: fseek failed");
    }
    // A seek from the start gives the new offset directly, and a relative one adds to a known
    // offset. A seek to the end, or a relative one from an unknown offset, has to ask the C
    // library.
    if (origin == SEEK_SET) {
        m_position = offset;
    } else if (origin == SEEK_CUR && m_position) {
        *m_position += offset;
    } else {
        const int64_t pos = ftello(m_file);
        if (pos < 0) ThrowSerializeError("AutoFile::seek: ftell failed");
        m_position = pos;
    }
}

bool AutoFile::Commit()
{
    return m_file != nullptr && FileCommit(m_file);
}

bool AutoFile::Truncate(uint64_t size)
{
    return m_file != nullptr && TruncateOpenFile(m_file, size);
}

bool AutoFile::SetIoPriorityHint()
{
    return m_file != nullptr && SetFileIoPriorityHint(m_file);
}

int64_t AutoFile::tell()
{
    if (!m_position) ThrowSerializeError("AutoFile::tell: position unknown");
    return *m_position;
}

BufferedFile::BufferedFile(AutoFile& file, uint64_t buffer_size, uint64_t rewind)
    : m_src{file}, m_rewind{rewind}
{
    // With rewind equal to the size, Fill would have no room once all bytes were handed out. This
    // also rejects a zero size, which the modulo operations could not take.
    if (rewind >= buffer_size) ThrowSerializeError("Rewind limit must be less than buffer size");
    m_ring.resize(buffer_size);
}

void BufferedFile::Fill()
{
    const size_t size = m_ring.size();
    // One call reads at most up to the end of the ring. With size 10, rewind 3 and both positions
    // at 10, start is 0 and want is 7, so slots 7 to 9 keep the last three bytes.
    const size_t start = size_t(nSrcPos % size);
    // Never overwrite bytes not yet handed out or kept for rewinding.
    const size_t want = std::min<uint64_t>(size - start, size - (nSrcPos - m_read_pos) - m_rewind);
    const size_t got = m_src.ReadRaw(std::span{m_ring}.subspan(start, want));
    if (got == 0) ThrowSerializeError(m_src.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed");
    nSrcPos += got;
}

void BufferedFile::Advance(std::byte* dst, size_t len)
{
    const size_t size = m_ring.size();
    while (len > 0) {
        CHECK_NONFATAL(m_read_pos <= nSrcPos);
        // The sum is the same on every pass, so the first pass decides, before a byte is copied or
        // the position moves.
        if (m_read_pos + len > m_read_limit) ThrowSerializeError("Attempt to position past buffer limit");
        if (m_read_pos == nSrcPos) Fill();
        const size_t offset = size_t(m_read_pos % size);
        // Bounded by the request, the end of the ring and the bytes read so far. With size 10,
        // position 8, nSrcPos 15 and len 5, the steps are 2 and then 3.
        const size_t step = std::min<uint64_t>({len, size - offset, nSrcPos - m_read_pos});
        if (dst != nullptr) {
            std::memcpy(dst, m_ring.data() + offset, step);
            dst += step;
        }
        m_read_pos += step;
        len -= step;
    }
}

void BufferedFile::read(std::span<std::byte> dst)
{
    Advance(dst.data(), dst.size());
}

void BufferedFile::SkipTo(uint64_t file_pos)
{
    // A target behind the position would wrap the unsigned difference below into a huge length.
    CHECK_NONFATAL(file_pos >= m_read_pos);
    Advance(nullptr, size_t(file_pos - m_read_pos));
}

void BufferedFile::SetPos(uint64_t pos)
{
    // The ring holds at most the last size bytes read. With size 10 and nSrcPos 25, position 12
    // becomes 15 and position 30 becomes 25.
    const uint64_t size = m_ring.size();
    // Written without pos + size, which could wrap for a position near 2^64 and move the reader past the bytes read.
    if (nSrcPos > size && pos < nSrcPos - size) {
        m_read_pos = nSrcPos - size;
    } else if (pos > nSrcPos) {
        m_read_pos = nSrcPos;
    } else {
        m_read_pos = pos;
    }
}

void BufferedFile::SetLimit(uint64_t pos)
{
    if (pos < m_read_pos) return;
    m_read_limit = pos;
}

void BufferedFile::FindByte(std::byte b)
{
    const size_t size = m_ring.size();
    size_t offset = size_t(m_read_pos % size);
    while (true) {
        // If the byte never turns up, Fill's exception at the end of the file ends the loop.
        if (m_read_pos == nSrcPos) Fill();
        const size_t len = std::min<uint64_t>(size - offset, nSrcPos - m_read_pos);
        const auto* start = m_ring.data() + offset;
        const auto* found = static_cast<const std::byte*>(std::memchr(start, std::to_integer<int>(b), len));
        // Without a match the whole contiguous run is skipped; offset then follows m_read_pos and
        // wraps to 0 at the ring's end.
        const size_t distance = found ? size_t(found - start) : len;
        m_read_pos += distance;
        if (found) return;
        offset += len;
        if (offset == size) offset = 0;
    }
}

void BufferedFileReader::read(std::span<std::byte> dst)
{
    const size_t from_buf = std::min(dst.size(), m_buf.size() - m_buf_pos);
    if (from_buf) std::memcpy(dst.data(), m_buf.data() + m_buf_pos, from_buf);
    m_buf_pos += from_buf;
    dst = dst.subspan(from_buf);
    if (dst.empty()) return;
    CHECK_NONFATAL(m_buf_pos == m_buf.size());
    // With 40 bytes buffered, a read of 100 takes 60 here, without a detour through the buffer. A
    // file that ends too early throws.
    m_file.read(dst);
    // Refill; near the end of the file the buffer shrinks to what was left.
    m_buf_pos = 0;
    m_buf.resize(m_file.ReadRaw(m_buf));
}
