// The read-only reader of legacy wallet files: B-tree files of format version 9 holding one sub-database "main",
// parsed page by page without any outside library and kept whole in memory once opened.

#ifndef ORRINDEL_WALLET_MIGRATE_H
#define ORRINDEL_WALLET_MIGRATE_H

#include <support/allocators/default_init.h>
#include <support/allocators/zeroafterfree.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class AutoFile;

namespace wallet {

/** Key or value bytes of a legacy file: wiped before release, like the blocks of SerializeData, but the bytes a
 *  resize adds are left unset, since the reader overwrites them at once and zeroing them first would cost as much
 *  as copying them. */
using BdbBytes = std::vector<std::byte, DefaultInitAllocator<std::byte, zero_after_free_allocator>>;

/** Page types of the legacy B-tree format. */
enum class BdbPageType : uint8_t {
    BTREE_INTERNAL = 3,
    BTREE_LEAF = 5,
    OVERFLOW_DATA = 7,
    BTREE_META = 9,
};

/** Item kinds of leaf and internal pages (the low 7 bits of an item's type byte). */
enum class BdbRecordType : uint8_t {
    KEYDATA = 1,
    OVERFLOW_DATA = 3,
};

/** The first 512 bytes of a meta page, integers in host order once read. */
struct BdbMetaPage {
    uint32_t lsn_file{0};
    uint32_t lsn_offset{0};
    uint32_t page_num{0};
    uint32_t magic{0};
    uint32_t version{0};
    uint32_t pagesize{0};
    uint8_t encrypt_algo{0};
    uint8_t type{0};
    uint8_t metaflags{0};
    uint8_t unused1{0};
    uint32_t free_list{0};
    uint32_t last_page{0};
    uint32_t partitions{0};
    uint32_t key_count{0};
    uint32_t record_count{0};
    uint32_t flags{0};
    std::array<std::byte, 20> uid{};
    uint32_t unused2{0};
    uint32_t minkey{0};
    uint32_t re_len{0};
    uint32_t re_pad{0};
    uint32_t root{0};
    std::array<std::byte, 368> unused3{};
    uint32_t crypto_magic{0};
    std::array<std::byte, 12> trash{};
    std::array<std::byte, 20> iv{};
    std::array<std::byte, 16> chksum{};

    bool other_endian{false};    //!< found while reading: the page is in the byte order opposite to the machine's
    uint32_t expected_page_num;  //!< set by the caller before reading: the number of the page being read

    explicit BdbMetaPage(uint32_t expected) : expected_page_num{expected} {}
};

/** The 26-byte header of every page other than a meta page, integers in host order once read. */
struct BdbPageHeader {
    uint32_t lsn_file{0};
    uint32_t lsn_offset{0};
    uint32_t page_num{0};
    uint32_t prev_page{0};
    uint32_t next_page{0};  //!< the next page of an overflow chain; 0 ends it
    uint16_t entries{0};
    uint16_t hf_offset{0};  //!< on an overflow page: the count of data bytes right after the header
    uint8_t level{0};       //!< 0 on overflow pages, 1 on leaves, one above its children on internal pages
    uint8_t type{0};

    uint32_t expected_page_num; //!< set by the caller: the number of the page being read
    bool other_endian;          //!< set by the caller: the byte order of the page's database

    static constexpr int64_t SIZE{26};

    BdbPageHeader(uint32_t expected, bool other_endian_in) : expected_page_num{expected}, other_endian{other_endian_in} {}
};

/** A leaf item holding its bytes in place. */
struct BdbDataRecord {
    uint16_t len{0};
    uint8_t type{0};
    bool deleted{false};
    bool other_endian{false};
    BdbBytes data; //!< may hold key material: wiped on release

    static constexpr int64_t HEADER_SIZE{3};
};

/** A leaf item whose bytes lie in a chain of overflow pages. */
struct BdbOverflowRecord {
    uint16_t unused1{0};
    uint8_t type{0};
    bool deleted{false};
    bool other_endian{false};
    uint8_t unused2{0};
    uint32_t page_number{0}; //!< the first page of the chain; 0 for no bytes
    uint32_t item_len{0};    //!< total length of the item's bytes as stated

    static constexpr int64_t SIZE{12};
};

/** An item of an internal page naming one child page. */
struct BdbInternalRecord {
    uint16_t len{0};
    uint8_t type{0};
    bool deleted{false};
    bool other_endian{false};
    uint8_t unused{0};
    uint32_t page_num{0}; //!< the child page
    uint32_t records{0};  //!< records below the child (not used)
    BdbBytes data;   //!< the separating key (not used)

