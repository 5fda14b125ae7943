/*
 * Writes small Berkeley DB files built in memory to `wallet.dat` in the test directory, opens them
 * through the read-only wallet database and compares what comes out. A test describes leaves and a
 * layout, may damage one field through `fault` or by patching raw bytes, and then gets back either
 * a map of records or the opening error. Because the helpers share that single path, a result
 * belongs to the bytes written last. Two tests drive `BdbFileImage` directly, without a database
 * around it. A derived fixture keeps one database and one batch open for lookup and cursor tests,
 * and the backup tests use a global hook that must be set back to null after use.
 */
#include <wallet/migrate.h>

#include <wallet/bdb_fixture.h>
#include <wallet/wallet_db_test_util.h>

#include <streams.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace wallet;

namespace {

using RecordMap = std::map<Bytes, Bytes>;

/** Bytes of a pattern that differs with `seed`, so that misplaced or swapped bytes show. */
Bytes PatternBytes(size_t size, int seed)
{
    // Since 7 * 256 is a multiple of 256, the `i * 7` term alone repeats every 256 bytes; adding
    // `i >> 8` shifts each such block by one more. With seed 1, byte 0 is 31, byte 1 is 38 and
    // byte 256 is 32, so swapping two neighbouring 256-byte blocks changes the content.
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = std::byte(uint8_t(seed * 31 + i * 7 + (i >> 8)));
    return out;
}

/** Keys and values of many sizes: inline items, items on one overflow page and chains of several pages. */
RecordMap MixedRecords(uint32_t page_size)
{
    RecordMap records;
    // The sizes follow the page size so that they fall on both sides of what a page can hold. For
    // 512-byte pages the last three are 129, 512 and 1553; for 4096-byte pages they are 1025, 4096
    // and 12305.
    const size_t sizes[]{0, 1, 5, 40, page_size / 4 + 1, page_size, 3 * size_t{page_size} + 17};
    int seed{0};
    for (size_t key_size : {size_t{3}, size_t{33}, size_t{page_size / 4 + 9}}) {
        for (size_t value_size : sizes) {
            Bytes key{PatternBytes(key_size, ++seed)};
            // Three key sizes times seven value sizes give seeds 1 to 21, which all fit in one
            // byte. The 21 keys therefore differ in their first byte, and `emplace` drops none of
            // them.
            key[0] = std::byte(uint8_t(seed)); // distinct keys
            records.emplace(std::move(key), PatternBytes(value_size, seed + 1000));
        }
    }
    return records;
}

// An inline item. A deleted one still takes an entry in its leaf, which matters wherever entries
// are counted.
BdbFixtureItem Item(const std::string& text, bool deleted = false)
{
    return {TextBytes(text), deleted, false, std::nullopt};
}

// An item whose bytes lie on overflow pages. `stated` replaces the length written in the item
// while the chain keeps the real bytes, so the two can disagree.
BdbFixtureItem OverflowItem(const Bytes& bytes, std::optional<uint32_t> stated = std::nullopt)
{
    return {bytes, false, true, stated};
}

// Files are made by the fixture's writer and read by the code under test, with `DataFile()` as the
// meeting point. `OpenRecords` and `OpenError` write the file first; `OpenErrorOfFile` takes it as
// it stands, for tests that patch bytes themselves.
class BerkeleyROTest : public WalletDbTest
{
protected:
    fs::path DataFile() const { return Dir() / "wallet.dat"; }

    /** The file opened as a user's wallet path through the opening routine. */
    std::unique_ptr<WalletDatabase> OpenLegacy(const fs::path& path, DatabaseStatus& status, bilingual_str& error)
    {
        // `path` may be the wallet directory or the data file itself; the tests pass both.
        // Requiring the read-only format fixes which kind of database has to come back.
        DatabaseOptions options;
        options.required_format = DatabaseFormat::BDB_RO;
        return OpenWalletDatabase(path, options, status, error);
    }

    /** The records of the written file; a failure to open is a test failure. */
    RecordMap OpenRecords(const std::vector<BdbFixtureLeaf>& leaves, const BdbFixtureLayout& layout = {})
    {
        WriteBdbFile(DataFile(), leaves, layout);
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
        auto db{OpenLegacy(Dir(), status, error)};
        // A non-fatal check, because the fatal `ASSERT_` macros need a function returning void. It
        // also has to report the failure by itself: a caller expecting no records would accept the
        // empty map returned below.
        EXPECT_EQ(status, DatabaseStatus::SUCCESS) << error.untranslated;
        if (!db) return {};
        return AllRecords(*db);
    }

    /** The opening message of the written file; empty when it opened. */
    std::string OpenError(const std::vector<BdbFixtureLeaf>& leaves, const BdbFixtureLayout& layout)
    {
        WriteBdbFile(DataFile(), leaves, layout);
        return OpenErrorOfFile();
    }

    // An empty string means that the file opened, so tests compare with "" to state success. For a
    // file that fails, the status must be `LOAD_FAILED` and the message must be the same in its
    // translated and untranslated forms.
    std::string OpenErrorOfFile()
    {
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
        auto db{OpenLegacy(Dir(), status, error)};
        if (db) return {};
        EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
        EXPECT_EQ(error.translated, error.untranslated);
        return error.untranslated;
    }

