/*
 * Pins the exact bytes of the serialization layer: compact sizes, variable-length integers,
 * fixed-width integers, containers, formatters, stream parameters and hash blobs. Values go into
 * an in-memory stream, are compared as hex where the layout matters, and are read back from the
 * same stream. Reading consumes bytes, so one stream can serve several steps as long as the
 * earlier ones drained it. Malformed or forged input must fail with a given message, and the
 * forged-length cases also bound the memory committed before that failure.
 */
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <gtest/gtest.h>
#include <util/expect_failure.h>

#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Hex of what is still unread in the stream. It only looks at the bytes, so a test can check the
// encoding first and then read the same stream back.
std::string StreamHex(const DataStream& s)
{
    return EncodeHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The first byte either is the value, up to 252, or announces a little-endian integer: fd for two
// bytes, fe for four, ff for eight. The rows sit on both sides of each switch, for example 0xFFFF
// gives fdffff and 0x10000 gives fe00000100.
TEST(CompactSize, EncodingsAndLengths)
{
    const std::vector<std::pair<uint64_t, std::string>> cases{
        {0, "00"}, {252, "fc"}, {253, "fdfd00"}, {0xFFFF, "fdffff"}, {0x10000, "fe00000100"},
        {0xFFFFFFFF, "feffffffff"}, {0x100000000ULL, "ff0000000001000000"},
    };
    for (const auto& [n, hex] : cases) {
        DataStream s;
        WriteCompactSize(s, n);
        EXPECT_EQ(StreamHex(s), hex) << n;
        EXPECT_EQ(CompactSizeLength(n), hex.size() / 2) << n;

        // The counter takes the same write calls as a stream, so size computation and real output
        // have to agree for each row.
        SizeCounter counter;
        WriteCompactSize(counter, n);
        EXPECT_EQ(counter.size(), hex.size() / 2) << n;

        // The range check is off because the last two rows, 0xFFFFFFFF and 0x100000000, are far
        // above the limit for declared sizes.
        EXPECT_EQ(ReadCompactSize(s, /*range_check=*/false), n);
        EXPECT_TRUE(s.empty());
    }
}

TEST(CompactSize, RejectsNonCanonicalAndTooLarge)
{
    struct Case {
        std::string hex;
        const char* error; // nullptr: accepted with the value below
        uint64_t value;
        bool range_check;
    };
    // A value has only one accepted encoding: fdfc00 holds 252, which fits in a single byte, so it
    // is refused. The ffffffffff00000000 row shows that this rule holds with the range check off
    // too. The range limit itself is inclusive: 0x02000000 passes and 0x02000001 fails. The last
    // row announces two bytes but supplies one.
    const std::vector<Case> cases{
        {"fdfc00", "non-canonical ReadCompactSize()", 0, true},
        {"fdfd00", nullptr, 253, true},
        {"feffff0000", "non-canonical ReadCompactSize()", 0, true},
        {"ffffffffff00000000", "non-canonical ReadCompactSize()", 0, false},
        {"fe00000002", nullptr, 0x02000000, true},
        {"fe01000002", "ReadCompactSize(): size too large", 0, true},
        {"fe01000002", nullptr, 0x02000001, false},
        {"ff0000000001000000", "ReadCompactSize(): size too large", 0, true},
        {"fd00", "DataStream::read(): end of data", 0, true},
    };
    for (const auto& c : cases) {
        DataStream s{ParseHexBytes(c.hex)};
        if (c.error) {
            ExpectFailure([&] { ReadCompactSize(s, c.range_check); }, c.error);
        } else {
            EXPECT_EQ(ReadCompactSize(s, c.range_check), c.value) << c.hex;
        }
    }
}

TEST(CompactSize, NarrowFieldRejectsValuesBeyondItsType)
{
    DataStream s;
    // 0x10000 is one above what 16 bits can hold. Without the check the field would silently
    // become 0.
    WriteCompactSize(s, 0x10000);
    uint16_t narrow;
    ExpectFailure([&] { s >> COMPACTSIZE(narrow); }, "CompactSize exceeds limit of type");

    DataStream ok;
    WriteCompactSize(ok, 0xFFFF);
    ok >> COMPACTSIZE(narrow);
    EXPECT_EQ(narrow, 0xFFFF);
}

TEST(VarInt, EncodingsRoundTrip)
{
    // Seven bits per byte, highest group first, with the top bit set on all but the last byte.
    // Each continuation also adds one, so no value has two encodings: 80 00 reads as 0, plus one,
    // then 1 * 128 + 0 = 128, and 80 7f as 128 + 127 = 255.
    const std::vector<std::pair<uint64_t, std::string>> cases{
        {0, "00"}, {127, "7f"}, {128, "8000"}, {255, "807f"}, {256, "8100"}, {16383, "fe7f"},
        {16384, "ff00"}, {65535, "82fe7f"}, {4294967295ULL, "8efefefe7f"},
        {std::numeric_limits<uint64_t>::max(), "80fefefefefefefefe7f"},
    };
    for (const auto& [n, hex] : cases) {
        DataStream s;
        WriteVarInt<VarIntMode::DEFAULT>(s, n);
        EXPECT_EQ(StreamHex(s), hex) << n;
        EXPECT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s)), n);
    }
    DataStream s;
    // The signed kind has to carry the largest int32_t, the upper end of its range, without loss.
    int32_t height = 0x7FFFFFFF;
    s << VARINT_MODE(height, VarIntMode::NONNEGATIVE_SIGNED);
    int32_t back = 0;
    s >> VARINT_MODE(back, VarIntMode::NONNEGATIVE_SIGNED);
    EXPECT_EQ(back, height);
}

