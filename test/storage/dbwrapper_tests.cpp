#include <dbwrapper.h>

#include <storage/storage_test_util.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

DBParams Params(const fs::path& path, bool obfuscate, bool in_memory = false)
{
    return DBParams{.path = path, .cache_size = size_t{1} << 20, .in_memory = in_memory, .obfuscate_values = obfuscate};
}

template <typename T>
std::vector<std::byte> StreamBytes(const T& obj)
{
    DataStream ss;
    ss << obj;
    return {ss.begin(), ss.end()};
}

std::vector<std::byte> StoredValue(const CDBWrapper& db, const auto& key)
{
    const auto raw{db.ReadImpl(StreamBytes(key))};
    if (!raw) return {};
    return std::vector<std::byte>(reinterpret_cast<const std::byte*>(raw->data()),
                                  reinterpret_cast<const std::byte*>(raw->data()) + raw->size());
}

class DBWrapperTest : public GlobalLogger
{
protected:
    ScratchDir m_dir;
};

TEST_F(DBWrapperTest, NewObfuscatedDatabaseKeepsItsKeyAcrossOpenings)
{
    const fs::path path{m_dir.Path() / "db"};
    std::string hex;
    const std::vector<uint8_t> value(100, 0x5a);
    {
        CDBWrapper db{Params(path, /*obfuscate=*/true)};
        hex = GetDBObfuscation(db).ToHex();
        EXPECT_NE(hex, "0000000000000000");
        EXPECT_TRUE(Logged("Wrote new obfuscation key for " + fs::PathToString(path) + ": " + hex));
        ASSERT_TRUE(db.Store(uint8_t{'v'}, value));

        // The key record lies in the clear: 15 key bytes and 9 value bytes, 0x08 and the key.
        DataStream key_ss;
        key_ss << OBFUSCATION_RECORD_KEY;
        ASSERT_EQ(key_ss.size(), 15u);
        // The first byte is the length prefix, 14, and the 14 characters of the key follow; the
        // first of them is a zero byte.
        EXPECT_EQ(key_ss[0], std::byte{0x0e});
        EXPECT_EQ(key_ss[1], std::byte{0x00});
        const auto key_record{StoredValue(db, OBFUSCATION_RECORD_KEY)};
        ASSERT_EQ(key_record.size(), 9u);
        EXPECT_EQ(key_record[0], std::byte{0x08});
        const auto key{GetDBObfuscation(db).GetKey()};
        EXPECT_TRUE(std::equal(key.begin(), key.end(), key_record.begin() + 1));

        // Every other value is XORed with the key from its first byte on.
        auto expected{StreamBytes(value)};
        GetDBObfuscation(db)(expected);
        EXPECT_EQ(StoredValue(db, uint8_t{'v'}), expected);
        EXPECT_NE(StoredValue(db, uint8_t{'v'}), StreamBytes(value));
    }
    // Cleared so that the checks below see only what the second opening logs.
    m_lines.clear();
    CDBWrapper db{Params(path, /*obfuscate=*/true)};
    EXPECT_EQ(GetDBObfuscation(db).ToHex(), hex);
    EXPECT_TRUE(Logged("Using obfuscation key for " + fs::PathToString(path) + ": " + hex));
    EXPECT_FALSE(Logged("Wrote new obfuscation key"));
    std::vector<uint8_t> read;
    ASSERT_TRUE(db.Fetch(uint8_t{'v'}, read));
    EXPECT_EQ(read, value);
}

