// Compact block filters as a peer or a damaged file hands them over: filter bytes of any type, block hash and
// check flag, matched against scripts of the input. A checked filter decodes again and answers a set of queries as
// the queries one by one; a filter built from the input's scripts decodes checked and matches every one of them.
// Bad bytes end in the documented exceptions only. The filter index reads a file record of the input's bytes without
// throwing and takes it only under its hash; a record written as the index writes it reads back equal. A block whose
// outputs create and whose undo data spends the input's scripts has a filter of exactly the scripts its type admits,
// each of which it matches.

#include <fuzz.h>
#include <fuzz_input.h>

#include <blockfilter.h>
#include <coins.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <serialize.h>
#include <uint256.h>
#include <undo.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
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

/** What a filter of the type holds of a script, written out from the filter types' definitions. */
bool FilterAdmits(BlockFilterType type, const std::vector<unsigned char>& script, bool created)
{
    if (script.empty()) return false;
    if (created && script[0] == OP_RETURN) return false;
    if (type == BlockFilterType::V0) {
        return script[0] == OP_0 && ((script.size() == 22 && script[1] == 20) || (script.size() == 34 && script[1] == 32));
    }
    return true;
}

/**
 * A block of a coinbase creating the first scripts and one transaction spending the others (its undo data holding
 * them) and creating them again when `respend` is set; the filter of each type holds exactly what the type admits,
 * and matches all of it.
 */
void CheckBlockFilters(const std::vector<std::vector<unsigned char>>& scripts, size_t created_count, bool respend)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript{}.AppendOpcode(OP_1));
    CMutableTransaction spend;
    CTxUndo spend_undo;
    for (size_t i = 0; i < scripts.size(); ++i) {
        const CScript script{std::span<const uint8_t>{scripts[i]}};
        if (i < created_count) {
            coinbase.vout.emplace_back(1, script);
        } else {
            spend.vin.emplace_back(COutPoint{Txid{}, uint32_t(i)});
            spend_undo.vprevout.emplace_back(CTxOut{2, script}, 1, false);
            if (respend) spend.vout.emplace_back(1, script);
        }
    }
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    CBlockUndo undo;
    if (!spend.vin.empty()) {
        block.vtx.push_back(MakeTransactionRef(std::move(spend)));
        undo.vtxundo.push_back(std::move(spend_undo));
    }

    for (const BlockFilterType type : {BlockFilterType::Basic, BlockFilterType::V0}) {
        FilterElementSet admitted;
        for (size_t i = 0; i < scripts.size(); ++i) {
            // Created again after being spent, a script is admitted as a spent one already.
            if (FilterAdmits(type, scripts[i], /*created=*/i < created_count)) admitted.insert(scripts[i]);
        }
        const BlockFilter filter{BlockFilter::FromBlock(type, block, undo)};
        assert(filter.GetBlockHash() == block.GetHash());
        const GolombFilter& golomb{filter.GetFilter()};
        assert(golomb.GetN() == admitted.size());
        for (const auto& script : admitted) assert(golomb.MatchElement(script));
        assert(golomb.MatchAnyElement(admitted) == !admitted.empty());
        const BlockFilter decoded{BlockFilter::FromEncoded(type, block.GetHash(), filter.GetEncodedFilter(), false)};
        assert(decoded.FilterHash() == filter.FilterHash());
    }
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
    std::vector<std::vector<unsigned char>> scripts; // the queries in input order, repeats kept
    while (!input.Empty() && scripts.size() < 64) {
        scripts.push_back(input.Bytes(40));
        queries.insert(scripts.back());
    }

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
    // A record shorter than its hash holds no filter bytes.
    if (record.size() >= 32) {
        try {
            SpanReader reader{std::span{record}.subspan(32)};
            std::vector<unsigned char> bytes;
            reader >> bytes;
            stored = std::move(bytes);
        } catch (const std::ios_base::failure&) {
        }
    }
    if (stored && ReadRecord(record, type, Hash(*stored), read)) {
        assert(read.GetEncodedFilter() == *stored);
        // The record's first 32 bytes are its block hash: the input's hash bytes, padded by the filter bytes when
        // fewer than 32.
        uint256 record_hash;
        std::memcpy(record_hash.begin(), record.data(), 32);
        assert(read.GetBlockHash() == record_hash);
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

    // The queries as a block's scripts: the first hash byte chooses how many the block creates, the check flag
    // whether the spent ones are created again.
    CheckBlockFilters(scripts, std::min<size_t>(scripts.size(), hash_bytes.empty() ? 0 : hash_bytes[0] % 65), skip);
}