TEST(VarInt, ReadLimitsPerKind)
{
    // Zero payload bits still count through the added ones: 1, 129, 16513, 2113665, and finally
    // 2113665 * 128 = 270549120.
    DataStream a{ParseHexBytes("8080808000")};
    EXPECT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint32_t>(a)), 270549120u);

    // The largest 32-bit value: 14 + 1 = 15, then 2047, 262143, 33554431, and 33554431 * 128 + 127
    // = 4294967295. The next input raises the first group by one and no longer fits.
    DataStream b{ParseHexBytes("8efefefe7f")};
    EXPECT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint32_t>(b)), 4294967295u);

    DataStream c{ParseHexBytes("8ffefefe7f")};
    ExpectFailure([&] { ReadVarInt<VarIntMode::DEFAULT, uint32_t>(c); }, "ReadVarInt(): size too large");

    // This decodes to 4294967296, one past the 32-bit maximum, so the same bytes fail for uint32_t
    // and succeed for uint64_t just below.
    DataStream d{ParseHexBytes("8efefeff00")};
    ExpectFailure([&] { ReadVarInt<VarIntMode::DEFAULT, uint32_t>(d); }, "ReadVarInt(): size too large");
    DataStream e{ParseHexBytes("8efefeff00")};
    EXPECT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint64_t>(e)), 4294967296ULL);

    DataStream f{ParseHexBytes("87fefefe7f")}; // 2^31 does not fit the signed kind
    ExpectFailure([&] { ReadVarInt<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(f); }, "ReadVarInt(): size too large");

    // A never-ending run of continuation bytes is stopped by the range check, not by the end of the input.
    DataStream g{ParseHexBytes("ffffffffffffffffffffffff00")};
    ExpectFailure([&] { ReadVarInt<VarIntMode::DEFAULT, uint64_t>(g); }, "ReadVarInt(): size too large");
}

TEST(Serialize, IntegersAreLittleEndian)
{
    DataStream s;
    // Each type takes exactly its own width with no tag or padding: 01, then feff for -2,
    // 01020304, eight ff bytes for -1, and 01 for true. The reader must therefore use the same
    // types in the same order.
    s << uint8_t{0x01} << int16_t{-2} << uint32_t{0x04030201} << int64_t{-1} << true;
    EXPECT_EQ(StreamHex(s), "01feff01020304ffffffffffffffff01");
    uint8_t a;
    int16_t b;
    uint32_t c;
    int64_t d;
    bool e;
    s >> a >> b >> c >> d >> e;
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, -2);
    EXPECT_EQ(c, 0x04030201u);
    EXPECT_EQ(d, -1);
    EXPECT_TRUE(e);
}

