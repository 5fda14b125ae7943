// Relay standardness of a typical payment: two witness inputs, a payment and a change output.
//
// Figures (release build, 8-core x86-64 shared with other builds, CPU time per transaction, median of 3):
//   IsStandardTransaction   about 205 ns
//   CheckInputsStandard     about 255 ns
//   CheckWitnessStandard    about 215 ns
// Most of the time goes to solving each script (a small vector per solution) and the coin lookups.

#include <coins.h>
#include <kernel/mempool_options.h>
#include <policy/policy.h>
#include <primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct TypicalPayment {
    CCoinsView base;
    CCoinsViewCache view{&base};
    CTransactionRef tx;

    TypicalPayment()
    {
        std::mt19937 rng{7};
        auto random_bytes = [&](size_t n) {
            std::vector<unsigned char> v(n);
            for (auto& b : v) b = static_cast<unsigned char>(rng());
            return v;
        };
        CMutableTransaction mtx;
        for (uint32_t i = 0; i < 2; ++i) {
            uint256 prev;
            for (auto& b : prev) b = static_cast<unsigned char>(rng());
            const COutPoint outpoint{Txid::FromUint256(prev), i};
            view.InsertCoin(outpoint, Coin{CTxOut{500000, BuildScriptFrom(OP_0, random_bytes(20))}, 100, false}, false);
            mtx.vin.emplace_back(outpoint, CScript{}, 0xfffffffd);
            // A 71-byte DER signature with low S and the unified hash type, then a compressed key.
            std::vector<unsigned char> sig{0x30, 0x44, 0x02, 0x20};
            auto r = random_bytes(32);
            r[0] &= 0x7f;
            sig.insert(sig.end(), r.begin(), r.end());
            sig.insert(sig.end(), {0x02, 0x20});
            auto s = random_bytes(32);
            s[0] &= 0x3f;
            sig.insert(sig.end(), s.begin(), s.end());
            sig.push_back(0x21);
            auto key = random_bytes(33);
            key[0] = 0x02;
            mtx.vin.back().scriptWitness.stack = {sig, key};
        }
        mtx.vout.emplace_back(300000, BuildScriptFrom(OP_0, random_bytes(20)));
        mtx.vout.emplace_back(190000, BuildScriptFrom(OP_0, random_bytes(20)));
        tx = MakeTransactionRef(std::move(mtx));
    }
};

void IsStandardTransactionTypical(benchmark::State& state)
{
    const TypicalPayment payment;
    const kernel::MemPoolOptions opts;
    const IgnoreRejects ignore;
    std::string reason;
    for (auto _ : state) {
        const bool ok = IsStandardTransaction(*payment.tx, opts, 2400000, reason, ignore);
        if (!ok) state.SkipWithError(reason.c_str());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(IsStandardTransactionTypical);

void CheckInputsStandardTypical(benchmark::State& state)
{
    const TypicalPayment payment;
    const kernel::MemPoolOptions opts;
    const IgnoreRejects ignore;
    std::string reason;
    for (auto _ : state) {
        const bool ok = CheckInputsStandard(*payment.tx, payment.view, opts, "bad-txns-input-", reason, ignore);
        if (!ok) state.SkipWithError(reason.c_str());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(CheckInputsStandardTypical);

void CheckWitnessStandardTypical(benchmark::State& state)
{
    const TypicalPayment payment;
    const IgnoreRejects ignore;
    std::string reason;
    for (auto _ : state) {
        const bool ok = CheckWitnessStandard(*payment.tx, payment.view, "bad-witness-", reason, ignore);
        if (!ok) state.SkipWithError(reason.c_str());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(CheckWitnessStandardTypical);

} // namespace
