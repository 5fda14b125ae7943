// A peer manager whose every operation does nothing: the base of the stand-ins that tests and benchmarks give the
// components that need a peer manager, each overriding only what it observes or answers.

#ifndef ORRINDEL_TEST_UTIL_INERT_PEERMAN_H
#define ORRINDEL_TEST_UTIL_INERT_PEERMAN_H

#include <net.h>
#include <net_processing.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

/** Knows no peer, sends nothing, answers every query with its empty value. */
class InertPeerManager : public PeerManager
{
public:
    util::Result<void> FetchBlock(NodeId, const uint256&, const CBlockIndex*) override { return {}; }
    void StartScheduledTasks(CScheduler&) override {}
    bool CopyNodeStateStats(NodeId, NodeStateStats&) const override { return false; }
    void SetOrphanLimit(int32_t) override {}
    std::vector<TxOrphanage::OrphanInfo> ListOrphanTransactions() override { return {}; }
    PeerManagerInfo GetPeerManagerInfo() const override { return {}; }
    void RelayTransactionInv(const Txid&, const Wtxid&) override {}
    bool HasTxAnnouncePeer() override { return false; }
    void QueuePings() override {}
    void SetBestBlock(int32_t, std::chrono::seconds) override {}
    void UnitTestMisbehaving(NodeId) override {}
    void CheckForStaleTipAndEvictPeers() override {}
    void ProcessMessage(CNode&, const std::string&, DataStream&, std::chrono::microseconds,
                        const std::atomic<bool>&) override {}
    void SetPeerStateValue(NodeId, int64_t) override {}
    uint64_t DesirableServiceFlagsFor(uint64_t) const override { return 0; }
    int32_t CountPeersDownloadingFrom() const override { return 0; }
    void InitializeNode(CNode&, uint64_t) override {}
    void FinalizeNode(CNode&) override {}
    bool HasAllDesirableServiceFlags(uint64_t) const override { return true; }
    bool ProcessMessages(CNode&, std::atomic<bool>&) override { return false; }
    void SendMessages(CNode&) override {}
};

#endif // ORRINDEL_TEST_UTIL_INERT_PEERMAN_H
