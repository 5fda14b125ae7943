/*
 * Checks how a mempool is written to and read back from two files: mempool.dat with transactions,
 * fee deltas and the unbroadcast set, and mempool-dranq.dat with the priority deltas. The fixture
 * dumps a source pool and loads the files into a separate target pool, while a submitter callback
 * records what arrives and in which order. Some tests compare the files byte by byte or write them
 * by hand, and others swap the function that opens files in order to provoke failures. The failure
 * tests hold the dump to leaving no side files behind, and the load to telling a missing file from
 * one that cannot be opened. Log lines are part of the checked behaviour, so changing their
 * wording breaks tests here.
 */
#include <node/mempool_persist.h>

#include <mempool/mempool_test_util.h>
#include <storage/storage_test_util.h>
#include <util/logging_test_util.h>

#include <crypto/common.h>
#include <serialize.h>
#include <streams.h>
#include <txmempool.h>
#include <util/double_bits.h>
#include <util/syserror.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

// Gives an empty vector when the file cannot be opened, so callers check the size or the existence
// of the file as well.
std::vector<uint8_t> FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// The stream is flushed and closed when it goes out of scope, so the bytes are in the file once
// this returns.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

/** Opens everything but the side file of the priority file. */
FILE* OpenAllButPrioritySide(const fs::path& path, const char* mode)
{
    // Compares the whole file name, suffix included, so the final priority file still opens.
    if (fs::PathToString(path.filename()) == "mempool-dranq.dat.new") return nullptr;
    return fsbridge::fopen(path, mode);
}

/** Creates the side file `full` as a full disk would, empty, and hands back a stream whose writes fail with ENOSPC;
 *  every other file opens as usual. */
FILE* OpenOnFullDisk(const fs::path& path, const char* mode, const std::string& full)
{
    if (fs::PathToString(path.filename()) != full) return fsbridge::fopen(path, mode);
    // The real side file is created so that a test can see whether the failed dump removes it
    // again; the stream returned below is not connected to it.
    if (FILE* created{fsbridge::fopen(path, mode)}) std::fclose(created);
    // The writes are buffered, so for a small dump the error may show up only when the stream is
    // flushed or closed.
    return std::fopen("/dev/full", "wb");
}
// An opener is a plain function of path and mode, so the name of the failing file is fixed by a
// wrapper rather than passed in.
FILE* OpenPoolSideOnFullDisk(const fs::path& path, const char* mode)
{
    return OpenOnFullDisk(path, mode, "mempool.dat.new");
}
FILE* OpenPrioritySideOnFullDisk(const fs::path& path, const char* mode)
{
    return OpenOnFullDisk(path, mode, "mempool-dranq.dat.new");
}

/**
 * A source pool with a parent and child, a transaction outside the pool with deltas, and an unbroadcast entry;
 * files in a scratch directory; loads into a second pool through a submitter that adds transactions as acceptance
 * would (a fee of 1000 each).
 */
