#include <policy/fees.h>

#include <common/args.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <textformat.h>
#include <util/double_bits.h>
#include <util/open_error.h>
#include <util/side_file.h>
#include <util/syserror.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <system_error>

namespace {

// Version 149900 introduced the three horizons and the block span; older files are ignored.
constexpr int32_t CURRENT_FEES_FILE_VERSION{149900};

constexpr unsigned int SHORT_BLOCK_PERIODS{12};
constexpr unsigned int SHORT_SCALE{1};
constexpr unsigned int MED_BLOCK_PERIODS{24};
constexpr unsigned int MED_SCALE{2};
constexpr unsigned int LONG_BLOCK_PERIODS{42};
constexpr unsigned int LONG_SCALE{24};
/** Loaded history older than this many blocks is not used to widen the usable targets. */
constexpr unsigned int OLDEST_ESTIMATE_HISTORY{6 * 1008};
/** No horizon in a file may count confirmations beyond a week of blocks. */
constexpr uint64_t MAX_FILE_CONFIRMS{1008};

constexpr double SHORT_DECAY{.962};
constexpr double MED_DECAY{.9952};
constexpr double LONG_DECAY{.99931};

constexpr double HALF_SUCCESS_PCT{.6};
constexpr double SUCCESS_PCT{.85};
constexpr double DOUBLE_SUCCESS_PCT{.95};

/** Data points a range of buckets needs (scaled by 1 / (1 - decay)) before it is judged. */
constexpr double SUFFICIENT_FEETXS{0.1};
constexpr double SUFFICIENT_TXS_SHORT{0.5};

constexpr double MIN_BUCKET_FEERATE{1000};
constexpr double MAX_BUCKET_FEERATE{1e7};
constexpr double INF_FEERATE{1e99};
constexpr double FEE_SPACING{1.05};

constexpr double MAX_FILTER_FEERATE{1e7};
constexpr double FEE_FILTER_SPACING{1.1};

/** A double as its IEEE-754 bit pattern, little-endian: the file form of every average and boundary. */
struct EncodedDoubleFormatter {
    template <typename Stream>
    void Ser(Stream& s, double v)
    {
        ser_writedata64(s, DoubleToBits(v));
    }
    template <typename Stream>
    void Unser(Stream& s, double& v)
    {
        v = DoubleFromBits(ser_readdata64(s));
    }
};

using DoubleVector = VectorFormatter<EncodedDoubleFormatter>;
using DoubleMatrix = VectorFormatter<DoubleVector>;

bool DebugEnabled() { return GetGlobalLogger().IsCategoryLevelEnabled(VNLog::ESTIMATEFEE, VNLog::Level::Debug); }

} // namespace

/**
 * The statistics of one horizon: per fee-rate bucket the decaying counts of confirmations within each period and
 * of failures after each period, the decaying fee-rate sum and count of confirmed transactions, and the ring of
 * tracked transactions still unconfirmed by entry height. The bucket boundaries belong to the estimator.
 * Every operation expects the estimator's mutex held.
 */
class TxConfirmStats
{
public:
    TxConfirmStats(const std::vector<double>& defaultBuckets, const std::map<double, unsigned int>& defaultBucketMap,
                   unsigned int maxPeriods, double _decay, unsigned int _scale)
        : buckets{defaultBuckets}, bucketMap{defaultBucketMap}, decay{_decay}, scale{_scale}
    {
        assert(_scale != 0 && "_scale must be non-zero");
        confAvg.assign(maxPeriods, std::vector<double>(buckets.size(), 0.0));
        failAvg.assign(maxPeriods, std::vector<double>(buckets.size(), 0.0));
        countAvg.assign(buckets.size(), 0.0);
        feerateSumAvg.assign(buckets.size(), 0.0);
        ResizeUnconfirmed(buckets.size());
    }

    /** Confirmation targets this horizon answers: periods times blocks per period. */
    unsigned int MaxConfirms() const { return scale * unsigned(confAvg.size()); }

    /** A fresh, empty ring of MaxConfirms rows of `bucket_count` counts. */
    void ResizeUnconfirmed(size_t bucket_count)
    {
        m_rows = MaxConfirms();
        m_bucket_count = bucket_count;
        // Bucket-major, so that the scan of one bucket over the ring walks neighbouring cells.
        unconfirmedBySlot.assign(m_rows * bucket_count, 0);
        unconfirmedOld.assign(bucket_count, 0);
    }

