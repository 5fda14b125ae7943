/*
 * Builds block templates: picks mempool transactions, writes the coinbase and header, and can test
 * the result. CreateNewBlock drives a run: ResetBlock clears the counters, PrepareForTip sets the
 * limits for the next height, then a coin-age priority pass and an ancestor fee-rate pass fill the
 * block through AddToBlock. The passes share inBlock and the running totals, so the second starts
 * where the first stopped. The coinbase follows selection because it pays out the collected fees.
 * The free functions turn options into settings and later bring a template's time or commitments
 * up to date.
 */
#include <node/miner.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <consensus/work/kind.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/context.h>
#include <policy/coin_age_priority.h>
#include <serialize.h>
#include <textformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace node {

namespace {

// These limits bound what may be configured. The limit for one particular block is worked out from
// its parent in PrepareForTip and may be lower.
constexpr FlexLimits MINER_CEILING_LIMITS{FlexLimits::FromCap(kFlexCapCeiling)};

/** Milliseconds between two steady-clock points, for the timing line. */
double MinerMillis(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

uint64_t BlockWeightCeiling() { return MINER_CEILING_LIMITS.max_block_weight; }
uint64_t BlockSizeCeiling() { return MINER_CEILING_LIMITS.max_block_size; }
uint64_t BlockSigopsCeiling() { return MINER_CEILING_LIMITS.max_block_sigops_cost; }

// --- Settings ------------------------------------------------------------------------------------------------

void ApplyBlockAssemblerArgs(const ArgsManager& args, BlockAssemblySettings& settings)
{
    if (args.IsOptionGiven("-blockmaxweight")) {
        settings.nBlockMaxWeight = uint64_t(args.GetIntOption("-blockmaxweight", 2'400'000));
        // A weight limit lifts an earlier size limit, so weight alone decides. The size option is
        // read afterwards for that reason: given both options, the block is held to both.
        settings.nBlockMaxSize = BlockSizeCeiling();
    }
    if (args.IsOptionGiven("-blockmaxsize")) {
        settings.nBlockMaxSize = uint64_t(args.GetIntOption("-blockmaxsize", int64_t(BlockSizeCeiling())));
    }
    if (const std::optional<std::string> text{args.GetOptionalString("-blockmintxfee")}) {
        // Text that does not parse as an amount leaves the earlier rate in place.
        if (const std::optional<CAmount> amount{ParseAmount(*text)}) settings.block_min_fee_rate = CFeeRate{*amount};
    }
    settings.log_priority = args.GetBoolOption("-printpriority", settings.log_priority);
    settings.block_reserved_weight =
        uint64_t(args.GetIntOption("-blockreservedweight", int64_t(settings.block_reserved_weight)));
}

// Works on its own copy and returns it, so the caller's settings stay as they were. Reserves and
// maxima above the ceilings fail a check instead of being lowered.
BlockAssemblySettings Clamped(BlockAssemblySettings options)
{
    const uint64_t size_ceiling{BlockSizeCeiling()};
    const uint64_t weight_ceiling{BlockWeightCeiling()};
    const int64_t sigops_cap{int64_t(BlockSigopsCeiling())};
    CHECK_NONFATAL(options.block_reserved_size <= size_ceiling);
    CHECK_NONFATAL(options.block_reserved_weight <= weight_ceiling);
    CHECK_NONFATAL(options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT);
    CHECK_NONFATAL(sigops_cap >= 0);
    CHECK_NONFATAL(options.coinbase_output_max_additional_sigops <= static_cast<uint64_t>(sigops_cap));
    options.nBlockMaxSize = std::max(options.nBlockMaxSize, options.block_reserved_size);
    CHECK_NONFATAL(options.nBlockMaxSize <= size_ceiling);
    // A maximum below the reserve is raised to it: 5000 with a reserve of 8000 becomes 8000.
    // ResetBlock then starts at the limit and TestPackage refuses every package, which leaves only
    // the coinbase.
    options.nBlockMaxWeight = std::max(options.nBlockMaxWeight, options.block_reserved_weight);
    CHECK_NONFATAL(options.nBlockMaxWeight <= weight_ceiling);
    return options;
}

// --- Time and commitments ------------------------------------------------------------------------------------

int64_t GetMinimumBlockTime(const CBlockIndex* pindexPrev, int64_t interval)
{
    // A block's time must be later than the median time past of its parent, hence the extra
    // second.
    int64_t min_time{pindexPrev->GetMedianPastTime() + 1};
    const int64_t height{int64_t(pindexPrev->nHeight) + 1};
    // Unusable parameters give no interval; there is no first block of an interval then.
    if (interval > 0 && height % interval == 0) {
        // The first block of an interval may also lie at most 600 seconds before its parent. With
        // a median of 10000 and a parent time of 12000 the minimum is 11400, not 10001.
        min_time = std::max<int64_t>(min_time, int64_t(pindexPrev->nTime) - 600);
    }
    return min_time;
}

int64_t UpdateBlockTime(CBlockHeader* header, const Consensus::Params& consensus, const CBlockIndex* pindexPrev)
{
    const int64_t old_time{int64_t(header->nTime)};
    const int64_t interval{consensus.DifficultyAdjustmentInterval()};
    const int64_t new_time{std::max(GetMinimumBlockTime(pindexPrev, interval), GetTimeSeconds())};
    // Time only moves forward here. A header already later than the computed time keeps its value,
    // and the returned difference is then zero or negative.
    if (old_time < new_time) header->nTime = uint32_t(new_time);
    // On networks that allow minimum-difficulty blocks the required bits can depend on the
    // header's time, so they are worked out after it is set.
    if (consensus.fAllowMinDifficultyBlocks) header->nBits = NextWorkRequiredBits(pindexPrev, *header, consensus);
    return new_time - old_time;
}

// For a block whose transactions changed after it was built. The block needs a coinbase that
// already carries a witness commitment; the steps run from commitment to merkle root because each
// changes what the next one covers.
void RefreshBlockCommitments(CBlock& block, ChainstateManager& chainman)
{
    CMutableTransaction coinbase{*block.vtx.at(0)};
    const int index{GetWitnessCommitmentIndex(block)};
    CHECK_NONFATAL(index != NO_WITNESS_COMMITMENT);
    // The stale commitment goes first, so that the rebuilt one does not end up beside it.
    coinbase.vout.erase(coinbase.vout.begin() + index);
    block.vtx.at(0) = MakeTransactionRef(std::move(coinbase));

    const CBlockIndex* prev;
    {
        // The lock covers just the index lookup; the rebuilding below runs without it.
        std::lock_guard lock{cs_main};
        prev = chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock);
    }
    BuildCoinbaseCommitment(block, prev, chainman.GetConsensus());
    block.txcount = block.is_v2 ? uint32_t(block.vtx.size()) : 0;
    // Comes last, since the new commitment output changes the coinbase's txid and with it the
    // root.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
}

// --- Package order -------------------------------------------------------------------------------------------

bool AncestorScoreBefore::operator()(const ModifiedPackageEntry& a, const ModifiedPackageEntry& b) const
{
    const auto score = [](const ModifiedPackageEntry& e) {
        // An entry scores the lower of its own and its package's fee rate. One paying 1000 for 200
        // bytes (5 per byte) whose package pays 1200 for 600 scores 2, so a good fee does not hide
        // poor ancestors.
        return FeeRateScore::Pick(e.entry->GetModFee(), e.entry->GetTxSize(), e.fees_with_ancestors,
                                  int64_t(e.size_with_ancestors), /*prefer_higher=*/false);
    };
    if (const int c{score(a).CompareWith(score(b))}; c != 0) return c > 0;
    // Equal scores fall back to the txid, which keeps the order total and the selection
    // repeatable.
    return a.entry->GetTx().GetHash() < b.entry->GetTx().GetHash();
}

// --- The assembler -------------------------------------------------------------------------------------------

std::optional<int64_t> BlockAssembler::m_last_assembled_tx_count;
// Starts from the reserved weight, so it is not the measured weight of the finished block.
std::optional<int64_t> BlockAssembler::m_last_assembled_weight;
// Empty when the last run did not track size.
std::optional<int64_t> BlockAssembler::m_last_assembled_size;

BlockAssembler::BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const BlockAssemblySettings& settings,
                               const NodeContext& node)
    : m_chainparams{chainstate.Manager().GetParams()},
      m_mempool{settings.include_mempool ? mempool : nullptr},
      m_chainstate{chainstate},
      m_signals{node.validation_signals.get()},
      m_settings{Clamped(settings)}
{
    // Serialized sizes are summed only when a limit below the ceiling makes them matter.
    fTrackBlockSize = m_settings.nBlockMaxSize < BlockSizeCeiling();
    nBlockWeightLimit = m_settings.nBlockMaxWeight;
}

