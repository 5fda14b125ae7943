// The read of a block the index records: the copy is checked against its header's commitments before any reader
// sees it, the raw read passes on the block's own bytes and no more, and a copy checked once in the run is read raw
// without being decoded again until its data are forgotten.

#include <storage/blockstorage_test_util.h>

#include <consensus/validation.h>
#include <serialize.h>
#include <streams.h>
#include <validation/stored_block_damage.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using node::ReadBackResult;

const std::string DAMAGED_LINE{"does not match its header's commitments"};

class StoredBlockReadTest : public BlockManagerTest
{
protected:
    CapturedLog m_log;
    std::unique_ptr<node::BlockManager> m_man{MakeManager()};
    CBlock m_block;                  // stored at height 1, with block 2 after it in the same file
    std::vector<std::byte> m_stored; // its serialization
    CBlockIndex* m_entry{nullptr};

    void SetUp() override
    {
        m_block = Block(GetBlockIdentity(Genesis()), 1, /*padding=*/300);
        DataStream stream;
        stream << TX_PARAMS_WITNESS(m_block);
        m_stored.assign(stream.begin(), stream.end());
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        StoreBlock(*m_man, Genesis(), 0, best);
        m_entry = StoreBlock(*m_man, m_block, 1, best);
        StoreBlock(*m_man, Block(GetBlockIdentity(m_block), 2), 2, best);
        ASSERT_TRUE(m_man->FlushBlockAndUndoFiles(0, /*finalize=*/false, /*finalize_undo=*/false));
    }

    fs::path BlockFile() const { return m_blocks_dir / "blk00000.dat"; }

    /** Writes `length` as the length field of the block's record, through the blocks directory's key. */
    void SetRecordLength(uint64_t length) const
    {
        const auto key{m_man->BlocksDirKey().GetKey()};
        const uint64_t at{m_entry->nBlockDataPos - 8};
        std::fstream file{BlockFile(), std::ios::binary | std::ios::in | std::ios::out};
        file.seekp(std::streamoff(at));
        for (uint64_t i = 0; i < 8; ++i) file.put(char(uint8_t(length >> (8 * i)) ^ uint8_t(key[(at + i) % 8])));
        ASSERT_TRUE(file.good());
    }

};

TEST_F(StoredBlockReadTest, EveryReadChecksTheCopyAndTheRawReadPassesOnTheBlockAlone)
{
    struct Case {
        std::string name;
        std::function<void()> damage;
        ReadBackResult expected;
    };
    const uint64_t size{m_stored.size()};
    const auto flip{[&](uint64_t offset) {
        return [this, offset] { stored_block_damage::FlipByte(BlockFile(), m_entry->nBlockDataPos + offset); };
    }};
    const std::vector<Case> cases{
        {"intact", [] {}, ReadBackResult::OK},
        // The coinbase's output script lies before its last 4 bytes (the lock time): the header still names it.
        {"a byte of the coinbase's output script", flip(size - 5), ReadBackResult::DAMAGED},
        {"a byte of the header", flip(40), ReadBackResult::UNREADABLE},
        // The next record's bytes follow the block: a raw read of the whole length would pass them on.
        {"a record length beyond the block", [&] { SetRecordLength(size + 100); }, ReadBackResult::OK},
        {"a record length short of the block", [&] { SetRecordLength(size - 1); }, ReadBackResult::UNREADABLE},
    };
    const auto original{ReadWholeFile(BlockFile())};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWholeFile(BlockFile(), original);
        {
            std::lock_guard lock{cs_main};
            m_entry->ForgetStoredCopyChecks();
        }
        m_log.lines.clear();
        c.damage();
        // The raw read first, as a peer's request or getblock's hex would be the first to meet the copy.
        std::vector<std::byte> raw;
        EXPECT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), c.expected);
        CBlock block;
        BlockValidationState state;
        EXPECT_EQ(m_man->ReadBlockAtIndex(block, *m_entry, /*low_priority=*/false, &state), c.expected);
        EXPECT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), c.expected);
        std::lock_guard lock{cs_main};
        if (c.expected == ReadBackResult::OK) {
            EXPECT_EQ(raw, m_stored);
            EXPECT_EQ(GetBlockIdentity(block), GetBlockIdentity(m_block));
            EXPECT_EQ(m_entry->m_checked_size, size);
        } else {
            EXPECT_EQ(m_entry->m_checked_size, 0U);
        }
        if (c.expected == ReadBackResult::DAMAGED) {
            EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
            EXPECT_EQ(state.GetRejectReason(), "bad-txnmrklroot");
            // Met three times, named once: with its block, height and file.
            EXPECT_EQ(m_log.Count(DAMAGED_LINE), 1U);
            EXPECT_EQ(m_log.Count("Block " + m_entry->GetBlockHash().ToString() + " at height 1 in " +
                                  fs::PathToString(BlockFile()) + " " + DAMAGED_LINE),
                      1U);
        } else {
            EXPECT_EQ(m_log.Count(DAMAGED_LINE), 0U);
        }
        // Not forgotten, whatever the read found.
        EXPECT_TRUE(m_entry->nStatus & BLOCK_HAVE_DATA);
    }
}

TEST_F(StoredBlockReadTest, ACheckedCopyIsReadRawAsFarAsTheBlockUntilItsDataArePruned)
{
    std::vector<std::byte> raw;
    ASSERT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult::OK);
    // Checked once, the copy is read up to the block it was found to hold, whatever its length field says since.
    SetRecordLength(m_stored.size() + 100);
    ASSERT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult::OK);
    EXPECT_EQ(raw, m_stored);

    std::lock_guard lock{cs_main};
    m_man->PruneBlockFile(0);
    EXPECT_EQ(m_entry->m_checked_size, 0U);
    EXPECT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult::UNREADABLE);
}

} // namespace
