// The chain interface: the one door through which code outside the node core (the wallet, the optional indexes)
// reaches the chain, the mempool, the fee estimator, the node's settings, its init messages and its RPC table.

#ifndef ORRINDEL_INTERFACES_CHAIN_H
#define ORRINDEL_INTERFACES_CHAIN_H

#include <blockfilter.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <kernel/chain.h>
#include <kernel/block_info.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/result.h>
#include <util/translation.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CBlock;
class CScheduler;
class CRPCCommand;
class Coin;
struct CBlockLocator;
struct FeeCalculationInfo;
namespace node {
struct NodeContext;
struct PruneLockInfo;
} // namespace node

namespace interfaces {

class Handler;

/** The elements a block filter is matched against: output scripts as bytes, grouped by length so that a match hashes
 *  several at a time. */
using BlockFilterElements = ElementsByLength;

/**
 * How the read of a block's data for a chain client turned out (FoundBlock::dataRead): its kind, made once by the node
 * from the kind of its own read, and the node's text where the kind has one. A plain value: a client decides from
 * the kind and never parses the text.
 */
struct BlockRead {
    enum class Kind : uint8_t {
        OK,            //!< the block was read and is the block
        NO_BLOCK_DATA, //!< the node holds no data of the block (a header only, or pruned since the caller looked)
        NOT_THE_BLOCK, //!< the node holds its data, but no record reads back as the block there: its file was cut
                       //!< short, zeroed or changed
        DAMAGED,       //!< a record reads back under its hash, but its transactions are not those its header commits
                       //!< to
        CANNOT_OPEN,   //!< the block file is there and could not be opened (no permission, no descriptor left): its
                       //!< bytes are not in question
    };

    Kind kind{Kind::OK};
    //! NOT_THE_BLOCK and DAMAGED: the node's whole text for the block (its hash, height and file, and the way out,
    //! a rebuild). CANNOT_OPEN: "cannot open <file>: <the system's reason>". Empty otherwise.
    std::string text;

    /** Whether the node's copy of the block is not the block: a rebuild from the files mends it. */
    bool IsDamage() const { return kind == Kind::NOT_THE_BLOCK || kind == Kind::DAMAGED; }
    /**
     * A chain client's answer to the read, as the node's own readers give theirs, from the client's own text for a
     * block it cannot read: that text for a block without data or a record that is not the block, the node's text
     * for a damaged copy, the own text followed by ": cannot open <file>: <the system's reason>" for a file that
     * could not be opened. The own text for OK too, for a caller that found nothing in a block it read.
     */
    std::string FailureText(std::string_view own_text) const
    {
        switch (kind) {
        case Kind::DAMAGED:
            return text;
        case Kind::CANNOT_OPEN:
            return std::string{own_text} + ": " + text;
        case Kind::OK:
        case Kind::NO_BLOCK_DATA:
        case Kind::NOT_THE_BLOCK:
            break;
        }
        return std::string{own_text};
    }

    friend bool operator==(const BlockRead&, const BlockRead&) = default;
};

/**
 * The request record of the block-finding operations. The caller names the facts it wants by giving destinations;
 * a fill writes only those. The destinations belong to the caller and must outlive the call. A record is passed as a
 * const reference; only `found` changes through it.
 */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int32_t& height) { m_height = &height; return *this; }
    FoundBlock& time(int64_t& time) { m_time = &time; return *this; }
    FoundBlock& maxTime(int64_t& max_time) { m_max_time = &max_time; return *this; }
    FoundBlock& mtpTime(int64_t& mtp_time) { m_mtp_time = &mtp_time; return *this; }
    //! Whether the block is in the active chain.
    FoundBlock& inActiveChain(bool& in_active_chain) { m_in_active_chain = &in_active_chain; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }
    //! Whether the node holds the block's data: false for a header only and for a pruned block.
    FoundBlock& haveData(bool& have_data) { m_have_data = &have_data; return *this; }
    //! Filled for the active chain's block after this one; found stays false when there is none.
    FoundBlock& nextBlock(const FoundBlock& next_block) { m_next_block = &next_block; return *this; }
    //! The whole block read from disk, read without cs_main and checked against its header's commitments; the
    //! null block when it cannot be read or its stored copy is damaged.
    FoundBlock& data(CBlock& data) { m_data = &data; return *this; }
    //! With data: how the read turned out (OK when the data were read).
    FoundBlock& dataRead(BlockRead& read) { m_data_read = &read; return *this; }

    uint256* m_hash{nullptr};
    int32_t* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    bool* m_in_active_chain{nullptr};
    CBlockLocator* m_locator{nullptr};
    bool* m_have_data{nullptr};
    const FoundBlock* m_next_block{nullptr};
    CBlock* m_data{nullptr};
    BlockRead* m_data_read{nullptr};
    //! Set by a fill that found a block; never set back.
    mutable bool found{false};
};

