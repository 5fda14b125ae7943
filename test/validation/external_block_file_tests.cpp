// Importing block files: record framing, damaged and implausible records, blocks before their parents, and files
// larger than the import reader's ring.

#include <validation.h>

#include <chain.h>
#include <flatfile.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <streams.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using regtest_chain::ChainBuilder;
using BlockRef = std::shared_ptr<const CBlock>;
using Bytes = std::vector<std::byte>;

/** A node with only the genesis block, and a chain of blocks that it has not seen. */
class ExternalBlockFileTest : public ::testing::Test
{
protected:
    ExternalBlockFileTest() : params{CChainParams::CreateRegtest({})}, builder{*params}
    {
        blocks = builder.Extend(builder.GenesisHash(), 6);
        FreshNode();
    }

    //! Replaces the node by a new one in a new data directory that holds only the genesis block.
    void FreshNode()
    {
        chainman.reset();
        chainman = chainstate_setup::MakeChainstateManager(scratch.Path() / std::to_string(++nodes), *params,
                                                           notifications, interrupt);
        EXPECT_TRUE(chainstate_setup::InitFreshChainstate(*chainman));
    }

    //! One block record: message start, length, block.
    Bytes Record(const CBlock& block, std::optional<uint64_t> declared_length = {}) const
    {
        DataStream body;
        body << TX_PARAMS_WITNESS(block);
        DataStream out;
        out.write(std::as_bytes(std::span{params->MessageStart()}));
        out << declared_length.value_or(body.size());
        out.write(body);
        return Bytes(out.begin(), out.end());
    }

    //! Bytes without a message start in them.
    static Bytes Junk(size_t n) { return Bytes(n, std::byte{0x55}); }

    void Import(const std::vector<Bytes>& parts, FlatFilePos* dbp = nullptr,
                std::multimap<uint256, FlatFilePos>* unknown_parent = nullptr)
    {
        const fs::path path = scratch.Path() / "import.dat";
        {
            AutoFile out{fsbridge::fopen(path, "wb")};
            ASSERT_FALSE(out.IsNull());
            for (const Bytes& part : parts) out.write(part);
            ASSERT_EQ(out.fclose(), 0);
        }
        AutoFile in{fsbridge::fopen(path, "rb")};
        ASSERT_FALSE(in.IsNull());
        chainman->LoadExternalBlockFile(in, dbp, unknown_parent);
    }

    //! Whether the node stored block i (1-based height) of the chain.
    bool Stored(size_t height)
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* entry = chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*blocks.at(height - 1)));
        return entry && (entry->nStatus & BLOCK_HAVE_DATA);
    }

    std::vector<bool> StoredAll()
    {
        std::vector<bool> out;
        for (size_t h = 1; h <= blocks.size(); ++h) out.push_back(Stored(h));
        return out;
    }

    ScratchDir scratch;
    std::unique_ptr<const CChainParams> params;
    ChainBuilder builder;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    int nodes{0};
    std::vector<BlockRef> blocks; // heights 1-6
};

TEST_F(ExternalBlockFileTest, DamagedRecordsAreSkippedAndTheScanGoesOn)
{
    const auto& b = blocks;
    struct Case {
        const char* what;
        std::vector<Bytes> parts;
        std::vector<bool> stored;
    };
    const std::vector<Case> cases{
        {"an empty file", {}, {false, false, false, false, false, false}},
        {"junk only", {Junk(1000)}, {false, false, false, false, false, false}},
        {"records with junk between them",
         {Junk(7), Record(*b[0]), Junk(3), Record(*b[1]), Junk(1)},
         {true, true, false, false, false, false}},
        {"a length below the smallest header",
         {Record(*b[0]), Record(*b[1], 165), Record(*b[1])},
         {true, true, false, false, false, false}},
        {"a length past the end of the file, then a good record",
         {Record(*b[0]), Record(*b[1], 1 << 20), Record(*b[1])},
         {true, true, false, false, false, false}},
        {"a length too short for the transactions, then a good record",
         {Record(*b[0]), Record(*b[1], 200), Record(*b[1])},
         {true, true, false, false, false, false}},
        {"a child before its parent",
         {Record(*b[0]), Record(*b[2]), Record(*b[1])},
         {true, true, false, false, false, false}},
    };
    for (const Case& c : cases) {
        FreshNode();
        Import(c.parts);
        EXPECT_EQ(StoredAll(), c.stored) << c.what;
        EXPECT_TRUE(notifications.fatal_errors.empty()) << c.what;
    }
}

TEST_F(ExternalBlockFileTest, FileLargerThanTheReaderRingImportsEveryBlock)
{
    // Megabytes of junk between the records: the file is about twice the reader's ring.
    std::vector<Bytes> parts;
    for (const BlockRef& block : blocks) {
        parts.push_back(Record(*block));
        parts.push_back(Junk(1600 * 1000));
    }
    Import(parts);
    EXPECT_EQ(StoredAll(), std::vector<bool>(blocks.size(), true));
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

TEST_F(ExternalBlockFileTest, ReindexAcceptsChildrenOnceTheirParentArrives)
{
    // A block file of the node itself, out of order: children first, their parents later, junk in between.
    const std::vector<Bytes> parts{Record(*blocks[2]), Record(*blocks[1]), Junk(5), Record(*blocks[4]),
                                   Record(*blocks[0]), Record(*blocks[3])};
    FlatFilePos pos{1, 0};
    {
        AutoFile out{chainman->m_blockman.OpenBlockFile(pos, /*read_only=*/false)};
        ASSERT_FALSE(out.IsNull());
        for (const Bytes& part : parts) out.write(part);
        ASSERT_EQ(out.fclose(), 0);
    }
    std::multimap<uint256, FlatFilePos> unknown_parent;
    AutoFile in{chainman->m_blockman.OpenBlockFile(pos, /*read_only=*/true)};
    ASSERT_FALSE(in.IsNull());
    chainman->LoadExternalBlockFile(in, &pos, &unknown_parent);
    EXPECT_EQ(StoredAll(), (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_TRUE(unknown_parent.empty());
    // Each block is recorded where it already lies in the file.
    std::lock_guard lock{cs_main};
    const CBlockIndex* third = chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*blocks[2]));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->nFileNumber, 1);
    EXPECT_EQ(third->nBlockDataPos, 12u);
}

TEST_F(ExternalBlockFileTest, InterruptStopsTheImport)
{
    ASSERT_TRUE(interrupt.Trigger());
    Import({Record(*blocks[0]), Record(*blocks[1])});
    EXPECT_EQ(StoredAll(), std::vector<bool>(blocks.size(), false));
    ASSERT_TRUE(interrupt.Reset());
}

using ExternalBlockFileDeathTest = ExternalBlockFileTest;

TEST_F(ExternalBlockFileDeathTest, PositionAndMapGoTogether)
{
    std::multimap<uint256, FlatFilePos> unknown_parent;
    FlatFilePos pos{1, 0};
    EXPECT_DEATH(Import({}, &pos, nullptr), "blocks_with_unknown_parent");
    EXPECT_DEATH(Import({}, nullptr, &unknown_parent), "blocks_with_unknown_parent");
}

} // namespace
