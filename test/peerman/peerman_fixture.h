// A peer manager over a real regtest chainstate and mempool, with connections that have no socket: what the
// manager sends to them stays in their send queue (their transport never finishes its handshake), so a test reads
// the message types it sent from there.

#ifndef ORRINDEL_TEST_PEERMAN_PEERMAN_FIXTURE_H
#define ORRINDEL_TEST_PEERMAN_PEERMAN_FIXTURE_H

#include <net_processing.h>
#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <i2p.h> // the options of a node own an I2P session pointer
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <netaddress.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <streams.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace peerman_test {

inline CService PeermanTestService(const std::string& ipv4, uint16_t port)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ipv4.c_str(), &a), 1);
    return CService{CNetAddr{a}, port};
}

/** Block index entries that exist only for the test: a branch of `length` entries above `base`. */
class FakeBranch
{
public:
    FakeBranch(CBlockIndex* base, int length, uint8_t tag)
    {
        m_hashes.resize(length);
        for (int i = 0; i < length; ++i) {
            m_hashes[i] = uint256{};
            m_hashes[i].data()[0] = tag;
            m_hashes[i].data()[1] = static_cast<uint8_t>(i);
            m_hashes[i].data()[2] = static_cast<uint8_t>(i >> 8);
            auto entry{std::make_unique<CBlockIndex>()};
            entry->phashBlock = &m_hashes[i];
            entry->pprev = i == 0 ? base : m_entries.back().get();
            entry->nHeight = entry->pprev ? entry->pprev->nHeight + 1 : 0;
            entry->nChainWork = (entry->pprev ? entry->pprev->nChainWork : arith_uint256{0}) + arith_uint256{1};
            entry->LinkSkip();
            m_entries.push_back(std::move(entry));
        }
    }
    CBlockIndex* operator[](size_t i) { return m_entries[i].get(); }
    CBlockIndex* Tip() { return m_entries.back().get(); }
    size_t size() const { return m_entries.size(); }

private:
    std::deque<uint256> m_hashes; // stable addresses
    std::vector<std::unique_ptr<CBlockIndex>> m_entries;
};

/**
 * Entries made only for the test that the chainstate manager's block index holds and its active chain runs through:
 * `length` entries above the active tip (valid to the scripts level, without block data). The active chain goes back
 * to its old tip when the object goes; the entries stay in the index, unused.
 */
class ActiveFakeChain
{
public:
    ActiveFakeChain(ChainstateManager& chainman, int length, uint8_t tag) : m_chainman{chainman}
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_old_tip = chainman.ActiveTip();
        CBlockIndex* prev{m_old_tip};
        for (int i = 0; i < length; ++i) {
            uint256 hash;
            hash.data()[0] = tag;
            hash.data()[1] = 0xfe;
            hash.data()[2] = static_cast<uint8_t>(i);
            hash.data()[3] = static_cast<uint8_t>(i >> 8);
            auto [it, inserted] = chainman.m_blockman.m_block_index.try_emplace(hash);
            EXPECT_TRUE(inserted);
            CBlockIndex& entry{it->second};
            entry.phashBlock = &it->first;
            entry.pprev = prev;
            entry.nHeight = prev->nHeight + 1;
            entry.nTime = prev->nTime + 1;
            entry.nChainWork = prev->nChainWork + arith_uint256{1};
            entry.nStatus = BLOCK_VALID_SCRIPTS;
            entry.LinkSkip();
            prev = &entry;
        }
        chainman.ActiveChain().ResetToTip(prev);
    }
    ~ActiveFakeChain()
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_chainman.ActiveChain().ResetToTip(m_old_tip);
    }
    ActiveFakeChain(const ActiveFakeChain&) = delete;
    ActiveFakeChain& operator=(const ActiveFakeChain&) = delete;

    const CBlockIndex* AtHeight(int height) const
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return m_chainman.ActiveChain().AtHeight(height);
    }

private:
    ChainstateManager& m_chainman;
    CBlockIndex* m_old_tip{nullptr};
};

/** A "version" payload with every optional group. */
inline DataStream VersionPayload(int32_t version, uint64_t services, uint64_t nonce = 77, bool relay = true,
                                 int32_t start_height = 0)
{
    DataStream s;
    s << version << services << GetTime<std::chrono::seconds>().count() << uint64_t{0} << std::array<uint8_t, 16>{}
      << uint16_t{0};
    s << uint64_t{0} << std::array<uint8_t, 16>{} << uint16_t{0} << nonce;
    const std::string agent{"/test:1.0/"};
    WriteCompactSize(s, agent.size());
    s.write(std::as_bytes(std::span{agent}));
    s << start_height << uint8_t{relay ? uint8_t{1} : uint8_t{0}};
    return s;
}

/** What a peer manager is built over, in a data directory that must exist and outlive it: a fresh regtest
 *  chainstate with its genesis block over an empty mempool, the address book, the ban list and the warnings. */
