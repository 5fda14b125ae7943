// The bloom filter a light client loads to choose which transactions it is told about: "filterload",
// "filteradd" and "filterclear". Served only to peers we offer NODE_BLOOM.

#include <net_processing_impl.h>

#include <bloom.h>
#include <net.h>
#include <protocol.h>
#include <script/script.h>
#include <streams.h>

#include <memory>
#include <mutex>
#include <vector>

// Each handler first requires NODE_BLOOM among our local services and disconnects the peer
// otherwise. The filter itself lives in the peer's TxAnnounceState and changes only under
// m_filter_mutex. Loading replaces it whole, adding needs one loaded earlier, and clearing drops
// it while still leaving transaction relay wanted. Loading and clearing also set matching flags on
// the CNode once the lock is released.
void PeerManagerImpl::HandleFilterLoad(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!(peer.m_local_services & NODE_BLOOM)) {
        PeermanDisconnect(pfrom, "filterload received despite not offering bloom services, %s\n");
        return;
    }
    TxBloomFilter filter;
    vRecv >> filter;
    // Tested before the relay state is looked up, so an oversized filter counts as misbehaviour
    // even from a peer that has no such state.
    if (!filter.WithinLimits()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    TxAnnounceState* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    {
        std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
        tx_relay->m_peer_bloom_filter = std::make_unique<TxBloomFilter>(std::move(filter));
        tx_relay->m_tx_relay_wanted = true;
    }
    pfrom.m_bloom_filter_loaded = true;
    pfrom.m_relays_txs = true;
}

void PeerManagerImpl::HandleFilterAdd(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!(peer.m_local_services & NODE_BLOOM)) {
        PeermanDisconnect(pfrom, "filteradd received despite not offering bloom services, %s\n");
        return;
    }
    std::vector<unsigned char> data;
    vRecv >> data;
    bool bad{data.size() > MAX_PUSH_BYTES};
    if (!bad) {
        // A peer without relay state is ignored, not punished: bad stays false. The verdict is
        // acted on only after m_filter_mutex is released.
        if (TxAnnounceState* tx_relay{peer.TxRelayState()}) {
            std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
            if (tx_relay->m_peer_bloom_filter) {
                tx_relay->m_peer_bloom_filter->Insert(data);
            } else {
                bad = true;
            }
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

void PeerManagerImpl::HandleFilterClear(CNode& pfrom, Peer& peer)
{
    if (!(peer.m_local_services & NODE_BLOOM)) {
        PeermanDisconnect(pfrom, "filterclear received despite not offering bloom services, %s\n");
        return;
    }
    TxAnnounceState* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    {
        std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
        // Null is the "no filter" state that HandleFilterAdd tests, so a "filteradd" following
        // this counts as misbehaviour.
        tx_relay->m_peer_bloom_filter = nullptr;
        tx_relay->m_tx_relay_wanted = true;
    }
    pfrom.m_bloom_filter_loaded = false;
    pfrom.m_relays_txs = true;
}
