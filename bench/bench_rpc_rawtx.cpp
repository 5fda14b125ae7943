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
// RawTxDecodePsbtHundred / RawTxToUnivOfPsbtTx: decodepsbt of a PSBT of 100 key-hash inputs and 100 outputs, each
// input with its witness UTXO and one key path, each output with one key path, against TxToUniv of its unsigned
// transaction. The command adds the base64 and PSBT decoding and the records' JSON: per input the output script
// object with its inferred descriptor and address, per record a key path.
//
// RawTxUpdateAndSignHundred / RawTxLookUpAndSignHundred: UpdateAndSignPsbt of a PSBT spending 100 confirmed
// P2WPKH coins with their key (signed and finalized), against one LookUpCoins batch of the 100 coins and 100
// SignPsbtInput calls over the already decoded PSBT with the witness UTXOs in place. The step adds the PSBT
// decoding, the signature-hash precomputation, the output updates and the drop of full previous transactions.
//
// Release build on the shared host, other builds running (load 8-12), CPU time, medians of three to five
// repetitions, figures as measured: decoding at the cap 30-37 ms against 27-31 ms for TxToUniv alone (ratio about
// 1.1-1.2); combining 1.1-1.2 ms against 0.59-0.63 ms for the twelve checks (ratio about 1.9). A profile of the
// combination puts about a quarter of its time in the hex decoding of the copies, the text reader's, and most of
// the rest in the twelve verifications.
//
// Same host (load 13-20), medians of three repetitions, figures as measured: decodepsbt of the hundred pairs 2.1-2.5
// ms against 0.29-0.41 ms for TxToUniv (ratio about 6; the descriptor inferred with its checksum and the address of
// every witness UTXO, and the key paths, make most of the difference); the update step 14-20 ms against 13-19 ms for
// the lookup and the signatures (ratio 0.85-1.4, goal at most 1.5). Before the outputs were updated without the
// secrets the step signed once more per output and took about twice its reference.

#include <rpc/rawtransaction.h>
#include <rpc/psbt_decode.h>
#include <rpc/rawtransaction_psbt.h>

#include <benchmark/benchmark.h>

#include "bench_rpc_node.h"
#include "bench_signing_setup.h"

#include <chainparams.h>
#include <consensus/mldsa87_spend.h>
#include <consensus/modern_sig_kind.h>
#include <core_io.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <node/coin.h>
#include <psbt.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>
#include <primitives/transaction.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/translation.h>

#include <util/regtest_chain.h>

#include <addresstype.h>
#include <algorithm>
#include <map>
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

constexpr size_t PSBT_PAIRS{100};
constexpr CAmount PSBT_COIN_FEE{1'000};

std::string PsbtBase64(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

/** One key, its P2WPKH script and a provider that can sign for it with its origin. */
struct PsbtKey {
    CKey key;
    CPubKey pubkey;
    CScript script;
    KeyOriginInfo origin{{1, 2, 3, 4}, {84 | 0x80000000U, 1 | 0x80000000U, 0 | 0x80000000U, 0, 5}};
    FlatSigningProvider provider;

    PsbtKey()
    {
        bench_setup::BenchSigningContext();
        key.SetSecretBytes(std::vector<unsigned char>(32, 0x17), /*compressed=*/true);
        pubkey = key.ComputePubKey();
        script = ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}});
        provider.keys.emplace(pubkey.GetID(), key);
        provider.pubkeys.emplace(pubkey.GetID(), pubkey);
        provider.origins.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
    }
};

