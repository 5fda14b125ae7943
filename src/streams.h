#ifndef ORRINDEL_STREAMS_H
#define ORRINDEL_STREAMS_H

// Byte streams that serialization reads from and writes to. Every stream here is a plain object without locking,
// used by one thread at a time. Reads fill the whole span or throw std::ios_base::failure with the message
// documented at the stream.

#include <memusage.h>
#include <serialize.h>
#include <support/allocators/zeroafterfree.h>
#include <util/check.h>
#include <util/obfuscation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

/**
 * Writes into a caller's byte vector from a position, overwriting existing bytes and then appending.
 * The vector must outlive the writer.
 */
class VectorWriter
{
    std::vector<unsigned char>& vchData;
    size_t nPos; // next byte to write; always <= vchData.size()

public:
    /** A position beyond the vector's end first grows the vector with zero bytes up to it. */
    VectorWriter(std::vector<unsigned char>& data, size_t pos) : vchData{data}, nPos{pos}
    {
        if (nPos > vchData.size()) vchData.resize(nPos);
    }

    /** Then serializes args in order. */
    template <typename... Args>
    VectorWriter(std::vector<unsigned char>& data, size_t pos, Args&&... args) : VectorWriter{data, pos}
    {
        ::SerializeMany(*this, args...);
    }

    void write(std::span<const std::byte> src)
    {
        CHECK_NONFATAL(nPos <= vchData.size());
        const size_t overwrite = std::min(src.size(), vchData.size() - nPos);
        if (overwrite) std::memcpy(vchData.data() + nPos, src.data(), overwrite);
        if (overwrite < src.size()) {
            const auto* rest = reinterpret_cast<const unsigned char*>(src.data()) + overwrite;
            vchData.insert(vchData.end(), rest, rest + (src.size() - overwrite));
        }
        nPos += src.size();
    }

    template <typename T>
    VectorWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/**
 * An owning byte buffer with a read position. Reads never shift bytes: they advance the position, and when the
 * last unread byte is consumed the buffer is emptied (capacity kept) so later writes start at the front. Freed
 * blocks are wiped. A failed read leaves position and contents unchanged.
 */
class DataStream
{
public:
    using vector_type = SerializeData;
    using size_type = vector_type::size_type;
    using value_type = vector_type::value_type;
    using reference = vector_type::reference;
    using const_reference = vector_type::const_reference;
    using iterator = vector_type::iterator;
    using const_iterator = vector_type::const_iterator;

protected:
    vector_type vch;
    uint64_t m_read_pos{0}; // first unread byte

public:
    DataStream() = default;
    explicit DataStream(std::span<const uint8_t> sp) : DataStream{std::as_bytes(sp)} {}
    explicit DataStream(std::span<const std::byte> sp) : vch(sp.data(), sp.data() + sp.size()) {}

    /** The unread bytes as text. */
    std::string str() const { return std::string{reinterpret_cast<const char*>(data()), size()}; }

    // The unread part, as a container.
    const_iterator begin() const { return vch.begin() + m_read_pos; }
    iterator begin() { return vch.begin() + m_read_pos; }
    const_iterator end() const { return vch.end(); }
    iterator end() { return vch.end(); }
    size_type size() const { return vch.size() - m_read_pos; }
    bool empty() const { return vch.size() == m_read_pos; }
    // Growing with zeros takes the vector's value-initialising path, which clears whole runs at once; a fill with
    // a given byte goes through the allocator one element at a time.
    void resize(size_type n) { vch.resize(n + m_read_pos); }
    void resize(size_type n, value_type c) { vch.resize(n + m_read_pos, c); }
    void reserve(size_type n) { vch.reserve(n + m_read_pos); }
    const_reference operator[](size_type pos) const { return vch[pos + m_read_pos]; }
    reference operator[](size_type pos) { return vch[pos + m_read_pos]; }
    void clear()
    {
        vch.clear();
        m_read_pos = 0;
    }
    value_type* data() { return vch.data() + m_read_pos; }
    const value_type* data() const { return vch.data() + m_read_pos; }

