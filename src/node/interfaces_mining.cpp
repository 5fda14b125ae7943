// The node's mining interface: the tip, the wait for a tip change, and block templates with their submission.

#include <interfaces/mining.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <consensus/merkle.h>
#include <consensus/witness_commitment.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace node {
namespace {

using interfaces::BlockRef;

//! The longest wait for a tip change, in milliseconds: 100 years of 365.2425 days.
constexpr double MAX_TIP_WAIT_MILLIS{3'155'695'200'000.0};

// Serves one block template: the getters return references into the shared template, while
// submitSolution works on a copy, so one template can be submitted many times with different
// nonces or coinbases.
class BlockTemplateImpl final : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(std::shared_ptr<CBlockTemplate> block_template, NodeContext& node)
        : m_block_template{std::move(block_template)}, m_node{node}
    {
        // Every getter dereferences the pointer unchecked, so a null template has to stop here.
        assert(m_block_template);
    }

    const CBlockHeader& blockHeader() override { return m_block_template->block; }
    const CBlock& block() override { return m_block_template->block; }
    const std::vector<CAmount>& txFees() override { return m_block_template->tx_fees; }
    const std::vector<int64_t>& txSigops() override { return m_block_template->tx_sigops; }
    const std::vector<double>& txPriorities() override { return m_block_template->tx_priorities; }
    // Throws std::out_of_range when the template has no transactions, a case that submitSolution
    // accepts.
    CTransactionRef coinbaseTx() override { return m_block_template->block.vtx.at(0); }
    const std::vector<unsigned char>& coinbaseCommitment() override
    {
        return m_block_template->coinbase_commitment;
    }

    int32_t witnessCommitmentIndex() override { return GetWitnessCommitmentIndex(m_block_template->block); }

    // Index 0 is the coinbase. With four transactions the path has two hashes, that of transaction
    // 1 and that of the pair 2 and 3, enough to recompute the root for a changed coinbase.
    std::vector<uint256> coinbaseMerklePath() override { return TxMerklePathForIndex(m_block_template->block, 0); }

    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        CBlock block{m_block_template->block};
        if (block.vtx.empty()) {
            block.vtx.push_back(std::move(coinbase));
        } else {
            block.vtx[0] = std::move(coinbase);
        }
        block.nVersion = static_cast<int32_t>(version);
        block.nTime = timestamp;
        block.nNonce = nonce;
        // Has to follow the coinbase swap, since the root covers vtx[0]. The previous block hash
        // and nBits stay as the template set them.
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        // The coinbase and the header changed: whatever was checked of the template's block holds no more.
        block.fChecked = false;
        block.m_checked_merkle_root = false;
        block.m_checked_witness_commitment = false;
        return Assert(m_node.chainman)->ProcessNewBlock(std::make_shared<const CBlock>(std::move(block)),
                                                        /*force_processing=*/true, /*min_pow_checked=*/true,
                                                        /*new_block=*/nullptr);
    }

private:
    const std::shared_ptr<CBlockTemplate> m_block_template;
    // Held by reference, so the node context must outlive this object.
    NodeContext& m_node;
};

class MinerImpl final : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    // Looked up at each call, so a MinerImpl can be built before the node has its chainman.
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    bool isTestChain() override { return chainman().GetParams().GetNetworkType() != NetworkType::Main; }

    bool inInitialBlockDownload() override { return chainman().InInitialSync(); }

    std::optional<BlockRef> getTip() override
    {
        // Guards the read of the active tip. The lock ends with this call, so the tip may have
        // moved by the time the caller looks at the result.
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip{chainman().ActiveTip()};
        if (!tip) return std::nullopt;
        return BlockRef{tip->GetBlockHash(), tip->nHeight};
    }

    // Waits first for any tip, then for one other than current_tip. A timeout is not an empty
    // result: it returns the present tip, so callers must compare hashes. Empty means interrupted,
    // cancelled or no tip.
    std::optional<BlockRef> waitForTipChange(const uint256& current_tip, double timeout_ms,
                                             util::Cancellation* cancel) override
    {
        // A NaN would pass any comparison into an undefined duration; it waits as little as a negative value.
        if (!(timeout_ms > 0)) timeout_ms = 0;
        // Keeps the cast below in range: the cap is about 3.16e18 nanoseconds, while a signed
        // 64-bit count holds about 9.22e18.
        timeout_ms = std::min(timeout_ms, MAX_TIP_WAIT_MILLIS);
        // Fixed before the first wait. If the timeout is 1000 ms and the first tip takes 5
        // seconds, the second wait checks its condition once and ends.
        const auto deadline{std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>{timeout_ms})};
        KernelNotifications& kn{notifications()};
        const util::SignalInterrupt& interrupt{chainman().m_interrupt};
        const auto ended{[&] { return interrupt.IsSet() || (cancel && cancel->IsCancelled()); }};
        {
            // Made before the lock is taken: cancelling takes the lock to wake this wait.
            const util::Cancellation::Wait woken{cancel, [&kn] {
                // Without the mutex, the notification could fall between a waiter's check of its
                // condition and its sleep, and be lost.
                std::lock_guard wake_lock{kn.m_tip_block_mutex};
                kn.m_tip_block_cv.notify_all();
            }};
            std::unique_lock lock{kn.m_tip_block_mutex};
            // Before the first tip the timeout does not count: there is nothing to compare with yet.
            kn.m_tip_block_cv.wait(lock, [&] { return kn.tipBlockHash().has_value() || ended(); });
            if (ended()) return std::nullopt;
            kn.m_tip_block_cv.wait_until(lock, deadline, [&] { return kn.tipBlockHash() != current_tip || ended(); });
        }
        // The second wait ends on a change, the deadline or a stop, so the stop is tested again.
        // The tip mutex is already released here, so getTip takes cs_main without holding it.
        if (ended()) return std::nullopt;
        return getTip();
    }

    bool waitForStartImport(util::Cancellation* cancel) override
    {
        return chainman().m_start_import.Await(chainman().m_interrupt, cancel);
    }

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockAssemblySettings& settings) override
    {
        if (!waitForStartImport(nullptr)) return nullptr;
        // No block has the default hash, so this returns as soon as a tip exists, and the huge
        // timeout is capped.
        if (!waitForTipChange(uint256{}, std::numeric_limits<double>::max(), nullptr)) return nullptr;
        // The caller's settings are const, so the node's arguments are applied to a copy.
        BlockAssemblySettings adjusted{settings};
        ApplyBlockAssemblerArgs(*Assert(m_node.args), adjusted);
        return makeBlockTemplate(adjusted);
    }

    // Unlike createNewBlock, waits for nothing and takes the settings as given, without applying
    // the node's arguments.
    std::unique_ptr<interfaces::BlockTemplate> makeBlockTemplate(const BlockAssemblySettings& settings) override
    {
        BlockAssembler assembler{chainman().CurrentChainstate(), m_node.mempool.get(), settings, m_node};
        return std::make_unique<BlockTemplateImpl>(assembler.CreateNewBlock(), m_node);
    }

    NodeContext* context() override { return &m_node; }

private:
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Mining> MakeMining(node::NodeContext& node) { return std::make_unique<node::MinerImpl>(node); }

// Wraps an existing template without copying it, so other holders of the pointer share it. A null
// pointer fails the constructor's assert.
std::unique_ptr<BlockTemplate> MakeBlockTemplate(std::shared_ptr<node::CBlockTemplate> block_template,
                                                 node::NodeContext& node)
{
    return std::make_unique<node::BlockTemplateImpl>(std::move(block_template), node);
}

} // namespace interfaces
