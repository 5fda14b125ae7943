/*
 * Lays out B-tree database files in memory, one page at a time, and can write them to disk.
 * BdbLeavesOf packs sorted records into leaves, and MakeBdbFile hands leaves to a FixtureBuilder.
 * The builder works bottom up: overflow chains and leaves, then internal levels until one root is
 * left, then the free pages, and last the pages that must name the root and the last page. Most
 * faults are patched into the finished pages, a few are laid out while writing. A page's number is
 * its index in the builder's page list, so joining the list in order puts each page where its
 * number says.
 */
#include <wallet/bdb_fixture.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using FixtureBytes = std::vector<std::byte>;

// The index array starts right behind the header, two bytes an item, so entry i sits at 26 + 2 *
// i.
constexpr uint32_t FIXTURE_HEADER_SIZE{26};
constexpr uint32_t FIXTURE_MAGIC{0x00053162};
constexpr uint8_t FIXTURE_INTERNAL{3};
constexpr uint8_t FIXTURE_LEAF{5};
constexpr uint8_t FIXTURE_OVERFLOW{7};
constexpr uint8_t FIXTURE_META{9};
constexpr uint8_t FIXTURE_KEYDATA{1};
// Item kinds are a separate set from the page types above: 3 at byte 25 of a page means an
// internal page, 3 at byte 2 of an item means an overflow reference.
constexpr uint8_t FIXTURE_OVERFLOW_ITEM{3};
// A flag set on top of the item kind, so a deleted data item has 0x81 there. Code that compares
// kinds must mask it off with 0x7f, as ApplyFault does.
constexpr uint8_t FIXTURE_DELETED{0x80};

/** One page being laid out; its integers are written in its database's byte order unless told otherwise. */
struct FixturePage {
    FixtureBytes bytes;
    bool big_endian;

    // The bytes start as zeros, so a field that is never written reads as 0, such as the
    // encryption byte of a meta page.
    FixturePage(uint32_t size, bool big) : bytes(size), big_endian{big} {}

    void Put8(size_t at, uint8_t v) { bytes.at(at) = std::byte{v}; }
    // Writes the low `width` bytes of v in the order asked for. The magic 0x00053162 becomes 62 31
    // 05 00 in little-endian order and 00 05 31 62 in big-endian order, where the first byte takes
    // a shift of 24. A position past the page throws from at().
    void PutInt(size_t at, uint32_t v, size_t width, bool big)
    {
        for (size_t i = 0; i < width; ++i) {
            const size_t shift{8 * (big ? width - 1 - i : i)};
            bytes.at(at + i) = std::byte(uint8_t(v >> shift));
        }
    }
    void Put16(size_t at, uint16_t v) { PutInt(at, v, 2, big_endian); }
    void Put32(size_t at, uint32_t v) { PutInt(at, v, 4, big_endian); }
    void PutBytes(size_t at, std::span<const std::byte> data)
    {
        if (at + data.size() > bytes.size()) throw std::logic_error("fixture item past its page");
        std::copy(data.begin(), data.end(), bytes.begin() + at);
    }
};

/** An item of a leaf or internal page before it is placed. */
struct FixtureRecord {
    enum class Kind { DATA, OVERFLOW_REF, INTERNAL } kind;
    bool deleted{false};
    FixtureBytes data;     //!< data bytes, or an internal item's key
    uint32_t page{0};      //!< first overflow page, or the child
    uint32_t length{0};    //!< an overflow item's total length, or the records below a child

    // Must agree with the layout WriteAt uses, because WriteItems spaces the items by it; a size
    // too small would let neighbours overwrite each other. The two-byte index entry is not
    // included.
    size_t Size() const
    {
        switch (kind) {
        case Kind::DATA: return 3 + data.size();
        case Kind::OVERFLOW_REF: return 12;
        case Kind::INTERNAL: return 12 + data.size();
        }
        return 0;
    }

