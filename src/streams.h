#ifndef ORRINDEL_STREAMS_H
#define ORRINDEL_STREAMS_H

// Byte streams that serialization reads from and writes to. Every stream here is a plain object without locking,
// used by one thread at a time. Reads fill the whole span or throw std::ios_base::failure with the message
// documented at the stream.

#include <serialize.h>
#include <support/allocators/zeroafterfree.h>
#include <util/obfuscation.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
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
        assert(nPos <= vchData.size());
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
    void resize(size_type n, value_type c = value_type{}) { vch.resize(n + m_read_pos, c); }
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
    void write(std::span<const value_type> src) { vch.insert(vch.end(), src.begin(), src.end()); }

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

/** Reads bits most significant first from a byte source (a SpanReader, for Golomb-Rice coded filters). */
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

/** One Golomb-Rice coded value with parameter p: a unary quotient (ones ended by a zero), then p bits. */
template <typename IStream>
uint64_t DecodeGolombRice(BitStreamReader<IStream>& bitreader, uint8_t p)
{
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r = bitreader.Read(p);
    return (q << p) + r;
}

#endif // ORRINDEL_STREAMS_H
