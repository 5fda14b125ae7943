/*
 * Checks writing a wallet database out as a text dump and building a new wallet from such a dump.
 * The expected text is put together here from records and a separately computed checksum, then
 * compared with what WriteDumpFile produces or fed to CreateWalletFromDump and DumpFileReader.
 * Failures come from two sources: forwarding database wrappers whose cursor breaks, and scoped
 * guards that change process or directory state. Those guards restore the former state in their
 * destructors, so the scope of each one decides which steps run under the restriction. The failure
 * tests also check what is left on disk afterwards.
 */
#include <wallet/dump.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/bdb_fixture.h>
#include <wallet/wallet_db_test_util.h>
#include <wallet/wallet_load_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wallet;

namespace {

using DumpRecords = std::vector<std::pair<Bytes, Bytes>>;

/** The lines of a text file, each without its line feed. */
std::vector<std::string> DumpLinesOf(const fs::path& file)
{
    std::ifstream in{file};
    std::vector<std::string> lines;
    // std::getline returns a last line without a line feed just like one with it, so a comparison
    // of these lines cannot show whether the file ends in a line feed. A file that cannot be
    // opened gives an empty list.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/** The double SHA-256 of the text, as lowercase hexadecimal of the digest's bytes in order. */
std::string DoubleSha256Hex(const std::string& text)
{
    unsigned char once[CSHA256::OUTPUT_SIZE], twice[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(once);
    // The second round hashes the 32 raw bytes of the first digest, not their hexadecimal text.
    CSHA256{}.Write(once, sizeof(once)).Finalize(twice);
    return EncodeHex(std::span<const uint8_t>{twice, sizeof(twice)});
}

/** Bytes of a pattern that differs with the seed, every byte value of the pattern appearing somewhere. */
Bytes DumpPattern(size_t size, int seed)
{
    Bytes out(size);
    // Eleven is odd, so i * 11 modulo 256 passes through all byte values within 256 consecutive
    // positions. The seed shifts the start: seed 7 begins at 371 mod 256 = 115 and goes on with
    // 126. Seeds that differ by 256 give the same bytes.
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
        // The signal is ignored before the limit is lowered, so there is no moment at which an
        // oversized write could end the process.
        m_saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        // Starting from the saved limits keeps the hard limit as it was. Only the soft limit
        // changes, and an unprivileged process may raise that again up to the hard one, which the
        // destructor relies on.
        rlimit limit{m_saved};
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~DumpFileSizeLimit()
    {
        // Undone in reverse order: the limit goes back up first, while the signal is still
        // ignored, and the old handler returns last.
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_saved_handler);
    }
    DumpFileSizeLimit(const DumpFileSizeLimit&) = delete;
    DumpFileSizeLimit& operator=(const DumpFileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_saved_handler)(int){nullptr};
};

/** Makes a directory append-only while it lives, where the file system and the process's privileges allow. */
class DumpAppendOnlyDirectory
{
public:
    // The descriptor stays open for the object's whole life because the destructor needs it to put
    // the flags back.
    explicit DumpAppendOnlyDirectory(const fs::path& dir) : m_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}
    {
        int flags{0};
        // Setting the flags replaces the whole set, so the present ones must be read first. If the
        // open or the read fails, m_active stays false and the directory is left as it was.
        if (m_fd < 0 || ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) != 0) return;
        m_saved = flags;
        flags |= FS_APPEND_FL;
        // Setting this flag takes a privilege on Linux, so failure here is an ordinary outcome
        // that callers learn from Active().
        m_active = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~DumpAppendOnlyDirectory()
    {
        // The flags go back before the descriptor is closed, and only if they were changed. Until
        // this has run, nothing in the directory can be deleted, so the guard has to end before
        // the scratch directory is cleared.
        if (m_active) ::ioctl(m_fd, FS_IOC_SETFLAGS, &m_saved);
        if (m_fd >= 0) ::close(m_fd);
    }
    DumpAppendOnlyDirectory(const DumpAppendOnlyDirectory&) = delete;
    DumpAppendOnlyDirectory& operator=(const DumpAppendOnlyDirectory&) = delete;
    bool Active() const { return m_active; }

private:
    // Negative when the directory could not be opened. Otherwise it is owned here and closed once,
    // by the destructor, which is why copying is disabled.
    int m_fd;
    // The flags without the append-only bit added, meaningful once they have been read.
    int m_saved{0};
    bool m_active{false};
};

/** Sets the umask while it lives. */
class DumpUmask
{
public:
    // ::umask returns the former mask while setting the new one, so a single call both saves and
    // changes it. The mask belongs to the whole process.
    explicit DumpUmask(mode_t mask) : m_saved{::umask(mask)} {}
    ~DumpUmask() { ::umask(m_saved); }
    DumpUmask(const DumpUmask&) = delete;
    DumpUmask& operator=(const DumpUmask&) = delete;

private:
    mode_t m_saved;
};

/** What a failing database gives its writer instead of a cursor. */
enum class DumpCursorFault { NO_CURSOR, FAILS_AFTER_ONE };

// Lets the first Next through to the real cursor and fails from the second call on, so a reader
// has already taken a record when the error arrives.
class DumpFaultyCursor : public DatabaseCursor
{
public:
    explicit DumpFaultyCursor(std::unique_ptr<DatabaseCursor> inner) : m_inner{std::move(inner)} {}
    Status Next(DataStream& key, DataStream& value) override
    {
        // The counter is compared before it is raised: the first call sees 0 and goes through, the
        // second sees 1 and fails.
        if (m_calls++ > 0) return Status::FAILED;
        return m_inner->Next(key, value);
    }

private:
    std::unique_ptr<DatabaseCursor> m_inner;
    int m_calls{0};
};

// Applies the chosen fault at the point where a cursor is asked for; the rest is left to
// ForwardingBatch.
class DumpFaultyBatch : public ForwardingBatch
{
public:
    DumpFaultyBatch(std::unique_ptr<DatabaseBatch> inner, DumpCursorFault fault)
        : ForwardingBatch{std::move(inner)}, m_fault{fault} {}
    std::unique_ptr<DatabaseCursor> GetNewCursor() override
    {
        if (m_fault == DumpCursorFault::NO_CURSOR) return nullptr;
        // The qualified call reaches the base class's version, which supplies the real cursor to
        // wrap. An unqualified call would come back to this override and recurse without end.
        return std::make_unique<DumpFaultyCursor>(ForwardingBatch::GetNewCursor());
    }

private:
    DumpCursorFault m_fault;
};

// Carries the fault from the test to the batches: WriteDumpFile takes this as an ordinary
// database, and a batch opened through OpenBatch hands out the broken cursor or none.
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

// Fixture for the writing direction. Its helpers fill a database, read it back through a cursor
// and build the text the dump has to match.
class DumpFileTest : public WalletDbTest
{
protected:
    /** A new SQLite database in a directory of the scratch directory. */
    std::unique_ptr<SQLiteDatabase> NewSQLite(const std::string& dir_name)
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeSQLiteDatabase(Dir() / dir_name, DatabaseOptions{}, status, error)};
        // A function that returns a value cannot use ASSERT_TRUE, which returns without one. A
        // failed open is therefore recorded as a test failure and the pointer is still handed
        // back.
        EXPECT_TRUE(db) << error.untranslated;
        return db;
    }

    // Returns void so that ASSERT_TRUE can be used inside. A failed write ends this helper but not
    // the test that called it.
    static void Put(WalletDatabase& db, const DumpRecords& records)
    {
        auto batch{db.OpenBatch()};
        for (const auto& [key, value] : records) ASSERT_TRUE(batch->WriteKey(Stream(key), Stream(value)));
    }

    // Gives the records in the order in which the database's own cursor yields them. Tests build
    // their expectation from this rather than from the order of insertion, since a dump follows
    // the cursor.
    static DumpRecords RecordsOf(WalletDatabase& db)
    {
        auto batch{db.OpenBatch()};
        // Declared after the batch it came from, so it is destroyed before that batch.
        auto cursor{batch->GetNewCursor()};
        return Drain(*cursor);
    }

    /** The lines a dump of these records in this order must consist of. */
    static std::vector<std::string> ExpectedDump(const std::string& format, const DumpRecords& records)
    {
        std::vector<std::string> lines{"VELLNOR_PLAXT_WALLET_DUMP,1", "format," + format};
        for (const auto& [key, value] : records) lines.push_back(EncodeHex(key) + "," + EncodeHex(value));
        std::string hashed;
        // The checksum covers the two header lines as well as the records, with the line feed of
        // each line included. With no records it is taken over the two header lines alone.
        for (const auto& line : lines) hashed += line + "\n";
        lines.push_back("checksum," + DoubleSha256Hex(hashed));
        return lines;
    }

    fs::path DumpPath(const std::string& name = "wallet.dump") const { return Dir() / name; }
};