    static RecordMap AllRecords(WalletDatabase& db)
    {
        // The cursor is declared after the batch it comes from, so it is destroyed before it.
        auto batch{db.OpenBatch()};
        auto cursor{batch->GetNewCursor()};
        RecordMap out;
        for (auto& [key, value] : Drain(*cursor)) out.emplace(key, value);
        return out;
    }
};

TEST_F(BerkeleyROTest, EveryLayoutAndByteOrderOpensToTheSameRecords)
{
    // The first four rows cover each pairing of byte orders for the outer database and the
    // subdatabase, which are set separately. The limits in later rows force depth: 21 records at
    // two pairs per leaf need at least 11 leaves, and with two children per page that takes at
    // least four internal levels, since three reach only 8 leaves.
    const struct {
        uint32_t page_size;
        bool big_endian, sub_big_endian;
        size_t max_pairs, max_children;
        bool items_after_index;
    } layouts[]{
        {4096, false, false, 0, 0, false},
        {4096, true, true, 0, 0, false},
        {4096, false, true, 0, 0, false},
        {4096, true, false, 0, 0, false},
        // Several internal levels, and items starting right after their index entries.
        {512, false, false, 2, 2, false},
        {512, true, true, 2, 2, true},
        {4096, false, false, 1, 3, true},
        {65536, true, true, 0, 0, false},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(testing::Message() << l.page_size << " " << l.big_endian << l.sub_big_endian << " pairs "
                                        << l.max_pairs << " children " << l.max_children);
        BdbFixtureLayout layout;
        layout.page_size = l.page_size;
        layout.big_endian = l.big_endian;
        layout.sub_big_endian = l.sub_big_endian;
        layout.max_pairs_per_leaf = l.max_pairs;
        layout.max_children = l.max_children;
        layout.items_after_index = l.items_after_index;
        // Pages that belong to neither tree must not disturb opening or add records.
        layout.free_pages = 2;
        const RecordMap records{MixedRecords(l.page_size)};
        // The layout is needed twice: once to split the records into leaves that fit it, and once
        // to write those leaves.
        EXPECT_EQ(OpenRecords(BdbLeavesOf(records, layout), layout), records);
    }
}

TEST_F(BerkeleyROTest, TheDatabaseNamesItsFileAndFormatAndHoldsNoFileOpen)
{
    WriteBdbFile(DataFile(), BdbLeavesOf({{TextBytes("k"), TextBytes("v")}}, {}));
    DatabaseStatus status;
    bilingual_str error;
    auto db{OpenLegacy(Dir(), status, error)};
    ASSERT_TRUE(db) << error.untranslated;
    EXPECT_EQ(db->FormatName(), "bdb_ro");
    EXPECT_EQ(db->FilePathText(), DataFile().Utf8String());
    EXPECT_EQ(db->FilePaths(), std::vector<fs::path>{DataFile()});

    // Links under `/proc/self/fd` show resolved paths, so the expected path is resolved too; a
    // symbolic link in the test directory's path would otherwise make the comparison meaningless.
    const fs::path real_file{fs::weakly_canonical(DataFile())};
    std::error_code ec;
    // With the error code given, a system without this directory yields an empty iteration and not
    // an exception. A descriptor that can't be read as a link gives an empty path, which differs
    // from `real_file`.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        EXPECT_NE(std::filesystem::read_symlink(fd.path(), link_ec), real_file);
    }
    // Closing keeps the records, and no operation writes the file.
    const Bytes before{ReadFileBytes(DataFile())};
    db->Close();
    EXPECT_EQ(AllRecords(*db), (RecordMap{{TextBytes("k"), TextBytes("v")}}));
    auto batch{db->OpenBatch()};
    // `WriteKey` returns true although nothing is stored, as the lookup after it shows; the
    // erasing, transaction, compaction and flush calls return false. The closing checks confirm
    // that the record "k" and the bytes on disk are as before.
    EXPECT_TRUE(batch->WriteKey(Stream(TextBytes("new")), Stream(TextBytes("x"))));
    EXPECT_FALSE(batch->HasRecord(Stream(TextBytes("new"))));
    EXPECT_FALSE(batch->EraseRecord(Stream(TextBytes("k"))));
    EXPECT_FALSE(batch->ErasePrefix(TextBytes("k")));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());
    EXPECT_FALSE(batch->InTransaction());
    EXPECT_FALSE(db->Compact());
    EXPECT_FALSE(db->PeriodicFlush());
    EXPECT_TRUE(batch->HasRecord(Stream(TextBytes("k"))));
    EXPECT_EQ(ReadFileBytes(DataFile()), before);
}