    static constexpr int64_t HEADER_SIZE{12};
};

/** A leaf page: its header, the item offsets of its index array and the items, in index order. */
struct BdbRecordsPage {
    BdbPageHeader header;
    std::vector<uint16_t> indexes;
    std::vector<std::variant<BdbDataRecord, BdbOverflowRecord>> records;

    explicit BdbRecordsPage(const BdbPageHeader& header_in) : header{header_in} {}
};

/** An internal page: its header, the item offsets of its index array and the items, in index order. */
struct BdbInternalPage {
    BdbPageHeader header;
    std::vector<uint16_t> indexes;
    std::vector<BdbInternalRecord> records;

    explicit BdbInternalPage(const BdbPageHeader& header_in) : header{header_in} {}
};

/**
 * The data file as the page readers see it: a position, reads from it and seeks, the bytes coming from memory.
 * The file is read in large pieces, each when a read reaches into it, so that parsing a page costs no system call
 * and a piece is still in the cache when its records are copied out. A few pieces stay in memory, the one used
 * longest ago making room for the next; when a piece has to be read a second time the number kept doubles, so a
 * file whose pages lie far apart is read at most a few times over. Each piece passes a check before any of its
 * bytes is used, once. Every piece is wiped when it leaves memory. Single-threaded; the file must outlive the image.
 */
class BdbFileImage
{
public:
    /** Refuses a piece, read at `offset`, by throwing. */
    using PieceCheck = std::function<void(uint64_t offset, std::span<const std::byte> bytes)>;

    /** Takes the file's size from its end position. */
    explicit BdbFileImage(AutoFile& file);
    ~BdbFileImage();
    BdbFileImage(const BdbFileImage&) = delete;
    BdbFileImage& operator=(const BdbFileImage&) = delete;

    /** Copies the next bytes out. A read past the file's end fails in the file's own read, with its error. */
    void read(std::span<std::byte> dst);
    /** Reads the next `count` bytes onto the end of `out`, failing as `read`. */
    void append(BdbBytes& out, size_t count);
    /** SEEK_SET or SEEK_CUR. A position past the end is allowed until it is read from. */
    void seek(int64_t offset, int origin);
    int64_t tell() const { return m_pos; }
    /** The file's size in bytes. */
    uint64_t size() const { return m_size; }

    /** Sets the check every piece passes when it is first read, and runs it on the pieces read so far. */
    void SetPieceCheck(PieceCheck check);
    /** Runs the check on every piece of the file not read yet, reading each into one scratch piece that is not
     *  kept. */
    void CheckUnreadPieces();

    static constexpr size_t PIECE_SIZE{1 << 18}; //!< a multiple of every page size, so no page spans two pieces

private:
    struct Piece {
        std::unique_ptr<std::byte[]> bytes; //!< PIECE_SIZE bytes while in memory, else null
        uint64_t last_use{0};               //!< m_clock when it was last read from
        bool checked{false};
        bool evicted{false};                //!< it has left memory once
    };

    /** Piece `index` in memory; `end` is the file offset the read needs up to within it. */
    const std::byte* Load(uint64_t index, uint64_t end);
    /** Reads the bytes of piece `index` from the file, at least up to file offset `end`; returns their count. */
    size_t ReadPiece(uint64_t index, uint64_t end, std::byte* out);
    /** A buffer for a piece: a spare one, or one freed by wiping the piece used longest ago when the limit is met. */
    std::unique_ptr<std::byte[]> TakeBuffer();