class PersistTest : public GlobalLogger
{
protected:
    // The mocked clock stands still at this value, which makes entry times and the expiry cutoff
    // exact.
    static constexpr int64_t NOW{1'700'000'000};
    ScratchDir m_dir;
    fs::path m_path{m_dir.Path() / "mempool.dat"};
    fs::path m_dranq{m_dir.Path() / "mempool-dranq.dat"};
    PoolTestHelper m_source;
    PoolTestHelper m_target;
    std::vector<CTransactionRef> m_submitted;
    // Read by the callback in Load() at each poll, so a test sets it before loading.
    bool m_interrupt{false};

    void SetUp() override
    {
        GlobalLogger::SetUp();
        SetMockTime(NOW);
    }
    void TearDown() override
    {
        // Zero gives the real clock back, so that later tests do not inherit the mocked time.
        SetMockTime(0);
        GlobalLogger::TearDown();
    }

    // True only for LOADED, so a missing file and one that cannot be opened both give false; tests
    // that need the difference call LoadMempool themselves. The log lines are cleared on each call
    // but m_submitted is not, so a test that loads twice clears it in between.
    bool Load(node::ImportMempoolOptions opts = {}, const fs::path& path = {})
    {
        m_lines.clear();
        const auto submit = [&](const CTransactionRef& tx, int64_t time, std::string&) {
            m_submitted.push_back(tx);
            // The fee is fixed at 1000 whatever the outputs say, and the modified fees expected by
            // the tests build on it.
            AddTx(m_target.Pool(), tx, 1000, {.time = time});
            return true;
        };
        // An empty path stands for the default file here, which is why the test of an empty path
        // does not go through this helper.
        return node::LoadMempool(m_target.Pool(), path.empty() ? m_path : path, submit,
                                 [&] { return m_interrupt; }, std::move(opts)) == node::MempoolFileLoad::LOADED;
    }

    bool Dump(fsbridge::FopenFn opener = fsbridge::fopen)
    {
        m_lines.clear();
        return node::DumpMempool(m_source.Pool(), m_path, opener);
    }

    /** Writes a mempool.dat of version 1 by hand, with the given (tx, time, fee delta) records and no maps. */
    void WriteV1(const std::vector<std::tuple<CTransactionRef, int64_t, int64_t>>& records)
    {
        DataStream s;
        s << uint64_t{1} << uint64_t(records.size());
        for (const auto& [tx, time, delta] : records) s << TX_PARAMS_WITNESS(*tx) << time << delta;
        WriteCompactSize(s, 0);
        WriteCompactSize(s, 0);
        const auto* p{reinterpret_cast<const uint8_t*>(s.data())};
        WriteBytes(m_path, {p, p + s.size()});
    }

    // Indexing the result with an absent txid would insert a default record, so a test that must
    // prove a record's absence checks the size or the list itself.
    std::map<Txid, PrioritisationRecord> Prioritisations(CTxMemPool& pool)
    {
        std::map<Txid, PrioritisationRecord> result;
        for (const PrioritisationRecord& r : pool.ListPrioritisations()) result.emplace(r.txid, r);
        return result;
    }
};

TEST_F(PersistTest, AnEmptyPoolWritesTwentySevenBytesAndRemovesTheOldPriorityFile)
{
    // A leftover from an earlier dump: a pool without priority deltas has to remove it, or the
    // next load would pair it with the new pool file.
    WriteBytes(m_dranq, {1, 2, 3});
    ASSERT_TRUE(Dump());
    const std::vector<uint8_t> bytes{FileBytes(m_path)};
    // 8 bytes of version, 1 of key length, 8 of key, 8 of transaction count and 1 for each of the
    // two empty collections.
    ASSERT_EQ(bytes.size(), 27u);
    EXPECT_EQ(ReadLE64(bytes.data()), 2u);
    EXPECT_EQ(bytes[8], 8u) << "the key is stored as a byte vector of 8";
    // Every byte after the key is its plain value (all zero: no transactions, no deltas, no unbroadcast) XORed with
    // the key byte of its offset.
    for (size_t p = 17; p < 27; ++p) EXPECT_EQ(bytes[p], bytes[9 + p % 8]) << p;
    EXPECT_FALSE(fs::exists(m_dranq));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "mempool.dat.new"));
    EXPECT_TRUE(Logged("Writing 0 mempool prioritizations to file..."));
    EXPECT_TRUE(Logged("Dumped mempool: "));

    ASSERT_TRUE(Load());
    EXPECT_TRUE(Logged("Imported mempool transactions from file: 0 succeeded, 0 failed, 0 expired, 0 already there, 0 "
                       "waiting for initial broadcast"));
}

