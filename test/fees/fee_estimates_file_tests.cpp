#include <fees/fees_test_util.h>
#include <storage/storage_test_util.h>
#include <util/logging_test_util.h>

#include <policy/fees.h>
#include <streams.h>
#include <util/fs.h>
#include <util/side_file.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace fees_test;

namespace {

/** Size of a file of 190 buckets and the default horizons: the header, the boundaries and three records. */
constexpr size_t DEFAULT_FILE_SIZE{247985};

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good());
}

/** Builds an estimates file field by field, as the format describes it. */
class FileBuilder
{
public:
    std::string m_bytes;

    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) m_bytes.push_back(char(v >> (8 * i)));
    }
    void I32(int32_t v) { U32(uint32_t(v)); }
    void Double(double v)
    {
        const uint64_t bits{std::bit_cast<uint64_t>(v)};
        for (int i = 0; i < 8; ++i) m_bytes.push_back(char(bits >> (8 * i)));
    }
    void Compact(uint64_t n)
    {
        if (n < 253) {
            m_bytes.push_back(char(n));
        } else {
            m_bytes.push_back(char(253));
            m_bytes.push_back(char(n & 0xff));
            m_bytes.push_back(char(n >> 8));
        }
    }
    void Doubles(const std::vector<double>& values)
    {
        Compact(values.size());
        for (double v : values) Double(v);
    }
    void Header(int32_t version, uint32_t best, uint32_t first, uint32_t last, const std::vector<double>& buckets)
    {
        I32(version);
        I32(0);
        U32(best);
        U32(first);
        U32(last);
        Doubles(buckets);
    }
    /** One horizon record in which each bucket confirmed one transaction at 1000 per kvB in time, and none
     *  failed. */
    void Horizon(double decay, uint32_t scale, size_t periods, size_t buckets)
    {
        Double(decay);
        U32(scale);
        Doubles(std::vector<double>(buckets, 1000)); // fee-rate sums
        Doubles(std::vector<double>(buckets, 1));    // counts
        Compact(periods);
        for (size_t p = 0; p < periods; ++p) Doubles(std::vector<double>(buckets, 1));
        Compact(periods);
        for (size_t p = 0; p < periods; ++p) Doubles(std::vector<double>(buckets, 0));
    }
};

std::vector<double> Boundaries(size_t count)
{
    std::vector<double> b;
    for (size_t i = 0; i < count; ++i) b.push_back(1000.0 + 100.0 * double(i));
    return b;
}

/** A whole, valid file of `buckets` boundaries with the default horizons, except where a test changes a field. */
struct FileLayout {
    int32_t version{149900};
    uint32_t best{500};
    uint32_t first{100};
    uint32_t last{400};
    size_t buckets{190};
    size_t long_periods{42};
    uint32_t long_scale{24};
    double medium_decay{0.9952};
    uint32_t medium_scale{2};
    size_t short_periods{12};
};

std::string BuildFile(const FileLayout& layout)
{
    FileBuilder f;
    f.Header(layout.version, layout.best, layout.first, layout.last, Boundaries(layout.buckets));
    f.Horizon(layout.medium_decay, layout.medium_scale, 24, layout.buckets);
    f.Horizon(0.962, 1, layout.short_periods, layout.buckets);
    f.Horizon(0.99931, layout.long_scale, layout.long_periods, layout.buckets);
    return f.m_bytes;
}

class FeeEstimatesFileTest : public GlobalLogger
{
protected:
    ScratchDir m_dir;
    fs::path m_path{m_dir.Path() / "fee_estimates.dat"};


    /** The bytes an estimator writes; the file at `m_path` is replaced. */
    std::string Written(CBlockPolicyEstimator& estimator)
    {
        EXPECT_TRUE(estimator.FlushFeeEstimates());
        return ReadBytes(m_path);
    }

    /** The file of an estimator that learned nothing. */
    std::string EmptyFile()
    {
        const fs::path other{m_dir.Path() / "empty" / "fee_estimates.dat"};
        fs::create_directories(other.parent_path());
        CBlockPolicyEstimator empty{other, false};
        EXPECT_TRUE(empty.FlushFeeEstimates());
        return ReadBytes(other);
    }

