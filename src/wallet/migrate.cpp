#include <wallet/migrate.h>

#include <logging.h>
#include <random.h>
#include <streams.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <crypto/cleanse.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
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

/** Decodes the fields of a block read from the file, in order; integers in the given byte order. */
class BdbFields
{
public:
    BdbFields(std::span<const std::byte> block, bool other_endian) : m_block{block}, m_other_endian{other_endian} {}

    uint32_t U32()
    {
        uint32_t value;
        std::memcpy(&value, Take(4).data(), 4);
        return m_other_endian ? __builtin_bswap32(value) : value;
    }
    uint16_t U16()
    {
        uint16_t value;
        std::memcpy(&value, Take(2).data(), 2);
        return m_other_endian ? __builtin_bswap16(value) : value;
    }
    uint8_t U8() { return std::to_integer<uint8_t>(Take(1)[0]); }
    template <size_t N>
    void Bytes(std::array<std::byte, N>& out)
    {
        const auto bytes{Take(N)};
        std::copy(bytes.begin(), bytes.end(), out.begin());
    }

private:
    std::span<const std::byte> Take(size_t count)
    {
        assert(count <= m_block.size());
        const auto bytes{m_block.first(count)};
        m_block = m_block.subspan(count);
        return bytes;
    }

    std::span<const std::byte> m_block;
    const bool m_other_endian;
};

/** Reads the next `N` bytes of the file as a block of fields. */
template <size_t N>
std::array<std::byte, N> BdbReadBlock(BdbFileImage& file)
{
    std::array<std::byte, N> block;
    file.read(block);
    return block;
}

/**
 * Moves the file from index entry `i` of a page (just read, giving `offset`) to its item, checking that the item
 * starts after the entry and that its first `item_head` bytes lie within the page. Returns how far the file moved
 * forward. An index entry lies before its item, so the entries read so far lie within the page as well.
 */
int64_t BdbSeekToItem(BdbFileImage& file, uint32_t i, uint16_t offset, int64_t item_head, uint32_t page_size,
                      const char* misplaced)
{
    const int64_t after_entry{BdbPageHeader::SIZE + 2 * (int64_t{i} + 1)};
    const int64_t skip{int64_t{offset} - after_entry};
    if (skip < 0 || int64_t{offset} + item_head > int64_t{page_size}) throw std::runtime_error(misplaced);
    file.seek(skip, SEEK_CUR);
    return skip;
}

/** Reads `len` item bytes that must end within the page, the item starting at `offset` with `head` bytes before
 *  them. */
BdbBytes BdbReadItemBytes(BdbFileImage& file, uint16_t offset, int64_t head, uint16_t len, uint32_t page_size,
                          const char* misplaced)
{
    if (int64_t{offset} + head + len > int64_t{page_size}) throw std::runtime_error(misplaced);
    BdbBytes data;
    file.append(data, len);
    return data;
}

/**
 * The bytes a page's items take together. Items of a sound page lie apart, after the index array, so they never
 * take more than the page holds; index entries that name one item again and again would otherwise make a page of
 * a few kilobytes yield gigabytes of copies.
 */
class BdbItemSpace
{
public:
    BdbItemSpace(uint16_t entries, uint32_t page_size, const char* misplaced)
        : m_room{int64_t{page_size} - BdbPageHeader::SIZE - 2 * int64_t{entries}}, m_misplaced{misplaced} {}

    void Take(int64_t item_size)
    {
        m_room -= item_size;
        if (m_room < 0) throw std::runtime_error(m_misplaced);
    }

private:
    int64_t m_room;
    const char* m_misplaced;
};

/** Room for the items of a page, as many as its header states and its index could hold. */
template <typename Page>
void BdbReserveItems(Page& page, uint32_t page_size)
{
    const size_t room{(page_size - size_t(BdbPageHeader::SIZE)) / 2};
    page.indexes.reserve(std::min<size_t>(page.header.entries, room));
    page.records.reserve(std::min<size_t>(page.header.entries, room));
}

} // namespace