TEST_F(PersistTest, APoolSurvivesTheRoundTripInBothVersions)
{
    const CTransactionRef parent{MakeTx({m_source.FreshCoin()}, {10'000, 10'000})};
    const CTransactionRef child{MakeTx({{parent->GetHash(), 0}}, {9000})};
    const Txid parent_txid{parent->GetHash()}, child_txid{child->GetHash()};
    const Txid outside{FakeTxid(4242)};

    // Filled by the version 1 pass and compared in the version 2 pass, so the loop has to run the
    // legacy format first.
    std::vector<uint8_t> v1_body;
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "version 1" : "version 2");
        // The same pool each time, with the format option of its own.
        m_source.m_pool.reset();
        // Set after the reset and before the next use of Pool(), so that the new pool is made with
        // it.
        m_source.m_opts.persist_legacy_format = legacy;
        AddTx(m_source.Pool(), parent, 1000, {.time = NOW - 100});
        AddTx(m_source.Pool(), child, 1000, {.time = NOW - 50});
        m_source.Pool().PrioritiseTransaction(parent_txid, 1.5, 700);
        m_source.Pool().PrioritiseTransaction(outside, 2.5, 300);
        // With a fee delta of zero this record has only a priority to carry, so it comes back
        // through the priority file alone.
        m_source.Pool().PrioritiseTransaction(child_txid, -4.0, 0);
        m_source.Pool().MarkUnbroadcast(child_txid);
        ASSERT_TRUE(Dump());

        const std::vector<uint8_t> bytes{FileBytes(m_path)};
        ASSERT_EQ(ReadLE64(bytes.data()), legacy ? 1u : 2u);
        if (legacy) {
            // Without its 8 bytes of version, the body can be compared with the decoded version 2
            // body.
            v1_body.assign(bytes.begin() + 8, bytes.end());
        } else {
            // The same contents as version 1, each byte XORed with the key byte of its offset in the file.
            ASSERT_EQ(bytes.size(), v1_body.size() + 17);
            std::vector<uint8_t> plain(bytes.begin() + 17, bytes.end());
            // The first body byte has i = 0 and file offset 17, so it is decoded with key byte 1,
            // at position 10 of the file.
            for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= bytes[9 + (17 + i) % 8];
            EXPECT_EQ(plain, v1_body);
            EXPECT_NE(std::vector<uint8_t>(bytes.begin() + 17, bytes.end()), v1_body);
        }
        ASSERT_TRUE(fs::exists(m_dranq));
        EXPECT_TRUE(Logged("Writing 2 mempool transactions to file..."));
        EXPECT_TRUE(Logged("Writing 1 unbroadcast transactions to file."));
        EXPECT_TRUE(Logged("Writing 3 mempool prioritizations to file..."));

        m_target.m_pool.reset();
        m_submitted.clear();
        ASSERT_TRUE(Load());
        // Parents first, with their stored entry times.
        ASSERT_EQ(m_submitted.size(), 2u);
        // The order matters, as a child offered before its parent would have no input to spend.
        EXPECT_EQ(m_submitted[0]->GetHash(), parent_txid);
        EXPECT_EQ(m_target.Pool().GetEntry(parent_txid)->GetEntryTime(), NOW - 100);
        EXPECT_EQ(m_target.Pool().GetEntry(child_txid)->GetEntryTime(), NOW - 50);
        // Each fee delta once: the pool entry's in its record, the outside one in the delta map.
        EXPECT_EQ(m_target.Pool().GetEntry(parent_txid)->GetModFee(), 1700);
        auto records{Prioritisations(m_target.Pool())};
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[parent_txid].fee_delta, 700);
        EXPECT_EQ(records[parent_txid].priority_delta, 1.5);
        EXPECT_EQ(records[outside].fee_delta, 300);
        EXPECT_EQ(records[outside].priority_delta, 2.5);
        EXPECT_EQ(records[child_txid].fee_delta, 0);
        EXPECT_EQ(records[child_txid].priority_delta, -4.0);
        EXPECT_EQ(m_target.Pool().CopyUnbroadcastSet(), std::set<Txid>{child_txid});
        EXPECT_TRUE(Logged("Imported mempool transactions from file: 2 succeeded, 0 failed, 0 expired, 0 already "
                           "there, 1 waiting for initial broadcast"));
    }
}