// Each row damages one field of an otherwise sound file and expects the exact message, in both
// byte orders. A fault caught by a different check would give a different text and fail here.
TEST_F(BerkeleyROTest, EachCheckedFieldRefusesTheFileWithItsMessage)
{
    const std::string position{"Data record position not in page"};
    const std::string loop{"Tree walk visits more pages than the database holds"};
    const struct {
        BdbFault fault;
        std::string message;
        // Most rows leave this out and get the tree with internal pages. A root that is itself a
        // leaf is needed to test the leaf level at the root, where no parent states which level to
        // expect.
        bool single_leaf{false}; // the root is a leaf instead of an internal page
    } cases[]{
        {BdbFault::META_PAGE_NUMBER, "Meta page number mismatch"},
        {BdbFault::MAGIC, "Not a BDB file"},
        {BdbFault::VERSION, "Unsupported BDB data file version number"},
        {BdbFault::PAGE_SIZE, "Bad page size"},
        {BdbFault::META_TYPE, "Unexpected page type, should be 9 (BTree Metadata)"},
        {BdbFault::META_FLAGS, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {BdbFault::LAST_PAGE_HIGH, "Last page number could not fit in file"},
        {BdbFault::LAST_PAGE_LOW, "Last page number could not fit in file"},
        {BdbFault::OUTER_ENCRYPTION, "BDB builtin encryption is not supported"},
        {BdbFault::SUB_ENCRYPTION, "BDB builtin encryption is not supported"},
        {BdbFault::SUB_META_FLAGS, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {BdbFault::LSN_FILE, "LSNs are not reset, this database is not completely flushed. Please reopen then close "
                             "the database with a version that has BDB support"},
        {BdbFault::LSN_OFFSET, "LSNs are not reset, this database is not completely flushed. Please reopen then "
                               "close the database with a version that has BDB support"},
        {BdbFault::PAGE_NUMBER, "Page number mismatch"},
        {BdbFault::PAGE_LEVEL_ZERO, "Bad btree level"},
        {BdbFault::OUTER_ROOT_TYPE, "Unexpected outer database root page type"},
        {BdbFault::OUTER_ROOT_ENTRIES, "Unexpected number of entries in outer database root page"},
        {BdbFault::SUBDB_NAME, "Subdatabase has an unexpected name"},
        {BdbFault::SUBDB_PAGE_LENGTH, "Subdatabase page number has unexpected length"},
        {BdbFault::SUBDB_PAGE_BEYOND_LAST, "Page number is greater than database last page"},
        {BdbFault::SUB_PAGE_SIZE, "Unexpected page size"},
        {BdbFault::SUB_LAST_PAGE, "Subdatabase last page is greater than database last page"},
        {BdbFault::LEAF_ITEM_BEFORE_INDEX, position},
        {BdbFault::LEAF_ITEM_PAST_PAGE, position},
        {BdbFault::LEAF_OVERFLOW_PAST_PAGE, position},
        {BdbFault::LEAF_ITEM_KIND, "Unknown record type in records page"},
        {BdbFault::CHILD_LEVEL, "BTree page has an unexpected level"},
        {BdbFault::INTERNAL_ITEM_BEFORE_INDEX, "Internal record position not in page"},
        {BdbFault::INTERNAL_ITEM_PAST_PAGE, "Internal record position not in page"},
        {BdbFault::INTERNAL_ITEM_KIND, "Unknown record type in internal page"},
        {BdbFault::CHILD_BEYOND_LAST, "Page number is greater than database last page"},
        {BdbFault::ROOT_PAGE_TYPE, "Unexpected page type"},
        {BdbFault::ROOT_LEAF_LEVEL, "BTree Leaf page is not at level 1", true},
        {BdbFault::OVERFLOW_PAGE_TYPE, "Bad overflow record page type"},
        {BdbFault::OVERFLOW_PAST_PAGE, position},
        {BdbFault::OVERFLOW_LOOP, loop},
        {BdbFault::CHILD_REPEATED, loop},
    };
    for (const auto& c : cases) {
        for (const bool big_endian : {false, true}) {
            SCOPED_TRACE(testing::Message() << "fault " << int(c.fault) << " big endian " << big_endian);
            BdbFixtureLayout layout;
            layout.page_size = 512;
            layout.big_endian = big_endian;
            layout.sub_big_endian = big_endian;
            layout.items_after_index = true;
            // Three levels of internal pages, so that a repeated child multiplies the pages visited.
            layout.max_pairs_per_leaf = c.single_leaf ? 0 : 1;
            layout.max_children = 2;
            RecordMap records;
            const size_t count{c.single_leaf ? size_t{1} : size_t{8}};
            // The first key bytes are 0, 31, 62 and so on up to 217, so the eight keys are
            // distinct and fill eight leaves, with 4, 2 and 1 internal pages above them. The
            // 300-byte values are the long items here, for the faults that concern overflow pages.
            for (size_t i = 0; i < count; ++i) records.emplace(PatternBytes(4, int(i)), PatternBytes(300, int(i)));
            const auto leaves{BdbLeavesOf(records, layout)};
            // Set after the leaves are made, so that the records are split as for a sound file and
            // only the writer sees the fault.
            layout.fault = c.fault;
            EXPECT_EQ(OpenError(leaves, layout), c.message);
        }
    }
}

TEST_F(BerkeleyROTest, TheFileHoldsExactlyTheLastPagePlusOneWholePages)
{
    const auto leaves{BdbLeavesOf({{TextBytes("k"), TextBytes("v")}}, {})};
    BdbFixtureLayout layout;
    // Trailing bytes that don't make up a page leave the count of whole pages unchanged: with
    // 4096-byte pages, 1 and 4095 extra bytes are accepted. A further 4096 bytes add a whole page
    // that the stated last page doesn't cover, and that is refused.
    for (size_t trailing : {size_t{1}, size_t{layout.page_size - 1}}) {
        layout.trailing_bytes = trailing;
        EXPECT_EQ(OpenError(leaves, layout), "") << trailing;
    }
    layout.trailing_bytes = layout.page_size;
    EXPECT_EQ(OpenError(leaves, layout), "Last page number could not fit in file");

    // Less than one page stating the largest last page: no page count wraps round to match it.
    Bytes short_file{MakeBdbFile(leaves)};
    // 600 bytes still hold the meta page, so opening gets as far as the last-page check. They make
    // 600 / 4096 = 0 whole pages, and 0 - 1 in 32 bits would be 0xffffffff, the very value written
    // at bytes 32 to 35. Four equal bytes read the same in either byte order.
    short_file.resize(600);
    for (int i = 32; i < 36; ++i) short_file[i] = std::byte{0xff};
    WriteFileBytes(DataFile(), short_file);
    EXPECT_EQ(OpenErrorOfFile(), "Last page number could not fit in file");
}

TEST_F(BerkeleyROTest, APageNotFlushedIsReportedBeforeAnyFaultInTheTrees)
{
    // The walk meets the wrong name long before it would reach the page of no tree at the end.
    BdbFixtureLayout layout;
    layout.free_pages = 1;
    layout.fault = BdbFault::SUBDB_NAME;
    const auto leaves{BdbLeavesOf({{TextBytes("k"), TextBytes("v")}}, layout)};
    // The control case: without the patched byte, the wrong name is what gets reported, so the
    // change of message below comes from the log offset alone.
    EXPECT_EQ(OpenError(leaves, layout), "Subdatabase has an unexpected name");
    Bytes file{MakeBdbFile(leaves, layout)};
    // The free page is the last one, so it starts one page size before the end of the file, and
    // the offset part of its log position begins at byte 4. No tree leads to this page, which
    // means the check has to cover pages by their place in the file and finish before the walk
    // starts.
    file[file.size() - layout.page_size + 4] = std::byte{7}; // the last page's log offset
    WriteFileBytes(DataFile(), file);
    EXPECT_EQ(OpenErrorOfFile(), "LSNs are not reset, this database is not completely flushed. Please reopen then "
                                 "close the database with a version that has BDB support");
}

TEST_F(BerkeleyROTest, PageSizesArePowersOfTwoFromHalfAKilobyteTo64Kilobytes)
{
    const auto leaves{BdbLeavesOf({{TextBytes("k"), TextBytes("v")}}, {})};
    for (uint32_t size : {512u, 1024u, 4096u, 65536u}) {
        BdbFixtureLayout layout;
        layout.page_size = size;
        EXPECT_EQ(OpenError(leaves, layout), "") << size;
    }
    // The stated size of a sound 4096-byte file replaced: every size other than its own fails somewhere, these
    // at the size check itself.
    for (uint32_t size : {0u, 256u, 511u, 768u, 131072u, 0xffffffffu}) {
        Bytes file{MakeBdbFile(leaves)};
        // Writes the size at bytes 20 to 23 with the least significant byte first: 768, which is
        // 0x300, becomes 00 03 00 00.
        for (int i = 0; i < 4; ++i) file[20 + i] = std::byte(uint8_t(size >> (8 * i)));
        WriteFileBytes(DataFile(), file);
        EXPECT_EQ(OpenErrorOfFile(), "Bad page size") << size;
    }
}

TEST_F(BerkeleyROTest, AFileThatIsNoDatabaseFailsAtItsFirstWords)
{
    // Bytes 8 to 11 are looked at before the magic.
    Bytes noise(8192, std::byte{0xab});
    WriteFileBytes(DataFile(), noise);
    EXPECT_EQ(OpenErrorOfFile(), "Meta page number mismatch");
    // With the page number now 0, as the first page must state, the next check is reached and
    // finds 0xab bytes where the magic belongs.
    for (int i = 8; i < 12; ++i) noise[i] = std::byte{0};
    WriteFileBytes(DataFile(), noise);
    EXPECT_EQ(OpenErrorOfFile(), "Not a BDB file");
    // Shorter than a meta page: the stream's own message.
    WriteFileBytes(DataFile(), Bytes(100));
    // A hundred zero bytes do state page number 0 but hold no valid magic. Getting the end-of-file
    // message and not "Not a BDB file" shows that the meta page is read before its fields are
    // judged.
    EXPECT_EQ(OpenErrorOfFile(), "AutoFile::read: end of file");
}

TEST_F(BerkeleyROTest, AMissingFileFailsToOpenAndIsNotCreated)
{
    DatabaseStatus status;
    bilingual_str error;
    // Calls the factory directly, so the path reaches it without the lookup of
    // `OpenWalletDatabase`. The last check matters because opening a file in a writing mode could
    // create it.
    EXPECT_FALSE(MakeBerkeleyRODatabase(Dir() / "missing", {}, status, error));
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(error.untranslated, "BerkeleyRODatabase: Failed to open database file");
    EXPECT_FALSE(fs::exists(Dir() / "missing"));
}

TEST_F(BerkeleyROTest, LeafItemsPairUpWithinTheirPageSkippingDeletedOnes)
{
    // The leaves are spelled out by hand, since a map could hold neither deleted items nor
    // repeated keys. In the row with three leaves, the last leaf is read first and gives "k" the
    // value "c"; the later "d" on that page and "a" in the first leaf both find the key taken, so
    // neither replaces it.
    const struct {
        std::vector<BdbFixtureLeaf> leaves;
        RecordMap records;
    } cases[]{
        // A deleted item takes no turn, between a key and its value as anywhere else.
        {{{Item("k1"), Item("gone", true), Item("v1"), Item("k2"), Item("v2"), Item("gone too", true)}},
         {{TextBytes("k1"), TextBytes("v1")}, {TextBytes("k2"), TextBytes("v2")}}},
        // A key whose value is deleted has no record, and a key never takes its value from the next page (the
        // later leaf is read first here).
        {{{Item("k1"), Item("v1"), Item("k2"), Item("v2", true)}, {Item("x"), Item("y")}},
         {{TextBytes("k1"), TextBytes("v1")}, {TextBytes("x"), TextBytes("y")}}},
        // The value met first stays: the walk visits the later child of an internal page first.
        {{{Item("k"), Item("first leaf")}, {Item("k"), Item("second leaf")}},
         {{TextBytes("k"), TextBytes("second leaf")}}},
        {{{Item("k"), Item("a")}, {Item("j"), Item("b")}, {Item("k"), Item("c"), Item("k"), Item("d")}},
         {{TextBytes("j"), TextBytes("b")}, {TextBytes("k"), TextBytes("c")}}},
        // An empty leaf and an empty tree.
        {{{}, {Item("a"), Item("b")}}, {{TextBytes("a"), TextBytes("b")}}},
        {{{}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenRecords(c.leaves), c.records);
    }
}

TEST_F(BerkeleyROTest, AnOddItemCountFailsWhateverItsDeletedItems)
{
    // The count includes deleted items. The second and third leaves each hold one complete live
    // pair, yet have three entries and are refused; a deleted item can't make up for a missing one
    // either way.
    for (const BdbFixtureLeaf& leaf : {BdbFixtureLeaf{Item("k")},
                                       BdbFixtureLeaf{Item("k"), Item("v"), Item("gone", true)},
                                       BdbFixtureLeaf{Item("gone", true), Item("k"), Item("v")}}) {
        EXPECT_EQ(OpenError({leaf}, {}), "Records page has odd number of records");
    }
}

TEST_F(BerkeleyROTest, ItemsTakingMoreThanTheirPageTogetherAreRefused)
{
    // Four entries naming one item of 400 bytes: each lies inside the page, but not beside the others.
    BdbFixtureLayout layout;
    layout.page_size = 512;
    const std::vector<BdbFixtureLeaf> leaves{{Item(std::string(400, 'k')), Item("v"), Item("k2"), Item("w")}};
    // Sound as written: the four items hold 400 + 1 + 2 + 1 bytes and fit in one page. With the
    // fault, each entry leads to the 400-byte item, and 4 * 400 = 1600 bytes is more than the
    // 512-byte page, so the check must add up lengths and not just test each position.
    EXPECT_EQ(OpenError(leaves, layout), "");
    layout.fault = BdbFault::LEAF_ITEMS_SHARED;
    EXPECT_EQ(OpenError(leaves, layout), "Data record position not in page");
    // Two entries naming one item of a page with room for both copies: nothing goes beyond the page's bytes.
    const std::vector<BdbFixtureLeaf> small{{Item("key"), Item("value")}};
    // Both entries lead to the item "key", so the value comes out as "key" too. Sharing alone is
    // accepted as long as the total stays within the page.
    EXPECT_EQ(OpenRecords(small, layout), (RecordMap{{TextBytes("key"), TextBytes("key")}}));
}

TEST_F(BerkeleyROTest, AChildMarkedDeletedIsNotVisited)
{
    BdbFixtureLayout layout;
    // Two leaves need an internal root above them, which gives the fault a child entry to mark.
    // Opening still succeeds: the record "a" under the marked child is absent and "b" remains.
    layout.max_pairs_per_leaf = 1;
    layout.fault = BdbFault::ROOT_FIRST_CHILD_DELETED;
    EXPECT_EQ(OpenRecords({{Item("a"), Item("1")}, {Item("b"), Item("2")}}, layout),
              (RecordMap{{TextBytes("b"), TextBytes("2")}}));
}

TEST_F(BerkeleyROTest, OverflowItemsStateAtMostTheirChainsLength)
{
    const Bytes ten{PatternBytes(10, 1)};
    const Bytes long_value{PatternBytes(9000, 2)};
    // A file of one leaf and one three-page chain: five pages after the two meta pages and the outer root.
    const std::vector<BdbFixtureLeaf> probe{{Item("k"), OverflowItem(long_value)}};
    // The largest length accepted is the number of pages less one, times the page size. Changing
    // the stated length doesn't change the size of the file, so the bound taken from this probe
    // also holds for the files made by `with_stated`.
    const uint32_t bound{uint32_t((MakeBdbFile(probe).size() / 4096 - 1) * 4096)};
    const auto with_stated{[&](uint32_t stated) {
        return std::vector<BdbFixtureLeaf>{{Item("k"), OverflowItem(long_value, stated)}};
    }};
    // A chain shorter than stated gives what it holds, up to the largest length the file could hold.
    EXPECT_EQ(OpenRecords(with_stated(bound)), (RecordMap{{TextBytes("k"), long_value}}));
    // One past the bound is refused for the number alone, whatever the chain holds. Below the
    // bound the chain decides: 9000 bytes against a stated 8999 are one too many, whereas a chain
    // shorter than its stated length is accepted.
    EXPECT_EQ(OpenError(with_stated(bound + 1), {}), "Overflow record has an impossible length");
    EXPECT_EQ(OpenError(with_stated(9000 - 1), {}), "Overflow record data is larger than stated size");

    // The same limits on a short chain: ten bytes stated as 10 are accepted, and stated as 9 are
    // refused.
    EXPECT_EQ(OpenRecords({{Item("k"), OverflowItem(ten, 10)}}), (RecordMap{{TextBytes("k"), ten}}));
    EXPECT_EQ(OpenError({{Item("k"), OverflowItem(ten, 9)}}, {}), "Overflow record data is larger than stated size");
    // No first page: an empty key or value.
    EXPECT_EQ(OpenRecords({{OverflowItem({}, 0), Item("v"), Item("k"), OverflowItem({}, 5)}}),
              (RecordMap{{Bytes{}, TextBytes("v")}, {TextBytes("k"), Bytes{}}}));
}

TEST_F(BerkeleyROTest, TheFileImageGivesTheFilesBytesWhereverAndHoweverOftenItIsRead)
{
    // Far more pieces than stay in memory, read forwards, backwards and back and forth.
    const size_t piece{BdbFileImage::PIECE_SIZE};
    // 40 full pieces and 123 more bytes, so there are 41 pieces and the last is a short one.
    const Bytes content{PatternBytes(40 * piece + 123, 5)};
    WriteFileBytes(DataFile(), content);
    // Declared before `image`, which reads through it, so the file outlives the image.
    AutoFile file{fsbridge::fopen(DataFile(), "rb")};
    BdbFileImage image{file};
    EXPECT_EQ(image.size(), content.size());
    std::map<uint64_t, int> checks;
    // Counts the checks by piece. Pieces dropped from memory are loaded again during the passes
    // below, and the count of 1 expected at the end shows that a reload doesn't repeat the check.
    image.SetPieceCheck([&](uint64_t offset, std::span<const std::byte> bytes) {
        ++checks[offset];
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin() + offset));
    });
    const auto expect_at{[&](uint64_t at, size_t count) {
        Bytes out(count);
        image.seek(int64_t(at), SEEK_SET);
        image.read(out);
        EXPECT_EQ(image.tell(), int64_t(at + count));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + at)) << at;
    }};
    for (size_t i = 0; i < 40; ++i) expect_at(i * piece + i, 100);
    // The condition compares before it decrements, so the body sees 39 down to 0 and the unsigned
    // index isn't used after wrapping.
    for (size_t i = 40; i-- > 0;) expect_at(i * piece + 7, 3000);
    // Jumps between the two ends: pieces 0, 38, 2, 36, 4 and so on.
    for (size_t i = 0; i < 40; ++i) expect_at((i % 2 ? 39 - i : i) * piece, 10);
    expect_at(3 * piece - 10, 20); // across two pieces
    expect_at(content.size() - 5, 5);
    // By now each of the 41 pieces has been read, the short last one by the read just above, so
    // this call must find nothing left to check.
    image.CheckUnreadPieces();
    EXPECT_EQ(checks.size(), 41u);
    for (const auto& [offset, count] : checks) EXPECT_EQ(count, 1) << offset;

    Bytes past(6);
    // Six bytes are asked for where five remain. Catching the exception by hand allows its text to
    // be compared as well as its type.
    image.seek(int64_t(content.size()) - 5, SEEK_SET);
    try {
        image.read(past);
        ADD_FAILURE() << "read past the end";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "AutoFile::read: end of file");
    }
}