/** 100 inputs with witness UTXOs and key paths, 100 outputs with key paths. */
PartiallySignedTransaction WidePsbt()
{
    SelectRegtest();
    const PsbtKey k;
    CMutableTransaction mtx;
    mtx.version = 2;
    for (size_t i = 0; i < PSBT_PAIRS; ++i) {
        const uint64_t n{i};
        const uint256 id{Hash(std::span{reinterpret_cast<const unsigned char*>(&n), sizeof(n)})};
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
        mtx.vout.emplace_back(CAmount(40'000), k.script);
    }
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(mtx)};
    for (PsbtInput& in : psbt.inputs) {
        in.witness_utxo = CTxOut{50'000, k.script};
        in.bip32_derivs.emplace(k.pubkey, k.origin);
    }
    for (PsbtOutput& out : psbt.outputs) out.bip32_derivs.emplace(k.pubkey, k.origin);
    return psbt;
}

void RawTxDecodePsbtHundred(benchmark::State& state)
{
    const std::string text{PsbtBase64(WidePsbt())};
    const RPCHelpMan command{decodepsbt()};
    const JSONRPCRequest request{Request("decodepsbt", text)};
    for (auto _ : state) {
        const JsonValue decoded{command.HandleRequest(request)};
        if (!decoded.HasKey("fee")) {
            state.SkipWithError("the decoded PSBT has no fee");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
}

void RawTxToUnivOfPsbtTx(benchmark::State& state)
{
    const CTransaction tx{*WidePsbt().tx};
    for (auto _ : state) {
        JsonValue decoded{JsonValue::Object};
        TxToUniv(tx, uint256{}, decoded, /*include_hex=*/false);
        benchmark::DoNotOptimize(decoded);
    }
}

/** A chain of 100 blocks whose coinbases pay the key, a mempool, and an unsigned PSBT spending the 100 coins. */
class PsbtSpendNode : public BenchRpcNode
{
public:
    PsbtSpendNode() : BenchRpcNode{"orrindel_bench_rpc_psbt_"}
    {
        SelectRegtest();
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        uint256 prev{m_builder.GenesisHash()};
        CMutableTransaction mtx;
        mtx.version = 2;
        for (size_t i = 0; i < PSBT_PAIRS; ++i) {
            const auto block{m_builder.Build(prev, BlockSpec{.coinbase_script = m_key.script})};
            Chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
            prev = GetBlockIdentity(*block);
            const CTransactionRef& coinbase{block->vtx[0]};
            mtx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
            mtx.vout.emplace_back(coinbase->vout[0].nValue - PSBT_COIN_FEE, m_key.script);
        }
        m_psbt = PartiallySignedTransaction::FromTransaction(mtx);
        m_text = PsbtBase64(m_psbt);
    }

    const node::NodeContext& Node() const { return m_node; }

    PsbtKey m_key;
    PartiallySignedTransaction m_psbt;
    std::string m_text;
};

void RawTxUpdateAndSignHundred(benchmark::State& state)
{
    PsbtSpendNode bench;
    const std::any context{bench.Context()};
    for (auto _ : state) {
        const PartiallySignedTransaction psbt{UpdateAndSignPsbt(bench.m_text, context, bench.m_key.provider,
                                                                SIGHASH_ALL, std::nullopt, /*finalize=*/true)};
        if (!psbt.inputs.back().IsFinalized()) {
            state.SkipWithError("an input was not signed");
            break;
        }
        benchmark::DoNotOptimize(psbt);
    }
}

void RawTxLookUpAndSignHundred(benchmark::State& state)
{
    PsbtSpendNode bench;
    // The signature-hash data is what the step computes from the same coins; it is made once here.
    PartiallySignedTransaction filled{bench.m_psbt};
    std::map<COutPoint, Coin> known;
    for (const CTxIn& in : filled.tx->vin) known[in.prevout];
    node::LookUpCoins(bench.Node(), known);
    for (size_t i = 0; i < filled.inputs.size(); ++i) filled.inputs[i].witness_utxo = known.at(filled.tx->vin[i].prevout).out;
    const PrecomputedTransactionData txdata{PrecomputePsbtData(filled)};
    for (auto _ : state) {
        std::map<COutPoint, Coin> coins;
        for (const CTxIn& in : filled.tx->vin) coins[in.prevout];
        node::LookUpCoins(bench.Node(), coins);
        PartiallySignedTransaction psbt{filled};
        for (size_t i = 0; i < psbt.inputs.size(); ++i) {
            psbt.inputs[i].witness_utxo = coins.at(psbt.tx->vin[i].prevout).out;
            SignPsbtInput(bench.m_key.provider, psbt, int(i), &txdata, SIGHASH_ALL, nullptr, /*finalize=*/true);
        }
        if (!psbt.inputs.back().IsFinalized()) {
            state.SkipWithError("an input was not signed");
            break;
        }
        benchmark::DoNotOptimize(psbt);
    }
}

} // namespace

BENCHMARK(RawTxDecodeAtWeightCap)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxToUnivAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxCombineMlDsa87Policy)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxVerifyMlDsa87Twelve)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxDecodePsbtHundred)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawTxToUnivOfPsbtTx)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawTxUpdateAndSignHundred)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTxLookUpAndSignHundred)->Unit(benchmark::kMillisecond);
