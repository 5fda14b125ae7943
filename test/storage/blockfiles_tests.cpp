// Block and undo files: record layouts under the blocks directory's key, read-back checks, file rollover,
// pre-allocation and finalising.

#include <storage/blockstorage_test_util.h>

#include <consensus/validation.h>
#include <hash.h>
#include <logging.h>
#include <serialize.h>
#include <streams.h>
#include <support/allocators/default_init.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Serialized(const CBlock& block)
{
    DataStream ds;
    ds << TX_PARAMS_WITNESS(block);
    const auto* p{reinterpret_cast<const uint8_t*>(ds.data())};
    return {p, p + ds.size()};
}

template <typename T>
std::vector<uint8_t> SerializedPlain(const T& obj)
{
    DataStream ds;
    ds << obj;
    const auto* p{reinterpret_cast<const uint8_t*>(ds.data())};
    return {p, p + ds.size()};
}

uint64_t ReadLE64(const uint8_t* p)
{
    uint64_t v{0};
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

CBlockUndo SampleUndo()
{
    CBlockUndo undo;
    undo.vtxundo.resize(2);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1234, BuildScriptFrom(OP_TRUE)}, 0, true);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{5000000000, BuildScriptFrom(OP_RETURN, OP_TRUE)}, 77, false);
    undo.vtxundo[1].vprevout.emplace_back(CTxOut{1, BuildScriptFrom(OP_2)}, 1000000, true);
    return undo;
}

} // namespace

TEST_F(BlockManagerTest, BlockRecordIsMagicLengthAndBlockObfuscatedByAbsoluteOffset)
{
    auto man{MakeManager()};
    ASSERT_TRUE(man->BlocksDirKey()); // a new directory gets a random key
    const CBlock first{Genesis()};
    const CBlock second{Block(GetBlockIdentity(first), 1, 37)};

    std::lock_guard lock{cs_main};
    const FlatFilePos pos0{man->WriteBlock(first, 0)};
    const FlatFilePos pos1{man->WriteBlock(second, 1)};
    const auto ser0{Serialized(first)};
    const auto ser1{Serialized(second)};
    EXPECT_EQ(pos0, (FlatFilePos{0, 12}));
    EXPECT_EQ(pos1, (FlatFilePos{0, 12 + ser0.size() + 12}));

    ASSERT_TRUE(man->FlushBlockAndUndoFiles(0, /*finalize=*/true, /*finalize_undo=*/true));
    const auto raw{ReadWholeFile(m_blocks_dir / "blk00000.dat")};
    const auto plain{Deobfuscate(raw, man->BlocksDirKey())};
    ASSERT_EQ(plain.size(), ser0.size() + ser1.size() + 24); // finalised: no pre-allocated tail

    const auto& magic{m_params->MessageStart()};
    const auto key{man->BlocksDirKey().GetKey()};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(raw[i], magic[i] ^ uint8_t(key[i])); // the header is obfuscated too
    EXPECT_EQ(0, std::memcmp(plain.data(), magic.data(), 4));
    EXPECT_EQ(ReadLE64(plain.data() + 4), ser0.size());
    EXPECT_TRUE(std::equal(ser0.begin(), ser0.end(), plain.begin() + 12));
    const size_t second_record{pos1.nPos - 12};
    EXPECT_EQ(0, std::memcmp(plain.data() + second_record, magic.data(), 4));
    EXPECT_EQ(ReadLE64(plain.data() + second_record + 4), ser1.size());
    EXPECT_TRUE(std::equal(ser1.begin(), ser1.end(), plain.begin() + long(pos1.nPos)));

    CBlock back;
    ASSERT_TRUE(man->ReadBlockSkippingCommitments(back, pos1, GetBlockIdentity(second)));
    EXPECT_EQ(Serialized(back), ser1);
    std::vector<std::byte> raw_block;
    ASSERT_TRUE(man->ReadRawBlockUnchecked(raw_block, pos0));
    EXPECT_EQ(0, std::memcmp(raw_block.data(), ser0.data(), ser0.size()));
    EXPECT_EQ(raw_block.size(), ser0.size());

    const auto info{man->FileInfoAt(0)};
    ASSERT_TRUE(info);
    EXPECT_EQ(info->blocks, 2U);
    EXPECT_EQ(info->size, plain.size());
    EXPECT_EQ(info->height_first, 0U);
    EXPECT_EQ(info->height_last, 1U);
    EXPECT_EQ(info->time_first, Genesis().nTime);
    EXPECT_EQ(info->time_last, second.nTime);
    EXPECT_EQ(man->TotalFileBytes(), plain.size());
    EXPECT_FALSE(man->FileInfoAt(1));
}