    AutoFile& m_file;
    uint64_t m_size;
    int64_t m_pos{0};
    std::vector<Piece> m_pieces;     //!< by index; grown as reads reach further
    std::vector<uint64_t> m_resident; //!< indexes of the pieces in memory
    size_t m_resident_limit{16};
    uint64_t m_clock{0};
    std::unique_ptr<std::byte[]> m_spare; //!< a wiped buffer to reuse
    PieceCheck m_check;
};

/**
 * Reads the 512 bytes of a meta page from the image's position (the start of the page) and checks, in this order,
 * the page number, magic, version, page size, page type and flags. Throws std::runtime_error naming the first field
 * that fails; a short file throws the file's std::ios_base::failure.
 */
void ReadMetaPage(BdbFileImage& file, BdbMetaPage& meta);

/** Reads a page header from the image's position (the start of the page) and checks its page number and level.
 *  Throws like ReadMetaPage. */
void ReadBtreePageHeader(BdbFileImage& file, BdbPageHeader& header);

/**
 * Reads the index array and the items of a leaf page whose header was just read (the image stands right after the
 * header) and leaves the image right after the index array. Every item must lie within the page of `page_size`
 * bytes after its index entry, else "Data record position not in page" is thrown.
 */
void ReadLeafPage(BdbFileImage& file, BdbRecordsPage& page, uint32_t page_size);

/** The same for an internal page; a misplaced item throws "Internal record position not in page". */
void ReadInternalPage(BdbFileImage& file, BdbInternalPage& page, uint32_t page_size);

/** Orders byte strings by unsigned byte-wise comparison, a proper prefix before its extensions; compares vectors
 *  of any allocator and spans without copying. */
struct BytesLess {
    using is_transparent = void;
    bool operator()(std::span<const std::byte> a, std::span<const std::byte> b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

/** The records of a legacy wallet file, key to value; every byte is wiped on release. */
using BerkeleyROData = std::map<BdbBytes, BdbBytes, BytesLess>;

/**
 * A legacy wallet file read whole into memory by `Open`, which the factory calls once; the file is closed again
 * before `Open` returns and nothing is ever written to it. The record map never changes afterwards, so batches and
 * cursors on different threads may read it at once; they must be destroyed before the database.
 */
class BerkeleyRODatabase : public WalletDatabase
{
public:
    explicit BerkeleyRODatabase(const fs::path& filepath) : m_filepath{filepath} {}

    /**
     * Reads every record of the file into the map. Throws std::runtime_error on any page or field it does not
     * accept, and on a page walk that visits more pages than the file holds (a looping file); the map then holds
     * whatever was gathered and must not be used.
     */
    void Open() override;
    void AcquireRef() override {}
    void ReleaseRef() override {}
    bool Compact(std::optional<std::span<const std::byte>> /*skip_prefix*/ = std::nullopt) override { return false; }
    /** Copies the data file to `dest`, or to "wallet.dat" inside it when it is a directory, overwriting a file
     *  there and leaving it readable by its owner only. False (and logged) when `dest` is the data file itself or
     *  the copy fails. */
    bool Backup(const std::string& dest, BackupFailure* failure = nullptr) const override;
    void FlushAll() override {}
    /** The records stay in memory until the object is destroyed. */
    void Close() override {}
    bool PeriodicFlush() override { return false; }
    void BumpUpdateCount() override {}
    void ReloadEnvironment() override {}
    std::string FilePathText() const override { return m_filepath.Utf8String(); }
    std::vector<fs::path> FilePaths() const override { return {m_filepath}; }
    std::string FormatName() const override { return "bdb_ro"; }
    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close = true) override;

    const fs::path m_filepath; //!< the data file
    BerkeleyROData m_records;  //!< filled by Open, never changed afterwards

private:
    /** The outer database's one leaf, the sub-database's meta page and its tree, into the record map. */
    void ReadTrees(BdbFileImage& file, const BdbMetaPage& outer_meta);
};

/** A batch reading a BerkeleyRODatabase's map. Writes store nothing: `WriteKey` answers true, every other write and
 *  the transaction calls answer false. */
class BerkeleyROBatch : public DatabaseBatch
{
public:
    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database{database} {}

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& /*key*/, DataStream&& /*value*/, bool /*overwrite*/ = true) override { return true; }
    bool EraseRecord(DataStream&& /*key*/) override { return false; }
    bool HasRecord(DataStream&& key) override;
    void FlushBatch() override {}
    void Close() override {}
    bool ErasePrefix(std::span<const std::byte> /*prefix*/) override { return false; }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override;
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
    bool InTransaction() override { return false; }

private:
    const BerkeleyRODatabase& m_database;
};

/** The records whose key starts with a prefix, in key order; the range is fixed when the cursor is made. */
class BerkeleyROCursor : public DatabaseCursor
{
public:
    BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix);

    /** Never FAILED. */
    Status Next(DataStream& key, DataStream& value) override;

private:
    BerkeleyROData::const_iterator m_cursor;
    BerkeleyROData::const_iterator m_cursor_end;
};

/**
 * Opens the legacy data file of the wallet path (`BerkeleyFilePath`) read-only; the options are not looked at. On
 * failure returns null with status LOAD_FAILED and the reader's message as the error.
 */
std::unique_ptr<BerkeleyRODatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options,
                                                           DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // ORRINDEL_WALLET_MIGRATE_H
