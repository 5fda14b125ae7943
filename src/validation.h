// Chain validation: the header and block checks, and the input script checks that block connection and mempool
// acceptance run.

#ifndef ORRINDEL_VALIDATION_H
#define ORRINDEL_VALIDATION_H

#include <arith_uint256.h>
#include <chain.h>
#include <checkqueue.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/block_commitments.h>
#include <consensus/mldsa_key_id_batch.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <kernel/chain.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_entry.h>
#include <node/blockstorage.h>
#include <node/start_import.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script_error.h>
#include <script/validation_cache.h>
#include <txdb.h>
#include <txmempool.h>
#include <undo.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/time.h>
#include <versionbits.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

class AutoFile;
class CChainParams;
class CTxMemPool;
class DisconnectedBlockTransactions;
class SignatureCache;
class TxValidationState;
class ValidationSignals;
struct PrecomputedTransactionData;
struct bilingual_str;
namespace kernel {
class Notifications;
} // namespace kernel
namespace node {
class SnapshotMetadata;
} // namespace node
namespace util {
class SignalInterrupt;
} // namespace util

/** The flags that policy adds on top of every consensus rule set; a failure that disappears without them is a
 *  policy failure, one that stays is a consensus failure. */
inline constexpr uint32_t STANDARD_NOT_MANDATORY_VERIFY_FLAGS{0x3DF1CA};

/** Why one input's scripts failed: the interpreter's code and the text that names the input. */
using ScriptFailure = std::pair<ScriptError_t, std::string>;

/**
 * A transaction's signature-hash digests left to the first of its queued checks that runs, so that the check queue's
 * workers compute them instead of the thread that queues the checks. The once-flag makes exactly one check compute
 * them; the transaction's other checks wait for it and then read them. Neither copyable nor movable: the checks point
 * at it, and it must outlive them.
 */
struct DeferredTxDigests {
    std::once_flag once;
    DigestScope scope{DigestScope::Needed}; // the digests to compute, as PrecomputedTransactionData::Prepare's
};

/**
 * One input's script check, self-contained so that it can run on any thread (the check queue's workers). Reads the
 * transaction, the precomputed data and the signature cache, none of which it owns: they must outlive the check.
 * With `deferred_digests`, the precomputed data holds the spent outputs only, and the first check of the transaction
 * to run computes its digests under that once-flag.
 */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& spent_output, const CTransaction& tx, unsigned int input_index, uint32_t flags,
                 bool cache_store, PrecomputedTransactionData* txdata, SignatureCache* signature_cache,
                 DeferredTxDigests* deferred_digests = nullptr)
        : m_spent_output{spent_output}, m_tx{&tx}, m_input_index{input_index}, m_flags{flags},
          m_cache_store{cache_store}, m_txdata{txdata}, m_signature_cache{signature_cache},
          m_deferred_digests{deferred_digests}
    {
    }

    /** Runs the interpreter on the input: nothing on success, otherwise the error and
     *  "input <i> of <txid> (wtxid <wtxid>), spending <txid>:<n>". */
    std::optional<ScriptFailure> operator()() const;

    /** The key identifiers of the ML-DSA spends among `checks`, hashed four at a time for the thread that runs them
     *  (each check would otherwise hash its key alone); null when none has a key to hash. */
    static std::unique_ptr<MlDsaKeyIdBatch> PrepareBatch(std::span<const CScriptCheck> checks);

private:
    CTxOut m_spent_output;
    const CTransaction* m_tx;
    unsigned int m_input_index;
    uint32_t m_flags;
    bool m_cache_store;
    PrecomputedTransactionData* m_txdata;
    SignatureCache* m_signature_cache;
    DeferredTxDigests* m_deferred_digests; // null: the digests are computed already
};

/**
 * Checks every input script of `tx` under `flags` against the coins it spends (all present in `view`), using and,
 * as asked, filling the caches of `validation_cache`. With `checks_out` the checks are appended there for parallel
 * execution instead of being run, and the script-execution cache is not filled. The caller holds cs_main.
 *
 * An inline failure is classified by running the failing input again without the policy-only flags: a script that
 * then passes failed on policy (TX_NOT_STANDARD, "mempool-script-verify-flag-failed (<error>)"); one that still fails
 * breaks consensus (TX_CONSENSUS, "mandatory-script-verify-flag-failed (<error>)"), so a peer relaying a forged
 * signature is treated as sending an invalid transaction.
 *
 * With `checks_out` and `deferred_digests`, a `txdata` still without spent outputs receives them here and its digests
 * are left to the first of the handed-back checks that runs (see DeferredTxDigests), which must stay alive as long
 * as the checks.
 *
 * `exec_lookup`, when given, is what the caller already knows of this transaction's script-execution cache entry:
 * its key, which must be validation_cache.ScriptExecutionKey(wtxid, flags), and whether a lookup made under the same
 * lock found the cache without it (then it is not looked up again: running scripts the cache might have let pass
 * gives the same verdict, and a lookup that misses changes nothing). Otherwise the key is computed and looked up here.
 */
struct ScriptExecLookup {
    uint256 key;
    bool known_absent{false};
};
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks_out = nullptr,
                       DeferredTxDigests* deferred_digests = nullptr, const ScriptExecLookup* exec_lookup = nullptr);



class CBlock;
class CBlockHeader;
class DeploymentStateCache;
class IdentitiesSoFar;

namespace Consensus {
struct Params;
} // namespace Consensus

/**
 * Serialized size with witness plus 3 times the size without, counted without building bytes. A sum beyond the
 * signed 64-bit range throws the size-overflow failure ("math exceeds bounds, ..."). With tx_sizes, also gives each
 * transaction's sizes there in block order (for their own weights).
 */
uint64_t GetBlockWeight(const CBlock& block, std::vector<TxSizes>* tx_sizes = nullptr);

// Context-free checks: a header or block judged on its own bytes. Each returns false with the first failure in
// state. A failure that lies in header fields the block's identity does not commit to (IdentityCoversWholeHeader)
// is reported as BLOCK_MUTATED: a relay may have altered them, and the identity must stay open for the real block.

/** The version-2 header form, the high flag bits and, when check_pow, the proof of work of the header's kind. The
 *  genesis block is accepted by its hash whatever its work. */
bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow = true);

// The checks of a block's transactions against its header's commitments (CheckBlockMerkleRoot,
// CheckWitnessMalleation, CheckBlockCommitments, IsBlockMutated) are in consensus/block_commitments.h: the block
// store makes them on every read.

/**
 * Every context-free rule: the header, the signet solution, the merkle root, sizes within the largest cap the
 * committed height allows, the coinbase, each transaction and the legacy signature operations. A block that passes
 * with both check_pow and check_merkle_root is remembered as checked on the object.
 */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                bool check_pow = true, bool check_merkle_root = true);

/**
 * What the contextual checks read of the chainstate manager and its block manager. Every referenced object must
 * outlive the checks, which run under cs_main.
 */