    /** The ring slot of `height` is reused from now on: its counts join the old ones. */
    void RetireSlot(unsigned int height)
    {
        const unsigned int slot{height % m_rows};
        for (size_t k = 0; k < m_bucket_count; ++k) {
            int32_t& cell{Unconfirmed(slot, k)};
            unconfirmedOld[k] += cell;
            cell = 0;
        }
    }

    void DecayAverages()
    {
        assert(confAvg.size() == failAvg.size());
        for (size_t k = 0; k < m_bucket_count; ++k) {
            feerateSumAvg[k] *= decay;
            countAvg[k] *= decay;
        }
        for (size_t p = 0; p < confAvg.size(); ++p) {
            for (size_t k = 0; k < m_bucket_count; ++k) {
                confAvg[p][k] *= decay;
                failAvg[p][k] *= decay;
            }
        }
    }

    unsigned int AddUnconfirmed(unsigned int height, double feerate)
    {
        const unsigned int k{BucketOf(feerate)};
        ++Unconfirmed(height % m_rows, k);
        return k;
    }

    void RecordConfirmed(int blocks, double feerate)
    {
        if (blocks < 1) return;
        const size_t periods{(size_t(blocks) + scale - 1) / scale};
        const unsigned int k{BucketOf(feerate)};
        for (size_t i = periods; i <= confAvg.size(); ++i) confAvg[i - 1][k] += 1;
        countAvg[k] += 1;
        feerateSumAvg[k] += feerate;
    }