TEST_F(DBWrapperTest, DatabaseCreatedInTheClearStaysInTheClear)
{
    const fs::path path{m_dir.Path() / "db"};
    {
        CDBWrapper db{Params(path, /*obfuscate=*/false)};
        EXPECT_TRUE(Logged("Using obfuscation key for " + fs::PathToString(path) + ": 0000000000000000"));
        ASSERT_TRUE(db.Store(uint8_t{'v'}, uint32_t{0x01020304}));
        EXPECT_EQ(StoredValue(db, uint8_t{'v'}), StreamBytes(uint32_t{0x01020304}));
    }
    CDBWrapper db{Params(path, /*obfuscate=*/true)};
    EXPECT_FALSE(GetDBObfuscation(db));
    EXPECT_FALSE(db.Contains(OBFUSCATION_RECORD_KEY));
    uint32_t read{0};
    ASSERT_TRUE(db.Fetch(uint8_t{'v'}, read));
    EXPECT_EQ(read, 0x01020304u);
}

// A key record of the wrong size must not silently turn obfuscation off: every value in the database was written
// with some key, and reading them in the clear would make them all garbage.
TEST_F(DBWrapperTest, KeyRecordOfWrongSizeIsADatabaseError)
{
    // The sizes cover an empty key, one byte too few, one too many and twice the right length.
    for (const size_t size : {0, 7, 9, 16}) {
        const fs::path path{m_dir.Path() / ("db" + std::to_string(size))};
        {
            CDBWrapper db{Params(path, /*obfuscate=*/false)};
            ASSERT_TRUE(db.Store(OBFUSCATION_RECORD_KEY, std::vector<uint8_t>(size, 0xaa)));
            ASSERT_TRUE(db.Store(uint8_t{'v'}, uint32_t{7}));
        }
        try {
            CDBWrapper db{Params(path, /*obfuscate=*/true)};
            ADD_FAILURE() << "opened with a " << size << "-byte key";
        } catch (const dbwrapper_error& e) {
            EXPECT_NE(std::string{e.what()}.find("Obfuscation key size should be exactly 8 bytes long"),
                      std::string::npos)
                << e.what();
        }
    }
}

// A failure carries LevelDB's status kind as a value, so that no caller reads it from the text: a lock that another
// handle holds is the system's refusal (an I/O error, whose detail names the file), a manifest gone is damage.
TEST_F(DBWrapperTest, AFailureCarriesTheLibrarysKind)
{
    const fs::path path{m_dir.Path() / "db"};
    {
        const CDBWrapper db{Params(path, /*obfuscate=*/false)};
        try {
            // The first handle is still open and holds the lock, so this opening must fail even
            // within one process.
            const CDBWrapper second{Params(path, /*obfuscate=*/false)};
            ADD_FAILURE() << "opened twice";
        } catch (const dbwrapper_error& e) {
            EXPECT_EQ(e.GetKind(), dbwrapper_error::Kind::IO_ERROR) << e.what();
            EXPECT_NE(e.Detail().find(fs::PathToString(path / "LOCK")), std::string::npos) << e.Detail();
            // The detail is the text after LevelDB's own prefix; the kind already carries what the
            // prefix says.
            EXPECT_FALSE(e.Detail().starts_with("IO error")) << e.Detail();
        }
    }
    // The first handle is closed by now. CURRENT stays behind and names a manifest that no longer
    // exists, which LevelDB reports as corruption.
    for (const auto& entry : fs::directory_iterator{path}) {
        if (fs::PathToString(entry.path().filename()).starts_with("MANIFEST-")) fs::remove(entry.path());
    }
    try {
        const CDBWrapper db{Params(path, /*obfuscate=*/false)};
        ADD_FAILURE() << "opened without its manifest";
    } catch (const dbwrapper_error& e) {
        EXPECT_EQ(e.GetKind(), dbwrapper_error::Kind::CORRUPTION) << e.what();
        EXPECT_EQ(e.Detail(), "");
    }
}

