// Inventory and requests: "inv", "getdata" with the per-peer queue of requested items, the serving of blocks from
// it, "getblocks" and "notfound".

#include <net_processing.h>
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <merkleblock.h>
#include <net.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <cassert>

namespace {

/** Block types a "getdata" may ask for. */
bool IsBlockInv(const CInv& inv)
{
    // The type must match exactly, so a flagged compact or other combination is not a block
    // request, and ProcessGetDataQueue consumes it without an answer.
    return inv.type == INV_BLOCK || inv.type == INV_FILTERED_BLOCK || inv.type == INV_CMPCT_BLOCK ||
           inv.type == INV_WITNESS_BLOCK || inv.type == (INV_FILTERED_BLOCK | INV_WITNESS_FLAG);
}

} // namespace

// Blocks are not requested from here: an unknown block hash leads to at most one "getheaders" for
// the whole message, sent after the loop. Transaction announcements go to m_txdownload, which is
// why m_txdownload_mutex is held across the loop, taken after cs_main.
void PeerManagerImpl::HandleInv(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> invs;
    vRecv >> invs;
    if (invs.size() > MAX_INV_SZ) {
        Misbehaving(peer, textformat::format("inv message size = %u", invs.size()));
        return;
    }
    const bool reject_tx_invs{RefusesTransactionsFrom(pfrom)};
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    std::lock_guard<std::mutex> txlock(m_txdownload_mutex);
    const auto now{GetTime<std::chrono::microseconds>()};
    std::optional<uint256> best_block;
    for (const CInv& inv : invs) {
        if (interrupt) return;
        // The peer's negotiated announcement form decides which transaction type counts. The other
        // form is skipped before the refusal check below, so it neither marks a transaction known
        // nor disconnects the peer.
        if (peer.m_wtxid_announce ? inv.type == INV_TX : inv.type == INV_WTX) continue;
        if (inv.type == INV_BLOCK) {
            const bool have{m_chainman.m_blockman.LookupBlockIndex(inv.hash) != nullptr};
            LogDebug(VNLog::NET, "got inv: %s  %s peer=%d\n", inv.Describe(), have ? "have" : "new", pfrom.GetId());
            // Noted for blocks we have as well as for new ones, since it records what the peer
            // has, not what we lack.
            NoteBlockAnnouncement(pfrom.GetId(), inv.hash);
            // Each qualifying hash replaces the one before, so the last one wins: for blocks A
            // (known), B and C (both unknown), best_block ends as C.
            if (!have && !IsLoadingBlocks() && !mapBlocksInFlight.contains(inv.hash)) best_block = inv.hash;
        } else if (inv.IsGenTxMsg()) {
            if (reject_tx_invs) {
                PeermanDisconnect(pfrom, "transaction (%s) inv sent in violation of protocol, %s\n",
                                  inv.hash.ToString());
                // Leaves the whole handler, so a block hash collected earlier in this message no
                // longer leads to a "getheaders".
                return;
            }
            MarkTxKnown(peer, inv.hash);
            // During initial sync the announcement is still marked as known to the peer, but it is
            // not passed on for download.
            if (!m_chainman.InInitialSync()) {
                const bool have{m_txdownload.OnTxAnnouncement(pfrom.GetId(), inv.ToGenTxid(), now)};
                LogDebug(VNLog::NET, "got inv: %s  %s peer=%d\n", inv.Describe(), have ? "have" : "new",
                         pfrom.GetId());
            }
        } else {
            LogDebug(VNLog::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.Describe(), pfrom.GetId());
        }
    }
    if (!best_block) return;
    NodeSyncState* state{State(pfrom.GetId())};
    assert(state != nullptr);
    // A peer whose headers sync has started may be asked on every new block. Any other peer is
    // asked this way once, and not for the block that last led to such a request: if two such
    // peers announce X, the first is asked and the second is passed over for X, but may still be
    // asked when it announces Y.
    if (state->m_headers_sync_started ||
        (!peer.m_inv_getheaders_sent && *best_block != m_last_inv_getheaders_block)) {
        const CBlockIndex* best_header{m_chainman.m_best_header};
        if (SendGetHeadersIfDue(pfrom, MakeLocatorFromIndex(best_header), peer)) {
            LogDebug(VNLog::NET, "getheaders (%d) %s to peer=%d\n", best_header ? best_header->nHeight : -1,
                     best_block->ToString(), pfrom.GetId());
        }
        // The single chance is used up even when SendGetHeadersIfDue held the request back.
        if (!state->m_headers_sync_started) {
            peer.m_inv_getheaders_sent = true;
            m_last_inv_getheaders_block = *best_block;
        }
    }
}

