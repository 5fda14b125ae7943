// The read of a block the index records: the copy is checked against its header's commitments before any reader
// sees it, the result's kind says what the read met (and the text a reader answers with), the raw read passes on the
// block's own bytes and no more, and a copy found sound once in the run is read raw without being decoded again
// until its data are forgotten.

#include <storage/blockstorage_test_util.h>

#include <consensus/validation.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/syserror.h>
#include <validation/stored_block_damage.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using node::ReadBackResult;
using Kind = ReadBackResult::Kind;

const std::string DAMAGED_LINE{"does not match its header's commitments"};
const std::string NOT_FOUND{"Block not found on disk"};

//! The error number the block and undo files fail to open with; 0 opens them.
int g_open_error{0};

FILE* OpenOrFail(const fs::path& path, const char* mode)
{
    if (g_open_error == 0) return fsbridge::fopen(path, mode);
    errno = g_open_error;
    return nullptr;
}

class StoredBlockReadTest : public BlockManagerTest
{
protected:
    CapturedLog m_log;
    std::unique_ptr<node::BlockManager> m_man{MakeFailableManager()};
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

    ~StoredBlockReadTest() override { g_open_error = 0; }

    std::unique_ptr<node::BlockManager> MakeFailableManager() const
    {
        node::BlockManager::Options options{MakeOptions()};
        options.open_file = OpenOrFail;
        return std::make_unique<node::BlockManager>(m_interrupt, options);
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
        Kind expected;
    };
    const uint64_t size{m_stored.size()};
    const auto flip{[&](uint64_t offset) {
        return [this, offset] { stored_block_damage::FlipByte(BlockFile(), m_entry->nBlockDataPos + offset); };
    }};
    const std::vector<Case> cases{
        {"intact", [] {}, Kind::OK},
        // The coinbase's output script lies before its last 4 bytes (the lock time): the header still names it.
        {"a byte of the coinbase's output script", flip(size - 5), Kind::DAMAGED},
        {"a byte of the header", flip(40), Kind::NOT_THE_BLOCK},
        // The next record's bytes follow the block: a raw read of the whole length would pass them on.
        {"a record length beyond the block", [&] { SetRecordLength(size + 100); }, Kind::OK},
        {"a record length short of the block", [&] { SetRecordLength(size - 1); }, Kind::NOT_THE_BLOCK},
        {"the block file gone", [&] { fs::remove(BlockFile()); }, Kind::NOT_THE_BLOCK},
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
        const ReadBackResult first{m_man->ReadRawBlockAtIndex(raw, *m_entry)};
        EXPECT_EQ(first.GetKind(), c.expected);
        CBlock block;
        BlockValidationState state;
        EXPECT_EQ(m_man->ReadBlockAtIndex(block, *m_entry, /*low_priority=*/false, &state), first);
        EXPECT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), first);
        // What a reader answers: its own text for a record that is not the block, the text naming the damage and
        // its way out for a damaged copy; a stop names the damage either way.
        const std::string damaged_text{m_man->UnreadableBlockMessage(*m_entry).untranslated};
        EXPECT_EQ(first.FailureText(NOT_FOUND), c.expected == Kind::DAMAGED ? damaged_text : NOT_FOUND);
        EXPECT_EQ(m_man->UnreadableBlockMessage(*m_entry, first).untranslated, damaged_text);
        std::lock_guard lock{cs_main};
        if (c.expected == Kind::OK) {
            EXPECT_EQ(raw, m_stored);
            EXPECT_EQ(GetBlockIdentity(block), GetBlockIdentity(m_block));
            EXPECT_EQ(m_entry->m_found_sound_size, size);
        } else {
            EXPECT_TRUE(block.IsNull());
            EXPECT_EQ(m_entry->m_found_sound_size, 0U);
        }
        if (c.expected == Kind::DAMAGED) {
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

TEST_F(StoredBlockReadTest, ACopyFoundSoundIsReadRawAsFarAsTheBlockUntilItsDataArePruned)
{
    std::vector<std::byte> raw;
    ASSERT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult{});
    // Found sound once, the copy is read up to the block it was found to hold, whatever its length field says since.
    SetRecordLength(m_stored.size() + 100);
    ASSERT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult{});
    EXPECT_EQ(raw, m_stored);

    std::lock_guard lock{cs_main};
    m_man->PruneBlockFile(0);
    EXPECT_EQ(m_entry->m_found_sound_size, 0U);
    EXPECT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult::NotTheBlock());
}