struct ChainCheckContext {
    const Consensus::Params& consensus;
    /** Height to block identity. */
    const std::map<int32_t, uint256>& checkpoints;
    /** The manager's deployment cache; its own mutex guards it. */
    DeploymentStateCache& deployments;
    bool use_checkpoints{true};
    /** The entry of the highest checkpoint already in the block index, or null; asked only with use_checkpoints
     *  and may be left empty when no checkpoint is known. */
    std::function<const CBlockIndex*()> last_checkpoint;
};

/**
 * The header against its parent pindexPrev (which must exist): the required bits, checkpoints, the time rules,
 * outdated versions, the software expiry, then ContextualCheckBlockHeaderVolatile.
 */
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const ChainCheckContext& ctx,
                                const CBlockIndex* pindexPrev);

/**
 * What a caller checking many headers at once already knows, which ContextualCheckBlockHeader would otherwise work
 * out again for each: the next work scale after the parent (NextWorkScale(pindexPrev)), and the clock reading the
 * future-time rule compares against (a message arrives at one instant). Either may be absent.
 */
struct HeaderCheckShortcuts {
    const uint256* next_scale{nullptr};
    std::optional<NodeClock::time_point> now;
    std::optional<int64_t> median_past_time; // pindexPrev->GetMedianPastTime()
    /** The header's bits were found to be those required after pindexPrev: HeadersFollowWorkRule held on the chain
     *  through pindexPrev, so the bits rule is not worked out again. */
    bool bits_follow_work_rule{false};
};

/** ContextualCheckBlockHeader taking what `known` holds instead of computing it; the same verdict and reason. */
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const ChainCheckContext& ctx,
                                const CBlockIndex* pindexPrev, const HeaderCheckShortcuts& known);

/**
 * The height-dependent version-2 header rules, repeated when the block is connected: the committed height, the
 * reserved version bits and mandatory deployment signalling. pindexPrev is null for the genesis block, which is
 * accepted by its hash.
 */
bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state,
                                        const ChainCheckContext& ctx, const CBlockIndex* pindexPrev);

/**
 * The block against its parent (null for the genesis block): the committed height of a header whose identity
 * leaves it out, transaction finality, the coinbase height, the witness commitment, and the size, signature
 * operation and weight limits of the flexible cap that follows from the parent's cap state. When the parent's state
 * is not final yet (not connected, or failed) the three limits are left to block connection.
 */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainCheckContext& ctx,
                          const CBlockIndex* pindexPrev);

/** 50 coins, halved every nHalvingInterval blocks; 0 from 64 halvings on. */
CAmount BlockSubsidyForHeight(int32_t height, const Consensus::Params& params);

/** At or above the segwit height, gives a coinbase that has a witness commitment but no witness the zero reserved
 *  value. */
void AddCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params);

/**
 * Appends a witness commitment output to a coinbase that has none and returns its 38 script bytes (empty when one
 * was there already), then AddCoinbaseWitnessNonce. The block must hold its coinbase.
 */
std::vector<unsigned char> BuildCoinbaseCommitment(CBlock& block, const CBlockIndex* pindexPrev,
                                                   const Consensus::Params& params);

/**
 * The script verification flags every input of the block at block_index is checked under. The entry must carry its
 * hash. deployments answers the "taproot" state at its parent.
 */
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params,
                             DeploymentStateCache& deployments);

/**
 * The flexible weight-cap state of a block of this weight at height on top of prev (null for the first block):
 * the cap that applies to it and the window counters it leaves for its successors; window is the subsidy halving
 * interval.
 */
FlexWeightState BlockWeightCapState(const CBlockIndex* prev, int32_t height, uint64_t weight, int32_t window);

/** The two historical blocks whose coinbase repeats an earlier transaction id that was not spent (heights 91842 and
 *  91880); block_index must carry its hash when its height matches. */
bool IsDuplicateTxidException(const CBlockIndex& block_index);

/** The two historical blocks whose coinbase outputs were overwritten by a later duplicate (heights 91722 and
 *  91812) and so can never be spent. */
bool IsUnspendableDuplicateCoinbase(const CBlockIndex& block_index);


// =====================================================================================================================
// Mempool acceptance and the mempool update after a reorganisation
// =====================================================================================================================

class Chainstate;

/** Reject reasons and limit switches nobody asks to pass over; the set of a transaction tried alone in a package. */
extern const IgnoreRejects g_empty_ignore_rejects;
/** Switches in an ignore set: entry sequence 0; no size limiting after acceptance; no minimum relay fee; no rolling
 *  mempool minimum fee (the last three are reject reasons as well). */
extern const std::string IGNORE_REJECTS_ZERO_SEQUENCE;
extern const std::string IGNORE_REJECTS_MEMPOOL_FULL;
extern const std::string IGNORE_REJECTS_MIN_RELAY_FEE;
extern const std::string IGNORE_REJECTS_MEMPOOL_MIN_FEE;
/** The reject reason of a replacement whose fee or fee rate does not pay for what it replaces (followed by
 *  " (including sibling eviction)" where it would evict a sibling), and its switch in an ignore set. */
extern const std::string IGNORE_REJECTS_REPLACEMENT_FEE;

/** A tip older than this (seconds) does not feed the fee estimator. */
inline constexpr int64_t MAX_FEE_ESTIMATION_TIP_AGE{3 * 60 * 60};
/** The extra descendant size a small child may bring in through the carve-out. */
inline constexpr int64_t EXTRA_DESCENDANT_TX_SIZE_LIMIT{10'000};

/**
 * One transaction's outcome of mempool acceptance. A value record built by the Make functions; the optional members
 * are present only in the forms that set them.
 */
struct MempoolAcceptResult {
    enum class ResultType : int32_t {
        ACCEPTED = 0,      //!< fully checked and accepted (or, in a test-only run, acceptable)
        REJECTED = 1,      //!< failed; m_state says why
        MEMPOOL_ENTRY = 2, //!< the same wtxid is already in the pool
        OTHER_WITNESS = 3, //!< the same txid with another witness is in the pool; not checked
    };
    ResultType m_result_type;
    TxValidationState m_state;
    /** Pool transactions the acceptance removed, in removal order. */
    std::list<CTransactionRef> m_replaced_transactions;
    std::optional<int64_t> m_vsize;
    std::optional<CAmount> m_base_fees;
    /** The fee rate the fee checks used (with fee deltas; for a package, the package rate). */
    std::optional<CFeeRate> m_effective_feerate;
    /** The transactions whose fees and sizes make up m_effective_feerate. */
    std::optional<std::vector<Wtxid>> m_wtxids_fee_calculations;
    /** The wtxid of the pool transaction with the same txid and another witness. */
    std::optional<Wtxid> m_other_wtxid;

    static MempoolAcceptResult MakeRejected(const TxValidationState& state);
    /** Rejected on fee grounds, with what a retry in a package needs. */
    static MempoolAcceptResult MakeFeeRejected(const TxValidationState& state, const CFeeRate& effective_feerate,
                                               const std::vector<Wtxid>& wtxids_fee_calculations);
    /** Takes over replaced_txns, which is left empty. */
    static MempoolAcceptResult MakeAccepted(std::list<CTransactionRef>& replaced_txns, int64_t vsize, CAmount fees,
                                            const CFeeRate& effective_feerate,
                                            const std::vector<Wtxid>& wtxids_fee_calculations);
    static MempoolAcceptResult MakeInMempool(int64_t vsize, CAmount fees);
    static MempoolAcceptResult MakeOtherWitness(const Wtxid& other_wtxid);

private:
    explicit MempoolAcceptResult(ResultType type) : m_result_type{type} {}
};

/** A package's outcome: the verdict on the whole and one result per transaction that was evaluated. */
struct PackageAcceptResult {
    PackageValidationState m_package_state;
    std::map<Wtxid, MempoolAcceptResult> m_tx_results;

    PackageAcceptResult(PackageValidationState state, std::map<Wtxid, MempoolAcceptResult>&& results)
        : m_package_state{std::move(state)}, m_tx_results{std::move(results)}
    {
    }
    /** One transaction's result with a valid package state. */
    PackageAcceptResult(const Wtxid& wtxid, const MempoolAcceptResult& result) : m_tx_results{{wtxid, result}} {}
};

/**
 * Offers one transaction to the chainstate's mempool (which must exist) at accept_time (seconds). A rejected
 * transaction leaves the coins cache as it found it; the chainstate flushes when its periodic rule says so.
 * Requires cs_main.
 */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       const IgnoreRejects& ignore_rejects, bool test_accept);

