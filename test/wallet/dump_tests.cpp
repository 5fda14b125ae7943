#include <wallet/dump.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>

#include <wallet/bdb_fixture.h>
#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace wallet;

namespace {

using DumpRecords = std::vector<std::pair<Bytes, Bytes>>;

/** The lines of a text file, each without its line feed. */
std::vector<std::string> DumpLinesOf(const fs::path& file)
{
    std::ifstream in{file};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/** The double SHA-256 of the text, as lowercase hexadecimal of the digest's bytes in order. */
std::string DoubleSha256Hex(const std::string& text)
{
    unsigned char once[CSHA256::OUTPUT_SIZE], twice[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(once);
    CSHA256{}.Write(once, sizeof(once)).Finalize(twice);
    return EncodeHex(std::span<const uint8_t>{twice, sizeof(twice)});
}

/** Bytes of a pattern that differs with the seed, every byte value of the pattern appearing somewhere. */
Bytes DumpPattern(size_t size, int seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = std::byte(uint8_t(seed * 53 + i * 11));
    return out;
}

/** Keeps the process's file-size limit at `bytes` while it lives; writes past it fail with EFBIG instead of
 *  raising the signal that would end the process. */
class DumpFileSizeLimit
{
public:
    explicit DumpFileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{m_saved};
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~DumpFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_saved_handler);
    }
    DumpFileSizeLimit(const DumpFileSizeLimit&) = delete;
    DumpFileSizeLimit& operator=(const DumpFileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_saved_handler)(int){nullptr};
};

/** Sets the umask while it lives. */
class DumpUmask
{
public:
    explicit DumpUmask(mode_t mask) : m_saved{::umask(mask)} {}
    ~DumpUmask() { ::umask(m_saved); }
    DumpUmask(const DumpUmask&) = delete;
    DumpUmask& operator=(const DumpUmask&) = delete;

private:
    mode_t m_saved;
};

/** What a failing database gives its writer instead of a cursor. */
enum class DumpCursorFault { NO_CURSOR, FAILS_AFTER_ONE };

class DumpFaultyCursor : public DatabaseCursor
{
public:
    explicit DumpFaultyCursor(std::unique_ptr<DatabaseCursor> inner) : m_inner{std::move(inner)} {}
    Status Next(DataStream& key, DataStream& value) override
    {
        if (m_calls++ > 0) return Status::FAILED;
        return m_inner->Next(key, value);
    }

private:
    std::unique_ptr<DatabaseCursor> m_inner;
    int m_calls{0};
};

class DumpFaultyBatch : public ForwardingBatch
{
public:
    DumpFaultyBatch(std::unique_ptr<DatabaseBatch> inner, DumpCursorFault fault)
        : ForwardingBatch{std::move(inner)}, m_fault{fault} {}
    std::unique_ptr<DatabaseCursor> GetNewCursor() override
    {
        if (m_fault == DumpCursorFault::NO_CURSOR) return nullptr;
        return std::make_unique<DumpFaultyCursor>(ForwardingBatch::GetNewCursor());
    }

private:
    DumpCursorFault m_fault;
};

class DumpFaultyDatabase : public ForwardingDatabase
{
public:
    DumpFaultyDatabase(std::unique_ptr<SQLiteDatabase> inner, DumpCursorFault fault)
        : ForwardingDatabase{std::move(inner)}, m_fault{fault} {}
    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return std::make_unique<DumpFaultyBatch>(ForwardingDatabase::OpenBatch(flush_on_close), m_fault);
    }

private:
    DumpCursorFault m_fault;
};