    /** 300 blocks from height 100 on, each with 5 transactions at each of three fee levels: 40000 per kvB
     *  confirmed in the next block, 15000 after 4 blocks, 4000 after 30. */
    static void FeedThreeLevels(CBlockPolicyEstimator& estimator)
    {
        HistoryFeeder feeder{estimator};
        for (int b = 0; b < 300; ++b) {
            feeder.AddMany(5, 40000, 1);
            feeder.AddMany(5, 15000, 4);
            feeder.AddMany(5, 4000, 30);
            feeder.Mine();
        }
    }

    /** The file of an estimator fed FeedThreeLevels. */
    std::string LearnedFile()
    {
        const fs::path other{m_dir.Path() / "learned" / "fee_estimates.dat"};
        fs::create_directories(other.parent_path());
        CBlockPolicyEstimator estimator{other, false};
        FeedThreeLevels(estimator);
        EXPECT_TRUE(estimator.FlushFeeEstimates());
        return ReadBytes(other);
    }

    /** Reads bytes through Read into a fresh estimator; false when rejected. The estimator's own file then holds
     *  what it kept. */
    bool ReadInto(const std::string& bytes, std::unique_ptr<CBlockPolicyEstimator>& estimator)
    {
        const fs::path input{m_dir.Path() / "input.dat"};
        WriteBytes(input, bytes);
        fs::remove(m_path);
        estimator = std::make_unique<CBlockPolicyEstimator>(m_path, false);
        AutoFile file{fsbridge::fopen(input, "rb")};
        return estimator->Read(file);
    }
};

} // namespace

TEST_F(FeeEstimatesFileTest, RoundTripRestoresEveryAverageAndHasTheExactSize)
{
    const fs::path original_path{m_dir.Path() / "original" / "fee_estimates.dat"};
    fs::create_directories(original_path.parent_path());
    CBlockPolicyEstimator original{original_path, false};
    FeedThreeLevels(original);
    ASSERT_TRUE(original.FlushFeeEstimates());
    EXPECT_TRUE(Logged("Flushed fee estimates to fee_estimates.dat."));
    const std::string bytes{ReadBytes(original_path)};
    ASSERT_EQ(bytes.size(), DEFAULT_FILE_SIZE);
    EXPECT_FALSE(fs::exists(original_path.parent_path() / "fee_estimates.dat.new"));

    // The header: version 149900, the unused field, the best height and the span of this run's records.
    FileBuilder header;
    header.Header(149900, 400, 101, 400, {});
    EXPECT_EQ(bytes.substr(0, 20), header.m_bytes.substr(0, 20));

    fs::copy_file(original_path, m_path);
    CBlockPolicyEstimator loaded{m_path, false};
    EXPECT_EQ(Written(loaded), bytes) << "every average and boundary comes back exactly";
    for (int target : {1, 2, 4, 12}) {
        EXPECT_EQ(loaded.EstimateRawFeeRate(target, 0.85, FeeHorizon::Short, nullptr),
                  original.EstimateRawFeeRate(target, 0.85, FeeHorizon::Short, nullptr));
    }
    EXPECT_EQ(loaded.EstimateRawFeeRate(4, 0.85, FeeHorizon::Short, nullptr), CFeeRate{15000});
    // The span written comes back as the historical span: 299 blocks support targets up to 149.
    FeeCalculationInfo info;
    loaded.EstimateFeeForTarget(1008, &info, false);
    EXPECT_EQ(info.usedTarget, 149);
}

TEST_F(FeeEstimatesFileTest, MissingFileLeavesEstimatorEmptyAndFlushCreatesIt)
{
    CBlockPolicyEstimator estimator{m_path, false};
    EXPECT_TRUE(Logged(fs::PathToString(m_path) + " is not found. Continue anyway."));
    EXPECT_EQ(estimator.EstimateFeeForTarget(6, nullptr, false), CFeeRate{0});
    ASSERT_TRUE(estimator.FlushFeeEstimates());
    EXPECT_EQ(ReadBytes(m_path).size(), DEFAULT_FILE_SIZE);
}

