#include <wallet/migrate.h>

#include <logging.h>
#include <streams.h>
#include <util/fs_helpers.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

constexpr uint32_t BDB_BTREE_MAGIC{0x00053162};
//! The magic as read on a machine of the other byte order.
constexpr uint32_t BDB_BTREE_MAGIC_SWAPPED{0x62310500};
constexpr uint32_t BDB_BTREE_VERSION{9};
constexpr uint32_t BDB_MIN_PAGE_SIZE{512};
constexpr uint32_t BDB_MAX_PAGE_SIZE{65536};
constexpr uint32_t BDB_SUBDATABASES_FLAG{0x20};
//! Every page of a cleanly closed file carries this log position.
constexpr uint32_t BDB_RESET_LSN_FILE{0};
constexpr uint32_t BDB_RESET_LSN_OFFSET{1};
constexpr uint8_t BDB_DELETED_MARK{0x80};
constexpr uint8_t BDB_KIND_MASK{0x7f};

uint32_t BdbReadU32(AutoFile& file, bool other_endian)
{
    uint32_t value;
    std::array<std::byte, 4> raw;
    file.read(raw);
    std::memcpy(&value, raw.data(), raw.size());
    return other_endian ? __builtin_bswap32(value) : value;
}

uint16_t BdbReadU16(AutoFile& file, bool other_endian)
{
    uint16_t value;
    std::array<std::byte, 2> raw;
    file.read(raw);
    std::memcpy(&value, raw.data(), raw.size());
    return other_endian ? __builtin_bswap16(value) : value;
}

uint8_t BdbReadU8(AutoFile& file)
{
    std::array<std::byte, 1> raw;
    file.read(raw);
    return std::to_integer<uint8_t>(raw[0]);
}

/**
 * Moves the file from index entry `i` of a page (just read, giving `offset`) to its item, checking that the entry
 * and the item's first `item_head` bytes lie within the page. Returns how far the file moved forward.
 */
int64_t BdbSeekToItem(AutoFile& file, uint32_t i, uint16_t offset, int64_t item_head, uint32_t page_size,
                      const char* misplaced)
{
    const int64_t after_entry{BdbPageHeader::SIZE + 2 * (int64_t{i} + 1)};
    const int64_t skip{int64_t{offset} - after_entry};
    if (skip < 0 || int64_t{offset} + item_head > int64_t{page_size}) throw std::runtime_error(misplaced);
    file.seek(skip, SEEK_CUR);
    return skip;
}

/** Reads index entry `i` of a page of `entries` entries, which must lie within the page. */
uint16_t BdbReadIndexEntry(AutoFile& file, const BdbPageHeader& header, uint32_t i, uint32_t page_size,
                           const char* misplaced)
{
    if (BdbPageHeader::SIZE + 2 * (int64_t{i} + 1) > int64_t{page_size}) throw std::runtime_error(misplaced);
    return BdbReadU16(file, header.other_endian);
}

/** Reads `len` item bytes that must end within the page, the item starting at `offset` with `head` bytes before
 *  them. */
SerializeData BdbReadItemBytes(AutoFile& file, uint16_t offset, int64_t head, uint16_t len, uint32_t page_size,
                               const char* misplaced)
{
    if (int64_t{offset} + head + len > int64_t{page_size}) throw std::runtime_error(misplaced);
    SerializeData data(len);
    file.read(data);
    return data;
}

} // namespace