/** What happens after a read-write setting changed: the settings file is rewritten, or only memory changes. */
enum class SettingsAction : int32_t {
    WRITE = 0,
    SKIP_WRITE = 1,
};

/** Changes the stored value (null when the setting is absent); nothing answered abandons the update. */
using SettingsUpdate = std::function<std::optional<SettingsAction>(common::SettingsValue& value)>;

/** The node's answer to a relay request. Its refusals are told apart by what could make the node take the same
 *  transaction later; the text that comes with them is for people only. */
enum class RelayResult : int32_t {
    ACCEPTED = 0,        //!< in the mempool: submitted now, or held already
    MEMPOOL_FEE = 1,     //!< below the mempool's minimum fee, or the mempool is full: may pass once the pool empties
    PREMATURE = 2,       //!< not yet valid at the tip (lock time, sequence locks, an immature coinbase): a later tip
    MISSING_INPUTS = 3,  //!< an input is missing or spent: only a tip that brings it back changes that
    REPLACEMENT_FEE = 4, //!< pays too little over the mempool transactions it would replace, as the node counts
                         //!< their fees (prioritisation included)
    OTHER = 5,           //!< every other refusal
};

//! A transaction that entered the mempool, or (with the reason) left it for another reason than a connected block.
struct MempoolChange {
    CTransactionRef tx;
    std::optional<MemPoolRemovalReason> removal_reason;
};

/**
 * The node as a chain client sees it. Implemented once, over a node context (MakeChain), with no state of its own:
 * every call reads the context's components at that moment, so the context must outlive the object. Every
 * operation may be called from any thread; the block queries take cs_main themselves (it is recursive), and those
 * that read block data release it around the read.
 */
class Chain
{
public:
    virtual ~Chain() = default;

    // --- Chain and block queries ----------------------------------------------------------------------------

    //! Height of the active tip; nothing for an empty chain.
    virtual std::optional<int32_t> tipHeight() = 0;
    //! Hash of the active chain's block at height, which must be between 0 and the tip height (asserted).
    virtual uint256 getBlockHash(int32_t height) = 0;
    //! The active chain's block at height has its data (and a transaction count); false outside the chain.
    virtual bool haveBlockData(int32_t height) = 0;
    virtual bool hasPruneLock(const std::string& name) = 0;
    //! Creates or replaces the lock; with store_in_db also written to the block tree database.
    virtual bool setPruneLock(const std::string& name, const node::PruneLockInfo& info, bool store_in_db) = 0;
    virtual bool removePruneLock(const std::string& name) = 0;
    virtual CBlockLocator tipLocator() = 0;
    //! The locator of the block (in the active chain or not); empty for an unknown hash.
    virtual CBlockLocator activeChainLocator(const uint256& block_hash) = 0;
    //! Height of the locator's fork point with the active chain (genesis when nothing matches); nothing only for an
    //! empty chain.
    virtual std::optional<int32_t> locatorFork(const CBlockLocator& locator) = 0;
    virtual bool hasBlockFilterIndexOfType(BlockFilterType filter_type) = 0;
    //! Whether an element is in the block's filter; nothing without an index, the block or its filter.
    virtual std::optional<bool> blockFilterMatchesAnyElement(BlockFilterType filter_type, const uint256& block_hash,
                                                             const BlockFilterElements& elements) = 0;
    //! False (record untouched) for an unknown hash.
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    //! The first active-chain block whose maximum time and height reach both minima, by bisection.
    virtual bool findEarliestBlockAtTimeAndHeight(int64_t min_time, int32_t min_height, const FoundBlock& block) = 0;
    virtual bool findAncestorByHeight(const uint256& block_hash, int32_t ancestor_height,
                                      const FoundBlock& ancestor_out) = 0;
    virtual bool findAncestorWithHash(const uint256& block_hash, const uint256& ancestor_hash,
                                      const FoundBlock& ancestor_out) = 0;
    //! Fills all three records; true only when all three found their block.
    virtual bool findSharedAncestor(const uint256& block_hash1, const uint256& block_hash2,
                                    const FoundBlock& ancestor_out, const FoundBlock& block1_out,
                                    const FoundBlock& block2_out) = 0;
    //! Mempool outputs first, then the active chain's unspent outputs; the node must have both.
    virtual void lookupCoins(std::map<COutPoint, Coin>& coins) = 0;
    virtual double estimateVerificationProgress(const uint256& block_hash) = 0;
    //! The block and its ancestors down to min_height (from max_height, when given and below it) all have data.
    virtual bool hasBlockRange(const uint256& block_hash, int32_t min_height,
                               std::optional<int32_t> max_height = {}) = 0;

