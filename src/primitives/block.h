#ifndef ORRINDEL_PRIMITIVES_BLOCK_H
#define ORRINDEL_PRIMITIVES_BLOCK_H

#include <crypto/cleanse.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

class CSHA256;
class DataStream;

/** Bytes of the legacy header form, which is also the first part of the version-2 form. */
inline constexpr size_t BLOCK_HEADER_LEGACY_SERIALIZED_SIZE = 80;
/** Bytes of a version-2 header in its wire form: the legacy part and the 86-byte extension. The work functions of
 *  the fp8gym and poseidon2 kinds take headers in this form. */
inline constexpr size_t BLOCK_HEADER_V2_SERIALIZED_SIZE = 166;

/** Bit 31 of the version word marks a version-2 header. */
inline constexpr uint32_t BLOCK_VERSION_V2_BIT = 0x80000000;
/** Bits 8-9 of a version-2 version word name the work kind. */
inline constexpr uint32_t BLOCK_VERSION_WORK_KIND_MASK = 0x00000300;
inline constexpr int BLOCK_VERSION_WORK_KIND_SHIFT = 8;
/** Version bits 10, 11 and 14-27: below the work-kind selection height a version-2 header with any of them set has
 *  no work kind. */
inline constexpr uint32_t PRE_SELECTION_VERSION_MASK = 0x0fffcc00;
/** header_flags: bits 0-1 the ASIC profile (hashing layout), bit 2 the wire time is reduced by time_offset. */
inline constexpr uint8_t HEADER_FLAG_PROFILE_MASK = 0x03;
inline constexpr uint8_t HEADER_FLAG_TIME_OFFSET = 0x04;

/**
 * The block header: the six legacy fields and the version-2 extension. A plain value. On the wire a legacy header
 * is 80 bytes and a version-2 header 166; a legacy header read from the wire has every version-2 field zero.
 * The wire order of the fields differs from their order here; see SerializeHeaderV2.
 */
class CBlockHeader
{
public:
    bool is_v2{false};
    int32_t nVersion{0};       // bit 31 is never stored: reading clears it and writing ignores it
    uint256 hashMerkleRoot;
    uint32_t nTime{0};         // the full time, also when the wire carries it reduced by time_offset
    uint32_t nBits{0};
    uint32_t nNonce{0};
    uint32_t nonce2{0};
    uint32_t nonce3{0};
    std::array<uint8_t, 16> extranonce{};
    uint8_t header_flags{0};
    uint32_t time_offset{0};
    uint8_t xor_key_mask_clear_bits{0}; // leading bits of the XOR mask cleared, 0-255
    std::array<uint8_t, 16> xor_key{};  // all zero: no mask
    uint256 mm_rhs;                     // merge-mining hook right-hand side
    uint32_t txcount{0};
    uint256 hashPrevBlock;              // GetBlockIdentity of the previous block
    int32_t committed_height{0};

    CBlockHeader() = default;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> wire;
        const size_t len = WriteWire(wire);
        s.write(std::as_bytes(std::span{wire}.first(len)));
        CleanseMemory(wire.data(), wire.size());
    }
    /** Only a short stream fails; field values never do. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if constexpr (std::is_same_v<Stream, DataStream>) {
            // A message's headers are read where they lie in its buffer: no copy, and no copy to wipe. A buffer too
            // short for the header takes the copying reads below, which fail as they always have.
            if (s.size() >= BLOCK_HEADER_LEGACY_SERIALIZED_SIZE) {
                const auto* at = reinterpret_cast<const uint8_t*>(s.data());
                const size_t len = (at[3] & 0x80) ? BLOCK_HEADER_V2_SERIALIZED_SIZE : BLOCK_HEADER_LEGACY_SERIALIZED_SIZE;
                if (s.size() >= len) {
                    ReadWireAt(at);
                    s.ignore(len);
                    return;
                }
            }
        }
        std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> wire;
        s.read(std::as_writable_bytes(std::span{wire}.first(BLOCK_HEADER_LEGACY_SERIALIZED_SIZE)));
        if (wire[3] & 0x80) s.read(std::as_writable_bytes(std::span{wire}.subspan(BLOCK_HEADER_LEGACY_SERIALIZED_SIZE)));
        ReadWire(wire);
        CleanseMemory(wire.data(), wire.size());
    }

    /** All fields zero, version-2 fields included. */
    void SetNull() { *this = CBlockHeader{}; }
    bool IsNull() const { return nBits == 0; }

    /** nVersion with bit 31 cleared, and bit 31 set for a version-2 header. */
    uint32_t VersionWord() const;
    /** nTime, or nTime - time_offset (mod 2^32) for a version-2 header with HEADER_FLAG_TIME_OFFSET. */
    uint32_t WireTime() const;
    int64_t GetBlockTime() const { return int64_t{nTime}; }

    /**
     * The block hash: double SHA-256 of the 80 bytes for a legacy header; for a version-2 header the tagged
     * SHA-256 chain and two BLAKE2b-256 passes laid out by the ASIC profile, finished with the XOR mask. It is the
     * proof-of-work digest of the "blake2b" kind and the hash genesis blocks are checked against.
     */
    uint256 GetHash() const;

    /**
     * Writes the wire form into out and returns its length (80 or 166). The single definition of the layout;
     * everything that serialises or hashes a header goes through it.
     */
    size_t WriteWire(std::span<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> out) const;
    /** Sets every field from a wire form whose first 80 bytes, and all 166 when bit 31 is set, are filled. */
    void ReadWire(std::span<const uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> in);