    void WriteAt(FixturePage& p, size_t at) const
    {
        const uint8_t deleted_mark{deleted ? FIXTURE_DELETED : uint8_t{0}};
        switch (kind) {
        case Kind::DATA:
            p.Put16(at, uint16_t(data.size()));
            p.Put8(at + 2, FIXTURE_KEYDATA | deleted_mark);
            p.PutBytes(at + 3, data);
            break;
        case Kind::OVERFLOW_REF:
            // The length field stays 0 because the real length is at offset 8. Byte 3 is not
            // written, but it counts in the 12 bytes.
            p.Put16(at, 0);
            p.Put8(at + 2, FIXTURE_OVERFLOW_ITEM | deleted_mark);
            p.Put32(at + 4, page);
            p.Put32(at + 8, length);
            break;
        case Kind::INTERNAL:
            p.Put16(at, uint16_t(data.size()));
            p.Put8(at + 2, FIXTURE_KEYDATA | deleted_mark);
            p.Put32(at + 4, page);
            p.Put32(at + 8, length);
            p.PutBytes(at + 12, data);
            break;
        }
    }
};

/** A child of an internal page: its page, its first key and the records below it. */
struct FixtureChild {
    uint32_t page;
    FixtureBytes key;
    uint32_t records;
};

// Builds one file. Pages are only ever appended and Build adds to what is there, so each file
// needs a new builder. Code that allocates must index m_pages again afterwards, as growing the
// vector invalidates references into it.
class FixtureBuilder
{
public:
    explicit FixtureBuilder(const BdbFixtureLayout& layout) : m_layout{layout}, m_size{layout.page_size}
    {
        // Reserves pages 0, 1 and 2 before anything else, so that their numbers are fixed. Their
        // contents need the root and the last page number, which are known only at the end of
        // Build.
        for (int i = 0; i < 3; ++i) Allocate(m_layout.big_endian); // outer meta, outer root, sub-database meta
    }

    FixtureBytes Build(const std::vector<BdbFixtureLeaf>& leaves_in)
    {
        std::vector<BdbFixtureLeaf> leaves{leaves_in};
        // No leaves at all gives a tree whose root is a single empty leaf.
        if (leaves.empty()) leaves.emplace_back();
        std::vector<FixtureChild> children;
        for (const BdbFixtureLeaf& leaf : leaves) children.push_back(WriteLeaf(leaf));
        // Taken before the loop below replaces the leaves by their parents.
        m_first_leaf = children.front().page;

        uint8_t level{1};
        // Each round groups the current level under new parents. Three leaves with max_children 2
        // give two level-2 pages, holding 2 and 1 children, and then a level-3 root. A single leaf
        // skips the loop and is itself the root.
        while (children.size() > 1) {
            ++level;
            std::vector<FixtureChild> parents;
            for (size_t begin = 0; begin < children.size();) {
                const size_t end{begin + InternalFit(children, begin)};
                parents.push_back(WriteInternal({children.begin() + begin, children.begin() + end}, level));
                begin = end;
            }
            children = std::move(parents);
        }
        m_root = children.front().page;

        size_t free_pages{m_layout.free_pages};
        // The log position faults change the last page of the file. Without a free page there,
        // that would be a page of the tree.
        if (m_layout.fault == BdbFault::LSN_FILE || m_layout.fault == BdbFault::LSN_OFFSET) free_pages = std::max<size_t>(free_pages, 1);
        for (size_t i = 0; i < free_pages; ++i) {
            const uint32_t page{Allocate(m_layout.sub_big_endian)};
            WriteHeader(page, 0, 0, 0, 0, 0, 0);
        }

        // Counted after the last allocation, since the meta pages state it. The trailing bytes
        // added below belong to no page and do not count.
        const uint32_t last{uint32_t(m_pages.size() - 1)};
        WriteMeta(0, 1, last, m_layout.big_endian);
        WriteOuterRoot(last);
        WriteMeta(2, m_root, last, m_layout.sub_big_endian);
        // Must follow all the normal writes, which would otherwise overwrite the broken fields.
        ApplyFault(last);

        FixtureBytes file;
        for (const FixturePage& p : m_pages) file.insert(file.end(), p.bytes.begin(), p.bytes.end());
        file.insert(file.end(), m_layout.trailing_bytes, std::byte{0xee});
        return file;
    }

private:
    uint32_t Allocate(bool big)
    {
        m_pages.emplace_back(m_size, big);
        return uint32_t(m_pages.size() - 1);
    }