// Compares the whole file with text built from the same database's cursor, so a lost, added,
// reordered or wrongly encoded record shows up as a differing line.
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
    // Guards the comparison below: if the store had dropped a record, the dump and the expectation
    // would both lack it and still agree.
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

// With no records the dump still has its identifier line, its format line and a checksum over
// those two.
TEST_F(DumpFileTest, EmptyDatabaseGivesThreeLines)
{
    auto db{NewSQLite("w")};
    bilingual_str error;
    ASSERT_TRUE(WriteDumpFile(*db, DumpPath().Utf8String(), error)) << error.untranslated;
    const auto lines{DumpLinesOf(DumpPath())};
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines, ExpectedDump("sqlite", {}));
}

// The same writer is given a read-only Berkeley database here, and the format line has to follow
// the kind of database rather than be fixed.
TEST_F(DumpFileTest, LegacyFileDumpsAsBdb)
{
    // The first byte of these keys is the length of the name after it: 4 for "name", 3 for "key"
    // and 10, written 0x0a, for "minversion".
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

// Refusal must come before anything is opened for writing, so content, mode and link target are
// all checked afterwards.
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

    // Both paths must give the same message, although fs::exists would follow the link and report
    // that its target is absent.
    for (const fs::path& path : {existing, link}) {
        bilingual_str error;
        EXPECT_FALSE(WriteDumpFile(*db, path.Utf8String(), error));
        EXPECT_EQ(error.untranslated, "File " + path.Utf8String() +
                                      " already exists. If you are sure this is what you want, move it out of the "
                                      "way first.");
    }
    EXPECT_EQ(ReadFileBytes(existing), TextBytes("keep me"));
    // 0644 was chosen above to differ from the 0600 of a finished dump, so a writer that had set
    // its own mode on the file would be noticed here.
    EXPECT_EQ(ModeOf(existing), 0644u);
    EXPECT_FALSE(fs::exists(Dir() / "target"));
}