    /** Inserts before the unread bytes' position pos (an iterator into the unread part). */
    void insert(iterator it, std::span<const std::byte> bytes) { vch.insert(it, bytes.begin(), bytes.end()); }

    /** This record plus its buffer's heap block, as the memory-usage estimate counts them. */
    size_t GetMemoryUsage() const noexcept { return sizeof(*this) + memusage::MallocUsage(vch.capacity()); }

    bool eof() const { return size() == 0; }
    size_t in_avail() const { return size(); }

    /** Copies the next dst.size() bytes out, or throws "DataStream::read(): end of data". */
    void read(std::span<value_type> dst)
    {
        if (dst.empty()) return;
        const uint64_t next = m_read_pos + dst.size();
        if (next < m_read_pos || next > vch.size()) ThrowSerializeError("DataStream::read(): end of data");
        std::memcpy(dst.data(), vch.data() + m_read_pos, dst.size());
        Consumed(next);
    }

    /** Skips n bytes, or throws "DataStream::ignore(): end of data". */
    void ignore(size_t n)
    {
        const uint64_t next = m_read_pos + n;
        if (next < m_read_pos || next > vch.size()) ThrowSerializeError("DataStream::ignore(): end of data");
        Consumed(next);
    }

    /** Appends at the end; the read position is unchanged. */
    void write(std::span<const value_type> src)
    {
        // Grow and copy rather than a range insert: fields are small and this is the hottest writer.
        const size_t old_size = vch.size();
        vch.resize(old_size + src.size());
        if (!src.empty()) std::memcpy(vch.data() + old_size, src.data(), src.size());
    }

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    /** The object plus the heap block of the buffer as the allocator rounds it (capacity + 31, to 16). */
    size_t MemoryUsage() const noexcept
    {
        const size_t cap = vch.capacity();
        return sizeof(*this) + (cap == 0 ? 0 : ((cap + 31) & ~size_t{15}));
    }

private:
    void Consumed(uint64_t next)
    {
        if (next == vch.size()) {
            vch.clear();
            m_read_pos = 0;
        } else {
            m_read_pos = next;
        }
    }
};

/** Reads a borrowed byte range front to back; the bytes must outlive the reader. */
class SpanReader
{
    std::span<const std::byte> m_data; // the unread bytes

public:
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}
    explicit SpanReader(std::span<const uint8_t> data) : m_data{std::as_bytes(data)} {}

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }

    /** Copies the next dst.size() bytes out, or throws "SpanReader::read(): end of data". */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > m_data.size()) ThrowSerializeError("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }
};

/** Reads bits most significant first from a byte source (a SpanReader, for Golomb-Rice coded filters). The source
 *  must outlive the reader. */
template <typename IStream>
class BitStreamReader
{
    IStream& m_istream;
    uint8_t m_buffer{0}; // the byte being read
    int m_offset{8};     // bits of m_buffer already used; 8 means a new byte is needed

public:
    explicit BitStreamReader(IStream& istream) : m_istream(istream) {}

    /** The next nbits (0 to 64) bits as a number, first bit most significant; more throws std::out_of_range. */
    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data = 0;
        while (nbits > 0) {
            if (m_offset == 8) {
                m_istream >> m_buffer;
                m_offset = 0;
            }
            const int bits = std::min(8 - m_offset, nbits);
            data <<= bits;
            data |= static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits);
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }
};

/**
 * Writes bits most significant first into a byte sink. Bits gather in a 64-bit word that goes out as 8 bytes when
 * full, so the sink sees one write per 64 bits. The last partial word reaches the sink only through Flush, as whole
 * bytes with the unused low bits zero: the owner calls Flush when done (the destructor does not, so that a failing
 * sink is never written from it). The sink must outlive the writer.
 */
template <typename OStream>
class BitStreamWriter
{
    OStream& m_ostream;
    uint64_t m_buffer{0}; // the bits not yet written, from the most significant bit down
    int m_offset{0};      // bits of m_buffer filled, 0 to 63 between calls

