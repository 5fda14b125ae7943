#ifndef ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H
#define ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H

#include <primitives/transaction_identifier.h>

#include <util/inert_peerman.h>

#include <utility>
#include <vector>

/** Remembers every announcement it is asked for; every other operation does nothing. */
class RecordingPeerManager : public InertPeerManager
{
public:
    std::vector<std::pair<Txid, Wtxid>>& m_relayed;
    explicit RecordingPeerManager(std::vector<std::pair<Txid, Wtxid>>& relayed) : m_relayed{relayed} {}
    void RelayTransactionInv(const Txid& txid, const Wtxid& wtxid) override { m_relayed.emplace_back(txid, wtxid); }
};

#endif // ORRINDEL_TEST_NODE_POOL_RECORDING_PEERMAN_H
