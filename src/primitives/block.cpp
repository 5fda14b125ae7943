/*
 * Turns block headers into bytes and back, and derives from them the header hash and the block
 * identity, which can differ. WriteWire sets the layout, 80 bytes for a legacy header and 166 for
 * version 2; the legacy hash, the serializers and the double SHA-256 identities work on those
 * bytes. The version-2 hash is instead built field by field, through tagged SHA-256 digests and
 * then two BLAKE2b passes. ReadWireAt undoes WriteWire, including its time shift. Kind bits in
 * nVersion choose which form a version-2 identity takes.
 */
#include <primitives/block.h>

#include <crypto/blake2b.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <textformat.h>
#include <util/check.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {
/**
 * A byte buffer for hash preimages, wiped when it goes out of scope. Fixed capacity: the longest preimage is the
 * 166-byte header.
 */
class Scratch
{
    std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> m_buf;
    // Only the first m_size bytes of m_buf are meaningful; the rest is uninitialised or left from
    // an earlier use.
    size_t m_size{0};

public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // Wipes the full capacity, not just m_size bytes, because clear() can leave a longer old
    // preimage behind the current size.
    ~Scratch() { CleanseMemory(m_buf.data(), m_buf.size()); }

    void clear() { m_size = 0; }
    void append(const uint8_t* data, size_t len)
    {
        // Compared by subtraction so that a huge len cannot overflow the sum; m_size never exceeds
        // the capacity, so the difference cannot wrap.
        assert(len <= m_buf.size() - m_size);
        std::memcpy(m_buf.data() + m_size, data, len);
        m_size += len;
    }
    void append(std::span<const uint8_t> bytes) { append(bytes.data(), bytes.size()); }
    void append_zeros(size_t len)
    {
        assert(len <= m_buf.size() - m_size);
        std::memset(m_buf.data() + m_size, 0, len);
        m_size += len;
    }
    void append_le32(uint32_t v)
    {
        uint8_t b[4];
        WriteLE32(b, v);
        append(b, 4);
    }
    // Records how many bytes a writer has already put into full(); it neither checks len nor fills
    // anything, so write first and pass the count that WriteWire returns.
    void resize(size_t len) { m_size = len; }
    std::span<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> full() { return m_buf; }
    const uint8_t* data() const { return m_buf.data(); }
    size_t size() const { return m_size; }
};

/** The checks of fixed preimage lengths: internal invariants that no header value can break. */
void CheckLayout(bool ok, int line, const char* func, const char* text)
{
    if (!ok) AssertionFail(__FILE__, line, func, text);
}

void WriteLE32To(HashWriter& w, uint32_t v)
{
    uint8_t b[4];
    WriteLE32(b, v);
    w.write(std::as_bytes(std::span{b}));
}

void WriteBytes(HashWriter& w, std::span<const uint8_t> bytes) { w.write(std::as_bytes(bytes)); }

/** The tagged writers of the block hash, each built once (construction is thread-safe) and then copied. */
const HashWriter& TaggedWriter(int which)
{
    // The order must match TagIndex, since which is used as a bare index. Each writer already
    // counts 0x40 bytes for its tag prefix, which is why the length checks below start from 0x40.
    // Callers write to a copy, so the prefix is hashed once per tag.
    static const HashWriter writers[] = {
        MakeTaggedHashWriter("Vellnor block hash PoW XOR key"),
        MakeTaggedHashWriter("Vellnor block hash PoW XOR mask"),
        MakeTaggedHashWriter("Vellnor prevblock header, hashed"),
        MakeTaggedHashWriter("Vellnor block header 1"),
        MakeTaggedHashWriter("Merge-mining hook"),
    };
    return writers[which];
}
enum TagIndex { TAG_XOR_KEY, TAG_XOR_MASK, TAG_PREVBLOCK, TAG_HEADER1, TAG_MM_HOOK };

uint256 DoubleSha256(const uint8_t* data, size_t len)
{
    uint256 out;
    CSHA256().Write(data, len).Finalize(out.data());
    // Reading and overwriting out in one chain works because Write has consumed the first digest
    // before Finalize stores the second.
    CSHA256().Write(out.data(), out.size()).Finalize(out.data());
    return out;
}