TEST_F(BlockManagerTest, ZeroKeyLeavesFilesPlain)
{
    auto opts{MakeOptions()};
    opts.blocks_xor = false;
    node::BlockManager man{m_interrupt, opts};
    EXPECT_FALSE(man.BlocksDirKey());
    std::lock_guard lock{cs_main};
    const FlatFilePos pos{man.WriteBlock(Genesis(), 0)};
    ASSERT_FALSE(pos.IsNull());
    const auto raw{ReadWholeFile(m_blocks_dir / "blk00000.dat")};
    EXPECT_EQ(raw.size(), node::BLOCK_FILE_CHUNK_BYTES); // pre-allocated in 16 MiB steps
    EXPECT_EQ(0, std::memcmp(raw.data(), m_params->MessageStart().data(), 4));
    const auto ser{Serialized(Genesis())};
    EXPECT_TRUE(std::equal(ser.begin(), ser.end(), raw.begin() + 12));
}

// A block received from a peer is stored from the bytes it came in when they are its serialisation, and serialised
// again when they are not: either way the record holds exactly the serialisation and reads back as the same block.
TEST_F(BlockManagerTest, BlockStoredFromItsReceivedBytesReadsBackAsTheSameBlock)
{
    CBlock block{Block(GetBlockIdentity(Genesis()), 1, 21)};
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack = {std::vector<uint8_t>(32, 0x07)};
    block.vtx[0] = MakeTransactionRef(std::move(coinbase)); // the witness leaves the header, and its work, as it was
    const auto ser{Serialized(block)};
    const auto no_witness{SerializedPlain(TX_PARAMS_NO_WITNESS(block))};
    ASSERT_LT(no_witness.size(), ser.size());
    std::vector<uint8_t> other_header{ser};
    other_header[40] ^= 0x01; // a byte of the merkle root

    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        bool is_serialization;
    };
    std::vector<uint8_t> trailing{ser};
    trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
    const std::vector<Case> cases{
        {"the serialisation", ser, true},
        {"with trailing bytes", trailing, false},
        {"one byte short", std::vector<uint8_t>(ser.begin(), ser.end() - 1), false},
        {"without witness", no_witness, false},
        {"another header", other_header, false},
        {"no bytes", {}, false},
    };
    auto man{MakeManager()};
    std::lock_guard lock{cs_main};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire{std::as_bytes(std::span{c.wire})};
        EXPECT_EQ(node::IsBlockSerialization(block, wire, ser.size()), c.is_serialization);
        const FlatFilePos pos{man->WriteBlock(block, 1, wire)};
        ASSERT_FALSE(pos.IsNull());
        std::vector<std::byte> stored;
        ASSERT_TRUE(man->ReadRawBlockUnchecked(stored, pos));
        ASSERT_EQ(stored.size(), ser.size());
        EXPECT_EQ(0, std::memcmp(stored.data(), ser.data(), ser.size()));
        CBlock back;
        ASSERT_TRUE(man->ReadBlockSkippingCommitments(back, pos, GetBlockIdentity(block)));
        EXPECT_EQ(ComputeWitnessMerkleRoot(back), ComputeWitnessMerkleRoot(block));
        EXPECT_EQ(back.vtx[0]->vin[0].scriptWitness.stack, block.vtx[0]->vin[0].scriptWitness.stack);
    }
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
}

