// The fee estimator: which fee rate gets a transaction confirmed within a number of blocks, learned from what the
// node itself sees enter the mempool and leave it; and the quantizer that coarsens the fee filter announced to
// peers.

#ifndef ORRINDEL_POLICY_FEES_H
#define ORRINDEL_POLICY_FEES_H

#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction_identifier.h>
#include <util/fs.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ArgsManager;
class AutoFile;
class FastRandomContext;
class TxConfirmStats;
struct NewMempoolTransactionInfo;
struct RemovedMempoolTransactionInfo;

/** How often start-up schedules the write of the estimates file. */
inline constexpr std::chrono::hours FEE_FLUSH_INTERVAL{1};
/** An estimates file older than this many hours is not read, unless stale estimates are accepted. */
inline constexpr int64_t MAX_FEE_ESTIMATES_FILE_AGE_HOURS{60};
/** Default of "-acceptstalefeeestimates". */
inline constexpr bool DEFAULT_ACCEPT_STALE_FEE_ESTIMATES{false};
/** The file name of the estimates in the network's data directory. */
inline constexpr const char* FEE_ESTIMATES_FILENAME{"fee_estimates.dat"};

/** The three time horizons the estimator keeps statistics for. */
enum class FeeHorizon {
    Short = 0,  //!< 12 periods of 1 block
    Medium = 1, //!< 24 periods of 2 blocks
    Long = 2,   //!< 42 periods of 24 blocks
};

/** "short", "medium" or "long"; any other value stops the process. */
std::string FeeHorizonText(FeeHorizon horizon);

/** The counts of a range of fee-rate buckets as one estimate judged them. */
struct BucketRangeStats {
    double startRange{-1};    //!< fee rate below the range's lowest bucket (0 for the lowest bucket)
    double endRange{-1};      //!< upper boundary of the range's highest bucket
    double withinTarget{0};   //!< decayed count confirmed within the target
    double totalConfirmed{0}; //!< decayed count confirmed at all
    double inMempool{0};      //!< tracked transactions still in the mempool for at least the target
    double leftMempool{0};    //!< decayed count that left the mempool unconfirmed after at least the target
};

/** The passing and the failing range of one estimate, and the horizon's parameters. */
struct EstimationResult {
    BucketRangeStats pass;
    BucketRangeStats fail;
    double decay{0};
    uint32_t scale{0};
};

/** What the smart estimate reports besides the rate. */
struct FeeCalculationInfo {
    EstimationResult result;
    FeeReasonCode reason{FeeReasonCode::None};
    int32_t requestedTarget{0};
    int32_t usedTarget{0};
};

/** The path of the estimates file: the network's data directory joined with "fee_estimates.dat". */
fs::path FeeEstimatesFilePath(const ArgsManager& args);

/**
 * Learns how many blocks transactions of each fee rate need to be confirmed and answers which rate confirms
 * within a target with a given certainty.
 *
 * Transactions are tracked from their entry into the mempool (only those accepted alone, without ignored reject
 * reasons, without mempool parents, while the chain is current and at the height of the last block seen), and
 * stop being tracked when they confirm or leave the mempool. Each of three horizons keeps exponentially decaying
 * counts per fee-rate bucket: confirmed within each period, left unconfirmed after each period, and the ring of
 * still unconfirmed transactions by entry height.
 *
 * Owned by the node context; registered with the validation signals, whose queued events arrive in order on the
 * scheduler thread. Thread safety: every public operation takes estimatorMutex (not recursive) except
 * FlushFeeEstimates and FlushAll, which take it only around the serialization (flushes are serialised among
 * themselves by a mutex of their own); none is ever called with the mempool lock held by the estimator's own code.
 * Not copyable.
 */
class CBlockPolicyEstimator : public CValidationInterface
{
public:
    /**
     * Builds the default buckets and the three empty horizons, then loads the estimates file at
     * `estimates_path` when it exists and is not too old (any age when `read_stale_estimates`). A missing,
     * stale or unreadable file is logged and leaves the estimator empty.
     */
    CBlockPolicyEstimator(const fs::path& estimates_path, bool read_stale_estimates);

    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    /** Starts tracking a transaction that entered the mempool, when it qualifies. */
    void processTransaction(const NewMempoolTransactionInfo& tx);

