// Block assembly: the settings of a template, the assembler that fills a block from the mempool (the coin-age
// priority area first, then ancestor packages by fee rate), and the time and commitment rules a miner relies on.

#ifndef ORRINDEL_NODE_MINER_H
#define ORRINDEL_NODE_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/feefrac.h>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ArgsManager;
class CBlockIndex;
class CChainParams;
class Chainstate;
class ChainstateManager;
class ValidationSignals;
namespace Consensus {
struct Params;
} // namespace Consensus

namespace node {

struct NodeContext;

/** Weight that every template keeps free at least, for the header, the transaction count and the coinbase. */
inline constexpr uint64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};

/** The ceilings of the flexible block-weight cap at its largest value: no template may exceed them. */
uint64_t BlockWeightCeiling();
uint64_t BlockSizeCeiling();
uint64_t BlockSigopsCeiling();

/** What one block template is built from. A plain value, copied by value (it owns its script). */
struct BlockAssemblySettings {
    //! Fill the block from the mempool; false builds a coinbase-only block.
    bool include_mempool{true};
    //! Serialized bytes reserved for the header, the transaction count and the coinbase.
    uint64_t block_reserved_size{1000};
    //! Weight reserved likewise.
    uint64_t block_reserved_weight{8000};
    //! Sigop cost reserved for the coinbase.
    uint64_t coinbase_output_max_additional_sigops{400};
    //! Script of the coinbase's payout output; by default a key-hash program of twenty zero bytes.
    CScript coinbase_script{BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0))};
    //! Highest weight the assembler fills to (further bounded by the flexible cap of the block's height).
    uint64_t nBlockMaxWeight{2'400'000};
    //! Highest serialized size; below the size ceiling it turns on size accounting.
    uint64_t nBlockMaxSize{87'841'638'446'235};
    //! Lowest fee rate of a package still taken, base units per 1000 virtual bytes.
    CFeeRate block_min_fee_rate{0};
    //! Run TestBlockValidity on the finished template.
    bool check_validity{true};
    //! Log the priority and fee rate of every added transaction and record the priorities in the template.
    bool log_priority{false};
    //! Proof-of-work kind id (0 blake2b, 1 sha256d, 2 fp8gym, 3 poseidon2); the two low bits are used.
    uint8_t work_kind{0};
};

/**
 * Overlays the block-creation options on settings: "-blockmaxweight" (which also lifts the size limit),
 * "-blockmaxsize", "-blockmintxfee" (ignored when it is no amount), "-printpriority", "-blockreservedweight".
 */
void ApplyBlockAssemblerArgs(const ArgsManager& args, BlockAssemblySettings& settings);

/**
 * The checked copy: the reserved amounts within the ceilings and the reserved weight at least
 * MINIMUM_BLOCK_RESERVED_WEIGHT; the maxima raised to the reserved amounts and then checked against the ceilings.
 * A failed check throws NonFatalCheckError naming the failed expression.
 */
BlockAssemblySettings Clamped(BlockAssemblySettings settings);

/** A finished template: the block (transaction 0 the coinbase) and per-transaction figures. */
struct CBlockTemplate {
    CBlock block;
    //! Base fee per block transaction; entry 0 is minus the total of the others.
    std::vector<CAmount> tx_fees;
    //! Sigop cost per block transaction; entry 0 is 4 times the coinbase's legacy sigop count.
    std::vector<int64_t> tx_sigops;
    //! Only with log_priority: coin-age priority per transaction (with its delta), -1.0 for the coinbase.
    std::vector<double> tx_priorities;
    //! The witness commitment output script added to the coinbase.
    std::vector<unsigned char> coinbase_commitment;
    //! Per package the ancestor-package selection took, in order: its modified fees and virtual size.
    std::vector<FeeFrac> package_fee_rates;
};

