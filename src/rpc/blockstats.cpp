/*
 * Computes the statistics of one block from the block and its undo data, which supplies the spent
 * coins needed for fees. The command handler resolves the block, collects the selected names,
 * reads both records, and passes them to BlockStatsToJSON and then SelectBlockStats. The first
 * makes one pass over the transactions, skips costly work the selection does not need, and still
 * writes every member, so unselected members may hold zeros or partial sums. The second keeps the
 * requested members, and both must therefore get the same selection. Sizes are counted without
 * building any serialized bytes.
 */
#include <rpc/blockstats.h>

#include <chain.h>
#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <script/script.h>
#include <serialize.h>
#include <textformat.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace {

/** Each unspent-set entry costs this much beyond its serialized output in the size statistics. */
constexpr uint64_t BLOCKSTATS_UTXO_ENTRY_OVERHEAD{41};
/** The number of statistics of a full answer. */
constexpr size_t BLOCKSTATS_MEMBER_COUNT{31};

/** Whether any of the names is selected; every statistic counts as selected by an empty selection. */
bool BlockStatsWanted(const BlockStatsSelection& selected, std::initializer_list<std::string_view> names)
{
    // An empty selection means the full answer, so every computation switch turns on.
    if (selected.empty()) return true;
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return selected.contains(name); });
}

/** sum += value, with a sum past the signed 64-bit range reported as the size-overflow failure. */
void BlockStatsAddSize(int64_t& sum, int64_t value)
{
    // The test runs before the addition, because signed overflow is undefined. With sum at the
    // maximum minus 5, a value of 5 still fits and 6 throws. Negative values are rejected first,
    // since subtracting one from the maximum would itself overflow.
    if (value < 0 || sum > std::numeric_limits<int64_t>::max() - value) ThrowSizeOverflow();
    sum += value;
}

/** The length of a script as serialized: its CompactSize length and its bytes. */
void BlockStatsAddScript(SizeCounter& counter, const CScript& script)
{
    // The length prefix grows with the script: 25 bytes count as 1 + 25 = 26, and 300 bytes as 3 +
    // 300 = 303.
    WriteCompactSize(counter, script.size());
    counter.Add(script.size());
}

} // namespace

// Adds the serialized length of a transaction to the counter, field by field in wire order; the
// counter is not reset, so callers start with a fresh one. One input with an empty script and one
// output with a 22-byte script give 4 + 1 + (36 + 1 + 4) + 1 + (8 + 1 + 22) + 4 = 82. With a
// witness of two items of 71 and 33 bytes, marker and flag add 2 and the stack 1 + 72 + 34 = 107,
// for 191 in total.
void TransactionSerializedSize(const CTransaction& tx, SizeCounter& counter, bool include_witness)
{
    // A transaction without witness data has no marker, flag or stacks, so both settings of
    // include_witness give it the same length.
    const bool witness{include_witness && tx.HasWitness()};
    counter.Add(4); // version
    if (witness) {
        WriteCompactSize(counter, 0); // marker: an empty input list
        counter.Add(1);               // flag
    }
    WriteCompactSize(counter, tx.vin.size());
    for (const CTxIn& in : tx.vin) {
        counter.Add(32 + 4); // previous transaction and output index
        BlockStatsAddScript(counter, in.scriptSig);
        counter.Add(4); // sequence
    }
    WriteCompactSize(counter, tx.vout.size());
    for (const CTxOut& out : tx.vout) {
        counter.Add(8); // amount
        BlockStatsAddScript(counter, out.scriptPubKey);
    }
    // Stacks carry no input index, so there is one per input in input order. An input without
    // witness items still costs the byte for its zero count.
    if (witness) {
        for (const CTxIn& in : tx.vin) {
            WriteCompactSize(counter, in.scriptWitness.stack.size());
            for (const auto& item : in.scriptWitness.stack) {
                WriteCompactSize(counter, item.size());
                counter.Add(item.size());
            }
        }
    }
    counter.Add(4); // lock time
}

// Size of one unspent-set entry as the statistics count it: amount, script with its length, and
// the fixed overhead. A 25-byte script gives 8 + 26 + 41 = 75. Created outputs and spent coins
// must both go through this function, or the net size change would not balance.
uint64_t BlockStatsUtxoEntrySize(const CTxOut& out)
{
    SizeCounter counter;
    counter.Add(8);
    BlockStatsAddScript(counter, out.scriptPubKey);
    counter.Add(BLOCKSTATS_UTXO_ENTRY_OVERHEAD);
    return counter.size();
}