    void removeTx(unsigned int entry_height, unsigned int best_height, unsigned int k, bool in_block)
    {
        int blocks_ago{int(best_height - entry_height)};
        if (best_height == 0) blocks_ago = 0; // no block seen yet
        if (blocks_ago < 0) {
            LogDebug(VNLog::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
            return;
        }
        if (unsigned(blocks_ago) >= m_rows) {
            if (unconfirmedOld[k] > 0) {
                --unconfirmedOld[k];
            } else {
                LogDebug(VNLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n", k);
            }
        } else {
            const unsigned int slot{entry_height % m_rows};
            int32_t& cell{Unconfirmed(slot, k)};
            if (cell > 0) {
                --cell;
            } else {
                LogDebug(VNLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n", slot, k);
            }
        }
        // Only a transaction that waited a whole period without confirming counts as a failure of that period.
        if (!in_block && unsigned(blocks_ago) >= scale) {
            assert(scale != 0);
            const size_t periods_ago{unsigned(blocks_ago) / scale};
            for (size_t i = 0; i < periods_ago && i < failAvg.size(); ++i) failAvg[i][k] += 1;
        }
    }

    /**
     * The median fee rate of the lowest range of buckets, scanned from the highest down, in which at least
     * `success_threshold` of the transactions confirmed within `target`; -1 when no range passes.
     */
    double EstimateMedianVal(int target, double sufficient, double success_threshold, unsigned int height,
                             EstimationResult* result) const
    {
        // Horizons loaded from a file need not be ordered by reach, so a caller may ask beyond this one's.
        if (target < 1 || unsigned(target) > MaxConfirms()) return -1;

        double nConf{0};    // confirmed within the target
        double totalNum{0}; // confirmed at all
        double failNum{0};  // left unconfirmed after the target
        double partialNum{0};
        int32_t extraNum{0}; // still unconfirmed for at least the target
        const unsigned int period_target{(unsigned(target) + scale - 1) / scale};
        const unsigned int max_confirms{MaxConfirms()};
        const size_t max_bucket{buckets.size() - 1};

        size_t curNear{max_bucket}, curFar{max_bucket}, bestNear{max_bucket}, bestFar{max_bucket};
        bool newRange{true}, passing{true}, found{false};
        BucketRangeStats passBucket, failBucket;

        const auto record_range = [&](BucketRangeStats& range) {
            const size_t lo{std::min(curNear, curFar)};
            const size_t hi{std::max(curNear, curFar)};
            range.startRange = lo ? buckets[lo - 1] : 0;
            range.endRange = buckets[hi];
            range.withinTarget = nConf;
            range.totalConfirmed = totalNum;
            range.inMempool = extraNum;
            range.leftMempool = failNum;
        };

        const double needed{sufficient / (1 - decay)};
        for (size_t b = max_bucket + 1; b-- > 0;) {
            if (newRange) {
                curNear = b;
                newRange = false;
            }
            curFar = b;
            nConf += confAvg[period_target - 1][b];
            partialNum += countAvg[b];
            totalNum += countAvg[b];
            failNum += failAvg[period_target - 1][b];
            extraNum += UnconfirmedAtLeast(b, height, unsigned(target), max_confirms);
            extraNum += unconfirmedOld[b];
            // Too little data in the range so far to judge it: widen it with the next bucket down.
            if (partialNum < needed) continue;

            partialNum = 0;
            const double pct{nConf / (totalNum + failNum + extraNum)};
            if (pct < success_threshold) {
                // The first failure ends the passing ranges; the counts keep accumulating below it.
                if (passing) {
                    record_range(failBucket);
                    passing = false;
                }
                continue;
            }
            failBucket = BucketRangeStats{};
            found = true;
            passing = true;
            passBucket.withinTarget = nConf;
            passBucket.totalConfirmed = totalNum;
            passBucket.inMempool = extraNum;
            passBucket.leftMempool = failNum;
            nConf = totalNum = failNum = 0;
            extraNum = 0;
            bestNear = curNear;
            bestFar = curFar;
            newRange = true;
        }

        double median{-1};
        const size_t lo{std::min(bestNear, bestFar)};
        const size_t hi{std::max(bestNear, bestFar)};
        double txSum{0};
        for (size_t j = lo; j <= hi; ++j) txSum += countAvg[j];
        if (found && txSum != 0) {
            double half{txSum / 2};
            for (size_t j = lo; j <= hi; ++j) {
                if (countAvg[j] < half) {
                    half -= countAvg[j];
                } else {
                    median = feerateSumAvg[j] / countAvg[j];
                    break;
                }
            }
            passBucket.startRange = lo ? buckets[lo - 1] : 0;
            passBucket.endRange = buckets[hi];
        }
        // The scan ended inside a range too small to judge: report it as the failing one.
        if (passing && !newRange) record_range(failBucket);

        if (DebugEnabled()) {
            const auto percent = [](const BucketRangeStats& r) {
                const double total{r.totalConfirmed + r.inMempool + r.leftMempool};
                return total != 0 ? float(100 * r.withinTarget / total) : 0.0f;
            };
            LogDebug(VNLog::ESTIMATEFEE,
                     "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
                     "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                     target, 100.0 * success_threshold, decay, median, passBucket.startRange, passBucket.endRange,
                     percent(passBucket), passBucket.withinTarget, passBucket.totalConfirmed,
                     int(passBucket.inMempool), passBucket.leftMempool, failBucket.startRange, failBucket.endRange,
                     percent(failBucket), failBucket.withinTarget, failBucket.totalConfirmed,
                     int(failBucket.inMempool), failBucket.leftMempool);
        }

        if (result) {
            result->pass = passBucket;
            result->fail = failBucket;
            result->decay = decay;
            result->scale = scale;
        }
        return median;
    }

    void Write(AutoFile& fileout) const
    {
        ser_writedata64(fileout, DoubleToBits(decay));
        fileout << scale;
        fileout << Using<DoubleVector>(feerateSumAvg);
        fileout << Using<DoubleVector>(countAvg);
        fileout << Using<DoubleMatrix>(confAvg);
        fileout << Using<DoubleMatrix>(failAvg);
    }

    /** Reads one horizon record of `bucket_count` buckets; throws std::runtime_error on bad contents. The
     *  record's own decay, scale and period count replace this horizon's. */
    void Read(AutoFile& filein, size_t bucket_count)
    {
        decay = DoubleFromBits(ser_readdata64(filein));
        if (decay <= 0 || decay >= 1) {
            throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
        }
        filein >> scale;
        if (scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");

        filein >> Using<DoubleVector>(feerateSumAvg);
        if (feerateSumAvg.size() != bucket_count) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in feerate average bucket count");
        }
        filein >> Using<DoubleVector>(countAvg);
        if (countAvg.size() != bucket_count) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in tx count bucket count");
        }
        filein >> Using<DoubleMatrix>(confAvg);
        const size_t periods{confAvg.size()};
        if (periods == 0 || uint64_t{scale} * periods > MAX_FILE_CONFIRMS) {
            throw std::runtime_error("Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
        }
        for (const auto& row : confAvg) {
            if (row.size() != bucket_count) {
                throw std::runtime_error("Corrupt estimates file. Mismatch in feerate conf average bucket count");
            }
        }
        filein >> Using<DoubleMatrix>(failAvg);
        if (failAvg.size() != periods) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
        }
        for (const auto& row : failAvg) {
            if (row.size() != bucket_count) {
                throw std::runtime_error("Corrupt estimates file. Mismatch in one of failure average bucket counts");
            }
        }
        ResizeUnconfirmed(bucket_count);
        LogDebug(VNLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n", bucket_count,
                 MaxConfirms());
    }

private:
    int32_t& Unconfirmed(unsigned int slot, size_t k) { return unconfirmedBySlot[k * m_rows + slot]; }

    /**
     * The sum over c from `from` to `to` - 1 of bucket k's ring cell (height - c) mod rows, the subtraction in
     * 32-bit unsigned arithmetic (as the ring is indexed everywhere). Consecutive c walk the ring downwards, so the
     * sum is taken over at most four contiguous runs of the bucket's cells instead of cell by cell.
     */
    int32_t UnconfirmedAtLeast(size_t k, uint32_t height, uint32_t from, uint32_t to) const
    {
        const int32_t* column{&unconfirmedBySlot[k * m_rows]};
        // n cells downwards from slot `first`, wrapping below 0 to the last row; n is at most the row count.
        const auto run_down = [&](uint32_t first, uint64_t n) {
            const int32_t* end{column + first + 1};
            if (n <= first + 1) return std::accumulate(end - n, end, int32_t{0});
            const int32_t low{std::accumulate(column, end, int32_t{0})};
            const uint64_t rest{n - (first + 1)};
            return low + std::accumulate(column + m_rows - rest, column + m_rows, int32_t{0});
        };
        int32_t sum{0};
        // While c <= height the subtraction does not wrap; past it, it wraps around 2^32 once.
        const uint64_t split{std::clamp<uint64_t>(uint64_t{height} + 1, from, to)};
        if (from < split) sum += run_down((height - from) % m_rows, split - from);
        if (split < to) sum += run_down(uint32_t(height - uint32_t(split)) % m_rows, to - split);
        return sum;
    }

    /** The first bucket whose boundary is not below the rate. A rate above every boundary (possible only with
     *  boundaries loaded from a file that end below infinity) goes to the highest bucket. */
    unsigned int BucketOf(double feerate) const
    {
        auto it{bucketMap.lower_bound(feerate)};
        if (it == bucketMap.end()) it = std::prev(bucketMap.end());
        return it->second;
    }

    const std::vector<double>& buckets;               // the estimator's, shared by the horizons
    const std::map<double, unsigned int>& bucketMap;  // the estimator's
    std::vector<double> countAvg;                     // decaying count of confirmed transactions per bucket
    std::vector<std::vector<double>> confAvg;         // [period][bucket]: confirmed within (period + 1) * scale
    std::vector<std::vector<double>> failAvg;         // [period][bucket]: left unconfirmed after (period + 1) * scale
    std::vector<double> feerateSumAvg;                // decaying sum of confirmed fee rates per bucket
    double decay;                                     // per block, strictly between 0 and 1
    unsigned int scale;                               // blocks per period, never 0
    std::vector<int32_t> unconfirmedBySlot;           // ring of MaxConfirms rows, stored [bucket][row]
    std::vector<int32_t> unconfirmedOld;              // older than the ring covers, per bucket
    unsigned int m_rows{0};                           // ring rows
    size_t m_bucket_count{0};
};

std::string FeeHorizonText(FeeHorizon horizon)
{
    switch (horizon) {
    case FeeHorizon::Short: return "short";
    case FeeHorizon::Medium: return "medium";
    case FeeHorizon::Long: return "long";
    }
    assert(false);
}

fs::path FeeEstimatesFilePath(const ArgsManager& args)
{
    return args.GetDataDirectory(/*network=*/true) / FEE_ESTIMATES_FILENAME;
}

CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimates_path, bool read_stale_estimates)
    : estimatesPath{estimates_path}
{
    size_t index{0};
    for (double boundary = MIN_BUCKET_FEERATE; boundary <= MAX_BUCKET_FEERATE; boundary *= FEE_SPACING, ++index) {
        buckets.push_back(boundary);
        bucketMap[boundary] = index;
    }
    buckets.push_back(INF_FEERATE);
    bucketMap[INF_FEERATE] = index;
    assert(bucketMap.size() == buckets.size());

    mediumHorizon = std::make_unique<TxConfirmStats>(buckets, bucketMap, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
    shortHorizon = std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
    longHorizon = std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);

    errno = 0;
    AutoFile filein{fsbridge::fopen(estimatesPath, "rb")};
    if (filein.IsNull()) {
        const int error{errno != 0 ? errno : EIO};
        if (IsMissingFileError(error)) {
            LogInfo("%s is not found. Continue anyway.\n", fs::PathToString(estimatesPath));
            return;
        }
        // Not a missing file, which a flush would write anew: what it holds is unknown and stays.
        m_file_unopened = true;
        LogWarning("Cannot open %s: %s; fee estimates start afresh, and the file is kept", fs::PathToString(estimatesPath),
                   SystemErrorString(error));
        return;
    }
    const int64_t age_hours{FileAgeHours()};
    if (age_hours > MAX_FEE_ESTIMATES_FILE_AGE_HOURS && !read_stale_estimates) {
        LogWarning("Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving stale estimates.",
                   fs::PathToString(estimatesPath), age_hours, MAX_FEE_ESTIMATES_FILE_AGE_HOURS);
        return;
    }
    if (!Read(filein)) {
        LogWarning("Failed to read fee estimates from %s. Continue anyway.", fs::PathToString(estimatesPath));
    }
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

void CBlockPolicyEstimator::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t)
{
    processTransaction(tx);
}

void CBlockPolicyEstimator::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t)
{
    RemoveTx(tx->GetHash());
}