TEST_F(DumpFileTest, RelativeNameIsTakenFromTheWorkingDirectory)
{
    auto db{NewSQLite("w")};
    const fs::path saved{fs::current_path()};
    std::filesystem::current_path(Dir());
    bilingual_str error;
    // The result is kept in a variable instead of being asserted at once, because a failed
    // assertion would leave the test with the working directory still changed.
    const bool ok{WriteDumpFile(*db, "relative.dump", error)};
    // The working directory is shared by the whole process, so it has to be put back before any
    // check can return from the test.
    std::filesystem::current_path(saved);
    ASSERT_TRUE(ok) << error.untranslated;
    EXPECT_EQ(DumpLinesOf(DumpPath("relative.dump")), ExpectedDump("sqlite", {}));
}

TEST_F(DumpFileTest, UnopenablePathIsAnError)
{
    auto db{NewSQLite("w")};
    // The parent directory does not exist and the writer is not expected to create it, so opening
    // the file is what fails.
    const fs::path path{Dir() / "missing-dir" / "wallet.dump"};
    bilingual_str error;
    EXPECT_FALSE(WriteDumpFile(*db, path.Utf8String(), error));
    EXPECT_EQ(error.untranslated, "Unable to open " + path.Utf8String() + " for writing");
    EXPECT_FALSE(fs::exists(path));
}

// Both faults strike after the database has been opened, one before any record is read and the
// other in the middle of the records. Neither may leave a partial dump behind.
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
        // The rounds use separate names, w0 and w1, so the second one starts with a new database
        // and a new dump path.
        const std::string name{"w" + std::to_string(round++)};
        auto inner{NewSQLite(name)};
        // Two records are needed: the first is read normally, and the second call to Next fails
        // where the second record would have come.
        Put(*inner, {{B({1}), B({2})}, {B({3}), B({4})}});
        DumpFaultyDatabase db{std::move(inner), c.fault};
        const fs::path path{DumpPath(name + ".dump")};
        bilingual_str error;
        EXPECT_FALSE(WriteDumpFile(db, path.Utf8String(), error));
        EXPECT_EQ(error.untranslated, c.message);
        EXPECT_FALSE(fs::exists(path)) << c.message;
    }
}