    void Emit(size_t bytes)
    {
        std::array<std::byte, 8> out;
        for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::byte>(m_buffer >> (56 - 8 * i));
        m_ostream.write(std::span{out}.first(bytes));
    }

public:
    explicit BitStreamWriter(OStream& ostream) : m_ostream(ostream) {}

    /** Appends the low nbits (0 to 64) bits of data, most significant first; more throws std::out_of_range. */
    void Write(uint64_t data, int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        if (nbits == 0) return;
        data &= ~uint64_t{0} >> (64 - nbits);
        const int free_bits = 64 - m_offset;
        if (nbits < free_bits) {
            m_buffer |= data << (free_bits - nbits);
            m_offset += nbits;
            return;
        }
        // Fill the word, write it, and keep the bits that did not fit.
        const int rest = nbits - free_bits;
        m_buffer |= data >> rest;
        Emit(8);
        m_buffer = rest == 0 ? 0 : data << (64 - rest);
        m_offset = rest;
    }

    /** Emits the pending bits, if any, as whole bytes padded with zero bits. */
    void Flush()
    {
        if (m_offset == 0) return;
        Emit(static_cast<size_t>((m_offset + 7) / 8));
        m_buffer = 0;
        m_offset = 0;
    }
};

/** One Golomb-Rice coded value with parameter p: a unary quotient (ones ended by a zero), then p bits. With p = 64
 *  the quotient lies wholly above the 64 bits of the value. */
template <typename IStream>
uint64_t DecodeGolombRice(BitStreamReader<IStream>& bitreader, uint8_t p)
{
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r = bitreader.Read(p);
    return (p < 64 ? q << p : 0) + r;
}

/** Writes x in the code DecodeGolombRice reads; a long quotient goes out in runs of at most 64 one-bits. */
template <typename OStream>
void EncodeGolombRice(BitStreamWriter<OStream>& bitwriter, uint8_t p, uint64_t x)
{
    uint64_t q = p < 64 ? x >> p : 0;
    while (q > 0) {
        const int nbits = q <= 64 ? static_cast<int>(q) : 64;
        bitwriter.Write(~uint64_t{0}, nbits);
        q -= static_cast<uint64_t>(nbits);
    }
    bitwriter.Write(0, 1);
    bitwriter.Write(x, p);
}

/**
 * Owns one open C file (or none) and reads and writes it as a stream, XORing every byte read or written with the
 * Obfuscation key at its absolute file position. With the key on, the position must be known: reads and writes
 * then throw while it is unknown (seek from the start or to the end makes it known again).
 *
 * The destructor closes the file and logs a failed close; code that must know the data reached the disk calls
 * Commit and fclose itself first. Not copyable.
 */
class AutoFile
{
    std::FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position; // absolute offset in the file, when known

public:
    /** Takes ownership of file (may be null); the position is known when the C library can report it. */
    explicit AutoFile(std::FILE* file, const Obfuscation& obfuscation = {});
    ~AutoFile();

    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;

    /** The C library's end-of-file indicator. */
    bool feof() const { return m_file != nullptr && std::feof(m_file); }

    /** Closes a held file and returns the C library's result (0 when none was held); holds no file afterwards. */
    int fclose();

    /** Gives up ownership of the file without closing it. */
    std::FILE* release()
    {
        std::FILE* ret = m_file;
        m_file = nullptr;
        return ret;
    }

    bool IsNull() const { return m_file == nullptr; }

    void SetObfuscation(const Obfuscation& obfuscation) { m_obfuscation = obfuscation; }

    /** One fread of up to dst.size() bytes, de-obfuscated; returns the count read (a short count is no error). */
    size_t ReadRaw(std::span<std::byte> dst);

    /** Flushes the file and makes it durable (FileCommit); false on failure. */
    bool Commit();

    /** Truncates the file to size bytes (TruncateOpenFile); false on failure. */
    bool Truncate(uint64_t size);

    /** Marks the file's reads as low priority (SetFileIoPriorityHint), for long scans; false when unsupported. */
    bool SetIoPriorityHint();

    /** The known position, or throws "AutoFile::tell: position unknown". */
    int64_t tell();