    /** The log position goes in the outer byte order on every page: it is checked before any sub-database page. */
    void WriteLsn(uint32_t page)
    {
        m_pages[page].PutInt(0, 0, 4, m_layout.big_endian);
        m_pages[page].PutInt(4, 1, 4, m_layout.big_endian);
    }

    void WriteHeader(uint32_t page, uint32_t prev, uint32_t next, uint16_t entries, uint16_t hf_offset,
                     uint8_t level, uint8_t type)
    {
        FixturePage& p{m_pages[page]};
        WriteLsn(page);
        p.Put32(8, page);
        p.Put32(12, prev);
        p.Put32(16, next);
        p.Put16(20, entries);
        p.Put16(22, hf_offset);
        p.Put8(24, level);
        p.Put8(25, type);
    }

    void WriteMeta(uint32_t page, uint32_t root, uint32_t last, bool big)
    {
        FixturePage& p{m_pages[page]};
        // Page 2 was allocated in the outer byte order, so the sub-database's own order has to be
        // set before its fields are written.
        p.big_endian = big;
        WriteLsn(page);
        p.Put32(8, page);
        p.Put32(12, FIXTURE_MAGIC);
        p.Put32(16, 9);
        p.Put32(20, m_size);
        p.Put8(25, FIXTURE_META);
        p.Put32(32, last);
        p.Put32(48, 0x20);
        p.Put32(88, root);
    }

    /** Places the items (from the page end down, or from the index end up) behind a header. */
    void WriteItems(uint32_t page, const std::vector<FixtureRecord>& records, uint8_t level, uint8_t type)
    {
        const size_t n{records.size()};
        size_t total{FIXTURE_HEADER_SIZE + 2 * n};
        for (const FixtureRecord& r : records) total += r.Size();
        if (total > m_size) throw std::logic_error("fixture page overfull: " + std::to_string(total) + " bytes");

        std::vector<uint16_t> offsets(n);
        // Both layouts leave the last item lowest. Two 7-byte items on a 4096-byte page get
        // offsets 4089 and 4082 when packed at the page end, or 37 and 30 when packed after the
        // index, which ends at 30.
        if (m_layout.items_after_index) {
            size_t at{FIXTURE_HEADER_SIZE + 2 * n};
            for (size_t i = n; i-- > 0;) {
                offsets[i] = uint16_t(at);
                at += records[i].Size();
            }
        } else {
            size_t at{m_size};
            for (size_t i = 0; i < n; ++i) {
                at -= records[i].Size();
                offsets[i] = uint16_t(at);
            }
        }
        // An empty page has no lowest item, so the page size is stated instead.
        const uint16_t lowest{n ? *std::min_element(offsets.begin(), offsets.end()) : uint16_t(m_size)};
        WriteHeader(page, 0, 0, uint16_t(n), lowest, level, type);
        for (size_t i = 0; i < n; ++i) {
            m_pages[page].Put16(FIXTURE_HEADER_SIZE + 2 * i, offsets[i]);
            records[i].WriteAt(m_pages[page], offsets[i]);
        }
        m_offsets[page] = std::move(offsets);
    }