// Expects undo to belong to the same block, with one record per transaction after the coinbase.
// Every member is appended whatever is selected, which lets SelectBlockStats treat a name it
// cannot find as invalid. A new statistic must be added to each switch below whose data it uses,
// or it is reported as zero when selected alone.
JsonValue BlockStatsToJSON(const CBlockIndex& entry, const CBlock& block, const CBlockUndo& undo,
                           const Consensus::Params& params, const BlockStatsSelection& selected)
{
    // The computation switches: each walk, list and serialization runs only for a statistic that needs it.
    const bool do_median_fee{BlockStatsWanted(selected, {"medianfee"})};
    const bool do_median_size{BlockStatsWanted(selected, {"mediantxsize"})};
    const bool do_percentiles{BlockStatsWanted(selected, {"feerate_percentiles"})};
    // Fees and net set changes need the spent coins. Selecting just "avgfee" turns on this switch
    // and do_outputs, and leaves sizes, weights and the lists for medians and percentiles off.
    const bool do_inputs{do_median_fee || do_percentiles ||
                         BlockStatsWanted(selected, {"utxo_increase", "utxo_increase_actual", "utxo_size_inc",
                                                     "utxo_size_inc_actual", "totalfee", "avgfee", "avgfeerate",
                                                     "minfee", "maxfee", "minfeerate", "maxfeerate"})};
    // A fee is inputs minus outputs, so reading the inputs requires the output sums as well.
    const bool do_outputs{do_inputs || BlockStatsWanted(selected, {"total_out"})};
    const bool do_size{do_median_size ||
                       BlockStatsWanted(selected, {"total_size", "avgtxsize", "mintxsize", "maxtxsize", "swtotal_size"})};
    // The fee rate statistics are listed here as well as under do_inputs, because each rate
    // divides a fee by a weight.
    const bool do_weight{BlockStatsWanted(selected, {"total_weight", "avgfeerate", "swtotal_weight",
                                                     "feerate_percentiles", "minfeerate", "maxfeerate"})};
    const bool do_witness_txs{BlockStatsWanted(selected, {"swtxs", "swtotal_size", "swtotal_weight"})};

    int64_t inputs{0};
    int64_t outputs{0};
    int64_t spendable_outputs{0};
    int64_t witness_txs{0};
    CAmount total_out{0};
    int64_t total_size{0};
    int64_t total_weight{0};
    int64_t witness_total_size{0};
    int64_t witness_total_weight{0};
    CAmount total_fee{0};
    int64_t utxo_size_inc{0};
    int64_t utxo_size_inc_actual{0};
    CAmount max_fee{0};
    CAmount max_fee_rate{0};
    int64_t max_tx_size{0};
    // The minimums start at the top of their range so that the first transaction replaces them. If
    // no transaction does, the start value is still there at the end and is turned into 0 when the
    // result is written.
    CAmount min_fee{MAX_MONEY};
    CAmount min_fee_rate{MAX_MONEY};
    int64_t min_tx_size{std::numeric_limits<int64_t>::max()};
    std::vector<int64_t> fees;
    std::vector<int64_t> tx_sizes;
    std::vector<FeeRateWeight> fee_rates;

    // The coinbase of a block that repeats an earlier coinbase's id never adds spendable entries.
    const bool duplicate_coinbase{IsDuplicateTxidException(entry)};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        const bool coinbase{tx.IsCoinBase()};
        // Counts coinbase outputs too, whereas the input count further down leaves the coinbase
        // out.
        outputs += int64_t(tx.vout.size());

        CAmount tx_total_out{0};
        if (do_outputs) {
            for (const CTxOut& out : tx.vout) {
                tx_total_out += out.nValue;
                const int64_t entry_size{int64_t(BlockStatsUtxoEntrySize(out))};
                // Added before the test below, so this total includes outputs that never enter the
                // set; the "actual" counterpart is updated after it.
                utxo_size_inc += entry_size;
                // The genesis outputs and unspendable scripts never reach the unspent-output set.
                if (entry.nHeight == 0 || (duplicate_coinbase && coinbase) || out.scriptPubKey.IsUnspendable()) {
                    continue;
                }
                ++spendable_outputs;
                utxo_size_inc_actual += entry_size;
            }
        }
        // The coinbase spends no earlier outputs and has no undo record. It has contributed its
        // outputs to the counts and set sizes above, but takes no part in total_out, sizes,
        // weights or fees.
        if (coinbase) continue;

        inputs += int64_t(tx.vin.size());
        total_out += tx_total_out;

        // The total size is the length with witness, counted once for both the size and the weight.
        SizeCounter with_witness;
        if (do_size || do_weight) TransactionSerializedSize(tx, with_witness, /*include_witness=*/true);

        int64_t tx_size{0};
        if (do_size) {
            tx_size = int64_t(with_witness.size());
            if (do_median_size) tx_sizes.push_back(tx_size);
            max_tx_size = std::max(max_tx_size, tx_size);
            min_tx_size = std::min(min_tx_size, tx_size);
            BlockStatsAddSize(total_size, tx_size);
        }

        int64_t weight{0};
        if (do_weight) {
            // Weight needs both lengths. The one with witness is already in with_witness, since
            // do_weight alone is enough to trigger that count.
            SizeCounter without_witness;
            TransactionSerializedSize(tx, without_witness, /*include_witness=*/false);
            weight = WeightFromSizes(without_witness.size(), with_witness.size());
            BlockStatsAddSize(total_weight, weight);
        }

        // Selecting "swtotal_size" or "swtotal_weight" also turns on do_size or do_weight, so the
        // values added here are real when they are reported. With just "swtxs" selected, both are
        // 0 and the sums are dropped later.
        if (do_witness_txs && tx.HasWitness()) {
            ++witness_txs;
            BlockStatsAddSize(witness_total_size, tx_size);
            BlockStatsAddSize(witness_total_weight, weight);
        }

        if (do_inputs) {
            // A record short of the block's spending transactions is refused, not read past.
            const CTxUndo& tx_undo{undo.vtxundo.at(i - 1)};
            CAmount tx_total_in{0};
            for (const Coin& coin : tx_undo.vprevout) {
                tx_total_in += coin.out.nValue;
                const int64_t entry_size{int64_t(BlockStatsUtxoEntrySize(coin.out))};
                // Subtracted from both totals: a spent coin was in the set, so no distinction by
                // spendability is needed here.
                utxo_size_inc -= entry_size;
                utxo_size_inc_actual -= entry_size;
            }
            const CAmount txfee{tx_total_in - tx_total_out};
            // Outputs worth more than the inputs would make the fee negative, which means block
            // and undo data do not fit together; the command then fails with an internal error and
            // reports no figures.
            CHECK_NONFATAL(MoneyRange(txfee));
            if (do_median_fee) fees.push_back(txfee);
            max_fee = std::max(max_fee, txfee);
            min_fee = std::min(min_fee, txfee);
            total_fee += txfee;

            // Amount per virtual byte, rounded down: with a scale factor of 4, a fee of 1000 at
            // weight 400 gives 4000 / 400 = 10. Multiplying first keeps precision that dividing
            // first would lose. Weight is 0 when no selected statistic needs it, and the test
            // avoids a division by zero.
            const CAmount fee_rate{weight ? (txfee * WITNESS_SCALE_FACTOR) / weight : 0};
            if (do_percentiles) fee_rates.emplace_back(fee_rate, weight);
            max_fee_rate = std::max(max_fee_rate, fee_rate);
            min_fee_rate = std::min(min_fee_rate, fee_rate);
        }
    }

    // Selecting the percentiles also turns on weights and inputs, so total_weight is then exactly
    // the sum of the weights in fee_rates. Otherwise the list is empty.
    std::array<CAmount, FEERATE_PERCENTILE_COUNT> percentiles{};
    FeeratePercentilesByWeight(percentiles, fee_rates, total_weight);
    JsonValue percentile_list{JsonValue::Array};
    for (const CAmount fee_rate : percentiles) percentile_list.AppendElement(fee_rate);

    // Everything but the coinbase. The explicit test keeps an empty transaction list from wrapping
    // to a huge unsigned number.
    const uint64_t spending_txs{block.vtx.size() > 1 ? uint64_t(block.vtx.size() - 1) : 0};
    JsonValue result{JsonValue::Object};
    result.ReserveElements(BLOCKSTATS_MEMBER_COUNT);
    // Averages round down, so a total fee of 1000 over 3 transactions gives 333. A block with just
    // a coinbase has no divisor and reports 0.
    result.AppendMember("avgfee", spending_txs ? uint64_t(total_fee) / spending_txs : uint64_t{0});
    // Computed from the block totals, so heavy transactions count for more than in a mean of the
    // single rates. Fees of 1000 over a total weight of 800 give 5 with a scale factor of 4.
    result.AppendMember("avgfeerate", total_weight ? (total_fee * WITNESS_SCALE_FACTOR) / total_weight : CAmount{0});
    result.AppendMember("avgtxsize", spending_txs ? uint64_t(total_size) / spending_txs : uint64_t{0});
    result.AppendMember("blockhash", entry.GetBlockHash().GetHex());
    result.AppendMember("feerate_percentiles", std::move(percentile_list));
    result.AppendMember("height", int64_t{entry.nHeight});
    result.AppendMember("ins", inputs);
    result.AppendMember("maxfee", max_fee);
    result.AppendMember("maxfeerate", max_fee_rate);
    result.AppendMember("maxtxsize", max_tx_size);
    result.AppendMember("medianfee", TruncatedMedian(fees));
    result.AppendMember("mediantime", entry.GetMedianPastTime());
    result.AppendMember("mediantxsize", TruncatedMedian(tx_sizes));
    // A minimum still at its start value means that no fee was examined, as in a block with just a
    // coinbase; 0 is reported then. The next two minimums with start values follow the same rule.
    result.AppendMember("minfee", min_fee == MAX_MONEY ? CAmount{0} : min_fee);
    result.AppendMember("minfeerate", min_fee_rate == MAX_MONEY ? CAmount{0} : min_fee_rate);
    result.AppendMember("mintxsize", min_tx_size == std::numeric_limits<int64_t>::max() ? int64_t{0} : min_tx_size);
    result.AppendMember("outs", outputs);
    result.AppendMember("subsidy", BlockSubsidyForHeight(entry.nHeight, params));
    result.AppendMember("swtotal_size", witness_total_size);
    result.AppendMember("swtotal_weight", witness_total_weight);
    result.AppendMember("swtxs", witness_txs);
    result.AppendMember("time", int64_t{block.nTime});
    result.AppendMember("total_out", total_out);
    result.AppendMember("total_size", total_size);
    result.AppendMember("total_weight", total_weight);
    result.AppendMember("totalfee", total_fee);
    result.AppendMember("txs", uint64_t(block.vtx.size()));
    // A coinbase with two outputs, one of them unspendable, and a transaction with one input and
    // two spendable outputs give 4 - 1 = 3 here and 3 - 1 = 2 for "utxo_increase_actual".
    result.AppendMember("utxo_increase", outputs - inputs);
    result.AppendMember("utxo_size_inc", utxo_size_inc);
    result.AppendMember("utxo_increase_actual", spendable_outputs - inputs);
    result.AppendMember("utxo_size_inc_actual", utxo_size_inc_actual);
    return result;
}