TEST_F(BerkeleyROTest, PiecesNeverReadByTheWalkAreStillChecked)
{
    WriteFileBytes(DataFile(), PatternBytes(5 * BdbFileImage::PIECE_SIZE, 1));
    AutoFile file{fsbridge::fopen(DataFile(), "rb")};
    BdbFileImage image{file};
    std::vector<uint64_t> offsets;
    image.SetPieceCheck([&](uint64_t offset, std::span<const std::byte>) {
        offsets.push_back(offset);
        if (offset == 3 * BdbFileImage::PIECE_SIZE) throw std::runtime_error("refused");
    });
    Bytes one(1);
    // Reading a single byte of piece 1 has that whole piece checked at once, which is why its
    // offset comes first in the list.
    image.seek(int64_t(BdbFileImage::PIECE_SIZE), SEEK_SET);
    image.read(one);
    // The remaining pieces are checked in file order, skipping piece 1: 0, 2, then 3, whose check
    // throws. The exception reaches the caller and piece 4 is not offered. The offset is stored
    // before the throw, so the refused piece is in the list.
    EXPECT_THROW(image.CheckUnreadPieces(), std::runtime_error);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{BdbFileImage::PIECE_SIZE, 0, 2 * BdbFileImage::PIECE_SIZE,
                                              3 * BdbFileImage::PIECE_SIZE}));
}