/**
 * Offers a package: in test mode validated as one group with the pool unchanged; otherwise as a child with its
 * parents, each transaction tried alone first and those that a child can help tried again together. The package is
 * not empty and holds no null entry. Requires cs_main.
 */
PackageAcceptResult SubmitPackageToMempool(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                           bool test_accept, const std::optional<CFeeRate>& client_maxfeerate,
                                           const IgnoreRejects& ignore_rejects = g_empty_ignore_rejects);

/** Expires old entries and trims the pool to its size limit; coins only the evicted spent leave coins_cache. */
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache);

/** The sigop cost of the transaction's spends only (no output scripts): what the strict bytes-per-sigop rule
 *  weighs against the size. Every spent coin must be in view. */
unsigned int InputsSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags);

// =====================================================================================================================
// Chainstates and the chainstate manager
// =====================================================================================================================

class Chainstate;
class ChainstateManager;

/** The reject reason of a block not stored for lack of disk space: an error, no verdict on the block. */
inline constexpr const char* BLOCK_DISK_SPACE_LOW{"disk-space-low"};
/** Disk space a coins write needs per cached coin. */
inline constexpr uint64_t COINS_WRITE_BYTES_PER_COIN{192};
/** How often the block index is written while blocks are being stored (ChainstateManager::WriteStoredBlocksIndex). */
inline constexpr std::chrono::seconds BLOCK_INDEX_WRITE_INTERVAL{5};

/** Blocks more than this far above the active tip are not stored unless they were requested. */
inline constexpr int MIN_BLOCKS_TO_KEEP_AHEAD{288};
/** The most recent blocks of a chain are never pruned, so that a reorganisation of that depth stays possible. */
inline constexpr int MIN_BLOCKS_TO_KEEP{288};
/** Transactions of disconnected blocks kept for re-adding to the mempool, in bytes of dynamic memory. */
inline constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};
/** Header pre-synchronisation reports are at least this far apart. */
inline constexpr std::chrono::milliseconds HEADERS_PRESYNC_REPORT_INTERVAL{250};
/** Activation and invalidation drain the validation signals' queue when more callbacks than this wait in it. */
inline constexpr size_t MAX_QUEUED_VALIDATION_CALLBACKS{10};
/** Forks from the known historical chain are refused up to the last checkpoint ("-checkpoints"). */
inline constexpr bool DEFAULT_CHECKPOINTS_ENABLED{true};
/** What each level of the start-up block verification ("-checklevel") adds, in level order. */
inline const std::vector<std::string> CHECKLEVEL_DOC{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

/** What disconnecting a block did to a coins view. */
enum class DisconnectResult : int32_t {
    OK = 0,      // every coin was as expected
    UNCLEAN = 1, // the block's effects were undone, but some coins were not as expected
    FAILED = 2,  // something went wrong; the view must be discarded
};

/** When FlushStateToDisk writes. */
enum class FlushStateMode : int32_t {
    NONE = 0,      // only when pruning needs it
    IF_NEEDED = 1, // after each connected or disconnected block: when the cache is critical or memory is short
    PERIODIC = 2,  // after each activation pass: also when the cache is large or the write is due
    ALWAYS = 3,    // forced
};

/** How the coins cache's memory use compares with its budget. */
enum class CoinsCacheSizeState : int32_t {
    OK = 0,
    LARGE = 1,    // within 10% (or 10 MiB) of the budget
    CRITICAL = 2, // over the budget
};

/** The outcome of a block database verification. */
enum class VerifyDBResult : int32_t {
    SUCCESS = 0,
    CORRUPTED_BLOCK_DB = 1,
    INTERRUPTED = 2,
    SKIPPED_L3_CHECKS = 3,   // not enough cache memory for the disconnection checks; everything else passed
    SKIPPED_MISSING_DATA = 4, // the walk stopped at a block without data (pruned, or below a snapshot)
};

/** The outcome of comparing a background chainstate with the snapshot it validates. */
enum class SnapshotCompletionResult : int32_t {
    SUCCESS = 0,
    SKIPPED = 1,
    MISSING_ASSUMEUTXO_DATA = 2,
    STATS_FAILED = 3,
    HASH_MISMATCH = 4,
    BASE_BLOCK_MISMATCH = 5,
};

/** One block connected during an activation pass. */
struct ConnectedBlockEntry {
    CBlockIndex* pindex{nullptr};
    std::shared_ptr<const CBlock> pblock;
};

/**
 * The blocks connected during one activation pass, in connection order, kept for the notifications that follow
 * the pass. The list always ends with one empty entry that the next connection fills.
 */
class ConnectTrace
{
public:
    ConnectTrace() : blocksConnected(1) {}

    /** Fills the trailing empty entry and appends a fresh one. */
    void BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock);
    /** Drops the trailing empty entry and hands out the connected blocks in order. */
    std::vector<ConnectedBlockEntry>& GetBlocksConnected();

private:
    std::vector<ConnectedBlockEntry> blocksConnected;
};

/**
 * The coins views of one chainstate: the database, an error catcher over it and the in-memory cache over that.
 * Reads go cache, catcher, database. Guarded by cs_main.
 */
class CoinsViewStack
{
public:
    /** Opens the database (its errors propagate) and puts the error catcher over it; no cache yet. */
    CoinsViewStack(DBParams db_params, CoinsDBOptions options);

    /** Replaces the cache with a new, empty one over the catcher; a previous cache is dropped unwritten. */
    void CreateCache();

    CCoinsViewDB m_db_view;
    CCoinsViewErrorCatcher m_catcher_view;
    std::unique_ptr<CCoinsViewCache> m_cacheview;
};

/**
 * One view of the chain: its coins database and cache, its active chain and its tip candidates. Everything except
 * m_activation_mutex is guarded by cs_main.
 */