// A wipe that could not run (its lock held by another handle, as by a second node; a directory that cannot be
// listed) is refused as the I/O error it is, before what precedes a wipe (a rebuild's mark) is done, and removes
// nothing.
TEST_F(DBWrapperTest, AWipeThatCannotRunIsRefusedBeforeItsPrelude)
{
    const fs::path path{m_dir.Path() / "db"};
    const fs::path looped{m_dir.Path() / "looped"};
    // A link to itself can never be resolved, so listing this directory fails without any change
    // of permissions.
    fs::create_directory_symlink(looped, looped);
    // Stays open through the loop, so it holds the lock on the first path and can show at the end
    // that its record survived.
    CDBWrapper holder{Params(path, /*obfuscate=*/false)};
    ASSERT_TRUE(holder.Store(uint8_t{'k'}, uint8_t{7}));
    for (const fs::path& wiped : {path, looped}) {
        SCOPED_TRACE(fs::PathToString(wiped));
        bool prelude{false};
        DBParams p{Params(wiped, /*obfuscate=*/false)};
        p.wipe_existing = true;
        p.before_wipe = [&] { prelude = true; };
        try {
            CDBWrapper db{p};
            ADD_FAILURE() << "wiped";
        } catch (const dbwrapper_error& e) {
            EXPECT_EQ(e.GetKind(), dbwrapper_error::Kind::IO_ERROR) << e.what();
            // The logged text names the directory and the reason, as the detail does.
            EXPECT_NE(e.Detail().find(fs::PathToString(wiped)), std::string::npos) << e.Detail();
            EXPECT_NE(std::string{e.what()}.find(e.Detail()), std::string::npos) << e.what();
        }
        // The hook may have lasting effects, so it must not run until the wipe is known to be
        // possible.
        EXPECT_FALSE(prelude);
    }
    uint8_t value{0};
    EXPECT_TRUE(holder.Fetch(uint8_t{'k'}, value));
    EXPECT_EQ(value, 7);
}

TEST_F(DBWrapperTest, FetchOfUndecodableValueIsFalse)
{
    CDBWrapper db{Params(m_dir.Path() / "db", /*obfuscate=*/true)};
    ASSERT_TRUE(db.Store(uint8_t{'a'}, uint16_t{5}));
    uint64_t wide{0};
    // The stored value has 2 bytes and the target needs 8. Running out of bytes gives false, the
    // same answer as for the missing key below, and not an exception.
    EXPECT_FALSE(db.Fetch(uint8_t{'a'}, wide));
    uint16_t narrow{0};
    EXPECT_TRUE(db.Fetch(uint8_t{'a'}, narrow));
    EXPECT_EQ(narrow, 5);
    EXPECT_FALSE(db.Fetch(uint8_t{'b'}, narrow));
    ASSERT_TRUE(db.Remove(uint8_t{'a'}));
    EXPECT_FALSE(db.Contains(uint8_t{'a'}));
}

TEST_F(DBWrapperTest, BatchSizeEstimate)
{
    CDBWrapper db{Params(m_dir.Path() / "db", /*obfuscate=*/false, /*in_memory=*/true)};
    CDBBatch batch{db};
    // An empty batch already counts LevelDB's 12-byte header.
    EXPECT_EQ(batch.EstimatedSize(), 12u);
    const std::vector<std::byte> key10(10, std::byte{1}), key200(200, std::byte{2});
    DataStream value{std::vector<std::byte>(200, std::byte{3})};
    batch.PutSerialized(key10, value);
    // A put costs a tag byte and one length byte each for key and value, plus one more for a
    // length above 127. The 200-byte value needs that extra byte: 12 + 3 + 10 + 1 + 200 = 226.
    EXPECT_EQ(batch.EstimatedSize(), 12u + 3 + 10 + 1 + 200);
    batch.DeleteSerialized(key200);
    // A delete has no value: tag, key length, one more byte because 200 is above 127, and the key,
    // which brings the estimate to 429.
    EXPECT_EQ(batch.EstimatedSize(), 226u + 2 + 1 + 200);
    batch.Reset();
    EXPECT_EQ(batch.EstimatedSize(), 12u);
}

