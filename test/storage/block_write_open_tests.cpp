// Writes, flushes and truncations of block and undo files whose file cannot be opened (no descriptor left, no
// permission): each names the file and the system's reason, never an I/O error, and changes nothing in the file.

#include <storage/blockstorage_test_util.h>

#include <consensus/validation.h>
#include <serialize.h>
#include <undo.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

//! The file whose opens for writing fail with EMFILE; empty: none.
fs::path g_unopenable;

FILE* OpenOrLackDescriptors(const fs::path& path, const char* mode)
{
    if (path == g_unopenable && std::strcmp(mode, "rb") != 0) {
        errno = EMFILE;
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

CBlockUndo OneCoinUndo()
{
    CBlockUndo undo;
    undo.vtxundo.resize(1);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1234, BuildScriptFrom(OP_TRUE)}, 0, true);
    return undo;
}

class BlockWriteOpenTest : public BlockManagerTest
{
protected:
    std::unique_ptr<node::BlockManager> m_man;
    CBlockIndex* m_best{nullptr};
    CBlockIndex* m_tip{nullptr};

    void SetUp() override
    {
        node::BlockManager::Options options{MakeOptions(/*fast_prune=*/true)};
        options.open_file = OpenOrLackDescriptors;
        m_man = std::make_unique<node::BlockManager>(m_interrupt, options);
        std::lock_guard lock{cs_main};
        m_tip = StoreBlock(*m_man, Genesis(), 0, m_best);
        AddBlock();
        ASSERT_TRUE(m_man->FlushBlockIndex());
    }

    ~BlockWriteOpenTest() override { g_unopenable.clear(); }

    /** Stores the next block with its undo data; caller holds cs_main. */
    void AddBlock()
    {
        const int32_t height{m_tip->nHeight + 1};
        m_tip = StoreBlock(*m_man, Block(m_tip->GetBlockHash(), height, 8000), height, m_best);
        BlockValidationState state;
        ASSERT_TRUE(m_man->WriteBlockUndo(OneCoinUndo(), state, *m_tip)) << state.ToString();
    }

    fs::path BlockFile() const { return m_blocks_dir / "blk00000.dat"; }
    fs::path UndoFile() const { return m_blocks_dir / "rev00000.dat"; }

    static std::string CannotOpen(const fs::path& file)
    {
        return "Cannot open " + fs::PathToString(file) + ": " + SystemErrorString(EMFILE);
    }
};

TEST_F(BlockWriteOpenTest, AWriteNamesTheFileItCannotOpen)
{
    std::lock_guard lock{cs_main};
    const auto block_bytes{ReadWholeFile(BlockFile())};
    g_unopenable = BlockFile();
    const CBlock next{Block(m_tip->GetBlockHash(), m_tip->nHeight + 1, 100)};
    EXPECT_TRUE(m_man->WriteBlock(next, m_tip->nHeight + 1).IsNull());
    EXPECT_EQ(m_notifications.fatal_errors, std::vector<std::string>{CannotOpen(BlockFile())});
    EXPECT_EQ(ReadWholeFile(BlockFile()), block_bytes);

    // The undo data of a block stored before.
    g_unopenable = UndoFile();
    const auto undo_bytes{ReadWholeFile(UndoFile())};
    m_notifications.fatal_errors.clear();
    CBlockIndex* stored{StoreBlock(*m_man, next, m_tip->nHeight + 1, m_best)};
    BlockValidationState state;
    EXPECT_FALSE(m_man->WriteBlockUndo(OneCoinUndo(), state, *stored));
    EXPECT_EQ(state.GetRejectReason(), CannotOpen(UndoFile()));
    EXPECT_EQ(m_notifications.fatal_errors, std::vector<std::string>{CannotOpen(UndoFile())});
    EXPECT_EQ(ReadWholeFile(UndoFile()), undo_bytes);
    EXPECT_TRUE(stored->UndoPosition().IsNull());
    EXPECT_TRUE(m_notifications.flush_errors.empty());

    g_unopenable.clear();
    BlockValidationState again;
    EXPECT_TRUE(m_man->WriteBlockUndo(OneCoinUndo(), again, *stored)) << again.ToString();
}

// The flushes of the cursor's files and of the block index, one file unopenable at a time: the flush error names it,
// and the index write reports it as the files' failure, not the database's, writing nothing.
TEST_F(BlockWriteOpenTest, AFlushNamesTheFileItCannotOpen)
{
    for (const bool undo : {false, true}) {
        SCOPED_TRACE(undo ? "undo file" : "block file");
        const fs::path file{undo ? UndoFile() : BlockFile()};
        std::lock_guard lock{cs_main};
        AddBlock();
        const auto bytes{ReadWholeFile(file)};
        m_notifications.flush_errors.clear();
        g_unopenable = file;
        EXPECT_FALSE(m_man->FlushCursorFile(m_tip->nHeight));
        EXPECT_EQ(m_notifications.flush_errors, std::vector<std::string>{CannotOpen(file)});

        const node::BlockIndexWriteResult written{m_man->FlushBlockIndex()};
        EXPECT_EQ(written.kind, node::BlockIndexWriteResult::Kind::FILES_NOT_COMMITTED);
        EXPECT_EQ(written.reported.untranslated, CannotOpen(file));
        EXPECT_EQ(m_notifications.flush_errors, (std::vector<std::string>{CannotOpen(file), CannotOpen(file)}));
        EXPECT_FALSE(m_man->m_index_db->Wrapper().Contains(std::make_pair(uint8_t{'b'}, m_tip->GetBlockHash())));
        EXPECT_EQ(ReadWholeFile(file), bytes);
        EXPECT_TRUE(m_notifications.fatal_errors.empty());

        g_unopenable.clear();
        EXPECT_TRUE(m_man->FlushBlockIndex());
        EXPECT_TRUE(m_man->m_index_db->Wrapper().Contains(std::make_pair(uint8_t{'b'}, m_tip->GetBlockHash())));
    }
}

// The file left behind cannot be cut: its tail stays, and the next file takes the block.
TEST_F(BlockWriteOpenTest, ATruncationNamesTheFileItCannotOpen)
{
    std::lock_guard lock{cs_main};
    const auto next_record{[&] {
        const CBlock next{Block(m_tip->GetBlockHash(), m_tip->nHeight + 1, 8000)};
        return GetSerializedSize(TX_PARAMS_WITNESS(next)) + node::RECORD_HEADER_BYTES;
    }};
    while (m_man->FileInfoAt(0)->size + next_record() < node::FAST_PRUNE_FILE_MAX_BYTES) AddBlock();
    const auto bytes{ReadWholeFile(BlockFile())};
    m_notifications.flush_errors.clear();
    g_unopenable = BlockFile();
    AddBlock();
    EXPECT_EQ(m_tip->nFileNumber, 1);
    EXPECT_EQ(m_notifications.flush_errors, std::vector<std::string>{CannotOpen(BlockFile())});
    EXPECT_EQ(ReadWholeFile(BlockFile()), bytes);
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
}

} // namespace