    /** The chain holding the bytes; its first page, 0 for no bytes. */
    uint32_t WriteChain(std::span<const std::byte> data)
    {
        // Data bytes one overflow page can take: 4070 of 4096, so 5000 bytes need two pages, with
        // 4070 and 930 bytes.
        const size_t room{m_size - FIXTURE_HEADER_SIZE};
        std::vector<uint32_t> pages;
        // The whole chain is allocated first, so that each header can name the page after it as
        // well as the one before.
        for (size_t at = 0; at < data.size(); at += room) pages.push_back(Allocate(m_layout.sub_big_endian));
        for (size_t i = 0; i < pages.size(); ++i) {
            const auto chunk{data.subspan(i * room, std::min(room, data.size() - i * room))};
            // An overflow page has no items. Its offset field holds the number of data bytes on
            // the page instead, and a link of 0 ends the chain at either side.
            WriteHeader(pages[i], i ? pages[i - 1] : 0, i + 1 < pages.size() ? pages[i + 1] : 0, 0,
                        uint16_t(chunk.size()), 0, FIXTURE_OVERFLOW);
            m_pages[pages[i]].PutBytes(FIXTURE_HEADER_SIZE, chunk);
        }
        // A chain without bytes has no pages, so the first chain that has some is the one kept for
        // the overflow faults.
        if (m_first_chain.empty()) m_first_chain = pages;
        return pages.empty() ? 0 : pages.front();
    }

    FixtureChild WriteLeaf(const BdbFixtureLeaf& leaf)
    {
        std::vector<FixtureRecord> records;
        for (const BdbFixtureItem& item : leaf) {
            if (item.overflow) {
                // The chain is written before the leaf's own page is allocated, so its pages get
                // the lower numbers.
                const uint32_t first{WriteChain(item.data)};
                records.push_back({FixtureRecord::Kind::OVERFLOW_REF, item.deleted, {}, first,
                                   item.stated_length.value_or(uint32_t(item.data.size()))});
            } else {
                records.push_back({FixtureRecord::Kind::DATA, item.deleted, item.data, 0, 0});
            }
        }
        const uint32_t page{Allocate(m_layout.sub_big_endian)};
        WriteItems(page, records, 1, FIXTURE_LEAF);
        FixtureBytes key;
        // The key that will separate this leaf from the one before it in an internal page. It
        // stays empty when the first item is in an overflow chain or longer than 64 bytes, which
        // keeps internal items small.
        if (!leaf.empty() && !leaf.front().overflow && leaf.front().data.size() <= 64) key = leaf.front().data;
        // Items come as key and value in turn, so half their number is the record count. Deleted
        // items count too.
        return {page, key, uint32_t(leaf.size() / 2)};
    }

    /** How many children from `begin` go on one internal page. */
    size_t InternalFit(const std::vector<FixtureChild>& children, size_t begin) const
    {
        size_t used{FIXTURE_HEADER_SIZE}, count{0};
        for (size_t i = begin; i < children.size(); ++i) {
            // An index entry, the fixed part of an item and its key; the first key is free because
            // WriteInternal leaves it out. With 64-byte keys and 512-byte pages, the first child
            // brings the use to 40 and each further one adds 78, so 7 children fit in 508 bytes.
            const size_t cost{2 + 12 + (count ? children[i].key.size() : 0)};
            if (used + cost > m_size || (m_layout.max_children && count == m_layout.max_children)) break;
            used += cost;
            ++count;
        }
        if (count == 0) throw std::logic_error("fixture internal page holds no child");
        return count;
    }

    // Returns the first child's key even though the page itself omits it, because the level above
    // needs it as a separator.
    FixtureChild WriteInternal(const std::vector<FixtureChild>& children, uint8_t level)
    {
        std::vector<FixtureRecord> records;
        uint32_t below{0};
        for (size_t i = 0; i < children.size(); ++i) {
            // The first item of an internal page separates nothing and carries no key.
            records.push_back({FixtureRecord::Kind::INTERNAL, false, i ? children[i].key : FixtureBytes{},
                               children[i].page, children[i].records});
            below += children[i].records;
        }
        if (m_layout.fault == BdbFault::CHILD_REPEATED) {
            const FixtureRecord first{FixtureRecord::Kind::INTERNAL, false, {}, children.front().page, 0};
            // Replaces the real items by as many keyless copies of the first as fit: 4070 / 14 =
            // 290 on a 4096-byte page. The record count passed upwards is still that of the real
            // children.
            records.assign((m_size - FIXTURE_HEADER_SIZE) / (2 + first.Size()), first);
        }
        const uint32_t page{Allocate(m_layout.sub_big_endian)};
        WriteItems(page, records, level, FIXTURE_INTERNAL);
        return {page, children.front().key, below};
    }

