// The transaction JSON of the block views at high verbosity, and signing through the raw-transaction wrapper.
//
// TxToUniv with "hex" for every transaction of a block filled to the 2,400,000 weight cap (typical key-hash witness
// spends), in transactions per second, against EncodeHexTransaction of the same transactions (the reference): without
// undo data (verbosity 1) and with each input's spent coin (verbosity 2, every input showing its "prevout"). The
// output-script objects do not show the inferred descriptor yet, so the share of descriptor inference is not part
// of these figures.
//
// SignTransactionWithKeys for 100 key-hash witness inputs against 100 bare CKey::SignEcdsa signatures (the
// reference), with SignTransactionInputs of the same transaction beside them to show what the wrapper itself adds
// (the sighash parameter and the result object with its hex).
//
// Release build on the shared development machine (load average 7-17, medians of 3-5, CPU time; 2,877 transactions):
//   BM_TxJsonBlockDetails             19-33 ms  (87k-150k transactions/s)  12-24 x the reference
//   BM_TxJsonBlockPrevoutDetails      29-49 ms  (59k-100k transactions/s)  18-35 x the reference
//   BM_TxJsonBlockEncodeHexReference  1.4-2.6 ms
// Most of a transaction's JSON is the tree itself (allocations), the bech32 checksums of the addresses and the hex
// of scripts and witness items. Signing 100 inputs: SignTransactionWithKeys 13-20 ms, SignTransactionInputs the same
// within 5%, 100 bare signatures 9-12 ms (1.5-1.7 x: the signer also computes the sighashes and verifies each
// finished witness).
//
// TxToUniv now writes each transaction's text straight (held as a pre-rendered object), so the figures include the
// writing that the tree's did not. Same host, load about 20, CPU time, medians of 3, one session:
//   BM_TxJsonBlockDetails          28.9 ms before, 13.7 ms after (2.1 x faster)
//   BM_TxJsonBlockPrevoutDetails   44.2 ms before, 22.9 ms after (1.9 x)
//   BM_TxJsonBlockEncodeHexReference 1.6-1.7 ms

#include "bench_full_block.h"
#include "bench_signing_setup.h"

#include <coins.h>
#include <common/system.h>
#include <core_io.h>
#include <key.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/rawtransaction_util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <undo.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <vector>

namespace bench_tx_json {
namespace {

const CBlock& FullBlock()
{
    static const CBlock block = bench_blocks::FullWeightBlock();
    return block;
}

/** One undo record per transaction of the block: each input spent a key-hash witness output. */
const std::vector<CTxUndo>& FullBlockUndo()
{
    static const std::vector<CTxUndo> undo = [] {
        std::vector<CTxUndo> records;
        for (const CTransactionRef& tx : FullBlock().vtx) {
            CTxUndo record;
            for (size_t i = 0; i < tx->vin.size(); ++i) {
                std::vector<uint8_t> script{0x00, 0x14};
                script.resize(22, static_cast<uint8_t>(i + 3));
                record.vprevout.emplace_back(CTxOut{20 * COIN, CScript(script)}, 100, false); // more than the outputs pay
            }
            records.push_back(std::move(record));
        }
        return records;
    }();
    return undo;
}

void ReportTransactions(benchmark::State& state)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(FullBlock().vtx.size()));
    state.counters["transactions"] = double(FullBlock().vtx.size());
}

void BM_TxJsonBlockDetails(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    const CBlock& block = FullBlock();
    const uint256 hash = block.GetHash();
    for (auto _ : state) {
        for (const CTransactionRef& tx : block.vtx) {
            JsonValue entry{JsonValue::Object};
            TxToUniv(*tx, hash, entry, /*include_hex=*/true, nullptr, TxVerbosity::SHOW_DETAILS);
            benchmark::DoNotOptimize(entry);
        }
    }
    ReportTransactions(state);
}

void BM_TxJsonBlockPrevoutDetails(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    const CBlock& block = FullBlock();
    const std::vector<CTxUndo>& undo = FullBlockUndo();
    const uint256 hash = block.GetHash();
    for (auto _ : state) {
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            JsonValue entry{JsonValue::Object};
            TxToUniv(*block.vtx[i], hash, entry, /*include_hex=*/true, &undo[i], TxVerbosity::SHOW_PREVOUT_DETAILS);
            benchmark::DoNotOptimize(entry);
        }
    }
    ReportTransactions(state);
}