// A block larger than the pieces the file is read in, from a record at a file offset that is not a multiple of the
// key's length, reads back as its serialisation into every kind of byte vector the callers use (a plain one, one not
// cleared when it grows, the message payload's), with the key on and off.
TEST_F(BlockManagerTest, LargeBlockAtAnOddOffsetReadsBackIntoEveryBuffer)
{
    for (const bool blocks_xor : {true, false}) {
        SCOPED_TRACE(blocks_xor);
        auto opts{MakeOptions()};
        opts.blocks_xor = blocks_xor;
        opts.blocks_dir = m_blocks_dir / (blocks_xor ? "on" : "off");
        opts.index_db_params.path = opts.blocks_dir / "index";
        fs::create_directories(opts.blocks_dir);
        node::BlockManager man{m_interrupt, opts};
        EXPECT_EQ(bool(man.BlocksDirKey()), blocks_xor);

        std::lock_guard lock{cs_main};
        const CBlock first{Block(GetBlockIdentity(Genesis()), 1, 4)};
        const CBlock large{Block(GetBlockIdentity(first), 2, 300'000)};
        ASSERT_FALSE(man.WriteBlock(first, 1).IsNull());
        const FlatFilePos pos{man.WriteBlock(large, 2)};
        ASSERT_FALSE(pos.IsNull());
        ASSERT_NE(pos.nPos % 8, 0U);
        const auto ser{Serialized(large)};
        ASSERT_GT(ser.size(), size_t{256} << 10);

        std::vector<std::byte> plain;
        ASSERT_TRUE(man.ReadRawBlockUnchecked(plain, pos));
        EXPECT_TRUE(std::ranges::equal(std::as_bytes(std::span{ser}), plain));
        std::vector<std::byte, DefaultInitAllocator<std::byte>> uncleared(7, std::byte{0xee}); // holds bytes before
        ASSERT_TRUE(man.ReadRawBlockUnchecked(uncleared, pos));
        EXPECT_TRUE(std::ranges::equal(std::as_bytes(std::span{ser}), uncleared));
        std::vector<unsigned char> payload;
        ASSERT_TRUE(man.ReadRawBlockUnchecked(payload, pos));
        EXPECT_EQ(payload, ser);
        CBlock back;
        ASSERT_TRUE(man.ReadBlockSkippingCommitments(back, pos, GetBlockIdentity(large)));
    }
}

TEST_F(BlockManagerTest, UndoRecordCarriesAChecksumOverParentHashAndData)
{
    auto man{MakeManager()};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* genesis{man->IndexNewHeader(Genesis(), best)};
    CBlockIndex* child{StoreBlock(*man, Block(genesis->GetBlockHash(), 1), 1, best)};

    const CBlockUndo undo{SampleUndo()};
    BlockValidationState state;
    ASSERT_TRUE(man->WriteBlockUndo(undo, state, *child));
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(child->nStatus & BLOCK_HAVE_UNDO);
    EXPECT_EQ(child->UndoPosition(), (FlatFilePos{0, 12}));
    EXPECT_TRUE(man->m_dirty_index_entries.contains(child));

    // The undo file is pre-allocated in 1 MiB chunks.
    EXPECT_EQ(fs::file_size(m_blocks_dir / "rev00000.dat"), node::UNDO_FILE_CHUNK_BYTES);
    const auto plain{Deobfuscate(ReadWholeFile(m_blocks_dir / "rev00000.dat"), man->BlocksDirKey())};
    const auto ser{SerializedPlain(undo)};
    EXPECT_EQ(0, std::memcmp(plain.data(), m_params->MessageStart().data(), 4));
    EXPECT_EQ(ReadLE64(plain.data() + 4), ser.size());
    EXPECT_TRUE(std::equal(ser.begin(), ser.end(), plain.begin() + 12));
    HashWriter hasher;
    hasher << genesis->GetBlockHash() << undo;
    const uint256 checksum{hasher.GetHash()};
    EXPECT_EQ(0, std::memcmp(plain.data() + 12 + ser.size(), checksum.data(), 32));
    EXPECT_EQ(man->FileInfoAt(0)->undo_size, ser.size() + node::UNDO_RECORD_OVERHEAD_BYTES);

    CBlockUndo back;
    ASSERT_TRUE(man->ReadBlockUndo(back, *child));
    EXPECT_EQ(back, undo);

    // Written once: a second call changes nothing.
    const uint64_t undo_bytes{man->FileInfoAt(0)->undo_size};
    ASSERT_TRUE(man->WriteBlockUndo(SampleUndo(), state, *child));
    EXPECT_EQ(man->FileInfoAt(0)->undo_size, undo_bytes);

    // The same record asked for under another parent does not check out.
    CBlockIndex other_parent;
    const uint256 other_hash{uint256::FromHexStrict(std::string(64, 'a')).value()};
    other_parent.phashBlock = &other_hash;
    CBlockIndex impostor{*child};
    impostor.pprev = &other_parent;
    EXPECT_FALSE(man->ReadBlockUndo(back, impostor));

    // An entry without undo data has nothing to open.
    EXPECT_FALSE(man->ReadBlockUndo(back, *genesis));
}

TEST_F(BlockManagerTest, ChangedUndoByteFailsTheChecksum)
{
    auto man{MakeManager()};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* genesis{man->IndexNewHeader(Genesis(), best)};
    CBlockIndex* child{StoreBlock(*man, Block(genesis->GetBlockHash(), 1), 1, best)};
    BlockValidationState state;
    ASSERT_TRUE(man->WriteBlockUndo(SampleUndo(), state, *child));

    const fs::path rev{m_blocks_dir / "rev00000.dat"};
    auto bytes{ReadWholeFile(rev)};
    bytes[12 + 3] ^= 0x01; // inside the undo serialization
    WriteWholeFile(rev, bytes);
    CBlockUndo back;
    EXPECT_FALSE(man->ReadBlockUndo(back, *child));
}

TEST_F(BlockManagerTest, ReadBlockRejectsBadRecords)
{
    auto man{MakeManager()};
    std::lock_guard lock{cs_main};
    const CBlock block{Block(GetBlockIdentity(Genesis()), 1)};
    const FlatFilePos pos{man->WriteBlock(block, 1)};
    ASSERT_TRUE(man->FlushBlockAndUndoFiles(0, /*finalize=*/true, /*finalize_undo=*/true));
    std::vector<std::byte> raw;
    CBlock back;

    // Positions before the first record's data, and the null position.
    for (uint64_t offset = 0; offset < 12; ++offset) {
        EXPECT_FALSE(man->ReadRawBlockUnchecked(raw, {0, offset})) << offset;
    }
    EXPECT_FALSE(man->ReadRawBlockUnchecked(raw, FlatFilePos{}));

    // Expected identity: only the right one passes; without one the block reads.
    EXPECT_TRUE(man->ReadBlockSkippingCommitments(back, pos));
    EXPECT_FALSE(man->ReadBlockSkippingCommitments(back, pos, GetBlockIdentity(Genesis())));
    EXPECT_TRUE(man->ReadBlockSkippingCommitments(back, pos, GetBlockIdentity(block)));

    const fs::path blk{m_blocks_dir / "blk00000.dat"};
    const auto original{ReadWholeFile(blk)};
    const auto key{man->BlocksDirKey().GetKey()};

    // Wrong message start.
    auto bytes{original};
    bytes[0] ^= 0xff;
    WriteWholeFile(blk, bytes);
    EXPECT_FALSE(man->ReadRawBlockUnchecked(raw, pos));

    // A length beyond the end of the file.
    bytes = original;
    bytes[4 + 5] ^= 0x01; // a high byte of the length
    WriteWholeFile(blk, bytes);
    EXPECT_FALSE(man->ReadRawBlockUnchecked(raw, pos));

    // A header whose proof of work no longer holds (the nonce changed, the length intact).
    bytes = original;
    for (size_t i = 12; i < 12 + 80; ++i) bytes[i] = uint8_t(bytes[i] ^ uint8_t(key[i % 8]));
    CBlock tampered{block};
    do {
        ++tampered.nNonce;
    } while (CheckProofOfWork(tampered, Consensus()));
    const auto tampered_ser{Serialized(tampered)};
    for (size_t i = 12; i < 12 + 80; ++i) bytes[i] = uint8_t(tampered_ser[i - 12] ^ uint8_t(key[i % 8]));
    WriteWholeFile(blk, bytes);
    EXPECT_TRUE(man->ReadRawBlockUnchecked(raw, pos));
    EXPECT_FALSE(man->ReadBlockSkippingCommitments(back, pos));
}

TEST_F(BlockManagerTest, GenesisOfMainIsTrustedByItsHash)
{
    m_params = CChainParams::CreateMain();
    ASSERT_FALSE(CheckProofOfWork(Genesis(), Consensus())); // its header does not meet its own target
    auto man{MakeManager()};
    std::lock_guard lock{cs_main};
    const FlatFilePos pos{man->WriteBlock(Genesis(), 0)};
    ASSERT_FALSE(pos.IsNull());
    CBlock back;
    ASSERT_TRUE(man->ReadBlockSkippingCommitments(back, pos, Consensus().hashGenesisBlock));
    EXPECT_EQ(Serialized(back), Serialized(Genesis()));

    // Any other block with such a header is refused.
    CBlock other{Genesis()};
    ++other.nNonce;
    const FlatFilePos other_pos{man->WriteBlock(other, 1)};
    EXPECT_FALSE(man->ReadBlockSkippingCommitments(back, other_pos));
}

// With -fastprune block files stay below 64 KiB and grow in 16 KiB steps; the file left behind is cut to its
// records.
TEST_F(BlockManagerTest, FastPruneFilesRollOverAndGrowInChunks)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    uint256 prev{GetBlockIdentity(Genesis())};
    std::vector<FlatFilePos> positions;
    for (int32_t h = 1; h <= 8; ++h) {
        const CBlock block{Block(prev, h, 10000)};
        prev = GetBlockIdentity(block);
        positions.push_back(man->WriteBlock(block, h));
        const auto size{fs::file_size(man->BlockFilePath(positions.back()))};
        EXPECT_EQ(size % node::FAST_PRUNE_CHUNK_BYTES, 0U) << h;
        EXPECT_LT(man->FileInfoAt(positions.back().nFile)->size, node::FAST_PRUNE_FILE_MAX_BYTES);
    }
    ASSERT_GT(positions.back().nFile, 0);
    const auto first_info{*man->FileInfoAt(0)};
    EXPECT_EQ(fs::file_size(m_blocks_dir / "blk00000.dat"), first_info.size); // finalised
    EXPECT_EQ(man->CursorOf(node::BlockfileType::NORMAL)->file_num, positions.back().nFile);
    EXPECT_EQ(positions[size_t(first_info.blocks)], (FlatFilePos{1, 12}));
}

// A record that would make the file reach its size limit goes to the next file; one byte less still fits.
TEST_F(BlockManagerTest, RecordReachingTheFileLimitMovesOn)
{
    const CBlock block{Block(GetBlockIdentity(Genesis()), 1)};
    const uint64_t record{Serialized(block).size() + 12};
    for (const auto& [used, expected_file] : {std::pair{node::BLOCK_FILE_MAX_BYTES - record, 1},
                                              std::pair{node::BLOCK_FILE_MAX_BYTES - record - 1, 0}}) {
        ScratchDir dir;
        m_blocks_dir = dir.Path();
        auto man{MakeManager()};
        std::lock_guard lock{cs_main};
        CBlockFileInfo info;
        info.size = used;
        info.blocks = 1;
        ASSERT_TRUE(man->m_index_db->WriteIndexBatch({{0, &info}}, 0, {}, {}, {}));
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        const FlatFilePos pos{man->WriteBlock(block, 1)};
        EXPECT_EQ(pos.nFile, expected_file) << used;
        EXPECT_EQ(pos.nPos, expected_file == 0 ? used + 12 : 12) << used;
    }
}

TEST_F(BlockManagerTest, OversizedRecordGetsAFileOfItsOwn)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    const CBlock small{Block(GetBlockIdentity(Genesis()), 1, 100)};
    const CBlock big{Block(GetBlockIdentity(small), 2, node::FAST_PRUNE_FILE_MAX_BYTES)};
    const CBlock big2{Block(GetBlockIdentity(big), 3, node::FAST_PRUNE_FILE_MAX_BYTES)};
    EXPECT_EQ(man->WriteBlock(small, 1).nFile, 0);
    EXPECT_EQ(man->WriteBlock(big, 2), (FlatFilePos{1, 12}));  // not into the file that holds a block
    EXPECT_EQ(man->WriteBlock(big2, 3), (FlatFilePos{2, 12}));
    CBlock back;
    EXPECT_TRUE(man->ReadBlockSkippingCommitments(back, {2, 12}, GetBlockIdentity(big2)));

    // Into an empty current file it goes directly.
    ScratchDir dir;
    m_blocks_dir = dir.Path();
    auto fresh{MakeManager(/*fast_prune=*/true)};
    EXPECT_EQ(fresh->WriteBlock(big, 2), (FlatFilePos{0, 12}));
}

