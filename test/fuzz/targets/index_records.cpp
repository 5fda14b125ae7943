// The records of the coin statistics index as they are read back from its database: height records (block hash
// and statistics), hash records, the MuHash state and the best-block locator, written here with the input's bytes
// under the keys the index reads. A stored record never crashes its reader; what a lookup finds writes again to a
// record that reads back the same.

#include <fuzz.h>
#include <fuzz_input.h>

#include <chain.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <index/coinstatsindex.h>
#include <interfaces/chain.h>
#include <kernel/coinstats.h>
#include <node/context.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>

#include <cassert>
#include <memory>
#include <optional>
#include <vector>

namespace {

class RecordsIndex : public CoinStatsIndex
{
public:
    using CoinStatsIndex::CoinStatsIndex;
    using CoinStatsIndex::CustomInit;
    using CoinStatsIndex::IndexDatabase;
};

struct RecordsSetup {
    ArgsManager args;
    node::NodeContext node;
    std::unique_ptr<RecordsIndex> index;
};

RecordsSetup& Records()
{
    static RecordsSetup setup;
    return setup;
}

void IndexRecordsSetUp()
{
    RecordsSetup& setup{Records()};
    // The database lives in memory; the data directory only has to exist.
    setup.args.OverrideOption("-datadir", fs::PathToString(fs::temp_directory_path()));
    setup.node.args = &setup.args;
    setup.index = std::make_unique<RecordsIndex>(interfaces::MakeChain(setup.node), 1 << 20, /*in_memory=*/true);
}

//! One of four block hashes, so that hash records and the hashes inside height records meet.
uint256 PickHash(fuzz::FuzzInput& input)
{
    uint256 hash;
    hash.data()[0] = input.IntegralInRange<uint8_t>(1, 4);
    return hash;
}

DataStream PickKey(fuzz::FuzzInput& input)
{
    DataStream key;
    switch (input.Integral<uint8_t>() % 4) {
    case 0: {
        const uint8_t height{input.IntegralInRange<uint8_t>(0, 3)};
        key << uint8_t{'t'} << uint8_t{0} << uint8_t{0} << uint8_t{0} << height;
        break;
    }
    case 1:
        key << uint8_t{'s'} << PickHash(input);
        break;
    case 2:
        key << uint8_t{'M'};
        break;
    default:
        key << uint8_t{'B'};
        break;
    }
    return key;
}

} // namespace

FUZZ_TARGET_SETUP(index_records, IndexRecordsSetUp)
{
    fuzz::FuzzInput input{buffer};
    RecordsIndex& index{*Records().index};
    CDBWrapper& db{index.IndexDatabase()};

    std::vector<DataStream> keys;
    CDBBatch batch{db};
    for (size_t i = 0, n = input.IntegralInRange<size_t>(1, 4); i < n; ++i) {
        DataStream key{PickKey(input)};
        DataStream value{input.Bytes(800)};
        batch.PutSerialized(std::span{key.data(), key.size()}, value);
        keys.push_back(std::move(key));
    }
    assert(db.WriteBatch(batch));

    (void)index.IndexDatabase().LoadLocator();
    const uint256 hash{PickHash(input)};
    CBlockIndex entry;
    entry.phashBlock = &hash;
    entry.nHeight = input.IntegralInRange<int32_t>(0, 3);
    if (const std::optional<CCoinsStats> stats{index.FindStats(entry)}) {
        // Stored again as the block's height record, the statistics read back unchanged.
        const CoinStatsRecord record{stats->hash_serialized, stats->output_count, stats->bogo_size,
                                     *stats->total_amount, stats->total_subsidy, stats->total_unspendable_amount,
                                     stats->total_prevout_spent_amount, stats->total_new_outputs_ex_coinbase_amount,
                                     stats->total_coinbase_amount, stats->total_unspendables_genesis_block,
                                     stats->total_unspendables_bip30, stats->total_unspendables_scripts,
                                     stats->total_unspendables_unclaimed_rewards};
        DataStream key;
        key << uint8_t{'t'} << uint8_t{0} << uint8_t{0} << uint8_t{0} << uint8_t(entry.nHeight);
        DataStream value;
        value << hash << record;
        CDBBatch again{db};
        again.PutSerialized(std::span{key.data(), key.size()}, value);
        assert(db.WriteBatch(again));
        keys.push_back(std::move(key));
        const std::optional<CCoinsStats> back{index.FindStats(entry)};
        assert(back && back->hash_serialized == stats->hash_serialized && back->total_amount == stats->total_amount &&
               back->total_unspendables_unclaimed_rewards == stats->total_unspendables_unclaimed_rewards);
    }
    const bool with_best{input.Bool()};
    (void)index.CustomInit(with_best ? std::optional{interfaces::BlockRef{hash, entry.nHeight}} : std::nullopt);

    CDBBatch erase{db};
    for (const DataStream& key : keys) erase.DeleteSerialized(std::span{key.data(), key.size()});
    assert(db.WriteBatch(erase));
}
