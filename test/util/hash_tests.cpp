#include <hash.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// SHA-256 and double SHA-256 of "abc" (published test vector, and its digest hashed once more).
const std::string kAbcSha256 = "ad1500f261ff10b49c7a1796a36103b02322ae5dde404141eacf018fbf1678ba";
const std::string kAbcSha256d = "58636c3ec08c12d55aedda056d602d5bcca72d8df6a69b519b72d32dc2428b4f";

TEST(HashWriter, SingleAndDoubleSha256)
{
    const std::string abc = "abc";
    HashWriter single;
    single.write(std::as_bytes(std::span{abc}));
    EXPECT_EQ(single.GetSHA256().GetHex(), kAbcSha256); // GetHex shows the digest byte-reversed

    HashWriter twice;
    twice.write(std::as_bytes(std::span{abc}));
    EXPECT_EQ(twice.GetHash().GetHex(), kAbcSha256d);
    EXPECT_EQ(Hash(abc).GetHex(), kAbcSha256d);
    EXPECT_EQ(Hash(std::string("a"), std::string("bc")).GetHex(), kAbcSha256d);
}

TEST(HashWriter, SerializedRecordsHashLikeTheirBytes)
{
    const std::vector<uint8_t> payload{1, 2, 3};
    HashWriter w;
    w << payload << uint32_t{7};
    DataStream s;
    s << payload << uint32_t{7};
    EXPECT_EQ(w.GetHash(), Hash(std::span{s.data(), s.size()}));
}

TEST(HashVerifier, HashesReadAndSkippedBytes)
{
    std::vector<std::byte> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(uint8_t(i));
    DataStream s{data};
    HashVerifier<DataStream> verifier{s};
    std::array<std::byte, 10> head;
    verifier.read(head);
    verifier.ignore(4990);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(verifier.GetHash(), Hash(data));

    DataStream short_stream{std::span{data}.first(3)};
    HashVerifier<DataStream> failing{short_stream};
    EXPECT_THROW(failing.ignore(4), std::ios_base::failure);
}

TEST(HashedAutoFileWriter, FileGetsTheBytesAndTheHashCoversThem)
{
    AutoFile file{std::tmpfile()};
    HashedAutoFileWriter writer{file};
    const std::string text = "abc";
    writer << std::span{text};
    EXPECT_EQ(writer.GetHash().GetHex(), kAbcSha256d);
    file.seek(0, SEEK_SET);
    std::array<std::byte, 3> back;
    file.read(back);
    EXPECT_EQ(back[2], std::byte{'c'});
}

} // namespace