// Leaving a file finalises its undo file only when its undo data has caught up with its blocks.
TEST_F(BlockManagerTest, LeavingAFileFinalisesUndoOnlyWhenCaughtUp)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* tip{StoreBlock(*man, Genesis(), 0, best)};
    int32_t height{0};
    // Fill file 0 and connect every block, so the undo data keeps up.
    while (man->CursorOf(node::BlockfileType::NORMAL)->file_num == 0) {
        ++height;
        CBlockIndex* entry{StoreBlock(*man, Block(tip->GetBlockHash(), height, 8000), height, best)};
        BlockValidationState state;
        ASSERT_TRUE(man->WriteBlockUndo(SampleUndo(), state, *entry));
        tip = entry;
    }
    // The block that moved the cursor is in file 1; file 0's undo data had caught up: it is cut to its records.
    EXPECT_EQ(tip->nFileNumber, 1);
    EXPECT_EQ(fs::file_size(m_blocks_dir / "rev00000.dat"), man->FileInfoAt(0)->undo_size);
    EXPECT_EQ(fs::file_size(m_blocks_dir / "blk00000.dat"), man->FileInfoAt(0)->size);
}

// Leaving a file only cuts its tail: its commit to disk is the index write's, which must not name the file's blocks
// when the file cannot be committed.
TEST_F(BlockManagerTest, AFileLeftBehindIsCommittedBeforeTheIndexNamesItsBlocks)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* tip{StoreBlock(*man, Genesis(), 0, best)};
    const CBlockIndex* first_file_block{nullptr};
    for (int32_t height = 1; tip->nFileNumber == 0; ++height) {
        tip = StoreBlock(*man, Block(tip->GetBlockHash(), height, 8000), height, best);
        if (height == 1) first_file_block = tip;
    }
    ASSERT_EQ(first_file_block->nFileNumber, 0);
    EXPECT_EQ(fs::file_size(m_blocks_dir / "blk00000.dat"), man->FileInfoAt(0)->size);
    EXPECT_TRUE(m_notifications.flush_errors.empty());

    const auto kept{ReadWholeFile(m_blocks_dir / "blk00000.dat")};
    fs::remove(m_blocks_dir / "blk00000.dat");
    fs::create_directory(m_blocks_dir / "blk00000.dat"); // cannot be opened as a file
    EXPECT_FALSE(man->FlushBlockIndex());
    EXPECT_FALSE(m_notifications.flush_errors.empty());
    const auto key{std::make_pair(uint8_t{'b'}, first_file_block->GetBlockHash())};
    EXPECT_FALSE(man->m_index_db->Wrapper().Contains(key));

    fs::remove(m_blocks_dir / "blk00000.dat");
    WriteWholeFile(m_blocks_dir / "blk00000.dat", kept);
    ASSERT_TRUE(man->FlushBlockIndex());
    EXPECT_TRUE(man->m_index_db->Wrapper().Contains(key));
}

