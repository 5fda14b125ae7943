// Searches for the outputs of descriptors without a wallet: the scan of the unspent-output set ("scantxoutset"), with
// the one scan slot of the process that "status" and "abort" report on, the coin walk the private-key sweep reuses,
// and the activity of descriptors in chosen blocks and the mempool ("getdescriptoractivity"). The argument and result
// descriptions the scan commands share are built once.

#ifndef ORRINDEL_RPC_BLOCKCHAIN_SCAN_H
#define ORRINDEL_RPC_BLOCKCHAIN_SCAN_H

#include <coins.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <script/script.h>
#include <util/scanslot.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

/** The scan slot: taken while a scan runs, with an abort asked of the running scan; and its progress in percent. */
extern ScanSlot g_scan_slot;
extern std::atomic<int> g_scan_progress;

/**
 * A request's claim on the scan slot: reserve() takes it when it is free, with no abort asked; the guard that took
 * it frees it (progress back to 0) when it goes, on every exit of the request. Only a start takes the slot. Not
 * copyable.
 */
class UtxoScanReserver
{
public:
    UtxoScanReserver() = default;
    UtxoScanReserver(const UtxoScanReserver&) = delete;
    UtxoScanReserver& operator=(const UtxoScanReserver&) = delete;
    ~UtxoScanReserver();

    /** False when another request holds the slot. Once per guard. */
    bool reserve();

private:
    bool m_could_reserve{false};
};

/**
 * Walks the cursor to its end and adds each coin whose script is one of needles to found (an outpoint already there
 * stays). count is set to the records read; progress to an estimate in percent every 256 records, 100 at the end.
 * Every 8192 records the interruption point runs (it may throw) and an abort ends the walk. False when a record
 * cannot be read or the walk was aborted. Takes no lock.
 */
bool FindScriptPubKeysInCoins(std::atomic<int>& progress, const std::atomic<bool>& abort, int64_t& count,
                              CCoinsViewCursor& cursor, const std::set<CScript>& needles,
                              std::map<COutPoint, Coin>& found, const std::function<void()>& interruption_point);

/** The shared descriptions: the "action" argument, one descriptor scan object, the "scanobjects" argument, and the
 *  "abort" and "status" results. */
const RPCArg& ScanActionArg();
const RPCArg& DescriptorScanObjectArg();
const RPCArg& ScanObjectsArg();
const RPCResult& ScanAbortResult();
const RPCResult& ScanStatusProgressResult();
const RPCResult& ScanStatusIdleResult();

/** The command factories, registered by the blockchain command table. */
RPCHelpMan scantxoutset();
RPCHelpMan scanblocks();
RPCHelpMan getdescriptoractivity();
RPCHelpMan getblockfilter();

#endif // ORRINDEL_RPC_BLOCKCHAIN_SCAN_H