class Chainstate
{
public:
    // --- Chainstate manager and chainstates ---------------------------------------------------------------------

    Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
               std::optional<uint256> from_snapshot_blockhash = std::nullopt);
    ~Chainstate();
    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;

    /** Replaces the coins views with new ones on the database "<datadir>/<name>" ("_snapshot" appended for a
     *  chainstate built from a snapshot); the database's errors propagate. */
    void OpenCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe, fs::path leveldb_name = "chainstate");
    /** Creates the in-memory coins cache with this budget. Requires cs_main and the coins views. */
    void CreateCoinsCache(size_t cache_size_bytes);
    /** Whether the coins views exist, so that a flush can write. */
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }
    /** Destroys the coins views (cache, error catcher, database) at the end of the node's life; unflushed coins
     *  are lost. Requires cs_main. */
    void ResetCoinsViews() { m_coins_views.reset(); }

    CCoinsViewCache& CoinsTip();
    CCoinsViewDB& CoinsDB();
    /** The error catcher over the database, where read-error callbacks are registered. */
    CCoinsViewErrorCatcher& CoinsErrorCatcher();

    CTxMemPool* GetMempool() { return m_mempool; }
    node::BlockManager& BlockManager() { return m_blockman; }
    ChainstateManager& Manager() { return m_chainman; }

    /** "Chainstate [snapshot|ibd] @ height <h> (<tip hash or null>)". */
    std::string Describe() const;

    // --- Header and block intake -----------------------------------------------------------------------------------

    /**
     * Stores the network's genesis block and its index entry unless the entry exists. With `store_missing_data`,
     * an entry without data gets the block too: a reindex took only the header of a copy that did not check out
     * (elsewhere an entry without data is a pruned block, which is left so).
     */
    bool LoadGenesisBlock(bool store_missing_data = false);

    // --- Block connection and disconnection ------------------------------------------------------------------------

    /** Validates the block against the coins of its parent in `view` and applies it; with just_check nothing is
     *  written and the view's best block stays. Requires cs_main. */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                      bool fJustCheck = false);
    /** Undoes the block (the view's best block) in `view` from its undo data, read from the undo file; FAILED when
     *  it does not read back. Requires cs_main. */
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view);
    /** The same from `block_undo`, the block's undo data as read back (BlockManager::ReadBlockUndo), whose coins it
     *  moves into the view. Requires cs_main. */
    DisconnectResult DisconnectBlock(const CBlock& block, CBlockUndo&& block_undo, const CBlockIndex* pindex,
                                     CCoinsViewCache& view);

    // --- Activation, flushing and tip updates ----------------------------------------------------------------------

    /** The role of this chainstate: normal when it is the only one, else assumedvalid (current) or background. */
    ChainstateRole Role() const;

    /** Adds the entry to the tip candidates when it does not sort before the tip (see the implementation). */
    void TryAddBlockIndexCandidate(CBlockIndex* pindex);
    /** Removes candidates that sort before the tip. */
    void PruneTipCandidates();
    /** Adds every usable candidate that does not sort before the tip (TryAddBlockIndexCandidate): what the set holds
     *  once the tip went down and the step that lowered it did not finish with a better tip. Requires cs_main. */
    void RestoreTipCandidates();
    /** The best usable candidate, or null; drops unusable branches from the candidates on the way. */
    CBlockIndex* FindBestCandidate();

    /** One batch of a reorganisation towards pindexMostWork under cs_main and the mempool lock; false only on a
     *  system error. Sets fInvalidFound when a block of the branch turned out invalid. */
    bool ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork,
                               const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound,
                               ConnectTrace& connectTrace);
    /** Moves the active chain to the best candidate, in passes; called without cs_main and m_activation_mutex. */
    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock = nullptr);

    /** Writes block files, block index and coins as `mode` asks; prunes as needed. Takes cs_main. */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight = 0);
    /** FlushStateToDisk in the always mode; failures are logged. False when it failed. */
    bool ForceFlushStateToDisk();
    /** Asks for a pruning pass, then flushes in the none mode. */
    void PruneAndFlush();

    /** The coins cache's memory use against the budget plus the mempool's unused allowance. */
    CoinsCacheSizeState GetCoinsCacheSizeState();
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes);
    /** Applies new cache budgets; flushes (emptying the cache when the tip budget shrank). */
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size);

    /** Connects the block at pindexNew (whose parent is the tip) and makes it the tip. Requires cs_main and the
     *  mempool lock. */
    bool ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> pblock,
                    ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool);
    /** Disconnects the tip block; its transactions go to disconnectpool when given. Requires cs_main and the
     *  mempool lock. On failure the tip stays, the failure was reported as fatal (the node stops) and `state` is in
     *  the error mode: a block or undo data that does not read back gives the text that names it and -reindex,
     *  after the chain state and the block index were written at the tip, so that the next start's check meets the
     *  same damage; any other failure "Failed to disconnect block.". */
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool);
    /** Tip bookkeeping after m_chain moved: warnings and the tip line. */
    void UpdateTip(const CBlockIndex* pindexNew);
    /** Raises or clears the large-invalid-fork warning. */
    void CheckForkWarningConditions();
    /** Publishes the flexible weight cap that applies to the block after the tip. */
    void PublishNextFlexCap();

    // --- Block index loading, invalidation, verification, replay and import -------------------------------------

    /** Sets m_chain from the coins database's best block; false when it is not in the index. */
    bool LoadChainTip();
    /** Removes failure marks from the entry, its descendants and ancestors. */
    void ClearBlockFailure(CBlockIndex* pindex);
    /** Whether a block of the active chain at or above the segwit height lacks BLOCK_WITNESS_CHECKED. */
    bool WitnessDataMissing();
    /** Empties the tip candidates. */
    void ClearTipCandidates();

    /** Records a newly found invalid block (best invalid block, logs, fork warning). */
    void InvalidChainFound(CBlockIndex* pindexNew);
    /** Marks the block failed after a consensus failure at connection (not for BLOCK_MUTATED). */
    void RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state);
    /** Marks the block and its descendants invalid and rewinds the active chain below it. */
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex);
    /** Makes the block win ties against blocks of equal work. */
    bool PreferBlock(BlockValidationState& state, CBlockIndex* pindex);
    /** Removes blocks inherited from a client that did not enforce the version-2 header rule. */
    bool CorrectRdtsInvalidBlocks(bilingual_str& error);

    /** Re-applies the block at block_index to view after an interrupted coins write; the read of the block, whose
     *  failure is the only one. */
    node::ReadBackResult RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs);
    /** Brings the coins database back to a consistent state after an interrupted write. When it fails because a
     *  block it must read does not read back, reads back damaged or cannot be opened (BlockManager::ReadBlockAtIndex),
     *  that block's entry goes to `unreadable` and the read's result to `unreadable_read` (when given). */
    bool ReplayBlocks(const CBlockIndex** unreadable = nullptr, node::ReadBackResult* unreadable_read = nullptr);

    // --- Mempool acceptance and the mempool update after a reorganisation ------------------------------------------

    /** Re-adds the transactions of disconnected blocks to the mempool (or drops them) and makes the mempool
     *  consistent with the new tip. Requires cs_main and the mempool lock; nothing without a mempool. */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool);
    /** Whether a transaction accepted now may feed the fee estimator: out of initial download, a tip at most
     *  MAX_FEE_ESTIMATION_TIP_AGE old and at most one block behind the best header. Requires cs_main. */
    bool TipFreshForFeeEstimation() const;

    // --- Lock points at the tip --------------------------------------------------------------------------------------

    // --- Snapshots -----------------------------------------------------------------------------------------------------

    /** The snapshot base block's entry, or null for a chainstate not built from a snapshot. */
    const CBlockIndex* SnapshotBase();
    /** Renames a snapshot chainstate's coins directory aside ("_INVALID"). */
    util::Result<void> InvalidateCoinsDBOnDisk();

    // --- Members ---------------------------------------------------------------------------------------------------

    std::mutex m_activation_mutex;