void BlockAssembler::ResetBlock()
{
    inBlock.clear();
    // The totals start at the reserves instead of zero, so selection leaves room for a coinbase
    // that does not exist yet.
    nBlockWeightUsed = m_settings.block_reserved_weight;
    nBlockSizeUsed = m_settings.block_reserved_size;
    nBlockSigOpsCost = m_settings.coinbase_output_max_additional_sigops;
    nBlockTxCount = 0;
    nBlockFees = 0;
    nNearFullTries = 0;
    fBlockFull = false;

    // A new template for each run, so one handed out earlier is not altered.
    m_template = std::make_shared<CBlockTemplate>();
    m_template->block.vtx.emplace_back(); // the coinbase's place
    // Placeholders keep these lists in step with the block's transactions. CreateNewBlock
    // overwrites the fee and sigop entries once the coinbase is known; the priority entry stays
    // -1.0.
    m_template->tx_fees.push_back(-1);
    m_template->tx_sigops.push_back(-1);
    if (m_settings.log_priority) m_template->tx_priorities.push_back(-1.0);
}

void BlockAssembler::PrepareForTip(const CBlockIndex& pindexPrev)
{
    const Consensus::Params& consensus{m_chainparams.GetConsensus()};
    nBlockHeight = pindexPrev.nHeight + 1;
    // The parent's window statistics give the cap for the next height, and the configured maximum
    // can only lower it.
    nBlockWeightLimit = std::min(FlexCapFromWindowStats(pindexPrev.m_flex_state.cap, pindexPrev.m_flex_state.counters,
                                                        nBlockHeight, consensus.nHalvingInterval),
                                 m_settings.nBlockMaxWeight);
    // Lock times are judged against the parent's median time past, not against this block's own
    // time.
    nLockTimeCutoff = pindexPrev.GetMedianPastTime();
}