class DumpFileTest : public WalletDbTest
{
protected:
    /** A new SQLite database in a directory of the scratch directory. */
    std::unique_ptr<SQLiteDatabase> NewSQLite(const std::string& dir_name)
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeSQLiteDatabase(Dir() / dir_name, DatabaseOptions{}, status, error)};
        EXPECT_TRUE(db) << error.untranslated;
        return db;
    }

    static void Put(WalletDatabase& db, const DumpRecords& records)
    {
        auto batch{db.OpenBatch()};
        for (const auto& [key, value] : records) ASSERT_TRUE(batch->WriteKey(Stream(key), Stream(value)));
    }

    static DumpRecords RecordsOf(WalletDatabase& db)
    {
        auto batch{db.OpenBatch()};
        auto cursor{batch->GetNewCursor()};
        return Drain(*cursor);
    }

    /** The lines a dump of these records in this order must consist of. */
    static std::vector<std::string> ExpectedDump(const std::string& format, const DumpRecords& records)
    {
        std::vector<std::string> lines{"VELLNOR_PLAXT_WALLET_DUMP,1", "format," + format};
        for (const auto& [key, value] : records) lines.push_back(EncodeHex(key) + "," + EncodeHex(value));
        std::string hashed;
        for (const auto& line : lines) hashed += line + "\n";
        lines.push_back("checksum," + DoubleSha256Hex(hashed));
        return lines;
    }

    fs::path DumpPath(const std::string& name = "wallet.dump") const { return Dir() / name; }
};

TEST_F(DumpFileTest, SQLiteDumpHoldsEveryRecordInCursorOrderAndIsOwnerOnly)
{
    auto db{NewSQLite("w")};
    // Keys out of order, an empty value, and bytes whose hexadecimal has letters in both nibbles.
    const DumpRecords records{{TextBytes("\x04name"), TextBytes("alice")},
                              {B({0xff, 0xab, 0x00}), Bytes{}},
                              {B({0x01}), DumpPattern(300, 7)},
                              {TextBytes("\x07version"), B({0xc9, 0x6f, 0x04, 0x00})}};
    Put(*db, records);
    const DumpRecords stored{RecordsOf(*db)};
    ASSERT_EQ(stored.size(), records.size());

    // A permissive umask shows the mode is the file's own, not what the process lets through.
    DumpUmask umask{0};
    bilingual_str error;
    ASSERT_TRUE(WriteDumpFile(*db, DumpPath().Utf8String(), error)) << error.untranslated;
    EXPECT_EQ(DumpLinesOf(DumpPath()), ExpectedDump("sqlite", stored));
    EXPECT_EQ(ModeOf(DumpPath()), 0600u);
    // Every line ends with a line feed, the last one included.
    const Bytes raw{ReadFileBytes(DumpPath())};
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), std::byte{'\n'});
}

TEST_F(DumpFileTest, EmptyDatabaseGivesThreeLines)
{
    auto db{NewSQLite("w")};
    bilingual_str error;
    ASSERT_TRUE(WriteDumpFile(*db, DumpPath().Utf8String(), error)) << error.untranslated;
    const auto lines{DumpLinesOf(DumpPath())};
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines, ExpectedDump("sqlite", {}));
}

TEST_F(DumpFileTest, LegacyFileDumpsAsBdb)
{
    const std::map<Bytes, Bytes> map{{TextBytes("\x04name" "abc"), TextBytes("legacy")},
                                     {B({0x03, 'k', 'e', 'y', 0x21}), DumpPattern(1500, 3)},
                                     {TextBytes("\x0aminversion"), B({0x60, 0xea, 0x00, 0x00})}};
    const fs::path file{Dir() / "legacy.dat"};
    WriteBdbFile(file, BdbLeavesOf(map, {}));
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeBerkeleyRODatabase(file, DatabaseOptions{}, status, error)};
    ASSERT_TRUE(db) << error.untranslated;
    const DumpRecords stored{RecordsOf(*db)};
    ASSERT_EQ(stored.size(), map.size());

    ASSERT_TRUE(WriteDumpFile(*db, DumpPath().Utf8String(), error)) << error.untranslated;
    const auto lines{DumpLinesOf(DumpPath())};
    EXPECT_EQ(lines, ExpectedDump("bdb", stored));
    EXPECT_EQ(lines.at(1), "format,bdb");
}