// Keeps a database and a batch open over ten records chosen for key order: an empty key, keys that
// are prefixes of others, and bytes of 0x80 and above.
class BerkeleyROBatchTest : public BerkeleyROTest
{
protected:
    void SetUp() override
    {
        BerkeleyROTest::SetUp();
        RecordMap records;
        // As signed bytes, 0x80 and 0xff would sort before the letters, so these keys reveal a
        // wrong comparison. The empty key gets a value of one byte, as each value is one byte
        // longer than its key.
        for (const Bytes& key : {TextBytes(""), TextBytes("a"), TextBytes("ab"), TextBytes("abc"), TextBytes("abd"),
                                 TextBytes("ac"), TextBytes("b"), B({0x61, 0x62, 0x80}), B({0xff}), B({0xff, 0xff})}) {
            records.emplace(key, PatternBytes(key.size() + 1, int(key.size())));
        }
        m_records = records;
        WriteBdbFile(DataFile(), BdbLeavesOf(records, {}));
        DatabaseStatus status;
        bilingual_str error;
        m_db = OpenLegacy(Dir(), status, error);
        // A fatal failure here makes the test framework skip the test body but still run
        // `TearDown`, where resetting null pointers does nothing.
        ASSERT_TRUE(m_db) << error.untranslated;
        m_batch = m_db->OpenBatch();
    }
    void TearDown() override
    {
        // The batch came from the database, so it goes first; the base class follows once neither
        // is in use.
        m_batch.reset();
        m_db.reset();
        BerkeleyROTest::TearDown();
    }

