// A writer of legacy wallet files for the tests and benchmarks: version-9 B-tree files holding the sub-database
// "main", laid out page by page in either byte order, with a switch that breaks one field the reader checks.

#ifndef ORRINDEL_TEST_WALLET_BDB_FIXTURE_H
#define ORRINDEL_TEST_WALLET_BDB_FIXTURE_H

#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

/** One item of a leaf page. */
struct BdbFixtureItem {
    std::vector<std::byte> data;
    bool deleted{false};
    bool overflow{false};                  //!< the bytes go to a chain of overflow pages (none when empty)
    std::optional<uint32_t> stated_length; //!< for an overflow item, the total length written instead of the size
};

/** The items of one leaf page, in index order. */
using BdbFixtureLeaf = std::vector<BdbFixtureItem>;

/** The one field a file gets wrong, or none. */
enum class BdbFault {
    NONE,
    META_PAGE_NUMBER,          //!< the outer meta page names page 1
    MAGIC,                     //!< the outer magic is not the B-tree magic in either order
    VERSION,                   //!< format version 8
    PAGE_SIZE,                 //!< the outer meta page states 768 bytes (the pages stay as laid out)
    META_TYPE,                 //!< the outer meta page has page type 8
    META_FLAGS,                //!< the outer flags are 0x21
    LAST_PAGE_HIGH,            //!< the outer last page is one more than the file holds
    LAST_PAGE_LOW,             //!< the outer last page is one less than the file holds
    OUTER_ENCRYPTION,          //!< the outer encryption algorithm is 1
    SUB_ENCRYPTION,            //!< the sub-database's encryption algorithm is 1
    SUB_META_FLAGS,            //!< the sub-database's flags are 0x00
    LSN_FILE,                  //!< an extra page of no tree carries the log file number 1
    LSN_OFFSET,                //!< an extra page of no tree carries the log offset 2
    PAGE_NUMBER,               //!< the root's header names the page after it
    PAGE_LEVEL_ZERO,           //!< the root is a leaf at level 0
    OUTER_ROOT_TYPE,           //!< the outer root page is an internal page
    OUTER_ROOT_ENTRIES,        //!< the outer root page states three entries
    SUBDB_NAME,                //!< the sub-database is named "mian"
    SUBDB_PAGE_LENGTH,         //!< the sub-database page number has five bytes
    SUBDB_PAGE_BEYOND_LAST,    //!< the sub-database page number is one past the last page
    SUB_PAGE_SIZE,             //!< the sub-database's meta page states twice the page size
    SUB_LAST_PAGE,             //!< the sub-database's last page is one past the outer one
    LEAF_ITEM_BEFORE_INDEX,    //!< the last index entry of the first leaf points one byte below the index end
    LEAF_ITEM_PAST_PAGE,       //!< the first data item of the first leaf claims bytes past its page
    LEAF_OVERFLOW_PAST_PAGE,   //!< the first overflow item of the first leaf starts 11 bytes before the page end
    LEAF_ITEM_KIND,            //!< the first item of the first leaf is of kind 2
    LEAF_ITEMS_SHARED,         //!< every index entry of the first leaf names its first item
    CHILD_LEVEL,               //!< the first leaf (under an internal root) is at level 2
    INTERNAL_ITEM_BEFORE_INDEX, //!< the last index entry of the root points one byte below the index end
    INTERNAL_ITEM_PAST_PAGE,   //!< the first item of the root claims key bytes past its page
    INTERNAL_ITEM_KIND,        //!< the first item of the root is of kind 3
    CHILD_BEYOND_LAST,         //!< the root's first child is the page after the last one
    ROOT_PAGE_TYPE,            //!< the root has page type 4
    ROOT_LEAF_LEVEL,           //!< the root is a leaf at level 2
    OVERFLOW_PAGE_TYPE,        //!< the first overflow page is a leaf page at level 1
    OVERFLOW_PAST_PAGE,        //!< the first overflow page states one data byte more than it can hold
    OVERFLOW_LOOP,             //!< the first chain holds no bytes and its last page links back to its first
    CHILD_REPEATED,            //!< every internal page names its first child in as many items as fit
    ROOT_FIRST_CHILD_DELETED,  //!< not a fault: the root's first item is marked deleted
};

/** How a file is laid out. */
struct BdbFixtureLayout {
    uint32_t page_size{4096};
    bool big_endian{false};          //!< the outer database's pages in the order opposite to the machine's
    bool sub_big_endian{false};      //!< the same for the sub-database's pages
    size_t overflow_over{0};         //!< items longer than this go to overflow chains; 0: a quarter of a page
    size_t max_pairs_per_leaf{0};    //!< 0: as many as fit
    size_t max_children{0};          //!< children per internal page; 0: as many as fit
    bool items_after_index{false};   //!< items packed right after the index array instead of at the page end
    size_t free_pages{0};            //!< pages of no tree at the end of the file
    size_t trailing_bytes{0};        //!< bytes after the last whole page
    BdbFault fault{BdbFault::NONE};
};

/** The records, in key order, as the items of as few leaves as the layout allows; a key and its value share a
 *  leaf. */
std::vector<BdbFixtureLeaf> BdbLeavesOf(const std::map<std::vector<std::byte>, std::vector<std::byte>>& records,
                                        const BdbFixtureLayout& layout);

/**
 * The bytes of a file whose sub-database holds the leaves in this order under as many internal levels as they need
 * (a single leaf is the root), overflow chains before their leaf. Every page carries the log position (0, 1).
 * Throws std::logic_error when a leaf does not fit its page.
 */
std::vector<std::byte> MakeBdbFile(const std::vector<BdbFixtureLeaf>& leaves, const BdbFixtureLayout& layout = {});

/** The file of MakeBdbFile written to `file`. */
void WriteBdbFile(const fs::path& file, const std::vector<BdbFixtureLeaf>& leaves,
                  const BdbFixtureLayout& layout = {});

#endif // ORRINDEL_TEST_WALLET_BDB_FIXTURE_H
