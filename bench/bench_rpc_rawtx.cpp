// The raw-transaction commands' own cost over the work they cannot avoid.
//
// RawTxDecodeAtWeightCap / RawTxToUnivAlone: decoderawtransaction of a transaction at the 2,400,000 weight cap
// (6,000 key-hash inputs with their witnesses and 6,000 key-hash outputs), through the command table from the hex
// text, against TxToUniv of the already decoded transaction, the JSON object the command returns. The command adds
// the hex decoding, the deserialization (both forms are tried when "iswitness" is left out) and the ids.
//
// RawTxCombineMlDsa87Policy / RawTxVerifyMlDsa87Twelve: combinerawtransaction of three copies of a spend of a
// 12-of-12 ML-DSA-87 policy output (four slots signed in each copy) against the 12 ML-DSA-87 signature checks the
// combination has to make. The command adds decoding three copies of about 29 kB, the coin lookup, the digest, the
// refused ML-DSA-44 reading of the slots and the encoding of the result.
//
// Release build on the shared host, other builds running (load 8-12), CPU time, medians of three to five
// repetitions, figures as measured: decoding at the cap 30-37 ms against 27-31 ms for TxToUniv alone (ratio about
// 1.1-1.2); combining 1.1-1.2 ms against 0.59-0.63 ms for the twelve checks (ratio about 1.9). A profile of the
// combination puts about a quarter of its time in the hex decoding of the copies, the text reader's, and most of
// the rest in the twelve verifications.

#include <rpc/rawtransaction.h>

#include <benchmark/benchmark.h>

#include "bench_rpc_node.h"

#include <chainparams.h>
#include <consensus/mldsa87_spend.h>
#include <consensus/modern_sig_kind.h>
#include <core_io.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/translation.h>

#include <util/regtest_chain.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace regtest_chain;

constexpr int64_t RAWTX_WEIGHT_CAP{2'400'000};
constexpr size_t RAWTX_WIDE_PAIRS{6'000};
constexpr size_t RAWTX_POLICY_SLOTS{12};
constexpr size_t RAWTX_COPIES{3};

/** Addresses in the decoded outputs are the regtest network's; ids are hashed with the SHA-256 the node selects at
 *  start-up. */
void SelectRegtest()
{
    static const bool selected = [] {
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        SelectChainParams(NetworkType::Regtest);
        return true;
    }();
    (void)selected;
}

/** A transaction just under the weight cap; its scripts are never checked by decoding. */
CMutableTransaction WideTransaction()
{
    SelectRegtest();
    const SpendKey key{SpendKey::Ecdsa(3)};
    CMutableTransaction mtx;
    mtx.version = 2;
    for (size_t i = 0; i < RAWTX_WIDE_PAIRS; ++i) {
        const uint64_t n{i};
        const uint256 id{Hash(std::span{reinterpret_cast<const unsigned char*>(&n), sizeof(n)})};
        CTxIn& in{mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), uint32_t(i % 3)})};
        in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        mtx.vout.emplace_back(CAmount(1000 + i), key.Script());
    }
    return mtx;
}

JSONRPCRequest Request(const std::string& method, JsonValue param, std::any context = {})
{
    JSONRPCRequest request;
    request.method = method;
    request.params = JsonValue{JsonValue::Array};
    request.params.AppendElement(std::move(param));
    request.context = std::move(context);
    return request;
}