void ReadMetaPage(AutoFile& file, BdbMetaPage& meta)
{
    // The words are read as stored; the magic tells the byte order, and the words are swapped once it is known.
    meta.lsn_file = BdbReadU32(file, false);
    meta.lsn_offset = BdbReadU32(file, false);
    meta.page_num = BdbReadU32(file, false);
    meta.magic = BdbReadU32(file, false);
    meta.version = BdbReadU32(file, false);
    meta.pagesize = BdbReadU32(file, false);
    meta.encrypt_algo = BdbReadU8(file);
    meta.other_endian = meta.magic == BDB_BTREE_MAGIC_SWAPPED;
    meta.type = BdbReadU8(file);
    meta.metaflags = BdbReadU8(file);
    meta.unused1 = BdbReadU8(file);
    meta.free_list = BdbReadU32(file, false);
    meta.last_page = BdbReadU32(file, false);
    meta.partitions = BdbReadU32(file, false);
    meta.key_count = BdbReadU32(file, false);
    meta.record_count = BdbReadU32(file, false);
    meta.flags = BdbReadU32(file, meta.other_endian);
    file.read(meta.uid);
    meta.unused2 = BdbReadU32(file, false);
    meta.minkey = BdbReadU32(file, false);
    meta.re_len = BdbReadU32(file, false);
    meta.re_pad = BdbReadU32(file, false);
    meta.root = BdbReadU32(file, false);
    file.read(meta.unused3);
    meta.crypto_magic = BdbReadU32(file, false);
    file.read(meta.trash);
    file.read(meta.iv);
    file.read(meta.chksum);

    if (meta.other_endian) {
        for (uint32_t* word : {&meta.lsn_file, &meta.lsn_offset, &meta.page_num, &meta.magic, &meta.version,
                               &meta.pagesize, &meta.free_list, &meta.last_page, &meta.partitions, &meta.key_count,
                               &meta.record_count, &meta.unused2, &meta.minkey, &meta.re_len, &meta.re_pad, &meta.root,
                               &meta.crypto_magic}) {
            *word = __builtin_bswap32(*word);
        }
    }

    // The page number comes first: a file that is no database at all most likely fails here.
    if (meta.page_num != meta.expected_page_num) throw std::runtime_error("Meta page number mismatch");
    if (meta.magic != BDB_BTREE_MAGIC) throw std::runtime_error("Not a BDB file");
    if (meta.version != BDB_BTREE_VERSION) throw std::runtime_error("Unsupported BDB data file version number");
    if (meta.pagesize - BDB_MIN_PAGE_SIZE > BDB_MAX_PAGE_SIZE - BDB_MIN_PAGE_SIZE ||
        (meta.pagesize & (meta.pagesize - 1)) != 0) {
        throw std::runtime_error("Bad page size");
    }
    if (meta.type != uint8_t(BdbPageType::BTREE_META)) {
        throw std::runtime_error("Unexpected page type, should be 9 (BTree Metadata)");
    }
    if (meta.flags != BDB_SUBDATABASES_FLAG) {
        throw std::runtime_error("Unexpected database flags, should only be 0x20 (subdatabases)");
    }
}

void ReadBtreePageHeader(AutoFile& file, BdbPageHeader& header)
{
    header.lsn_file = BdbReadU32(file, header.other_endian);
    header.lsn_offset = BdbReadU32(file, header.other_endian);
    header.page_num = BdbReadU32(file, header.other_endian);
    header.prev_page = BdbReadU32(file, header.other_endian);
    header.next_page = BdbReadU32(file, header.other_endian);
    header.entries = BdbReadU16(file, header.other_endian);
    header.hf_offset = BdbReadU16(file, header.other_endian);
    header.level = BdbReadU8(file);
    header.type = BdbReadU8(file);

    if (header.page_num != header.expected_page_num) throw std::runtime_error("Page number mismatch");
    const bool overflow_page{header.type == uint8_t(BdbPageType::OVERFLOW_DATA)};
    if (overflow_page != (header.level == 0)) throw std::runtime_error("Bad btree level");
}

void ReadLeafPage(AutoFile& file, BdbRecordsPage& page, uint32_t page_size)
{
    static constexpr const char* MISPLACED{"Data record position not in page"};
    const bool other_endian{page.header.other_endian};
    for (uint32_t i = 0; i < page.header.entries; ++i) {
        const uint16_t offset{BdbReadIndexEntry(file, page.header, i, page_size, MISPLACED)};
        page.indexes.push_back(offset);
        const int64_t skip{BdbSeekToItem(file, i, offset, BdbDataRecord::HEADER_SIZE, page_size, MISPLACED)};
        const uint16_t len{BdbReadU16(file, other_endian)};
        const uint8_t type{BdbReadU8(file)};
        const uint8_t kind{uint8_t(type & BDB_KIND_MASK)};
        const bool deleted{(type & BDB_DELETED_MARK) != 0};
        int64_t consumed;
        if (kind == uint8_t(BdbRecordType::KEYDATA)) {
            BdbDataRecord record{len, kind, deleted, other_endian, {}};
            record.data = BdbReadItemBytes(file, offset, BdbDataRecord::HEADER_SIZE, len, page_size, MISPLACED);
            page.records.emplace_back(std::move(record));
            consumed = BdbDataRecord::HEADER_SIZE + len;
        } else if (kind == uint8_t(BdbRecordType::OVERFLOW_DATA)) {
            if (int64_t{offset} + BdbOverflowRecord::SIZE > int64_t{page_size}) throw std::runtime_error(MISPLACED);
            BdbOverflowRecord record{len, kind, deleted, other_endian};
            record.unused2 = BdbReadU8(file);
            record.page_number = BdbReadU32(file, other_endian);
            record.item_len = BdbReadU32(file, other_endian);
            page.records.emplace_back(record);
            consumed = BdbOverflowRecord::SIZE;
        } else {
            throw std::runtime_error("Unknown record type in records page");
        }
        file.seek(-(skip + consumed), SEEK_CUR);
    }
}

