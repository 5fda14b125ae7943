/*
 * Pins down the exact bytes, sizes and error messages of byte streams, of the bit reader and
 * writer layered on them, of Golomb-Rice coding and of keyed XOR. Several tests make a read or
 * skip fail and then carry on with the same object, to show that the failure consumed nothing. The
 * bit classes keep unfinished bits between calls, so each expected value depends on the calls
 * before it, and written bits are flushed before the output is compared in full.
 */
#include <streams.h>
#include <util/obfuscation.h>

#include <gtest/gtest.h>
#include <util/expect_failure.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// std::byte has no implicit conversion from int, so this lets the tests spell bytes as plain
// numbers, including int expressions such as 0xAA ^ 7.
std::vector<std::byte> Bytes(std::initializer_list<int> values)
{
    std::vector<std::byte> out;
    for (int v : values) out.push_back(std::byte(v));
    return out;
}

TEST(DataStream, FullyReadStreamIsEmptiedAndWritesStartAtFront)
{
    DataStream s{Bytes({1, 2, 3, 4, 5})};
    std::array<std::byte, 5> out;
    s.read(out);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.size(), 0u);
    // Writing after a complete read must not leave the five consumed bytes in front: the new bytes
    // are found at index 0.
    s.write(Bytes({8, 9}));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], std::byte{8});
    EXPECT_EQ(s.str(), std::string("\x08\x09"));
}

TEST(DataStream, FailedReadLeavesBytesUnread)
{
    DataStream s{Bytes({1, 2})};
    std::array<std::byte, 3> out;
    ExpectFailure([&] { s.read(out); }, "DataStream::read(): end of data");
    EXPECT_EQ(s.size(), 2u);
    // Four bytes are wanted and two are left. The failed extraction must not take those two,
    // because the 16-bit read below still needs them: 01 02 read with the low byte first is
    // 0x0201.
    uint32_t word;
    ExpectFailure([&] { s >> word; }, "DataStream::read(): end of data");
    uint16_t half;
    s >> half;
    EXPECT_EQ(half, 0x0201);
}

TEST(DataStream, IgnoreChecksWrapAndEnd)
{
    DataStream s{Bytes({1, 2, 3})};
    s.ignore(1);
    // The position is 1 here, so adding the largest size_t wraps round to 0, which a plain
    // comparison with the end would accept. The skip must fail on the wrap itself.
    ExpectFailure([&] { s.ignore(std::numeric_limits<size_t>::max()); }, "DataStream::ignore(): end of data");
    // Two bytes are left after the first skip, so 3 is one too many even though the stream once
    // held three.
    ExpectFailure([&] { s.ignore(3); }, "DataStream::ignore(): end of data");
    s.ignore(0);
    EXPECT_EQ(s.size(), 2u);
    s.ignore(2);
    EXPECT_TRUE(s.empty());
}

TEST(DataStream, MemoryUsageRoundsTheBlock)
{
    DataStream s;
    EXPECT_EQ(s.MemoryUsage(), sizeof(DataStream));
    s.reserve(1);
    // The count covers the allocated block with its rounding, not just the capacity: 1 reserved
    // byte counts as 32 and 100 as 128, while a stream without storage adds nothing to the
    // object's own size.
    EXPECT_EQ(s.MemoryUsage(), sizeof(DataStream) + 32);
    DataStream t;
    t.reserve(100);
    EXPECT_EQ(t.MemoryUsage(), sizeof(DataStream) + 128);
}

TEST(SpanReader, ReadsAndFailsAtEnd)
{
    const auto data = Bytes({0x34, 0x12, 0xff});
    SpanReader r{data};
    uint16_t v;
    r >> v;
    EXPECT_EQ(v, 0x1234);
    std::array<std::byte, 2> out;
    // One byte is left and two are asked for. The reader must stay where it is, so that the
    // one-byte read that follows still finds 0xff.
    ExpectFailure([&] { r.read(out); }, "SpanReader::read(): end of data");
    EXPECT_EQ(r.size(), 1u);
    r.read(std::span{out}.first(1));
    EXPECT_EQ(out[0], std::byte{0xff});
    EXPECT_TRUE(r.empty());
}