// Lets the disk write itself fail partway and checks that the partial file is gone and the
// database can still be dumped.
TEST_F(DumpFileTest, FailedWriteLeavesNoFile)
{
    auto db{NewSQLite("w")};
    DumpRecords records;
    for (int i = 0; i < 200; ++i) {
        // A record takes 80 digits of key, a comma, 500 digits of value and a line feed, 582 bytes
        // in all, so the 16 KiB limit is reached after about 28 of the 200 records.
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
    // rfind with position 0 can match at the very start only, so this tests for a prefix. The text
    // after the colon is the reason for the failure and is left open.
    EXPECT_EQ(error.untranslated.rfind("Unable to write " + path.Utf8String() + ": ", 0), 0u) << error.untranslated;
    EXPECT_FALSE(fs::exists(path));

    // The same database dumps whole once the limit is gone.
    ASSERT_TRUE(WriteDumpFile(*db, path.Utf8String(), error)) << error.untranslated;
    // The three extra lines are the identifier, the format and the checksum, which makes 203. This
    // second dump to the same path would be refused if the failed one had left its file there.
    EXPECT_EQ(DumpLinesOf(path).size(), records.size() + 3);
}

// --- Creating a wallet from a dump ---------------------------------------------------------------------------

/** The lines with the checksum line of their text appended. */
std::vector<std::string> DumpWithChecksum(std::vector<std::string> lines)
{
    // The lines arrive by value, so the caller's own list is unchanged. The content need not be a
    // valid dump: a broken header or record gets a matching checksum too, which leaves the
    // breakage as the sole cause of a refusal.
    std::string hashed;
    for (const auto& line : lines) hashed += line + "\n";
    lines.push_back("checksum," + DoubleSha256Hex(hashed));
    return lines;
}

std::string DumpHex(const std::string& text) { return EncodeHex(TextBytes(text)); }

/** An import's outcome. */
struct DumpImport {
    bool ok;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

std::vector<std::string> DumpTexts(const std::vector<bilingual_str>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.untranslated);
    return out;
}

// Fixture for the reading direction: writes dump files, runs the import on them and opens the
// resulting wallets.
class DumpImportTest : public wallet_load_test::WalletLoadTest
{
protected:
    /** Writes a dump file of these lines, each ended by a line feed. */
    fs::path WriteDump(const std::string& name, const std::vector<std::string>& lines)
    {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        const fs::path file{Dir() / name};
        WriteFileBytes(file, TextBytes(text));
        return file;
    }

    static DumpImport Import(const std::optional<fs::path>& dump, const std::string& name, const fs::path& wallet_path,
                             const std::optional<std::string>& format = std::nullopt)
    {
        // New arguments are made for each import, so an option from one call cannot carry over to
        // the next.
        ArgsManager args;
        if (dump) args.OverrideOption("-dumpfile", dump->Utf8String());
        // No value leaves -format unset, and the import then goes by the dump's own format line.
        // An empty string does set the option, to nothing, which is a different case and is
        // refused.
        if (format) args.OverrideOption("-format", *format);
        DumpImport out;
        out.ok = CreateWalletFromDump(args, name, wallet_path, out.error, out.warnings);
        return out;
    }

    /** The wallet file at the path, opened and loaded as a wallet; its load result. */
    static WalletLoadError LoadWalletAt(const fs::path& wallet_path, const std::string& name)
    {
        DatabaseStatus status;
        bilingual_str error;
        DatabaseOptions options;
        options.must_exist = true;
        auto db{OpenWalletDatabase(wallet_path, options, status, error)};
        EXPECT_TRUE(db) << error.untranslated;
        // EXPECT_TRUE does not stop the function, so a missing database has to return here before
        // a wallet is built on it.
        if (!db) return WalletLoadError::GENERAL_FAILURE;
        CWallet wallet{nullptr, name, std::move(db)};
        return wallet.LoadWallet();
    }

    /** A descriptor wallet with its default managers and an address-book entry, closed and loaded once, as a
     *  wallet made by the node is on disk. */
    fs::path SourceWallet()
    {
        auto wallet{NewDescriptorWallet("source")};
        NewDestination(*wallet);
        // Destroys the wallet, and with it its hold on the database, before the same wallet is
        // loaded again.
        wallet.reset();
        // An import loads the new wallet, and a load can write records of its own. Having been
        // loaded once, the source already holds them, so its table can be compared exactly with
        // that of the restored wallet.
        EXPECT_EQ(Load("source").result, WalletLoadError::LOADED);
        return Dir() / "source";
    }
};

// Goes from wallet to dump and back to a wallet, comparing the raw tables so that no record is
// judged by its meaning. The dump itself must come through unchanged.
TEST_F(DumpImportTest, RoundTripKeepsEveryRecordByteForByte)
{
    const fs::path source{SourceWallet()};
    const fs::path dump{Dir() / "source.dump"};
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeSQLiteDatabase(source, DatabaseOptions{}, status, error)};
        ASSERT_TRUE(db) << error.untranslated;
        ASSERT_TRUE(WriteDumpFile(*db, dump.Utf8String(), error)) << error.untranslated;
    }
    const Bytes dump_bytes{ReadFileBytes(dump)};
    const auto source_rows{RawTable(SQLiteFilePath(source))};
    // Makes sure the comparison below covers a well-filled wallet and cannot succeed on two nearly
    // empty tables.
    ASSERT_GT(source_rows.size(), 20u);

    // Drops the log lines collected while the source wallet was made, so the release message found
    // below comes from the import.
    m_lines.clear();
    const fs::path restored{Dir() / "restored"};
    const DumpImport result{Import(dump, "restored", restored)};
    ASSERT_TRUE(result.ok) << result.error.untranslated;
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_TRUE(Logged("[restored] Releasing wallet"));
    // The tables are compared before LoadWalletAt opens the restored wallet, so nothing that load
    // might write can affect the result.
    EXPECT_EQ(RawTable(SQLiteFilePath(restored)), source_rows);
    EXPECT_EQ(ModeOf(SQLiteFilePath(restored)), 0600u);
    EXPECT_EQ(ReadFileBytes(dump), dump_bytes);
    EXPECT_EQ(LoadWalletAt(restored, "restored"), WalletLoadError::LOADED);
    // A second import to the same place is refused by the opening routine, and the wallet there stays.
    const DumpImport again{Import(dump, "restored", restored)};
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error.untranslated,
              "Failed to create database path '" + restored.Utf8String() + "'. Database already exists.");
    EXPECT_EQ(RawTable(SQLiteFilePath(restored)), source_rows);
}

