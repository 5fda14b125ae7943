// A node context for the command tests: a chainstate manager whose block index is a tree built by hand (entries with
// made-up hashes, chosen status bits and transaction counts), an active chain set to any of its entries, the node's
// warnings, and validation signals served by a scheduler thread. Every command run through it has its result checked
// against its documented shape ("-rpcdoccheck").

#ifndef ORRINDEL_TEST_NODE_RPC_BLOCK_TREE_NODE_H
#define ORRINDEL_TEST_NODE_RPC_BLOCK_TREE_NODE_H

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <rpc/rpc_test_util.h>
#include <storage/blockstorage_test_util.h>
#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

/** The status of a block connected once with every check: valid scripts, data and undo data stored. */
inline constexpr uint32_t CONNECTED_STATUS{BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
/** The compact bits every hand-built entry carries: regtest's limit. */
inline constexpr uint32_t TREE_BITS{0x207fffff};

class BlockTreeNode : public rpc_test::GlobalArgsTest
{
protected:
    ScratchDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    CScheduler m_scheduler;
    std::thread m_scheduler_thread;
    node::NodeContext m_node;
    CBlockIndex* m_genesis{nullptr};
    uint32_t m_hashes_made{0};

    void SetUp() override
    {
        rpc_test::GlobalArgsTest::SetUp();
        SetDocCheck(true);
        m_scheduler_thread = std::thread{[this] { m_scheduler.ServiceQueue(); }};
        m_node.warnings = std::make_unique<node::Warnings>();
        m_node.validation_signals =
            std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
        MakeManager();
    }

    void TearDown() override
    {
        m_node.chainman.reset();
        // The scheduler thread may still be inside the signals' queue runner after its last callback: it stops
        // before the signals go.
        m_scheduler.Stop();
        m_scheduler_thread.join();
        m_node.validation_signals.reset();
        rpc_test::GlobalArgsTest::TearDown();
    }

    /** Replaces the manager by a fresh one (an IBD chainstate over an in-memory coins database) whose tree holds
     *  only a genesis entry, which is the active tip. */
    void MakeManager(chainstate_setup::SetupOptions setup = {})
    {
        m_node.chainman.reset();
        setup.check_block_index = 0;
        m_node.chainman = chainstate_setup::MakeChainstateManager(m_dir.Path(), *m_params, m_notifications,
                                                                 m_interrupt, setup);
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{m_node.chainman->CreateInitialChainstate(nullptr)};
        chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.CreateCoinsCache(1 << 20);
        m_genesis = Add(nullptr);
        Activate(m_genesis);
    }

    ChainstateManager& Chainman() { return *m_node.chainman; }

    /** A new entry on parent (none: a root at height 0) with made-up hash, regtest bits and the given status; an
     *  entry whose transactions are all known (have_txs) counts one transaction more than its parent's chain. */
    CBlockIndex* Add(CBlockIndex* parent, uint32_t status = CONNECTED_STATUS, bool have_txs = true)
    {
        std::lock_guard lock{cs_main};
        uint256 hash;
        const uint32_t n{++m_hashes_made};
        for (size_t i = 0; i < 4; ++i) hash.data()[i] = uint8_t(n >> (8 * i));
        hash.data()[31] = 0xa5;
        auto [it, inserted] = Chainman().m_blockman.m_block_index.try_emplace(hash);
        EXPECT_TRUE(inserted);
        CBlockIndex& entry{it->second};
        entry.phashBlock = &it->first;
        entry.pprev = parent;
        entry.nHeight = parent ? parent->nHeight + 1 : 0;
        entry.nBits = TREE_BITS;
        entry.nTime = 1700000000 + 600 * uint32_t(entry.nHeight);
        entry.nVersion = 4;
        entry.nStatus = status;
        entry.nChainWork = (parent ? parent->nChainWork : arith_uint256{0}) + arith_uint256{2};
        entry.nTx = have_txs ? 1 : 0;
        const uint64_t parent_count{parent ? parent->m_chain_tx_count : 0};
        entry.m_chain_tx_count = have_txs && (!parent || parent_count != 0) ? parent_count + 1 : 0;
        entry.LinkSkip();
        return &entry;
    }

    /** count entries on top of from, each with the same status; the last one. */
    CBlockIndex* Extend(CBlockIndex* from, int count, uint32_t status = CONNECTED_STATUS, bool have_txs = true)
    {
        for (int i = 0; i < count; ++i) from = Add(from, status, have_txs);
        return from;
    }

    void Activate(CBlockIndex* tip)
    {
        std::lock_guard lock{cs_main};
        Chainman().CurrentChainstate().m_chain.ResetToTip(tip);
    }

    JSONRPCRequest Request(const std::string& params = "[]")
    {
        JSONRPCRequest request{rpc_test::Request("", params)};
        request.context = &m_node;
        return request;
    }

    /** The command's answer for the parameters, run as the command table runs it. */
    JsonValue Run(RPCDescriptionFactory factory, const std::string& params = "[]")
    {
        const RPCHelpMan command{factory()};
        JSONRPCRequest request{Request(params)};
        request.method = command.m_name;
        return command.HandleRequest(request);
    }
};

#endif // ORRINDEL_TEST_NODE_RPC_BLOCK_TREE_NODE_H