TEST_F(DumpFileTest, ExistingPathIsRefusedAndLeftAlone)
{
    auto db{NewSQLite("w")};
    Put(*db, {{B({1}), B({2})}});
    const fs::path existing{DumpPath("existing")};
    WriteFileBytes(existing, TextBytes("keep me"));
    ::chmod(existing.c_str(), 0644);
    // A dangling link counts as existing too: writing through it would create its target.
    const fs::path link{DumpPath("link")};
    fs::create_symlink(Dir() / "target", link);

    for (const fs::path& path : {existing, link}) {
        bilingual_str error;
        EXPECT_FALSE(WriteDumpFile(*db, path.Utf8String(), error));
        EXPECT_EQ(error.untranslated, "File " + path.Utf8String() +
                                      " already exists. If you are sure this is what you want, move it out of the "
                                      "way first.");
    }
    EXPECT_EQ(ReadFileBytes(existing), TextBytes("keep me"));
    EXPECT_EQ(ModeOf(existing), 0644u);
    EXPECT_FALSE(fs::exists(Dir() / "target"));
}

TEST_F(DumpFileTest, RelativeNameIsTakenFromTheWorkingDirectory)
{
    auto db{NewSQLite("w")};
    const fs::path saved{fs::current_path()};
    std::filesystem::current_path(Dir());
    bilingual_str error;
    const bool ok{WriteDumpFile(*db, "relative.dump", error)};
    std::filesystem::current_path(saved);
    ASSERT_TRUE(ok) << error.untranslated;
    EXPECT_EQ(DumpLinesOf(DumpPath("relative.dump")), ExpectedDump("sqlite", {}));
}

TEST_F(DumpFileTest, UnopenablePathIsAnError)
{
    auto db{NewSQLite("w")};
    const fs::path path{Dir() / "missing-dir" / "wallet.dump"};
    bilingual_str error;
    EXPECT_FALSE(WriteDumpFile(*db, path.Utf8String(), error));
    EXPECT_EQ(error.untranslated, "Unable to open " + path.Utf8String() + " for writing");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DumpFileTest, CursorFailuresRemoveTheFile)
{
    const struct {
        DumpCursorFault fault;
        std::string message;
    } cases[]{
        {DumpCursorFault::NO_CURSOR, "Error: Couldn't create cursor into database"},
        {DumpCursorFault::FAILS_AFTER_ONE, "Error reading next record from wallet database"},
    };
    int round{0};
    for (const auto& c : cases) {
        const std::string name{"w" + std::to_string(round++)};
        auto inner{NewSQLite(name)};
        Put(*inner, {{B({1}), B({2})}, {B({3}), B({4})}});
        DumpFaultyDatabase db{std::move(inner), c.fault};
        const fs::path path{DumpPath(name + ".dump")};
        bilingual_str error;
        EXPECT_FALSE(WriteDumpFile(db, path.Utf8String(), error));
        EXPECT_EQ(error.untranslated, c.message);
        EXPECT_FALSE(fs::exists(path)) << c.message;
    }
}

TEST_F(DumpFileTest, FailedWriteLeavesNoFile)
{
    auto db{NewSQLite("w")};
    DumpRecords records;
    for (int i = 0; i < 200; ++i) {
        records.emplace_back(DumpPattern(40, i), DumpPattern(250, i + 1));
        records.back().first[0] = std::byte(uint8_t(i)); // distinct keys
    }
    Put(*db, records);

    const fs::path path{DumpPath()};
    bilingual_str error;
    bool ok;
    {
        // The records' text is about 116 kB: the file stops growing well before the end of it.
        DumpFileSizeLimit limit{16 * 1024};
        ok = WriteDumpFile(*db, path.Utf8String(), error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.untranslated.rfind("Unable to write " + path.Utf8String() + ": ", 0), 0u) << error.untranslated;
    EXPECT_FALSE(fs::exists(path));

    // The same database dumps whole once the limit is gone.
    ASSERT_TRUE(WriteDumpFile(*db, path.Utf8String(), error)) << error.untranslated;
    EXPECT_EQ(DumpLinesOf(path).size(), records.size() + 3);
}

} // namespace