void ReadMetaPage(BdbFileImage& file, BdbMetaPage& meta)
{
    const auto block{BdbReadBlock<512>(file)};
    // The words are decoded as stored; the magic tells the byte order, and the words are swapped once it is known.
    BdbFields f{block, false};
    meta.lsn_file = f.U32();
    meta.lsn_offset = f.U32();
    meta.page_num = f.U32();
    meta.magic = f.U32();
    meta.version = f.U32();
    meta.pagesize = f.U32();
    meta.encrypt_algo = f.U8();
    meta.other_endian = meta.magic == BDB_BTREE_MAGIC_SWAPPED;
    meta.type = f.U8();
    meta.metaflags = f.U8();
    meta.unused1 = f.U8();
    meta.free_list = f.U32();
    meta.last_page = f.U32();
    meta.partitions = f.U32();
    meta.key_count = f.U32();
    meta.record_count = f.U32();
    meta.flags = f.U32();
    f.Bytes(meta.uid);
    meta.unused2 = f.U32();
    meta.minkey = f.U32();
    meta.re_len = f.U32();
    meta.re_pad = f.U32();
    meta.root = f.U32();
    f.Bytes(meta.unused3);
    meta.crypto_magic = f.U32();
    f.Bytes(meta.trash);
    f.Bytes(meta.iv);
    f.Bytes(meta.chksum);

    if (meta.other_endian) {
        for (uint32_t* word : {&meta.lsn_file, &meta.lsn_offset, &meta.page_num, &meta.magic, &meta.version,
                               &meta.pagesize, &meta.free_list, &meta.last_page, &meta.partitions, &meta.key_count,
                               &meta.record_count, &meta.flags, &meta.unused2, &meta.minkey, &meta.re_len, &meta.re_pad, &meta.root,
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

void ReadBtreePageHeader(BdbFileImage& file, BdbPageHeader& header)
{
    const auto block{BdbReadBlock<BdbPageHeader::SIZE>(file)};
    BdbFields f{block, header.other_endian};
    header.lsn_file = f.U32();
    header.lsn_offset = f.U32();
    header.page_num = f.U32();
    header.prev_page = f.U32();
    header.next_page = f.U32();
    header.entries = f.U16();
    header.hf_offset = f.U16();
    header.level = f.U8();
    header.type = f.U8();

    if (header.page_num != header.expected_page_num) throw std::runtime_error("Page number mismatch");
    const bool overflow_page{header.type == uint8_t(BdbPageType::OVERFLOW_DATA)};
    if (overflow_page != (header.level == 0)) throw std::runtime_error("Bad btree level");
}

void ReadLeafPage(BdbFileImage& file, BdbRecordsPage& page, uint32_t page_size)
{
    static constexpr const char* MISPLACED{"Data record position not in page"};
    const bool other_endian{page.header.other_endian};
    BdbReserveItems(page, page_size);
    BdbItemSpace space{page.header.entries, page_size, MISPLACED};
    for (uint32_t i = 0; i < page.header.entries; ++i) {
        const uint16_t offset{BdbFields{BdbReadBlock<2>(file), other_endian}.U16()};
        page.indexes.push_back(offset);
        const int64_t skip{BdbSeekToItem(file, i, offset, BdbDataRecord::HEADER_SIZE, page_size, MISPLACED)};
        const auto head{BdbReadBlock<BdbDataRecord::HEADER_SIZE>(file)};
        BdbFields f{head, other_endian};
        const uint16_t len{f.U16()};
        const uint8_t type{f.U8()};
        const uint8_t kind{uint8_t(type & BDB_KIND_MASK)};
        const bool deleted{(type & BDB_DELETED_MARK) != 0};
        int64_t consumed;
        if (kind == uint8_t(BdbRecordType::KEYDATA)) {
            space.Take(BdbDataRecord::HEADER_SIZE + len);
            BdbDataRecord record{len, kind, deleted, other_endian, {}};
            record.data = BdbReadItemBytes(file, offset, BdbDataRecord::HEADER_SIZE, len, page_size, MISPLACED);
            page.records.emplace_back(std::move(record));
            consumed = BdbDataRecord::HEADER_SIZE + len;
        } else if (kind == uint8_t(BdbRecordType::OVERFLOW_DATA)) {
            if (int64_t{offset} + BdbOverflowRecord::SIZE > int64_t{page_size}) throw std::runtime_error(MISPLACED);
            space.Take(BdbOverflowRecord::SIZE);
            BdbOverflowRecord record{len, kind, deleted, other_endian};
            const auto rest{BdbReadBlock<BdbOverflowRecord::SIZE - BdbDataRecord::HEADER_SIZE>(file)};
            BdbFields r{rest, other_endian};
            record.unused2 = r.U8();
            record.page_number = r.U32();
            record.item_len = r.U32();
            page.records.emplace_back(record);
            consumed = BdbOverflowRecord::SIZE;
        } else {
            throw std::runtime_error("Unknown record type in records page");
        }
        file.seek(-(skip + consumed), SEEK_CUR);
    }
}

void ReadInternalPage(BdbFileImage& file, BdbInternalPage& page, uint32_t page_size)
{
    static constexpr const char* MISPLACED{"Internal record position not in page"};
    const bool other_endian{page.header.other_endian};
    BdbReserveItems(page, page_size);
    BdbItemSpace space{page.header.entries, page_size, MISPLACED};
    for (uint32_t i = 0; i < page.header.entries; ++i) {
        const uint16_t offset{BdbFields{BdbReadBlock<2>(file), other_endian}.U16()};
        page.indexes.push_back(offset);
        const int64_t skip{BdbSeekToItem(file, i, offset, BdbInternalRecord::HEADER_SIZE, page_size, MISPLACED)};
        const auto head{BdbReadBlock<BdbInternalRecord::HEADER_SIZE>(file)};
        BdbFields f{head, other_endian};
        BdbInternalRecord record;
        record.len = f.U16();
        record.type = f.U8();
        record.deleted = (record.type & BDB_DELETED_MARK) != 0;
        record.type &= BDB_KIND_MASK;
        record.other_endian = other_endian;
        if (record.type != uint8_t(BdbRecordType::KEYDATA)) {
            throw std::runtime_error("Unknown record type in internal page");
        }
        record.unused = f.U8();
        record.page_num = f.U32();
        record.records = f.U32();
        space.Take(BdbInternalRecord::HEADER_SIZE + record.len);
        record.data = BdbReadItemBytes(file, offset, BdbInternalRecord::HEADER_SIZE, record.len, page_size, MISPLACED);
        const int64_t consumed{BdbInternalRecord::HEADER_SIZE + record.len};
        page.records.push_back(std::move(record));
        file.seek(-(skip + consumed), SEEK_CUR);
    }
}

BdbFileImage::BdbFileImage(AutoFile& file) : m_file{file}
{
    m_file.seek(0, SEEK_END);
    m_size = uint64_t(m_file.tell());
}

BdbFileImage::~BdbFileImage()
{
    for (const uint64_t index : m_resident) CleanseMemory(m_pieces[index].bytes.get(), PIECE_SIZE);
}

size_t BdbFileImage::ReadPiece(uint64_t index, uint64_t end, std::byte* out)
{
    const uint64_t start{index * PIECE_SIZE};
    const uint64_t in_file{m_size > start ? std::min<uint64_t>(PIECE_SIZE, m_size - start) : 0};
    // Asked for bytes past the end, the file's own read fails.
    const size_t count{size_t(std::max(in_file, end - start))};
    m_file.seek(int64_t(start), SEEK_SET);
    m_file.read({out, count});
    return count;
}

std::unique_ptr<std::byte[]> BdbFileImage::TakeBuffer()
{
    if (m_spare) return std::move(m_spare);
    if (m_resident.size() < m_resident_limit) return std::make_unique_for_overwrite<std::byte[]>(PIECE_SIZE);
    const auto oldest{std::min_element(m_resident.begin(), m_resident.end(), [&](uint64_t a, uint64_t b) {
        return m_pieces[a].last_use < m_pieces[b].last_use;
    })};
    Piece& piece{m_pieces[*oldest]};
    CleanseMemory(piece.bytes.get(), PIECE_SIZE);
    piece.evicted = true;
    m_resident.erase(oldest);
    return std::move(piece.bytes);
}

const std::byte* BdbFileImage::Load(uint64_t index, uint64_t end)
{
    if (index >= m_pieces.size()) m_pieces.resize(index + 1);
    if (m_pieces[index].evicted) {
        // Read again: the file's pages lie further apart than the pieces kept hold.
        m_resident_limit *= 2;
        m_pieces[index].evicted = false;
    }
    std::unique_ptr<std::byte[]> bytes{TakeBuffer()};
    Piece& piece{m_pieces[index]};
    try {
        const size_t count{ReadPiece(index, end, bytes.get())};
        if (m_check && !piece.checked) m_check(index * PIECE_SIZE, {bytes.get(), count});
    } catch (...) {
        CleanseMemory(bytes.get(), PIECE_SIZE);
        m_spare = std::move(bytes);
        throw;
    }
    piece.checked = piece.checked || bool{m_check};
    piece.bytes = std::move(bytes);
    m_resident.push_back(index);
    return piece.bytes.get();
}

void BdbFileImage::read(std::span<std::byte> dst)
{
    if (uint64_t(m_pos) + dst.size() > m_size) {
        // Past the end the file's own read fails, with its error; the last piece's buffer holds no such bytes.
        m_file.seek(m_pos, SEEK_SET);
        m_file.read(dst);
        m_pos += int64_t(dst.size());
        return;
    }
    for (size_t done = 0; done < dst.size();) {
        const uint64_t at{uint64_t(m_pos) + done};
        const uint64_t index{at / PIECE_SIZE};
        const size_t in_piece{size_t(at % PIECE_SIZE)};
        const size_t count{std::min(dst.size() - done, PIECE_SIZE - in_piece)};
        const std::byte* piece{index < m_pieces.size() && m_pieces[index].bytes ? m_pieces[index].bytes.get()
                                                                                : Load(index, at + count)};
        m_pieces[index].last_use = ++m_clock;
        std::memcpy(dst.data() + done, piece + in_piece, count);
        done += count;
    }
    m_pos += int64_t(dst.size());
}

void BdbFileImage::SetPieceCheck(PieceCheck check)
{
    m_check = std::move(check);
    for (uint64_t index = 0; index < m_pieces.size(); ++index) {
        Piece& piece{m_pieces[index]};
        if (!piece.bytes || piece.checked) continue;
        const uint64_t start{index * PIECE_SIZE};
        m_check(start, {piece.bytes.get(), size_t(std::min<uint64_t>(PIECE_SIZE, m_size - start))});
        piece.checked = true;
    }
}

void BdbFileImage::CheckUnreadPieces()
{
    if (!m_check) return;
    const uint64_t pieces{(m_size + PIECE_SIZE - 1) / PIECE_SIZE};
    for (uint64_t index = 0; index < pieces; ++index) {
        if (index < m_pieces.size() && m_pieces[index].checked) continue;
        std::unique_ptr<std::byte[]> scratch{m_spare ? std::move(m_spare)
                                                     : std::make_unique_for_overwrite<std::byte[]>(PIECE_SIZE)};
        try {
            const size_t count{ReadPiece(index, index * PIECE_SIZE, scratch.get())};
            m_check(index * PIECE_SIZE, {scratch.get(), count});
        } catch (...) {
            CleanseMemory(scratch.get(), PIECE_SIZE);
            throw;
        }
        CleanseMemory(scratch.get(), PIECE_SIZE);
        m_spare = std::move(scratch);
        if (index < m_pieces.size()) m_pieces[index].checked = true;
    }
}

void BdbFileImage::append(BdbBytes& out, size_t count)
{
    const size_t old_size{out.size()};
    out.resize(old_size + count);
    read(std::span{out}.subspan(old_size));
}

void BdbFileImage::seek(int64_t offset, int origin)
{
    const int64_t pos{origin == SEEK_CUR ? m_pos + offset : offset};
    if (pos < 0 || (origin != SEEK_SET && origin != SEEK_CUR)) throw std::runtime_error("BdbFileImage::seek: bad position");
    m_pos = pos;
}

namespace {

/** One opening of a file: its outer geometry and the pages visited so far, for the walk's bounds. */
class BdbPageWalk
{
public:
    BdbPageWalk(BdbFileImage& file, uint32_t page_size, uint32_t last_page)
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
    BdbBytes ReadOverflowChain(const BdbOverflowRecord& record, uint64_t max_len)
    {
        if (record.item_len > max_len) throw std::runtime_error("Overflow record has an impossible length");
        BdbBytes data;
        for (uint32_t next{record.page_number}; next != 0;) {
            const BdbPageHeader header{VisitPage(next, record.other_endian)};
            if (header.type != uint8_t(BdbPageType::OVERFLOW_DATA)) {
                throw std::runtime_error("Bad overflow record page type");
            }
            if (BdbPageHeader::SIZE + header.hf_offset > int64_t{m_page_size}) {
                throw std::runtime_error("Data record position not in page");
            }
            m_file.append(data, header.hf_offset);
            if (data.size() > record.item_len) {
                throw std::runtime_error("Overflow record data is larger than stated size");
            }
            next = header.next_page;
        }
        return data;
    }

private:
    BdbFileImage& m_file;
    const uint32_t m_page_size;
    const uint32_t m_last_page;
    uint64_t m_visited{0}; //!< tree and overflow pages read so far
};

} // namespace

void BerkeleyRODatabase::Open()
{
    AutoFile file{fsbridge::fopen(m_filepath, "rb")};
    if (file.IsNull()) throw std::runtime_error("BerkeleyRODatabase: Failed to open database file");
    BdbFileImage db_file{file};

    BdbMetaPage outer_meta{0};
    ReadMetaPage(db_file, outer_meta);
    const uint32_t page_size{outer_meta.pagesize};
    const uint32_t last_page{outer_meta.last_page};

    // Counted in 64 bits: a file shorter than one page must not wrap round to the largest page number.
    if (db_file.size() / page_size != uint64_t{last_page} + 1) {
        throw std::runtime_error("Last page number could not fit in file");
    }
    if (outer_meta.encrypt_algo != 0) throw std::runtime_error("BDB builtin encryption is not supported");

    // Every page, of a tree or not, must have been flushed. Each piece is checked as the walk first reads it,
    // the pieces it never reads at the end; a page not flushed explains any fault met on the way and is
    // reported instead.
    db_file.SetPieceCheck([&](uint64_t offset, std::span<const std::byte> bytes) {
        for (uint64_t at = 0; at + 8 <= bytes.size(); at += page_size) {
            if ((offset + at) / page_size > last_page) break;
            BdbFields f{bytes.subspan(at, 8), outer_meta.other_endian};
            const uint32_t lsn_file{f.U32()};
            const uint32_t lsn_offset{f.U32()};
            if (lsn_file != BDB_RESET_LSN_FILE || lsn_offset != BDB_RESET_LSN_OFFSET) {
                throw std::runtime_error("LSNs are not reset, this database is not completely flushed. Please "
                                         "reopen then close the database with a version that has BDB support");
            }
        }
    });
    try {
        ReadTrees(db_file, outer_meta);
    } catch (const std::runtime_error&) {
        db_file.CheckUnreadPieces();
        throw;
    }
    db_file.CheckUnreadPieces();
    // Every record is in memory by now: a file that does not close cleanly costs the reader nothing.
    if (file.fclose() != 0) LogError("Failed to close file: %s\n", SystemErrorString(errno));
}

void BerkeleyRODatabase::ReadTrees(BdbFileImage& db_file, const BdbMetaPage& outer_meta)
{
    const uint32_t page_size{outer_meta.pagesize};
    const uint32_t last_page{outer_meta.last_page};
    BdbPageWalk walk{db_file, page_size, last_page};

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
    // Where the keys of the leaf being read go: a sound tree gives them in order within a leaf and leaves from the
    // last to the first, so each key lies just before the first key of the leaf read before.
    auto hint{m_records.end()};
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
        BdbBytes key;
        auto leaf_first{m_records.end()};
        for (auto& item : leaf.records) {
            BdbBytes bytes;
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
                const auto it{m_records.try_emplace(hint, std::move(key), std::move(bytes))};
                if (leaf_first == m_records.end()) leaf_first = it;
                key.clear();
            }
            expect_key = !expect_key;
        }
        if (leaf_first != m_records.end()) hint = leaf_first;
    }
}

std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::OpenBatch(bool /*flush_on_close*/)
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

bool BerkeleyRODatabase::Backup(const std::string& dest, BackupFailure* failure) const
{
    fs::path dst{fs::PathFromString(dest)};
    if (failure) *failure = BackupFailure{0, dest};
    try {
        if (fs::is_directory(dst)) dst = BerkeleyFilePath(dst);
        if (fs::exists(dst) && fs::equivalent(dst, m_filepath)) {
            LogWarning("cannot backup to wallet source file %s", dst.Utf8String());
            return false;
        }
        // The copy holds the wallet's keys, and an old legacy file may be readable by others: the copy is private
        // from its first byte. An existing file is replaced only by a whole copy, written beside it and then
        // renamed over it, so a failure leaves it as it was.
        if (!fs::exists(fs::symlink_status(dst))) {
            CopyToOwnerOnlyFile(m_filepath, dst);
        } else {
            fs::path partial{dst};
            partial += ".part" + std::to_string(FastRandomContext{}.Next64());
            CopyToOwnerOnlyFile(m_filepath, partial);
            try {
                fs::rename(partial, dst);
            } catch (const fs::filesystem_error&) {
                std::error_code ec;
                fs::remove(partial, ec);
                throw;
            }
        }
        CommitDirectory(dst.parent_path());
        LogInfo("copied %s to %s\n", m_filepath.Utf8String(), dst.Utf8String());
        return true;
    } catch (const fs::filesystem_error& e) {
        LogInfo("error copying %s to %s - %s\n", m_filepath.Utf8String(), dst.Utf8String(), FilesystemErrorMessage(e));
        if (failure) *failure = BackupFailure{e.code().value(), dst.Utf8String()};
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
