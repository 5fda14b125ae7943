// A node for the index tests: the interface-test node context (temporary regtest data directory, scheduler and
// validation signals, a chainstate manager with real block and undo files) and the indexes built over its chain
// interface, with their protected hooks opened for the tests that drive them directly.

#ifndef ORRINDEL_TEST_INDEX_INDEX_FIXTURE_H
#define ORRINDEL_TEST_INDEX_INDEX_FIXTURE_H

#include <chain.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/block_info.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <validation.h>

#include <node_init/node_interfaces_fixture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace index_test {

//! A hash with only its first byte set.
inline uint256 Filled(uint8_t first)
{
    uint256 hash;
    hash.data()[0] = first;
    return hash;
}

class TestTxIndex : public TxIndex
{
public:
    using TxIndex::TxIndex;
    using TxIndex::BlockConnected;
    using TxIndex::ChainStateFlushed;
    using TxIndex::CustomAppend;
    using TxIndex::IndexDatabase;
};

class TestCoinStatsIndex : public CoinStatsIndex
{
public:
    using CoinStatsIndex::CoinStatsIndex;
    using CoinStatsIndex::CustomAppend;
    using CoinStatsIndex::IndexDatabase;
    using CoinStatsIndex::ReverseBlock;
};

class TestBlockFilterIndex : public BlockFilterIndex
{
public:
    using BlockFilterIndex::BlockFilterIndex;
    using BlockFilterIndex::CustomInit;
    using BlockFilterIndex::IndexDatabase;
    using BlockFilterIndex::ReadFilterFromDisk;
    using BlockFilterIndex::StoreFilter;
    using BlockFilterIndex::WriteFilterToDisk;
};

class IndexTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        ASSERT_TRUE(GetGlobalLogger().StartLogging()); // the lines reach the capture as they are logged
    }

    void TearDown() override
    {
        // Stopped before any is destroyed, as the node's shutdown does.
        if (m_txindex) m_txindex->StopSync();
        if (m_coinstats) m_coinstats->StopSync();
        m_txindex.reset();
        m_coinstats.reset();
        NodeInterfacesTest::TearDown();
    }

    TestTxIndex& MakeTxIndex()
    {
        if (m_txindex) m_txindex->StopSync();
        m_txindex.reset();
        m_txindex = std::make_unique<TestTxIndex>(interfaces::MakeChain(m_node), 1 << 20);
        return *m_txindex;
    }

    TestCoinStatsIndex& MakeCoinStatsIndex()
    {
        if (m_coinstats) m_coinstats->StopSync();
        m_coinstats.reset();
        m_coinstats = std::make_unique<TestCoinStatsIndex>(interfaces::MakeChain(m_node), 0);
        return *m_coinstats;
    }

    //! Initialises and starts the index, then waits until its thread has caught up; the index stays registered.
    void SyncIndex(BaseIndex& index)
    {
        // Events of blocks connected before are delivered first: the index would take them for new ones.
        DrainEvents();
        ASSERT_TRUE(index.Initialize());
        ASSERT_TRUE(index.StartBackgroundSync());
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        while (!index.Summary().synced) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << index.GetName() << " did not catch up";
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        // The sync thread latches "synced" first and logs its last line after: wait for the line too, so that a
        // test reading the log sees the whole catch-up.
        while (LineIndex(index.GetName() + " is enabled") < 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << index.GetName() << " did not log its end";
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }

    //! Both indexes built up to the tip, then stopped: they follow no further block until started again.
    void SyncThenStopBoth()
    {
        TestTxIndex& txindex{MakeTxIndex()};
        TestCoinStatsIndex& coinstats{MakeCoinStatsIndex()};
        SyncIndex(txindex);
        SyncIndex(coinstats);
        txindex.StopSync();
        coinstats.StopSync();
    }

    //! Lets queued validation events reach the indexes.
    void DrainEvents() { m_node.validation_signals->SyncWithValidationInterfaceQueue(); }

    const CBlockIndex* Entry(const uint256& hash)
    {
        std::lock_guard lock{cs_main};
        return m_node.chainman->m_blockman.LookupBlockIndex(hash);
    }

    //! The full walk's MuHash statistics of the active chainstate's coins (flushed first).
    CCoinsStats WalkStats()
    {
        Chainstate& chainstate{m_node.chainman->CurrentChainstate()};
        chainstate.ForceFlushStateToDisk();
        const auto stats{kernel::ComputeUTXOStats(CoinStatsHashKind::MuHash, &chainstate.CoinsDB(),
                                                  [this](const uint256& hash) { return Entry(hash); })};
        EXPECT_TRUE(stats.has_value());
        return stats.value_or(CCoinsStats{});
    }

    std::unique_ptr<TestTxIndex> m_txindex;
    std::unique_ptr<TestCoinStatsIndex> m_coinstats;
};

} // namespace index_test

#endif // ORRINDEL_TEST_INDEX_INDEX_FIXTURE_H