void CBlockPolicyEstimator::MempoolTransactionsRemovedForBlock(
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed, unsigned int block_height)
{
    processBlock(txs_removed, block_height);
}

void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    std::lock_guard lock{estimatorMutex};
    const Txid& txid{tx.m_tx->GetHash()};
    if (trackedByTxid.contains(txid)) {
        LogDebug(VNLog::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked\n", txid.GetHex());
        return;
    }
    // Side chains and reorganisations are ignored; taken as random they do not change the estimates.
    if (tx.m_height != nBestSeenHeight) return;

    // A transaction that bypassed the usual rules, came with a package, has parents in the mempool or arrived
    // while the chain lagged would mislead the estimates.
    if (!tx.m_ignore_rejects.empty() || tx.m_submitted_in_package || !tx.m_chainstate_is_current ||
        !tx.m_has_no_mempool_parents) {
        ++untrackedSinceBlock;
        return;
    }
    ++trackedSinceBlock;

    const double feerate{double(CFeeRate(tx.m_fee, uint32_t(tx.m_virtual_size)).GetFeePerK())};
    TrackedTxInfo& info{trackedByTxid[txid]};
    info.entryHeight = tx.m_height;
    const unsigned int bucketIndex{mediumHorizon->AddUnconfirmed(tx.m_height, feerate)};
    info.bucketIndex = bucketIndex;
    const unsigned int bucketIndex2{shortHorizon->AddUnconfirmed(tx.m_height, feerate)};
    assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3{longHorizon->AddUnconfirmed(tx.m_height, feerate)};
    assert(bucketIndex == bucketIndex3);
}