    // --- Mempool and relay (without a mempool: fixed defaults) ----------------------------------------------

    virtual ReplaceabilityState signalsReplaceability(const CTransaction& tx) = 0;
    virtual bool mempoolContains(const Txid& txid) = 0;
    virtual bool mempoolHasDescendants(const Txid& txid) = 0;
    //! Broadcasts through the node; a refusal has its kind and its reason in err_string. With relay and
    //! reannounce_pooled a transaction the pool already holds is announced again until a peer fetches it, as a
    //! fresh submission is.
    virtual RelayResult relayTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                         bool reannounce_pooled, std::string& err_string) = 0;
    virtual void mempoolAncestry(const Txid& txid, size_t& ancestors, size_t& descendants,
                                 size_t* ancestor_size = nullptr, CAmount* ancestor_fees = nullptr) = 0;
    //! The extra fee each outpoint's unconfirmed ancestry needs to reach the rate (0 for confirmed outputs);
    //! an outpoint whose cluster is too large to compute is left out, the others are answered.
    virtual std::map<COutPoint, CAmount> individualBumpFees(const std::vector<COutPoint>& outpoints,
                                                            const CFeeRate& target_feerate) = 0;
    //! The same for all outpoints together, shared ancestors counted once; none when an outpoint's cluster is
    //! too large.
    virtual std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                   const CFeeRate& target_feerate) = 0;
    virtual void packageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) = 0;
    //! Whether the mempool's chain limits take tx at the larger of its own virtual size and signed_vsize (the size
    //! an unsigned transaction will have once signed; 0 for a signed one), as the mempool would hold it to them:
    //! a transaction whose inputs one mempool transaction spends replaces it and gets the room it leaves. The
    //! failure carries the mempool's text.
    virtual util::Result<void> checkMempoolChainLimits(const CTransactionRef& tx, int64_t signed_vsize) = 0;
    //! The mempool transactions spending any of the outpoints, each once.
    virtual std::set<Txid> mempoolSpenders(const std::vector<COutPoint>& outpoints) = 0;
    //! Whether the mempool's fee rules for a replacement take tx paying fee at vsize (for an unsigned transaction,
    //! the size it will have once signed) over the mempool transactions it would replace, their fees counted as the
    //! mempool counts them (prioritisation included): the fee rate above each, the fee above all of them with their
    //! descendants by the relay increment. Nothing else is checked; a transaction that replaces nothing passes. The
    //! failure carries the mempool's text.
    virtual util::Result<void> checkReplacementFees(const CTransaction& tx, CAmount fee, int64_t vsize) = 0;

    // --- Fees -------------------------------------------------------------------------------------------------

    virtual CFeeRate estimateFeeRate(int32_t num_blocks, bool conservative, FeeCalculationInfo* calc = nullptr) = 0;
    virtual unsigned int maxFeeEstimateHorizon() = 0;
    virtual CFeeRate mempoolMinFeeRate() = 0;
    virtual CFeeRate relayMinFeeRate() = 0;
    virtual CFeeRate relayIncrementalFeeRate() = 0;
    virtual CFeeRate relayDustFeeRate() = 0;

    // --- Pruning and node state ---------------------------------------------------------------------------------

    virtual bool hasPrunedBlocks() = 0;
    //! Highest active-chain block whose data was pruned.
    virtual std::optional<int32_t> pruneHeight() = 0;
    //! Not importing, block files indexed and out of the initial download.
    virtual bool readyToBroadcast() = 0;
    virtual bool inInitialBlockDownload() = 0;
    //! The node knows a valid header with more work than its active tip: blocks it has yet to download or connect.
    virtual bool hasHeadersBeyondTip() = 0;
    /**
     * The block is known to be off the best chain: the node knows it, and it is neither in the active chain, nor an
     * ancestor of a best header not known to be invalid, nor a block whose data is stored, not known invalid, with
     * more work than the active tip (one the node is still to connect, as after a restart that lost its last blocks'
     * coins). False for an unknown hash.
     */
    virtual bool isBlockOffBestChain(const uint256& block_hash) = 0;
    //! The start-up's first activation of the best chain has ended.
    virtual bool startActivationDone() = 0;
    //! Some peer takes transaction announcements now.
    virtual bool hasTxAnnouncePeer() = 0;
    virtual bool shutdownRequested() = 0;

    // --- Init messages (through the node's UI signals) -------------------------------------------------------

    virtual void sendInitMessage(const std::string& message) = 0;
    virtual void sendInitWarning(const bilingual_str& message) = 0;
    virtual void sendInitError(const bilingual_str& message) = 0;
    virtual bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message,
                             const bilingual_str& caption, unsigned int style) = 0;
    virtual void reportProgress(const std::string& title, int32_t progress, bool resume_possible) = 0;
    /**
     * A client met a failure it cannot go on from (a wallet that could not store what a chain event told it): the
     * node reports the message as a fatal error (the internal-error warning, exit status 1) and shuts down in order,
     * so that what was written before stays. Returns at once; never from a point that must not wait on shutdown.
     */
    virtual void reportFatalError(const bilingual_str& message) = 0;
    /** reportFatalError for a failure the operator mends (a wallet's full disk): the message is shown as it is,
     *  not as an internal error. */
    virtual void reportStop(const bilingual_str& message) = 0;

    /**
     * Receives the node's chain and mempool events. Every operation does nothing by default. The events of one
     * subscription arrive in order on the thread that runs the validation queue, never concurrently with each
     * other; requestMempoolTransactions calls on its caller's thread.
     */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& tx) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) {}
        /** Mempool changes that reached the client together, in their order: a client that stores what they
         *  change can store it at once. The default hands each to the two calls above. */
        virtual void mempoolChanged(std::span<const MempoolChange> changes)
        {
            for (const MempoolChange& change : changes) {
                if (change.removal_reason) {
                    transactionRemovedFromMempool(change.tx, *change.removal_reason);
                } else {
                    transactionAddedToMempool(change.tx);
                }
            }
        }
        //! The record is valid only during the call.
        virtual void blockAttached(ChainstateRole role, const BlockInfo& block) {}
        virtual void blockDisconnected(const BlockInfo& block) {}
        virtual void tipUpdated() {}
        /** An invalidation disconnected blocks; its block and mempool events came before. No tipUpdated follows
         *  for it. */
        virtual void blocksInvalidated() {}
        virtual void chainStateWritten(ChainstateRole role, const CBlockLocator& locator) {}
    };

    // --- Notifications and RPC -------------------------------------------------------------------------------

    /**
     * Events flow until the handle is disconnected or destroyed. The block and mempool events start at the
     * subscription: those validation published before it, still on the queue, never reach the subscriber, which
     * reads the state they brought about from the node instead. With attach_tip, the active chain's locator at that
     * point (null without a tip): the block events delivered are exactly the changes after it, so a subscriber that
     * follows from that tip meets no block of another chain before its disconnection.
     */
    virtual std::unique_ptr<Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications,
                                                            CBlockLocator* attach_tip = nullptr) = 0;
    //! Waits for the validation queue unless old_tip (non-zero) is still the active tip. Never from the queue.
    virtual void syncNotificationsIfTipChanged(const uint256& old_tip) = 0;
    //! Waits until every validation callback queued so far has run. Never from the queue's own thread.
    virtual void flushValidationQueue() = 0;
    /**
     * Adds a copy of the command to the node's table; the command itself must outlive the handle (or its
     * disconnection). A wallet-not-found error (-18) of a handler that is not the last falls through to the next
     * one of the same name. Only before the RPC server runs.
     */
    virtual std::unique_ptr<Handler> registerRpcHandler(const CRPCCommand& command) = 0;
    virtual bool enableDeprecatedRpc(const std::string& method) = 0;
    virtual void runRpcLater(const std::string& name, std::function<void()> fn, int64_t seconds) = 0;

    // --- Settings ----------------------------------------------------------------------------------------------

    virtual common::SettingsValue settingValue(const std::string& name) = 0;
    virtual std::vector<common::SettingsValue> settingsList(const std::string& name) = 0;
    //! The read-write settings entry; null when absent.
    virtual common::SettingsValue rwSettingValue(const std::string& name) = 0;
    /**
     * Runs update_function on the entry under the settings lock (a null value removes it), then: nothing answered
     * gives false and writes nothing; SKIP_WRITE gives true; WRITE rewrites the whole settings file and gives
     * whether that worked (false also for a node without a settings file). The change in memory stays, except after
     * a failed write: the entry is then as the file holds it, and write_error (when given) gets the system's reason
     * (FileErrorReason; left alone when there is none).
     */
    virtual bool updateRwSetting(const std::string& name, const SettingsUpdate& update_function,
                                 std::string* write_error = nullptr) = 0;
    virtual bool overwriteRwSetting(const std::string& name, common::SettingsValue value,
                                    SettingsAction action = SettingsAction::WRITE) = 0;
    virtual bool deleteRwSettings(const std::string& name, SettingsAction action = SettingsAction::WRITE) = 0;

    //! Every mempool entry as one mempoolChanged call of additions, on this thread, under cs_main and the mempool lock.
    virtual void requestMempoolTransactions(Notifications& notifications) = 0;
    //! A snapshot chainstate is the active one.
    virtual bool hasAssumedValidChain() = 0;
    virtual node::NodeContext* context() { return nullptr; }
};

