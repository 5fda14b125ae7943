// Disk space for new blocks: the reserve both directories keep, the refusal of a block that would break into it
// (an error, no verdict on the block), the low-space warning below DISK_SPACE_WARNING_BYTES with the current figure,
// the chainstate flush that still writes below the reserve, and the scheduled block-index write of stored blocks.

#include <validation/chainstate_fixture.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t DISK_PLENTY{uint64_t{1} << 40};

class DiskSpaceTest : public ChainstateFixture
{
protected:
    uint64_t m_blocks_free{DISK_PLENTY};
    uint64_t m_data_free{DISK_PLENTY};
    uint64_t m_indexes_free{DISK_PLENTY};

    void SetUp() override
    {
        StartChain();
        const fs::path blocks_dir{m_chainman->m_blockman.GetOptions().blocks_dir};
        const fs::path indexes_dir{m_chainman->m_options.datadir / "indexes"};
        m_chainman->m_disk_space_for_test = [this, blocks_dir, indexes_dir](const fs::path& dir) {
            if (dir == indexes_dir) return m_indexes_free;
            return dir == blocks_dir ? m_blocks_free : m_data_free;
        };
    }
};

TEST_F(DiskSpaceTest, ABlockIsStoredOnlyWhileBothDirectoriesKeepTheReserveBeyondIt)
{
    const auto block{m_builder.Build(TipHash())};
    const uint64_t need{GetSerializedSize(TX_PARAMS_WITNESS(*block)) + node::RECORD_HEADER_BYTES +
                        node::UNDO_FILE_CHUNK_BYTES};
    struct Case {
        const char* name;
        uint64_t blocks_free;
        uint64_t data_free;
    };
    const Case refused[]{
        {"blocks directory one byte short", MIN_DISK_SPACE_RESERVE + need - 1, DISK_PLENTY},
        {"blocks directory below the reserve", MIN_DISK_SPACE_RESERVE - 1, DISK_PLENTY},
        {"data directory below the reserve", DISK_PLENTY, MIN_DISK_SPACE_RESERVE - 1},
        {"data directory empty", DISK_PLENTY, 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        m_blocks_free = c.blocks_free;
        m_data_free = c.data_free;
        EXPECT_FALSE(Submit(block));
        EXPECT_TRUE(m_chainman->BlockStorageSpaceLow());
        std::lock_guard lock{cs_main};
        const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->nStatus & (BLOCK_HAVE_DATA | BLOCK_FAILED_MASK), 0u);
        EXPECT_EQ(m_chainman->ActiveHeight(), 0);
    }
    EXPECT_TRUE(m_notifications.fatal_errors.empty());

    // Exactly what it needs beyond the reserve: stored and connected, and the downloads may go on.
    m_blocks_free = MIN_DISK_SPACE_RESERVE + need;
    m_data_free = MIN_DISK_SPACE_RESERVE;
    EXPECT_FALSE(m_chainman->BlockStorageSpaceLow());
    EXPECT_TRUE(Submit(block));
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->ActiveHeight(), 1);
}