    void WriteOuterRoot(uint32_t last)
    {
        static constexpr std::string_view MAIN{"main"};
        FixtureBytes name;
        for (char c : m_layout.fault == BdbFault::SUBDB_NAME ? std::string_view{"mian"} : MAIN) {
            name.push_back(std::byte(c));
        }
        // Page 2 is the sub-database's meta page, stored as the four bytes 00 00 00 02.
        const uint32_t sub{m_layout.fault == BdbFault::SUBDB_PAGE_BEYOND_LAST ? last + 1 : 2};
        // Most significant byte first in either byte order.
        FixtureBytes number{std::byte(sub >> 24), std::byte(sub >> 16), std::byte(sub >> 8), std::byte(sub)};
        if (m_layout.fault == BdbFault::SUBDB_PAGE_LENGTH) number.insert(number.begin(), std::byte{0});
        m_pages[1].big_endian = m_layout.big_endian;
        WriteItems(1, {{FixtureRecord::Kind::DATA, false, name, 0, 0}, {FixtureRecord::Kind::DATA, false, number, 0, 0}},
                   1, FIXTURE_LEAF);
    }

    /** Points the last index entry of a page one byte below the end of the index array. */
    void MisplaceLastItem(uint32_t page)
    {
        const size_t n{m_offsets.at(page).size()};
        m_pages[page].Put16(FIXTURE_HEADER_SIZE + 2 * (n - 1), uint16_t(FIXTURE_HEADER_SIZE + 2 * n - 1));
    }