// A file left behind that cannot be cut is reported as such, and the block still goes to the next file.
TEST_F(BlockManagerTest, AFileThatCannotBeCutOnLeavingIsReportedAsNotTruncated)
{
    // The warning is the only trace of which step failed.
    const CapturedLog capture;

    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* tip{StoreBlock(*man, Genesis(), 0, best)};
    int32_t height{1};
    CBlock next{Block(tip->GetBlockHash(), height, 8000)};
    // Fill file 0 up to the block that no longer fits.
    while (man->FileInfoAt(0)->size + Serialized(next).size() + 12 < node::FAST_PRUNE_FILE_MAX_BYTES) {
        tip = StoreBlock(*man, next, height, best);
        next = Block(tip->GetBlockHash(), ++height, 8000);
    }
    fs::remove(m_blocks_dir / "blk00000.dat");
    fs::create_directory(m_blocks_dir / "blk00000.dat"); // cannot be opened as a file
    m_notifications.flush_errors.clear();

    EXPECT_EQ(StoreBlock(*man, next, height, best)->nFileNumber, 1);
    EXPECT_FALSE(m_notifications.flush_errors.empty());
    EXPECT_GT(capture.Count("Failed to truncate previous block file 00000 (undo file too=0) before opening new block "
                            "file 00001"),
              0U);
    EXPECT_EQ(capture.Count("Failed to flush"), 0U);
}

