// The peer manager over a chainstate that holds a real regtest chain, with helpers that send headers and blocks
// built on it and read back what the manager answered.

#ifndef ORRINDEL_TEST_PEERMAN_PEERMAN_BLOCKS_FIXTURE_H
#define ORRINDEL_TEST_PEERMAN_PEERMAN_BLOCKS_FIXTURE_H

#include <peerman/peerman_fixture.h>
#include <util/regtest_chain.h>

#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace peerman_test {

class PeermanBlocksFixture : public PeermanFixture
{
protected:
    regtest_chain::ChainBuilder m_builder{*m_params};
    std::vector<std::shared_ptr<const CBlock>> m_chain; // connected, in height order from height 1

    void SetUp() override
    {
        PeermanFixture::SetUp();
        // Answers are read from the send queues; a paused queue would hold back what a test waits for.
        CConnman::Options opts;
        opts.nSendBufferMaxSize = 100'000'000;
        opts.nReceiveFloodSize = 100'000'000;
        m_connman->ApplyOptions(opts);
    }

    /** Builds and connects `count` blocks on the tip (of one kind when given, the cheapest to grind being
     *  blake2b); the clock is set just after the last one. */
    void ConnectBlocks(int count, std::optional<uint8_t> kind = std::nullopt)
    {
        for (int i = 0; i < count; ++i) {
            const uint256 tip{m_chain.empty() ? m_builder.GenesisHash() : GetBlockIdentity(*m_chain.back())};
            const auto block{m_builder.Build(tip, regtest_chain::BlockSpec{.kind = kind})};
            SetMockTime(block->GetBlockTime() + 60);
            bool new_block{false};
            ASSERT_TRUE(m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                    &new_block));
            m_chain.push_back(block);
        }
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        ASSERT_EQ(m_chainman->ActiveHeight(), int(m_chain.size()));
        m_peerman->SetBestBlock(m_chainman->ActiveHeight(), std::chrono::seconds{m_chainman->ActiveTip()->BlockTime()});
    }

    /** The headers of `count` new blocks on top of prev (not connected). */
    std::vector<CBlockHeader> BranchHeaders(const uint256& prev, int count)
    {
        std::vector<CBlockHeader> headers;
        for (const auto& block : m_builder.Extend(prev, count)) headers.push_back(*block);
        return headers;
    }

    void ReceiveHeaders(CNode& node, const std::vector<CBlockHeader>& headers)
    {
        DataStream payload;
        payload << HeadersMessagePayload{headers};
        m_peerman->ProcessMessage(node, NetMsgType::HEADERS, payload, GetTime<std::chrono::microseconds>(), m_stop);
    }

    void ReceiveBlock(CNode& node, const CBlock& block)
    {
        DataStream payload;
        payload << TX_PARAMS_WITNESS(block);
        m_peerman->ProcessMessage(node, NetMsgType::BLOCK, payload, GetTime<std::chrono::microseconds>(), m_stop);
    }

    bool Indexed(const CBlockHeader& header)
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(header)) != nullptr;
    }

    /** The inventory entries of the last queued message of that type. */
    static std::vector<CInv> LastInvs(CNode& node, const std::string& type)
    {
        const std::vector<unsigned char> payload{LastPayload(node, type)};
        DataStream s{payload};
        std::vector<CInv> invs;
        if (!payload.empty()) s >> invs;
        return invs;
    }

    /** How many messages of the type are queued. */
    static size_t CountQueued(CNode& node, const std::string& type)
    {
        std::lock_guard<std::mutex> lock(node.m_send_mutex);
        size_t n{0};
        for (const CSerializedNetMsg& msg : node.m_send_queue) n += msg.m_type == type ? 1 : 0;
        return n;
    }
};

} // namespace peerman_test

#endif // ORRINDEL_TEST_PEERMAN_PEERMAN_BLOCKS_FIXTURE_H
