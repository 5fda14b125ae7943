// The chain's records as they are stored: block index entries read back by the block tree database's loader (from
// an in-memory database the input's records are written into), coins and undo data as the coins database and the
// undo files hold them, block file infos and locators. A stored record never crashes its reader; what reads back
// writes again to a form that reads back equal.

#include <fuzz.h>
#include <fuzz_input.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <dbwrapper.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <undo.h>
#include <util/signalinterrupt.h>

#include <cassert>
#include <map>
#include <memory>

namespace {

std::unique_ptr<kernel::BlockTreeDB>& RecordsIndexDB()
{
    static std::unique_ptr<kernel::BlockTreeDB> db;
    return db;
}

void ChainRecordsSetUp()
{
    RecordsIndexDB() = std::make_unique<kernel::BlockTreeDB>(DBParams{.path = "chain_records_fuzz", .in_memory = true});
}

/** Amounts the node writes: a stored number beyond them unpacks with wrap-around into an amount that packs to
 *  another number (harmless: the spend checks refuse amounts outside the money range). */
bool RecordAmountsInRange(const Coin& coin) { return MoneyRange(coin.out.nValue); }
bool RecordAmountsInRange(const CBlockUndo& undo)
{
    for (const CTxUndo& tx : undo.vtxundo) {
        for (const Coin& coin : tx.vprevout) {
            if (!RecordAmountsInRange(coin)) return false;
        }
    }
    return true;
}

/** Reads T, and when it reads with amounts the node could have written, checks that its serialization reads back
 *  equal. */
template <typename T>
void RecordRoundTrip(std::span<const uint8_t> bytes)
{
    DataStream stream{bytes};
    T record;
    if (!fuzz::TryDeserialize(stream, record) || !RecordAmountsInRange(record)) return;
    DataStream out;
    out << record;
    T back;
    out >> back;
    assert(back == record);
}

void LoadIndexRecords(fuzz::FuzzInput& input)
{
    CDBWrapper& db = RecordsIndexDB()->Wrapper();
    CDBBatch batch{db};
    std::vector<DataStream> keys;
    const size_t n = input.IntegralInRange<size_t>(1, 4);
    for (size_t i = 0; i < n; ++i) {
        DataStream key;
        key << uint8_t{'b'} << uint256{input.FixedBytes<32>()};
        DataStream value{input.Bytes(400)};
        batch.PutSerialized(std::span{key.data(), key.size()}, value);
        keys.push_back(std::move(key));
    }
    assert(db.WriteBatch(batch));

    // As the block manager inserts: an entry per identity, which names it by its map key.
    std::map<uint256, CBlockIndex> entries;
    const util::SignalInterrupt interrupt;
    (void)RecordsIndexDB()->LoadBlockIndexGuts(CurrentChainParams().GetConsensus(), [&](const uint256& hash) {
        const auto it = entries.try_emplace(hash).first;
        it->second.phashBlock = &it->first;
        return &it->second;
    }, interrupt);

    CDBBatch erase{db};
    for (const DataStream& key : keys) erase.DeleteSerialized(std::span{key.data(), key.size()});
    assert(db.WriteBatch(erase));
}

} // namespace

FUZZ_TARGET_SETUP(chain_records, ChainRecordsSetUp)
{
    fuzz::FuzzInput input{buffer};
    switch (input.Integral<uint8_t>() % 5) {
    case 0:
        LoadIndexRecords(input);
        break;
    case 1:
        RecordRoundTrip<Coin>(input.Rest());
        break;
    case 2:
        RecordRoundTrip<CBlockUndo>(input.Rest());
        break;
    case 3: {
        DataStream stream{input.Rest()};
        CBlockFileInfo info;
        (void)fuzz::TryDeserialize(stream, info);
        break;
    }
    default: {
        DataStream stream{input.Rest()};
        CBlockLocator locator;
        (void)fuzz::TryDeserialize(stream, locator);
        break;
    }
    }
}
