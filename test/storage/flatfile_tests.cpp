#include <flatfile.h>

#include <storage/blockstorage_test_util.h>
#include <storage/storage_test_util.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <util/syserror.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t MiB{1 << 20};

TEST(FlatFilePos, SerializesAsTwoVarInts)
{
    DataStream ss;
    ss << FlatFilePos{7, 300};
    EXPECT_EQ(ss.size(), 3u); // 07, then 300 as 0x81 0x2c
    EXPECT_EQ(ss[0], std::byte{0x07});
    EXPECT_EQ(ss[1], std::byte{0x81});
    EXPECT_EQ(ss[2], std::byte{0x2c});
    FlatFilePos read;
    ss >> read;
    EXPECT_EQ(read, (FlatFilePos{7, 300}));
    EXPECT_EQ(read.Describe(), "FlatFilePos(nFile=7, nPos=300)");
    EXPECT_TRUE(FlatFilePos{}.IsNull());
    EXPECT_TRUE((FlatFilePos{-1, 5}.IsNull()));
}

TEST(FlatFileSeq, NamesAndChunkSize)
{
    const FlatFileSeq seq{"/data/blocks", "blk", MiB};
    EXPECT_EQ(seq.FileName({7, 0}), fs::path{"/data/blocks/blk00007.dat"});
    EXPECT_EQ(seq.FileName({123456, 0}), fs::path{"/data/blocks/blk123456.dat"});
    try {
        FlatFileSeq bad{"/data/blocks", "blk", 0};
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

uint64_t FileSize(const fs::path& p) { return fs::file_size(p); }

TEST(FlatFileSeq, AllocatesWholeChunksFromTheRecordOffset)
{
    ScratchDir dir;
    const FlatFileSeq seq{dir.Path(), "blk", 16 * MiB};
    bool out_of_space{true};
    EXPECT_EQ(seq.Allocate({0, 0}, 1, out_of_space), 16 * MiB);
    EXPECT_FALSE(out_of_space);
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 16 * MiB);
    EXPECT_EQ(seq.Allocate({0, 1000}, 100, out_of_space), 0u);
    EXPECT_EQ(seq.Allocate({0, 16 * MiB - 10}, 20, out_of_space), 16 * MiB + 10);
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 32 * MiB);

    // Finalizing drops the pre-allocated tail.
    ASSERT_TRUE(seq.Flush({0, 12345}, /*finalize=*/true).IsOk());
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 12345u);
    ASSERT_TRUE(seq.Flush({0, 100}).IsOk());
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 12345u);
}

// Truncating drops the pre-allocated tail and keeps the data before it.
TEST(FlatFileSeq, TruncateCutsTheTailAndKeepsTheData)
{
    ScratchDir dir;
    const FlatFileSeq seq{dir.Path(), "blk", MiB};
    bool out_of_space{false};
    ASSERT_EQ(seq.Allocate({0, 0}, 10, out_of_space), MiB);
    std::FILE* f{seq.Open({0, 0})};
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("abcdef", 1, 6, f), 6u);
    std::fclose(f);
    ASSERT_TRUE(seq.Truncate({0, 4}).IsOk());
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 4u);
    f = seq.Open({0, 0}, /*read_only=*/true);
    ASSERT_NE(f, nullptr);
    char back[8]{};
    EXPECT_EQ(std::fread(back, 1, sizeof(back), f), 4u);
    std::fclose(f);
    EXPECT_STREQ(back, "abcd");
    fs::create_directory(seq.FileName({1, 0})); // cannot be opened as a file
    EXPECT_EQ(seq.Truncate({1, 4}), FlatFileResult::CannotOpen(seq.FileName({1, 0}), EISDIR));
}

TEST(FlatFileSeq, AllocateReportsMissingSpace)
{
    ScratchDir dir;
    const FlatFileSeq seq{dir.Path(), "rev", size_t{1} << 62};
    bool out_of_space{false};
    EXPECT_EQ(seq.Allocate({0, 0}, 1, out_of_space), 0u);
    EXPECT_TRUE(out_of_space);
    EXPECT_FALSE(fs::exists(seq.FileName({0, 0})));
}

TEST(FlatFileSeq, OpenModes)
{
    ScratchDir dir;
    const FlatFileSeq seq{dir.Path() / "sub", "rev", MiB};
    EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
    EXPECT_EQ(seq.Open({3, 0}, /*read_only=*/true), nullptr);
    EXPECT_FALSE(fs::exists(seq.FileName({3, 0})));

    std::FILE* f{seq.Open({3, 0})};
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("abcdef", 1, 6, f), 6u);
    std::fclose(f);

    // A later position is reached by the seek, even beyond the end.
    f = seq.Open({3, 2}, /*read_only=*/true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'c');
    std::fclose(f);
    f = seq.Open({3, 100}, /*read_only=*/true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
}

