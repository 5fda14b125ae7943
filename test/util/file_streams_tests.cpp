#include <streams.h>
#include <util/obfuscation.h>

#include <gtest/gtest.h>
#include <util/expect_failure.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> Pattern(size_t n)
{
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte(uint8_t(i * 31 + 7));
    return v;
}

Obfuscation Key12345678()
{
    const std::array<std::byte, 8> key{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                       std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
    return Obfuscation{key};
}

// The raw bytes of a file, read without obfuscation from the start.
std::vector<std::byte> RawContents(std::FILE* f)
{
    std::vector<std::byte> out;
    std::fflush(f);
    const long saved = std::ftell(f);
    std::rewind(f);
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(std::byte(c));
    std::fseek(f, saved, SEEK_SET);
    return out;
}

TEST(AutoFile, ObfuscatesByAbsolutePosition)
{
    AutoFile file{std::tmpfile(), Key12345678()};
    const std::vector<std::byte> prefix(6, std::byte{0});
    file.write(prefix);
    const std::vector<std::byte> data(4, std::byte{0xAA});
    file.write(data);
    EXPECT_EQ(data, std::vector<std::byte>(4, std::byte{0xAA})); // caller's bytes untouched

    std::FILE* raw = file.release();
    const auto stored = RawContents(raw);
    ASSERT_EQ(stored.size(), 10u);
    EXPECT_EQ(stored[6], std::byte{0xAA ^ 7});
    EXPECT_EQ(stored[7], std::byte{0xAA ^ 8});
    EXPECT_EQ(stored[8], std::byte{0xAA ^ 1});
    EXPECT_EQ(stored[9], std::byte{0xAA ^ 2});

    AutoFile reader{raw, Key12345678()};
    reader.seek(6, SEEK_SET);
    std::vector<std::byte> back(4);
    reader.read(back);
    EXPECT_EQ(back, data);
}

TEST(AutoFile, LargeObfuscatedWritesMatchByteWiseKey)
{
    const auto data = Pattern(8193 + 3);
    AutoFile file{std::tmpfile(), Key12345678()};
    file.write(std::span{data}.first(3));
    file.write(std::span{data}.subspan(3)); // 8193 bytes: scratch copies of 4096, 4096 and 1
    EXPECT_EQ(file.tell(), int64_t(data.size()));
    const auto stored = RawContents(file.release());
    ASSERT_EQ(stored.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(stored[i], data[i] ^ std::byte(uint8_t(1 + i % 8))) << i;
    }
}

// Reads of more than a piece (128 KiB) are de-obfuscated piece by piece: every byte must still get the key byte of
// its own file position, across the pieces' edges, from a start that is not a multiple of the key's length, and a
// read that runs into the end of the file returns what it got, de-obfuscated.
TEST(AutoFile, LargeObfuscatedReadsMatchByteWiseKey)
{
    const auto data = Pattern((300 << 10) + 5);
    std::FILE* f{std::tmpfile()};
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    AutoFile reader{f, Key12345678()};
    for (const size_t start : {size_t{0}, size_t{3}, size_t{13}}) {
        SCOPED_TRACE(start);
        reader.seek(int64_t(start), SEEK_SET);
        std::vector<std::byte> back(data.size() - start);
        reader.read(back);
        EXPECT_EQ(reader.tell(), int64_t(data.size()));
        for (size_t i = 0; i < back.size(); ++i) {
            ASSERT_EQ(back[i], data[start + i] ^ std::byte(uint8_t(1 + (start + i) % 8))) << i;
        }

        reader.seek(int64_t(start), SEEK_SET);
        std::vector<std::byte> beyond(data.size()); // start bytes more than the file holds
        EXPECT_EQ(reader.ReadRaw(beyond), data.size() - start);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), beyond.begin()));
    }
}

TEST(AutoFile, NullFileErrors)
{
    AutoFile file{nullptr};
    EXPECT_TRUE(file.IsNull());
    std::array<std::byte, 1> b{};
    ExpectFailure([&] { file.tell(); }, "AutoFile::tell: position unknown");
    ExpectFailure([&] { file.read(b); }, "AutoFile::read: file handle is nullptr");
    ExpectFailure([&] { file.ignore(1); }, "AutoFile::ignore: file handle is nullptr");
    ExpectFailure([&] { file.write(b); }, "AutoFile::write: file handle is nullptr");
    ExpectFailure([&] { file.write_buffer(b); }, "AutoFile::write_buffer: file handle is nullptr");
    ExpectFailure([&] { file.seek(0, SEEK_SET); }, "AutoFile::seek: file handle is nullptr");
    EXPECT_EQ(file.fclose(), 0);
}

