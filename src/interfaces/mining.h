// The mining interface: the node as block producers and the waiting RPC commands see it: the tip, a wait for the
// tip to change, and block templates that can be completed and submitted.

#ifndef ORRINDEL_INTERFACES_MINING_H
#define ORRINDEL_INTERFACES_MINING_H

#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/cancellation.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace node {
struct BlockAssemblySettings;
struct CBlockTemplate;
struct NodeContext;
} // namespace node

namespace interfaces {

/** A block by hash and height. */
struct BlockRef {
    uint256 hash;
    int32_t height{-1};

    bool operator==(const BlockRef&) const = default;
};

/**
 * One block template, never changed after it was made: the accessors return references into it that stay valid
 * while this object lives. submitSolution works on a private copy, so one template can take several solutions.
 * Any thread.
 */
class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual const CBlockHeader& blockHeader() = 0;
    virtual const CBlock& block() = 0;
    //! One per block transaction, the coinbase's first.
    virtual const std::vector<CAmount>& txFees() = 0;
    virtual const std::vector<int64_t>& txSigops() = 0;
    //! Empty unless block assembly recorded the coin-age priorities.
    virtual const std::vector<double>& txPriorities() = 0;
    virtual CTransactionRef coinbaseTx() = 0;
    virtual const std::vector<unsigned char>& coinbaseCommitment() = 0;
    //! The last coinbase output carrying a witness commitment; -1 when none does.
    virtual int32_t witnessCommitmentIndex() = 0;
    //! The merkle branch of the coinbase.
    virtual std::vector<uint256> coinbaseMerklePath() = 0;
    /**
     * Submits the template's block with the coinbase replaced and version, time and nonce set (every other header
     * field as in the template, the merkle root recomputed); the validation's answer.
     */
    virtual bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) = 0;
};

/**
 * Block production over a node context (MakeMining), with no state of its own; the context must outlive it. Several
 * threads may wait for a tip change at once.
 */
class Mining
{
public:
    virtual ~Mining() = default;

    //! Any chain but the main network.
    virtual bool isTestChain() = 0;
    virtual bool inInitialBlockDownload() = 0;
    //! The active tip; nothing for an empty chain.
    virtual std::optional<BlockRef> getTip() = 0;
    /**
     * Waits until the tip the kernel notifications recorded differs from current_tip, or timeout_ms (milliseconds,
     * capped at 100 years; NaN and negative values count as 0) passed; before the node has any tip it waits
     * without limit. Returns the active tip then (unchanged after a timeout); nothing once a shutdown is requested,
     * or once `cancel` (when given) is cancelled: the wait is then woken at once.
     */
    virtual std::optional<BlockRef> waitForTipChange(const uint256& current_tip, double timeout_ms,
                                                     util::Cancellation* cancel = nullptr) = 0;
    /**
     * Waits until the start's block import (a reindex, the take-in, the "-loadblock" files) and its first activation
     * of the best chain have ended, so that a block is built on the tip they leave. Call it holding no lock. False,
     * with nothing to be mined, once a shutdown is requested or `cancel` (when given) is cancelled first.
     */
    virtual bool waitForStartImport(util::Cancellation* cancel = nullptr) = 0;
    /**
     * Waits for the start's import and a first tip, overlays the node's block options on the settings and builds a template; empty once a
     * shutdown is requested. Block assembly errors are thrown.
     */
    virtual std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockAssemblySettings& settings) = 0;
    //! A template from exactly these settings, without waiting; block assembly errors are thrown.
    virtual std::unique_ptr<BlockTemplate> makeBlockTemplate(const node::BlockAssemblySettings& settings) = 0;
    virtual node::NodeContext* context() { return nullptr; }
};

/** A new mining interface over the context, which must outlive it. */
std::unique_ptr<Mining> MakeMining(node::NodeContext& node);

/** The interface of a built template (not empty); solutions go to the context's chainstate manager. */
std::unique_ptr<BlockTemplate> MakeBlockTemplate(std::shared_ptr<node::CBlockTemplate> block_template,
                                                 node::NodeContext& node);

} // namespace interfaces

#endif // ORRINDEL_INTERFACES_MINING_H