TEST_F(FeeEstimatesFileTest, AFileThatCannotBeOpenedIsNeitherReadNorWrittenOver)
{
    // A link to itself opens with ELOOP: a file that is there and that the system will not open, as a mode or an
    // owner would make it for an unprivileged node. No flush replaces it.
    fs::create_symlink(m_path.filename(), m_path);
    CBlockPolicyEstimator estimator{m_path, false};
    EXPECT_TRUE(Logged("Cannot open " + fs::PathToString(m_path) + ": " + SystemErrorString(ELOOP) +
                       "; fee estimates start afresh, and the file is kept"));
    EXPECT_FALSE(Logged("is not found"));
    EXPECT_FALSE(estimator.FlushFeeEstimates());
    EXPECT_TRUE(Logged("Fee estimates are not written over " + fs::PathToString(m_path) +
                       ", which could not be opened at start. Continue anyway."));
    estimator.FlushAll();
    EXPECT_TRUE(fs::is_symlink(m_path));
    EXPECT_EQ(std::filesystem::read_symlink(m_path), m_path.filename());
    EXPECT_FALSE(fs::exists(fs::symlink_status(SideFilePath(m_path))));
}

TEST_F(FeeEstimatesFileTest, VersionAboveAndBelowTheCurrentOne)
{
    const std::string empty{EmptyFile()};
    std::string bytes{LearnedFile()};

    std::memcpy(bytes.data(), "\x8b\x49\x02\x00", 4); // 149899
    WriteBytes(m_path, bytes);
    m_lines.clear();
    {
        CBlockPolicyEstimator estimator{m_path, false};
        EXPECT_TRUE(Logged("Incompatible old fee estimation data (non-fatal). Version: 149899"));
        EXPECT_FALSE(Logged("Failed to read fee estimates from"));
        EXPECT_EQ(Written(estimator), empty);
    }

    std::memcpy(bytes.data(), "\x8d\x49\x02\x00", 4); // 149901
    WriteBytes(m_path, bytes);
    m_lines.clear();
    {
        CBlockPolicyEstimator estimator{m_path, false};
        EXPECT_TRUE(Logged("Unable to read policy estimator data (non-fatal): File version (149901) too high to be read."));
        EXPECT_TRUE(Logged("Failed to read fee estimates from " + fs::PathToString(m_path) + ". Continue anyway."));
        EXPECT_EQ(Written(estimator), empty);
    }
}

TEST_F(FeeEstimatesFileTest, StaleFileIsIgnoredUnlessAccepted)
{
    const std::string learned{LearnedFile()};
    const std::string empty{EmptyFile()};
    const auto set_age = [&](std::chrono::minutes age) {
        WriteBytes(m_path, learned);
        fs::last_write_time(m_path, fs::file_time_type::clock::now() - age);
    };
    using std::chrono::hours, std::chrono::minutes;

    set_age(hours{60} + minutes{59});
    {
        CBlockPolicyEstimator estimator{m_path, false};
        EXPECT_EQ(Written(estimator), learned);
    }
    set_age(hours{61});
    m_lines.clear();
    {
        CBlockPolicyEstimator estimator{m_path, false};
        EXPECT_TRUE(Logged("Fee estimation file " + fs::PathToString(m_path) +
                           " too old (age=61 > 60 hours) and will not be used to avoid serving stale estimates."));
        EXPECT_EQ(Written(estimator), empty);
    }
    set_age(hours{61});
    {
        CBlockPolicyEstimator estimator{m_path, /*read_stale_estimates=*/true};
        EXPECT_EQ(Written(estimator), learned);
    }
}

