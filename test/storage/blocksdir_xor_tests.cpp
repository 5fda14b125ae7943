// The blocks directory's obfuscation key: when a key is drawn, when the stored one wins, and when start-up must stop.

#include <storage/blockstorage_test_util.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

class BlocksDirKeyTest : public BlockManagerTest
{
protected:
    Obfuscation Init(bool blocks_xor)
    {
        auto opts{MakeOptions()};
        opts.blocks_xor = blocks_xor;
        return node::InitBlocksdirXorKey(opts);
    }
    fs::path KeyPath() const { return m_blocks_dir / "xor.dat"; }
    std::string InitError(bool blocks_xor)
    {
        try {
            Init(blocks_xor);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return {};
    }
};

} // namespace

TEST_F(BlocksDirKeyTest, NewDirectoryGetsARandomStoredKey)
{
    WriteWholeFile(m_blocks_dir / ".lock", {}); // a dot-file does not make the directory old
    const Obfuscation key{Init(true)};
    ASSERT_TRUE(key);
    const auto stored{ReadWholeFile(KeyPath())};
    ASSERT_EQ(stored.size(), 8U);
    const auto bytes{key.GetKey()};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(stored[i], uint8_t(bytes[i]));
    // Read again, the stored key wins.
    EXPECT_EQ(Init(true).GetKey(), bytes);
}

TEST_F(BlocksDirKeyTest, DisabledOnANewDirectoryStoresTheZeroKey)
{
    EXPECT_FALSE(Init(false));
    EXPECT_EQ(ReadWholeFile(KeyPath()), std::vector<uint8_t>(8, 0));
    EXPECT_FALSE(Init(true)); // a stored zero key stays, whatever -blocksxor says
}

TEST_F(BlocksDirKeyTest, OldDirectoryWithoutBlockFilesGetsTheZeroKey)
{
    WriteWholeFile(m_blocks_dir / "notes.txt", {1, 2, 3});
    EXPECT_FALSE(Init(true));
    EXPECT_EQ(ReadWholeFile(KeyPath()), std::vector<uint8_t>(8, 0));
}

TEST_F(BlocksDirKeyTest, StoredKeyCannotBeDisabled)
{
    const Obfuscation key{Init(true)};
    const std::string error{InitError(false)};
    EXPECT_NE(error.find("The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '" +
                         key.ToHex() + "', stored path: '" + fs::PathToString(KeyPath()) + "'."),
              std::string::npos)
        << error;
}

// Block files written under a key that is gone must not be given a new (zero) key: they would read as garbage.
TEST_F(BlocksDirKeyTest, MissingKeyFileBesideBlockFilesStopsStartUp)
{
    {
        auto man{MakeManager()};
        std::lock_guard lock{cs_main};
        ASSERT_FALSE(man->WriteBlock(Genesis(), 0).IsNull());
    }
    fs::remove(KeyPath());
    for (const bool blocks_xor : {true, false}) {
        const std::string error{InitError(blocks_xor)};
        EXPECT_NE(error.find("holds block or undo files but its obfuscation key file"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(KeyPath())); // nothing written
    }
    EXPECT_THROW(MakeManager(), std::runtime_error);
}

TEST_F(BlocksDirKeyTest, ShortKeyFileFailsToRead)
{
    WriteWholeFile(KeyPath(), {1, 2, 3});
    EXPECT_THROW(Init(true), std::ios_base::failure);
}
