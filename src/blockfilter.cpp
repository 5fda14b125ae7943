/*
 * Turns a block's scripts into a compact probabilistic set and tests scripts against it. Building
 * collects distinct scripts, hashes them under keys taken from the block hash, sorts the values
 * and writes their gaps as Golomb-Rice codes. Matching re-reads those bytes: one path merges the
 * codes with sorted queries, the other decodes them into a bucket table for many lookups. Both
 * must hash with the parameters the filter was built with, or present elements are missed. Filter
 * headers chain the hash of each encoded filter to the previous header.
 */
#include <blockfilter.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <mutex>
#include <stdexcept>
#include <utility>

// The joined list and the type set are filled from this map once, on their first call, so that
// call must come after static initialisation.
const std::map<BlockFilterType, std::string> BlockFilterTypeNames{
    {BlockFilterType::Basic, "basic"},
    {BlockFilterType::V0, "v0"},
};

const std::string& BlockFilterTypeToName(BlockFilterType filter_type)
{
    // Static because a reference to it is returned.
    static const std::string unknown;
    const auto it = BlockFilterTypeNames.find(filter_type);
    return it == BlockFilterTypeNames.end() ? unknown : it->second;
}

bool BlockFilterTypeFromName(std::string_view name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : BlockFilterTypeNames) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::string& BlockFilterTypeList()
{
    static const std::string list{[] {
        std::string joined;
        for (const auto& [type, name] : BlockFilterTypeNames) {
            if (!joined.empty()) joined += ", ";
            joined += name;
        }
        return joined;
    }()};
    return list;
}

const std::set<BlockFilterType>& BlockFilterTypeSet()
{
    static std::set<BlockFilterType> types;
    static std::once_flag filled;
    // Concurrent first callers wait here until the set is full, so none sees it half filled.
    std::call_once(filled, [] {
        for (const auto& [type, name] : BlockFilterTypeNames) types.insert(type);
    });
    return types;
}

namespace {

/** Filter bytes are read from their own vector; ReadCompactSize's limit keeps N below 2^32. */
uint32_t ReadFilterN(SpanReader& reader)
{
    return static_cast<uint32_t>(ReadCompactSize(reader));
}

// Kept apart from the name map: a type added only there has a name, yet both BlockFilter factories
// still reject it.
bool IsKnownFilterType(BlockFilterType filter_type)
{
    return filter_type == BlockFilterType::Basic || filter_type == BlockFilterType::V0;
}

/** Both types key the set with the first 16 bytes of the block hash, as two little-endian words. */
GolombFilterParams FilterParamsOf(const uint256& block_hash)
{
    return {ReadLE64(block_hash.begin()), ReadLE64(block_hash.begin() + 8), BASIC_FILTER_P, BASIC_FILTER_M};
}

bool IsWitnessV0Program(const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    // The order matters: version and program are meaningful only after a successful match. The
    // sizes are those of key-hash (20) and script-hash (32) programs.
    return script.MatchWitnessProgram(version, program) && version == 0 &&
           (program.size() == 20 || program.size() == 32);
}

} // namespace

// The zero byte is needed even with no elements, since matching reads the count back from the
// encoded bytes.
GolombFilter::GolombFilter(const GolombFilterParams& params) : GolombFilter{params, 0, {0x00}} {}

// n is widened before the multiplication; two 32-bit factors cannot overflow the 64-bit m_F.
GolombFilter::GolombFilter(const GolombFilterParams& params, uint32_t n, std::vector<unsigned char> encoded)
    : m_params{params}, m_N{n}, m_F{uint64_t{n} * params.m_M}, m_encoded{std::move(encoded)}
{
}

// The result is always below m_F when that is nonzero. With N = 2 and M = 784931, m_F is 1569862,
// and a hash of 2^63 gives 784931, the middle of the range.
uint64_t GolombFilter::ValueOfHash(uint64_t hash) const
{
    // The high word of hash * F maps the hash uniformly onto [0, F) without a division.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * m_F) >> 64);
}

uint64_t GolombFilter::HashElement(std::span<const unsigned char> element) const
{
    return ValueOfHash(SipHasher24(m_params.m_siphash_k0, m_params.m_siphash_k1).Write(element).Finalize());
}