void ReadInternalPage(AutoFile& file, BdbInternalPage& page, uint32_t page_size)
{
    static constexpr const char* MISPLACED{"Internal record position not in page"};
    const bool other_endian{page.header.other_endian};
    for (uint32_t i = 0; i < page.header.entries; ++i) {
        const uint16_t offset{BdbReadIndexEntry(file, page.header, i, page_size, MISPLACED)};
        page.indexes.push_back(offset);
        const int64_t skip{BdbSeekToItem(file, i, offset, BdbInternalRecord::HEADER_SIZE, page_size, MISPLACED)};
        BdbInternalRecord record;
        record.len = BdbReadU16(file, other_endian);
        record.type = BdbReadU8(file);
        record.deleted = (record.type & BDB_DELETED_MARK) != 0;
        record.type &= BDB_KIND_MASK;
        record.other_endian = other_endian;
        if (record.type != uint8_t(BdbRecordType::KEYDATA)) {
            throw std::runtime_error("Unknown record type in internal page");
        }
        record.unused = BdbReadU8(file);
        record.page_num = BdbReadU32(file, other_endian);
        record.records = BdbReadU32(file, other_endian);
        record.data = BdbReadItemBytes(file, offset, BdbInternalRecord::HEADER_SIZE, record.len, page_size, MISPLACED);
        const int64_t consumed{BdbInternalRecord::HEADER_SIZE + record.len};
        page.records.push_back(std::move(record));
        file.seek(-(skip + consumed), SEEK_CUR);
    }
}

namespace {

/** One opening of a file: its outer geometry and the pages visited so far, for the walk's bounds. */
class BdbPageWalk
{
public:
    BdbPageWalk(AutoFile& file, uint32_t page_size, uint32_t last_page)
        : m_file{file}, m_page_size{page_size}, m_last_page{last_page} {}

    /** Puts the file at the start of a page the file holds. */
    void SeekToPage(uint32_t page)
    {
        if (page > m_last_page) throw std::runtime_error("Page number is greater than database last page");
        m_file.seek(int64_t{page} * m_page_size, SEEK_SET);
    }

    /** Reads the header of the next page of the walk. A sound file has no page in two places of its trees and
     *  chains; beyond the pages it holds the walk goes round (a chain linking back, a child named again and
     *  again), so it ends there. */
    BdbPageHeader VisitPage(uint32_t page, bool other_endian)
    {
        if (++m_visited > uint64_t{m_last_page} + 1) {
            throw std::runtime_error("Tree walk visits more pages than the database holds");
        }
        SeekToPage(page);
        BdbPageHeader header{page, other_endian};
        ReadBtreePageHeader(m_file, header);
        return header;
    }

    /** The bytes of an overflow chain stating `item_len` bytes, at most `max_len`. */
    SerializeData ReadOverflowChain(const BdbOverflowRecord& record, uint64_t max_len)
    {
        if (record.item_len > max_len) throw std::runtime_error("Overflow record has an impossible length");
        SerializeData data;
        for (uint32_t next{record.page_number}; next != 0;) {
            const BdbPageHeader header{VisitPage(next, record.other_endian)};
            if (header.type != uint8_t(BdbPageType::OVERFLOW_DATA)) {
                throw std::runtime_error("Bad overflow record page type");
            }
            if (BdbPageHeader::SIZE + header.hf_offset > int64_t{m_page_size}) {
                throw std::runtime_error("Data record position not in page");
            }
            const size_t old_size{data.size()};
            data.resize(old_size + header.hf_offset);
            m_file.read(std::span{data}.subspan(old_size));
            if (data.size() > record.item_len) {
                throw std::runtime_error("Overflow record data is larger than stated size");
            }
            next = header.next_page;
        }
        return data;
    }

private:
    AutoFile& m_file;
    const uint32_t m_page_size;
    const uint32_t m_last_page;
    uint64_t m_visited{0}; //!< tree and overflow pages read so far
};

} // namespace