// The dump says "bdb" and the option says "sqlite". The option decides what is created, and the
// mismatch is a warning rather than an error.
TEST_F(DumpImportTest, LegacyDumpBecomesAnSQLiteWalletWithBothWarnings)
{
    const std::map<Bytes, Bytes> map{{TextBytes("\x04name" "abc"), TextBytes("legacy")},
                                     {B({0x03, 'k', 'e', 'y', 0x21}), DumpPattern(1500, 3)},
                                     {TextBytes("\x07version"), B({0x29, 0x6f, 0x04, 0x00})}};
    const fs::path legacy{Dir() / "legacy.dat"};
    WriteBdbFile(legacy, BdbLeavesOf(map, {}));
    const fs::path dump{Dir() / "legacy.dump"};
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeBerkeleyRODatabase(legacy, DatabaseOptions{}, status, error)};
        ASSERT_TRUE(db) << error.untranslated;
        ASSERT_TRUE(WriteDumpFile(*db, dump.Utf8String(), error)) << error.untranslated;
    }

    const fs::path restored{Dir() / "from-legacy"};
    const DumpImport result{Import(dump, "from-legacy", restored, "sqlite")};
    ASSERT_TRUE(result.ok) << result.error.untranslated;
    // Comparing whole lists fixes the number and the order of the warnings, not just their
    // presence.
    EXPECT_EQ(DumpTexts(result.warnings),
              (std::vector<std::string>{
                  "Warning: BDB-backed wallets have a wallet id that is not currently restored.",
                  "Warning: Dumpfile wallet format \"bdb\" does not match command line specified format \"sqlite\"."}));
    EXPECT_TRUE(IsSQLiteFile(SQLiteFilePath(restored)));
    // The map already has a version record, so the load during the import adds none and the tables
    // match exactly.
    EXPECT_EQ(RawTable(SQLiteFilePath(restored)), map);
}

TEST_F(DumpImportTest, BerkeleyFormatIsRefusedByTheOpeningRoutine)
{
    const fs::path dump{WriteDump("w.dump", DumpWithChecksum({"VELLNOR_PLAXT_WALLET_DUMP,1", "format,bdb"}))};
    // Covers "bdb" taken from the dump's own line and "bdb" given as an option. In the second case
    // the two agree, so the mismatch warning must not appear.
    for (const std::optional<std::string>& format : {std::optional<std::string>{}, std::optional<std::string>{"bdb"}}) {
        const fs::path restored{Dir() / "restored"};
        const DumpImport result{Import(dump, "restored", restored, format)};
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error.untranslated, "Failed to open database path '" + restored.Utf8String() +
                                                 "'. Build does not support Berkeley DB database format.");
        EXPECT_EQ(DumpTexts(result.warnings),
                  std::vector<std::string>{"Warning: BDB-backed wallets have a wallet id that is not currently restored."});
        EXPECT_FALSE(fs::exists(restored));
    }
}