std::shared_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto time_start{std::chrono::steady_clock::now()};
    ResetBlock();
    CBlock& block{m_template->block};
    const Consensus::Params& consensus{m_chainparams.GetConsensus()};

    // Held until the function returns, so the tip cannot change between selection and the validity
    // test. The mempool lock is taken inside this one; keep that order.
    std::lock_guard main_lock{cs_main};
    CBlockIndex* pindexPrev{m_chainstate.m_chain.Tip()};
    assert(pindexPrev != nullptr);
    PrepareForTip(*pindexPrev);

    block.is_v2 = true;
    block.nVersion = NextBlockVersion(m_chainstate.Manager().m_deployment_cache, pindexPrev, consensus);
    SetHeaderWorkKind(block, uint8_t(m_settings.work_kind & 3));
    if (const Consensus::WorkKind* kind{WorkKindAtIndex(uint8_t(m_settings.work_kind & 3))}) {
        kind->ResetHeaderFields(block);
    }
    // Networks that mine on demand may ask for any version, e.g. to test deployments.
    if (consensus.fNoRetargeting) {
        block.nVersion = int32_t(g_args_manager.GetIntOption("-blockversion", block.nVersion));
    }
    // A provisional time; UpdateBlockTime below raises it if it falls short of the minimum or the
    // clock has moved on.
    block.nTime = uint32_t(GetTimeSeconds());

    int packages_selected{0};
    int descendants_updated{0};
    if (m_mempool) {
        // One lock spans both passes, because inBlock and the selection sets hold iterators into
        // the pool.
        std::lock_guard pool_lock{m_mempool->cs_mempool};
        AddPriorityTransactions(*m_mempool, packages_selected);
        addPackageTxs(*m_mempool, packages_selected, descendants_updated);
    }
    const auto time_selected{std::chrono::steady_clock::now()};

    m_last_assembled_tx_count = int64_t(nBlockTxCount);
    m_last_assembled_weight = int64_t(nBlockWeightUsed);
    if (fTrackBlockSize) {
        m_last_assembled_size = int64_t(nBlockSizeUsed);
    } else {
        m_last_assembled_size.reset();
    }

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    // Under Bitcoin's coinbase rules the script begins with the height and has at least two bytes.
    // Heights 1 to 16 are pushed as a single opcode, so OP_0 supplies the second byte.
    coinbase.vin[0].scriptSig = BuildScriptFrom(int64_t{nBlockHeight}, OP_0);
    coinbase.vout.resize(1);
    coinbase.vout[0].scriptPubKey = m_settings.coinbase_script;
    coinbase.vout[0].nValue = nBlockFees + BlockSubsidyForHeight(nBlockHeight, consensus);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // Needs the coinbase in place and adds an output to it, so it precedes the measuring and the
    // sigop count below.
    m_template->coinbase_commitment = BuildCoinbaseCommitment(block, pindexPrev, consensus);
    // The list then sums to zero: fees of 300 and 200 put -500 here.
    m_template->tx_fees[0] = -nBlockFees;

    const uint64_t size_with_witness{GetSerializedSize(block, TX_PARAMS_WITNESS)};
    const uint64_t weight{uint64_t(WeightFromSizes(GetSerializedSize(block, TX_PARAMS_NO_WITNESS), size_with_witness))};
    LogInfo("CreateNewBlock(): total size: %u block weight: %u txs: %u fees: %ld sigops %d\n", size_with_witness,
            weight, nBlockTxCount, nBlockFees, nBlockSigOpsCost);

    block.hashPrevBlock = pindexPrev->GetBlockHash();
    block.committed_height = block.is_v2 ? nBlockHeight : 0;
    UpdateBlockTime(&block, consensus, pindexPrev);
    block.txcount = block.is_v2 ? uint32_t(block.vtx.size()) : 0;
    // Computed for all networks, after the time is final, because the result may depend on it.
    block.nBits = NextWorkRequiredBits(pindexPrev, block, consensus);
    block.nNonce = 0;
    // Legacy sigops cost four each, so one in an output script is recorded as 4. This is the
    // coinbase's real count, not the reserve used during selection.
    m_template->tx_sigops[0] = int64_t(uint32_t(4 * LegacySigOpCount(*block.vtx[0])));

    if (m_settings.check_validity) {
        BlockValidationState state;
        // Proof of work and merkle root are left out: the nonce is still 0 and the root has not
        // been computed at this point.
        if (!TestBlockValidity(state, m_chainparams, m_chainstate, block, pindexPrev, /*fCheckPOW=*/false,
                               /*fCheckMerkleRoot=*/false)) {
            m_template.reset();
            throw std::runtime_error(textformat::format("%s: TestBlockValidity failed: %s", "CreateNewBlock", state.ToString()));
        }
    }
    const auto time_end{std::chrono::steady_clock::now()};
    LogDebug(VNLog::BENCH,
             "CreateNewBlock() packages: %.2fms (%d packages, %d updated descendants), validity: %.2fms (total "
             "%.2fms)\n",
             MinerMillis(time_start, time_selected), packages_selected, descendants_updated,
             MinerMillis(time_selected, time_end), MinerMillis(time_start, time_end));

    // Must come before the return, which moves the template out and leaves the member empty until
    // the next ResetBlock.
    if (m_signals) m_signals->NewBlockTemplate(m_template);
    return std::move(m_template);
}