void RawTxDecodeAtWeightCap(benchmark::State& state)
{
    const CTransaction tx{WideTransaction()};
    if (GetTransactionWeight(tx) > RAWTX_WEIGHT_CAP) {
        state.SkipWithError("the transaction is above the weight cap");
        return;
    }
    RPCCommandTable table;
    AddRawTransactionRPCCommands(table);
    if (QueryRPCWarmup()) EndRPCWarmup();
    const JSONRPCRequest request{Request("decoderawtransaction", EncodeHexTransaction(tx))};
    for (auto _ : state) {
        const JsonValue decoded{table.Execute("decoderawtransaction", request)};
        if (decoded["vin"].Size() != RAWTX_WIDE_PAIRS) {
            state.SkipWithError("the decoded transaction lost inputs");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
}

void RawTxToUnivAlone(benchmark::State& state)
{
    const CTransaction tx{WideTransaction()};
    for (auto _ : state) {
        JsonValue decoded{JsonValue::Object};
        TxToUniv(tx, uint256{}, decoded, /*include_hex=*/false);
        benchmark::DoNotOptimize(decoded);
    }
}

/** A chain whose first block's coinbase pays a 12-of-12 ML-DSA-87 policy, and three copies of a spend of it that
 *  together sign every slot; a mempool for the command's lookup. */
class PolicySpendNode : public BenchRpcNode
{
public:
    PolicySpendNode() : BenchRpcNode{"orrindel_bench_rpc_rawtx_"}
    {
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        for (uint8_t seed = 1; seed <= RAWTX_POLICY_SLOTS; ++seed) m_signers.emplace_back(GetModernSigKind(1, 2), seed);
        std::sort(m_signers.begin(), m_signers.end(), [](const Signer& a, const Signer& b) {
            return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end());
        });
        std::vector<uint256> ids;
        for (const Signer& s : m_signers) ids.push_back(s.id);
        const CScript policy{*MakeModernSigPolicy(uint8_t(RAWTX_POLICY_SLOTS), ids, 1, 2)};
        const auto block{m_builder.Build(m_builder.GenesisHash(), BlockSpec{.coinbase_script = policy})};
        Chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);

        CMutableTransaction spend;
        spend.version = 2;
        spend.vin.emplace_back(COutPoint{block->vtx[0]->GetHash(), 0});
        spend.vout.emplace_back(block->vtx[0]->vout[0].nValue - 100'000, SpendKey::Ecdsa(4).Script());
        PrecomputedTransactionData txdata;
        txdata.Prepare(spend, std::vector<CTxOut>{block->vtx[0]->vout[0]}, /*force=*/true);
        uint256 digest;
        UnifiedSignatureHash(digest, CScript{}, spend, 0, UNIFIED_SIGHASH_ALL, SigVersion::WITNESS_V0, txdata, nullptr,
                             MissingDataBehavior::Fail);
        m_msg.assign(digest.begin(), digest.end());
        for (size_t copy = 0; copy < RAWTX_COPIES; ++copy) {
            CMutableTransaction partial{spend};
            for (size_t slot = 0; slot < RAWTX_POLICY_SLOTS; ++slot) {
                const bool mine{slot * RAWTX_COPIES / RAWTX_POLICY_SLOTS == copy};
                partial.vin[0].scriptWitness.stack.push_back(mine ? m_signers[slot].Element(m_msg)
                                                                   : std::vector<unsigned char>{});
            }
            m_copies.AppendElement(EncodeHexTransaction(CTransaction{partial}));
        }
    }

    std::vector<Signer> m_signers;
    std::vector<uint8_t> m_msg;
    JsonValue m_copies{JsonValue::Array};
};

void RawTxCombineMlDsa87Policy(benchmark::State& state)
{
    PolicySpendNode bench;
    RPCCommandTable table;
    AddRawTransactionRPCCommands(table);
    if (QueryRPCWarmup()) EndRPCWarmup();
    const JSONRPCRequest request{Request("combinerawtransaction", bench.m_copies, bench.Context())};
    CMutableTransaction check;
    if (!DecodeHexTransaction(check, table.Execute("combinerawtransaction", request).get_str()) ||
        std::ranges::count_if(check.vin[0].scriptWitness.stack, [](const auto& e) { return !e.empty(); }) !=
            int(RAWTX_POLICY_SLOTS)) {
        state.SkipWithError("the copies did not combine into every slot");
        return;
    }
    for (auto _ : state) {
        const JsonValue combined{table.Execute("combinerawtransaction", request)};
        benchmark::DoNotOptimize(combined);
    }
}

void RawTxVerifyMlDsa87Twelve(benchmark::State& state)
{
    PolicySpendNode bench;
    std::vector<std::vector<uint8_t>> signatures;
    for (const Signer& signer : bench.m_signers) signatures.push_back(signer.Sign(bench.m_msg));
    for (auto _ : state) {
        bool all{true};
        for (size_t i = 0; i < RAWTX_POLICY_SLOTS; ++i) {
            all = MlDsa87VerifySig(bench.m_signers[i].pk, signatures[i], bench.m_msg) && all;
        }
        if (!all) {
            state.SkipWithError("a signature did not verify");
            break;
        }
    }
}

} // namespace

BENCHMARK(RawTxDecodeAtWeightCap)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxToUnivAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxCombineMlDsa87Policy)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxVerifyMlDsa87Twelve)->Unit(benchmark::kMillisecond);