// Reduces the full answer to the requested names. Members come out in the iteration order of the
// selection, not in the order of the full answer.
JsonValue SelectBlockStats(const JsonValue& full, const BlockStatsSelection& selected)
{
    if (selected.empty()) return full;
    JsonValue result{JsonValue::Object};
    result.ReserveElements(selected.size());
    for (const std::string& name : selected) {
        size_t index;
        // The full answer holds every known name, so a failed lookup means the client asked for
        // something that does not exist. The whole command then fails; no partial result is
        // returned.
        if (!full.FindKeyIndex(name, index)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   textformat::format("Invalid selected statistic '%s'", name));
        }
        result.AppendMember(name, full.MemberValues()[index]);
    }
    return result;
}

RPCHelpMan getblockstats()
{
    using Kind = RPCResult::Kind;
    // Every member is declared optional because a selection may leave any of them out.
    const auto number{[](const char* key, const char* description) {
        return RPCResult{Kind::Number, key, /*optional=*/true, description};
    }};
    const std::string example_hash{"\"0000000094d18bf626ebcf34ee1837c8c990531fe805151bb914ff25c8348e2f\""};
    const std::string example_stats{R"(["minfeerate","avgfeerate"])"};
    return RPCHelpMan{
        "getblockstats",
        "\nCompute per block statistics for a given window. All amounts are in tokens.\n"
        "It won't work for some heights with pruning.\n",
        {
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::Optional::NO, "The block hash or height of the target block",
             RPCArgOptions{.skip_type_check = true, .oneline_description = {}, .type_str = {"", "string or numeric"},
                           .hidden = false, .also_positional = false}},
            {"stats", RPCArg::Type::ARR, RPCArg::DefaultHint{"all values"}, "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "Selected statistic"},
                 {"time", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "Selected statistic"},
             },
             RPCArgOptions{.skip_type_check = false, .oneline_description = "stats", .type_str = {}, .hidden = false,
                           .also_positional = false}},
        },
        RPCResult{
            Kind::Object, "", "",
            {
                number("avgfee", "Average fee in the block"),
                number("avgfeerate", "Average feerate (in tokens per virtual byte)"),
                number("avgtxsize", "Average transaction size"),
                {Kind::StringHex, "blockhash", /*optional=*/true, "The block hash (to check for potential reorgs)"},
                {Kind::ArrayFixed, "feerate_percentiles", /*optional=*/true,
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in tokens per virtual "
                 "byte)",
                 {
                     {Kind::Number, "10th_percentile_feerate", "The 10th percentile feerate"},
                     {Kind::Number, "25th_percentile_feerate", "The 25th percentile feerate"},
                     {Kind::Number, "50th_percentile_feerate", "The 50th percentile feerate"},
                     {Kind::Number, "75th_percentile_feerate", "The 75th percentile feerate"},
                     {Kind::Number, "90th_percentile_feerate", "The 90th percentile feerate"},
                 }},
                number("height", "The height of the block"),
                number("ins", "The number of inputs (excluding coinbase)"),
                number("maxfee", "Maximum fee in the block"),
                number("maxfeerate", "Maximum feerate (in tokens per virtual byte)"),
                number("maxtxsize", "Maximum transaction size"),
                number("medianfee", "Truncated median fee in the block"),
                number("mediantime", "The block median time past"),
                number("mediantxsize", "Truncated median transaction size"),
                number("minfee", "Minimum fee in the block"),
                number("minfeerate", "Minimum feerate (in tokens per virtual byte)"),
                number("mintxsize", "Minimum transaction size"),
                number("outs", "The number of outputs"),
                number("subsidy", "The block subsidy"),
                number("swtotal_size", "Total size of all segwit transactions"),
                number("swtotal_weight", "Total weight of all segwit transactions"),
                number("swtxs", "The number of segwit transactions"),
                number("time", "The block time"),
                number("total_out", "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + "
                                    "totalfee])"),
                number("total_size", "Total size of all non-coinbase transactions"),
                number("total_weight", "Total weight of all non-coinbase transactions"),
                number("totalfee", "The fee total"),
                number("txs", "The number of transactions (including coinbase)"),
                number("utxo_increase", "The increase/decrease in the number of unspent outputs (not discounting "
                                        "op_return and similar)"),
                number("utxo_size_inc", "The increase/decrease in size for the utxo index (not discounting op_return "
                                        "and similar)"),
                number("utxo_increase_actual",
                       "The increase/decrease in the number of unspent outputs, not counting unspendables"),
                number("utxo_size_inc_actual",
                       "The increase/decrease in size for the utxo index, not counting unspendables"),
            }},
        RpcExampleCli("getblockstats", "'" + example_hash + "' '" + example_stats + "'") +
            RpcExampleCli("getblockstats", "1000 '" + example_stats + "'") +
            RpcExampleCurl("getblockstats", example_hash + ", " + example_stats) +
            RpcExampleCurl("getblockstats", "1000, " + example_stats),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // A null entry becomes an internal error here, before the reference is formed.
            const CBlockIndex& entry{*CHECK_NONFATAL(ParseHashOrHeight(request.params[0], chainman))};

            BlockStatsSelection selected;
            // An omitted argument and an empty array both leave the selection empty and so yield
            // all statistics. Names are not checked here; an unknown one is rejected by
            // SelectBlockStats, after the block has been read and computed.
            if (const JsonValue& stats{request.params[1]}; !stats.IsNull()) {
                for (const JsonValue& name : stats.AsArray().MemberValues()) selected.insert(name.get_str());
            }

            // Both are read whatever is selected, so that a selection answers only for a block whose data is there.
            const CBlock block{ReadBlockForRpc(chainman.m_blockman, entry)};
            const CBlockUndo undo{ReadBlockUndoForRpc(chainman.m_blockman, entry)};
            return SelectBlockStats(BlockStatsToJSON(entry, block, undo, chainman.GetConsensus(), selected), selected);
        },
    };
}