TEST_F(DumpImportTest, RefusalsBeforeOpeningCreateNothing)
{
    const std::string header{"VELLNOR_PLAXT_WALLET_DUMP,1"};
    // Apart from the case without a file and the empty file, these dumps have a correct checksum,
    // so the header or the option alone causes the refusal. Where an option is given it overrides
    // the dump's format: an empty one or "leveldb" is refused even though the file says "sqlite".
    const struct {
        std::optional<std::vector<std::string>> lines; //!< none: no -dumpfile at all
        std::optional<std::string> format;
        std::string error;
    } cases[]{
        {std::nullopt, std::nullopt,
         "No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided."},
        {DumpWithChecksum({"VELLNOR_PLAXT_WALLET_DUMQ,1", "format,sqlite"}), std::nullopt,
         "Error: Dumpfile identifier record is incorrect. Got \"VELLNOR_PLAXT_WALLET_DUMQ\", expected "
         "\"VELLNOR_PLAXT_WALLET_DUMP\"."},
        {std::vector<std::string>{}, std::nullopt,
         "Error: Dumpfile identifier record is incorrect. Got \"\", expected \"VELLNOR_PLAXT_WALLET_DUMP\"."},
        {DumpWithChecksum({"VELLNOR_PLAXT_WALLET_DUMP,one", "format,sqlite"}), std::nullopt,
         "Error: Unable to parse version one as a uint32_t"},
        {DumpWithChecksum({"VELLNOR_PLAXT_WALLET_DUMP,2", "format,sqlite"}), std::nullopt,
         "Error: Dumpfile version is not supported. This version of vellnor-wallet only supports version 1 "
         "dumpfiles. Got dumpfile with version 2"},
        {DumpWithChecksum({header, "formats,sqlite"}), std::nullopt,
         "Error: Dumpfile format record is incorrect. Got \"formats\", expected \"format\"."},
        {DumpWithChecksum({header, "format,"}), std::nullopt,
         "No wallet file format provided. To use createfromdump, -format=<format> must be provided."},
        {DumpWithChecksum({header, "format,sqlite"}), "",
         "No wallet file format provided. To use createfromdump, -format=<format> must be provided."},
        {DumpWithChecksum({header, "format,sqlite"}), "leveldb",
         "Unknown wallet file format \"leveldb\" provided. Please provide one of \"bdb\" or \"sqlite\"."},
        {DumpWithChecksum({header, "format,lmdb"}), std::nullopt,
         "Unknown wallet file format \"lmdb\" provided. Please provide one of \"bdb\" or \"sqlite\"."},
    };
    for (const auto& c : cases) {
        std::optional<fs::path> dump;
        // An empty list of lines still makes a file, of zero bytes, whose identifier reads as "".
        // Without a list there is no -dumpfile option at all.
        if (c.lines) dump = WriteDump("w.dump", *c.lines);
        const fs::path restored{Dir() / "restored"};
        const DumpImport result{Import(dump, "restored", restored, c.format)};
        EXPECT_FALSE(result.ok) << c.error;
        EXPECT_EQ(result.error.untranslated, c.error);
        // This holds for the "leveldb" case too, so an unknown format has to be refused before it
        // is compared with the dump's format for the mismatch warning.
        EXPECT_TRUE(result.warnings.empty()) << c.error;
        EXPECT_FALSE(fs::exists(restored)) << c.error;
    }

    // A path that was given but does not exist has its own message, distinct from the one for a
    // missing option.
    const fs::path missing{Dir() / "missing.dump"};
    const DumpImport result{Import(missing, "restored", Dir() / "restored")};
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.untranslated, "Dump file " + missing.Utf8String() + " does not exist.");
    EXPECT_FALSE(fs::exists(Dir() / "restored"));
}

// Unlike header errors, these surface once the new wallet exists, so the import has to release it
// and delete it again.
TEST_F(DumpImportTest, FailuresDuringTheImportRemoveTheNewWallet)
{
    const std::string header{"VELLNOR_PLAXT_WALLET_DUMP,1"};
    const std::string record{DumpHex("\x04name") + "," + DumpHex("alice")};
    // The record begins "046e", and the change below makes that "0f6e". This is still hexadecimal,
    // so the line parses and just the checksum can reveal the change.
    std::vector<std::string> changed{DumpWithChecksum({header, "format,sqlite", record})};
    // One digit of the record changed after the checksum was taken.
    changed[2][1] = 'f';
    std::string changed_text;
    // The loop stops before the last line, which is the old checksum, so this is the text the
    // reader hashes. The expected digest in the table is cut from that last line after the 9
    // characters of "checksum,".
    for (size_t i = 0; i + 1 < changed.size(); ++i) changed_text += changed[i] + "\n";

    // Hexadecimal needs an even number of digits, so "abc" fails although its digits are valid. A
    // checksum has 32 bytes: "abcd" gives 2 and 66 digits give 33. Sixty-four zeros have the right
    // length but count as a missing checksum.
    const struct {
        std::vector<std::string> lines;
        std::string error;
    } cases[]{
        {DumpWithChecksum({header, "format,sqlite", "zz,00"}), "Error: Got key that was not hex: zz"},
        {DumpWithChecksum({header, "format,sqlite", "abc,00"}), "Error: Got key that was not hex: abc"},
        {DumpWithChecksum({header, "format,sqlite", record, "00,0g"}), "Error: Got value that was not hex: 0g"},
        {{header, "format,sqlite", record, "checksum,abcd"}, "Error: Checksum is not the correct size"},
        {{header, "format,sqlite", record, "checksum," + std::string(66, 'a')}, "Error: Checksum is not the correct size"},
        {{header, "format,sqlite", record}, "Error: Missing checksum"},
        {{header, "format,sqlite", record, "checksum," + std::string(64, '0')}, "Error: Missing checksum"},
        {changed, "Error: Dumpfile checksum does not match. Computed " + DoubleSha256Hex(changed_text) +
                      ", expected " + changed.back().substr(9)},
    };
    for (const auto& c : cases) {
        const fs::path dump{WriteDump("w.dump", c.lines)};
        // Without this, the release message of an earlier round would satisfy the check for this
        // one.
        m_lines.clear();
        // The path is the same in each round. If one round left its wallet behind, the next would
        // fail on an existing database instead of giving its own error.
        const fs::path restored{Dir() / "restored"};
        const DumpImport result{Import(dump, "restored", restored)};
        EXPECT_FALSE(result.ok) << c.error;
        EXPECT_EQ(result.error.untranslated, c.error);
        EXPECT_TRUE(result.warnings.empty()) << c.error;
        EXPECT_TRUE(Logged("[restored] Releasing wallet")) << c.error;
        EXPECT_FALSE(fs::exists(restored)) << c.error;
    }
}