TEST_F(DBWrapperTest, IteratorWalksKeysInByteOrderAndDecodesValues)
{
    CDBWrapper db{Params(m_dir.Path() / "db", /*obfuscate=*/true)};
    EXPECT_TRUE(db.HasNoRecords() == false); // the key record
    CDBBatch batch{db};
    // Put in the order c, a, b so that the order of the walk cannot come from insertion. Each
    // value is three times its letter, which ties it to its key: 'b' is 98 and stores 294.
    for (uint8_t k : {uint8_t{'c'}, uint8_t{'a'}, uint8_t{'b'}}) batch.Put(std::pair{uint8_t{'k'}, k}, uint32_t{k} * 3);
    ASSERT_TRUE(db.WriteBatch(batch));

    const auto it{db.NewIterator()};
    it->Seek(std::pair{uint8_t{'k'}, uint8_t{'b'}});
    std::vector<uint8_t> seen;
    for (; it->IsValid(); it->Advance()) {
        std::pair<uint8_t, uint8_t> key;
        ASSERT_TRUE(it->DecodeKey(key));
        uint32_t value{0};
        ASSERT_TRUE(it->DecodeValue(value));
        EXPECT_EQ(value, uint32_t{key.second} * 3);
        seen.push_back(key.second);
        uint64_t too_wide{0};
        // A failed decode of the 4-byte value must not move the iterator or end the loop.
        EXPECT_FALSE(it->DecodeValue(too_wide));
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{'b', 'c'}));
}