void BerkeleyRODatabase::Open()
{
    AutoFile db_file{fsbridge::fopen(m_filepath, "rb")};
    if (db_file.IsNull()) throw std::runtime_error("BerkeleyRODatabase: Failed to open database file");

    BdbMetaPage outer_meta{0};
    ReadMetaPage(db_file, outer_meta);
    const uint32_t page_size{outer_meta.pagesize};
    const uint32_t last_page{outer_meta.last_page};

    // Counted in 64 bits: a file shorter than one page must not wrap round to the largest page number.
    db_file.seek(0, SEEK_END);
    if (uint64_t(db_file.tell()) / page_size != uint64_t{last_page} + 1) {
        throw std::runtime_error("Last page number could not fit in file");
    }
    if (outer_meta.encrypt_algo != 0) throw std::runtime_error("BDB builtin encryption is not supported");

    BdbPageWalk walk{db_file, page_size, last_page};
    for (uint64_t page = 0; page <= last_page; ++page) {
        walk.SeekToPage(uint32_t(page));
        const uint32_t lsn_file{BdbReadU32(db_file, outer_meta.other_endian)};
        const uint32_t lsn_offset{BdbReadU32(db_file, outer_meta.other_endian)};
        if (lsn_file != BDB_RESET_LSN_FILE || lsn_offset != BDB_RESET_LSN_OFFSET) {
            throw std::runtime_error("LSNs are not reset, this database is not completely flushed. Please reopen "
                                     "then close the database with a version that has BDB support");
        }
    }

    // The outer database is one leaf naming the sub-database "main" and its meta page.
    walk.SeekToPage(outer_meta.root);
    BdbRecordsPage outer_root{BdbPageHeader{outer_meta.root, outer_meta.other_endian}};
    ReadBtreePageHeader(db_file, outer_root.header);
    if (outer_root.header.type != uint8_t(BdbPageType::BTREE_LEAF)) {
        throw std::runtime_error("Unexpected outer database root page type");
    }
    if (outer_root.header.entries != 2) {
        throw std::runtime_error("Unexpected number of entries in outer database root page");
    }
    ReadLeafPage(db_file, outer_root, page_size);
    const auto* name{std::get_if<BdbDataRecord>(&outer_root.records[0])};
    static constexpr std::array<std::byte, 4> MAIN{std::byte{'m'}, std::byte{'a'}, std::byte{'i'}, std::byte{'n'}};
    if (!name || !std::ranges::equal(name->data, MAIN)) {
        throw std::runtime_error("Subdatabase has an unexpected name");
    }
    const auto* sub_page{std::get_if<BdbDataRecord>(&outer_root.records[1])};
    if (!sub_page || sub_page->len != 4) throw std::runtime_error("Subdatabase page number has unexpected length");
    // Stored most significant byte first in either byte order.
    uint32_t sub_meta_page{0};
    for (std::byte b : sub_page->data) sub_meta_page = (sub_meta_page << 8) | std::to_integer<uint32_t>(b);

    walk.SeekToPage(sub_meta_page);
    BdbMetaPage sub_meta{sub_meta_page};
    ReadMetaPage(db_file, sub_meta);
    if (sub_meta.pagesize != page_size) throw std::runtime_error("Unexpected page size");
    if (sub_meta.last_page > last_page) {
        throw std::runtime_error("Subdatabase last page is greater than database last page");
    }
    if (sub_meta.encrypt_algo != 0) throw std::runtime_error("BDB builtin encryption is not supported");
    const bool sub_endian{sub_meta.other_endian};
    const uint64_t max_overflow_len{uint64_t{last_page} * page_size};

    walk.SeekToPage(sub_meta.root);
    BdbPageHeader sub_root{sub_meta.root, sub_endian};
    ReadBtreePageHeader(db_file, sub_root);

    // Depth first; the last child pushed is visited next.
    std::vector<std::pair<uint32_t, uint8_t>> stack{{sub_meta.root, sub_root.level}};
    while (!stack.empty()) {
        const auto [page_num, expected_level]{stack.back()};
        stack.pop_back();
        const BdbPageHeader header{walk.VisitPage(page_num, sub_endian)};
        if (header.level != expected_level) throw std::runtime_error("BTree page has an unexpected level");

        if (header.type == uint8_t(BdbPageType::BTREE_INTERNAL)) {
            BdbInternalPage internal{header};
            ReadInternalPage(db_file, internal, page_size);
            for (const BdbInternalRecord& child : internal.records) {
                if (!child.deleted) stack.emplace_back(child.page_num, uint8_t(header.level - 1));
            }
            continue;
        }
        if (header.type != uint8_t(BdbPageType::BTREE_LEAF)) throw std::runtime_error("Unexpected page type");
        if (header.level != 1) throw std::runtime_error("BTree Leaf page is not at level 1");
        BdbRecordsPage leaf{header};
        ReadLeafPage(db_file, leaf, page_size);
        if (leaf.records.size() % 2 != 0) throw std::runtime_error("Records page has odd number of records");

        // A key and its value always lie on one page; deleted items take no turn.
        bool expect_key{true};
        SerializeData key;
        for (auto& item : leaf.records) {
            SerializeData bytes;
            if (auto* data{std::get_if<BdbDataRecord>(&item)}) {
                if (data->deleted) continue;
                bytes = std::move(data->data);
            } else {
                const auto& overflow{std::get<BdbOverflowRecord>(item)};
                if (overflow.deleted) continue;
                bytes = walk.ReadOverflowChain(overflow, max_overflow_len);
            }
            if (expect_key) {
                key = std::move(bytes);
            } else {
                // The value met first for a key stays.
                m_records.try_emplace(std::move(key), std::move(bytes));
                key.clear();
            }
            expect_key = !expect_key;
        }
    }
    // The file is closed on the way out; a failed close is logged and leaves the records as read.
}