// The opener of OpensOnlyCreateMissingFiles: its first open fails with g_first_error (a negative value: it fails
// without setting errno) unless that is nothing; every mode it is asked for goes to g_modes.
std::optional<int> g_first_error;
std::vector<std::string> g_modes;

FILE* FailFirstOpen(const fs::path& path, const char* mode)
{
    g_modes.emplace_back(mode);
    if (g_modes.size() == 1 && g_first_error) {
        errno = std::max(*g_first_error, 0);
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

// A retried open never empties a file: only one that is not there is created ("wb+"); a file that exists keeps its
// bytes whatever the first open met, and the caller gets that failure with its reason.
TEST(FlatFileSeq, OpensOnlyCreateMissingFiles)
{
    struct Case {
        std::optional<int> first_error; // nothing: the file's own open
        bool exists;
        int error;                           // the error the caller gets; 0: opened
        std::vector<std::string> modes;      // what the opener was asked for
    };
    const std::vector<Case> cases{
        {EMFILE, true, EMFILE, {"rb+"}},
        {ENFILE, true, ENFILE, {"rb+"}},
        {EACCES, true, EACCES, {"rb+"}},
        {-1, true, EIO, {"rb+"}}, // an opener that says nothing
        {EMFILE, false, EMFILE, {"rb+"}},
        {-1, false, EIO, {"rb+"}},
        {std::nullopt, false, 0, {"rb+", "wb+"}}, // ENOENT, met by the open itself
        {ENOENT, false, 0, {"rb+", "wb+"}},
        {std::nullopt, true, 0, {"rb+"}},
    };
    const std::vector<uint8_t> bytes{'b', 'l', 'o', 'c', 'k', 's'};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first error " << (c.first_error ? *c.first_error : 0)
                                        << (c.exists ? ", file exists" : ", no file"));
        ScratchDir dir;
        const FlatFileSeq seq{dir.Path(), "blk", MiB, FailFirstOpen};
        const fs::path path{seq.FileName({0, 0})};
        if (c.exists) {
            std::FILE* f{std::fopen(path.c_str(), "wb")};
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            ASSERT_EQ(std::fclose(f), 0);
        }
        g_first_error = c.first_error;
        g_modes.clear();
        CapturedLog log;
        int error{-1};
        std::FILE* file{seq.Open({0, 2}, /*read_only=*/false, &error)};
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(g_modes, c.modes);
        if (c.error == 0) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(std::ftell(file), 2);
            std::fclose(file);
        } else {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(log.Count("Unable to open file " + fs::PathToString(path) + ": " + SystemErrorString(c.error)),
                      1u);
        }
        if (c.exists) {
            EXPECT_EQ(ReadWholeFile(path), bytes);
        } else {
            EXPECT_EQ(fs::exists(path), c.error == 0);
            if (c.error == 0) {
                EXPECT_EQ(fs::file_size(path), 0u);
            }
        }
    }
}

// A flush or truncation that cannot open its file says which file and why, and leaves the file as it is; the text
// is what the node's stop names.
TEST(FlatFileSeq, FlushAndTruncateNameTheFileTheyCannotOpen)
{
    ScratchDir dir;
    const FlatFileSeq seq{dir.Path(), "rev", MiB, FailFirstOpen};
    const fs::path path{seq.FileName({0, 0})};
    const std::vector<uint8_t> bytes(100, 0x5a);
    WriteWholeFile(path, bytes);
    for (const bool truncate : {false, true}) {
        SCOPED_TRACE(truncate ? "Truncate" : "Flush");
        g_first_error = EMFILE;
        g_modes.clear();
        const FlatFileResult result{truncate ? seq.Truncate({0, 10}) : seq.Flush({0, 10}, /*finalize=*/true)};
        EXPECT_EQ(result.GetKind(), FlatFileResult::Kind::CANNOT_OPEN);
        EXPECT_EQ(result.Detail(), "cannot open " + fs::PathToString(path) + ": " + SystemErrorString(EMFILE));
        EXPECT_EQ(ReadWholeFile(path), bytes);
    }
    EXPECT_EQ(FlatFileResult{}.Detail(), "");
    EXPECT_EQ(FlatFileResult::Failed().Detail(), "");
}

} // namespace