TEST(Serialize, ContainersRoundTrip)
{
    // The values include empty inner elements (the first stack entry and the map value under "b"),
    // since a zero length must not disturb whatever follows it.
    const std::string str = "orrindel";
    const std::vector<uint8_t> bytes{1, 2, 3};
    const prevector<36, uint8_t> script{0x51, 0x52};
    const std::vector<std::vector<uint8_t>> stack{{}, {0xaa}, {0xbb, 0xcc}};
    const std::vector<uint32_t> words{1, 0xffffffff};
    const std::map<std::string, std::vector<uint8_t>> m{{"a", {1}}, {"b", {}}};
    const std::set<uint256> ids{uint256::ONE, uint256::ZERO};
    const std::pair<int32_t, std::string> p{-7, "x"};

    DataStream s;
    s << str << bytes << script << stack << words << m << ids << p;
    // Eighteen hex digits are nine bytes: the length 08 and the eight characters of the string.
    EXPECT_EQ(StreamHex(s).substr(0, 18), "086f7272696e64656c");

    std::string str2;
    std::vector<uint8_t> bytes2;
    prevector<36, uint8_t> script2;
    std::vector<std::vector<uint8_t>> stack2;
    std::vector<uint32_t> words2;
    std::map<std::string, std::vector<uint8_t>> m2;
    std::set<uint256> ids2;
    std::pair<int32_t, std::string> p2;
    s >> str2 >> bytes2 >> script2 >> stack2 >> words2 >> m2 >> ids2 >> p2;
    EXPECT_EQ(str2, str);
    EXPECT_EQ(bytes2, bytes);
    EXPECT_EQ(script2, script);
    EXPECT_EQ(stack2, stack);
    EXPECT_EQ(words2, words);
    EXPECT_EQ(m2, m);
    EXPECT_EQ(ids2, ids);
    EXPECT_EQ(p2, p);
    EXPECT_TRUE(s.empty());

    // Sizes computed without writing must add up to the real output. The values are written again
    // because the first stream has been read empty by now.
    uint64_t total = 0;
    for (uint64_t n : {GetSerializedSize(str), GetSerializedSize(bytes), GetSerializedSize(script),
                       GetSerializedSize(stack), GetSerializedSize(words), GetSerializedSize(m),
                       GetSerializedSize(ids), GetSerializedSize(p)}) {
        total += n;
    }
    DataStream again;
    again << str << bytes << script << stack << words << m << ids << p;
    EXPECT_EQ(total, again.size());
}

TEST(Serialize, SetAndMapKeepFirstOfRepeatedKeysAndReadTheDeclaredCount)
{
    // Count 3, elements 5, 5 and 7, and one byte ee that belongs to whatever comes next. A reader
    // that looped until the set held three elements would swallow ee as well.
    DataStream s{ParseHexBytes("03" "05" "05" "07" "ee")};
    std::set<uint8_t> set;
    s >> set;
    EXPECT_EQ(set, (std::set<uint8_t>{5, 7}));
    EXPECT_EQ(s.size(), 1u); // all three elements were consumed

    // Key 1 appears twice, with aa and then bb. The first value stays, but the second pair is
    // still consumed.
    DataStream t{ParseHexBytes("02" "01" "aa" "01" "bb")};
    std::map<uint8_t, uint8_t> map;
    t >> map;
    EXPECT_EQ(map, (std::map<uint8_t, uint8_t>{{1, 0xaa}}));
    EXPECT_TRUE(t.empty());
}

// A forged length must fail on the missing bytes, having committed at most one step of memory: for byte vectors,
// scripts and strings alike.
class ForgedLength : public ::testing::Test
{
protected:
    // Declares 30,000,000 bytes and supplies ten. The length is below the accepted maximum of
    // 0x02000000 (33,554,432), so the size check lets it pass and the failure has to come from the
    // missing data.
    DataStream MakeForged()
    {
        DataStream s;
        WriteCompactSize(s, 30000000);
        s << uint8_t{1} << uint8_t{2} << uint8_t{3} << uint8_t{4} << uint8_t{5}
          << uint8_t{6} << uint8_t{7} << uint8_t{8} << uint8_t{9} << uint8_t{10};
        return s;
    }
};

TEST_F(ForgedLength, ByteVectorCommitsOneChunk)
{
    DataStream s = MakeForged();
    std::vector<uint8_t> v;
    ExpectFailure([&] { s >> v; }, "DataStream::read(): end of data");
    EXPECT_LE(v.capacity(), MAX_ALLOC_CHUNK);
}