TEST(VectorWriter, OverwritesThenAppends)
{
    std::vector<unsigned char> v(10, 0xee);
    // Writing starts at index 8 of 10, so the first two of five bytes replace old ones and the
    // other three extend the vector to 13.
    VectorWriter w{v, 8};
    const auto five = Bytes({1, 2, 3, 4, 5});
    w.write(five);
    ASSERT_EQ(v.size(), 13u);
    EXPECT_EQ(v[7], 0xee);
    EXPECT_EQ(v[8], 1);
    EXPECT_EQ(v[9], 2);
    EXPECT_EQ(v[12], 5);
    w << uint8_t{6}; // nPos moved to 13: appends
    EXPECT_EQ(v.size(), 14u);
    EXPECT_EQ(v[13], 6);

    std::vector<unsigned char> empty;
    // A start position past the end is filled with zeros first: indexes 0 to 19 become 0, then the
    // 7 lands at index 20, giving 21 bytes.
    VectorWriter grown{empty, 20, uint8_t{7}};
    ASSERT_EQ(empty.size(), 21u);
    EXPECT_EQ(empty[19], 0);
    EXPECT_EQ(empty[20], 7);
}

TEST(BitStreamReader, ReadsBitsMostSignificantFirst)
{
    // In binary the input is 10110101 00001111. The reads take 1, 0, 110 (6), no bits, 1010000 and
    // finally 1111.
    const auto data = Bytes({0xB5, 0x0F});
    SpanReader r{data};
    BitStreamReader<SpanReader> bits{r};
    EXPECT_EQ(bits.Read(1), 1u);
    EXPECT_EQ(bits.Read(1), 0u);
    EXPECT_EQ(bits.Read(3), 6u);
    EXPECT_EQ(bits.Read(0), 0u);
    EXPECT_EQ(bits.Read(7), 0b1010000u); // 101 left of the first byte, then 0000 of the second
    // A width above 64 is refused before any bits are taken, as the next read still gets the last
    // four.
    EXPECT_THROW(bits.Read(65), std::out_of_range);
    EXPECT_EQ(bits.Read(4), 0b1111u);
    ExpectFailure([&] { bits.Read(1); }, "SpanReader::read(): end of data");
}

TEST(BitStreamReader, GolombRice)
{
    const auto data = Bytes({0b11001000});
    SpanReader r{data};
    BitStreamReader<SpanReader> bits{r};
    EXPECT_EQ(DecodeGolombRice(bits, 2), 9u); // 110 01: q = 2, r = 1
}