TEST_F(DumpImportTest, CleanUpRemovesOnlyWhatTheImportCreated)
{
    // The header and the record are valid and the checksum line is absent, so the import fails at
    // the end of the file, after the new wallet has been created.
    const fs::path bad{WriteDump("bad.dump", {"VELLNOR_PLAXT_WALLET_DUMP,1", "format,sqlite", "00,11"})};

    // The default wallet lives in the wallet directory itself: its files go, the directory and its other wallets
    // stay.
    const fs::path wallet_dir{Dir() / "wallets"};
    fs::create_directories(wallet_dir / "other");
    WriteFileBytes(wallet_dir / "other" / "wallet.dat", TextBytes("another wallet"));
    // With an empty name the wallet path is the shared directory itself, so deleting that path as
    // a whole would take the other wallet with it.
    DumpImport result{Import(bad, "", wallet_dir)};
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.untranslated, "Error: Missing checksum");
    EXPECT_TRUE(Logged("[default wallet] Releasing wallet"));
    EXPECT_FALSE(fs::exists(SQLiteFilePath(wallet_dir)));
    // SQLite keeps its rollback journal beside the database under this suffix. It belongs to the
    // import as much as the database file does.
    EXPECT_FALSE(fs::exists(fs::path{SQLiteFilePath(wallet_dir).Utf8String() + "-journal"}));
    EXPECT_EQ(ReadFileBytes(wallet_dir / "other" / "wallet.dat"), TextBytes("another wallet"));

    // A named wallet's directory that was there before (empty) is kept, emptied of the import's files.
    const fs::path prepared{Dir() / "prepared"};
    fs::create_directory(prepared);
    result = Import(bad, "prepared", prepared);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(fs::is_directory(prepared));
    EXPECT_TRUE(fs::is_empty(prepared));

    // A named wallet's directory made by the import goes; the wallet path itself is all that is removed, not the
    // parent the opening made along with it.
    const fs::path nested{Dir() / "made" / "nested"};
    result = Import(bad, "made/nested", nested);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_TRUE(fs::is_directory(Dir() / "made"));
    EXPECT_TRUE(result.warnings.empty());
}

TEST_F(DumpImportTest, UnremovablePathBecomesAWarning)
{
    // An append-only directory takes new entries but gives none up, whoever asks: the import's files can be made
    // there and not removed.
    const fs::path wallet_dir{Dir() / "append-only"};
    fs::create_directory(wallet_dir);
    // Made after the directory, which it has to open, and destroyed on leaving the test body. The
    // flag is thus gone before the fixture is torn down.
    DumpAppendOnlyDirectory append_only{wallet_dir};
    if (!append_only.Active()) GTEST_SKIP() << "the file system or the process cannot make directories append-only";

    // The dump lies outside the append-only directory, so the flag affects the import's own files
    // and not its input.
    const fs::path bad{WriteDump("bad.dump", {"VELLNOR_PLAXT_WALLET_DUMP,1", "format,sqlite", "00,11"})};
    const DumpImport result{Import(bad, "", wallet_dir)};
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.untranslated, "Error: Missing checksum");
    const std::string file_warning{"Warning: Unable to remove " + SQLiteFilePath(wallet_dir).Utf8String() + ": "};
    // Looks for one matching warning among possibly several, and compares just its beginning,
    // since the text after the colon is the reason for the failure.
    EXPECT_TRUE(std::any_of(result.warnings.begin(), result.warnings.end(), [&](const bilingual_str& w) {
        return w.untranslated.starts_with(file_warning);
    })) << ::testing::PrintToString(DumpTexts(result.warnings));
}

