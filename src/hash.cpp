/*
 * Hashing helpers: double and single SHA-256 over a writer's stream, tagged writers, MurmurHash3
 * and the HMAC-SHA512 step of BIP 32 key derivation. The Hash overloads feed a fresh HashWriter
 * and finish with GetHash, the double hash.
 */
#include <hash.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>

#include <bit>

uint256 HashWriter::GetHash()
{
    uint256 result;
    m_ctx.Finalize(result.data());
    // Reset makes the second pass cover just the 32-byte first digest.
    m_ctx.Reset().Write(result.data(), result.size()).Finalize(result.data());
    return result;
}

uint256 HashWriter::GetSHA256()
{
    uint256 result;
    m_ctx.Finalize(result.data());
    return result;
}

uint256 Hash(std::span<const std::byte> a)
{
    HashWriter w;
    w.write(a);
    return w.GetHash();
}

// The spans are joined without a separator: "ab" with "c" hashes like "a" with "bc".
uint256 Hash(std::span<const std::byte> a, std::span<const std::byte> b)
{
    HashWriter w;
    w.write(a);
    w.write(b);
    return w.GetHash();
}

HashWriter MakeTaggedHashWriter(std::string_view tag)
{
    uint256 tag_hash;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash.data());
    HashWriter writer;
    // The tag's digest goes in twice, filling one 64-byte SHA-256 block before the caller's
    // message.
    writer.write(std::as_bytes(std::span{tag_hash}));
    writer.write(std::as_bytes(std::span{tag_hash}));
    return writer;
}

uint256 HashUint256Once(const uint256& value)
{
    uint256 result;
    CSHA256().Write(value.data(), value.size()).Finalize(result.data());
    return result;
}

uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data)
{
    uint32_t h1 = seed;
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    const size_t nblocks = data.size() / 4;
    for (size_t i = 0; i < nblocks; ++i) {
        uint32_t k1 = ReadLE32(data.data() + 4 * i);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }
    // The 0 to 3 bytes after the last full block, taken as little-endian: 7 bytes give one block
    // and a tail of 3. A multiple of 4 matches no case.
    const unsigned char* tail = data.data() + 4 * nblocks;
    uint32_t k1 = 0;
    switch (data.size() & 3) {
    case 3: k1 ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }
    // Zero tail bytes leave h1 unchanged, so the length is what separates inputs differing only in
    // them.
    h1 ^= uint32_t(data.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}

void Bip32ChildHash(const unsigned char chain_code[32], uint32_t child, unsigned char header,
                    const unsigned char data[32], unsigned char out[64])
{
    unsigned char num[4];
    // BIP 32 takes the child number big-endian; the message is 1 + 32 + 4 = 37 bytes, keyed by the
    // chain code.
    WriteBE32(num, child);
    HmacSha512(chain_code, 32).Write(&header, 1).Write(data, 32).Write(num, 4).Finalize(out);
}
