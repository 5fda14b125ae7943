// Compact block filters as a peer or a damaged file hands them over: filter bytes of any type, block hash and
// check flag, matched against scripts of the input. A checked filter decodes again and answers a set of queries as
// the queries one by one; a filter built from the input's scripts decodes checked and matches every one of them.
// Bad bytes end in the documented exceptions only. The filter index reads a file record of the input's bytes without
// throwing and takes it only under its hash; a record written as the index writes it reads back equal.

#include <fuzz.h>
#include <fuzz_input.h>

#include <blockfilter.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <streams.h>
#include <serialize.h>
#include <uint256.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <ios>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

/** Matching a filter that was taken unchecked may run into the end of its bytes; nothing else may fail. */
std::optional<bool> TryMatch(const GolombFilter& filter, const FilterElementSet& queries)
{
    try {
        return filter.MatchAnyElement(queries);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

/** The record in bytes as the filter index reads it from its file; false when it is refused. */
bool ReadRecord(std::vector<std::byte> record, BlockFilterType type, const uint256& expected_hash, BlockFilter& out)
{
    AutoFile file{fmemopen(record.data(), record.size(), "rb")};
    assert(!file.IsNull());
    return ReadFilterRecord(file, type, expected_hash, out);
}

} // namespace

FUZZ_TARGET(block_filter)
{
    fuzz::FuzzInput input{buffer};
    const auto type = static_cast<BlockFilterType>(input.Integral<uint8_t>() % 4);
    uint256 block_hash;
    const std::vector<uint8_t> hash_bytes{input.Bytes(32)};
    std::copy(hash_bytes.begin(), hash_bytes.end(), block_hash.begin());
    const bool skip = input.Bool();
    std::vector<unsigned char> encoded{input.Bytes(4096)};
    FilterElementSet queries;
    while (!input.Empty() && queries.size() < 64) queries.insert(input.Bytes(40));

    std::optional<BlockFilter> filter;
    try {
        filter = BlockFilter::FromEncoded(type, block_hash, encoded, skip);
    } catch (const std::invalid_argument&) {
        assert(type != BlockFilterType::Basic && type != BlockFilterType::V0);
    } catch (const std::ios_base::failure&) {
    }
    if (filter) {
        const GolombFilter& golomb{filter->GetFilter()};
        assert(golomb.GetEncoded() == encoded);
        const std::optional<bool> any{TryMatch(golomb, queries)};
        if (!skip) {
            // Checked bytes always decode: matching cannot fail, and agrees with one query at a time.
            assert(any);
            bool one_by_one{false};
            for (const auto& q : queries) one_by_one |= golomb.MatchElement(q);
            assert(*any == one_by_one);
            const BlockFilter again{BlockFilter::FromEncoded(type, block_hash, encoded, false)};
            assert(again.FilterHash() == filter->FilterHash());
            DataStream s;
            s << *filter;
            assert(s.size() == 1 + 32 + CompactSizeLength(encoded.size()) + encoded.size());
        }
    }

    // What the encoder writes the decoder takes, and every element is found.
    const GolombFilterParams params{block_hash.GetUint64(0), block_hash.GetUint64(1), BASIC_FILTER_P, BASIC_FILTER_M};
    const GolombFilter built{GolombFilter::FromElements(params, queries)};
    const GolombFilter decoded{GolombFilter::FromEncoded(params, built.GetEncoded(), false)};
    assert(decoded.GetN() == queries.size());
    for (const auto& q : queries) assert(built.MatchElement(q));
    assert(built.MatchAnyElement(queries) == !queries.empty());

    // A record of the input's bytes: refused under a hash it does not have, taken under its own when the type is
    // known and N is a count the filter can hold.
    const auto hash_part{std::as_bytes(std::span{hash_bytes})};
    const auto encoded_part{std::as_bytes(std::span{encoded})};
    std::vector<std::byte> record(hash_part.begin(), hash_part.end());
    record.insert(record.end(), encoded_part.begin(), encoded_part.end());
    BlockFilter read;
    assert(!ReadRecord(record, type, uint256{}, read));
    std::optional<std::vector<unsigned char>> stored;
    try {
        SpanReader reader{std::span{record}.subspan(32)};
        std::vector<unsigned char> bytes;
        reader >> bytes;
        stored = std::move(bytes);
    } catch (const std::ios_base::failure&) {
    }
    if (stored && ReadRecord(record, type, Hash(*stored), read)) {
        assert(read.GetEncodedFilter() == *stored);
        assert(read.GetBlockHash() == block_hash);
        assert(read.GetFilterType() == type);
    }

    // The built filter's record, as the index writes it, reads back equal.
    if (type == BlockFilterType::Basic || type == BlockFilterType::V0) {
        DataStream written;
        written << block_hash << built.GetEncoded();
        const std::vector<std::byte> bytes(written.begin(), written.end());
        assert(ReadRecord(bytes, type, Hash(built.GetEncoded()), read));
        assert(read.GetEncodedFilter() == built.GetEncoded());
    }
}