protected:
    CTxMemPool* m_mempool;
    std::unique_ptr<CoinsViewStack> m_coins_views;

public:
    bool m_disabled{false};

protected:
    const CBlockIndex* m_snapshot_base_entry{nullptr};

public:
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CHeightChain m_chain;
    const std::optional<uint256> m_from_snapshot_blockhash;
    std::set<CBlockIndex*, node::BlockIndexWorkOrder> setBlockIndexCandidates;
    size_t m_db_cache_bytes{0};
    size_t m_tip_cache_bytes{0};

private:
    NodeClock::time_point m_next_write_time{NodeClock::time_point::max()};
    /** The block whose disconnection met damage and stopped the node in this run (DisconnectTip). Another
     *  activation before the stop completes (a peer's block) meets it again: that fails the same way, unreported,
     *  since the text was said once and the state written at it. Guarded by cs_main. */
    const CBlockIndex* m_stopped_at_damage{nullptr};

    friend ChainstateManager;
};

// --- Lock points at the tip --------------------------------------------------------------------------------------
// What the mempool asks of the chain about a transaction's time locks, always for the block after the tip. Every
// function here requires cs_main.

/**
 * The height of the coin each input of tx spends, as the block after tip sees it: a coin of a pool transaction
 * (POOL_COIN_HEIGHT) counts as confirmed in that block. Nothing, after an info line, when an input has no coin.
 */
std::optional<std::vector<int>> CalculatePrevHeights(const CBlockIndex& tip, const CCoinsView& coins,
                                                     const CTransaction& tx);
/**
 * The lock points of tx's relative locks for the block after tip (not null), with the highest chain block one of
 * its locked inputs depends on (the genesis block when none does); nothing when an input has no coin.
 */
std::optional<TxLockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view,
                                                     const CTransaction& tx);
/** Whether the block after tip (not null) satisfies lock points computed earlier. */
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const TxLockPoints& lock_points);
/** Whether tx's absolute lock time lets it into the block after tip: that block's height and tip's median time
 *  past. */
bool CheckFinalTxAtTip(const CBlockIndex& tip, const CTransaction& tx);

/**
 * The test the mempool applies to every entry after a reorganisation (CTxMemPool::DropInvalidAfterReorg): true,
 * meaning remove, for an entry not final at the new tip, one whose sequence locks fail there, or one spending a
 * coinbase output that is no longer mature. Entries kept get lock points valid for the new tip. The chainstate
 * (with a tip and a mempool) outlives the filter; requires cs_main and the mempool's lock.
 */
class FinalAndMatureFilter
{
public:
    explicit FinalAndMatureFilter(Chainstate& chainstate);
    bool operator()(CTxMemPool::txiter it) const;

private:
    Chainstate& m_chainstate;
    const CHeightChain& m_chain;
};

/**
 * Owns what chain validation keeps for the whole node: the chainstates, the block manager they share, the script
 * check queue and caches, the version-bits caches, the arrival counters, the best header and the initial-download
 * latch. Members are guarded by cs_main unless stated otherwise.
 */
class ChainstateManager
{
public:
    using Options = kernel::ChainstateManagerOpts;

    // --- Chainstate manager and chainstates ---------------------------------------------------------------------