TEST_F(DiskSpaceTest, TheWarningShowsTheCurrentFigureBelowItsThresholdUntilSpaceReturns)
{
    const std::string blocks_dir{fs::PathToString(m_chainman->m_blockman.GetOptions().blocks_dir)};
    const std::string data_dir{fs::PathToString(m_chainman->m_options.datadir)};
    const auto text{[](const std::string& dir, int mb) {
        return "Disk space for \"" + dir + "\" is low: " + std::to_string(mb) + " MB free";
    }};
    m_blocks_free = DISK_SPACE_WARNING_BYTES;
    EXPECT_TRUE(m_chainman->CheckSpaceForBlock(0));
    EXPECT_TRUE(m_notifications.warnings.empty());

    // Each measurement shows the figure of now, whether a block or the periodic check took it; the same figure
    // again raises nothing new, and the space shrinking below the reserve still refreshes it.
    struct Step {
        const char* name;
        uint64_t blocks_free;
        uint64_t data_free;
        bool by_block;
        std::vector<std::string> warnings;
    };
    const Step steps[]{
        {"one byte below, by a block", DISK_SPACE_WARNING_BYTES - 1, DISK_PLENTY, true, {text(blocks_dir, 209)}},
        {"the same figure, periodic", DISK_SPACE_WARNING_BYTES - 2, DISK_PLENTY, false, {text(blocks_dir, 209)}},
        {"less, periodic", 120'000'000, DISK_PLENTY, false, {text(blocks_dir, 209), text(blocks_dir, 120)}},
        {"below the reserve, by a block", MIN_DISK_SPACE_RESERVE / 2, DISK_PLENTY, true,
         {text(blocks_dir, 209), text(blocks_dir, 120), text(blocks_dir, 26)}},
        {"the data directory, periodic", DISK_PLENTY, 0, false,
         {text(blocks_dir, 209), text(blocks_dir, 120), text(blocks_dir, 26), text(data_dir, 0)}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        m_blocks_free = step.blocks_free;
        m_data_free = step.data_free;
        if (step.by_block) {
            (void)m_chainman->CheckSpaceForBlock(0);
        } else {
            m_chainman->CheckDiskSpaceWarning();
        }
        EXPECT_EQ(m_notifications.warnings, step.warnings);
        EXPECT_TRUE(m_notifications.cleared_warnings.empty());
    }

    // Space returns: the periodic check clears it, with no block arriving.
    m_data_free = DISK_PLENTY;
    m_chainman->CheckDiskSpaceWarning();
    EXPECT_EQ(m_notifications.cleared_warnings, std::vector<KernelWarningKind>{KernelWarningKind::DISK_SPACE_LOW});
    m_chainman->CheckDiskSpaceWarning();
    EXPECT_EQ(m_notifications.cleared_warnings.size(), 1u);
}

// The indexes' directory, a filesystem of its own: warned of by the periodic check and by each block's measurement
// alike (which must not clear what the other raised), while blocks are still stored; an index that cannot write
// stops the node itself.
TEST_F(DiskSpaceTest, TheIndexesDirectoryIsWarnedOfButRefusesNoBlock)
{
    const fs::path indexes_dir{m_chainman->m_options.datadir / "indexes"};
    fs::create_directories(indexes_dir);
    const std::string low{"Disk space for \"" + fs::PathToString(indexes_dir) + "\" is low: 0 MB free"};
    m_indexes_free = 0;
    m_chainman->CheckDiskSpaceWarning();
    EXPECT_EQ(m_notifications.warnings, std::vector<std::string>{low});
    EXPECT_TRUE(Submit(m_builder.Build(TipHash())));
    EXPECT_EQ(m_notifications.warnings, std::vector<std::string>{low});
    EXPECT_TRUE(m_notifications.cleared_warnings.empty());
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(m_chainman->ActiveHeight(), 1);
    }
    m_indexes_free = DISK_PLENTY;
    EXPECT_TRUE(m_chainman->CheckSpaceForBlock(0));
    EXPECT_EQ(m_notifications.cleared_warnings, std::vector<KernelWarningKind>{KernelWarningKind::DISK_SPACE_LOW});
}

// The reserve exists for the block index and the coins of what was accepted: their write does not keep it back.
TEST_F(DiskSpaceTest, TheChainstateFlushStillWritesBelowTheReserve)
{
    Mine(TipHash(), 3);
    m_blocks_free = MIN_DISK_SPACE_RESERVE / 2;
    m_data_free = MIN_DISK_SPACE_RESERVE / 2;
    BlockValidationState state;
    EXPECT_TRUE(Active().FlushStateToDisk(state, FlushStateMode::ALWAYS)) << state.ToString();
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(m_chainman->m_blockman.m_dirty_index_entries.empty());
    EXPECT_EQ(Active().CoinsDB().GetBestBlock(), TipHash());
}

// The blocks a peer sends reach the block index on disk at the next scheduled write, and the height a restart would
// resume from follows the write.
TEST_F(DiskSpaceTest, StoredBlocksReachTheBlockIndexAtTheScheduledWrite)
{
    m_chainman->WriteStoredBlocksIndex();
    EXPECT_EQ(m_chainman->ResumeHeight(), -1); // nothing stored: nothing written
    Mine(TipHash(), 3);
    {
        std::lock_guard lock{cs_main};
        EXPECT_FALSE(m_chainman->m_blockman.m_dirty_index_entries.empty());
    }
    m_chainman->WriteStoredBlocksIndex();
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
    EXPECT_EQ(m_chainman->ResumeHeight(), 3);
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(m_chainman->m_blockman.m_dirty_index_entries.empty());
    EXPECT_TRUE(m_chainman->m_blockman.m_dirty_file_infos.empty());
}

} // namespace