TEST_F(PersistTest, ThePriorityFileHoldsEveryNonZeroPriorityDeltaAsItsBitPattern)
{
    // Inserted before FakeTxid(1) on purpose, so that the order in the file cannot come from the
    // order of insertion. NaN compares unequal to zero and is therefore written, while negative
    // zero compares equal and is not.
    m_source.Pool().PrioritiseTransaction(FakeTxid(2), std::nan(""), 0);
    m_source.Pool().PrioritiseTransaction(FakeTxid(1), 0.25, 0);
    m_source.Pool().PrioritiseTransaction(FakeTxid(3), -0.0, 5); // negative zero: not written
    ASSERT_TRUE(Dump());
    const std::vector<uint8_t> bytes{FileBytes(m_dranq)};
    // 8 bytes of version, 1 of count and 40 per record: a txid of 32 bytes and the 8 bytes of the
    // double, 89 in all.
    ASSERT_EQ(bytes.size(), 8u + 1 + 2 * 40);
    EXPECT_EQ(ReadLE64(bytes.data()), 0u);
    EXPECT_EQ(bytes[8], 2u);
    // In txid byte order: FakeTxid(1) before FakeTxid(2).
    EXPECT_EQ(bytes[9], 1u);
    EXPECT_EQ(ReadLE64(bytes.data() + 9 + 32), DoubleToBits(0.25));
    EXPECT_EQ(bytes[9 + 40], 2u);
    // The second record starts at 9 + 40 and its value 32 bytes later, at 81. NaN is unequal even
    // to itself, so the check asks isnan instead of comparing.
    EXPECT_TRUE(std::isnan(DoubleFromBits(ReadLE64(bytes.data() + 9 + 72))));
}

TEST_F(PersistTest, DamagedOrForeignFilesAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged; //!< null: no line at all
    };
    const std::vector<uint8_t> v3{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Version 2 followed by a key length of 7, seven key bytes and zeros; the length alone must be
    // enough for the refusal.
    const std::vector<uint8_t> short_key{2, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    // Version 1 with a count of 5, but just one byte of the first transaction, so reading runs
    // past the end.
    const std::vector<uint8_t> truncated{1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2};
    const Case cases[]{
        {"version 3", v3, nullptr},
        {"a key of 7 bytes", short_key,
         "Failed to deserialize mempool data on file: Obfuscation key size should be exactly 8 bytes long. "
         "Continuing anyway."},
        {"a file shorter than its count", truncated, "Failed to deserialize mempool data on file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(m_path, c.bytes);
        EXPECT_FALSE(Load());
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged));
        } else {
            // An unknown version is refused without a word, unlike the damaged files.
            EXPECT_TRUE(m_lines.empty());
        }
    }

    EXPECT_FALSE(Load({}, m_dir.Path() / "absent.dat"));
    EXPECT_TRUE(Logged("Failed to open mempool file. Continuing anyway."));
    m_lines.clear();
    // Called directly, since Load() would replace the empty path. Both callbacks can be null
    // because the function returns before it needs them.
    EXPECT_EQ(node::LoadMempool(m_target.Pool(), fs::path{}, nullptr, nullptr, {}),
              node::MempoolFileLoad::NOT_LOADED);
    EXPECT_TRUE(m_lines.empty());
}

// The error the opener below fails with (0: none set).
int g_open_error{0};
// The opener has no state of its own, so the error to report comes from the global, which each
// case sets before loading.
FILE* FailingOpen(const fs::path&, const char*)
{
    errno = g_open_error;
    return nullptr;
}