bool BlockAssembler::TestPackage(uint64_t packageSize, int64_t packageSigOpsCost) const
{
    // Reaching the limit already counts as too much. With 8000 used and a limit of 2,400,000, a
    // virtual size of 597,999 passes and 598,000 does not.
    if (nBlockWeightUsed + 4 * packageSize >= nBlockWeightLimit) return false;
    // The sigop cap follows the weight limit in force, so a lower configured weight also changes
    // the sigops allowed.
    const int64_t sigops_cap{int64_t(FlexLimits::FromCap(nBlockWeightLimit).max_block_sigops_cost)};
    assert(sigops_cap >= 0);
    assert(packageSigOpsCost >= 0);
    // Guards the sum below against wrapping, which would make an oversized package look small.
    assert(nBlockSigOpsCost <= std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(packageSigOpsCost));
    return nBlockSigOpsCost + uint64_t(packageSigOpsCost) < uint64_t(sigops_cap);
}

bool BlockAssembler::TestPackageTransactions(const CTxMemPool::setEntries& package) const
{
    // Sums over the whole package without touching the member, so a refusal leaves nothing to
    // undo.
    uint64_t running_size{nBlockSizeUsed};
    for (const CTxMemPool::txiter& it : package) {
        if (!IsTxFinal(it->GetTx(), nBlockHeight, nLockTimeCutoff)) return false;
        if (fTrackBlockSize) {
            running_size += it->GetTx().SerializedSizeWithWitness();
            if (running_size >= m_settings.nBlockMaxSize) return false;
        }
    }
    return true;
}