bool CBlockPolicyEstimator::processBlockTx(unsigned int block_height, const RemovedMempoolTransactionInfo& tx)
{
    if (!RemoveTxLocked(tx.m_tx->GetHash(), /*in_block=*/true)) return false;

    // Counted from 1: a transaction in the first block after its entry took one block.
    const int blocks{int(block_height - tx.m_height)};
    if (blocks <= 0) {
        LogDebug(VNLog::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double feerate{double(CFeeRate(tx.m_fee, uint32_t(tx.m_virtual_size)).GetFeePerK())};
    mediumHorizon->RecordConfirmed(blocks, feerate);
    shortHorizon->RecordConfirmed(blocks, feerate);
    longHorizon->RecordConfirmed(blocks, feerate);
    return true;
}

void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                         unsigned int block_height)
{
    std::lock_guard lock{estimatorMutex};
    if (block_height <= nBestSeenHeight) return;

    // Ages of the transactions removed below count against the new height.
    nBestSeenHeight = block_height;

    mediumHorizon->RetireSlot(block_height);
    shortHorizon->RetireSlot(block_height);
    longHorizon->RetireSlot(block_height);

    mediumHorizon->DecayAverages();
    shortHorizon->DecayAverages();
    longHorizon->DecayAverages();

    unsigned int counted{0};
    for (const RemovedMempoolTransactionInfo& tx : txs_removed) {
        if (processBlockTx(block_height, tx)) ++counted;
    }

    if (firstRecordedHeight == 0 && counted > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogDebug(VNLog::ESTIMATEFEE, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }

    LogDebug(VNLog::ESTIMATEFEE,
             "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map size %u, max target %u from %s\n",
             counted, txs_removed.size(), trackedSinceBlock, trackedSinceBlock + untrackedSinceBlock,
             trackedByTxid.size(), UsableTargetLimit(), HistoricalSpan() > CurrentSpan() ? "historical" : "current");

    trackedSinceBlock = 0;
    untrackedSinceBlock = 0;
}

bool CBlockPolicyEstimator::RemoveTx(const Txid& txid)
{
    std::lock_guard lock{estimatorMutex};
    return RemoveTxLocked(txid, /*in_block=*/false);
}

bool CBlockPolicyEstimator::RemoveTxLocked(const Txid& txid, bool in_block)
{
    const auto it{trackedByTxid.find(txid)};
    if (it == trackedByTxid.end()) return false;
    const TrackedTxInfo info{it->second};
    mediumHorizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, in_block);
    shortHorizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, in_block);
    longHorizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, in_block);
    trackedByTxid.erase(it);
    return true;
}