struct PeermanNodeParts {
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<CTxMemPool> m_pool; // before the chainstate manager, which uses it to the end
    std::unique_ptr<ChainstateManager> m_chainman;
    NetGroupManager m_netgroupman{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<BanMan> m_banman;
    node::Warnings m_warnings;

    explicit PeermanNodeParts(const fs::path& datadir)
    {
        m_chainman = chainstate_setup::MakeChainstateManager(datadir, *m_params, m_notifications, m_interrupt);
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        EXPECT_TRUE(chainstate_setup::InitFreshChainstate(*m_chainman, 1 << 20, m_pool.get()));
        m_banman = std::make_unique<BanMan>(datadir / "banlist", nullptr, 86400);
    }
};

/** The scratch directory, built before the parts that live in it. */
struct PeermanScratch {
    ScratchDir m_scratch;
};

class PeermanFixture : public GlobalLogger, protected PeermanScratch, protected PeermanNodeParts
{
protected:
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::vector<std::unique_ptr<CNode>> m_nodes;
    std::atomic<bool> m_stop{false};

    PeermanFixture() : PeermanNodeParts{m_scratch.Path()} {}

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::NET);
        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, *m_params);
        MakePeerManager({});
    }

    void MakePeerManager(PeerManager::Options opts)
    {
        opts.deterministic_random = true;
        m_peerman = std::make_unique<PeerManagerImpl>(*m_connman, m_addrman, m_banman.get(), *m_chainman, *m_pool,
                                                      m_warnings, opts);
    }

    void TearDown() override
    {
        FinalizeAll();
        m_peerman.reset();
        m_connman.reset();
        SetMockTime(0);
        GlobalLogger::TearDown();
    }

    /** FinalizeNode of one node, which then leaves the fixture. */
    void Finalize(CNode& node)
    {
        m_peerman->FinalizeNode(node);
        std::erase_if(m_nodes, [&](const std::unique_ptr<CNode>& n) { return n.get() == &node; });
    }

    void FinalizeAll()
    {
        for (auto& node : m_nodes) m_peerman->FinalizeNode(*node);
        m_nodes.clear();
    }

    CNode& AddNode(ConnectionType type, const CService& addr = PeermanTestService("1.2.3.4", 8333),
                   NetPermissionFlags perms = NetPermissionFlags::None, uint64_t services = NODE_NETWORK | NODE_WITNESS)
    {
        const NodeId id{m_connman->NextNodeId()};
        CNodeOptions options;
        options.permission_flags = perms;
        auto node{std::make_unique<CNode>(id, nullptr, CAddress{addr, services}, /*keyed_net_group=*/0,
                                          /*local_nonce=*/1000 + id, CService{}, "", type,
                                          /*inbound_onion=*/false, /*endpoint_key=*/0, std::move(options))};
        m_peerman->InitializeNode(*node, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
        m_nodes.push_back(std::move(node));
        return *m_nodes.back();
    }

    /** The types of the messages the manager queued for the node, and empties the queue. */
    static std::vector<std::string> Sent(CNode& node)
    {
        std::lock_guard<std::mutex> lock(node.m_send_mutex);
        std::vector<std::string> types;
        for (const CSerializedNetMsg& msg : node.m_send_queue) types.push_back(msg.m_type);
        node.m_send_queue.clear();
        node.m_send_memusage = 0;
        return types;
    }

    /** The payloads of every queued message of that type, in queue order, and empties the queue. */
    static std::vector<std::vector<unsigned char>> Payloads(CNode& node, const std::string& type)
    {
        std::lock_guard<std::mutex> lock(node.m_send_mutex);
        std::vector<std::vector<unsigned char>> found;
        for (const CSerializedNetMsg& msg : node.m_send_queue) {
            if (msg.m_type == type) found.push_back(msg.data);
        }
        node.m_send_queue.clear();
        node.m_send_memusage = 0;
        return found;
    }

    /** The payload of the last queued message of that type. */
    static std::vector<unsigned char> LastPayload(CNode& node, const std::string& type)
    {
        std::lock_guard<std::mutex> lock(node.m_send_mutex);
        for (auto it = node.m_send_queue.rbegin(); it != node.m_send_queue.rend(); ++it) {
            if (it->m_type == type) return it->data;
        }
        return {};
    }

    template <typename... Args>
    void Receive(CNode& node, const std::string& type, const Args&... args)
    {
        DataStream payload;
        if constexpr (sizeof...(Args) > 0) ((payload << args), ...);
        m_peerman->ProcessMessage(node, type, payload, GetTime<std::chrono::microseconds>(), m_stop);
    }

    void ReceiveVersion(CNode& node, int32_t version, uint64_t services = NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B,
                        uint64_t nonce = 77)
    {
        DataStream payload{VersionPayload(version, services, nonce)};
        m_peerman->ProcessMessage(node, NetMsgType::VERSION, payload, GetTime<std::chrono::microseconds>(), m_stop);
    }

    /** Runs the handshake of an inbound connection to the end. */
    void Handshake(CNode& node, int32_t version = PROTOCOL_VERSION)
    {
        ReceiveVersion(node, version);
        Receive(node, NetMsgType::VERACK);
        ASSERT_TRUE(node.m_handshake_done);
        Sent(node);
    }
};

} // namespace peerman_test

#endif // ORRINDEL_TEST_PEERMAN_PEERMAN_FIXTURE_H
