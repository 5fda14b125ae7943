// A peer manager over a benchmark's chainstate and pool, with one inbound peer whose handshake is done, for
// benchmarks that feed messages through ProcessMessage.

#ifndef ORRINDEL_BENCH_BENCH_ONE_PEER_H
#define ORRINDEL_BENCH_BENCH_ONE_PEER_H

#include <peerman/peerman_fixture.h>

#include <addrman.h>
#include <i2p.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <streams.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bench_peer {

/** The peer manager with its books and one peer; the chainstate manager and the pool must outlive it. */
struct OnePeer {
    NetGroupManager netgroupman{std::vector<bool>{}};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CConnman> connman;
    node::Warnings warnings;
    std::unique_ptr<PeerManagerImpl> peerman;
    std::unique_ptr<CNode> node;
    std::atomic<bool> stop{false};

    OnePeer(const CChainParams& params, ChainstateManager& chainman, CTxMemPool& pool,
            NetPermissionFlags perms = NetPermissionFlags::None, bool wtxid_relay = true)
    {
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, params);
        PeerManager::Options opts;
        opts.deterministic_random = true;
        peerman = std::make_unique<PeerManagerImpl>(*connman, addrman, nullptr, chainman, pool, warnings, opts);
        CNodeOptions node_opts;
        node_opts.permission_flags = perms;
        node = std::make_unique<CNode>(1, nullptr, CAddress{peerman_test::PeermanTestService("1.2.3.4", 8333), NODE_NONE},
                                       0, 1, CService{}, "", ConnectionType::INBOUND, false, 0, std::move(node_opts));
        peerman->InitializeNode(*node, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
        DataStream version{peerman_test::VersionPayload(PROTOCOL_VERSION, NODE_NETWORK | NODE_WITNESS)};
        Process(NetMsgType::VERSION, version);
        DataStream empty;
        if (wtxid_relay) Process(NetMsgType::WTXIDRELAY, empty);
        Process(NetMsgType::VERACK, empty);
        ClearSent();
    }
    ~OnePeer() { peerman->FinalizeNode(*node); }
    OnePeer(const OnePeer&) = delete;
    OnePeer& operator=(const OnePeer&) = delete;

    /** The peer sent this message. */
    void Process(const std::string& type, DataStream& payload)
    {
        peerman->ProcessMessage(*node, type, payload, GetTime<std::chrono::microseconds>(), stop);
    }

    void ClearSent()
    {
        std::lock_guard<std::mutex> lock(node->m_send_mutex);
        node->m_send_queue.clear();
        node->m_send_memusage = 0;
    }
};

} // namespace bench_peer

#endif // ORRINDEL_BENCH_BENCH_ONE_PEER_H