TEST_F(BlockManagerTest, FlushesBeforeAnythingWasWrittenSucceed)
{
    auto man{MakeManager()};
    EXPECT_TRUE(man->FlushBlockAndUndoFiles(0, true, true));
    EXPECT_EQ(man->TotalFileBytes(), 0U);
    EXPECT_FALSE(man->FileInfoAt(0));
    man->m_snapshot_height = 100;
    EXPECT_TRUE(man->FlushCursorFile(150)); // no assumed cursor yet
    EXPECT_TRUE(m_notifications.flush_errors.empty());
}

TEST_F(BlockManagerTest, SnapshotBlocksGoToFilesOfTheirOwn)
{
    auto man{MakeManager()};
    std::lock_guard lock{cs_main};
    man->m_snapshot_height = 10;
    const CBlock low{Block(GetBlockIdentity(Genesis()), 5)};
    const CBlock high{Block(GetBlockIdentity(Genesis()), 12)};
    EXPECT_EQ(man->WriteBlock(low, 5).nFile, 0);
    EXPECT_FALSE(man->CursorOf(node::BlockfileType::ASSUMED));
    EXPECT_EQ(man->WriteBlock(high, 12).nFile, 1);
    EXPECT_EQ(man->CursorOf(node::BlockfileType::ASSUMED)->file_num, 1);
    EXPECT_EQ(man->WriteBlock(low, 5).nFile, 0); // below the base: still the normal file
    EXPECT_EQ(man->HighestCursorFile(), 1);
}