TEST_F(DumpImportTest, EmptyKeysAndValuesAreHashedAndSkippedAndTextAfterTheChecksumIgnored)
{
    const std::string record{DumpHex("\x04name") + "," + DumpHex("alice")};
    // The checksum is taken over the lines ",00ff" and "0011," as well, so the import can succeed
    // only if the reader hashes the records it skips.
    std::vector<std::string> lines{
        DumpWithChecksum({"VELLNOR_PLAXT_WALLET_DUMP,1", "format,sqlite", ",00ff", record, "0011,"})};
    // Neither added line would pass if it were read: the first has no hexadecimal at all, and the
    // second gives a checksum of 2 bytes instead of 32.
    lines.push_back("anything at all, not even hex");
    lines.push_back("checksum,0000");
    const fs::path dump{WriteDump("w.dump", lines)};
    const fs::path restored{Dir() / "restored"};
    const DumpImport result{Import(dump, "restored", restored)};
    ASSERT_TRUE(result.ok) << result.error.untranslated;
    const auto rows{RawTable(SQLiteFilePath(restored))};
    // The one record, and the version the load of the new wallet wrote.
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(TextBytes("\x04name")), TextBytes("alice"));
}

TEST_F(DumpImportTest, FailedCommitIsAnErrorAndRemovesTheNewWallet)
{
    // 300 records of about 1 kB each: they stay in the database's page cache until the commit, which must then
    // grow the file past the size limit.
    std::vector<std::string> lines{"VELLNOR_PLAXT_WALLET_DUMP,1", "format,sqlite"};
    for (int i = 0; i < 300; ++i) {
        Bytes key{DumpPattern(20, i)};
        // The pattern repeats when the seed grows by 256, so records 43 and 299 would have the
        // same key. Writing the index into the first two bytes keeps them apart: 2b 00 and 2b 01.
        key[0] = std::byte(uint8_t(i));
        key[1] = std::byte(uint8_t(i >> 8));
        lines.push_back(EncodeHex(key) + "," + EncodeHex(DumpPattern(1000, i)));
    }
    const fs::path dump{WriteDump("big.dump", DumpWithChecksum(lines))};
    const fs::path restored{Dir() / "restored"};
    std::optional<DumpImport> result;
    {
        // The values alone come to about 300 kB, well over this 64 KiB. The guard ends with the
        // block, before the checks and the second import.
        DumpFileSizeLimit limit{64 * 1024};
        result = Import(dump, "restored", restored);
    }
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error.untranslated, "Error: Unable to commit the records to the new wallet");
    EXPECT_FALSE(fs::exists(restored));

    // Without the limit the same file imports.
    result = Import(dump, "restored", restored);
    ASSERT_TRUE(result->ok) << result->error.untranslated;
    // The 300 records and the version record written when the new wallet was loaded.
    EXPECT_EQ(RawTable(SQLiteFilePath(restored)).size(), 301u);
}

} // namespace

// Runs the reader on a stream in memory, with a lambda as the sink, so no database is involved.
TEST(DumpFileReaderTest, HandsRecordsOverInFileOrderAndStopsAtAFailingSink)
{
    std::string text;
    for (const auto& line : DumpWithChecksum({"VELLNOR_PLAXT_WALLET_DUMP,1", "format,bdb", "01,aa", "02,bb", "01,cc"})) {
        text += line + "\n";
    }
    struct Case {
        size_t fail_at; //!< the sink refuses the record at this position (none past the last)
        bool ok;
        std::vector<std::string> handed; //!< the records the sink saw, as "key,value" hexadecimal
    };
    const Case cases[]{
        // A repeated key is handed over again: the store decides which one stands.
        {3, true, {"01,aa", "02,bb", "01,cc"}},
        {1, false, {"01,aa", "02,bb"}},
    };
    for (const Case& c : cases) {
        // Reading uses up the stream, so each case gets a new one over the same text.
        std::istringstream in{text};
        DumpFileReader reader{in};
        std::string format;
        bilingual_str error;
        // The header comes first in the stream, so it has to be read before the records.
        ASSERT_TRUE(reader.ReadHeader(format, error)) << error.untranslated;
        EXPECT_EQ(format, "bdb");
        std::vector<std::string> handed;
        const bool ok{reader.ReadRecords(
            [&](DataStream&& key, DataStream&& value, bilingual_str& sink_error) {
                // Noted before the decision to refuse, so the refused record is part of the
                // expected list as well.
                handed.push_back(EncodeHex(key) + "," + EncodeHex(value));
                // The size already counts the present record. With fail_at 1, the first record
                // gives 1 <= 1 and is accepted, the second gives 2 and is refused, and the third
                // must not be handed over. With fail_at 3 all three are accepted.
                if (handed.size() <= c.fail_at) return true;
                sink_error = bilingual_str::FromPlainText("the store refused");
                return false;
            },
            error)};
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(handed, c.handed);
        // The sink's own message is the reader's error.
        EXPECT_EQ(error.untranslated, c.ok ? "" : "the store refused");
    }
}