TEST(AutoFile, SeekTellReadAndIgnoreAtEnd)
{
    AutoFile file{std::tmpfile()};
    file.write(Pattern(1000));
    file.seek(0, SEEK_END);
    EXPECT_EQ(file.tell(), 1000);
    file.seek(-10, SEEK_CUR);
    EXPECT_EQ(file.tell(), 990);
    file.ignore(5);
    EXPECT_EQ(file.tell(), 995);
    std::vector<std::byte> out(10);
    ExpectFailure([&] { file.read(out); }, "AutoFile::read: end of file");
    file.seek(990, SEEK_SET);
    ExpectFailure([&] { file.ignore(11); }, "AutoFile::ignore: end of file");
    file.seek(990, SEEK_SET);
    file.read(out);
    const auto all = Pattern(1000);
    EXPECT_EQ(out, std::vector<std::byte>(all.begin() + 990, all.end()));
}

TEST(AutoFile, UnknownPositionBlocksObfuscatedIo)
{
    // A pipe cannot report its offset, so the position starts unknown.
    std::FILE* pipe = popen("printf abc", "r");
    ASSERT_NE(pipe, nullptr);
    {
        AutoFile file{pipe, Key12345678()};
        std::array<std::byte, 1> b{};
        ExpectFailure([&] { file.tell(); }, "AutoFile::tell: position unknown");
        ExpectFailure([&] { file.read(b); }, "AutoFile::read: position unknown");
        ExpectFailure([&] { file.write_buffer(b); }, "AutoFile::write_buffer: obfuscation position unknown");
        file.ignore(1); // skipping needs no key
        pclose(file.release());
    }
    AutoFile unobfuscated{popen("printf abc", "r")};
    std::array<std::byte, 3> all{};
    unobfuscated.read(all); // without a key the unknown position does not matter
    EXPECT_EQ(all[2], std::byte{'c'});
    pclose(unobfuscated.release());
}

class BufferedFileTest : public ::testing::Test
{
protected:
    static constexpr size_t kFileSize = 1000;
    AutoFile m_file{std::tmpfile()};

    void SetUp() override
    {
        m_file.write(Pattern(kFileSize));
        m_file.seek(0, SEEK_SET);
    }
};

TEST_F(BufferedFileTest, RewindLimitMustBeBelowBufferSize)
{
    ExpectFailure([&] { BufferedFile bf(m_file, 100, 100); }, "Rewind limit must be less than buffer size");
    BufferedFile ok(m_file, 100, 99);
    EXPECT_EQ(ok.GetPos(), 0u);
}

TEST_F(BufferedFileTest, ReadsAcrossTheRingAndRewinds)
{
    BufferedFile bf(m_file, 64, 20);
    const auto expected = Pattern(kFileSize);
    std::vector<std::byte> out(50);
    bf.read(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
    bf.read(out); // wraps around the 64-byte ring
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + 50));
    EXPECT_EQ(bf.GetPos(), 100u);

    bf.SetPos(85); // within the rewind window
    EXPECT_EQ(bf.GetPos(), 85u);
    std::array<std::byte, 1> one;
    bf.read(one);
    EXPECT_EQ(one[0], expected[85]);

    bf.SetPos(0); // too far back: clamped to the oldest byte the ring holds
    EXPECT_GE(bf.GetPos(), 100u - 64u);
    const uint64_t clamped = bf.GetPos();
    bf.read(one);
    EXPECT_EQ(one[0], expected[clamped]);

    bf.SetPos(5000); // beyond what was read from the file: clamped to it
    const uint64_t furthest = bf.GetPos();
    EXPECT_GE(furthest, 100u);
    EXPECT_LT(furthest, 5000u);
    bf.read(one);
    EXPECT_EQ(one[0], expected[furthest]);

    bf.SetPos(std::numeric_limits<uint64_t>::max() - 20); // far beyond: clamped forward, never wrapped back
    EXPECT_GT(bf.GetPos(), furthest);

    bf.SkipTo(990);
    std::vector<std::byte> tail(10);
    bf.read(tail);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), expected.begin() + 990));
    EXPECT_TRUE(bf.eof() || !m_file.feof());
    ExpectFailure([&] { bf.read(one); }, "BufferedFile::Fill: end of file");
}