    /** Seeks like fseek (SEEK_SET, SEEK_CUR, SEEK_END) and updates the known position. */
    void seek(int64_t offset, int origin);

    void read(std::span<std::byte> dst);
    void ignore(size_t num_bytes);
    /** Writes src (obfuscated through a scratch copy when the key is on); src is not modified. */
    void write(std::span<const std::byte> src);
    /** Writes a buffer the caller no longer needs: it is obfuscated in place, destroying its contents. */
    void write_buffer(std::span<std::byte> src);

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/**
 * Reads an AutoFile through a ring buffer that keeps the last `rewind` bytes for going back (SetPos), with an
 * optional read limit. Used to scan block files for message starts (FindByte) and re-read what was found.
 * Positions count bytes from where the reader started. The file must outlive the reader.
 */
class BufferedFile
{
    AutoFile& m_src;
    uint64_t nSrcPos{0};                                         // bytes read from the file
    uint64_t m_read_pos{0};                                      // bytes handed to the reader; <= nSrcPos
    uint64_t m_read_limit{std::numeric_limits<uint64_t>::max()}; // reads may not pass this position
    uint64_t m_rewind;                                           // read bytes kept for rewinding
    std::vector<std::byte> m_ring;                               // file byte p lives at p mod size

    void Fill();
    /** Moves m_read_pos forward by len bytes, copying them to dst when it is not null. */
    void Advance(std::byte* dst, size_t len);

public:
    /** rewind must be less than buffer_size, else throws "Rewind limit must be less than buffer size". */
    BufferedFile(AutoFile& file, uint64_t buffer_size, uint64_t rewind);

    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    /** All read bytes handed out and the file at its end. */
    bool eof() const { return m_read_pos == nSrcPos && m_src.feof(); }

    void read(std::span<std::byte> dst);

    /** Moves forward to file_pos (>= the current position) as read would, without copying. */
    void SkipTo(uint64_t file_pos);

    uint64_t GetPos() const { return m_read_pos; }

    /** Moves back (within the ring) or forward (up to what was read); the position is clamped to that range. */
    void SetPos(uint64_t pos);

    /** Reads may not pass pos (ignored when pos is behind the position); no argument removes the limit. */
    void SetLimit(uint64_t pos = std::numeric_limits<uint64_t>::max());

    /** Leaves the position on the next occurrence of byte b without consuming it; the limit is not consulted. */
    void FindByte(std::byte b);

    template <typename T>
    BufferedFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/** A read buffer (64 KiB by default) in front of an AutoFile, for block and undo data. */
class BufferedFileReader
{
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos; // next unread byte of m_buf; m_buf.size() when empty

public:
    explicit BufferedFileReader(AutoFile& file, size_t size = 1 << 16) : m_file{file}, m_buf(size), m_buf_pos{size} {}

    BufferedFileReader(const BufferedFileReader&) = delete;
    BufferedFileReader& operator=(const BufferedFileReader&) = delete;

    void read(std::span<std::byte> dst);

    template <typename T>
    BufferedFileReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/**
 * A write buffer (64 KiB by default) in front of an AutoFile, obfuscated in place when flushed. The owner must call
 * flush before closing the file: the destructor does not write (it could not report a failure).
 */
class BufferedFileWriter
{
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos{0}; // bytes buffered

public:
    explicit BufferedFileWriter(AutoFile& file, size_t size = 1 << 16) : m_file{file}, m_buf(size) {}

    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    void write(std::span<const std::byte> src)
    {
        while (!src.empty()) {
            const size_t n = std::min(src.size(), m_buf.size() - m_buf_pos);
            std::memcpy(m_buf.data() + m_buf_pos, src.data(), n);
            m_buf_pos += n;
            src = src.subspan(n);
            if (m_buf_pos == m_buf.size()) flush();
        }
    }

    /** Writes out the buffered bytes. */
    void flush()
    {
        if (m_buf_pos == 0) return;
        m_file.write_buffer(std::span{m_buf}.first(m_buf_pos));
        m_buf_pos = 0;
    }

    template <typename T>
    BufferedFileWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

#endif // ORRINDEL_STREAMS_H