void BlockAssembler::AddToBlock(const CTxMemPool& mempool, CTxMemPool::txiter iter)
{
    m_template->block.vtx.push_back(iter->GetSharedTx());
    // The base fee is what the transaction really pays and the coinbase may claim. Prioritisation
    // changes the modified fee, which steers selection only.
    m_template->tx_fees.push_back(iter->GetBaseFee());
    m_template->tx_sigops.push_back(iter->GetSigOpCost());
    if (fTrackBlockSize) nBlockSizeUsed += iter->GetTx().SerializedSizeWithWitness();
    // The real weight, while TestPackage used four times the virtual size. That size is rounded
    // up, so the test errs on the large side: weight 561 gives virtual size 141 and is tested as
    // 564.
    nBlockWeightUsed += uint64_t(iter->GetWeight());
    ++nBlockTxCount;
    nBlockSigOpsCost += uint64_t(iter->GetSigOpCost());
    nBlockFees += iter->GetBaseFee();
    inBlock.insert(iter);

    if (m_settings.log_priority) {
        double priority{iter->PriorityAtHeight(nBlockHeight)};
        CAmount ignored_fee{0};
        mempool.AccumulateDeltas(iter->GetTx().GetHash(), priority, ignored_fee);
        LogInfo("priority %.1f fee rate %s txid %s\n", priority,
                CFeeRate(iter->GetModFee(), uint32_t(iter->GetTxSize())).ToString(),
                iter->GetTx().GetHash().GetHex());
        m_template->tx_priorities.push_back(priority);
    }
}

// --- The coin-age priority area --------------------------------------------------------------------------------

bool BlockAssembler::HasUnplacedParent(const CTxMemPool& mempool, CTxMemPool::txiter iter) const
{
    assert(iter != mempool.mapTx.end());
    // Direct parents are enough, because a parent enters the block only with or after its own
    // ancestors.
    for (const CTxMemPoolEntry& parent : iter->GetMemPoolParentsConst()) {
        if (!inBlock.contains(mempool.mapTx.iterator_to(parent))) return true;
    }
    return false;
}

