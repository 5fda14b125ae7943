// Compact block filters: the filter types and their names, the Golomb-coded set of a block's scripts with its
// encoding and membership tests, and one block's filter with its hash, its header and its byte form.

#ifndef ORRINDEL_BLOCKFILTER_H
#define ORRINDEL_BLOCKFILTER_H

#include <serialize.h>
#include <uint256.h>
#include <util/hasher.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class CBlock;
class CBlockUndo;

/** The kinds of compact block filter; the value is the type byte of the filter messages and of the stored form. */
enum class BlockFilterType : uint8_t {
    Basic = 0, //!< every created and spent script, created OP_RETURN outputs left out
    V0 = 2,    //!< the same, limited to witness version-0 programs of 20 or 32 bytes
};

/** The type a default-constructed BlockFilter carries: it names no filter type. */
inline constexpr BlockFilterType BLOCK_FILTER_TYPE_NONE{static_cast<BlockFilterType>(255)};

/** The name of each filter type, in type order. Filled at static initialisation and never changed: readable from
 *  any thread. The lists below are derived from it. */
extern const std::map<BlockFilterType, std::string> BlockFilterTypeNames;

/** The type's name; an empty string for a value that names no type. */
const std::string& BlockFilterTypeToName(BlockFilterType filter_type);
/** True and `filter_type` set when `name` is exactly a type's name (case-sensitive); false and `filter_type`
 *  untouched otherwise. */
bool BlockFilterTypeFromName(std::string_view name, BlockFilterType& filter_type);
/** The names joined by ", " in type order ("basic, v0"). Thread-safe. */
const std::string& BlockFilterTypeList();
/** Every filter type. Thread-safe. */
const std::set<BlockFilterType>& BlockFilterTypeSet();

/** The distinct scripts of a filter. Each set hashes under keys of its own, drawn when it is made; no output depends
 *  on its iteration order. */
using FilterElementSet = std::unordered_set<std::vector<unsigned char>, ByteVectorSipHasher>;

/**
 * Byte strings held for matching against many filters: the strings of one length lie back to back, so that several
 * hash at a time. Adding a string twice keeps both, which changes no match. A plain value: const methods may be
 * called concurrently, anything else needs external locking.
 */
class ElementsByLength
{
public:
    /** The strings of one length, `count` of them in `bytes` (count * length bytes). */
    struct Group {
        std::vector<unsigned char> bytes;
        size_t count{0};
    };

    // Inline, so that the wallet, which fills the strings, needs nothing else of this unit.
    ElementsByLength() = default;
    ElementsByLength(std::initializer_list<std::vector<unsigned char>> elements)
    {
        for (const auto& element : elements) Add(element);
    }

    void Add(std::span<const unsigned char> element)
    {
        Group& group{m_groups[element.size()]};
        group.bytes.insert(group.bytes.end(), element.begin(), element.end());
        ++group.count;
        ++m_size;
    }
    /** The number of strings added. */
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    /** By string length. */
    const std::map<size_t, Group>& Groups() const { return m_groups; }

private:
    std::map<size_t, Group> m_groups;
    size_t m_size{0};
};

/** What a Golomb-coded set is keyed and sized by. A plain value. */
struct GolombFilterParams {
    uint64_t m_siphash_k0{0};
    uint64_t m_siphash_k1{0};
    uint8_t m_P{0};  //!< Golomb-Rice parameter: the number of remainder bits
    uint32_t m_M{1}; //!< inverse false-positive rate: hashed values fall in [0, N * M)

    GolombFilterParams() = default;
    GolombFilterParams(uint64_t siphash_k0, uint64_t siphash_k1, uint8_t P, uint32_t M)
        : m_siphash_k0{siphash_k0}, m_siphash_k1{siphash_k1}, m_P{P}, m_M{M}
    {
    }
};

/**
 * A Golomb-coded set: N elements hashed into [0, N * M), sorted and written as the Golomb-Rice codes of their
 * differences after the CompactSize of N. An immutable value: any number of threads may match against one filter.
 */
class GolombFilter
{
public:
    /** The empty filter: N = 0, encoded as the single byte 0x00. */
    explicit GolombFilter(const GolombFilterParams& params = {});
    static GolombFilter MakeEmpty(const GolombFilterParams& params = {}) { return GolombFilter{params}; }

    /** The filter of the set. 2^32 or more elements throw std::invalid_argument "N must be <2^32". */
    static GolombFilter FromElements(const GolombFilterParams& params, const FilterElementSet& elements);

    /**
     * The filter holding bytes that were stored or received. The CompactSize N is read with the standard size limit;
     * unless `skip_decode_check`, the N codes after it are decoded and no whole byte may follow them. Bad bytes
     * throw std::ios_base::failure: the CompactSize reader's message, "SpanReader::read(): end of data" for a short
     * stream, "encoded_filter contains excess data" for bytes left over.
     */
    static GolombFilter FromEncoded(const GolombFilterParams& params, std::vector<unsigned char> encoded_filter,
                                    bool skip_decode_check);

