// Helpers of the block storage tests: a block manager over a scratch blocks directory, a notifications receiver
// that remembers what it was told, and mined test blocks.

#ifndef ORRINDEL_TEST_STORAGE_BLOCKSTORAGE_TEST_UTIL_H
#define ORRINDEL_TEST_STORAGE_BLOCKSTORAGE_TEST_UTIL_H

#include <consensus/merkle.h>
#include <consensus/work/kind.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/transaction.h>
#include <storage/storage_test_util.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

/** Remembers every flush and fatal error it receives. */
class RecordingNotifications : public kernel::Notifications
{
public:
    std::vector<std::string> flush_errors;
    std::vector<std::string> fatal_errors;

    void ReportFlushError(const bilingual_str& message) override { flush_errors.push_back(message.untranslated); }
    void ReportFatalError(const bilingual_str& message) override { fatal_errors.push_back(message.untranslated); }
};

/** The global logger's lines while it lives, for a test whose only trace of a step is what it logged. */
struct CapturedLog {
    VNLog::Logger& logger{GetGlobalLogger()};
    std::vector<std::string> lines;

    CapturedLog()
    {
        logger.DetachDebugFile();
        logger.m_to_console = false;
        logger.m_to_file = false;
        logger.PushBackCallback([this](const std::string& line) { lines.push_back(line); });
        EXPECT_TRUE(logger.StartLogging());
    }
    ~CapturedLog() { logger.DetachDebugFile(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    /** How many captured lines contain the text. */
    size_t Count(const std::string& text) const
    {
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
};

/** The whole file as bytes. */
inline std::vector<uint8_t> ReadWholeFile(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

inline void WriteWholeFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

/** Undoes the blocks directory's obfuscation of a whole file: byte p was XORed with key byte p mod 8. */
inline std::vector<uint8_t> Deobfuscate(std::vector<uint8_t> bytes, const Obfuscation& key)
{
    const auto k{key.GetKey()};
    for (size_t p = 0; p < bytes.size(); ++p) bytes[p] ^= uint8_t(k[p % 8]);
    return bytes;
}

/**
 * A block on top of prev (identity prev_hash) at height: a coinbase whose script carries `padding` extra bytes so
 * that blocks differ and have the size a test needs, with its proof of work ground for params.
 */
inline CBlock MakeTestBlock(const CBlockHeader& like, const uint256& prev_hash, int32_t height,
                            const Consensus::Params& params, size_t padding = 0)
{
    CBlock block{like};
    block.hashPrevBlock = prev_hash;
    block.committed_height = height;
    block.nTime = like.nTime + uint32_t(height) * 600;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = BuildScriptFrom(int64_t{height}, std::vector<uint8_t>(8, 0x42));
    coinbase.vout.resize(1);
    coinbase.vout[0].nValue = 50;
    const std::vector<uint8_t> script(padding, 0x51);
    coinbase.vout[0].scriptPubKey = CScript{std::span<const uint8_t>{script}};
    block.vtx = {MakeTransactionRef(std::move(coinbase))};
    block.txcount = 1;
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    EXPECT_TRUE(GrindHeaderNonce(block, params));
    return block;
}

/** The options of a block manager for params over blocks_dir, without pruning, with its index database at
 *  blocks_dir / index_name (in memory unless asked otherwise). */
inline node::BlockManager::Options TestBlockManagerOptions(const CChainParams& params, const fs::path& blocks_dir,
                                                         kernel::Notifications& notifications,
                                                         const std::string& index_name = "index",
                                                         bool in_memory_index = true)
{
    return node::BlockManager::Options{
        .chainparams = params,
        .blocks_xor = true,
        .prune_target = 0,
        .prune_during_init = -1,
        .fast_prune = false,
        .blocks_dir = blocks_dir,
        .notifications = notifications,
        .index_db_params = DBParams{.path = blocks_dir / index_name, .cache_size = 1 << 20,
                                    .in_memory = in_memory_index},
    };
}

/** A block manager over a fresh blocks directory, with the index database in memory. */
class BlockManagerTest : public ::testing::Test
{
protected:
    ScratchDir m_scratch;
    fs::path m_blocks_dir{m_scratch.Path() / "blocks"};
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    util::SignalInterrupt m_interrupt;
    RecordingNotifications m_notifications;

    BlockManagerTest() { fs::create_directories(m_blocks_dir); }

    node::BlockManager::Options MakeOptions(bool fast_prune = false, uint64_t prune_target = 0,
                                            bool in_memory_index = true) const
    {
        node::BlockManager::Options options{TestBlockManagerOptions(
            *m_params, m_blocks_dir, const_cast<RecordingNotifications&>(m_notifications), "index", in_memory_index)};
        options.prune_target = prune_target;
        options.fast_prune = fast_prune;
        return options;
    }

    std::unique_ptr<node::BlockManager> MakeManager(bool fast_prune = false, uint64_t prune_target = 0) const
    {
        return std::make_unique<node::BlockManager>(m_interrupt, MakeOptions(fast_prune, prune_target));
    }

    const CBlock& Genesis() const { return m_params->GenesisBlock(); }
    const Consensus::Params& Consensus() const { return m_params->GetConsensus(); }

    /** Indexes the block's header, writes the block and records where its data lie. Caller holds cs_main. */
    static CBlockIndex* StoreBlock(node::BlockManager& man, const CBlock& block, int32_t height, CBlockIndex*& best)
    {
        CBlockIndex* entry{man.IndexNewHeader(block, best)};
        const FlatFilePos pos{man.WriteBlock(block, height)};
        EXPECT_FALSE(pos.IsNull());
        entry->nFileNumber = pos.nFile;
        entry->nBlockDataPos = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        return entry;
    }

    /** Block `height` of a chain on genesis (prev is the identity of the block below). */
    CBlock Block(const uint256& prev, int32_t height, size_t padding = 0) const
    {
        return MakeTestBlock(Genesis(), prev, height, Consensus(), padding);
    }
};

#endif // ORRINDEL_TEST_STORAGE_BLOCKSTORAGE_TEST_UTIL_H
