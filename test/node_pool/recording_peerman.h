#ifndef ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H
#define ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H

#include <net_processing.h>
#include <primitives/transaction_identifier.h>

#include <utility>
#include <vector>

/** Remembers every announcement it is asked for. */
class RecordingPeerManager : public PeerManager
{
public:
    std::vector<std::pair<Txid, Wtxid>>& m_relayed;
    explicit RecordingPeerManager(std::vector<std::pair<Txid, Wtxid>>& relayed) : m_relayed{relayed} {}
    void RelayTransactionInv(const Txid& txid, const Wtxid& wtxid) override { m_relayed.emplace_back(txid, wtxid); }
    std::vector<TxOrphanage::OrphanInfo> ListOrphanTransactions() override { return {}; }
};

#endif // ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H
