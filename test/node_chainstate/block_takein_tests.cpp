// The take-in's view of a blocks directory: which files are block files, and where their stored bytes end.

#include <node/block_takein.h>

#include <storage/storage_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(BlockTakeIn, PresentBlockFilesAreThoseNamedLikeTheBlockManagerNamesThem)
{
    ScratchDir dir;
    for (const char* name : {"blk00000.dat", "blk00012.dat", "blk100000.dat", "blk000001.dat", "blk0000a.dat",
                             "rev00003.dat", "blk00007.tmp", "xor.dat"}) {
        WriteBytes(dir.Path() / name, {1});
    }
    fs::create_directories(dir.Path() / "blk00004.dat"); // not a regular file
    EXPECT_EQ(node::PresentBlockFiles(dir.Path()), (std::vector<int32_t>{0, 12, 100000}));
    EXPECT_TRUE(node::PresentBlockFiles(dir.Path() / "missing").empty());
}

TEST(BlockTakeIn, StoredBytesEndBeforeThePreallocatedZeros)
{
    ScratchDir dir;
    const fs::path path{dir.Path() / "blk00000.dat"};
    std::vector<uint8_t> bytes(200000, 0);
    bytes[10] = 7;
    bytes[70000] = 9; // in another read chunk than the file's end
    WriteBytes(path, bytes);
    const struct {
        uint64_t from;
        uint64_t end;
    } cases[]{{0, 70001}, {70000, 70001}, {70001, 70001}, {150000, 150000}, {300000, 300000}};
    for (const auto& c : cases) EXPECT_EQ(node::EndOfStoredBytes(path, c.from), c.end) << c.from;
    EXPECT_EQ(node::EndOfStoredBytes(dir.Path() / "blk00001.dat", 5), 5U); // no file
    bytes.back() = 1;
    WriteBytes(path, bytes);
    EXPECT_EQ(node::EndOfStoredBytes(path, 0), bytes.size());
}

} // namespace