    /** Completes the options and builds the manager; the block manager's and the caches' exceptions leave it. */
    ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);
    ~ChainstateManager();
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    const CChainParams& GetParams() const { return *m_options.chain_params; }
    const Consensus::Params& GetConsensus() const;
    kernel::Notifications& GetNotifications() const { return *m_options.notifications; }
    ValidationCache& GetValidationCache() { return m_script_caches; }
    /** What the contextual header and block checks read of this manager; valid under cs_main. */
    ChainCheckContext CheckContext();

    /** Creates the chainstate built from the block files and makes it active. Requires cs_main. */
    Chainstate& CreateInitialChainstate(CTxMemPool* mempool);
    /** The active chainstate; takes cs_main. */
    Chainstate& CurrentChainstate() const;
    /** The usable chainstates, the IBD chainstate first; takes cs_main. */
    std::vector<Chainstate*> GetAll();
    /** The chainstate the optional indexes follow: the IBD chainstate while a snapshot is validated. */
    Chainstate& ChainstateForIndexes();
    /** The chainstate exists and is not disabled. */
    bool IsUsable(const Chainstate* cs) const { return cs && !cs->m_disabled; }

    /** True while the node is in initial block download; no lock. */
    bool InInitialSync() const { return !m_left_ibd.load(std::memory_order_relaxed); }
    CHeightChain& ActiveChain() const { return CurrentChainstate().m_chain; }
    int ActiveHeight() const { return ActiveChain().Height(); }
    CBlockIndex* ActiveTip() const { return ActiveChain().Tip(); }
    const arith_uint256& MinimumChainWork() const;
    const uint256& AssumedValidBlock() const;

    /** Notifies a new best header once; true when it did. Takes cs_main. */
    bool ReportHeaderTip();

    // --- Header and block intake -----------------------------------------------------------------------------------

    /** Checks and indexes one header. Requires cs_main. */
    bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                           bool min_pow_checked, bool check_pow = true);
    /** The same for a header whose identity the caller has computed already: `identity` must be
     *  GetBlockIdentity(block). `prev_hint` may name the entry the caller expects to be the parent (the header
     *  before it in a batch); it is used only when its hash is the header's hashPrevBlock, which spares the
     *  lookup. `next_scale` (when not null) is the NextWorkScale of `scale_parent`, taken only when that entry turns
     *  out to be the header's parent; it comes from a work rule that held, whose verdict on the header's bits is
     *  taken with it. `now` is the clock reading of the future-time rule (read here when absent), and `past_times`
     *  (when not null) the window that gives the parent's median past time. `prev_hint_is_new` tells that the hint
     *  was indexed by the caller's batch just now (not found in the index): a header whose parent it is cannot be in
     *  the index, so it is not looked up there. `indexed_now` (when not null) receives whether this call indexed the
     *  header (false when it was known or refused). Requires cs_main. */
    bool AcceptBlockHeader(const CBlockHeader& block, const uint256& identity, BlockValidationState& state,
                           CBlockIndex** ppindex, bool min_pow_checked, bool check_pow,
                           CBlockIndex* prev_hint = nullptr, const CBlockIndex* scale_parent = nullptr,
                           const uint256* next_scale = nullptr, std::optional<NodeClock::time_point> now = std::nullopt,
                           MedianPastTimeWindow* past_times = nullptr, bool prev_hint_is_new = false,
                           bool* indexed_now = nullptr, bool log_new = true);
    /**
     * Accepts a batch of headers in order; stops at the first failure. Takes cs_main. `identities` is empty, or
     * holds GetBlockIdentity of each header in the same order (a caller that hashed the headers already passes
     * them, so that no header is hashed again here). `next_scales` is empty, or holds for each header the
     * NextWorkScale of its parent on the chain that starts at `scales_parent` and runs through the headers before it
     * (what HeadersFollowWorkRule gives from that entry when the rule holds; the rule's verdict on each such header's
     * bits is taken with it); a header whose parent is another entry has its scale and bits worked out here. The
     * future-time rule reads the clock once for the batch.
     */
    bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                BlockValidationState& state, const CBlockIndex** ppindex = nullptr,
                                bool check_pow = true, std::span<const uint256> identities = {},
                                const CBlockIndex* scales_parent = nullptr, std::span<const uint256> next_scales = {});
    /** After a batch of headers was accepted up to `last`: notifies a new best header and, during initial download,
     *  logs the synchronisation's progress. Takes cs_main; callers do not hold it. */
    void ReportHeadersAccepted(const CBlockIndex* last);
    /**
     * The acceptance of one batch of headers, a header at a time, as ProcessNewBlockHeaders does it, kept undoable
     * until Keep: a caller may accept headers while its own checks of the batch still run elsewhere, and take back
     * all that was indexed if those fail. The caller holds cs_main from construction until Keep or TakeBack, so no
     * other thread sees an entry that may be taken back (the destructor takes back what was neither kept nor taken
     * back). Entries are marked "Saw new header" in the log only once kept.
     */
    class HeadersBuiltBeside;
    class HeadersAcceptance
    {
    public:
        /** `scales_parent` as in ProcessNewBlockHeaders; `expected` headers are room made in the index at once. */
        HeadersAcceptance(ChainstateManager& chainman, bool min_pow_checked, const CBlockIndex* scales_parent,
                          size_t expected);
        ~HeadersAcceptance();
        HeadersAcceptance(const HeadersAcceptance&) = delete;
        HeadersAcceptance& operator=(const HeadersAcceptance&) = delete;

        /** AcceptBlockHeader of the batch's next header (`identity` is its GetBlockIdentity, `next_scale` as an
         *  element of ProcessNewBlockHeaders's `next_scales`, or null). False when refused, with `state` telling
         *  why: the batch takes no header after that. */
        bool Accept(const CBlockHeader& header, const uint256& identity, const uint256* next_scale,
                    BlockValidationState& state);
        /**
         * Accepts the whole batch at once from the entries that `built` had the pass that identified it build
         * (`identities` its result), once that pass is over: when every header was found new, of a kind whose
         * identity settles its proof of work, and passing every check that Accept makes, true, every header accepted
         * as Accept would have one after the other. Otherwise false, the entries its builders indexed taken out
         * again, so that the index is as before: the batch is for Accept or ProcessNewBlockHeaders to judge, which
         * give the verdict and its reason. Before any Accept, and before anything else reads the index.
         */
        bool AcceptAllBuilt(HeadersBuiltBeside& built, std::span<const uint256> identities);
        /** Headers accepted so far (found in the index or indexed now). */
        size_t Accepted() const { return m_accepted; }
        /** The entry of the last header accepted; null before the first. */
        const CBlockIndex* Last() const { return m_previous; }
        /** Whether the last header accepted was indexed by this batch (not found in the index). */
        bool LastIndexedNow() const { return m_previous_is_new; }
        /** Keeps every entry indexed so far and logs them. */
        void Keep();
        /** Removes every entry this batch indexed and gives the best header back its value from before. */
        void TakeBack();

    private:
        ChainstateManager& m_chainman;
        const bool m_min_pow_checked;
        const CBlockIndex* const m_scales_parent;
        // The headers of one batch arrived together: each is judged against the same instant.
        const NodeClock::time_point m_now;
        // Each header's parent is the entry before it, mostly: the window steps along instead of walking back.
        MedianPastTimeWindow m_past_times;
        CBlockIndex* m_previous{nullptr};
        bool m_previous_is_new{false}; // `m_previous` was indexed by this batch, not found in the index
        size_t m_accepted{0};
        bool m_refused{false};
        bool m_settled{false};                 // kept or taken back
        std::vector<CBlockIndex*> m_indexed;   // in the order indexed
        CBlockIndex* const m_best_header_before;
    };
    /**
     * The index entries of a batch of new headers, checked and built by the threads of the pass that identifies
     * them (each header by whichever thread calls Build for it: IdentifyHeadersBatch's `after`) instead of one after
     * the other by the thread that accepts them (HeadersAcceptance::AcceptAllBuilt). Each builder runs the checks of AcceptBlockHeader on its own header, with
     * the parent described by the header before it (its entry may still be being built), writes its entry and puts
     * it into the index beside the other builders; the index is counted, or the entries taken out again, once the
     * pass is over, before anything else reads it.
     *
     * Made before the pass. Build waits until the batch is opened (Open) or closed: the thread that runs the pass's
     * `meanwhile` must Close it on every way out (Close does nothing once it is open). Once the pass is over the
     * batch is given to AcceptAllBuilt before anything reads the index. Destroyed after that (it takes cs_main):
     * entries that were not accepted are taken out of the index and destroyed then.
     */
    class HeadersBuiltBeside
    {
    public:
        HeadersBuiltBeside(ChainstateManager& chainman, std::span<const CBlockHeader> headers);
        ~HeadersBuiltBeside();
        HeadersBuiltBeside(const HeadersBuiltBeside&) = delete;
        HeadersBuiltBeside& operator=(const HeadersBuiltBeside&) = delete;

        /**
         * Lets Build check and build the headers as `parent`'s descendants, each with its element of `next_scales`
         * (HeadersFollowWorkRule held for the batch on `parent`'s chain: the bits rule is not worked out again) and
         * the minimum-work test passed. False (closed) when the batch cannot be built so: the parent failed or may
         * descend from a failed block, or a header would have no work. Requires cs_main, held until the pass is over
         * and the batch accepted or given up, and the headers' identities being hashed.
         */
        bool Open(CBlockIndex* parent, std::span<const uint256> next_scales);
        /** Checks header i (`identity` its GetBlockIdentity) and builds its entry, once the batch is open; returns at
         *  once when it was closed, or a header was found that the batch cannot take. On any thread, once for each
         *  i. */
        void Build(size_t i, const uint256& identity) noexcept;
        /** Lets every Build return at once, unless the batch was opened. */
        void Close() noexcept;
        /** Whether the batch was opened. */
        bool IsOpen() const { return m_state.load(std::memory_order_relaxed) == OPEN; }

    private:
        friend class HeadersAcceptance;
        enum State : int { PENDING, OPEN, CLOSED };
        enum Verdict : uint8_t { NOT_BUILT, BUILT, REFUSED, FORGOTTEN };
        /** Takes every entry built (and indexed by its builder) out of the index again. Requires cs_main, once the
         *  pass is over. */
        void ForgetIndexed();
        /** A run of headers whose entries have the same work scale. */
        struct ScaleRun {
            size_t first;             // the index of its first header
            arith_uint256 scale;      // each entry's work scale
            arith_uint256 work_before; // the chain work of the entry before the first
        };
        /** The checks of AcceptBlockHeader of header i; true when they pass. */
        bool Check(size_t i, const uint256& identity) const;

        ChainstateManager& m_chainman;
        const std::span<const CBlockHeader> m_headers;
        std::atomic<int> m_state{PENDING};
        std::atomic<bool> m_given_up{false};
        bool m_indexed{false}; // the index took every node
        CBlockIndex* m_parent{nullptr};
        const CBlockIndex* m_last_checkpoint{nullptr};
        std::optional<ChainCheckContext> m_context;
        NodeClock::time_point m_now;
        std::span<const uint256> m_next_scales;
        std::vector<int64_t> m_parent_times; // the parent's time and up to ten ancestors', oldest first
        std::vector<void*> m_nodes;          // each header's node memory
        std::vector<ScaleRun> m_runs;        // in order
        std::vector<uint32_t> m_max_times;   // each entry's nMaxTimeSoFar
        std::vector<uint8_t> m_verdicts;     // each header's Verdict (read once the pass is over)
    };
    /** Header pre-synchronisation progress of a peer's low-work chain. */
    void ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp);
    /** Checks and stores a block (at dbp when it is already in a block file). `wire` may hold the bytes the block
     *  was read from, for BlockManager::WriteBlock. Requires cs_main. */
    bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex,
                     bool fRequested, const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked,
                     std::span<const std::byte> wire = {});
    /** Checks, stores and activates a block; callers do not hold cs_main. `wire` as for AcceptBlock; it needs to
     *  live only through the call. */
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked,
                         bool* new_block, std::span<const std::byte> wire = {});
    /** Records that the block's data is stored at pos and makes it (and waiting children) candidates. */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos);
    /** Estimated fraction of all transactions verified at the entry, in [0, 1]. */
    double GuessVerificationProgress(const CBlockIndex* pindex) const;

    // --- Activation, flushing and tip updates ----------------------------------------------------------------------

    /** Recomputes m_best_header from the active tip and every entry without a failure bit. Requires cs_main. */
    void RefreshBestHeader();
    /**
     * Makes what a command is about to acknowledge survive a crash: writes the dirty block-index entries and file
     * records in one synced batch, after the block and undo files they point into (BlockManager::FlushBlockIndex),
     * without flushing the coins. A restart replays the blocks the stored coins lack. Nothing dirty: nothing
     * written. Not written when the write failed (logged; everything stays dirty for the next flush). Takes cs_main.
     */
    node::BlockIndexWriteResult WriteBlockIndexNow();
    /**
     * Writes the block index (as WriteBlockIndexNow) when blocks were stored since its last write; the scheduler
     * calls it every BLOCK_INDEX_WRITE_INTERVAL, so that the blocks peers send reach the index on disk in batches
     * within that interval rather than at the periodic flush an hour later, and a stop that cannot write the coins
     * still keeps them. A failed write is fatal, as the periodic one is. Takes cs_main.
     */
    void WriteStoredBlocksIndex();
    /**
     * The height the next start resumes from with no peer: the best chain with stored data in the block index as
     * last written (or loaded), where the restart replays what the stored coins lack, or the best chain with stored
     * data when a later write was refused by the database after the block and undo files its entries point into
     * were committed, once this start's own import had run to its end: the next start takes those blocks in again
     * from past the index's records. Any thread.
     */
    int ResumeHeight() const { return m_resume_height.load(); }
    /**
     * Records for ResumeHeight that the blocks stored so far are kept: the block index on disk now equals memory
     * (`index_written`), or only the files its entries point into were committed. Requires cs_main.
     */
    void NoteStoredBlocksKept(bool index_written);
    /** Flips the initial-download latch when the tip qualifies; true while still in initial download. */
    bool UpdateIBDStatus();

    // --- Disk space for new blocks ----------------------------------------------------------------------------------

    /**
     * Whether a new block of `block_bytes` can be stored: the blocks directory keeps the reserve
     * (MIN_DISK_SPACE_RESERVE) free beyond the block and its undo data, and the data directory, where the block
     * index and the coins are written, keeps the reserve free. Measures both directories, keeps the verdict for
     * BlockStorageSpaceLow and raises the low-space warning while either has less than DISK_SPACE_WARNING_BYTES
     * free (with the current figure; logged once, cleared when space returns), or the indexes' directory, which
     * may be a filesystem of its own, has. Any thread.
     */
    bool CheckSpaceForBlock(uint64_t block_bytes);
    /** Measures the three directories and raises, refreshes or clears the low-space warning only (the periodic disk
     *  check calls it, so that an idle node warns too). Any thread. */
    void CheckDiskSpaceWarning();
    /** Whether the last measurement found no room for a block; while it did, each call measures again for a block
     *  of the last refused size, so that block downloads resume once space returns. Any thread. */
    bool BlockStorageSpaceLow();
    /** The free bytes of a directory (fs::space) unless a test set its own measurement first. */
    uint64_t AvailableDiskSpace(const fs::path& dir) const;
    /** A test's measurement of free space, set before the manager is used from other threads. */
    std::function<uint64_t(const fs::path&)> m_disk_space_for_test;

    // --- Block index loading, invalidation, verification, replay and import -------------------------------------

    /** Loads the block index and rebuilds candidates, best header and failure sets. Requires cs_main. A block file
     *  of the index that is there and cannot be opened fails the load and is said in `not_opened`, when given
     *  (node::BlockManager::LoadBlockIndexDB). */
    bool LoadIndexAndCandidates(node::ReadBackResult* not_opened = nullptr);
    /** Runs the block index consistency check when ShouldCheckBlockIndex says so; takes cs_main. */
    void CheckBlockIndex();
    /** Whether this call of the consistency check does any work. */
    bool ShouldCheckBlockIndex() const;
    /** The heights (first, last) whose files pruning may remove for this chainstate. */
    std::pair<int, int> GetPruneRange(const Chainstate& chainstate, int last_height_can_prune);
    /** Imports the blocks of a block file; dbp and blocks_with_unknown_parent are both given or both null.
     *  after_record, when given, is called without cs_main after each record whose block's parent is known. */
    void LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                               std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr,
                               const std::function<void()>& after_record = {});
    /** Accepts the blocks of the map that descend from parent (now known), each one's children after it, and
     *  removes them from the map; the number accepted. Takes cs_main per block. */
    int AcceptWaitingDescendants(const uint256& parent,
                                 std::multimap<uint256, FlatFilePos>& blocks_with_unknown_parent);

    // --- Mempool acceptance and the mempool update after a reorganisation ------------------------------------------

    /**
     * Offers a transaction to the active chainstate's mempool at the current time, then runs the pool's consistency
     * check; "no-mempool" (TX_NO_MEMPOOL) when the chainstate has none. Takes cs_main.
     */
    MempoolAcceptResult SubmitTransaction(const CTransactionRef& tx, bool test_accept,
                                          const IgnoreRejects& ignore_rejects);

    // --- Lock points at the tip --------------------------------------------------------------------------------------

    // --- Snapshots -----------------------------------------------------------------------------------------------------

    /** Loads a UTXO snapshot into a new chainstate and makes it active; answers the base block's entry. */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata,
                                                bool in_memory);
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata);
    SnapshotCompletionResult MaybeCompleteSnapshotValidation();
    bool ValidatedSnapshotCleanup();
    bool DeleteSnapshotChainstate();
    bool DetectSnapshotChainstate();
    Chainstate& ActivateExistingSnapshot(uint256 base_blockhash);
    void DropChainstates();
    /** Re-splits the coins cache budgets among the usable chainstates. */
    void MaybeRebalanceCaches();
    bool IsSnapshotActive() const;
    bool IsSnapshotValidated() const;
    std::optional<uint256> SnapshotBlockhash() const;
    const CBlockIndex* GetSnapshotBaseBlock() const;
    std::optional<int> GetSnapshotBaseHeight() const;

    // --- Members ---------------------------------------------------------------------------------------------------

    std::unique_ptr<Chainstate> m_ibd_chainstate;
    std::unique_ptr<Chainstate> m_snapshot_chainstate;
    Chainstate* m_active_chainstate{nullptr};
    CBlockIndex* m_best_invalid_block{nullptr};
    const CBlockIndex* m_last_reported_header{nullptr};
    std::chrono::steady_clock::time_point m_last_presync_report{};
    WarningStateCaches m_warning_caches;
    CCheckQueue<CScriptCheck, ScriptFailure> m_check_queue;

    // Block connection timings (steady clock), for the "bench" lines.
    std::chrono::nanoseconds time_check{};
    std::chrono::nanoseconds time_forks{};
    std::chrono::nanoseconds time_connect{};
    std::chrono::nanoseconds time_verify{};
    std::chrono::nanoseconds time_undo{};
    std::chrono::nanoseconds time_index{};
    std::chrono::nanoseconds time_total{};
    std::chrono::nanoseconds time_connect_total{};
    std::chrono::nanoseconds time_flush{};
    std::chrono::nanoseconds time_chainstate{};
    std::chrono::nanoseconds time_post_connect{};
    int64_t num_blocks_total{0};

    std::function<void()> m_on_background_validated;
    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    node::BlockManager m_blockman;
    //! The start's block import and its first activation: what a block mined at start-up waits for.
    node::StartImport m_start_import;
    ValidationCache m_script_caches;
    std::atomic<bool> m_left_ibd{false};
    int32_t m_next_sequence_id{SEQ_ID_INIT_FROM_DISK + 1};
    int32_t m_next_precious_sequence_id{-1};
    arith_uint256 m_last_precious_chain_work{};
    std::set<CBlockIndex*> m_invalid_block_set;
    CBlockIndex* m_best_header{nullptr};
    size_t m_total_coinstip_cache{0};
    size_t m_total_coinsdb_cache{0};
    DeploymentStateCache m_deployment_cache;
    /** Whether block connection may hand script checks to the queue's workers; read without cs_main. */
    std::atomic<bool> m_script_threads_enabled{true};
    /** The last verdict of CheckSpaceForBlock and the size of the last block it refused. */
    std::atomic<bool> m_block_space_low{false};
    std::atomic<uint64_t> m_refused_block_bytes{0};
    /** Raises the warning with the current figure of the first directory below DISK_SPACE_WARNING_BYTES, or
     *  clears it when none is. */
    void UpdateDiskSpaceWarning(const std::array<std::pair<fs::path, uint64_t>, 3>& measured);
    /** The data directory's "indexes" when it exists, otherwise the empty path, which the warning passes over. */
    fs::path IndexesDirectory() const;
    /** The low-space warning as last raised; empty while none is. Guarded by m_disk_space_warning_mutex. */
    std::mutex m_disk_space_warning_mutex;
    std::string m_disk_space_warning;
    /** A block was stored since the block index was last written (WriteStoredBlocksIndex). */
    std::atomic<bool> m_stored_blocks_unwritten{false};
    /** See ResumeHeight; -1 until the chain is loaded. */
    std::atomic<int> m_resume_height{-1};
};