bool BlockAssembler::TestPriorityCandidate(CTxMemPool::txiter iter)
{
    if (!TestPackage(uint64_t(iter->GetSizeWithAncestors()), iter->GetSigOpCostWithAncestors())) {
        const uint64_t sigop_limit{FlexLimits::FromCap(nBlockWeightLimit).max_block_sigops_cost};
        // With a limit of 2,400,000, a failure above 2,399,600 ends the priority pass at once,
        // while one above 2,396,000 is only counted. After 51 counted tries the next failure ends
        // it. The first comparison keeps the subtraction of 8 from wrapping.
        if (sigop_limit <= 8 || nBlockSigOpsCost > sigop_limit - 8 || nBlockWeightUsed > nBlockWeightLimit - 400 ||
            nNearFullTries > 50) {
            fBlockFull = true;
        } else if (nBlockWeightUsed > nBlockWeightLimit - 4000) {
            ++nNearFullTries;
        }
        return false;
    }
    if (!TestPackageTransactions(CTxMemPool::setEntries{iter})) {
        // The same scheme in serialized bytes, with margins of 100 and 1000 and the same counter
        // of tries.
        if (nBlockSizeUsed > m_settings.nBlockMaxSize - 100 || nNearFullTries > 50) {
            fBlockFull = true;
        } else if (nBlockSizeUsed > m_settings.nBlockMaxSize - 1000) {
            ++nNearFullTries;
        }
        return false;
    }
    return true;
}

void BlockAssembler::AddPriorityTransactions(const CTxMemPool& mempool, int& packages_selected)
{
    const uint64_t area_bytes{std::min(uint64_t(g_args_manager.GetIntOption("-blockprioritysize",
                                                                             DEFAULT_PRIORITY_AREA_BYTES)),
                                       m_settings.nBlockMaxSize)};
    if (area_bytes == 0) return;

    const bool saved_track_size{fTrackBlockSize};
    // The area is measured in serialized bytes, so tracking is forced on for this pass. The old
    // value is restored at the end, or the fee pass would apply size checks nobody asked for.
    fTrackBlockSize = true;

    using Candidate = std::pair<double, CTxMemPool::txiter>;
    std::vector<Candidate> heap;
    heap.reserve(mempool.mapTx.size());
    for (auto it = mempool.mapTx.begin(); it != mempool.mapTx.end(); ++it) {
        double priority{it->PriorityAtHeight(nBlockHeight)};
        CAmount ignored_fee{0};
        mempool.AccumulateDeltas(it->GetTx().GetHash(), priority, ignored_fee);
        heap.emplace_back(priority, it);
    }
    const CoinAgePriorityOrder order;
    // A heap is enough, since the pass usually stops long before the whole pool would need
    // sorting.
    std::make_heap(heap.begin(), heap.end(), order);

    // Entries held back until their in-mempool parents are in the block, with the priority they came with.
    std::map<CTxMemPool::txiter, double, CTxMemPoolEntry::CompareIteratorByHash> waiting;

    while (!heap.empty() && !fBlockFull) {
        std::pop_heap(heap.begin(), heap.end(), order);
        // Copied out, not bound by reference, because the element is destroyed by the next line.
        const auto [priority, iter] = heap.back();
        heap.pop_back();

        if (inBlock.contains(iter)) assert(false);
        if (HasUnplacedParent(mempool, iter)) {
            // A child cannot precede its parent in a block, so it waits here and returns to the
            // heap when a parent is placed.
            waiting.emplace(iter, priority);
            continue;
        }
        // A refused candidate is gone for this pass, and children waiting on it stay held. The fee
        // pass may still take them.
        if (!TestPriorityCandidate(iter)) continue;

        AddToBlock(mempool, iter);
        ++packages_selected;

        // Tested after adding, so the last transaction may overrun the area: at 49,900 of 50,000
        // bytes, one of 400 still goes in and ends the pass at 50,300. What is left in the heap
        // has no higher priority than the one just placed.
        if (nBlockSizeUsed >= area_bytes || priority <= FREE_PRIORITY_THRESHOLD) break;

        for (const CTxMemPoolEntry& child : iter->GetMemPoolChildrenConst()) {
            const auto child_it{waiting.find(mempool.mapTx.iterator_to(child))};
            if (child_it == waiting.end()) continue;
            // Another parent may still be missing, in which case the child is simply held again
            // when popped. The entry is read here before it is erased below.
            heap.emplace_back(child_it->second, child_it->first);
            std::push_heap(heap.begin(), heap.end(), order);
            waiting.erase(child_it);
        }
    }
    fTrackBlockSize = saved_track_size;
}