    // Patches single fields of finished pages and allocates nothing, so the references below stay
    // valid. With one leaf, the root and the first leaf are the same page; the faults on internal
    // items need a root with children, so at least two leaves.
    void ApplyFault(uint32_t last)
    {
        FixturePage& outer{m_pages[0]};
        FixturePage& sub{m_pages[2]};
        FixturePage& root{m_pages[m_root]};
        FixturePage& leaf{m_pages[m_first_leaf]};
        const auto& leaf_offsets{m_offsets.at(m_first_leaf)};
        const auto& root_offsets{m_offsets.at(m_root)};
        switch (m_layout.fault) {
        case BdbFault::NONE: break;
        case BdbFault::META_PAGE_NUMBER: outer.Put32(8, 1); break;
        case BdbFault::MAGIC: outer.Put32(12, FIXTURE_MAGIC + 1); break;
        case BdbFault::VERSION: outer.Put32(16, 8); break;
        case BdbFault::PAGE_SIZE: outer.Put32(20, 768); break;
        case BdbFault::META_TYPE: outer.Put8(25, 8); break;
        case BdbFault::META_FLAGS: outer.Put32(48, 0x21); break;
        case BdbFault::LAST_PAGE_HIGH: outer.Put32(32, last + 1); break;
        case BdbFault::LAST_PAGE_LOW: outer.Put32(32, last - 1); break;
        case BdbFault::OUTER_ENCRYPTION: outer.Put8(24, 1); break;
        case BdbFault::SUB_ENCRYPTION: sub.Put8(24, 1); break;
        case BdbFault::SUB_META_FLAGS: sub.Put32(48, 0); break;
        // Written in the outer byte order even on a sub-database page, as WriteLsn does.
        case BdbFault::LSN_FILE: m_pages[last].PutInt(0, 1, 4, m_layout.big_endian); break;
        case BdbFault::LSN_OFFSET: m_pages[last].PutInt(4, 2, 4, m_layout.big_endian); break;
        case BdbFault::PAGE_NUMBER: root.Put32(8, m_root + 1); break;
        case BdbFault::PAGE_LEVEL_ZERO: root.Put8(24, 0); break;
        case BdbFault::OUTER_ROOT_TYPE: m_pages[1].Put8(25, FIXTURE_INTERNAL); break;
        case BdbFault::OUTER_ROOT_ENTRIES: m_pages[1].Put16(20, 3); break;
        case BdbFault::SUBDB_NAME:
        case BdbFault::SUBDB_PAGE_LENGTH:
        case BdbFault::SUBDB_PAGE_BEYOND_LAST:
        case BdbFault::CHILD_REPEATED: break; // laid out so while writing
        case BdbFault::SUB_PAGE_SIZE: sub.Put32(20, m_size * 2); break;
        case BdbFault::SUB_LAST_PAGE: sub.Put32(32, last + 1); break;
        case BdbFault::LEAF_ITEM_BEFORE_INDEX: MisplaceLastItem(m_first_leaf); break;
        case BdbFault::LEAF_ITEM_PAST_PAGE:
            for (const uint16_t at : leaf_offsets) {
                // Skips overflow references, whose first two bytes are not a length; a deleted
                // data item still matches.
                if ((std::to_integer<uint8_t>(leaf.bytes[at + 2]) & 0x7f) != FIXTURE_KEYDATA) continue;
                // Makes the data end one byte past the page: an item at 4089 of 4096 gets length
                // 5, and 4089 + 3 + 5 is 4097.
                leaf.Put16(at, uint16_t(m_size - at - 3 + 1));
                break;
            }
            break;
        case BdbFault::LEAF_OVERFLOW_PAST_PAGE:
            for (size_t i = 0; i < leaf_offsets.size(); ++i) {
                if ((std::to_integer<uint8_t>(leaf.bytes[leaf_offsets[i] + 2]) & 0x7f) != FIXTURE_OVERFLOW_ITEM) continue;
                // A 12-byte reference starting here ends one byte past the page. Only its first
                // three bytes are written, since the full item would not fit in the buffer. A leaf
                // without overflow items is left unchanged.
                const uint16_t at{uint16_t(m_size - 11)};
                leaf.Put16(FIXTURE_HEADER_SIZE + 2 * i, at);
                leaf.Put16(at, 0);
                leaf.Put8(at + 2, FIXTURE_OVERFLOW_ITEM);
                break;
            }
            break;
        case BdbFault::LEAF_ITEMS_SHARED:
            for (size_t i = 0; i < leaf_offsets.size(); ++i) leaf.Put16(FIXTURE_HEADER_SIZE + 2 * i, leaf_offsets[0]);
            break;
        case BdbFault::LEAF_ITEM_KIND: leaf.Put8(leaf_offsets.at(0) + 2, 2); break;
        case BdbFault::CHILD_LEVEL: leaf.Put8(24, 2); break;
        case BdbFault::INTERNAL_ITEM_BEFORE_INDEX: MisplaceLastItem(m_root); break;
        case BdbFault::INTERNAL_ITEM_PAST_PAGE:
            // The first item has no key, so at 4084 of a 4096-byte page it gets length 1 and ends
            // at 4097.
            root.Put16(root_offsets.at(0), uint16_t(m_size - root_offsets.at(0) - 12 + 1));
            break;
        case BdbFault::INTERNAL_ITEM_KIND: root.Put8(root_offsets.at(0) + 2, FIXTURE_OVERFLOW_ITEM); break;
        case BdbFault::ROOT_FIRST_CHILD_DELETED: root.Put8(root_offsets.at(0) + 2, FIXTURE_KEYDATA | FIXTURE_DELETED); break;
        case BdbFault::CHILD_BEYOND_LAST: root.Put32(root_offsets.at(0) + 4, last + 1); break;
        case BdbFault::ROOT_PAGE_TYPE: root.Put8(25, 4); break;
        case BdbFault::ROOT_LEAF_LEVEL: root.Put8(24, 2); break;
        case BdbFault::OVERFLOW_PAGE_TYPE:
            m_pages.at(m_first_chain.at(0)).Put8(24, 1);
            m_pages.at(m_first_chain.at(0)).Put8(25, FIXTURE_LEAF);
            break;
        case BdbFault::OVERFLOW_PAST_PAGE:
            m_pages.at(m_first_chain.at(0)).Put16(22, uint16_t(m_size - FIXTURE_HEADER_SIZE + 1));
            break;
        case BdbFault::OVERFLOW_LOOP:
            // With every page stating 0 bytes, following the links goes round without ever
            // gathering data. A chain of one page links to itself. The file needs at least one
            // overflow item with bytes.
            for (const uint32_t page : m_first_chain) m_pages[page].Put16(22, 0);
            m_pages[m_first_chain.back()].Put32(16, m_first_chain.front());
            break;
        }
    }