// A cursor never moves onto a block file it did not write: the index may not know that file's records.
TEST_F(BlockManagerTest, MovingOnSkipsBlockFilesThatArePresent)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    for (const char* name : {"blk00001.dat", "blk00002.dat"}) WriteWholeFile(m_blocks_dir / name, {1, 2, 3});
    std::lock_guard lock{cs_main};
    uint256 prev{GetBlockIdentity(Genesis())};
    FlatFilePos pos;
    for (int32_t h = 1; pos.nFile <= 0; ++h) {
        const CBlock block{Block(prev, h, 10000)};
        prev = GetBlockIdentity(block);
        pos = man->WriteBlock(block, h);
    }
    EXPECT_EQ(pos, (FlatFilePos{3, 12}));
    for (const char* name : {"blk00001.dat", "blk00002.dat"}) {
        EXPECT_EQ(ReadWholeFile(m_blocks_dir / name), (std::vector<uint8_t>{1, 2, 3})) << name;
    }
}

// After a take-in each cursor writes into a new file of its own above every present file, and the index written
// next records it.
TEST_F(BlockManagerTest, CursorsMovedPastTheStoredFilesKeepFilesOfTheirOwn)
{
    auto man{MakeManager()};
    std::lock_guard lock{cs_main};
    man->m_snapshot_height = 10;
    const CBlock low{Block(GetBlockIdentity(Genesis()), 5)};
    const CBlock high{Block(GetBlockIdentity(Genesis()), 12)};
    EXPECT_EQ(man->WriteBlock(low, 5).nFile, 0);
    EXPECT_EQ(man->WriteBlock(high, 12).nFile, 1);
    WriteWholeFile(m_blocks_dir / "blk00004.dat", {1});
    WriteWholeFile(m_blocks_dir / "blk00006.dat", {1});
    const uint64_t low_end{man->FileInfoAt(0)->size};

    const node::BlockfileType both[]{node::BlockfileType::NORMAL, node::BlockfileType::ASSUMED};
    man->MoveCursorsPast(/*highest_present=*/5, both);
    EXPECT_EQ(man->CursorOf(node::BlockfileType::NORMAL)->file_num, 7); // 6 is present
    EXPECT_EQ(man->CursorOf(node::BlockfileType::ASSUMED)->file_num, 8);
    man->MoveCursorsPast(5, {}); // none asked to move
    EXPECT_EQ(man->HighestCursorFile(), 8);
    EXPECT_EQ(man->WriteBlock(low, 5), (FlatFilePos{7, 12}));
    EXPECT_EQ(man->WriteBlock(high, 12), (FlatFilePos{8, 12}));
    EXPECT_EQ(man->FileInfoAt(0)->size, low_end); // the file left keeps its records and is not cut
    man->NoteFileReadUpTo(0, low_end - 1);
    EXPECT_EQ(man->FileInfoAt(0)->size, low_end);
    man->NoteFileReadUpTo(4, 1);
    EXPECT_EQ(man->FileInfoAt(4)->size, 1U);
    EXPECT_EQ(man->FileInfoAt(4)->blocks, 0U);
    ASSERT_TRUE(man->FlushBlockIndex());
    // The index on disk says so: the next start's cursors begin at the new files, and file 4 counts as read.
    int32_t last_file{0};
    ASSERT_TRUE(man->m_index_db->LoadLastBlockFile(last_file));
    EXPECT_EQ(last_file, 8);
    CBlockFileInfo info;
    ASSERT_TRUE(man->m_index_db->LoadBlockFileInfo(4, info));
    EXPECT_EQ(info.size, 1U);
}

TEST(BlockfileTypes, TextForms)
{
    std::ostringstream normal;
    normal << node::BlockfileType::NORMAL << ' ' << node::BlockfileType::ASSUMED;
    EXPECT_EQ(normal.str(), "normal assumed");
    std::ostringstream bad;
    bad << node::BlockfileType(7);
    EXPECT_TRUE(bad.fail());
    EXPECT_EQ(bad.str(), "");
    EXPECT_EQ((node::BlockfileCursor{3, 17}.ToString()), "BlockfileCursor(file_num=3, undo_height=17)");
}

TEST(BlockFileInfo, RecordBlockWidensRanges)
{
    CBlockFileInfo info;
    info.RecordBlock(50, 5000);
    EXPECT_EQ(info.height_first, 50U);
    EXPECT_EQ(info.time_first, 5000U);
    info.RecordBlock(40, 6000);
    info.RecordBlock(60, 4000);
    EXPECT_EQ(info.blocks, 3U);
    EXPECT_EQ(info.height_first, 40U);
    EXPECT_EQ(info.height_last, 60U);
    EXPECT_EQ(info.time_first, 4000U);
    EXPECT_EQ(info.time_last, 6000U);
}