// --- Ancestor-package selection --------------------------------------------------------------------------------

int BlockAssembler::RefreshDescendantPackages(const CTxMemPool& mempool, const CTxMemPool::setEntries& added,
                                              ModifiedPackageSet& modified) const
{
    // Takes each added transaction's figures off its descendants' package totals, since a later
    // package need not pay for it again. A child package of 1500 for 350 bytes drops to 500 for
    // 150 once its parent of 1000 for 200 is in. Pass a transaction once only, or it is subtracted
    // twice. The count is of updates: a descendant of two added transactions counts twice.
    int count{0};
    auto& by_entry{modified.get<modified_by_entry>()};
    for (const CTxMemPool::txiter& a : added) {
        CTxMemPool::setEntries descendants;
        mempool.CollectDescendants(a, descendants);
        const CAmount fee{a->GetModFee()};
        const uint64_t size{uint64_t(a->GetTxSize())};
        const int64_t sigops{a->GetSigOpCost()};
        for (const CTxMemPool::txiter& d : descendants) {
            if (added.contains(d)) continue;
            ++count;
            auto it{by_entry.find(d)};
            if (it == by_entry.end()) it = by_entry.insert(ModifiedPackageEntry{d}).first;
            // Changed through the container, not in place, so that the score index moves the
            // record to its new position.
            by_entry.modify(it, [&](ModifiedPackageEntry& e) {
                // Prioritisation may leave fees near either 64-bit limit.
                e.fees_with_ancestors = SubtractSaturating(e.fees_with_ancestors, fee);
                e.size_with_ancestors -= size;
                e.sigops_with_ancestors -= sigops;
            });
        }
    }
    return count;
}

void BlockAssembler::DropIncludedEntries(CTxMemPool::setEntries& entries) const
{
    std::erase_if(entries, [&](const CTxMemPool::txiter& it) { return inBlock.contains(it); });
}

void BlockAssembler::OrderPackageForBlock(const CTxMemPool::setEntries& package, std::vector<CTxMemPool::txiter>& out)
{
    // A parent has fewer ancestors than any of its children, so sorting by that count puts spent
    // transactions before their spenders, as a block requires.
    out.assign(package.begin(), package.end());
    std::sort(out.begin(), out.end(), AncestorCountOrder{});
}