TEST(BitStreamWriter, PacksBitsMostSignificantFirstAndPadsTheLastByte)
{
    // The same fields as in the reader test, so the first byte is again 0xB5. The second holds
    // 0000, then 01 from the two-bit write, then two zero bits of padding.
    std::vector<unsigned char> out;
    VectorWriter sink{out, 0};
    BitStreamWriter<VectorWriter> bits{sink};
    bits.Write(1, 1);
    bits.Write(0, 1);
    bits.Write(6, 3);
    bits.Write(0xff, 0);
    bits.Write(0b1010000, 7); // crosses into the second byte
    EXPECT_THROW(bits.Write(0, 65), std::out_of_range);
    bits.Write(0xfffffffffffffff1, 2); // only the low bits count
    EXPECT_TRUE(out.empty()); // nothing before a whole word or a flush
    bits.Flush();
    EXPECT_EQ(out, (std::vector<unsigned char>{0xB5, 0b00000100}));
    bits.Flush(); // nothing pending: nothing written
    EXPECT_EQ(out.size(), 2u);

    // A word fills and goes out by itself; the bits beyond it wait. 60 + 8 bits: the 8 straddle the word's end.
    std::vector<unsigned char> long_out;
    VectorWriter long_sink{long_out, 0};
    BitStreamWriter<VectorWriter> words{long_sink};
    // The first 60 bits leave room for four more. 0xf7 therefore splits: its high half f completes
    // the word ending in 0xef, and the 7 waits. The next 64 one bits complete 7f ff .. ff and
    // leave four ones, which the flush pads to 0xf0.
    words.Write(0x0123456789abcde, 60);
    words.Write(0xf7, 8);
    EXPECT_EQ(long_out, (std::vector<unsigned char>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    words.Write(~uint64_t{0}, 64);
    words.Flush();
    EXPECT_EQ(long_out, (std::vector<unsigned char>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x7f, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xf0}));
}

TEST(BitStreamWriter, GolombRiceRoundTrips)
{
    // Quotients of 0, of exactly 64 and of more than one 64-bit run, and a full 64-bit remainder.
    struct Case {
        uint8_t p;
        uint64_t x;
    };
    // With p = 0 there is no remainder, so 131 is all quotient: two runs of 64 and 3 more. With p
    // = 64 the quotient is 0, a case apart because shifting a 64-bit value by 64 is undefined in
    // C++.
    const std::vector<Case> cases{{19, 0}, {19, (uint64_t{1} << 19) - 1}, {19, uint64_t{64} << 19},
                                  {19, (uint64_t{150} << 19) + 12345}, {0, 131}, {64, ~uint64_t{0}}, {2, 9}};
    std::vector<unsigned char> out;
    VectorWriter sink{out, 0};
    BitStreamWriter<VectorWriter> writer{sink};
    for (const Case& c : cases) EncodeGolombRice(writer, c.p, c.x);
    writer.Flush();
    SpanReader r{out};
    BitStreamReader<SpanReader> reader{r};
    for (const Case& c : cases) EXPECT_EQ(DecodeGolombRice(reader, c.p), c.x);
    // Decoding must use up every byte written; just the padding bits of the last one may remain.
    EXPECT_TRUE(r.empty());

    std::vector<unsigned char> nine;
    VectorWriter nine_sink{nine, 0};
    BitStreamWriter<VectorWriter> nine_writer{nine_sink};
    EncodeGolombRice(nine_writer, 2, 9);
    nine_writer.Flush();
    EXPECT_EQ(nine, (std::vector<unsigned char>{0b11001000}));
}

TEST(Obfuscation, AppliesKeyByAbsolutePosition)
{
    const auto key = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
    const Obfuscation obf{std::span<const std::byte, 8>{key.data(), 8}};
    EXPECT_TRUE(obf);
    auto data = Bytes({0xAA, 0xAA, 0xAA, 0xAA});
    // The position picks the key byte, modulo 8: positions 6 and 7 use key bytes 7 and 8, then the
    // key wraps to 1 and 2. XOR is its own inverse, so the same call again restores the data.
    obf(data, 6);
    EXPECT_EQ(data, Bytes({0xAA ^ 7, 0xAA ^ 8, 0xAA ^ 1, 0xAA ^ 2}));
    obf(data, 6);
    EXPECT_EQ(data, Bytes({0xAA, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(obf.GetKey()[7], std::byte{8});
}

TEST(Obfuscation, PiecesMatchOneCallWhateverTheAlignment)
{
    const auto key = Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    const Obfuscation obf{std::span<const std::byte, 8>{key.data(), 8}};
    std::vector<std::byte> base(300);
    for (size_t i = 0; i < base.size(); ++i) base[i] = std::byte(i * 13);
    for (size_t start_pos : {0u, 3u, 13u}) {
        // Shifts the start of the data through eight neighbouring addresses, so that the result
        // cannot depend on word alignment. The 8 extra bytes in the buffer make room for the
        // shift.
        for (size_t align = 0; align < 8; ++align) {
            std::vector<std::byte> buf(base.size() + 8);
            std::copy(base.begin(), base.end(), buf.begin() + align);
            std::span<std::byte> whole{buf.data() + align, base.size()};
            obf(whole, start_pos);
            for (size_t j = 0; j < base.size(); ++j) {
                ASSERT_EQ(whole[j], base[j] ^ key[(start_pos + j) % 8]) << "align " << align << " byte " << j;
            }
            std::vector<std::byte> pieces = base;
            size_t pos = 0;
            // The lengths add up to 300, the whole of the data. Each call passes its own absolute
            // position, which keeps the key in step across the cuts at 3, 12, 20 and 100.
            for (size_t len : {3u, 9u, 8u, 80u, 200u}) {
                obf(std::span{pieces}.subspan(pos, len), start_pos + pos);
                pos += len;
            }
            ASSERT_TRUE(std::equal(pieces.begin(), pieces.end(), whole.begin()));
        }
    }
}

TEST(Obfuscation, ZeroKeyIsOff)
{
    const Obfuscation off;
    EXPECT_FALSE(off);
    auto data = Bytes({1, 2, 3});
    // A switched-off object leaves the data alone whatever position it is given.
    off(data, 5);
    EXPECT_EQ(data, Bytes({1, 2, 3}));
}

} // namespace