    /**
     * Records a block at `block_height` with the tracked transactions it confirmed: advances the rings, decays
     * every average and counts the confirmations. A height not above the last one seen changes nothing.
     */
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed, unsigned int block_height);

    /** Stops tracking a transaction that left the mempool unconfirmed. True when it was tracked. */
    bool RemoveTx(const Txid& txid);

    /**
     * The smart estimate: the rate that confirms within `target` blocks (1 is treated as 2, and the target is
     * lowered to what the data collected so far supports), combining the half, full and double target
     * thresholds; with `conservative`, also the longer horizons at the double target. 0 when no estimate
     * exists. `info`, when given, receives the targets, the reason and the deciding ranges.
     */
    CFeeRate EstimateFeeForTarget(int target, FeeCalculationInfo* info, bool conservative) const;

    /**
     * The estimate of one horizon at a success threshold (0 to 1); 0 when the target is outside the horizon,
     * the threshold above 1, or no estimate exists. `result`, when given, is filled once the estimate runs.
     */
    CFeeRate EstimateRawFeeRate(int target, double success_threshold, FeeHorizon horizon,
                                EstimationResult* result) const;

    /** The highest target the horizon tracks, in blocks. */
    unsigned int MaxTrackedTarget(FeeHorizon horizon) const;

    /** Stops tracking every transaction, counting each as left unconfirmed now. */
    void FlushUnconfirmed();

    /**
     * Writes the estimates file: to a temporary file beside it, made durable and then renamed over the old
     * file, so that a failure at any step leaves the previous file whole. False (logged) on failure, and without a
     * write when the file was there at construction and could not be opened: what it holds is kept for a start that
     * can read it.
     */
    bool FlushFeeEstimates();

    /** FlushUnconfirmed, then FlushFeeEstimates: the last write at shutdown. */
    void FlushAll();

    /** Writes the learned statistics to an open file. False (logged) when the stream fails. */
    bool Write(AutoFile& fileout) const;

    /**
     * Reads the statistics from an open file. False (logged) when the contents are rejected; the estimator then
     * keeps its state. A file of an older version is ignored and reads as true.
     */
    bool Read(AutoFile& filein);

    /** Whole hours since the estimates file was last modified (0 when its time cannot be read). */
    int64_t FileAgeHours() const;

    // Validation events.
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override;
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                            unsigned int block_height) override;

    virtual ~CBlockPolicyEstimator();

private:
    struct TrackedTxInfo {
        uint32_t entryHeight{0};
        uint32_t bucketIndex{0};
    };

    // All of these expect estimatorMutex held.
    bool RemoveTxLocked(const Txid& txid, bool in_block);
    bool processBlockTx(unsigned int block_height, const RemovedMempoolTransactionInfo& tx);
    double EstimateAcrossHorizons(unsigned int target, double success_threshold, bool check_shorter,
                                  EstimationResult* result) const;
    double EstimateConservative(unsigned int double_target, EstimationResult* result) const;
    unsigned int CurrentSpan() const;
    unsigned int HistoricalSpan() const;
    unsigned int UsableTargetLimit() const;

    const fs::path estimatesPath;
    //! The file was there at construction and the system would not open it (set there, read-only after).
    bool m_file_unopened{false};
    mutable std::mutex estimatorMutex;
    std::mutex m_flush_mutex; //!< serialises FlushFeeEstimates; taken before estimatorMutex, never after

    // Guarded by estimatorMutex.
    uint32_t nBestSeenHeight{0};     //!< height of the last block processed; 0 before any
    uint32_t firstRecordedHeight{0}; //!< first block of this run that confirmed a tracked transaction; 0 until then
    uint32_t historicalFirst{0};     //!< block span of the data loaded from the file; 0 when none was loaded
    uint32_t historicalBest{0};
    std::map<Txid, TrackedTxInfo> trackedByTxid;
    std::unique_ptr<TxConfirmStats> mediumHorizon;
    std::unique_ptr<TxConfirmStats> shortHorizon;
    std::unique_ptr<TxConfirmStats> longHorizon;
    uint32_t trackedSinceBlock{0};
    uint32_t untrackedSinceBlock{0};
    std::vector<double> buckets;                  //!< inclusive upper boundary of each bucket, per kvB
    std::map<double, unsigned int> bucketMap;     //!< boundary to bucket index
};

/**
 * Coarsens the fee-filter value a node announces, so that the exact mempool minimum does not identify it: values
 * are rounded to a fixed set of steps 10% apart, usually one step down. The set never changes after construction
 * and is read without a lock; the draw from the owner's random context is serialised by the quantizer's mutex.
 * The random context must outlive the quantizer.
 */
class FeeFilterQuantizer
{
public:
    /** Steps from half the rate (at least 1) up to 10,000,000 per kvB, plus 0. */
    FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& rng);

    FeeFilterQuantizer(const FeeFilterQuantizer&) = delete;
    FeeFilterQuantizer& operator=(const FeeFilterQuantizer&) = delete;

    /** The step not below `current_min_fee`, or two times in three the step below it; the largest step for a
     *  value above them all. */
    CAmount Round(CAmount current_min_fee);

private:
    const std::set<double> feeSet;
    std::mutex m_rand_mutex;
    FastRandomContext& m_rng;
};

#endif // ORRINDEL_POLICY_FEES_H