/** The package of one mempool entry with its ancestors not yet in the block; values are only ever reduced. */
struct ModifiedPackageEntry {
    explicit ModifiedPackageEntry(CTxMemPool::txiter it)
        : entry{it}, size_with_ancestors{uint64_t(it->GetSizeWithAncestors())},
          fees_with_ancestors{it->GetModFeesWithAncestors()}, sigops_with_ancestors{it->GetSigOpCostWithAncestors()}
    {
    }

    CTxMemPool::txiter entry;
    uint64_t size_with_ancestors; //!< virtual bytes
    CAmount fees_with_ancestors;  //!< modified fees
    int64_t sigops_with_ancestors;
};

/**
 * The mining order of packages, best first: a package's score is the lower of its own fee rate (modified fee over
 * virtual size) and its package fee rate; equal scores go by txid, smallest stored bytes first.
 */
struct AncestorScoreBefore {
    bool operator()(const ModifiedPackageEntry& a, const ModifiedPackageEntry& b) const;
};

/** Orders modified packages by the identity of their entry. */
struct ModifiedEntryIdentity {
    bool operator()(const CTxMemPool::txiter& a, const CTxMemPool::txiter& b) const { return &*a < &*b; }
};

struct modified_by_entry {};
struct modified_by_score {};

/** The modified packages of one selection run: unique by entry, and in AncestorScoreBefore order. */
using ModifiedPackageSet = boost::multi_index_container<
    ModifiedPackageEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<modified_by_entry>,
            boost::multi_index::member<ModifiedPackageEntry, CTxMemPool::txiter, &ModifiedPackageEntry::entry>,
            ModifiedEntryIdentity>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<modified_by_score>,
                                               boost::multi_index::identity<ModifiedPackageEntry>,
                                               AncestorScoreBefore>>>;

/**
 * The order in which the entries of a selected package are appended to a block: fewer in-mempool
 * ancestors first (unsigned counts, the entry itself included), then by txid in its stored byte
 * order. Applies to mempool iterators, or anything whose pointee offers GetCountWithAncestors()
 * and GetTx().GetHash(); distinct entries never tie.
 */
struct AncestorCountOrder {
    template <typename Iter>
    bool operator()(const Iter& a, const Iter& b) const
    {
        const auto count_a = a->GetCountWithAncestors(), count_b = b->GetCountWithAncestors();
        if (count_a != count_b) return count_a < count_b;
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

/**
 * Builds block templates on the tip of a chainstate: construct one per template, call CreateNewBlock, discard.
 * The chainstate, the mempool and the node context must outlive the assembler. One thread; CreateNewBlock takes
 * cs_main and then the mempool's lock itself.
 */
class BlockAssembler
{
public:
    /** The mempool is used only when settings.include_mempool is set; settings are kept Clamped (which may
     *  throw NonFatalCheckError). */
    BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const BlockAssemblySettings& settings,
                   const NodeContext& node);

    /**
     * A fresh template on the chainstate's tip. With check_validity a template that fails TestBlockValidity
     * throws std::runtime_error "CreateNewBlock: TestBlockValidity failed: <state>". The merkle root is left
     * for the miner.
     */
    std::shared_ptr<CBlockTemplate> CreateNewBlock();

    //! The figures of the last template any assembler built (written under cs_main); unset before the first.
    static std::optional<int64_t> m_last_assembled_tx_count;
    static std::optional<int64_t> m_last_assembled_weight;
    static std::optional<int64_t> m_last_assembled_size;

    const BlockAssemblySettings& Settings() const { return m_settings; }
    uint64_t WeightLimit() const { return nBlockWeightLimit; }

    // What a template is built with; exposed for the tests of the selection steps. The caller holds cs_main
    // and the mempool's lock, and CreateNewBlock's counters are in the state the test sets up.

    /** Whether a package of this virtual size and sigop cost still fits: weight strictly below the limit and
     *  sigops strictly below the limit's sigop cap. */
    bool TestPackage(uint64_t packageSize, int64_t packageSigOpsCost) const;
    /** Every transaction final at the block's height and lock-time cut-off and, with size accounting, the
     *  running size kept below nBlockMaxSize. */
    bool TestPackageTransactions(const CTxMemPool::setEntries& package) const;
    /** Appends one tested entry and counts it. */
    void AddToBlock(const CTxMemPool& mempool, CTxMemPool::txiter iter);
    /** The priority area: takes entries by coin-age priority into the front of the block. */
    void AddPriorityTransactions(const CTxMemPool& mempool, int& packages_selected);
    /** The ancestor-package selection by fee rate after the priority area. */
    void addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated);
    /** Reduces (or creates) the modified package of every descendant of added outside added; the count. */
    int RefreshDescendantPackages(const CTxMemPool& mempool, const CTxMemPool::setEntries& added,
                                  ModifiedPackageSet& modified) const;
    void DropIncludedEntries(CTxMemPool::setEntries& entries) const;
    static void OrderPackageForBlock(const CTxMemPool::setEntries& package, std::vector<CTxMemPool::txiter>& out);
    /** Resets the counters and starts a new template; CreateNewBlock's first steps. */
    void ResetBlock();
    /** Sets the height, weight limit and lock-time cut-off of a block on pindexPrev. */
    void PrepareForTip(const CBlockIndex& pindexPrev);