TEST_F(DBWrapperTest, InMemoryDatabaseTouchesNoDisk)
{
    const fs::path path{m_dir.Path() / "mem"};
    {
        CDBWrapper db{Params(path, /*obfuscate=*/true, /*in_memory=*/true)};
        // A database in memory gets a key too, so its values take the same path as those on disk.
        EXPECT_TRUE(GetDBObfuscation(db));
        ASSERT_TRUE(db.Store(uint8_t{'x'}, uint8_t{1}, /*sync=*/true));
        EXPECT_TRUE(db.Contains(uint8_t{'x'}));
    }
    // Not even the directory may have been created, although a synced write took place.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DBWrapperTest, WipeExistingAndDestroy)
{
    const fs::path path{m_dir.Path() / "db"};
    {
        CDBWrapper db{Params(path, false)};
        ASSERT_TRUE(db.Store(uint8_t{'x'}, uint8_t{1}));
    }
    {
        DBParams p{Params(path, false)};
        p.wipe_existing = true;
        CDBWrapper db{p};
        EXPECT_TRUE(db.HasNoRecords());
        EXPECT_TRUE(Logged("Wiping LevelDB in " + fs::PathToString(path)));
        EXPECT_TRUE(db.ReadProperty("leveldb.stats").has_value());
        EXPECT_FALSE(db.ReadProperty("leveldb.no-such-property").has_value());
    }
    // Both handles above are closed, so the lock is free and the files can be removed.
    EXPECT_TRUE(DestroyDatabaseFiles(fs::PathToString(path)));
    EXPECT_FALSE(fs::exists(path / "CURRENT"));
}

TEST_F(DBWrapperTest, WipeOfADatabaseThatACutShortWipeLeftDoesNotOpenIt)
{
    // A kill inside a wipe may leave CURRENT naming a manifest that is gone (the database no longer opens), or
    // the manifest without CURRENT; a file LevelDB does not know may lie beside them. The next wipe removes it all.
    for (const bool drop_manifest : {true, false}) {
        const fs::path path{m_dir.Path() / (drop_manifest ? "no_manifest" : "no_current")};
        {
            CDBWrapper db{Params(path, false)};
            ASSERT_TRUE(db.Store(uint8_t{'x'}, uint8_t{1}));
        }
        for (const auto& entry : fs::directory_iterator{path}) {
            const std::string name{fs::PathToString(entry.path().filename())};
            // The first pass removes the manifest and keeps CURRENT, the second does the opposite.
            if (drop_manifest ? name.starts_with("MANIFEST-") : name == "CURRENT") fs::remove(entry.path());
        }
        { std::FILE* f{fsbridge::fopen(path / "stray.tmp", "wb")}; ASSERT_TRUE(f); std::fclose(f); }
        // Only the pass with CURRENT left behind expects a failure: it names a manifest that is
        // gone. Without CURRENT, LevelDB sees no existing database in the directory.
        if (drop_manifest) {
            EXPECT_THROW(CDBWrapper{Params(path, false)}, dbwrapper_error);
        }

        DBParams p{Params(path, false)};
        p.wipe_existing = true;
        CDBWrapper db{p};
        EXPECT_TRUE(db.HasNoRecords()) << drop_manifest;
        // The stray file must go as well, so the wipe cannot confine itself to the names LevelDB
        // knows.
        EXPECT_FALSE(fs::exists(path / "stray.tmp")) << drop_manifest;
    }
}

TEST_F(DBWrapperTest, BeforeWipeRunsFirstAndWhatItThrowsKeepsTheDatabase)
{
    const fs::path path{m_dir.Path() / "db"};
    {
        CDBWrapper db{Params(path, false)};
        ASSERT_TRUE(db.Store(uint8_t{'x'}, uint8_t{1}));
    }
    DBParams p{Params(path, false)};
    p.wipe_existing = true;
    p.before_wipe = [] { throw std::runtime_error{"no mark"}; };
    // The hook's own exception type comes out of the constructor, not wrapped in a
    // dbwrapper_error.
    EXPECT_THROW(CDBWrapper{p}, std::runtime_error);
    {
        CDBWrapper db{Params(path, false)};
        uint8_t value{0};
        EXPECT_TRUE(db.Fetch(uint8_t{'x'}, value));
        EXPECT_EQ(value, 1);
    }
    int calls{0};
    // The same parameters are used again with a hook that succeeds, so the hook alone decides
    // whether the wipe goes ahead.
    p.before_wipe = [&] {
        ++calls;
        EXPECT_TRUE(fs::exists(path / "CURRENT")); // nothing removed yet
    };
    CDBWrapper db{p};
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(db.HasNoRecords());
}

TEST_F(DBWrapperTest, OpeningAFileAsDatabaseThrows)
{
    const fs::path path{m_dir.Path() / "file"};
    { std::FILE* f{fsbridge::fopen(path, "wb")}; ASSERT_TRUE(f); std::fclose(f); }
    // Matched by the common base class, so the test does not depend on whether the file system or
    // the database layer reports the failure.
    EXPECT_THROW(CDBWrapper{Params(path, false)}, std::exception);
}

TEST_F(DBWrapperTest, ForcedCompactionAndSizeEstimate)
{
    const fs::path path{m_dir.Path() / "db"};
    {
        CDBWrapper db{Params(path, true)};
        CDBBatch batch{db};
        // 2000 values of 101 serialized bytes make about 200000 bytes, well above the bound
        // checked at the end.
        for (uint32_t i = 0; i < 2000; ++i) batch.Put(std::pair{uint8_t{'C'}, i}, std::vector<uint8_t>(100, uint8_t(i)));
        ASSERT_TRUE(db.WriteBatch(batch, /*sync=*/true));
    }
    DBParams p{Params(path, true)};
    // LevelDB's size estimate covers table files and may leave out recent writes still in memory,
    // so the compaction on opening has to come before the estimate.
    p.options.force_compact_on_open = true;
    CDBWrapper db{p};
    EXPECT_TRUE(Logged("Finished database compaction of " + fs::PathToString(path)));
    // The end key is not part of the range, and a one-byte key sorts before each longer key that
    // starts with it. From C up to D therefore takes in every record written above.
    const std::vector<std::byte> begin{std::byte{'C'}}, end{std::byte{'D'}};
    EXPECT_GT(db.ApproximateSize(begin, end), 100000u);
    EXPECT_EQ(db.ApproximateSize(end, std::vector<std::byte>{std::byte{'E'}}), 0u);
}

} // namespace