    const GolombFilterParams& GetParams() const { return m_params; }
    uint32_t GetN() const { return m_N; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /** The element's value in [0, N * M). */
    uint64_t HashElement(std::span<const unsigned char> element) const;
    /** The values of all elements, ascending; equal values stay. */
    std::vector<uint64_t> SortedHashes(const FilterElementSet& elements) const;

    /** Whether the element's value is among the filter's (false positives at a rate of about 1/M). */
    bool MatchElement(std::span<const unsigned char> element) const;
    /** Whether any element's value is among the filter's: one pass over the codes however many elements. */
    bool MatchAnyElement(const FilterElementSet& elements) const;
    /** Whether any of the ascending values `queries` is among the filter's values. */
    bool MatchSorted(std::span<const uint64_t> queries) const;

    /**
     * The answer of MatchAnyElement for the same elements, held in any range of contiguous byte containers (such as
     * a std::set of byte vectors), without copying them into a FilterElementSet. For matching one large set against
     * many filters: the filter is decoded once into a table that finds a value in about one comparison, then each
     * element is hashed and looked up until the first hit; nothing is allocated per element and nothing is sorted.
     */
    template <typename Elements>
    bool MatchAnyElementOf(const Elements& elements) const
    {
        if (m_N == 0) return false;
        const ValueTable table{*this};
        for (const auto& element : elements) {
            if (table.Contains(HashElement(element))) return true;
        }
        return false;
    }
    /** The same for strings grouped by length: those of a length are hashed several at a time. */
    bool MatchAnyElementOf(const ElementsByLength& elements) const;

private:
    /** The filter's values, ascending, with the first index of each bucket (about value / M): filter values are
     *  uniform in [0, N * M), so a bucket holds about one. */
    class ValueTable
    {
    public:
        explicit ValueTable(const GolombFilter& filter);
        // Inline: a match looks up thousands of values per filter.
        bool Contains(uint64_t value) const
        {
            const size_t bucket{BucketOf(value)};
            for (uint32_t i = m_bucket_starts[bucket], end = m_bucket_starts[bucket + 1]; i < end; ++i) {
                if (m_values[i] == value) return true;
            }
            return false;
        }

    private:
        /** About value / M by a multiplication, as a division costs more than the rest of a lookup. Any bucket
         *  function that never decreases as the value grows serves: the table is built with this one. Values at or
         *  beyond N * M come only from bytes no encoder wrote: they share the last bucket. */
        size_t BucketOf(uint64_t value) const
        {
            const uint64_t bucket{static_cast<uint64_t>((static_cast<unsigned __int128>(value) * m_reciprocal_M) >> 64)};
            return static_cast<size_t>(std::min<uint64_t>(bucket, m_values.size() - 1));
        }

        uint64_t m_reciprocal_M; //!< (2^64 - 1) / M: a value's bucket is about value / M
        std::vector<uint64_t> m_values;
        std::vector<uint32_t> m_bucket_starts; //!< N + 1 entries; bucket b holds m_values[starts[b], starts[b + 1])
    };

    GolombFilter(const GolombFilterParams& params, uint32_t n, std::vector<unsigned char> encoded);
    /** The SipHash of an element mapped onto [0, N * M). */
    uint64_t ValueOfHash(uint64_t hash) const;

    GolombFilterParams m_params;
    uint32_t m_N{0};   //!< the number of elements; equal to the CompactSize the encoded bytes begin with
    uint64_t m_F{0};   //!< m_N * M: the range of the hashed values
    std::vector<unsigned char> m_encoded;
};

/** The parameters of both filter types but the keys. */
inline constexpr uint8_t BASIC_FILTER_P{19};
inline constexpr uint32_t BASIC_FILTER_M{784931};

/**
 * The elements of a block for its filter: every non-empty output script the block creates that does not begin with
 * OP_RETURN, and every non-empty script of an output it spends (from `block_undo`). With `witness_v0_only`, only
 * witness version-0 programs of 20 or 32 bytes.
 */
FilterElementSet CollectFilterElements(const CBlock& block, const CBlockUndo& block_undo, bool witness_v0_only);

/**
 * The filter of one block: its type, the block's identity hash (which also keys the filter) and the Golomb-coded
 * set, as peers receive it and the filter index stores it. An immutable value.
 */
class BlockFilter
{
public:
    /** Names no type: the type 255, a zero block hash and the empty filter. */
    BlockFilter() = default;

    /** The filter of `block`, whose undo data is `block_undo`. A type other than Basic or V0 throws
     *  std::invalid_argument "unknown filter_type". */
    static BlockFilter FromBlock(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);
    /** The filter of the block `block_hash` from stored or received bytes; the failures of GolombFilter::FromEncoded
     *  and, for an unknown type, std::invalid_argument "unknown filter_type". */
    static BlockFilter FromEncoded(BlockFilterType filter_type, const uint256& block_hash,
                                   std::vector<unsigned char> encoded_filter, bool skip_decode_check);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GolombFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    /** The double SHA-256 of the encoded filter. */
    uint256 FilterHash() const;
    /** This block's filter header: the double SHA-256 of the filter hash followed by the previous block's header
     *  (zero before the genesis block). */
    uint256 HeaderAfter(const uint256& prev_header) const;

    /** The type byte, the block hash, then the encoded filter with its CompactSize length. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(m_filter_type) << m_block_hash << m_filter.GetEncoded();
    }

private:
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, GolombFilter filter);

    BlockFilterType m_filter_type{BLOCK_FILTER_TYPE_NONE};
    uint256 m_block_hash;
    GolombFilter m_filter;
};

#endif // ORRINDEL_BLOCKFILTER_H
