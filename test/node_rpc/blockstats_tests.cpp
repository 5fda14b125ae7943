// The block statistics on synthetic transactions and blocks: the byte counter of a transaction's wire form against
// the serializer, the unspent-set entry size per script length, the gross and "_actual" statistics for outputs that
// no block could leave spendable, the fee and fee-rate arithmetic, the computation switches and the selection.

#include <rpc/blockstats.h>

#include <chain.h>
#include <consensus/amount.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <undo.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds a script of exactly size bytes: 0x51 (OP_1) throughout, except that the first byte can be
// chosen. With OP_RETURN first the output becomes unspendable while its length stays under
// control.
CScript ScriptOfSize(size_t size, uint8_t first = 0x51)
{
    std::vector<uint8_t> bytes(size, 0x51);
    // With size 0 there is no byte to overwrite, so the script stays empty and first is ignored.
    if (size > 0) bytes[0] = first;
    return CScript(std::span<const uint8_t>{bytes});
}

// A version 0 witness program: the version byte 0x00, a push of 20 (0x14) and 20 filler bytes, 22
// bytes together. Its unspent-set entry is therefore 22 + 50 = 72 bytes, a figure the block tests
// rely on.
CScript KeyHashScript()
{
    std::vector<uint8_t> bytes(22, 0x33);
    bytes[0] = 0x00;
    bytes[1] = 0x14;
    return CScript(std::span<const uint8_t>{bytes});
}

// One input and the given outputs. The seed lands in the first byte of the spent txid, so
// different seeds spend different coins.
CMutableTransaction Spend(uint8_t seed, std::vector<CTxOut> outputs, bool witness)
{
    CMutableTransaction tx;
    uint256 prev;
    prev.data()[0] = seed;
    tx.vin.emplace_back(Txid::FromUint256(prev), 1, CScript{}, 0xfffffffd);
    // Items of 71 and 33 bytes have the lengths of a typical signature and compressed key. They
    // only give the witness a realistic size; they are not a real signature for the input.
    if (witness) tx.vin.back().scriptWitness.stack = {std::vector<uint8_t>(71, seed), std::vector<uint8_t>(33, 2)};
    tx.vout = std::move(outputs);
    return tx;
}

CMutableTransaction Coinbase(std::vector<CTxOut> outputs)
{
    CMutableTransaction tx;
    // The default outpoint is the null one, which together with being the sole input is what marks
    // a transaction as a coinbase. The pushed 5 matches the height used by BlockStatsBlock.
    tx.vin.emplace_back(COutPoint{}, CScript().PushInteger(5).PushInteger(0), 0xffffffff);
    tx.vout = std::move(outputs);
    return tx;
}

// Starts a new counter for each call, because a SizeCounter accumulates and would otherwise carry
// over the previous transaction.
uint64_t CountedSize(const CTransaction& tx, bool include_witness)
{
    SizeCounter counter;
    TransactionSerializedSize(tx, counter, include_witness);
    return counter.size();
}