    /** The template under construction (null once CreateNewBlock has handed it over). */
    CBlockTemplate* Template() const { return m_template.get(); }

    // The running state of one template (see CreateNewBlock).
    bool fTrackBlockSize{false};  //!< serialized-size accounting on
    uint64_t nBlockWeightUsed{0}; //!< weight units, reserved weight included
    uint64_t nBlockSizeUsed{0};   //!< bytes, reserved size included; grows only with fTrackBlockSize
    uint64_t nBlockTxCount{0};    //!< transactions added, coinbase excluded
    uint64_t nBlockSigOpsCost{0};
    CAmount nBlockFees{0}; //!< sum of the base fees of the added transactions
    CTxMemPool::setEntries inBlock;
    int32_t nBlockHeight{0};
    int64_t nLockTimeCutoff{0}; //!< the tip's median time past
    int32_t nNearFullTries{0};  //!< failed fits of the priority area while the block is nearly full
    bool fBlockFull{false};     //!< set by the priority area when it counts the block full
    uint64_t nBlockWeightLimit{0};

private:
    bool TestPriorityCandidate(CTxMemPool::txiter iter);
    bool HasUnplacedParent(const CTxMemPool& mempool, CTxMemPool::txiter iter) const;

    std::shared_ptr<CBlockTemplate> m_template;
    const CChainParams& m_chainparams;
    CTxMemPool* const m_mempool;
    Chainstate& m_chainstate;
    ValidationSignals* const m_signals;
    const BlockAssemblySettings m_settings;
};

/** The earliest time a block on pindexPrev may carry: its median time past + 1, and on the first block of a
 *  retarget interval no earlier than the parent's time - 600. */
int64_t GetMinimumBlockTime(const CBlockIndex* pindexPrev, int64_t interval);

/**
 * Raises the header's time to max(minimum time, now) when that is later; on networks with minimum-difficulty
 * blocks the bits follow the new time. Returns the new time minus the old.
 */
int64_t UpdateBlockTime(CBlockHeader* header, const Consensus::Params& consensus, const CBlockIndex* pindexPrev);

/** After the transaction list changed: rebuilds the coinbase's witness commitment, the transaction count and the
 *  merkle root. The block holds its coinbase with a commitment; takes cs_main for the parent lookup. */
void RefreshBlockCommitments(CBlock& block, ChainstateManager& chainman);

} // namespace node

/** Block assembly logs each transaction's priority and fee rate ("-printpriority"). */
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};

#endif // ORRINDEL_NODE_MINER_H