// Hashes in layers, so that a change to the nonces repeats only the last BLAKE2b pass. The fixed
// fields go into hash1, hash1 and mm_rhs into hash2, hash2 and the extranonce into b1, and the
// nonces join b1 in the final preimage. Field order and widths are part of the result: moving one
// line changes the hash of every version-2 header.
uint256 HeaderHashV2(const CBlockHeader& h)
{
    // 1. The hash of the XOR key, bound into the first header hash.
    HashWriter xor_key_hash = TaggedWriter(TAG_XOR_KEY);
    WriteBytes(xor_key_hash, h.xor_key);
    CheckLayout(xor_key_hash.BytesWritten() == 0x40 + 0x10, __LINE__, "GetHash", "xor_key_hash.BytesWritten() == 0x40 + 0x10");
    const uint256 xk = xor_key_hash.GetSHA256();

    // 2. The mask: none for an all-zero key, else the tagged hash of the key with its leading bits cleared.
    uint256 mask;
    if (std::any_of(h.xor_key.begin(), h.xor_key.end(), [](uint8_t b) { return b != 0; })) {
        HashWriter mask_writer = TaggedWriter(TAG_XOR_MASK);
        WriteBytes(mask_writer, h.xor_key);
        mask = mask_writer.GetSHA256();
        const unsigned c = h.xor_key_mask_clear_bits; // at most 255, so byte c / 8 is at most byte 31
        std::memset(mask.data(), 0, c / 8);
        // With c = 12, the memset clears byte 0 and this keeps the low four bits of byte 1 (0xff
        // >> 4 = 0x0f). With c = 255, bytes 0 to 30 are cleared and byte 31 keeps its lowest bit.
        mask.data()[c / 8] &= uint8_t(0xff >> (c % 8));
    }

    // 3, 4. The previous identity in reversed byte order, and its tagged hash.
    uint256 prev_rev;
    std::reverse_copy(h.hashPrevBlock.begin(), h.hashPrevBlock.end(), prev_rev.begin());
    HashWriter hp_writer = TaggedWriter(TAG_PREVBLOCK);
    WriteBytes(hp_writer, prev_rev);
    const uint256 hp = hp_writer.GetSHA256();

    // 5. The fields a miner keeps fixed.
    HashWriter h1 = TaggedWriter(TAG_HEADER1);
    WriteLE32To(h1, h.VersionWord());
    WriteBytes(h1, prev_rev);
    WriteLE32To(h1, uint32_t(h.committed_height));
    WriteBytes(h1, h.hashMerkleRoot);
    // Uses the wire time, not nTime: with the time-offset flag set, raising nTime and time_offset
    // together leaves hash1 unchanged.
    WriteLE32To(h1, h.WireTime());
    const uint8_t zero = 0;
    WriteBytes(h1, std::span{&zero, 1});
    WriteLE32To(h1, h.nBits);
    WriteLE32To(h1, h.txcount);
    WriteBytes(h1, std::span{&h.header_flags, 1});
    WriteBytes(h1, std::span{&h.xor_key_mask_clear_bits, 1});
    WriteBytes(h1, xk);
    // The 119 bytes are 4 + 32 + 4 + 32 + 4 + 1 + 4 + 4 + 1 + 1 + 32, in the order written above.
    CheckLayout(h1.BytesWritten() == 0x40 + 119, __LINE__, "GetHash", "h1.BytesWritten() == 0x40 + 119");
    const uint256 hash1 = h1.GetSHA256();

    // 6. The merge-mining hook.
    HashWriter h2 = TaggedWriter(TAG_MM_HOOK);
    WriteBytes(h2, hash1);
    const uint8_t zeros[32] = {};
    WriteBytes(h2, zeros);
    WriteBytes(h2, h.mm_rhs);
    CheckLayout(h2.BytesWritten() == 0x40 + 0x60, __LINE__, "GetHash", "h2.BytesWritten() == 0x40 + 0x60");
    const uint256 hash2 = h2.GetSHA256();

    // 7. First BLAKE2b pass over the hook and the extranonce.
    Scratch ss;
    ss.append_zeros(4);
    ss.append(hash2);
    ss.append(h.extranonce);
    // 4 zero bytes, the 32-byte hash2 and the 16-byte extranonce.
    CheckLayout(ss.size() == 52, __LINE__, "GetHash", "ss.size() == 52");
    uint256 hash;
    CheckLayout(0 == blake2b_nokey((void*)hash.begin(), hash.size(), (void*)ss.data(), ss.size()), __LINE__, "GetHash",
                "0 == blake2b_nokey((void*)hash.begin(), hash.size(), (void*)ss.data(), ss.size())");
    const uint256 b1 = hash;

    // 8, 9. Second pass, laid out by the ASIC profile.
    ss.clear();
    // The tail of profiles 0, 2 and 3: time_offset before nonce3 (profile 1 swaps them).
    auto append_nonces_and_b1 = [&] {
        ss.append_le32(h.nNonce);
        ss.append_le32(h.nonce2);
        ss.append_le32(h.time_offset);
        ss.append_le32(h.nonce3);
        ss.append(b1);
    };
    // Preimage lengths are 80 bytes for profiles 0 and 1, 128 for profile 2 and 160 for profile 3,
    // so the longest still fits the 166-byte buffer.
    switch (h.header_flags & HEADER_FLAG_PROFILE_MASK) {
    case 0: {
        uint256 hp_cut = hp;
        // Only this copy loses its first six bytes. The preimage leaves out hash2 itself, which
        // still counts through b1.
        std::memset(hp_cut.data(), 0, 6);
        ss.append(hp_cut);
        append_nonces_and_b1();
        break;
    }
    case 1:
        ss.append_le32(h.nNonce);
        ss.append_le32(h.nonce2);
        ss.append_le32(h.nonce3);
        ss.append_le32(h.time_offset);
        ss.append(b1);
        ss.append(hash2);
        break;
    default: // profiles 2 and 3 differ only by 32 more leading zero bytes
        ss.append_zeros((h.header_flags & HEADER_FLAG_PROFILE_MASK) == 2 ? 48 : 80);
        ss.append(hash2);
        append_nonces_and_b1();
        break;
    }
    CheckLayout(0 == blake2b_nokey((void*)hash.begin(), hash.size(), (void*)ss.data(), ss.size()), __LINE__, "GetHash",
                "0 == blake2b_nokey((void*)hash.begin(), hash.size(), (void*)ss.data(), ss.size())");

    // 10. Masked and reversed, so that read as a number the mask never touches the top cleared bits.
    uint256 result;
    // Byte 0 of the digest lands in byte 31, the most significant one of a uint256, so the mask's
    // cleared leading bits line up with the number's top bits.
    for (int i = 0; i < 32; ++i) result.data()[31 - i] = hash.data()[i] ^ mask.data()[i];
    return result;
}
} // namespace