    const BdbFixtureLayout m_layout;
    const uint32_t m_size;
    std::vector<FixturePage> m_pages;
    std::map<uint32_t, std::vector<uint16_t>> m_offsets; //!< item offsets of every leaf and internal page
    std::vector<uint32_t> m_first_chain;                 //!< pages of the first overflow chain written
    uint32_t m_first_leaf{0};
    uint32_t m_root{0};
};

} // namespace

std::vector<BdbFixtureLeaf> BdbLeavesOf(const std::map<std::vector<std::byte>, std::vector<std::byte>>& records,
                                        const BdbFixtureLayout& layout)
{
    // Only items longer than this go to a chain: with 4096-byte pages, 1024 bytes stay in the leaf
    // and 1025 do not.
    const size_t threshold{layout.overflow_over ? layout.overflow_over : layout.page_size / 4};
    const auto item_of{[&](const std::vector<std::byte>& bytes) {
        return BdbFixtureItem{bytes, false, bytes.size() > threshold, std::nullopt};
    }};
    // The space an item takes with its index entry. It must match FixtureRecord::Size, or the
    // leaves packed here could be refused as overfull by WriteItems.
    const auto size_of{[](const BdbFixtureItem& item) { return 2 + (item.overflow ? 12 : 3 + item.data.size()); }};

    // Starts with one leaf, so no records give one empty leaf rather than none.
    std::vector<BdbFixtureLeaf> leaves(1);
    size_t used{FIXTURE_HEADER_SIZE};
    for (const auto& [key, value] : records) {
        BdbFixtureItem k{item_of(key)}, v{item_of(value)};
        const size_t cost{size_of(k) + size_of(v)};
        // A 32-byte key with a 100-byte value costs 37 + 105 = 142 bytes, so a 4096-byte page
        // takes 28 such pairs. The pair limit is compared with twice its value because each pair
        // adds two items.
        const bool full{used + cost > layout.page_size ||
                        (layout.max_pairs_per_leaf && leaves.back().size() == 2 * layout.max_pairs_per_leaf)};
        // A pair too large even for an empty leaf is still placed, without leaving an empty leaf
        // before it; MakeBdbFile then throws for that leaf.
        if (full && !leaves.back().empty()) {
            leaves.emplace_back();
            used = FIXTURE_HEADER_SIZE;
        }
        leaves.back().push_back(std::move(k));
        leaves.back().push_back(std::move(v));
        used += cost;
    }
    return leaves;
}

std::vector<std::byte> MakeBdbFile(const std::vector<BdbFixtureLeaf>& leaves, const BdbFixtureLayout& layout)
{
    return FixtureBuilder{layout}.Build(leaves);
}

void WriteBdbFile(const fs::path& file, const std::vector<BdbFixtureLeaf>& leaves, const BdbFixtureLayout& layout)
{
    // Built before the file is opened, so a layout that throws leaves an existing file as it was.
    const std::vector<std::byte> bytes{MakeBdbFile(leaves, layout)};
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Also catches a file that could not be opened, since the stream is then already in a failed
    // state and the write does nothing.
    if (!out) throw std::runtime_error("cannot write fixture " + file.Utf8String());
}