// A block file that is there but cannot be opened says nothing of its bytes: the reader keeps its own text and adds
// the file and the system's reason, a stop names them without a rebuild, and once the cause is gone the block reads
// as before. A missing file is one the block is not in.
TEST_F(StoredBlockReadTest, AFileThatCannotBeOpenedIsNamedWithTheSystemsReason)
{
    std::vector<std::byte> raw;
    ASSERT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult{}); // found sound: the fast path too
    {
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        ASSERT_TRUE(m_man->WriteBlockUndo(CBlockUndo{}, state, *m_entry));
        ASSERT_TRUE(m_man->FlushBlockAndUndoFiles(0, /*finalize=*/false, /*finalize_undo=*/false));
    }
    const std::string file{fs::PathToString(BlockFile())};
    const std::string undo_file{fs::PathToString(m_blocks_dir / "rev00000.dat")};
    struct Case {
        int error;
        Kind expected;
    };
    for (const Case c : {Case{EMFILE, Kind::CANNOT_OPEN}, Case{EACCES, Kind::CANNOT_OPEN},
                         Case{ENOENT, Kind::NOT_THE_BLOCK}}) {
        SCOPED_TRACE(c.error);
        g_open_error = c.error;
        const ReadBackResult raw_read{m_man->ReadRawBlockAtIndex(raw, *m_entry)};
        CBlock block;
        EXPECT_EQ(m_man->ReadBlockAtIndex(block, *m_entry), raw_read);
        EXPECT_TRUE(block.IsNull());
        EXPECT_EQ(raw_read.GetKind(), c.expected);
        const std::string unopened{"cannot open " + file + ": " + SystemErrorString(c.error)};
        if (c.expected == Kind::CANNOT_OPEN) {
            EXPECT_EQ(raw_read.FailureText(NOT_FOUND), NOT_FOUND + ": " + unopened);
            EXPECT_EQ(raw_read.Detail(), unopened);
            EXPECT_EQ(m_man->UnreadableBlockMessage(*m_entry, raw_read).untranslated, "C" + unopened.substr(1));
        } else {
            EXPECT_EQ(raw_read.FailureText(NOT_FOUND), NOT_FOUND);
            EXPECT_EQ(raw_read.Detail(), "");
            EXPECT_EQ(m_man->UnreadableBlockMessage(*m_entry, raw_read).untranslated,
                      m_man->UnreadableBlockMessage(*m_entry).untranslated);
        }
        EXPECT_EQ(m_log.Count("Unable to open file " + file + ": " + SystemErrorString(c.error)), 2U);
        // The undo data the same way, for the stops that read them (a disconnection, the start's check).
        CBlockUndo undo;
        ReadBackResult undo_read;
        EXPECT_FALSE(m_man->ReadBlockUndo(undo, *m_entry, &undo_read));
        EXPECT_EQ(undo_read.GetKind(), c.expected);
        EXPECT_EQ(m_man->DamagedUndoMessage(*m_entry, undo_read).untranslated,
                  c.expected == Kind::CANNOT_OPEN ? "Cannot open " + undo_file + ": " + SystemErrorString(c.error)
                                                  : m_man->DamagedUndoMessage(*m_entry).untranslated);
        m_log.lines.clear();
        g_open_error = 0;
        EXPECT_TRUE(m_man->ReadBlockUndo(undo, *m_entry, &undo_read));
        EXPECT_EQ(undo_read, ReadBackResult{});
        EXPECT_EQ(m_man->ReadRawBlockAtIndex(raw, *m_entry), ReadBackResult{});
        EXPECT_EQ(raw, m_stored);
        EXPECT_EQ(m_man->ReadBlockAtIndex(block, *m_entry), ReadBackResult{});
        std::lock_guard lock{cs_main};
        EXPECT_EQ(m_entry->m_found_sound_size, m_stored.size());
        EXPECT_TRUE(m_entry->nStatus & BLOCK_HAVE_DATA);
    }
}

} // namespace