std::vector<uint64_t> GolombFilter::SortedHashes(const FilterElementSet& elements) const
{
    std::vector<uint64_t> hashes;
    hashes.reserve(elements.size());
    for (const auto& element : elements) hashes.push_back(HashElement(element));
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

GolombFilter GolombFilter::FromElements(const GolombFilterParams& params, const FilterElementSet& elements)
{
    // Checked before the cast below, which would silently truncate a larger count.
    if (elements.size() >= (uint64_t{1} << 32)) throw std::invalid_argument("N must be <2^32");
    // The count goes in at construction because it fixes m_F, which hashing the elements depends
    // on; the bytes are then written in place.
    GolombFilter filter{params, static_cast<uint32_t>(elements.size()), {}};
    // A code takes P + 1 bits and its quotient about one more on average: room for that, so the bytes rarely move.
    filter.m_encoded.reserve(CompactSizeLength(filter.m_N) + (uint64_t{filter.m_N} * (params.m_P + 2) + 7) / 8);
    VectorWriter out{filter.m_encoded, 0};
    WriteCompactSize(out, filter.m_N);
    if (filter.m_N == 0) return filter;

    BitStreamWriter<VectorWriter> bits{out};
    uint64_t last = 0;
    for (const uint64_t value : filter.SortedHashes(elements)) {
        // The first gap is taken from 0, and equal values give a gap of 0, which still gets a code
        // so that there are exactly N. With P = 19, a gap of 1000000 splits into quotient 1 and
        // remainder 475712: 2 + 19 bits.
        EncodeGolombRice(bits, params.m_P, value - last);
        last = value;
    }
    // The last codes may end inside a byte, which must reach the vector before the filter is
    // returned.
    bits.Flush();
    return filter;
}

GolombFilter GolombFilter::FromEncoded(const GolombFilterParams& params, std::vector<unsigned char> encoded_filter,
                                       bool skip_decode_check)
{
    SpanReader reader{encoded_filter};
    const uint32_t n = ReadFilterN(reader);
    if (!skip_decode_check) {
        BitStreamReader<SpanReader> bits{reader};
        // The values are discarded; decoding only finds where the codes end. An overstated n runs
        // out of data and throws.
        for (uint32_t i = 0; i < n; ++i) DecodeGolombRice(bits, params.m_P);
        // The unused low bits of the last byte read are padding, whatever they hold.
        if (!reader.empty()) ThrowSerializeError("encoded_filter contains excess data");
    }
    // The readers view encoded_filter, so it is moved only once they are done.
    return GolombFilter{params, n, std::move(encoded_filter)};
}

// Walks two ascending sequences together. With filter values 5, 9, 20 and queries 7, 9: 5 is
// passed because 7 is larger, then at 9 the query 7 is dropped and 9 matches. Queries out of order
// could be missed.
bool GolombFilter::MatchSorted(std::span<const uint64_t> queries) const
{
    SpanReader reader{m_encoded};
    const uint32_t n = ReadFilterN(reader);
    Assert(n == m_N);
    BitStreamReader<SpanReader> bits{reader};
    uint64_t value = 0;
    size_t next = 0;
    for (uint32_t i = 0; i < n; ++i) {
        value += DecodeGolombRice(bits, m_params.m_P);
        while (true) {
            // Every query was below some value already reached, and later values are no smaller,
            // so the remaining codes need no decoding.
            if (next == queries.size()) return false;
            if (queries[next] == value) return true;
            if (queries[next] > value) break;
            ++next;
        }
    }
    return false;
}

bool GolombFilter::MatchElement(std::span<const unsigned char> element) const
{
    const uint64_t query = HashElement(element);
    return MatchSorted(std::span{&query, 1});
}

// The hashes depend on this filter's keys and N, so they cannot be reused for another filter.
bool GolombFilter::MatchAnyElement(const FilterElementSet& elements) const
{
    const std::vector<uint64_t> queries = SortedHashes(elements);
    return MatchSorted(queries);
}

bool GolombFilter::MatchAnyElementOf(const ElementsByLength& elements) const
{
    // An empty filter must not reach the table: its bucket clamp uses the number of values minus
    // one, which would wrap.
    if (m_N == 0 || elements.empty()) return false;
    const ValueTable table{*this};
    // Hashed a batch at a time: a hit in the first strings spares hashing the others.
    constexpr size_t BATCH{64};
    uint64_t hashes[BATCH];
    for (const auto& [length, group] : elements.Groups()) {
        // Bounded by count, not by bytes, so zero-length strings are hashed too. A group of 150
        // runs as 64, 64 and 22.
        for (size_t first = 0; first < group.count; first += BATCH) {
            const size_t n{std::min(BATCH, group.count - first)};
            SipHash24Uniform(m_params.m_siphash_k0, m_params.m_siphash_k1,
                             std::span{group.bytes}.subspan(first * length, n * length), length,
                             std::span{hashes, n});
            for (size_t i = 0; i < n; ++i) {
                if (table.Contains(ValueOfHash(hashes[i]))) return true;
            }
        }
    }
    return false;
}

// The reciprocal is rounded down, so a bucket can be one below value / M: the value 784931 with
// that M lands in bucket 0. Lookups stay right because building uses the same function. The M <= 1
// case also avoids dividing by zero.
GolombFilter::ValueTable::ValueTable(const GolombFilter& filter)
    : m_reciprocal_M{filter.m_params.m_M <= 1 ? ~uint64_t{0} : ~uint64_t{0} / filter.m_params.m_M}
{
    SpanReader reader{filter.m_encoded};
    const uint32_t n = ReadFilterN(reader);
    Assert(n == filter.m_N);
    // Each code takes at least P + 1 bits: a count the bytes cannot hold fails while decoding, before it is reserved.
    m_values.reserve(std::min<uint64_t>(n, reader.size() * 8 / (uint64_t{filter.m_params.m_P} + 1) + 1));
    BitStreamReader<SpanReader> bits{reader};
    uint64_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
        value += DecodeGolombRice(bits, filter.m_params.m_P);
        m_values.push_back(value);
    }
    // Only bytes no encoder wrote make the sum wrap; a lookup is then plain set membership.
    if (!std::is_sorted(m_values.begin(), m_values.end())) std::sort(m_values.begin(), m_values.end());
    // BucketOf clamps by the size of m_values, so the buckets can be laid out only once all values
    // are in. The extra entry gives the last bucket an end.
    m_bucket_starts.resize(size_t{n} + 1);
    size_t next = 0;
    for (size_t bucket = 0; bucket < n; ++bucket) {
        // Values in buckets 0, 0, 2 give starts 0, 2, 2, 3; bucket 1 is empty because its start
        // equals the next one.
        m_bucket_starts[bucket] = static_cast<uint32_t>(next);
        while (next < m_values.size() && BucketOf(m_values[next]) == bucket) ++next;
    }
    m_bucket_starts[n] = static_cast<uint32_t>(m_values.size());
}