private:
    /** ReadWire from bytes of which only the header's own 80 or 166 (by bit 31 of the first word) are read. */
    void ReadWireAt(const uint8_t* in);
};

/**
 * Copies every header field but the predecessor's identity and the committed height between two records that carry
 * them under the header's names: a header, a block index entry, a buffered header. The two left out are the ones a
 * chain position gives back.
 */
template <typename From, typename To>
void CopyHeaderBodyFields(const From& from, To& to)
{
    to.is_v2 = from.is_v2;
    to.nVersion = from.nVersion;
    to.hashMerkleRoot = from.hashMerkleRoot;
    to.nTime = from.nTime;
    to.nBits = from.nBits;
    to.nNonce = from.nNonce;
    to.nonce2 = from.nonce2;
    to.nonce3 = from.nonce3;
    to.extranonce = from.extranonce;
    to.header_flags = from.header_flags;
    to.time_offset = from.time_offset;
    to.xor_key_mask_clear_bits = from.xor_key_mask_clear_bits;
    to.xor_key = from.xor_key;
    to.mm_rhs = from.mm_rhs;
    to.txcount = from.txcount;
}

/** A header followed by its transactions, the first of which is the coinbase. */
class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx;

    // What the block checks found on this object, so that repeating them is cheap. Not serialized; set only by
    // checks that passed. Two threads must not check one block object at the same time.
    mutable bool fChecked{false};                    //!< CheckBlock passed with proof of work and merkle root
    mutable bool m_checked_merkle_root{false};       //!< CheckBlockMerkleRoot passed
    mutable bool m_checked_witness_commitment{false}; //!< a witness commitment was found and matched

    CBlock() = default;
    explicit CBlock(const CBlockHeader& header) : CBlockHeader{header} {}

    /** The header, then the transactions as the stream's TxParams say. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CBlockHeader::Serialize(s);
        ::Serialize(s, Using<VectorFormatter<TransactionRefFormatter>>(vtx));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CBlockHeader::Unserialize(s);
        ::Unserialize(s, Using<VectorFormatter<TransactionRefFormatter>>(vtx));
    }

    void SetNull()
    {
        CBlockHeader::SetNull();
        vtx.clear();
        fChecked = false;
        m_checked_merkle_root = false;
        m_checked_witness_commitment = false;
    }

    CBlockHeader GetBlockHeader() const { return *this; }

    /** One summary line, then two spaces, a transaction's text and a newline per transaction. */
    std::string ToString() const;
};

/** The wire form: 166 bytes for a version-2 header, 80 for a legacy one. */
std::vector<unsigned char> SerializeHeaderV2(const CBlockHeader& header);

/** Writes the wire form into a SHA-256 hasher. */
void WriteHeaderHashFields(const CBlockHeader& header, CSHA256& hasher);

/**
 * The block's identity: the key of the block index, what the next header carries in hashPrevBlock, and the hash
 * peers and storage use. By the kind bits of nVersion, read without the selection-height mask: legacy headers and
 * kind 0 use GetHash; kind 1 the double SHA-256 of the first 80 wire bytes (bit 31 set in the version word there);
 * kinds 2 and 3 the double SHA-256 of all 166.
 *
 * A kind-1 identity commits to the first 80 bytes only: two headers that differ in the extension share it. Block
 * validation must reject such a header on its extension fields rather than rely on the identity.
 */
uint256 GetBlockIdentity(const CBlockHeader& header);

/**
 * Whether GetBlockIdentity commits to every field of the header: false for a version-2 header of kind 1, whose
 * identity leaves out the extension (transaction count, committed height and the kind-specific fields). A check
 * that fails on such a field must not condemn the identity, which a valid header may share.
 */
bool IdentityCoversWholeHeader(const CBlockHeader& header);

/** Bits 8-9 of a version word that has bit 31 set and no bit of mask; nothing otherwise. */
std::optional<uint8_t> WorkKindIdFromVersion(uint32_t version_word, uint32_t mask);

/**
 * The work kind a header names: nothing for a legacy header. A version-2 header at a committed height of at least
 * 0 and at least work_kind_selection_height names bits 8-9 of nVersion; below it (or at a negative height), it
 * names them only when nVersion has no bit of PRE_SELECTION_VERSION_MASK.
 */
std::optional<uint8_t> WorkKindOfHeader(const CBlockHeader& header, int32_t work_kind_selection_height);

/** Makes header a version-2 header of kind (0-3, assertion); a version with nothing but bits 0-1 set gets the low
 *  byte 4. */
void SetHeaderWorkKind(CBlockHeader& header, uint8_t kind);

#endif // ORRINDEL_PRIMITIVES_BLOCK_H
