// The peer manager fixture with a connection manager that lists the fixture's nodes, and a regtest chain builder
// whose blocks the chainstate accepts.

#ifndef ORRINDEL_TEST_PEERMAN_PEERMAN_CMPCT_FIXTURE_H
#define ORRINDEL_TEST_PEERMAN_PEERMAN_CMPCT_FIXTURE_H

#include <peerman/listing_connman.h>
#include <peerman/peerman_fixture.h>

#include <blockencodings.h>
#include <primitives/block.h>

#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace peerman_test {

class PeermanCmpctFixture : public PeermanFixture
{
protected:
    ListingConnman* m_listing{nullptr};
    std::unique_ptr<regtest_chain::ChainBuilder> m_builder;

    void SetUp() override
    {
        PeermanFixture::SetUp();
        m_peerman.reset();
        auto connman{std::make_unique<ListingConnman>(1, 2, m_addrman, m_netgroupman, *m_params)};
        m_listing = connman.get();
        // Answers are read from the send queues; a paused queue would hold back the transactions of a "getdata".
        CConnman::Options opts;
        opts.nSendBufferMaxSize = 100'000'000;
        opts.nReceiveFloodSize = 100'000'000;
        connman->ApplyOptions(opts);
        m_connman = std::move(connman);
        MakePeerManager({});
        m_builder = std::make_unique<regtest_chain::ChainBuilder>(*m_params);
    }

    void TearDown() override
    {
        // The connection manager would delete listed nodes when it stops; the fixture owns them.
        m_listing->UnlistAll();
        PeermanFixture::TearDown();
    }

    /** A node past the handshake (version 70016), in the connection manager's list. */
    CNode& ListedPeer(ConnectionType type, const std::string& ip = "1.2.3.4")
    {
        CNode& node{AddNode(type, PeermanTestService(ip, 8333))};
        Handshake(node);
        m_listing->List(node);
        return node;
    }

    /** The peer sent "sendcmpct" with that flag (version 2). */
    void SendCmpct(CNode& node, bool high_bandwidth)
    {
        Receive(node, NetMsgType::SENDCMPCT, uint8_t{high_bandwidth}, uint64_t{2});
    }

    /** Builds count blocks with a coinbase only on the active tip and has the chainstate accept them; the work
     *  kinds take turns unless one is given. */
    std::vector<std::shared_ptr<const CBlock>> Mine(int count, std::optional<uint8_t> kind = std::nullopt)
    {
        uint256 tip;
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            tip = m_chainman->ActiveTip()->GetBlockHash();
        }
        std::vector<std::shared_ptr<const CBlock>> blocks;
        for (int i = 0; i < count; ++i) {
            blocks.push_back(m_builder->Build(blocks.empty() ? tip : GetBlockIdentity(*blocks.back()),
                                              regtest_chain::BlockSpec{.kind = kind}));
        }
        for (const auto& block : blocks) {
            EXPECT_TRUE(m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                    nullptr));
        }
        return blocks;
    }

    const CBlockIndex* IndexOf(const CBlock& block)
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(block));
    }

    NodeSyncState& SyncState(const CNode& node)
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        NodeSyncState* state{m_peerman->State(node.GetId())};
        EXPECT_NE(state, nullptr);
        return *state;
    }

    /** The (flag, version) pairs of every "sendcmpct" queued for the node, and empties the queue. */
    static std::vector<std::pair<bool, uint64_t>> SentCmpct(CNode& node)
    {
        std::vector<std::pair<bool, uint64_t>> found;
        for (const auto& payload : Payloads(node, NetMsgType::SENDCMPCT)) {
            DataStream s{payload};
            uint8_t flag{0};
            uint64_t version{0};
            s >> flag >> version;
            found.emplace_back(flag != 0, version);
        }
        return found;
    }
};

} // namespace peerman_test

#endif // ORRINDEL_TEST_PEERMAN_PEERMAN_CMPCT_FIXTURE_H