TEST_F(BufferedFileTest, LimitAppliesEvenToBufferedBytes)
{
    BufferedFile bf(m_file, 256, 100);
    std::vector<std::byte> out(20);
    bf.read(out);
    bf.SetPos(0);
    bf.SetLimit(10);
    ExpectFailure([&] { bf.read(out); }, "Attempt to position past buffer limit");
    ExpectFailure([&] { bf.SkipTo(11); }, "Attempt to position past buffer limit");
    bf.SetLimit(); // removed
    bf.read(out);
    EXPECT_EQ(bf.GetPos(), 20u);
    bf.SetLimit(5); // behind the position: ignored
    bf.read(out);
    EXPECT_EQ(bf.GetPos(), 40u);
}

TEST_F(BufferedFileTest, FindByteStopsOnTheByteAndThrowsWhenAbsent)
{
    const auto expected = Pattern(kFileSize);
    const std::byte target = expected[700];
    const size_t first = size_t(std::find(expected.begin(), expected.end(), target) - expected.begin());
    BufferedFile bf(m_file, 64, 8);
    bf.FindByte(target);
    EXPECT_EQ(bf.GetPos(), first);
    std::array<std::byte, 1> one;
    bf.read(one);
    EXPECT_EQ(one[0], target);

    BufferedFile limited(m_file, 64, 8); // the limit does not stop the search
    m_file.seek(0, SEEK_SET);
    limited.SetLimit(1);
    limited.FindByte(expected[300]);
    EXPECT_GT(limited.GetPos(), 1u);

    AutoFile zeros{std::tmpfile()};
    zeros.write(std::vector<std::byte>(200, std::byte{0}));
    zeros.seek(0, SEEK_SET);
    BufferedFile scan(zeros, 64, 8);
    ExpectFailure([&] { scan.FindByte(std::byte{0xf9}); }, "BufferedFile::Fill: end of file");
}

TEST(BufferedFileReader, ServesFromBufferAndShrinksNearTheEnd)
{
    const auto data = Pattern(70000);
    AutoFile file{std::tmpfile(), Key12345678()};
    file.write(data);
    file.seek(0, SEEK_SET);
    {
        BufferedFileReader reader{file};
        std::vector<std::byte> first(65536);
        reader.read(first);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
        EXPECT_EQ(file.tell(), 70000); // the rest is already buffered
        std::vector<std::byte> rest(4464);
        reader.read(rest);
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 65536));
    }
    file.seek(0, SEEK_SET);
    BufferedFileReader reader{file};
    std::vector<std::byte> first(65536);
    reader.read(first);
    std::vector<std::byte> too_much(10000);
    ExpectFailure([&] { reader.read(too_much); }, "AutoFile::read: end of file");
}

TEST(BufferedFileWriter, FlushedBytesAreObfuscatedAtTheirPosition)
{
    const auto data = Pattern(200000);
    AutoFile file{std::tmpfile(), Key12345678()};
    BufferedFileWriter writer{file};
    for (size_t pos = 0; pos < data.size(); pos += 777) {
        writer.write(std::span{data}.subspan(pos, std::min<size_t>(777, data.size() - pos)));
    }
    writer << uint32_t{0x01020304};
    writer.flush();
    EXPECT_EQ(file.tell(), int64_t(data.size() + 4));

    file.seek(0, SEEK_SET);
    BufferedFileReader reader{file};
    std::vector<std::byte> back(data.size());
    uint32_t tail;
    reader.read(back);
    reader >> tail;
    EXPECT_EQ(back, data);
    EXPECT_EQ(tail, 0x01020304u);
}

} // namespace

namespace {

TEST(AutoFile, CommitTruncateAndClose)
{
    AutoFile file{std::tmpfile()};
    file.write(Pattern(100));
    EXPECT_TRUE(file.Commit());
    EXPECT_TRUE(file.Truncate(40));
    file.seek(0, SEEK_END);
    EXPECT_EQ(file.tell(), 40);
    EXPECT_EQ(file.fclose(), 0);
    EXPECT_TRUE(file.IsNull());
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.Truncate(0));
}

} // namespace

namespace {

TEST_F(BufferedFileTest, SetPosNearTheTopOfTheRangeDoesNotWrap)
{
    BufferedFile bf(m_file, 256, 100);
    std::vector<std::byte> out(50);
    bf.read(out); // the whole file (less than the ring) is read in: nSrcPos < ring size
    const uint64_t read_in = bf.GetPos();
    bf.SetPos(std::numeric_limits<uint64_t>::max() - 100);
    EXPECT_GE(bf.GetPos(), read_in);
    std::array<std::byte, 1> one;
    bf.read(one); // would fail the internal position check if the position had wrapped
    EXPECT_EQ(one[0], Pattern(kFileSize)[bf.GetPos() - 1]);
}

} // namespace