/** The first locator hash on (or leading to) the active chain: that entry, the tip, the genesis entry or null.
 *  Requires cs_main. */
const CBlockIndex* FindLocatorForkPoint(Chainstate& chainstate, const CBlockLocator& locator);

/** The total of the headers' claimed work, wrapping modulo 2^256. */
arith_uint256 SumClaimedHeadersWork(std::span<const CBlockHeader> headers, const Consensus::Params& params);

/** Whether the block would connect on the chainstate's tip (pindexPrev); nothing is stored. Requires cs_main. */
bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate,
                       const CBlock& block, CBlockIndex* pindexPrev, bool fCheckPOW = true,
                       bool fCheckMerkleRoot = true);

/** Spends the transaction's inputs from view into txundo and adds its outputs at nHeight. */
void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight);

/** Restores one spent coin from its undo record. */
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, size_t max_outputs);

/** Flushes the chainstate in the none mode with a manual prune height ("pruneblockchain"). */
void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight);

/** Writes the tip line for a new tip. */
void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages);

/** Re-checks the most recent blocks of the active chain against block files, undo files and coins. */
class CVerifyDB
{
public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /** Requires cs_main. */
    VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                            int nCheckLevel, int nCheckDepth);
    /** The block whose data did not read back, read back damaged or could not be opened
     *  (BlockManager::ReadBlockAtIndex), when the last VerifyDB answered CORRUPTED_BLOCK_DB for it, or null: a
     *  damaged block file (or one the node cannot open), not an inconsistent database. */
    const CBlockIndex* UnreadableBlock() const { return m_unreadable; }
    /** How that block's read turned out. */
    const node::ReadBackResult& UnreadableBlockRead() const { return m_unreadable_read; }
    /** The block whose undo data did not read back when the last VerifyDB answered CORRUPTED_BLOCK_DB for it, or
     *  null: a damaged undo file, which only a rebuild of the block index from the block files writes anew. */
    const CBlockIndex* DamagedUndo() const { return m_damaged_undo; }
    /** How that block's undo read turned out. */
    const node::ReadBackResult& DamagedUndoRead() const { return m_damaged_undo_read; }

private:
    kernel::Notifications& m_notifications;
    const CBlockIndex* m_unreadable{nullptr};
    node::ReadBackResult m_unreadable_read;
    const CBlockIndex* m_damaged_undo{nullptr};
    node::ReadBackResult m_damaged_undo_read;
};

/** Throws StopHashingException (kernel/coinstats.h) when the interrupt flag is set; the per-coin callback of the
 *  UTXO set hashing that snapshots run. */
void HashingInterruptCheck(const util::SignalInterrupt& interrupt);

/** Writes the cache to its database and empties it, under a logged timer. */
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded);

/** Destroys a coins database directory (snapshot or not); true when it is gone. Requires cs_main. */
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot);

#endif // ORRINDEL_VALIDATION_H