FilterElementSet CollectFilterElements(const CBlock& block, const CBlockUndo& block_undo, bool witness_v0_only)
{
    FilterElementSet elements;
    const auto admit = [&](const CScript& script) {
        if (script.empty()) return;
        if (witness_v0_only && !IsWitnessV0Program(script)) return;
        // A script seen again, created or spent, adds nothing, so N counts distinct scripts.
        elements.emplace(script.begin(), script.end());
    };
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            // Created OP_RETURN outputs can never be spent, so no one needs to find them; spent scripts are all kept.
            if (!out.scriptPubKey.empty() && out.scriptPubKey[0] == OP_RETURN) continue;
            admit(out.scriptPubKey);
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        // No OP_RETURN test here, unlike for created outputs.
        for (const Coin& prevout : tx_undo.vprevout) admit(prevout.out.scriptPubKey);
    }
    return elements;
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, GolombFilter filter)
    : m_filter_type{filter_type}, m_block_hash{block_hash}, m_filter{std::move(filter)}
{
}

BlockFilter BlockFilter::FromBlock(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
{
    // The identity, not the header digest: it is the hash the block index, the peers and every lookup know the
    // block by, and for most work kinds the two differ.
    const uint256 block_hash = GetBlockIdentity(block);
    if (!IsKnownFilterType(filter_type)) throw std::invalid_argument("unknown filter_type");
    // The type affects only which scripts are collected; keys, P and M are the same for both.
    const FilterElementSet elements =
        CollectFilterElements(block, block_undo, /*witness_v0_only=*/filter_type == BlockFilterType::V0);
    return {filter_type, block_hash, GolombFilter::FromElements(FilterParamsOf(block_hash), elements)};
}

// block_hash is not compared with the bytes. It must be the identity FromBlock uses, since another
// hash gives other keys and lookups would miss.
BlockFilter BlockFilter::FromEncoded(BlockFilterType filter_type, const uint256& block_hash,
                                     std::vector<unsigned char> encoded_filter, bool skip_decode_check)
{
    if (!IsKnownFilterType(filter_type)) throw std::invalid_argument("unknown filter_type");
    return {filter_type, block_hash,
            GolombFilter::FromEncoded(FilterParamsOf(block_hash), std::move(encoded_filter), skip_decode_check)};
}

uint256 BlockFilter::FilterHash() const
{
    // The bytes hashed include the leading count.
    return Hash(GetEncodedFilter());
}

uint256 BlockFilter::HeaderAfter(const uint256& prev_header) const
{
    const uint256 filter_hash = FilterHash();
    // The order of the two hashes is part of the result. As each header takes in the one before,
    // headers must be computed in chain order.
    return Hash(filter_hash, prev_header);
}
