#ifndef ORRINDEL_HASH_H
#define ORRINDEL_HASH_H

#include <crypto/sha256.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <string_view>

/**
 * A writer stream that feeds every byte written to SHA-256; transaction ids and checksums are computed while the
 * bytes pass instead of from a serialized copy. Plain value; no locking.
 */
class HashWriter
{
    CSHA256 m_ctx;
    uint64_t m_written{0}; // bytes absorbed so far, a tagged writer's 64-byte prefix included

public:
    void write(std::span<const std::byte> src)
    {
        m_ctx.Write(reinterpret_cast<const unsigned char*>(src.data()), src.size());
        m_written += src.size();
    }

    /** Bytes written so far, to check fixed-layout preimages. */
    uint64_t BytesWritten() const { return m_written; }

    /** The double SHA-256 (SHA-256 of the SHA-256 digest) of what was written. Invalidates the writer. */
    uint256 GetHash();

    /** The single SHA-256 of what was written. Invalidates the writer. */
    uint256 GetSHA256();

    template <typename T>
    HashWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/**
 * Reads from a source stream and hashes every byte read, skipped bytes included, so a checksum stored after the
 * data can be compared at the end. The source must outlive the verifier.
 */
template <typename Source>
class HashVerifier : public HashWriter
{
    Source& m_source;

public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    void read(std::span<std::byte> dst)
    {
        m_source.read(dst);
        this->write(dst);
    }

    /** Reads and hashes num_bytes through a 1024-byte buffer. */
    void ignore(size_t num_bytes)
    {
        std::array<std::byte, 1024> buf;
        while (num_bytes > 0) {
            const size_t now = std::min(num_bytes, buf.size());
            read(std::span{buf}.first(now));
            num_bytes -= now;
        }
    }

    template <typename T>
    HashVerifier& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/** Writes to an AutoFile and hashes every byte written. The file must outlive the writer. */
class HashedAutoFileWriter : public HashWriter
{
    AutoFile& m_file;

public:
    explicit HashedAutoFileWriter(AutoFile& file) : m_file{file} {}

    void write(std::span<const std::byte> src)
    {
        m_file.write(src);
        HashWriter::write(src);
    }

    template <typename T>
    HashedAutoFileWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/**
 * A writer that has absorbed SHA-256(tag) twice (64 bytes, so BytesWritten() is 64): GetSHA256() after writing
 * data gives the tagged hash of that data. Writers of fixed tags are best built once and copied.
 */
HashWriter MakeTaggedHashWriter(std::string_view tag);

/** One SHA-256 (not double) of a 32-byte value. */
uint256 HashUint256Once(const uint256& value);

/** MurmurHash3, x86 32-bit variant; the length enters the final mix as its low 32 bits. */
uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data);

/**
 * The child-derivation hash of extended keys: HMAC-SHA512 keyed with the chain code over header, the 32 data bytes
 * and the child number as 4 big-endian bytes (37 bytes), into out.
 */
void Bip32ChildHash(const unsigned char chain_code[32], uint32_t child, unsigned char header,
                    const unsigned char data[32], unsigned char out[64]);

/** The double SHA-256 of the concatenation of the given byte spans. */
uint256 Hash(std::span<const std::byte> a);
uint256 Hash(std::span<const std::byte> a, std::span<const std::byte> b);

/** SHA-256 of the bytes, then SHA-256 of that digest: the checksum of wallet key records. */
inline uint256 DoubleSha256Span(const std::vector<unsigned char>& bytes)
{
    return Hash(std::as_bytes(std::span{bytes}));
}

/** Overloads for byte containers of uint8_t, char or std::byte. The views are made dynamic-extent first: a
 *  fixed-size input (an array) would otherwise pick these templates again and recurse without end. */
template <typename T>
    requires requires(const T& t) { std::as_bytes(std::span{t}); }
uint256 Hash(const T& in)
{
    return Hash(std::span<const std::byte>{std::as_bytes(std::span{in})});
}
template <typename T1, typename T2>
    requires requires(const T1& a, const T2& b) { std::as_bytes(std::span{a}); std::as_bytes(std::span{b}); }
uint256 Hash(const T1& a, const T2& b)
{
    return Hash(std::span<const std::byte>{std::as_bytes(std::span{a})},
                std::span<const std::byte>{std::as_bytes(std::span{b})});
}

#endif // ORRINDEL_HASH_H