TEST_F(FeeEstimatesFileTest, ContentsAreCheckedBeforeAnythingIsTaken)
{
    struct Case {
        const char* name;
        FileLayout layout;
        const char* error; // nullptr: accepted
    };
    const Case cases[]{
        {"defaults", {}, nullptr},
        {"span 0 and 0", {.first = 0, .last = 0}, nullptr},
        {"span first above last", {.first = 401, .last = 400}, "Historical block range for estimates is invalid"},
        {"span last above best", {.best = 399}, "Historical block range for estimates is invalid"},
        {"1 boundary", {.buckets = 1}, "Must have between 2 and 1000 feerate buckets"},
        {"2 boundaries", {.buckets = 2}, nullptr},
        {"1000 boundaries", {.buckets = 1000}, nullptr},
        {"1001 boundaries", {.buckets = 1001}, "Must have between 2 and 1000 feerate buckets"},
        {"1008 confirms", {.long_periods = 42}, nullptr},
        {"1032 confirms", {.long_periods = 43},
         "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"},
        {"no periods", {.long_periods = 0}, "Must maintain estimates for between 1 and 1008"},
        {"decay 1", {.medium_decay = 1.0}, "Decay must be between 0 and 1 (non-inclusive)"},
        {"decay 0", {.medium_decay = 0.0}, "Decay must be between 0 and 1 (non-inclusive)"},
        {"scale 0", {.medium_scale = 0}, "Scale must be non-zero"},
    };
    const std::string empty{EmptyFile()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_lines.clear();
        std::unique_ptr<CBlockPolicyEstimator> estimator;
        const bool accepted{ReadInto(BuildFile(c.layout), estimator)};
        if (c.error) {
            EXPECT_FALSE(accepted);
            EXPECT_TRUE(Logged("Unable to read policy estimator data (non-fatal): "));
            EXPECT_TRUE(Logged(c.error));
            EXPECT_EQ(Written(*estimator), empty) << "nothing of a rejected file is used";
        } else {
            EXPECT_TRUE(accepted);
        }
    }
}

TEST_F(FeeEstimatesFileTest, RecordBucketCountsMustMatchTheBoundaries)
{
    // The sizes of the medium record's parts in a file of 10 boundaries; the last row of each matrix may differ.
    struct Shape {
        size_t sums{10}, counts{10}, conf_rows{1}, conf_last{10}, fail_rows{1}, fail_last{10};
        const char* error;
    };
    const Shape cases[]{
        {.sums = 9, .error = "Mismatch in feerate average bucket count"},
        {.counts = 11, .error = "Mismatch in tx count bucket count"},
        {.conf_rows = 2, .conf_last = 9, .error = "Mismatch in feerate conf average bucket count"},
        {.fail_rows = 2, .error = "Mismatch in confirms tracked for failures"},
        {.fail_last = 3, .error = "Mismatch in one of failure average bucket counts"},
    };
    const auto matrix = [](FileBuilder& f, size_t rows, size_t last) {
        f.Compact(rows);
        for (size_t r = 0; r < rows; ++r) f.Doubles(std::vector<double>(r + 1 == rows ? last : 10, 1));
    };
    for (const Shape& c : cases) {
        SCOPED_TRACE(c.error);
        FileBuilder f;
        f.Header(149900, 10, 0, 0, Boundaries(10));
        f.Double(0.9952);
        f.U32(2);
        f.Doubles(std::vector<double>(c.sums, 1));
        f.Doubles(std::vector<double>(c.counts, 1));
        matrix(f, c.conf_rows, c.conf_last);
        matrix(f, c.fail_rows, c.fail_last);
        f.Horizon(0.962, 1, 12, 10);
        f.Horizon(0.99931, 24, 42, 10);
        m_lines.clear();
        std::unique_ptr<CBlockPolicyEstimator> estimator;
        EXPECT_FALSE(ReadInto(f.m_bytes, estimator));
        EXPECT_TRUE(Logged(c.error));
    }
}