TEST(BlockStatsTransactionSize, EqualsTheSerializedLengths)
{
    // The scripts are chosen for their length prefixes: 22 bytes take a 1-byte prefix, 253 a
    // 3-byte one and 70,000 a 5-byte one. The list also has a coinbase and a transaction without
    // outputs.
    const std::vector<CMutableTransaction> txs{
        Spend(1, {CTxOut{1000, KeyHashScript()}}, /*witness=*/false),
        Spend(2, {CTxOut{1000, KeyHashScript()}, CTxOut{0, ScriptOfSize(253, OP_RETURN)}}, /*witness=*/true),
        Spend(3, {CTxOut{7, ScriptOfSize(70'000)}}, /*witness=*/true),
        Coinbase({CTxOut{50 * COIN, KeyHashScript()}}),
        Spend(4, {}, /*witness=*/false),
    };
    for (const CMutableTransaction& mtx : txs) {
        const CTransaction tx{mtx};
        // Both forms are checked for each transaction. Without witness data they have the same
        // length, since the marker and flag bytes are written only when an input has a witness.
        EXPECT_EQ(CountedSize(tx, /*include_witness=*/true), GetSerializedSize(TX_PARAMS_WITNESS(tx)));
        EXPECT_EQ(CountedSize(tx, /*include_witness=*/false), GetSerializedSize(TX_PARAMS_NO_WITNESS(tx)));
        EXPECT_EQ(CountedSize(tx, /*include_witness=*/true), tx.SerializedSizeWithWitness());
    }
}

TEST(BlockStatsTransactionSize, ACounterPastSixtyFourBitsFails)
{
    const CTransaction tx{Spend(1, {CTxOut{1000, KeyHashScript()}}, /*witness=*/true)};
    SizeCounter counter;
    // Leaves room for 20 more bytes. One input alone takes at least 41 (36 for the outpoint, 1 for
    // the script length, 4 for the sequence), so the sum must pass the 64-bit limit and has to
    // throw instead of wrapping.
    counter.Add(std::numeric_limits<uint64_t>::max() - 20);
    EXPECT_EQ(rpc_test::ThrownText<std::ios_base::failure>(
                  [&] { TransactionSerializedSize(tx, counter, /*include_witness=*/true); })
                  .find("math exceeds bounds, block cannot be validated, it may be time to fork"),
              0u);
}

TEST(BlockStatsUtxoEntry, SizePerScriptLength)
{
    const struct {
        // The expected size is the script, its length prefix and 49 further bytes. The rows sit on
        // both sides of each prefix step: 252 + 1 + 49 = 302, 253 + 3 + 49 = 305 and 65,536 + 5 +
        // 49 = 65,590.
        size_t script_size;
        uint64_t entry_size;
    } cases[]{{0, 50}, {1, 51}, {252, 252 + 50}, {253, 253 + 52}, {65'535, 65'535 + 52}, {65'536, 65'536 + 54}};
    for (const auto& c : cases) {
        EXPECT_EQ(BlockStatsUtxoEntrySize(CTxOut{1, ScriptOfSize(c.script_size)}), c.entry_size) << c.script_size;
    }
}

/** A block at height 5 with a coinbase and two spends, with undo data for the spends. */
class BlockStatsBlock : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    // The block index entry keeps only a pointer to this hash, so the hash has to live as long as
    // m_entry.
    uint256 m_hash{uint256::ONE};
    CBlockIndex m_entry;
    CBlock m_block;
    CBlockUndo m_undo;

    void SetUp() override
    {
        m_entry.phashBlock = &m_hash;
        m_entry.nHeight = 5;
        m_entry.nTime = 1'789'600'900;
        m_block.nTime = m_entry.nTime;
        // The coinbase's witness-commitment style output is unspendable: it counts in the gross figures only.
        m_block.vtx.push_back(MakeTransactionRef(
            Coinbase({CTxOut{50 * COIN, KeyHashScript()}, CTxOut{0, ScriptOfSize(38, OP_RETURN)}})));
        // Spend 1: an OP_RETURN output and a script too long for any block to let it be spent, fee 1000.
        m_block.vtx.push_back(MakeTransactionRef(Spend(
            1, {CTxOut{40'000, KeyHashScript()}, CTxOut{0, ScriptOfSize(10, OP_RETURN)}, CTxOut{9'000, ScriptOfSize(10'001)}},
            /*witness=*/true)));
        // Spend 2: without witness, one empty-script output, fee 3000.
        m_block.vtx.push_back(MakeTransactionRef(Spend(2, {CTxOut{7'000, CScript{}}}, /*witness=*/false)));
        // Undo data has no record for the coinbase, so vtxundo[i] belongs to vtx[i + 1].
        m_undo.vtxundo.resize(2);
        // The spent values set the fees: 50,000 - 40,000 - 9,000 = 1,000 here, and 10,000 - 7,000
        // = 3,000 for the next record.
        m_undo.vtxundo[0].vprevout.emplace_back(CTxOut{50'000, KeyHashScript()}, 1, /*fCoinBase=*/true);
        m_undo.vtxundo[1].vprevout.emplace_back(CTxOut{10'000, KeyHashScript()}, 2, /*fCoinBase=*/false);
    }

    // Runs the two steps in order: compute the statistics, then pick the wanted ones. The
    // selection goes to both, as the first step uses it to leave out work. An empty selection
    // returns everything.
    JsonValue Stats(const BlockStatsSelection& selected = {})
    {
        return SelectBlockStats(BlockStatsToJSON(m_entry, m_block, m_undo, m_params->GetConsensus(), selected),
                                selected);
    }

    int64_t Weight(size_t i) { return GetTransactionWeight(*m_block.vtx[i]); }
};

TEST_F(BlockStatsBlock, CountsFeesAndUnspendableOutputs)
{
    const JsonValue stats{Stats()};
    // An assertion, not an expectation, because the lookups below make little sense on an
    // incomplete result.
    ASSERT_EQ(stats.Size(), 31u);
    EXPECT_EQ(stats.MemberKeys().front(), "avgfee");
    EXPECT_EQ(stats.MemberKeys().back(), "utxo_size_inc_actual");
    EXPECT_EQ(stats["txs"].AsInt<int>(), 3);
    // The coinbase input is left out of "ins", but coinbase outputs do count in "outs": 2 + 3 + 1
    // = 6.
    EXPECT_EQ(stats["ins"].AsInt<int>(), 2);
    EXPECT_EQ(stats["outs"].AsInt<int>(), 6);
    EXPECT_EQ(stats["totalfee"].AsInt<int>(), 4000);
    EXPECT_EQ(stats["minfee"].AsInt<int>(), 1000);
    EXPECT_EQ(stats["maxfee"].AsInt<int>(), 3000);
    // With two fees the median is the mean of both, (1000 + 3000) / 2.
    EXPECT_EQ(stats["medianfee"].AsInt<int>(), 2000);
    EXPECT_EQ(stats["avgfee"].AsInt<int>(), 2000);
    // Only the two spends count here; the 50 COIN paid by the coinbase are not part of the total.
    EXPECT_EQ(stats["total_out"].AsInt<int>(), 40'000 + 9'000 + 7'000);
    EXPECT_EQ(stats["swtxs"].AsInt<int>(), 1);
    EXPECT_EQ(stats["subsidy"].AsInt<int64_t>(), 50 * COIN);
    EXPECT_EQ(stats["height"].AsInt<int>(), 5);
    EXPECT_EQ(stats["blockhash"].get_str(), m_hash.GetHex());

    const int64_t weight1{Weight(1)};
    const int64_t weight2{Weight(2)};
    EXPECT_EQ(stats["total_weight"].AsInt<int64_t>(), weight1 + weight2);
    EXPECT_EQ(stats["swtotal_weight"].AsInt<int64_t>(), weight1);
    // Fee rates are per virtual byte, a quarter of the weight, so each fee is multiplied by 4
    // before the integer division: 1000 becomes 4000, 3000 becomes 12000 and the sum of 4000
    // becomes 16000.
    EXPECT_EQ(stats["minfeerate"].AsInt<int64_t>(), std::min(4000 / weight1, 12000 / weight2));
    EXPECT_EQ(stats["maxfeerate"].AsInt<int64_t>(), std::max(4000 / weight1, 12000 / weight2));
    EXPECT_EQ(stats["avgfeerate"].AsInt<int64_t>(), 16000 / (weight1 + weight2));
    EXPECT_EQ(stats["total_size"].AsInt<int64_t>(),
              int64_t(m_block.vtx[1]->SerializedSizeWithWitness() + m_block.vtx[2]->SerializedSizeWithWitness()));

    // Key-hash outputs are 72 bytes each; the OP_RETURN scripts of 38 and 10 bytes 88 and 60; the over-long script
    // 10,001 + 54; the empty script 50. The spent key-hash coins take 72 bytes each away.
    const int64_t spendable{72 + 72 + 50};
    const int64_t unspendable{88 + 60 + 10'001 + 52}; // 10,001 bytes need a 3-byte length
    EXPECT_EQ(BlockStatsUtxoEntrySize(CTxOut{0, ScriptOfSize(10'001)}), 10'001u + 52);
    // In numbers: 194 + 10,201 - 144 = 10,251 gross, while the "_actual" figure leaves out the
    // unspendable outputs and is 194 - 144 = 50.
    EXPECT_EQ(stats["utxo_size_inc"].AsInt<int64_t>(), spendable + unspendable - 2 * 72);
    EXPECT_EQ(stats["utxo_size_inc_actual"].AsInt<int64_t>(), spendable - 2 * 72);
    EXPECT_EQ(stats["utxo_increase"].AsInt<int>(), 6 - 2);
    EXPECT_EQ(stats["utxo_increase_actual"].AsInt<int>(), 3 - 2);
}

TEST_F(BlockStatsBlock, TheGenesisHeightAddsNothingSpendable)
{
    m_entry.nHeight = 0;
    m_block.vtx.resize(1);
    // Only the coinbase is left, so there must be no undo records either.
    m_undo.vtxundo.clear();
    const JsonValue stats{Stats()};
    EXPECT_EQ(stats["utxo_increase"].AsInt<int>(), 2);
    EXPECT_EQ(stats["utxo_size_inc"].AsInt<int>(), 72 + 88);
    // The outputs of the genesis block do not enter the unspent set, so even the key-hash output
    // counts in the gross figures only.
    EXPECT_EQ(stats["utxo_increase_actual"].AsInt<int>(), 0);
    EXPECT_EQ(stats["utxo_size_inc_actual"].AsInt<int>(), 0);
    // No transaction feeds these figures. The averages must not divide by zero, and the minimums
    // must answer 0 although nothing has set them.
    for (const char* zero : {"avgfee", "avgfeerate", "avgtxsize", "minfee", "minfeerate", "mintxsize", "medianfee",
                             "mediantxsize", "ins", "totalfee"}) {
        EXPECT_EQ(stats[zero].AsInt<int>(), 0) << zero;
    }
    EXPECT_EQ(stats["feerate_percentiles"].WriteJson(), "[0,0,0,0,0]");
}

TEST_F(BlockStatsBlock, SelectionAnswersInByteOrderAndSkipsUnneededWalks)
{
    const JsonValue selected{Stats({"minfeerate", "avgfeerate", "minfeerate"})};
    // The name given twice yields one member, and the order is that of the names, not of the
    // request.
    EXPECT_EQ(selected.MemberKeys(), (std::vector<std::string>{"avgfeerate", "minfeerate"}));
    EXPECT_EQ(selected["avgfeerate"].WriteJson(), Stats()["avgfeerate"].WriteJson());

    // Two names are unknown, and the one reported is the first in byte order, not the first in the
    // request.
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Stats({"height", "foo", "bar"}); }),
              "-8 Invalid selected statistic 'bar'");

    // Without undo records only the statistics that read the spent coins fail; the counts stay exact.
    m_undo.vtxundo.clear();
    const JsonValue counts{Stats({"height", "ins", "outs", "txs", "total_weight", "swtxs", "mediantxsize"})};
    // The median of two sizes is half their sum, rounded down by the integer division.
    EXPECT_EQ(counts.WriteJson(), R"({"height":5,"ins":2,"mediantxsize":)" +
                                      std::to_string((m_block.vtx[1]->SerializedSizeWithWitness() +
                                                      m_block.vtx[2]->SerializedSizeWithWitness()) / 2) +
                                      R"(,"outs":6,"swtxs":1,"total_weight":)" + std::to_string(Weight(1) + Weight(2)) +
                                      R"(,"txs":3})");
    // The fee needs the spent values, so the absent undo record surfaces as an exception. The full
    // set includes the fees and fails in the same way.
    EXPECT_THROW(Stats({"totalfee"}), std::out_of_range);
    EXPECT_THROW(Stats(), std::out_of_range);
}

TEST_F(BlockStatsBlock, AFeeOutsideTheMoneyRangeIsAnInternalError)
{
    // The second spend pays out 7,000, which makes its fee 1 - 7,000 = -6,999, below the valid
    // money range.
    m_undo.vtxundo[1].vprevout[0].out.nValue = 1; // less than the outputs pay
    EXPECT_NE(rpc_test::ThrownText<NonFatalCheckError>([&] { Stats({"totalfee"}); }).find("MoneyRange(txfee)"),
              std::string::npos);
}

} // namespace