// Merges two orders: the pool's own score index, and the records of entries whose ancestors are
// already in the block and whose pool score is therefore out of date. Each round takes the better
// head of the two, tests its package and adds it whole or passes over it.
void BlockAssembler::addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated)
{
    ModifiedPackageSet modified;
    auto& by_entry{modified.get<modified_by_entry>()};
    auto& by_score{modified.get<modified_by_score>()};
    CTxMemPool::setEntries failed;

    // Transactions from the priority pass already count as included, so their descendants need
    // corrected records before the first comparison.
    descendants_updated += RefreshDescendantPackages(mempool, inBlock, modified);

    const auto& mempool_by_score{mempool.mapTx.get<by_ancestor_score>()};
    auto mi{mempool_by_score.begin()};
    int consecutive_failures{0};
    const AncestorScoreBefore before;

    while (mi != mempool_by_score.end() || !modified.empty()) {
        if (mi != mempool_by_score.end()) {
            const CTxMemPool::txiter it{mempool.mapTx.project<0>(mi)};
            // An entry with a record is skipped because the pool score is stale; it competes
            // through the record instead.
            if (by_entry.count(it) != 0 || inBlock.contains(it) || failed.contains(it)) {
                ++mi;
                continue;
            }
        }

        CTxMemPool::txiter iter;
        bool using_modified{false};
        if (mi == mempool_by_score.end()) {
            iter = by_score.begin()->entry;
            using_modified = true;
        } else {
            iter = mempool.mapTx.project<0>(mi);
            if (!modified.empty() && before(*by_score.begin(), ModifiedPackageEntry{iter})) {
                iter = by_score.begin()->entry;
                using_modified = true;
            } else {
                // Moved on before the tests, so a refused pool entry is not offered again by this
                // index.
                ++mi;
            }
        }
        assert(!inBlock.count(iter));

        uint64_t packageSize{uint64_t(iter->GetSizeWithAncestors())};
        CAmount packageFees{iter->GetModFeesWithAncestors()};
        int64_t packageSigOpsCost{iter->GetSigOpCostWithAncestors()};
        if (using_modified) {
            const auto& record{*by_entry.find(iter)};
            // The record leaves out ancestors already in the block, which the pool's figures still
            // include.
            packageSize = record.size_with_ancestors;
            packageFees = record.fees_with_ancestors;
            packageSigOpsCost = record.sigops_with_ancestors;
        }

        // The same formula as SelectionMinFee in the mini miner. Keep them alike, or its simulated
        // block stops at a different package from the real one.
        const CAmount min_fee{std::max(FlexWeightTwelfth(int64_t(packageSize)),
                                       m_settings.block_min_fee_rate.FeeForSize(uint32_t(packageSize)))};
        if (packageFees < min_fee) return; // everything left scores lower

        const auto drop_modified = [&] {
            if (!using_modified) return;
            by_entry.erase(iter);
            // Without its record the entry would look like a fresh one to the pool walk, so it is
            // remembered as refused.
            failed.insert(iter);
        };

        if (!TestPackage(packageSize, packageSigOpsCost)) {
            drop_modified();
            ++consecutive_failures;
            // Keeps a nearly full block from walking the whole pool. With a limit of 2,400,000 it
            // gives up once more than 396,000 short of 2,000,000 is used, that is above 2,396,000,
            // after over 1000 failures in a row.
            if (consecutive_failures > 1000 && nBlockWeightLimit < nBlockWeightUsed + 4000) return;
            continue;
        }

        CTxMemPool::setEntries ancestors{mempool.AssumeCalculateMemPoolAncestors(
            "addPackageTxs", *iter, CTxMemPool::NO_LIMITS, /*search_for_parents=*/false)};
        // What remains, together with the entry itself, is the set the fee and size above
        // describe.
        DropIncludedEntries(ancestors);
        ancestors.insert(iter);

        if (!TestPackageTransactions(ancestors)) {
            drop_modified();
            // Without size tracking a refusal here means only that some transaction is not final,
            // which says nothing about how full the block is.
            if (fTrackBlockSize) {
                ++consecutive_failures;
                if (consecutive_failures > 1000 && m_settings.nBlockMaxSize - 1000 < nBlockSizeUsed) return;
            }
            continue;
        }

        std::vector<CTxMemPool::txiter> sorted;
        OrderPackageForBlock(ancestors, sorted);
        for (const CTxMemPool::txiter& entry : sorted) {
            AddToBlock(mempool, entry);
            // A leftover record would bring an included entry up again and trip the assertion
            // above.
            by_entry.erase(entry);
        }
        ++packages_selected;
        m_template->package_fee_rates.emplace_back(packageFees, int32_t(packageSize));
        // Passes just the new package, as earlier ones have already been subtracted.
        descendants_updated += RefreshDescendantPackages(mempool, ancestors, modified);
        consecutive_failures = 0;
    }
}

} // namespace node