uint32_t CBlockHeader::VersionWord() const
{
    // is_v2 alone decides the version-2 bit; whatever nVersion holds in that position is dropped.
    return (uint32_t(nVersion) & ~BLOCK_VERSION_V2_BIT) | (is_v2 ? BLOCK_VERSION_V2_BIT : 0);
}

uint32_t CBlockHeader::WireTime() const
{
    // Only the version-2 form carries time_offset, so only there can the reader add it back.
    if (is_v2 && (header_flags & HEADER_FLAG_TIME_OFFSET)) return nTime - time_offset;
    return nTime;
}

// Returns the number of bytes written. For a legacy header that is 80, and the rest of out stays
// untouched, so callers must use the returned length.
size_t CBlockHeader::WriteWire(std::span<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> out) const
{
    uint8_t* p = out.data();
    WriteLE32(p + 0, VersionWord());
    std::memcpy(p + 4, hashPrevBlock.data(), 32);
    std::memcpy(p + 36, hashMerkleRoot.data(), 32);
    WriteLE32(p + 68, WireTime());
    WriteLE32(p + 72, nBits);
    WriteLE32(p + 76, nNonce);
    if (!is_v2) return BLOCK_HEADER_LEGACY_SERIALIZED_SIZE;
    WriteLE32(p + 80, nonce2);
    WriteLE32(p + 84, nonce3);
    std::memcpy(p + 88, extranonce.data(), 16);
    WriteLE32(p + 104, time_offset);
    WriteLE32(p + 108, txcount);
    p[112] = header_flags;
    p[113] = xor_key_mask_clear_bits;
    std::memcpy(p + 114, xor_key.data(), 16);
    WriteLE32(p + 130, uint32_t(committed_height));
    std::memcpy(p + 134, mm_rhs.data(), 32);
    return BLOCK_HEADER_V2_SERIALIZED_SIZE;
}

void CBlockHeader::ReadWire(std::span<const uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> in) { ReadWireAt(in.data()); }

// Needs 80 readable bytes for a legacy header and 166 when the version-2 bit is set in the first
// word; the length is not checked here.
void CBlockHeader::ReadWireAt(const uint8_t* p)
{
    const uint32_t word = ReadLE32(p + 0);
    // A version-2 header sets every field below; a legacy one has the version-2 fields zero.
    if (!(word & BLOCK_VERSION_V2_BIT)) *this = CBlockHeader{};
    is_v2 = (word & BLOCK_VERSION_V2_BIT) != 0;
    nVersion = int32_t(word & ~BLOCK_VERSION_V2_BIT);
    std::memcpy(hashPrevBlock.data(), p + 4, 32);
    std::memcpy(hashMerkleRoot.data(), p + 36, 32);
    nTime = ReadLE32(p + 68);
    nBits = ReadLE32(p + 72);
    nNonce = ReadLE32(p + 76);
    if (!is_v2) return;
    nonce2 = ReadLE32(p + 80);
    nonce3 = ReadLE32(p + 84);
    std::memcpy(extranonce.data(), p + 88, 16);
    time_offset = ReadLE32(p + 104);
    txcount = ReadLE32(p + 108);
    header_flags = p[112];
    xor_key_mask_clear_bits = p[113];
    std::memcpy(xor_key.data(), p + 114, 16);
    committed_height = int32_t(ReadLE32(p + 130));
    std::memcpy(mm_rhs.data(), p + 134, 32);
    // Must come last, once both the flags and time_offset have been read from the wire.
    if (header_flags & HEADER_FLAG_TIME_OFFSET) nTime += time_offset;
}

