#ifndef ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H
#define ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H

#include <net_processing.h>
#include <primitives/transaction_identifier.h>

#include <utility>
#include <vector>

/** Remembers every announcement it is asked for; every other operation does nothing. */
class RecordingPeerManager : public PeerManager
{
public:
    std::vector<std::pair<Txid, Wtxid>>& m_relayed;
    explicit RecordingPeerManager(std::vector<std::pair<Txid, Wtxid>>& relayed) : m_relayed{relayed} {}
    void RelayTransactionInv(const Txid& txid, const Wtxid& wtxid) override { m_relayed.emplace_back(txid, wtxid); }

    util::Result<void> FetchBlock(NodeId, const CBlockIndex&) override { return {}; }
    void StartScheduledTasks(CScheduler&) override {}
    bool CopyNodeStateStats(NodeId, NodeStateStats&) const override { return false; }
    void SetOrphanLimit(int32_t) override {}
    std::vector<TxOrphanage::OrphanInfo> ListOrphanTransactions() override { return {}; }
    PeerManagerInfo GetPeerManagerInfo() const override { return {}; }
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

#endif // ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H
