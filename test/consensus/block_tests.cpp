/*
 * Checks how a block header is written, read, hashed and identified, in its 80-byte legacy form
 * and its longer version-2 form. Headers are filled from seeded generators, so a failure can be
 * repeated. Most tests pass them through Wire and ReadHeader and compare the bytes at fixed
 * offsets or the fields. The version-2 hash is compared with a second computation that starts from
 * the wire bytes, so a mistake in the layout or in a preimage makes the two differ. Further tests
 * cover the work kind in the version field, the block identity that depends on it, and whole
 * blocks.
 */
#include "header_bytes.h"

#include <crypto/blake2b.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace off = header_offsets;

// Widens each byte before shifting, so a high byte of 0x80 or more does not land in the sign bit
// of an int. The caller must make sure that four bytes exist from `at` on.
uint32_t LE32(const Bytes& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; }

// The second pass reads h in full before Finalize overwrites it, so one buffer serves both rounds.
uint256 Sha256d(const uint8_t* data, size_t len)
{
    uint256 h;
    CSHA256().Write(data, len).Finalize(h.data());
    CSHA256().Write(h.data(), 32).Finalize(h.data());
    return h;
}

// Takes the low byte of one draw per output byte. The number and order of draws decide what a
// given seed produces, here and in RandomV2Header.
uint256 Random256(std::mt19937& rng)
{
    uint256 v;
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

/** A version-2 header with every field random (flags as given). */
CBlockHeader RandomV2Header(std::mt19937& rng, uint8_t flags)
{
    CBlockHeader h;
    h.is_v2 = true;
    // Bit 31 marks version 2 on the wire and is not kept in memory, so a value with it set would
    // not survive a round trip.
    h.nVersion = int32_t(rng() & 0x7fffffff);
    h.hashPrevBlock = Random256(rng);
    h.hashMerkleRoot = Random256(rng);
    h.nTime = rng();
    h.nBits = rng();
    h.nNonce = rng();
    h.nonce2 = rng();
    h.nonce3 = rng();
    for (auto& b : h.extranonce) b = uint8_t(rng());
    h.time_offset = rng();
    h.txcount = rng();
    h.header_flags = flags;
    h.xor_key_mask_clear_bits = uint8_t(rng());
    for (auto& b : h.xor_key) b = uint8_t(rng());
    // May be negative, which exercises the signed conversion of the height.
    h.committed_height = int32_t(rng());
    h.mm_rhs = Random256(rng);
    return h;
}

Bytes Wire(const CBlockHeader& h)
{
    DataStream ds;
    ds << h;
    return Bytes(reinterpret_cast<const uint8_t*>(ds.data()), reinterpret_cast<const uint8_t*>(ds.data()) + ds.size());
}

CBlockHeader ReadHeader(const Bytes& b)
{
    DataStream ds{b};
    CBlockHeader h;
    ds >> h;
    // Leftover bytes fail the test, so callers must pass exactly one header.
    EXPECT_TRUE(ds.empty());
    return h;
}

// Compares field by field so that a failure names the field. A field added to the header has to be
// added here too, or the round-trip tests will not notice its loss.
void ExpectSameFields(const CBlockHeader& a, const CBlockHeader& b)
{
    EXPECT_EQ(a.is_v2, b.is_v2);
    EXPECT_EQ(a.nVersion, b.nVersion);
    EXPECT_EQ(a.hashPrevBlock, b.hashPrevBlock);
    EXPECT_EQ(a.hashMerkleRoot, b.hashMerkleRoot);
    EXPECT_EQ(a.nTime, b.nTime);
    EXPECT_EQ(a.nBits, b.nBits);
    EXPECT_EQ(a.nNonce, b.nNonce);
    EXPECT_EQ(a.nonce2, b.nonce2);
    EXPECT_EQ(a.nonce3, b.nonce3);
    EXPECT_EQ(a.extranonce, b.extranonce);
    EXPECT_EQ(a.time_offset, b.time_offset);
    EXPECT_EQ(a.txcount, b.txcount);
    EXPECT_EQ(a.header_flags, b.header_flags);
    EXPECT_EQ(a.xor_key_mask_clear_bits, b.xor_key_mask_clear_bits);
    EXPECT_EQ(a.xor_key, b.xor_key);
    EXPECT_EQ(a.committed_height, b.committed_height);
    EXPECT_EQ(a.mm_rhs, b.mm_rhs);
}

TEST(BlockHeader, VersionTwoWireLayoutAndRoundTrip)
{
    std::mt19937 rng{20240601};
    for (uint8_t flags : {0x00, 0x03, 0xf8}) { // bit 2 clear: the wire time is nTime itself
        const CBlockHeader h = RandomV2Header(rng, flags);
        const Bytes b = Wire(h);
        ASSERT_EQ(b.size(), BLOCK_HEADER_V2_SERIALIZED_SIZE);
        EXPECT_EQ(SerializeHeaderV2(h), b);
        // nVersion has bit 31 clear in memory, and the writer sets it as the version-2 mark.
        EXPECT_EQ(LE32(b, off::VERSION), uint32_t(h.nVersion) | 0x80000000);
        EXPECT_TRUE(std::equal(h.hashPrevBlock.begin(), h.hashPrevBlock.end(), b.begin() + off::PREV));
        EXPECT_TRUE(std::equal(h.hashMerkleRoot.begin(), h.hashMerkleRoot.end(), b.begin() + off::MERKLE));
        EXPECT_EQ(LE32(b, off::TIME), h.nTime);
        EXPECT_EQ(LE32(b, off::BITS), h.nBits);
        EXPECT_EQ(LE32(b, off::NONCE), h.nNonce);
        EXPECT_EQ(LE32(b, off::NONCE2), h.nonce2);
        EXPECT_EQ(LE32(b, off::NONCE3), h.nonce3);
        EXPECT_TRUE(std::equal(h.extranonce.begin(), h.extranonce.end(), b.begin() + off::EXTRANONCE));
        EXPECT_EQ(LE32(b, off::TIME_OFFSET), h.time_offset);
        EXPECT_EQ(LE32(b, off::TXCOUNT), h.txcount);
        EXPECT_EQ(b[off::FLAGS], h.header_flags);
        EXPECT_EQ(b[off::MASK_BITS], h.xor_key_mask_clear_bits);
        EXPECT_TRUE(std::equal(h.xor_key.begin(), h.xor_key.end(), b.begin() + off::XOR_KEY));
        EXPECT_EQ(int32_t(LE32(b, off::HEIGHT)), h.committed_height);
        EXPECT_TRUE(std::equal(h.mm_rhs.begin(), h.mm_rhs.end(), b.begin() + off::MM_RHS));
        ExpectSameFields(ReadHeader(b), h);
    }
}

TEST(BlockHeader, LegacyFormIsEightyBytesWithTheExtensionZero)
{
    std::mt19937 rng{7};
    CBlockHeader h = RandomV2Header(rng, 0);
    // The extension fields keep their random values in memory, so the test shows that they neither
    // reach the wire nor change the hash.
    h.is_v2 = false;
    const Bytes b = Wire(h);
    ASSERT_EQ(b.size(), 80u);
    EXPECT_EQ(SerializeHeaderV2(h), b);
    // The version is little-endian, so byte 3 holds its bits 24 to 31 and 0x80 there is bit 31.
    EXPECT_EQ(b[3] & 0x80, 0);
    const CBlockHeader back = ReadHeader(b);
    // Default-constructed, so the extension fields and is_v2 must read back with their initial
    // values and not those of h.
    CBlockHeader expected;
    expected.nVersion = h.nVersion;
    expected.hashPrevBlock = h.hashPrevBlock;
    expected.hashMerkleRoot = h.hashMerkleRoot;
    expected.nTime = h.nTime;
    expected.nBits = h.nBits;
    expected.nNonce = h.nNonce;
    ExpectSameFields(back, expected);
    // Hash and identity of a legacy header are both the double SHA-256 of the 80 bytes.
    EXPECT_EQ(h.GetHash(), Sha256d(b.data(), b.size()));
    EXPECT_EQ(GetBlockIdentity(h), h.GetHash());
    CSHA256 hasher;
    // Feeding the hasher field by field must give the same digest as hashing the 80 serialized
    // bytes at once.
    WriteHeaderHashFields(h, hasher);
    uint256 single;
    hasher.Finalize(single.data());
    uint256 expected_single;
    CSHA256().Write(b.data(), b.size()).Finalize(expected_single.data());
    EXPECT_EQ(single, expected_single);
}

TEST(BlockHeader, VersionBitThirtyOneNeverReachesTheWireFromMemory)
{
    CBlockHeader h;
    h.nVersion = int32_t(0x80000004u);
    EXPECT_EQ(Wire(h).size(), 80u); // a stray bit 31 does not make it a version-2 header
    // The stray bit is dropped on writing: 0x80000004 goes out as 4.
    EXPECT_EQ(LE32(Wire(h), 0), 4u);
    h.is_v2 = true;
    const Bytes b = Wire(h);
    EXPECT_EQ(LE32(b, 0), 0x80000004u);
    const CBlockHeader back = ReadHeader(b);
    EXPECT_TRUE(back.is_v2);
    // Reading turns bit 31 into is_v2 and removes it from nVersion.
    EXPECT_EQ(back.nVersion, 4);
}

TEST(BlockHeader, TimeOffsetWrapsOnTheWireAndReadsBack)
{
    CBlockHeader h;
    h.is_v2 = true;
    h.header_flags = HEADER_FLAG_TIME_OFFSET;
    h.nTime = 100;
    h.time_offset = 1000;
    const Bytes b = Wire(h);
    // 100 - 1000 wraps modulo 2^32 to 4294966396. Adding the offset of 1000 on reading wraps back
    // to 100.
    EXPECT_EQ(LE32(b, off::TIME), uint32_t(100 - 1000));
    EXPECT_EQ(ReadHeader(b).nTime, 100u);
    // A legacy header carries no offset, so the flag in memory must not reduce its time.
    h.is_v2 = false;
    EXPECT_EQ(LE32(Wire(h), off::TIME), 100u);
    // A short stream is the only read failure.
    Bytes short_v2 = b;
    short_v2.pop_back();
    DataStream ds{short_v2};
    CBlockHeader out;
    EXPECT_THROW(ds >> out, std::ios_base::failure);
}

TEST(BlockHeader, ReadingFromAMessageBufferEqualsTheCopyingReadAndFailsAlikeWhenShort)
{
    // A message buffer is read in place; any other stream copies. Both must give every field, consume the header's
    // own bytes only, and leave no field of what the object held before; a short buffer fails the same way.
    std::mt19937 rng{166};
    std::vector<CBlockHeader> headers;
    // 0x07 sets the time-offset flag together with both profile bits.
    for (uint8_t flags : {uint8_t{0}, uint8_t{HEADER_FLAG_TIME_OFFSET}, uint8_t{0x07}}) headers.push_back(RandomV2Header(rng, flags));
    CBlockHeader legacy = RandomV2Header(rng, 0);
    legacy.is_v2 = false;
    headers.push_back(legacy);
    for (const CBlockHeader& h : headers) {
        SCOPED_TRACE(h.is_v2 ? "version 2" : "legacy");
        const Bytes wire = Wire(h);
        ASSERT_EQ(wire.size(), h.is_v2 ? BLOCK_HEADER_V2_SERIALIZED_SIZE : BLOCK_HEADER_LEGACY_SERIALIZED_SIZE);
        const CBlockHeader expected = ReadHeader(wire);
        Bytes followed = wire;
        followed.push_back(0xab); // the next field of the message
        DataStream in_place{followed};
        // Both targets start as random version-2 headers, so a field that the read fails to reset,
        // such as the extension of a legacy header, shows up as a difference.
        CBlockHeader a = RandomV2Header(rng, 0x07);
        in_place >> a;
        SpanReader copying{followed};
        CBlockHeader b = RandomV2Header(rng, 0x07);
        copying >> b;
        ExpectSameFields(a, expected);
        ExpectSameFields(b, expected);
        // Writing the result again must give the original bytes, without the extra one that
        // followed them.
        EXPECT_EQ(Wire(a), wire);
        EXPECT_EQ(in_place.size(), 1U);
        EXPECT_EQ(copying.size(), 1U);
        // Tries every shorter length from 0 up to one byte less than the full header, so the cut
        // falls at and inside each field.
        for (size_t len = 0; len < wire.size(); ++len) {
            const Bytes cut(wire.begin(), wire.begin() + long(len));
            DataStream short_buffer{cut};
            SpanReader short_span{cut};
            CBlockHeader out;
            EXPECT_THROW(short_buffer >> out, std::ios_base::failure) << len;
            EXPECT_THROW(short_span >> out, std::ios_base::failure) << len;
            // Both took the legacy part when it was there, as the copying read always has.
            EXPECT_EQ(short_buffer.size(), short_span.size()) << len;
        }
    }
}

// The kind sits in bits 8 and 9 of the version. For 0x304 and kind 2, the old bits are cleared to
// give 4 and 0x200 is added, which makes 0x204. For kind 0 the versions 0, 1 and 3 become 4, while
// 2 with kind 1 stays 2 and gives 0x102.
TEST(BlockHeader, SetHeaderWorkKind)
{
    struct Case {
        int32_t version;
        uint8_t kind;
        int32_t expected;
    };
    const Case cases[] = {
        {0x20000000, 3, 0x20000300}, {0, 0, 4}, {1, 0, 4}, {2, 1, 0x102}, {3, 0, 4}, {0x20000300, 0, 0x20000000},
        {0x304, 2, 0x204},
    };
    for (const Case& c : cases) {
        CBlockHeader h;
        h.nVersion = c.version;
        SetHeaderWorkKind(h, c.kind);
        EXPECT_TRUE(h.is_v2);
        EXPECT_EQ(h.nVersion, c.expected) << std::hex << c.version << " kind " << int(c.kind);
    }
}

TEST(BlockHeader, WorkKindOfVersionAndHeader)
{
    constexpr int32_t SELECTION = 1787;
    EXPECT_EQ(WorkKindIdFromVersion(0x00000300, 0), std::nullopt); // bit 31 clear, whatever the mask
    EXPECT_EQ(WorkKindIdFromVersion(0x80000300, 0), 3);
    // 0x500 is kind 1 with bit 10 set. That bit is covered by the mask, so no kind is reported.
    // With a mask of 0, as on the next line, bits 8 and 9 give kind 1.
    EXPECT_EQ(WorkKindIdFromVersion(0x80000500, PRE_SELECTION_VERSION_MASK), std::nullopt);
    EXPECT_EQ(WorkKindIdFromVersion(0x80000500, 0), 1);

    CBlockHeader h;
    h.is_v2 = true;
    h.nVersion = 0x20000500; // kind 1 with bit 10 set
    struct Case {
        int32_t height;
        std::optional<uint8_t> expected;
    };
    // The mask applies below the selection height: 1786 gives no kind, while 1787 and 1792 give
    // kind 1.
    for (const Case& c : {Case{SELECTION - 1, std::nullopt}, Case{SELECTION, 1}, Case{SELECTION + 5, 1},
                          Case{-1, std::nullopt}, Case{0, std::nullopt}}) {
        h.committed_height = c.height;
        EXPECT_EQ(WorkKindOfHeader(h, SELECTION), c.expected) << c.height;
    }
    // A negative height never counts as selected, even with a negative selection height.
    h.committed_height = -5;
    // -5 lies above -10, so a plain comparison of heights would accept it. The sign has to be
    // checked separately.
    EXPECT_EQ(WorkKindOfHeader(h, -10), std::nullopt);
    h.nVersion = 0x20000200;
    EXPECT_EQ(WorkKindOfHeader(h, SELECTION), 2); // no masked bit: the kind applies below the height too
    h.is_v2 = false;
    h.committed_height = SELECTION;
    // A legacy header has no work kind, even at the selection height and with kind bits set.
    EXPECT_EQ(WorkKindOfHeader(h, SELECTION), std::nullopt);
}

/**
 * The version-2 block hash computed from the wire bytes (not the fields), so that the field layout and the hash
 * preimages are checked against each other.
 */
uint256 ReferenceHashFromWire(const Bytes& w)
{
    auto sha = [](const Bytes& m) {
        uint256 h;
        CSHA256().Write(m.data(), m.size()).Finalize(h.data());
        return Bytes(h.begin(), h.end());
    };
    // Hashes the tag, then hashes that digest twice in a row followed by the message. Each tag
    // thus gives its own hash function, and equal messages under different tags do not give equal
    // digests.
    auto tagged = [&](const std::string& tag, const Bytes& msg) {
        const Bytes t = sha(Bytes(tag.begin(), tag.end()));
        Bytes m = t;
        m.insert(m.end(), t.begin(), t.end());
        m.insert(m.end(), msg.begin(), msg.end());
        return sha(m);
    };
    auto blake = [](const Bytes& m) {
        Bytes out(32);
        EXPECT_EQ(blake2b_nokey(out.data(), 32, m.data(), m.size()), 0);
        return out;
    };
    auto at = [&](size_t o, size_t n) { return Bytes(w.begin() + o, w.begin() + o + n); };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes r;
        for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
        return r;
    };
    const Bytes key = at(off::XOR_KEY, 16);
    const Bytes xk = tagged("Vellnor block hash PoW XOR key", key);
    Bytes mask(32, 0);
    // An all-zero key leaves the mask zero, so the final XOR changes nothing and the count of
    // cleared bits has no effect on the mask.
    if (std::any_of(key.begin(), key.end(), [](uint8_t b) { return b; })) {
        mask = tagged("Vellnor block hash PoW XOR mask", key);
        const unsigned c = w[off::MASK_BITS];
        // Clears from the most significant bit of byte 0 onward. A count of 12 makes byte 0 zero
        // and ANDs byte 1 with 0x0f. The count is one byte, so at most 255 bits are cleared, the
        // index stays within the 32 bytes and the last bit is never touched.
        for (unsigned bit = 0; bit < c; ++bit) mask[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
    }
    Bytes p = at(off::PREV, 32);
    // The previous hash enters both preimages below in reversed byte order, unlike the merkle
    // root, which is taken as it stands on the wire.
    std::reverse(p.begin(), p.end());
    const Bytes hp = tagged("Vellnor prevblock header, hashed", p);
    // Uses the wire time, from which any offset has already been subtracted. Bytes{0} is a single
    // zero byte, whereas Bytes(32, 0) below is 32 of them.
    const Bytes h1 = tagged("Vellnor block header 1",
                            cat({at(off::VERSION, 4), p, at(off::HEIGHT, 4), at(off::MERKLE, 32), at(off::TIME, 4),
                                 Bytes{0}, at(off::BITS, 4), at(off::TXCOUNT, 4), at(off::FLAGS, 1),
                                 at(off::MASK_BITS, 1), xk}));
    const Bytes h2 = tagged("Merge-mining hook", cat({h1, Bytes(32, 0), at(off::MM_RHS, 32)}));
    // The preimage has 52 bytes: 4 zero bytes, the 32 of h2 and the 16 of extranonce.
    const Bytes b1 = blake(cat({Bytes(4, 0), h2, at(off::EXTRANONCE, 16)}));
    const Bytes n1 = at(off::NONCE, 4), n2 = at(off::NONCE2, 4), n3 = at(off::NONCE3, 4), to = at(off::TIME_OFFSET, 4);
    Bytes msg;
    // The low two flag bits choose the layout of the last message. Profiles 0 and 1 give 80 bytes,
    // profile 2 gives 128 and profile 3 gives 160. The order of the nonces and the time offset
    // differs in profile 1.
    switch (w[off::FLAGS] & 3) {
    case 0: {
        Bytes hp_cut = hp;
        // Zeroes the first six bytes of a copy of the hashed previous block, which only profile 0
        // uses.
        std::fill(hp_cut.begin(), hp_cut.begin() + 6, 0);
        msg = cat({hp_cut, n1, n2, to, n3, b1});
        break;
    }
    case 1: msg = cat({n1, n2, n3, to, b1, h2}); break;
    case 2: msg = cat({Bytes(48, 0), h2, n1, n2, to, n3, b1}); break;
    case 3: msg = cat({Bytes(80, 0), h2, n1, n2, to, n3, b1}); break;
    }
    const Bytes b2 = blake(msg);
    uint256 out;
    // Digest byte 0 goes to byte 31 of the result, the most significant one. Clearing the first
    // mask bits therefore leaves the leading bits of the hash as BLAKE2b gave them.
    for (int i = 0; i < 32; ++i) out.data()[31 - i] = b2[i] ^ mask[i];
    return out;
}

TEST(BlockHash, VersionTwoHashMatchesTheWireReferenceForEveryProfile)
{
    std::mt19937 rng{99};
    for (int round = 0; round < 8; ++round) {
        for (uint8_t profile = 0; profile < 4; ++profile) {
            // Keeps the loop's profile in the low two bits and takes the other six at random.
            const uint8_t flags = uint8_t((rng() & 0xfc) | profile); // bit 2 random too
            CBlockHeader h = RandomV2Header(rng, flags);
            if (round == 0) h.xor_key.fill(0); // no mask at all
            EXPECT_EQ(h.GetHash(), ReferenceHashFromWire(Wire(h))) << int(profile) << " " << round;
            // Every nonce enters every profile.
            const uint256 before = h.GetHash();
            // Flips one bit of nNonce; the other nonces are covered by the comparison with the
            // reference.
            h.nNonce ^= 1;
            EXPECT_NE(h.GetHash(), before);
        }
    }
}

TEST(BlockHash, MaskEdgeCases)
{
    // The count of cleared bits enters H1 as well, so each case is checked against the reference, whose mask is
    // cleared bit by bit rather than by whole bytes.
    std::mt19937 rng{5};
    for (const bool zero_key : {true, false}) {
        // 0 keeps the whole mask, 1 and 7 end inside the first byte, 8 ends exactly on a byte
        // boundary and 12 inside the second byte. 200 and 248 clear 25 and 31 whole bytes, and 255
        // leaves a single bit.
        for (const uint8_t clear_bits : {0, 1, 7, 8, 12, 200, 248, 255}) {
            CBlockHeader h = RandomV2Header(rng, uint8_t(rng() & 3));
            if (zero_key) h.xor_key.fill(0);
            h.xor_key_mask_clear_bits = clear_bits;
            EXPECT_EQ(h.GetHash(), ReferenceHashFromWire(Wire(h))) << zero_key << " " << int(clear_bits);
        }
    }
}

TEST(BlockIdentity, ByWorkKind)
{
    std::mt19937 rng{11};
    CBlockHeader h = RandomV2Header(rng, 0);
    SetHeaderWorkKind(h, 0);
    // Kind 0 takes the masked BLAKE2b result as its identity. The other kinds hash the serialized
    // header with double SHA-256.
    EXPECT_EQ(GetBlockIdentity(h), h.GetHash());

    SetHeaderWorkKind(h, 1);
    Bytes w = Wire(h);
    EXPECT_EQ(GetBlockIdentity(h), Sha256d(w.data(), 80));
    EXPECT_EQ(w[3] & 0x80, 0x80); // the hashed version word has bit 31 set

    // A kind-1 identity commits to the first 80 bytes only: the extension does not change it.
    CBlockHeader other = h;
    other.nonce2 ^= 1;
    other.mm_rhs = Random256(rng);
    // Both changed fields lie in the extension, beyond byte 80.
    EXPECT_EQ(GetBlockIdentity(other), GetBlockIdentity(h));

    // With the time offset in use it hashes the wire time.
    h.header_flags = HEADER_FLAG_TIME_OFFSET;
    h.time_offset = 77;
    w = Wire(h);
    // The subtraction is unsigned, so the check also holds when nTime is below 77 and the wire
    // time wraps.
    EXPECT_EQ(LE32(w, off::TIME), h.nTime - 77);
    EXPECT_EQ(GetBlockIdentity(h), Sha256d(w.data(), 80));

    SetHeaderWorkKind(h, 2);
    const uint256 id2 = GetBlockIdentity(h);
    // The bytes must be serialized again after each change of kind, since the kind is part of the
    // version word.
    w = Wire(h);
    EXPECT_EQ(id2, Sha256d(w.data(), w.size()));
    SetHeaderWorkKind(h, 3);
    w = Wire(h);
    EXPECT_EQ(GetBlockIdentity(h), Sha256d(w.data(), w.size()));
    // Kinds 2 and 3 hash the same range of bytes, so it is the kind bits in the version that make
    // the identities differ.
    EXPECT_NE(GetBlockIdentity(h), id2);
    // The identity reads the kind bits without the selection mask.
    h.nVersion |= 0x400;
    w = Wire(h);
    // With bit 10 set, the whole header is still hashed as for kind 3. Had the mask applied, no
    // kind would have been found.
    EXPECT_EQ(GetBlockIdentity(h), Sha256d(w.data(), w.size()));
}

TEST(Block, RoundTripAndText)
{
    CBlock block;
    block.is_v2 = true;
    block.nVersion = 0x20000000;
    block.nTime = 1700000000;
    block.nBits = 0x1d00ffff;
    block.nNonce = 42;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript(Bytes{0x01, 0x01}));
    // A single 32-byte witness item, whose size enters the byte count checked below.
    coinbase.vin[0].scriptWitness.stack = {Bytes(32, 0)};
    coinbase.vout.emplace_back(50 * COIN, CScript(Bytes{0x51}));
    // The transaction must be complete here, as the reference made from it is immutable.
    block.vtx.push_back(MakeTransactionRef(coinbase));

    DataStream ds;
    ds << TX_PARAMS_WITNESS(block);
    const size_t with_witness = ds.size();
    CBlock back;
    ds >> TX_PARAMS_WITNESS(back);
    EXPECT_TRUE(ds.empty());
    ASSERT_EQ(back.vtx.size(), 1u);
    // The wtxid covers the witness, so a witness lost on the way would change it.
    EXPECT_EQ(back.vtx[0]->GetWtxid(), block.vtx[0]->GetWtxid());
    EXPECT_EQ(back.GetHash(), block.GetHash());
    DataStream no_witness;
    no_witness << TX_PARAMS_NO_WITNESS(block);
    // The two forms differ by 2 + 1 + 1 + 32 = 36 bytes for the one input's witness.
    EXPECT_EQ(no_witness.size() + 2 + 1 + 1 + 32, with_witness); // marker, flag, item count, item length, item

    const std::string text = block.ToString();
    // The text shows the version as on the wire: 0x20000000 with bit 31 added is 0xa0000000.
    EXPECT_EQ(text, "CBlock(hash=" + block.GetHash().ToString() + ", ver=0xa0000000, hashPrevBlock=" +
                        block.hashPrevBlock.ToString() + ", hashMerkleRoot=" + block.hashMerkleRoot.ToString() +
                        ", nTime=1700000000, nBits=1d00ffff, nNonce=42, vtx=1)\n  " + block.vtx[0]->ToString() + "\n");
    block.SetNull();
    EXPECT_TRUE(block.IsNull());
    // is_v2 has to be reset too, or a block object used again would be written in the long form.
    EXPECT_FALSE(block.is_v2);
    EXPECT_TRUE(block.vtx.empty());
}

} // namespace