void BM_TxJsonBlockEncodeHexReference(benchmark::State& state)
{
    const CBlock& block = FullBlock();
    for (auto _ : state) {
        for (const CTransactionRef& tx : block.vtx) benchmark::DoNotOptimize(EncodeHexTransaction(*tx));
    }
    ReportTransactions(state);
}

constexpr size_t SIGNED_INPUTS = 100;

CKey SigningKey(size_t i)
{
    std::vector<unsigned char> secret(32, 0x21);
    secret[0] = static_cast<unsigned char>(i + 1);
    CKey key;
    key.SetSecretBytes(secret, true);
    return key;
}

/** 100 key-hash witness inputs with their keys and coins. */
struct KeyHashSpend {
    FlatSigningProvider keystore;
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx;

    KeyHashSpend()
    {
        for (size_t i = 0; i < SIGNED_INPUTS; ++i) {
            const CKey key = SigningKey(i);
            const CPubKey pub = key.ComputePubKey();
            keystore.keys[pub.GetID()] = key;
            keystore.pubkeys[pub.GetID()] = pub;
            CScript script;
            script.AppendOpcode(OP_0).PushData(std::span{pub.GetID().begin(), 20});
            uint256 txid;
            txid.begin()[0] = static_cast<unsigned char>(i);
            const COutPoint prevout{Txid::FromUint256(txid), 1};
            tx.vin.emplace_back(prevout);
            coins.emplace(prevout, Coin{CTxOut{50000, script}, 1, false});
        }
        CScript pay;
        pay.AppendOpcode(OP_TRUE);
        tx.vout.emplace_back(SIGNED_INPUTS * 40000, pay);
    }
};

void BM_TxJsonSignTransactionWithKeys(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    const KeyHashSpend spend;
    const JsonValue hashtype;
    for (auto _ : state) {
        CMutableTransaction tx = spend.tx;
        JsonValue result{JsonValue::Object};
        SignTransactionWithKeys(tx, spend.keystore, spend.coins, hashtype, result);
        if (!result["complete"].AsBool()) state.SkipWithError("an input was not signed");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(SIGNED_INPUTS));
}

void BM_TxJsonSignTransactionInputs(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    const KeyHashSpend spend;
    const int32_t mode = GetChainSigningFlag() ? SIGNING_MODE_UNIFIED : 0;
    for (auto _ : state) {
        CMutableTransaction tx = spend.tx;
        std::map<int, bilingual_str> errors;
        std::optional<CAmount> total;
        if (!SignTransactionInputs(tx, spend.keystore, spend.coins, 0, errors, &total, mode)) {
            state.SkipWithError("an input was not signed");
        }
        benchmark::DoNotOptimize(tx);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(SIGNED_INPUTS));
}

void BM_TxJsonBareSignaturesReference(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    std::vector<CKey> keys;
    for (size_t i = 0; i < SIGNED_INPUTS; ++i) keys.push_back(SigningKey(i));
    std::vector<unsigned char> sig;
    for (auto _ : state) {
        for (size_t i = 0; i < SIGNED_INPUTS; ++i) {
            uint256 hash;
            hash.begin()[0] = static_cast<unsigned char>(i);
            if (!keys[i].SignEcdsa(hash, sig)) state.SkipWithError("no signature");
            benchmark::DoNotOptimize(sig);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(SIGNED_INPUTS));
}

} // namespace
} // namespace bench_tx_json

BENCHMARK(bench_tx_json::BM_TxJsonBlockDetails)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_tx_json::BM_TxJsonBlockPrevoutDetails)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_tx_json::BM_TxJsonBlockEncodeHexReference)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_tx_json::BM_TxJsonSignTransactionWithKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_tx_json::BM_TxJsonSignTransactionInputs)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_tx_json::BM_TxJsonBareSignaturesReference)->Unit(benchmark::kMillisecond);