unsigned int CBlockPolicyEstimator::CurrentSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

unsigned int CBlockPolicyEstimator::HistoricalSpan() const
{
    if (historicalFirst == 0) return 0;
    assert(historicalBest >= historicalFirst);
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

unsigned int CBlockPolicyEstimator::UsableTargetLimit() const
{
    // Targets up to half the span of blocks with data can be answered.
    return std::min(longHorizon->MaxConfirms(), std::max(CurrentSpan(), HistoricalSpan()) / 2);
}

double CBlockPolicyEstimator::EstimateAcrossHorizons(unsigned int target, double success_threshold,
                                                     bool check_shorter, EstimationResult* result) const
{
    if (target < 1 || target > longHorizon->MaxConfirms()) return -1;

    // The shortest horizon that reaches the target.
    double estimate;
    if (target <= shortHorizon->MaxConfirms()) {
        estimate = shortHorizon->EstimateMedianVal(int(target), SUFFICIENT_TXS_SHORT, success_threshold,
                                                   nBestSeenHeight, result);
    } else if (target <= mediumHorizon->MaxConfirms()) {
        estimate = mediumHorizon->EstimateMedianVal(int(target), SUFFICIENT_FEETXS, success_threshold,
                                                    nBestSeenHeight, result);
    } else {
        estimate = longHorizon->EstimateMedianVal(int(target), SUFFICIENT_FEETXS, success_threshold,
                                                  nBestSeenHeight, result);
    }
    if (check_shorter) {
        // A more recent horizon at its own longest target may answer lower: take that.
        const auto try_shorter = [&](const TxConfirmStats& horizon, double sufficient) {
            EstimationResult temp;
            const double max_estimate{horizon.EstimateMedianVal(int(horizon.MaxConfirms()), sufficient,
                                                                success_threshold, nBestSeenHeight, &temp)};
            if (max_estimate > 0 && (estimate == -1 || max_estimate < estimate)) {
                estimate = max_estimate;
                if (result) *result = temp;
            }
        };
        if (target > mediumHorizon->MaxConfirms()) try_shorter(*mediumHorizon, SUFFICIENT_FEETXS);
        if (target > shortHorizon->MaxConfirms()) try_shorter(*shortHorizon, SUFFICIENT_TXS_SHORT);
    }
    return estimate;
}

double CBlockPolicyEstimator::EstimateConservative(unsigned int double_target, EstimationResult* result) const
{
    double estimate{-1};
    if (double_target <= shortHorizon->MaxConfirms()) {
        estimate = mediumHorizon->EstimateMedianVal(int(double_target), SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT,
                                                    nBestSeenHeight, result);
    }
    if (double_target <= mediumHorizon->MaxConfirms()) {
        EstimationResult temp;
        const double long_estimate{longHorizon->EstimateMedianVal(int(double_target), SUFFICIENT_FEETXS,
                                                                  DOUBLE_SUCCESS_PCT, nBestSeenHeight, &temp)};
        if (long_estimate > estimate) {
            estimate = long_estimate;
            if (result) *result = temp;
        }
    }
    return estimate;
}

CFeeRate CBlockPolicyEstimator::EstimateFeeForTarget(int target, FeeCalculationInfo* info, bool conservative) const
{
    std::lock_guard lock{estimatorMutex};
    if (info) {
        info->requestedTarget = target;
        info->usedTarget = target;
    }
    if (target <= 0 || unsigned(target) > longHorizon->MaxConfirms()) return CFeeRate{0};

    // No estimate for the next block can be reasonable.
    if (target == 1) target = 2;
    const unsigned int usable{UsableTargetLimit()};
    if (unsigned(target) > usable) target = int(usable);
    if (info) info->usedTarget = target;
    if (target <= 1) return CFeeRate{0};

    const unsigned int t{unsigned(target)};
    EstimationResult temp;
    double median{EstimateAcrossHorizons(t / 2, HALF_SUCCESS_PCT, /*check_shorter=*/true, &temp)};
    if (info) {
        info->result = temp;
        info->reason = FeeReasonCode::HalfTarget60;
    }
    const auto take_if_higher = [&](double estimate, const EstimationResult& record, FeeReasonCode reason) {
        if (estimate > median) {
            median = estimate;
            if (info) {
                info->result = record;
                info->reason = reason;
            }
        }
    };
    temp = EstimationResult{};
    const double full{EstimateAcrossHorizons(t, SUCCESS_PCT, /*check_shorter=*/true, &temp)};
    take_if_higher(full, temp, FeeReasonCode::Target85);
    temp = EstimationResult{};
    const double doubled{EstimateAcrossHorizons(2 * t, DOUBLE_SUCCESS_PCT, /*check_shorter=*/!conservative, &temp)};
    take_if_higher(doubled, temp, FeeReasonCode::DoubleTarget95);
    if (conservative || median == -1) {
        temp = EstimationResult{};
        const double cons{EstimateConservative(2 * t, &temp)};
        take_if_higher(cons, temp, FeeReasonCode::ConservativeDoubleTarget);
    }
    if (median < 0) return CFeeRate{0};
    return CFeeRate{std::llround(median)};
}

CFeeRate CBlockPolicyEstimator::EstimateRawFeeRate(int target, double success_threshold, FeeHorizon horizon,
                                                   EstimationResult* result) const
{
    std::lock_guard lock{estimatorMutex};
    const TxConfirmStats* stats{nullptr};
    double sufficient{SUFFICIENT_FEETXS};
    switch (horizon) {
    case FeeHorizon::Short:
        stats = shortHorizon.get();
        sufficient = SUFFICIENT_TXS_SHORT;
        break;
    case FeeHorizon::Medium: stats = mediumHorizon.get(); break;
    case FeeHorizon::Long: stats = longHorizon.get(); break;
    }
    assert(stats);
    if (target <= 0 || unsigned(target) > stats->MaxConfirms()) return CFeeRate{0};
    if (success_threshold > 1) return CFeeRate{0};
    const double median{stats->EstimateMedianVal(target, sufficient, success_threshold, nBestSeenHeight, result)};
    if (median < 0) return CFeeRate{0};
    return CFeeRate{std::llround(median)};
}

unsigned int CBlockPolicyEstimator::MaxTrackedTarget(FeeHorizon horizon) const
{
    std::lock_guard lock{estimatorMutex};
    switch (horizon) {
    case FeeHorizon::Short: return shortHorizon->MaxConfirms();
    case FeeHorizon::Medium: return mediumHorizon->MaxConfirms();
    case FeeHorizon::Long: return longHorizon->MaxConfirms();
    }
    assert(false);
}

void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto start{SteadyClock::now()};
    size_t count;
    {
        std::lock_guard lock{estimatorMutex};
        count = trackedByTxid.size();
        // Each transaction that has waited at least a period of a horizon adds failures there.
        while (!trackedByTxid.empty()) RemoveTxLocked(trackedByTxid.begin()->first, /*in_block=*/false);
    }
    const auto elapsed{SteadyClock::now() - start};
    LogDebug(VNLog::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs\n", count,
             std::chrono::duration<double>(elapsed).count());
}

