// A node context for the interface tests: the daemon's argument manager over a temporary regtest data directory
// (with its settings.json), a running "scheduler" thread with the validation signals on it, the kernel
// notifications, and on demand a chainstate manager over LevelDB with a real mempool and blocks from the regtest
// chain builder.

#ifndef ORRINDEL_TEST_NODE_INIT_NODE_INTERFACES_FIXTURE_H
#define ORRINDEL_TEST_NODE_INIT_NODE_INTERFACES_FIXTURE_H

#include <node_init/node_init_fixture.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iface_test {

using BlockPtr = std::shared_ptr<const CBlock>;

class NodeInterfacesTest : public node_init_test::NodeInitTest
{
protected:
    void SetUp() override
    {
        NodeInitTest::SetUp();
        m_node.args = &MakeArgs(ExtraArgs());
        m_node.shutdown_signal = &m_interrupt;
        m_node.shutdown_request = [this] { return node::RequestShutdown(m_interrupt, m_node.notifications.get()); };
        m_node.warnings = std::make_unique<node::Warnings>();
        m_node.notifications = std::make_unique<node::KernelNotifications>(m_node.shutdown_request,
                                                                          m_node.exit_status, *m_node.warnings);
        m_node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*m_node.scheduler};
        scheduler.serviceThread = std::thread{[&scheduler] { scheduler.ServiceQueue(); }};
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    }

    void TearDown() override
    {
        m_node.validation_signals->SyncWithValidationInterfaceQueue();
        m_node.scheduler->Stop();
        m_node.validation_signals->UnregisterAllInterfaces();
        m_node.chainman.reset();
        m_node.mempool.reset();
        m_node.validation_signals.reset();
        m_node.scheduler.reset();
        m_node.notifications.reset();
        m_node.warnings.reset();
        NodeInitTest::TearDown();
    }

    //! Options after "-regtest -datadir=<dir>".
    virtual std::vector<std::string> ExtraArgs() { return {}; }

    //! Changes the options of the mempool MakeChainstate builds (a relay minimum, for instance).
    virtual void AdjustMempoolOptions(kernel::MemPoolOptions& options) {}

    //! The chainstate manager (publishing to the validation signals and the kernel notifications), optionally
    //! with a mempool; with `activate` the genesis block is stored and activated.
    void MakeChainstate(bool with_mempool = true, bool activate = true)
    {
        if (with_mempool) {
            kernel::MemPoolOptions opts;
            opts.signals = m_node.validation_signals.get();
            AdjustMempoolOptions(opts);
            bilingual_str error;
            m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        }
        chainstate_setup::SetupOptions setup;
        setup.check_block_index = 0;
        setup.signals = m_node.validation_signals.get();
        m_node.chainman = chainstate_setup::MakeChainstateManager(m_dir, *m_params, *m_node.notifications,
                                                                  m_interrupt, setup);
        {
            std::lock_guard lock{cs_main};
            Chainstate& chainstate{m_node.chainman->CreateInitialChainstate(m_node.mempool.get())};
            chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.CreateCoinsCache(1 << 20);
        }
        if (activate) ActivateGenesis();
    }

    void ActivateGenesis()
    {
        Chainstate& chainstate{m_node.chainman->CurrentChainstate()};
        BlockValidationState state;
        ASSERT_TRUE(chainstate.LoadGenesisBlock());
        ASSERT_TRUE(chainstate.ActivateBestChain(state, nullptr)) << state.ToString();
    }

    //! Builds and connects count blocks on the active tip; returns them.
    std::vector<BlockPtr> Mine(int count)
    {
        std::vector<BlockPtr> blocks{m_builder.Extend(TipHash(), count)};
        for (const BlockPtr& block : blocks) EXPECT_TRUE(Process(block));
        return blocks;
    }

    bool Process(const BlockPtr& block)
    {
        return m_node.chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                /*new_block=*/nullptr);
    }

    uint256 TipHash()
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip{m_node.chainman->ActiveTip()};
        return tip ? tip->GetBlockHash() : uint256{};
    }

    int TipHeightNow()
    {
        std::lock_guard lock{cs_main};
        return m_node.chainman->ActiveChain().Height();
    }

    //! Drops the block's data from the index the way pruning its file does.
    void ForgetBlockData(const uint256& hash)
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* index{m_node.chainman->m_blockman.LookupBlockIndex(hash)};
        ASSERT_NE(index, nullptr);
        index->nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
        index->nFileNumber = 0;
        index->nBlockDataPos = 0;
        index->nBlockUndoPos = 0;
        m_node.chainman->m_blockman.m_have_pruned = true;
    }

    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    regtest_chain::ChainBuilder m_builder{*m_params};
    node::NodeContext m_node;
};

} // namespace iface_test

#endif // ORRINDEL_TEST_NODE_INIT_NODE_INTERFACES_FIXTURE_H