TEST_F(ForgedLength, ScriptCommitsOneChunk)
{
    DataStream s = MakeForged();
    prevector<36, uint8_t> script;
    ExpectFailure([&] { s >> script; }, "DataStream::read(): end of data");
    EXPECT_LE(script.capacity(), MAX_ALLOC_CHUNK);
}

TEST_F(ForgedLength, StringCommitsOneChunk)
{
    DataStream s = MakeForged();
    std::string str;
    ExpectFailure([&] { s >> str; }, "DataStream::read(): end of data");
    // The allowance is there because a string may round its capacity up beyond the size asked for.
    EXPECT_LE(str.capacity(), MAX_ALLOC_CHUNK + 64);
}

TEST(Serialize, LongByteContainersCrossChunkBoundaries)
{
    // Two full steps and a partial one, so the chunked read has to append at the right offset
    // twice and then stop short. Neighbouring bytes differ, which makes a shifted or dropped byte
    // visible.
    std::vector<uint8_t> big(MAX_ALLOC_CHUNK * 2 + 17);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    const std::string text(big.begin(), big.end());
    DataStream s;
    s << big << text;
    std::vector<uint8_t> back;
    std::string text_back;
    s >> back >> text_back;
    EXPECT_EQ(back, big);
    EXPECT_EQ(text_back, text);
}

TEST(Serialize, RecordVectorWithForgedCountFails)
{
    DataStream s;
    // The largest declared count is legal by itself, but only one record follows. The bound is in
    // bytes, so the reader must scale its step by the element size and not reserve one chunk's
    // worth of elements.
    WriteCompactSize(s, MAX_DECLARED_SIZE);
    s << uint64_t{1};
    std::vector<uint64_t> v;
    ExpectFailure([&] { s >> v; }, "DataStream::read(): end of data");
    EXPECT_LE(v.capacity() * sizeof(uint64_t), MAX_ALLOC_CHUNK);
}

TEST(Formatters, CustomUintSixBytes)
{
    DataStream s;
    uint64_t v = 0x0000123456789abcULL;
    // Only the low six bytes are written, lowest first. The largest value that fits is 2^48 - 1,
    // so 0x1000000000000 below is the first one refused.
    s << Using<CustomUintFormatter<6>>(v);
    EXPECT_EQ(StreamHex(s), "bc9a78563412");
    uint64_t back = 0;
    s >> Using<CustomUintFormatter<6>>(back);
    EXPECT_EQ(back, v);

    uint64_t too_big = 0x1000000000000ULL;
    ExpectFailure([&] { s << Using<CustomUintFormatter<6>>(too_big); }, "CustomUintFormatter value out of range");

    // 8333 is 0x208d, and the big-endian formatter writes the high byte first. The exact match
    // also shows that the refused value before it left no bytes in the stream.
    uint16_t port = 8333;
    s << Using<BigEndianFormatter<2>>(port);
    EXPECT_EQ(StreamHex(s), "208d");
}

TEST(Formatters, DifferenceCodedIndexes)
{
    DataStream s;
    // Each index is stored as its distance from the previous one plus one: 0 gives 0, 1 - (0 + 1)
    // = 0, and 5 - (1 + 1) = 3, after the count 03. Indexes must strictly increase, so the
    // repeated 3 below, where at least 4 is needed, cannot be encoded.
    const std::vector<uint32_t> ok{0, 1, 5};
    s << Using<VectorFormatter<DifferenceFormatter>>(ok);
    EXPECT_EQ(StreamHex(s), "03000003");
    std::vector<uint32_t> back;
    s >> Using<VectorFormatter<DifferenceFormatter>>(back);
    EXPECT_EQ(back, ok);

    const std::vector<uint32_t> repeated{3, 3};
    ExpectFailure([&] { s << Using<VectorFormatter<DifferenceFormatter>>(repeated); }, "differential value overflow");

    // Differences within the range check that add up past the 32-bit element type.
    DataStream forged;
    WriteCompactSize(forged, 130);
    for (int i = 0; i < 130; ++i) WriteCompactSize(forged, MAX_DECLARED_SIZE);
    ExpectFailure([&] { forged >> Using<VectorFormatter<DifferenceFormatter>>(back); }, "differential value overflow");
}