void CBlockPolicyEstimator::FlushAll()
{
    FlushUnconfirmed();
    FlushFeeEstimates();
}

bool CBlockPolicyEstimator::FlushFeeEstimates()
{
    // Never truncate the file in place: a crash or a full disk mid-write would lose everything learned. The new
    // contents go to a side file that replaces the old one only once it is complete and on disk.
    // Two flushes at once (the hourly one and one on request) would write the same side file.
    std::lock_guard flush_lock{m_flush_mutex};
    if (m_file_unopened) {
        LogWarning("Fee estimates are not written over %s, which could not be opened at start. Continue anyway.",
                   fs::PathToString(estimatesPath));
        return false;
    }
    const fs::path temp_path{SideFilePath(estimatesPath)};
    std::error_code ec;
    AutoFile fileout{fsbridge::fopen(temp_path, "wb")};
    const bool written{!fileout.IsNull() && Write(fileout)};
    const SideFileStep failed{written ? FinishSideFile(fileout) : SideFileStep::Commit};
    if (failed == SideFileStep::Commit) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", fs::PathToString(estimatesPath));
        fileout.fclose();
        fs::remove(temp_path, ec);
        return false;
    }
    if (failed == SideFileStep::Close) {
        const int err{errno};
        LogWarning("Failed to close fee estimates file %s: %s. Continuing anyway.", fs::PathToString(estimatesPath),
                   SystemErrorString(err));
        fs::remove(temp_path, ec);
        return false;
    }
    if (PlaceSideFile(estimatesPath) != SideFileStep::None) {
        LogWarning("Failed to replace fee estimates file %s. Continue anyway.", fs::PathToString(estimatesPath));
        fs::remove(temp_path, ec);
        return false;
    }
    LogInfo("Flushed fee estimates to %s.\n", fs::PathToString(estimatesPath.filename()));
    return true;
}