// The items join the peer's queue and one round of it is served at once. What that round leaves
// stays in m_getdata_queue for a later call of ProcessGetDataQueue.
void PeerManagerImpl::HandleGetData(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> invs;
    vRecv >> invs;
    if (invs.size() > MAX_INV_SZ) {
        Misbehaving(peer, textformat::format("getdata message size = %u", invs.size()));
        return;
    }
    LogDebug(VNLog::NET, "received getdata (%u invsz) peer=%d\n", invs.size(), pfrom.GetId());
    if (!invs.empty()) {
        LogDebug(VNLog::NET, "received getdata for: %s peer=%d\n", invs.front().Describe(), pfrom.GetId());
    }
    // ProcessGetDataQueue works on the queue without locking it, so the mutex stays held until
    // that call returns, block reads included.
    std::lock_guard<std::mutex> lock(peer.m_getdata_mutex);
    // Appended behind whatever earlier messages left, so requests are answered in the order they
    // came.
    peer.m_getdata_queue.insert(peer.m_getdata_queue.end(), invs.begin(), invs.end());
    ProcessGetDataQueue(pfrom, peer, interrupt);
}

// The caller must hold m_getdata_mutex. One call serves the run of transactions at the front and
// then at most one further item: from tx, tx, block, block, tx it takes the first three and leaves
// block, tx. This keeps one peer's long list of blocks from occupying the thread in a single call.
void PeerManagerImpl::ProcessGetDataQueue(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt)
{
    TxAnnounceState* tx_relay{peer.TxRelayState()};
    auto it{peer.m_getdata_queue.begin()};
    std::vector<CInv> not_found;
    while (it != peer.m_getdata_queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        // Leaves the loop without consuming the item, which stays at the front of the queue for a
        // later call.
        if (pfrom.m_pause_send) break;
        const CInv& inv{*it++};
        // Without transaction relay state for this peer the request is consumed with no answer,
        // not even "notfound".
        if (!tx_relay) continue;
        uint64_t announced_sequence{0};
        {
            // The sequence is copied out so that this mutex is released before the mempool is
            // queried.
            std::lock_guard<std::recursive_mutex> lock(tx_relay->m_tx_announce_mutex);
            announced_sequence = tx_relay->m_announced_sequence;
        }
        // Only what we announced to the peer before, so that a request cannot probe the mempool.
        CTransactionRef tx{m_mempool.GetTxInfoForRelay(inv.ToGenTxid(), announced_sequence).tx};
        if (!tx) {
            // A peer that missed a transaction of the newest block (it left the mempool when the block came) can
            // still fetch it, typically to complete that block's compact form.
            std::lock_guard<std::mutex> lock(m_recent_block_mutex);
            if (m_recent_block_txs) {
                if (const auto found{m_recent_block_txs->find(inv.hash)}; found != m_recent_block_txs->end()) {
                    tx = found->second;
                }
            }
        }
        if (tx) {
            // Only a plain INV_TX request gets the form without witness data; the other
            // transaction types get it with.
            if (inv.type == INV_TX) {
                PushNetMessage(pfrom, NetMsgType::TX, TX_PARAMS_NO_WITNESS(*tx));
            } else {
                PushNetMessage(pfrom, NetMsgType::TX, TX_PARAMS_WITNESS(*tx));
            }
            // A peer has now fetched the transaction, so it need not be kept for another initial
            // broadcast.
            m_mempool.RemoveUnbroadcastTx(tx->GetHash());
        } else {
            not_found.push_back(inv);
        }
    }
    // Nothing more is started while sending is paused, as a block is the largest answer. An item
    // that is neither a transaction nor a block is dropped here, so it cannot hold up the queue.
    if (it != peer.m_getdata_queue.end() && !pfrom.m_pause_send) {
        const CInv& inv{*it++};
        if (IsBlockInv(inv)) ProcessGetBlockData(pfrom, peer, inv);
    }
    // Must come after ProcessGetBlockData, because the `inv` passed to it is a reference into this
    // queue.
    peer.m_getdata_queue.erase(peer.m_getdata_queue.begin(), it);
    // One message covers all transactions missed in this round. Blocks we do not serve are never
    // listed in it.
    if (!not_found.empty()) PushNetMessage(pfrom, NetMsgType::NOTFOUND, not_found);
}