// A file may carry its own boundaries; they replace the defaults for the rest of the run and for later writes.
TEST_F(FeeEstimatesFileTest, BoundariesOfTheFileReplaceTheDefaults)
{
    const FileLayout layout{.buckets = 100};
    const std::string bytes{BuildFile(layout)};
    WriteBytes(m_path, bytes);
    CBlockPolicyEstimator estimator{m_path, false};
    EXPECT_EQ(Written(estimator), bytes);

    // The highest boundary of this file is finite: a rate above it counts in the highest bucket.
    const CTransactionRef tx{UniqueTx(1)};
    estimator.processTransaction(TrackableInfo(tx, 50'000'000, layout.best));
    estimator.processBlock({RemovedMempoolTransactionInfo{tx, 50'000'000, 1000, layout.best}}, layout.best + 1);
    EXPECT_NE(Written(estimator), bytes);
    EXPECT_EQ(ReadBytes(m_path).size(), bytes.size());
}

// A file may give a horizon a longer reach than the next one; estimates then never look past a horizon's reach.
TEST_F(FeeEstimatesFileTest, HorizonsOfTheFileNeedNotBeOrderedByReach)
{
    const FileLayout layout{.best = 3000, .first = 1, .last = 3000, .buckets = 20, .short_periods = 1008};
    const std::string bytes{BuildFile(layout)};
    WriteBytes(m_path, bytes);
    CBlockPolicyEstimator estimator{m_path, false};
    ASSERT_EQ(Written(estimator), bytes);
    EXPECT_EQ(estimator.MaxTrackedTarget(FeeHorizon::Short), 1008u);
    EXPECT_EQ(estimator.MaxTrackedTarget(FeeHorizon::Medium), 48u);
    for (int target = 1; target <= 1008; ++target) {
        for (bool conservative : {false, true}) {
            FeeCalculationInfo info;
            EXPECT_EQ(estimator.EstimateFeeForTarget(target, &info, conservative), CFeeRate{1000}) << target;
            EXPECT_EQ(info.usedTarget, std::max(target, 2));
        }
    }
}

TEST_F(FeeEstimatesFileTest, FileCutShortAnywhereIsRejectedAsAWhole)
{
    const std::string learned{LearnedFile()};
    const std::string empty{EmptyFile()};
    std::vector<size_t> cuts{0, 3, 4, 8, 12, 16, 20, 21, 1540, 1541, learned.size() - 8, learned.size() - 1};
    for (size_t cut = 997; cut < learned.size(); cut += 9973) cuts.push_back(cut);
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        std::unique_ptr<CBlockPolicyEstimator> estimator;
        EXPECT_FALSE(ReadInto(learned.substr(0, cut), estimator));
        EXPECT_EQ(Written(*estimator), empty);
    }
}

// The file is replaced only once its successor is complete: a write that fails leaves the old file whole.
TEST_F(FeeEstimatesFileTest, FailedWriteLeavesTheOldFileWhole)
{
    const std::string learned{LearnedFile()};
    WriteBytes(m_path, learned);
    CBlockPolicyEstimator estimator{m_path, false};
    HistoryFeeder feeder{estimator, 1000};
    feeder.AddMany(20, 9000, 1);
    feeder.Mine();

    // The disk fills up part way: files may not grow beyond 100,000 bytes.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler{std::signal(SIGXFSZ, SIG_IGN)};
    struct rlimit small{old_limit};
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    m_lines.clear();
    const bool flushed{estimator.FlushFeeEstimates()};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(flushed);
    EXPECT_TRUE(Logged("Failed to write fee estimates to " + fs::PathToString(m_path) + ". Continue anyway."));
    EXPECT_EQ(ReadBytes(m_path), learned);
    EXPECT_FALSE(fs::exists(m_dir.Path() / "fee_estimates.dat.new")) << "the partial file is removed";

    // The side file cannot be created: nothing is written.
    fs::create_directories(m_dir.Path() / "fee_estimates.dat.new" / "x");
    EXPECT_FALSE(estimator.FlushFeeEstimates());
    EXPECT_EQ(ReadBytes(m_path), learned);
    fs::remove_all(m_dir.Path() / "fee_estimates.dat.new");

    // Once the disk has room the next flush replaces the file.
    EXPECT_TRUE(estimator.FlushFeeEstimates());
    EXPECT_NE(ReadBytes(m_path), learned);
    EXPECT_EQ(ReadBytes(m_path).size(), DEFAULT_FILE_SIZE);
}