    // Returns the keys in the order the cursor gives them, so callers check order as well as
    // content. `at` throws for a key that was never written.
    std::vector<Bytes> PrefixKeys(const Bytes& prefix)
    {
        auto cursor{m_batch->GetPrefixCursor(prefix)};
        std::vector<Bytes> keys;
        for (const auto& [key, value] : Drain(*cursor)) {
            EXPECT_EQ(value, m_records.at(key));
            keys.push_back(key);
        }
        return keys;
    }

    RecordMap m_records;
    std::unique_ptr<WalletDatabase> m_db;
    std::unique_ptr<DatabaseBatch> m_batch;
};

TEST_F(BerkeleyROBatchTest, PrefixCursorsGiveTheKeysStartingWithThePrefixInUnsignedOrder)
{
    // Prefixes made of 0xff bytes have no next greater prefix of the same length, so the end of
    // their range can't be found by adding one to the last byte. For "ab", the key ending in 0x80
    // must come after "abd", and "ac" must stay out.
    const struct {
        Bytes prefix;
        std::vector<Bytes> keys;
    } cases[]{
        {TextBytes("ab"), {TextBytes("ab"), TextBytes("abc"), TextBytes("abd"), B({0x61, 0x62, 0x80})}},
        {TextBytes("abc"), {TextBytes("abc")}},
        {TextBytes("abz"), {}},
        {TextBytes("b"), {TextBytes("b")}},
        {B({0xff}), {B({0xff}), B({0xff, 0xff})}},
        {B({0xff, 0xff, 0xff}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrefixKeys(c.prefix), c.keys) << ::testing::PrintToString(c.prefix);
    }
    std::vector<Bytes> all;
    for (const auto& [key, value] : m_records) all.push_back(key);
    // An empty prefix matches each key, the empty one included. The expected order is that of the
    // map, which compares `std::byte` values as unsigned.
    EXPECT_EQ(PrefixKeys({}), all);
    auto cursor{m_batch->GetNewCursor()};
    EXPECT_EQ(Drain(*cursor).size(), m_records.size());
    // At the end the streams are left alone.
    DataStream key{std::span<const std::byte>{TextBytes("kept")}}, value;
    // `Drain` has already used this cursor up, so a further call must report the end again.
    EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::AT_END);
    EXPECT_EQ(StreamContent(key), TextBytes("kept"));
}