bool CBlockPolicyEstimator::Write(AutoFile& fileout) const
{
    try {
        std::lock_guard lock{estimatorMutex};
        fileout << CURRENT_FEES_FILE_VERSION; // version required to read
        fileout << int32_t{0};                // the second version field, unused
        fileout << nBestSeenHeight;
        if (CurrentSpan() > HistoricalSpan() / 2) {
            fileout << firstRecordedHeight << nBestSeenHeight;
        } else {
            fileout << historicalFirst << historicalBest;
        }
        fileout << Using<DoubleVector>(buckets);
        mediumHorizon->Write(fileout);
        shortHorizon->Write(fileout);
        longHorizon->Write(fileout);
    } catch (const std::exception&) {
        LogWarning("Unable to write policy estimator data (non-fatal)");
        return false;
    }
    return true;
}

bool CBlockPolicyEstimator::Read(AutoFile& filein)
{
    try {
        std::lock_guard lock{estimatorMutex};
        int32_t version_required, version_that_wrote;
        filein >> version_required >> version_that_wrote;
        if (version_required > CURRENT_FEES_FILE_VERSION) {
            throw std::runtime_error(textformat::format("File version (%d) too high to be read.", version_required));
        }
        uint32_t file_best_height;
        filein >> file_best_height;
        if (version_required < CURRENT_FEES_FILE_VERSION) {
            LogWarning("Incompatible old fee estimation data (non-fatal). Version: %d", version_required);
            return true;
        }

        uint32_t file_first, file_best;
        filein >> file_first >> file_best;
        if (file_first > file_best || file_best > file_best_height) {
            throw std::runtime_error("Corrupt estimates file. Historical block range for estimates is invalid");
        }
        std::vector<double> file_buckets;
        filein >> Using<DoubleVector>(file_buckets);
        const size_t bucket_count{file_buckets.size()};
        if (bucket_count <= 1 || bucket_count > 1000) {
            throw std::runtime_error("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }

        // Everything goes into new horizons first, so that a rejected file leaves the estimator as it was.
        auto medium{std::make_unique<TxConfirmStats>(buckets, bucketMap, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE)};
        auto short_term{std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE)};
        auto long_term{std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE)};
        medium->Read(filein, bucket_count);
        short_term->Read(filein, bucket_count);
        long_term->Read(filein, bucket_count);

        buckets = std::move(file_buckets);
        bucketMap.clear();
        for (unsigned int i = 0; i < buckets.size(); ++i) bucketMap[buckets[i]] = i;
        mediumHorizon = std::move(medium);
        shortHorizon = std::move(short_term);
        longHorizon = std::move(long_term);
        nBestSeenHeight = file_best_height;
        historicalFirst = file_first;
        historicalBest = file_best;
    } catch (const std::exception& e) {
        LogWarning("Unable to read policy estimator data (non-fatal): %s", e.what());
        return false;
    }
    return true;
}

int64_t CBlockPolicyEstimator::FileAgeHours() const
{
    std::error_code ec;
    const auto modified{fs::last_write_time(estimatesPath, ec)};
    if (ec) return 0;
    const auto now{fs::file_time_type::clock::now()};
    return std::chrono::duration_cast<std::chrono::hours>(now - modified).count();
}

FeeFilterQuantizer::FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& rng)
    : feeSet{[&] {
          std::set<double> steps{0};
          const CAmount per_kvb{min_incremental_fee.GetFeePerK()};
          const double lowest{per_kvb > 3 ? double(per_kvb / 2) : 1.0};
          for (double step = lowest; step <= MAX_FILTER_FEERATE; step *= FEE_FILTER_SPACING) steps.insert(step);
          return steps;
      }()},
      m_rng{rng}
{
}

CAmount FeeFilterQuantizer::Round(CAmount current_min_fee)
{
    auto it{feeSet.lower_bound(double(current_min_fee))};
    if (it == feeSet.end()) {
        --it;
    } else if (it != feeSet.begin()) {
        uint32_t draw;
        {
            std::lock_guard lock{m_rand_mutex};
            draw = uint32_t(m_rng.NextBits(32));
        }
        if (draw % 3 != 0) --it;
    }
    return static_cast<CAmount>(*it);
}