uint256 CBlockHeader::GetHash() const
{
    if (is_v2) return HeaderHashV2(*this);
    Scratch ss;
    ss.resize(WriteWire(ss.full()));
    return DoubleSha256(ss.data(), ss.size());
}

std::vector<unsigned char> SerializeHeaderV2(const CBlockHeader& header)
{
    Scratch ss;
    ss.resize(header.WriteWire(ss.full()));
    return std::vector<unsigned char>(ss.data(), ss.data() + ss.size());
}

void WriteHeaderHashFields(const CBlockHeader& header, CSHA256& hasher)
{
    Scratch ss;
    ss.resize(header.WriteWire(ss.full()));
    // Only feeds the bytes in and does not finalize, so the caller can hash more data before or
    // after the header.
    hasher.Write(ss.data(), ss.size());
}

namespace {
/** The kind bits of nVersion, read without the selection-height mask: what decides the identity's form. */
uint32_t IdentityKindBits(const CBlockHeader& header)
{
    return (uint32_t(header.nVersion) & BLOCK_VERSION_WORK_KIND_MASK) >> BLOCK_VERSION_WORK_KIND_SHIFT;
}
} // namespace

// False only for a version-2 header of kind 1, whose identity stops after the first 80 wire bytes.
// Must agree with the branches of GetBlockIdentity.
bool IdentityCoversWholeHeader(const CBlockHeader& header)
{
    return !header.is_v2 || IdentityKindBits(header) != 1;
}

uint256 GetBlockIdentity(const CBlockHeader& header)
{
    if (!header.is_v2) return header.GetHash();
    const uint32_t kind = IdentityKindBits(header);
    if (kind == 0) return header.GetHash();
    Scratch ss;
    ss.resize(header.WriteWire(ss.full()));
    if (kind == 1) {
        CheckLayout(ss.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE, __LINE__, "GetBlockIdentity",
                    "ss.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE");
        // Hashes the part laid out like a legacy header, with the version-2 bit still set in its
        // version word. Wire bytes from offset 80 on do not affect this identity.
        return DoubleSha256(ss.data(), BLOCK_HEADER_LEGACY_SERIALIZED_SIZE);
    }
    return DoubleSha256(ss.data(), ss.size());
}

// Gives no kind for a word without the version-2 bit or with any bit of mask set; a mask of 0
// accepts every version-2 word.
std::optional<uint8_t> WorkKindIdFromVersion(uint32_t version_word, uint32_t mask)
{
    if (!(version_word & BLOCK_VERSION_V2_BIT) || (version_word & mask)) return std::nullopt;
    return uint8_t((version_word & BLOCK_VERSION_WORK_KIND_MASK) >> BLOCK_VERSION_WORK_KIND_SHIFT);
}

std::optional<uint8_t> WorkKindOfHeader(const CBlockHeader& header, int32_t work_kind_selection_height)
{
    if (!header.is_v2) return std::nullopt;
    // A negative committed height never counts as selected, even if the selection height is
    // negative too.
    const bool selected = header.committed_height >= 0 && header.committed_height >= work_kind_selection_height;
    return WorkKindIdFromVersion(header.VersionWord(), selected ? 0 : PRE_SELECTION_VERSION_MASK);
}

void SetHeaderWorkKind(CBlockHeader& header, uint8_t kind)
{
    assert(kind <= 3);
    header.is_v2 = true;
    uint32_t v = uint32_t(header.nVersion);
    v = (v & ~BLOCK_VERSION_WORK_KIND_MASK) | (uint32_t{kind} << BLOCK_VERSION_WORK_KIND_SHIFT);
    // Keeps the version from ending up as 0 to 3: if bits 2 to 30 are all zero, the low byte
    // becomes 4. With kind 0, an nVersion of 1 turns into 4.
    if ((v & 0x7ffffffc) == 0) v = (v & ~uint32_t{0xff}) | 4;
    header.nVersion = int32_t(v);
}

std::string CBlock::ToString() const
{
    std::string s = textformat::format(
        "CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
        GetHash().ToString(), VersionWord(), hashPrevBlock.ToString(), hashMerkleRoot.ToString(), nTime, nBits,
        nNonce, vtx.size());
    for (const CTransactionRef& tx : vtx) s += "  " + tx->ToString() + "\n";
    return s;
}