std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::OpenBatch(bool /*flush_on_close*/)
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

bool BerkeleyRODatabase::Backup(const std::string& dest) const
{
    fs::path dst{fs::PathFromString(dest)};
    try {
        if (fs::is_directory(dst)) dst = BerkeleyFilePath(dst);
        if (fs::exists(dst) && fs::equivalent(dst, m_filepath)) {
            LogWarning("cannot backup to wallet source file %s", dst.Utf8String());
            return false;
        }
        fs::copy_file(m_filepath, dst, fs::copy_options::overwrite_existing);
        // The copy takes the source's mode, which an old file may have given to others.
        fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        LogInfo("copied %s to %s\n", m_filepath.Utf8String(), dst.Utf8String());
        return true;
    } catch (const fs::filesystem_error& e) {
        LogInfo("error copying %s to %s - %s\n", m_filepath.Utf8String(), dst.Utf8String(), FilesystemErrorMessage(e));
        return false;
    }
}

bool BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it{m_database.m_records.find(std::span<const std::byte>{key.data(), key.size()})};
    if (it == m_database.m_records.end()) return false;
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::HasRecord(DataStream&& key)
{
    return m_database.m_records.contains(std::span<const std::byte>{key.data(), key.size()});
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewCursor()
{
    return std::make_unique<BerkeleyROCursor>(m_database, std::span<const std::byte>{});
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetPrefixCursor(std::span<const std::byte> prefix)
{
    return std::make_unique<BerkeleyROCursor>(m_database, prefix);
}

BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix)
{
    const BerkeleyROData& records{database.m_records};
    m_cursor = records.lower_bound(prefix);
    // From the first key not below the prefix, the range runs as long as the keys start with it.
    m_cursor_end = m_cursor;
    while (m_cursor_end != records.end() && m_cursor_end->first.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), m_cursor_end->first.begin())) {
        ++m_cursor_end;
    }
}

DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    if (m_cursor == m_cursor_end) return Status::AT_END;
    key.clear();
    value.clear();
    key.write(m_cursor->first);
    value.write(m_cursor->second);
    ++m_cursor;
    return Status::HAS_ROW;
}

std::unique_ptr<BerkeleyRODatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& /*options*/,
                                                           DatabaseStatus& status, bilingual_str& error)
{
    try {
        auto db{std::make_unique<BerkeleyRODatabase>(BerkeleyFilePath(path))};
        db->Open();
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::runtime_error& e) {
        // Both texts: a translated text left from an earlier message would show the wrong reason.
        error = bilingual_str::FromPlainText(e.what());
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
}

} // namespace wallet