TEST(SizeCounter, OverflowThrows)
{
    // A wrapped counter would report a tiny size for huge data, so going one past the maximum has
    // to throw.
    SizeCounter c;
    c.Add(std::numeric_limits<uint64_t>::max());
    ExpectFailure([&] { c.Add(1); }, "math exceeds bounds, block cannot be validated, it may be time to fork");
    ExpectFailure([] { ThrowSizeOverflow(); }, "math exceeds bounds, block cannot be validated, it may be time to fork");
}

TEST(Serialize, AddSaturating)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(AddSaturating(max, 1), max);
    EXPECT_EQ(AddSaturating(min, -1), min);
    EXPECT_EQ(AddSaturating(-5, 3), -2);
    // Operands of opposite sign cannot overflow, so even the two extremes give their exact sum.
    EXPECT_EQ(AddSaturating(max, min), -1);
}

// A record that reads a parameter, to check that parameters reach nested serializers through every layer.
struct Flags {
    bool verbose;
};
struct Width {
    int bytes;
    SER_PARAMS_OPFUNC
};
struct Record {
    uint32_t value{0};
    // Writes the low bytes of the value, lowest first, as many as the Width on the stream says;
    // higher bytes are dropped. The width must not exceed 4, since shifting a 32-bit value by 32
    // or more is undefined.
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const Width& w = SER_PARAMS(Width);
        // The leading :: is needed because the member of the same name hides the free function
        // here.
        for (int i = 0; i < w.bytes; ++i) ::Serialize(s, uint8_t(value >> (8 * i)));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const Width& w = SER_PARAMS(Width);
        // The bytes are ORed in, so anything left from an earlier value must be cleared first.
        value = 0;
        for (int i = 0; i < w.bytes; ++i) value |= uint32_t(ser_readdata8(s)) << (8 * i);
    }
};

TEST(Params, ReachNestedSerializersAndSizeCounter)
{
    const Width two{2};
    const std::vector<Record> recs{{0x1234}, {0xffff}};
    DataStream s;
    // The width reaches the records inside the vector but leaves the count alone: 02, then 3412
    // and ffff. That makes 1 + 2 * 2 = 5 bytes, and the size counter must see the same parameter
    // to agree.
    s << two(recs);
    EXPECT_EQ(StreamHex(s), "023412ffff");
    EXPECT_EQ(GetSerializedSize(recs, two), 5u);

    std::vector<Record> back;
    s >> two(back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].value, 0xffffu);

    // Two layers of different kinds: the record finds its own kind through the outer layer.
    const Flags flags{true};
    const Width three{3};
    StreamWithParams<DataStream, Width> inner{s, three};
    StreamWithParams<decltype(inner), Flags> outer{inner, flags};
    outer << Record{0x010203};
    EXPECT_TRUE(outer.GetParams<Flags>().verbose);
    EXPECT_EQ(StreamHex(s), "030201");
}

TEST(Serialize, LengthPrefixedCountsWithTheStreamsParams)
{
    const Width four{4};
    DataStream s;
    StreamWithParams<DataStream, Width> ps{s, four};
    // The prefix 05 is four bytes for the record plus one for the integer. Had the length been
    // counted without the stream's Width, it could not match what is written after it.
    SerializeLengthPrefixed(ps, Record{7}, uint8_t{9});
    EXPECT_EQ(StreamHex(s), "050700000009");
}

} // namespace

namespace {

TEST(Serialize, BlobsAreTheirBytesInStorageOrder)
{
    uint256 id;
    for (int i = 0; i < 32; ++i) id.data()[i] = uint8_t(i);
    DataStream s;
    // A blob has a fixed size, so no length goes in front: 32 bytes in, 32 bytes out, in memory
    // order.
    s << id;
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s[0], std::byte{0});
    EXPECT_EQ(s[31], std::byte{31});
    EXPECT_EQ(GetSerializedSize(id), 32u);
    uint256 back;
    s >> back;
    EXPECT_EQ(back, id);

    uint160 short_id;
    // One byte short of the 20 that this type needs.
    DataStream too_short{std::vector<uint8_t>(19)};
    ExpectFailure([&] { too_short >> short_id; }, "DataStream::read(): end of data");
}

} // namespace