TEST_F(PersistTest, OnlyAMissingFileIsNotFoundAnyOtherOpenFailureKeepsTheFileUnread)
{
    // Only a missing file is one the stop may write anew; any other failure says nothing of what the file holds.
    using enum node::MempoolFileLoad;
    struct Case {
        int error;
        node::MempoolFileLoad load;
    };
    // The case with 0 is an open that fails without setting an error; it must count as unreadable
    // and is logged as EIO.
    const Case cases[]{{ENOENT, NOT_LOADED}, {EACCES, CANNOT_OPEN}, {EMFILE, CANNOT_OPEN}, {ENFILE, CANNOT_OPEN},
                       {0, CANNOT_OPEN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        g_open_error = c.error;
        m_lines.clear();
        const node::MempoolFileLoad load{node::LoadMempool(
            m_target.Pool(), m_path, [](const CTransactionRef&, int64_t, std::string&) { return true; },
            [] { return false; }, {.mockable_fopen_function = FailingOpen})};
        EXPECT_EQ(load, c.load);
        if (c.load == NOT_LOADED) {
            EXPECT_TRUE(Logged("Failed to open mempool file. Continuing anyway."));
        } else {
            EXPECT_TRUE(Logged("Cannot open " + fs::PathToString(m_path) + ": " +
                               SystemErrorString(c.error != 0 ? c.error : EIO) +
                               "; the mempool starts without its transactions, and the file is kept"));
        }
    }
}

// The error the opener below fails with for the priority file alone.
int g_priority_open_error{0};
// Matches the file name alone, so mempool.dat in the same directory opens normally and its
// transactions still load.
FILE* PriorityFileFailingOpen(const fs::path& path, const char* mode)
{
    if (path.filename() == node::MEMPOOL_DRANQ_FILENAME) {
        errno = g_priority_open_error;
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

TEST_F(PersistTest, APriorityFileThatCannotBeOpenedMakesTheLoadOneThatMustNotBeWrittenOver)
{
    // The transactions load; the pool must still count as not loaded, or the stop's dump would replace the priority
    // file (or remove it, for a pool without deltas) unread.
    m_source.AddRoot(1000, NOW);
    m_source.Pool().PrioritiseTransaction(FakeTxid(9), 3.0, 0);
    ASSERT_TRUE(Dump());
    using enum node::MempoolFileLoad;
    struct Case {
        int error;
        node::MempoolFileLoad load;
    };
    for (const Case& c : {Case{ENOENT, LOADED}, Case{EACCES, CANNOT_OPEN}, Case{EMFILE, CANNOT_OPEN}}) {
        SCOPED_TRACE(c.error);
        g_priority_open_error = c.error;
        // Each case needs an empty target, or the transaction of the previous case would already
        // be there.
        m_target.m_pool.reset();
        m_submitted.clear();
        m_lines.clear();
        // Calls LoadMempool directly because the exact result matters, and Load() would turn
        // CANNOT_OPEN into a plain false.
        const node::MempoolFileLoad load{node::LoadMempool(
            m_target.Pool(), m_path,
            [&](const CTransactionRef& tx, int64_t time, std::string&) {
                AddTx(m_target.Pool(), tx, 1000, {.time = time});
                return true;
            },
            [] { return false; }, {.mockable_fopen_function = PriorityFileFailingOpen})};
        EXPECT_EQ(load, c.load);
        EXPECT_TRUE(Logged("Imported mempool transactions from file: 1 succeeded"));
        EXPECT_TRUE(m_target.Pool().ListPrioritisations().empty());
        // Compares two truth values, so the line must appear for the unreadable cases and must be
        // absent when the file is merely missing.
        EXPECT_EQ(Logged("Cannot open " + fs::PathToString(m_dranq) + ": " + SystemErrorString(c.error) +
                         "; the mempool starts without its prioritizations, and the files are kept"),
                  c.load == CANNOT_OPEN);
    }
}

TEST_F(PersistTest, EntriesAtTheExpiryCutoffAreExpired)
{
    const int64_t expiry{m_target.m_opts.expiry_seconds};
    const CTransactionRef at_cutoff{MakeTx({m_source.FreshCoin()}, {1000})};
    const CTransactionRef after_cutoff{MakeTx({m_source.FreshCoin()}, {1000})};
    // The cutoff is NOW - expiry, and an entry time equal to it already counts as expired; one
    // second later is the earliest time that survives. The first record has a fee delta so that
    // its fate can be followed below.
    WriteV1({{at_cutoff, NOW - expiry, 50}, {after_cutoff, NOW - expiry + 1, 0}});

    ASSERT_TRUE(Load());
    ASSERT_EQ(m_submitted.size(), 1u);
    EXPECT_EQ(m_submitted[0]->GetHash(), after_cutoff->GetHash());
    // The expired transaction's delta is kept for when it comes back.
    EXPECT_EQ(Prioritisations(m_target.Pool())[at_cutoff->GetHash()].fee_delta, 50);
    EXPECT_TRUE(Logged("1 succeeded, 0 failed, 1 expired"));

    // With the load's own time nothing expires.
    m_target.m_pool.reset();
    m_submitted.clear();
    // Entry times from the file are replaced by NOW, so both records are young enough and the old
    // one enters with the current time.
    ASSERT_TRUE(Load({.use_current_time = true}));
    EXPECT_EQ(m_submitted.size(), 2u);
    EXPECT_EQ(m_target.Pool().GetEntry(at_cutoff->GetHash())->GetEntryTime(), NOW);
}

TEST_F(PersistTest, TheOptionsChooseWhatIsApplied)
{
    const auto entry{m_source.AddRoot(1000, NOW)};
    const Txid txid{entry->GetTx().GetHash()};
    m_source.Pool().PrioritiseTransaction(txid, 3.0, 400);
    m_source.Pool().MarkUnbroadcast(txid);
    ASSERT_TRUE(Dump());

    // The fee delta is in mempool.dat and the priority in the other file, so both have to be
    // turned off before the target shows no prioritisation at all.
    ASSERT_TRUE(Load({.apply_fee_delta_priority = false, .apply_unbroadcast_set = false, .load_priority_file = false}));
    EXPECT_TRUE(m_target.Pool().ListPrioritisations().empty());
    EXPECT_TRUE(m_target.Pool().CopyUnbroadcastSet().empty());
    EXPECT_TRUE(Logged("0 waiting for initial broadcast"));
}

TEST_F(PersistTest, AWrongPriorityFileVersionIsIgnored)
{
    m_source.AddRoot(1000, NOW);
    m_source.Pool().PrioritiseTransaction(FakeTxid(9), 3.0, 0);
    ASSERT_TRUE(Dump());
    std::vector<uint8_t> dranq{FileBytes(m_dranq)};
    // The version is stored with its low byte first, so this turns the expected 0 into 1 and
    // leaves the records intact.
    dranq[0] = 1;
    WriteBytes(m_dranq, dranq);
    // The load still succeeds: a priority file that was read and found foreign does not count as
    // one that could not be opened.
    ASSERT_TRUE(Load());
    EXPECT_TRUE(m_target.Pool().ListPrioritisations().empty());
    EXPECT_TRUE(Logged("Imported mempool transactions from file: 1 succeeded"));
}

TEST_F(PersistTest, AnInterruptedLoadStopsWithoutASummary)
{
    m_source.AddRoot(1000, NOW);
    m_source.AddRoot(1000, NOW);
    ASSERT_TRUE(Dump());
    m_interrupt = true;
    EXPECT_FALSE(Load());
    // The flag is set before the load starts, yet one transaction gets through, so the interrupt
    // is polled after a submission and not before the first.
    EXPECT_EQ(m_submitted.size(), 1u);
    EXPECT_FALSE(Logged("Imported mempool transactions"));
}

TEST_F(PersistTest, ProgressIsLoggedOncePerTenth)
{
    for (int i = 0; i < 5; ++i) m_source.AddRoot(1000, NOW);
    ASSERT_TRUE(Dump());
    ASSERT_TRUE(Load());
    std::vector<std::string> progress;
    for (const std::string& line : m_lines) {
        if (line.find("Progress loading mempool") != std::string::npos) progress.push_back(line);
    }
    // With five transactions, each one is a step of 20 percent. Lines appear at 20, 40, 60 and 80,
    // but not for the finished load.
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_NE(progress[0].find("20% (tried 1, 4 remaining)"), std::string::npos);
    EXPECT_NE(progress[3].find("80% (tried 4, 1 remaining)"), std::string::npos);
}

TEST_F(PersistTest, AFailedPriorityFileLeavesTheOldPoolFileInPlace)
{
    m_source.AddRoot(1000, NOW);
    // The pool has no deltas yet, so this first dump leaves no priority file, and the check below
    // can expect none.
    ASSERT_TRUE(Dump());
    const std::vector<uint8_t> before{FileBytes(m_path)};

    m_source.AddRoot(1000, NOW);
    m_source.Pool().PrioritiseTransaction(FakeTxid(9), 3.0, 0);
    // The pool side file can be opened, but it must not take the final name while the priority
    // file has failed.
    EXPECT_FALSE(Dump(OpenAllButPrioritySide));
    EXPECT_EQ(FileBytes(m_path), before);
    EXPECT_FALSE(fs::exists(m_dranq));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "mempool.dat.new"));
}

// A dump that fails on a full disk, in either file, leaves no side file behind and the earlier files as they were.
TEST_F(PersistTest, ADumpFailingOnAFullDiskLeavesNoSideFile)
{
    m_source.AddRoot(1000, NOW);
    m_source.Pool().PrioritiseTransaction(FakeTxid(9), 3.0, 0);
    ASSERT_TRUE(Dump());
    const std::vector<uint8_t> pool_before{FileBytes(m_path)};
    const std::vector<uint8_t> priorities_before{FileBytes(m_dranq)};
    // Makes the next dump differ from the files on disk, so that a replaced file would be noticed.
    m_source.AddRoot(1000, NOW);
    for (const fsbridge::FopenFn opener : {&OpenPoolSideOnFullDisk, &OpenPrioritySideOnFullDisk}) {
        SCOPED_TRACE(opener == &OpenPoolSideOnFullDisk ? "pool file" : "priority file");
        // Whichever side file fails, neither final file may change, so both have to be complete
        // before the first rename.
        EXPECT_FALSE(Dump(opener));
        EXPECT_TRUE(Logged("Failed to dump mempool: "));
        EXPECT_FALSE(fs::exists(m_dir.Path() / "mempool.dat.new"));
        EXPECT_FALSE(fs::exists(m_dir.Path() / "mempool-dranq.dat.new"));
        EXPECT_EQ(FileBytes(m_path), pool_before);
        EXPECT_EQ(FileBytes(m_dranq), priorities_before);
    }
}

TEST_F(PersistTest, AFailureAtTheLastStepNeverPairsNewPrioritiesWithAnOldPool)
{
    m_source.AddRoot(1000, NOW);
    m_source.Pool().PrioritiseTransaction(FakeTxid(9), 3.0, 0);
    ASSERT_TRUE(Dump());

    // The priority file can no longer be replaced: a directory holding a file took its name.
    m_source.AddRoot(1000, NOW);
    m_source.Pool().PrioritiseTransaction(FakeTxid(10), 1.0, 0);
    // The regular file has to go first, because a directory cannot be created under a name that is
    // taken.
    fs::remove(m_dranq);
    fs::create_directories(m_dranq);
    // A directory with something in it cannot be cleared away by a plain remove, so the name stays
    // blocked.
    WriteBytes(m_dranq / "blocker", {0});
    EXPECT_FALSE(Dump());
    EXPECT_TRUE(
        Logged("Failed to dump mempool: Rename failed (mempool-dranq.dat): Is a directory. Continuing anyway."));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "mempool-dranq.dat.new"));

    // "mempool.dat" was replaced first: it holds the new pool of two.
    ASSERT_TRUE(Load({.load_priority_file = false}));
    // The old pool file held one transaction, so two prove that mempool.dat was replaced before
    // the priority rename failed. Renaming in the other order could leave new priorities beside an
    // old pool.
    EXPECT_EQ(m_submitted.size(), 2u);
}

} // namespace