TEST_F(BerkeleyROBatchTest, ReadKeyLooksUpTheUnreadBytesAndReplacesTheValue)
{
    DataStream key{std::span<const std::byte>{TextBytes("xabc")}};
    // Moves past the "x", leaving "abc" as the key to look up. The value stream starts with old
    // content to show that a hit replaces it and doesn't append.
    key.ignore(1);
    DataStream value{std::span<const std::byte>{TextBytes("old")}};
    ASSERT_TRUE(m_batch->ReadKey(std::move(key), value));
    EXPECT_EQ(StreamContent(value), m_records.at(TextBytes("abc")));

    DataStream missing{std::span<const std::byte>{TextBytes("abx")}};
    DataStream untouched{std::span<const std::byte>{TextBytes("old")}};
    // After a miss the value stream must be unchanged, so a caller may keep a default in it.
    EXPECT_FALSE(m_batch->ReadKey(std::move(missing), untouched));
    EXPECT_EQ(StreamContent(untouched), TextBytes("old"));

    DataStream read_past{std::span<const std::byte>{TextBytes("abd")}};
    read_past.ignore(1);
    // "abd" is a stored key and "bd" is not, so a lookup that used the bytes already read would
    // wrongly find a record.
    EXPECT_FALSE(m_batch->HasRecord(std::move(read_past))); // "bd"
    EXPECT_TRUE(m_batch->HasRecord(Stream(TextBytes(""))));
}

TEST_F(BerkeleyROTest, BackupCopiesTheFileButNeverOntoItself)
{
    WriteBdbFile(DataFile(), BdbLeavesOf({{TextBytes("k"), TextBytes("v")}}, {}));
    ::chmod(DataFile().c_str(), 0644);
    DatabaseStatus status;
    bilingual_str error;
    auto db{OpenLegacy(DataFile(), status, error)};
    ASSERT_TRUE(db) << error.untranslated;
    const Bytes content{ReadFileBytes(DataFile())};

    // The directory holding the file names the file itself.
    EXPECT_FALSE(db->Backup(Dir().Utf8String()));
    EXPECT_TRUE(Logged("cannot backup to wallet source file " + DataFile().Utf8String()));
    EXPECT_FALSE(db->Backup(DataFile().Utf8String()));
    EXPECT_EQ(ReadFileBytes(DataFile()), content);

    const fs::path dir{Dir() / "backups"};
    fs::create_directory(dir);
    ASSERT_TRUE(db->Backup(dir.Utf8String()));
    EXPECT_EQ(ReadFileBytes(dir / "wallet.dat"), content);
    EXPECT_EQ(ModeOf(dir / "wallet.dat"), 0600u);
    EXPECT_TRUE(Logged("copied " + DataFile().Utf8String() + " to " + (dir / "wallet.dat").Utf8String()));

    const fs::path existing{Dir() / "existing.bak"};
    // The whole content is compared afterwards, so any old bytes left behind the copy would show.
    WriteFileBytes(existing, Bytes(20000, std::byte{1}));
    ASSERT_TRUE(db->Backup(existing.Utf8String()));
    EXPECT_EQ(ReadFileBytes(existing), content);

    // The parent directory doesn't exist; the backup fails with a log entry and doesn't create it.
    EXPECT_FALSE(db->Backup((Dir() / "no such dir" / "x.bak").Utf8String()));
    EXPECT_TRUE(Logged("error copying " + DataFile().Utf8String() + " to "));
}