// Works in three steps: decide under cs_main whether the block may be served, fetch it without
// that lock so that a disk read does not stall validation, then send it in the form asked for.
// Some refusals are silent and some disconnect the peer.
void PeerManagerImpl::ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> recent_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> recent_compact;
    {
        // Taking shared pointers keeps both objects alive after the lock is released, even if a
        // newer block replaces the members meanwhile.
        std::lock_guard<std::mutex> lock(m_recent_block_mutex);
        recent_block = m_recent_block;
        recent_compact = m_recent_compact_block;
    }
    const CBlockIndex* index{nullptr};
    const CBlockIndex* tip{nullptr};
    bool tip_recent{false};
    node::StoredCopy copy;
    {
        // One hold of cs_main serves the common case; it is let go only when the chain must be activated first.
        // In a busy download every extra hold is a wait behind validation.
        std::unique_lock<std::recursive_mutex> lock(cs_main);
        index = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        // The block and its ancestors have their transactions, but its scripts are not yet
        // validated. Activation may settle that, and is tried before BlockServingAllowed judges
        // the entry.
        if (index && index->HaveNumChainTxs() && index->HasValidity(BLOCK_VALID_TREE) &&
            !index->HasValidity(BLOCK_VALID_SCRIPTS)) {
            lock.unlock();
            BlockValidationState state;
            if (!m_chainman.CurrentChainstate().ActivateBestChain(state, recent_block)) {
                LogDebug(VNLog::NET, "failed to activate chain (%s)\n", state.ToString());
            }
            lock.lock();
            // Looked up again because cs_main was released in between.
            index = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        }
        if (!index) return;
        if (!BlockServingAllowed(*index)) {
            LogDebug(VNLog::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                     "ProcessGetBlockData", pfrom.GetId());
            return;
        }
        const CBlockIndex* best_header{m_chainman.m_best_header};
        const bool filtered{(inv.type & INV_TYPE_MASK) == INV_FILTERED_BLOCK};
        // Past the upload target, old blocks and all filtered requests are refused. Without a best
        // header the age test is false, so only filtered requests are caught.
        if (m_connman.OutboundTargetReached(/*historical_block_serving=*/true) &&
            ((best_header && best_header->BlockTime() - index->BlockTime() > OLD_BLOCK_AGE) || filtered) &&
            !pfrom.HasPermission(NetPermissionFlags::Download)) {
            PeermanDisconnect(pfrom, "historical block serving limit reached, %s\n");
            return;
        }
        tip = m_chainman.ActiveTip();
        // Applies only when we offered this peer the limited service and not the full one. The
        // depth is measured from the active tip: tip 1000 and block 700 give 300 to compare with
        // the limit.
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan) && (peer.m_local_services & NODE_NETWORK_LIMITED) &&
            !(peer.m_local_services & NODE_NETWORK) && tip->nHeight - index->nHeight > LIMITED_SERVING_DEPTH) {
            PeermanDisconnect(pfrom, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s\n");
            return;
        }
        if (!(index->nStatus & BLOCK_HAVE_DATA)) return;
        tip_recent = TipIsRecent();
        // Taken under cs_main for the raw read below, which runs without it.
        copy = node::StoredCopyOf(*index);
    }

    // A copy that reads back damaged is not sent either: the peer would take it for the block, or punish a peer
    // that sent what it asked for. It is logged, once a run, where it was read.
    const auto read_failed{[&] {
        // Pruning may remove the data between the release of cs_main and the read. Asking again
        // separates that ordinary race from a real disk error; the peer is disconnected in both
        // cases, so it can turn elsewhere.
        bool pruned{false};
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            pruned = m_chainman.m_blockman.IsBlockDataPruned(*index);
        }
        if (pruned) {
            LogDebug(VNLog::NET, "Block was pruned before it could be read, %s\n", PeermanDisconnectText(pfrom));
        } else {
            LogError("Cannot load block from disk, %s\n", PeermanDisconnectText(pfrom));
        }
        pfrom.m_disconnect = true;
    }};

    std::shared_ptr<const CBlock> block;
    if (recent_block && GetBlockIdentity(*recent_block) == inv.hash) {
        block = recent_block;
    } else if (inv.type == INV_WITNESS_BLOCK) {
        // The common request is answered with the stored bytes, read straight into the message, without parsing
        // the block.
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        if (!m_chainman.m_blockman.ReadRawBlockAtIndex(msg.data, *index, copy).IsOk()) {
            return read_failed();
        }
        // `block` stays null on this path, which skips the sending below but still reaches the
        // continuation check at the end.
        m_connman.PushMessage(&pfrom, std::move(msg));
    } else {
        auto read{std::make_shared<CBlock>()};
        // The remaining types need the parsed block: to leave out witness data, match a filter or
        // build the compact form.
        if (!m_chainman.m_blockman.ReadBlockAtIndex(*read, *index).IsOk()) return read_failed();
        block = std::move(read);
    }

    if (block) {
        if (inv.type == INV_BLOCK) {
            PushNetMessage(pfrom, NetMsgType::BLOCK, TX_PARAMS_NO_WITNESS(*block));
        } else if (inv.type == INV_WITNESS_BLOCK) {
            PushNetMessage(pfrom, NetMsgType::BLOCK, TX_PARAMS_WITNESS(*block));
        } else if ((inv.type & INV_TYPE_MASK) == INV_FILTERED_BLOCK) {
            // With no relay state or no loaded filter, a filtered request gets no answer.
            if (TxAnnounceState* tx_relay{peer.TxRelayState()}) {
                std::optional<FilteredBlock> merkle;
                {
                    // The match runs under the filter's mutex, the sending after it is released.
                    std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
                    if (tx_relay->m_peer_bloom_filter) {
                        merkle.emplace(*block, tx_relay->m_peer_bloom_filter.get(), nullptr);
                    }
                }
                if (merkle) {
                    PushNetMessage(pfrom, NetMsgType::MERKLEBLOCK, *merkle);
                    const bool witness{inv.type == (INV_FILTERED_BLOCK | INV_WITNESS_FLAG)};
                    // The matched transactions follow the "merkleblock" message, so the peer
                    // already has the proof they belong to.
                    for (const auto& [position, txid] : merkle->matched) {
                        const CTransaction& tx{*block->vtx.at(position)};
                        if (witness) {
                            PushNetMessage(pfrom, NetMsgType::TX, TX_PARAMS_WITNESS(tx));
                        } else {
                            PushNetMessage(pfrom, NetMsgType::TX, TX_PARAMS_NO_WITNESS(tx));
                        }
                    }
                }
            }
        } else if (inv.type == INV_CMPCT_BLOCK) {
            // Compact form pays off only when the peer's mempool likely holds the transactions, so
            // a deeper block, or any block while our tip is not recent, is sent whole with witness
            // data.
            if (tip_recent && index->nHeight >= tip->nHeight - COMPACT_BLOCK_DEPTH) {
                if (recent_compact && GetBlockIdentity(recent_compact->header) == inv.hash) {
                    PushNetMessage(pfrom, NetMsgType::CMPCTBLOCK, *recent_compact);
                } else {
                    PushNetMessage(pfrom, NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{*block, m_random.Next64()});
                }
            } else {
                PushNetMessage(pfrom, NetMsgType::BLOCK, TX_PARAMS_WITNESS(*block));
            }
        }
    }

    std::lock_guard<std::mutex> lock(peer.m_block_announce_mutex);
    // Completes what HandleGetBlocks began. If it queued heights 101 to 600 and stopped at its
    // limit, the request for block 600 is answered with an "inv" of our tip as well, which prompts
    // the peer to ask for the next stretch. Clearing the hash makes this happen once.
    if (inv.hash == peer.m_inv_continuation_block) {
        PushNetMessage(pfrom, NetMsgType::INV, std::vector<CInv>{CInv{INV_BLOCK, tip->GetBlockHash()}});
        peer.m_inv_continuation_block.SetNull();
    }
}