/**
 * A component that works through the chain interface and is started and stopped with the node (the wallet loader).
 * The node drives every client in this order: registerRpcs with its own command tables, verifyWallets before the
 * chainstate loads, loadStartupWallets after the chainstate and indexes, startWallets once the scheduler runs; at
 * shutdown flushWallets, then stopWallets, after the RPC and HTTP servers have stopped. The start-up calls run on
 * the "init" thread, the shutdown calls on "shutoff"; the clock controls come from HTTP worker threads, and a client
 * locks what they change.
 */
class ChainClient
{
public:
    virtual ~ChainClient() = default;
    //! Puts the client's own context into a request's type-erased context; by default nothing.
    virtual void setRequestContext(std::any& request_context) {}
    //! Adds the client's commands to the node's RPC table, once, before the RPC server runs.
    virtual void registerRpcs() = 0;
    //! Checks the client's options and files without loading anything; false ends the start-up.
    virtual bool verifyWallets() = 0;
    //! Loads what the client serves at start-up; false ends the start-up.
    virtual bool loadStartupWallets() = 0;
    //! Finishes the start-up and installs the client's periodic jobs on the node's scheduler, which outlives them.
    virtual void startWallets(CScheduler& scheduler) = 0;
    //! Writes what the client holds to disk; it keeps running.
    virtual void flushWallets() = 0;
    //! Unloads everything the client holds; may throw, which the node logs and ignores.
    virtual void stopWallets() = 0;
    //! The mock time "setmocktime" has just set for the process (seconds, 0: the system clock again).
    virtual void applyMockTime(int64_t mock_time) = 0;
    //! "mockscheduler" has moved the node's scheduler's tasks earlier by the shift (1 to 3600 seconds); a client
    //! started with that scheduler must not move them again.
    virtual void schedulerMockForward(std::chrono::seconds delta_seconds) = 0;
};

/** A new chain interface over the context, which must outlive it. */
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

} // namespace interfaces

#endif // ORRINDEL_INTERFACES_CHAIN_H