/** The unfinished copies a backup to dest writes beside it. */
std::vector<fs::path> PartialBackupsOf(const fs::path& dest)
{
    // Matches by beginning, so whatever follows ".part" counts: for `existing.bak`, any name
    // starting with `existing.bak.part` in the same directory.
    const std::string prefix{fs::PathToString(dest.filename()) + ".part"};
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dest.parent_path())) {
        if (fs::PathToString(entry.path().filename()).starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

TEST_F(BerkeleyROTest, BackupIsPrivateFromItsFirstByteAndReplacesAFileOnlyWhole)
{
    WriteBdbFile(DataFile(), BdbLeavesOf({{TextBytes("k"), TextBytes("v")}}, {}));
    ::chmod(DataFile().c_str(), 0777);
    // No umask takes bits away: the modes below are the code's own.
    struct UmaskGuard {
        // `umask` returns the previous mask while setting the new one. The guard puts it back on
        // every way out, including the early return of a failed `ASSERT_`, so that later tests in
        // the process aren't affected.
        mode_t old{::umask(0)};
        ~UmaskGuard() { ::umask(old); }
    } umask_guard;
    DatabaseStatus status;
    bilingual_str error;
    auto db{OpenLegacy(DataFile(), status, error)};
    ASSERT_TRUE(db) << error.untranslated;
    const Bytes content{ReadFileBytes(DataFile())};
    const Bytes old_backup(20000, std::byte{1});
    const fs::path existing{Dir() / "existing.bak"};

    // The legacy file is open to everyone; its copies, new or replacing a file open to everyone, are not.
    WriteFileBytes(existing, old_backup);
    ::chmod(existing.c_str(), 0666);
    for (const fs::path& dest : {Dir() / "new.bak", existing}) {
        ASSERT_TRUE(db->Backup(dest.Utf8String())) << dest;
        EXPECT_EQ(ReadFileBytes(dest), content) << dest;
        EXPECT_EQ(ModeOf(dest), 0600u) << dest;
    }

    // Seen while its bytes are written: a new file is private as soon as it holds any, and an existing one stays
    // whole until the finished copy replaces it.
    WriteFileBytes(existing, old_backup);
    for (const fs::path& dest : {Dir() / "watched.bak", existing}) {
        std::optional<unsigned> mode_while_copying;
        std::optional<Bytes> dest_while_copying;
        // The hook receives the path being written. It keeps what it sees on its first call, when
        // the copy is least complete, and ignores later calls.
        g_owner_only_copy_block_hook = [&](const fs::path& written) {
            if (mode_while_copying) return;
            mode_while_copying = ModeOf(written);
            // The two cases differ in where the bytes go: a new backup is written at its
            // destination, while a replacement is written to another path, leaving the old file
            // readable until the end.
            if (dest == existing) {
                EXPECT_NE(written, dest);
                dest_while_copying = ReadFileBytes(dest);
            } else {
                EXPECT_EQ(written, dest);
            }
        };
        // The result is stored and the hook cleared before anything is asserted. A failed
        // `ASSERT_TRUE` returns at once, and the hook would then stay set with references to
        // locals that no longer exist.
        const bool copied{db->Backup(dest.Utf8String())};
        g_owner_only_copy_block_hook = nullptr;
        ASSERT_TRUE(copied) << dest;
        // An optional without a value is unequal to any number, so this also fails if the hook was
        // never called.
        EXPECT_EQ(mode_while_copying, 0600u) << dest;
        if (dest == existing) {
            EXPECT_EQ(dest_while_copying, old_backup);
        }
        EXPECT_EQ(ReadFileBytes(dest), content) << dest;
        EXPECT_EQ(ModeOf(dest), 0600u) << dest;
        EXPECT_TRUE(PartialBackupsOf(dest).empty()) << dest;
    }

    // A copy that fails after its file was made (a write fails) leaves no new file and the existing one as it was.
    WriteFileBytes(existing, old_backup);
    // The exception stands for a failed write in the middle of a copy; `Backup` must turn it into
    // a false result and not let it through.
    g_owner_only_copy_block_hook = [](const fs::path&) { throw std::runtime_error{"disk full"}; };
    for (const fs::path& dest : {Dir() / "failed.bak", existing}) {
        EXPECT_FALSE(db->Backup(dest.Utf8String())) << dest;
        EXPECT_TRUE(PartialBackupsOf(dest).empty()) << dest;
    }
    // Cleared so that the failures expected further down come from the source file and not from
    // this hook.
    g_owner_only_copy_block_hook = nullptr;
    EXPECT_FALSE(fs::exists(Dir() / "failed.bak"));
    EXPECT_EQ(ReadFileBytes(existing), old_backup);
    EXPECT_TRUE(Logged("error copying " + DataFile().Utf8String() + " to " + existing.Utf8String()));

    // A source that is no regular file any more (a FIFO would hold the copy until something writes to it) is refused
    // before anything is made.
    fs::remove(DataFile());
    // `mkfifo` fails if the path exists, hence the removal before it. The database opened earlier
    // stays in use, which shows that the kind of file is checked at the time of the backup and not
    // just at opening.
    ASSERT_EQ(::mkfifo(DataFile().c_str(), 0777), 0);
    for (const fs::path& dest : {Dir() / "fifo.bak", existing}) {
        EXPECT_FALSE(db->Backup(dest.Utf8String())) << dest;
        EXPECT_TRUE(PartialBackupsOf(dest).empty()) << dest;
    }
    EXPECT_FALSE(fs::exists(Dir() / "fifo.bak"));
    EXPECT_EQ(ReadFileBytes(existing), old_backup);
    EXPECT_TRUE(Logged("error copying " + DataFile().Utf8String() + " to " + existing.Utf8String()));
}

} // namespace