// Sends nothing itself: the hashes go into m_block_inv_queue, and reaching the limit also sets the
// continuation hash that ProcessGetBlockData watches for.
void PeerManagerImpl::HandleGetBlocks(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    auto request{ReadLocatorRequest(pfrom, vRecv, "getblocks")};
    // ReadLocatorRequest has already disconnected a peer whose locator was too long.
    if (!request) return;
    const auto& [locator, stop_hash] = *request;
    std::shared_ptr<const CBlock> recent_block;
    {
        std::lock_guard<std::mutex> lock(m_recent_block_mutex);
        recent_block = m_recent_block;
    }
    {
        BlockValidationState state;
        // Lets the answer reflect a block just received. A failure is only logged, and the answer
        // then follows the active chain as it stands.
        if (!m_chainman.CurrentChainstate().ActivateBestChain(state, recent_block)) {
            LogDebug(VNLog::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    const CBlockIndex* fork{FindLocatorForkPoint(m_chainman.CurrentChainstate(), locator)};
    // Starts one past the fork point, as the peer has that block. If the fork is our tip, there is
    // no successor and nothing is queued.
    const CBlockIndex* walk{fork ? m_chainman.ActiveChain().Successor(fork) : nullptr};
    int32_t limit{GETBLOCKS_LIMIT};
    LogDebug(VNLog::NET, "getblocks %d to %s limit %d from peer=%d\n", walk ? walk->nHeight : -1,
             stop_hash.IsNull() ? "end" : stop_hash.ToString(), limit, pfrom.GetId());
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    // An hour's worth of blocks is taken off 288: a spacing of 600 seconds gives 288 - 6 = 282, so
    // with the tip at 1000 heights up to 718 are not announced. The margin avoids offering blocks
    // that may be pruned before the peer asks for them.
    const int32_t prune_margin{288 - int32_t(3600 / m_params.GetConsensus().nTargetSpacing)};
    for (; walk; walk = m_chainman.ActiveChain().Successor(walk)) {
        // The stop block itself is not queued.
        if (walk->GetBlockHash() == stop_hash) {
            LogDebug(VNLog::NET, "  getblocks stopping at %d %s\n", walk->nHeight, walk->GetBlockHash().ToString());
            break;
        }
        // Ends the walk instead of skipping the block, so the queued hashes have no gaps. As the
        // walk goes upward, a start that is too old yields nothing.
        if (m_chainman.m_blockman.IsPruneMode() &&
            (!(walk->nStatus & BLOCK_HAVE_DATA) || walk->nHeight <= tip->nHeight - prune_margin)) {
            LogDebug(VNLog::NET, " getblocks stopping, pruned or too old block at %d %s\n", walk->nHeight,
                     walk->GetBlockHash().ToString());
            break;
        }
        std::lock_guard<std::mutex> announce_lock(peer.m_block_announce_mutex);
        peer.m_block_inv_queue.push_back(walk->GetBlockHash());
        // Counted after queueing, so a limit of 3 queues exactly three hashes and the third
        // becomes the continuation block.
        if (--limit <= 0) {
            LogDebug(VNLog::NET, "  getblocks stopping at limit %d %s\n", walk->nHeight,
                     walk->GetBlockHash().ToString());
            peer.m_inv_continuation_block = walk->GetBlockHash();
            break;
        }
    }
}

// Only transactions matter here; entries for blocks are ignored. A message over the limit is not
// punished: its entries are disregarded and m_txdownload is called with an empty list.
void PeerManagerImpl::HandleNotFound(CNode& pfrom, DataStream& vRecv)
{
    std::vector<CInv> invs;
    vRecv >> invs;
    std::vector<uint256> tx_hashes;
    if (invs.size() <= MAX_NOTFOUND_SZ) {
        for (const CInv& inv : invs) {
            if (inv.IsGenTxMsg()) tx_hashes.push_back(inv.hash);
        }
    }
    std::lock_guard<std::mutex> lock(m_txdownload_mutex);
    m_txdownload.OnNotFound(pfrom.GetId(), tx_hashes);
}
