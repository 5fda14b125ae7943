// The wallet interface over 100,000 wallet transactions: getWalletTxs, every record of the wallet, first with every
// amount cache of the records invalid (the reference: the first listing after loading, or after the wallet reset its
// caches) and then again on the unchanged wallet, whose records' credit, debit and change come from the caches the
// first call filled. The target is a repeat call at least three times faster than the first.
//
// The records are those of the balance bench: 90% confirmed payments to the wallet (one owned output of the six
// default managers, one foreign), every tenth a spend of the owned output of the record before it.
//
// Release build on the shared development host (load average 5 to 9), medians of five and seven repetitions: first
// call 308 and 371 ms against a repeat call of 225 and 308 ms (1.4x and 1.2x), short of the target. The cached
// amounts are most of the difference, but they are the smaller part of a call: the rest is copying the records
// themselves (five per-output lists allocated per record, a shared reference to each transaction, the ownership of
// each input's parent output and of each output looked up, the set's nodes), which a repeat call pays in full.
// Before the records were sorted by txid and appended at the set's end, the set's own search (each comparison
// reaching two scattered transactions) made both calls about 560 ms.
//
// Since each wallet transaction keeps its interface view (the ownership, change and destination lists, rebuilt when
// scripts, labels or parents change), a repeat call only copies them. Same host under a load average of 10 to 18,
// where the unchanged code gave 567 against 444 ms (1.3x): medians of 419 to 503 ms against 267 to 328 ms (1.5x to
// 1.7x), still short of 3x. A repeat call is now mostly the allocator: per record the set's node and the five lists,
// and their release when the result goes (about 45% of its samples, with the shared transaction's reference count
// another 6%). A sort buffer kept between calls (sparing a large allocation that makes the allocator merge its free
// chunks) and fetching records ahead showed no difference beyond the host's noise. Reaching 3x needs records that
// share the immutable lists instead of copying them, which changes the interface's record types.
//
// Now the records' five lists are shared (interfaces::SharedList, referring into the wallet transaction's kept
// view): a repeat call copies references instead of allocating lists, sorts by big-endian words instead of calling
// memcmp, and fetches records, transactions and views a few steps ahead (a repeat call waited on those cache misses
// most). Same host, medians of five repetitions: before (load average 1 to 6), first call 373 ms against a repeat
// call of 239 ms (1.56x); after (load average 12 to 20), first calls of 285 to 448 ms against repeat calls of 89.7
// to 121 ms over seven runs, 3.0x to 4.6x, median 3.55x: the target is met.

#include "bench_descriptor_wallet.h"

#include <interfaces/wallet.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <set>

namespace wallet_interface_bench {

constexpr size_t TX_COUNT{100'000};
constexpr int32_t TIP_HEIGHT{200'000};

struct InterfaceBenchWallet : public bench_setup::DescriptorBenchWallet {
    InterfaceBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_interface", 100}
    {
        AddPaymentRecords(
            TX_COUNT, TIP_HEIGHT, [this](size_t i) -> const CScript& { return m_owned[i % m_owned.size()]; },
            [](size_t) { return false; });
        // The adapter shares the wallet; the bench wallet owns it alone, so the share does not delete it.
        m_shared = std::shared_ptr<wallet::CWallet>{m_wallet.get(), [](wallet::CWallet*) {}};
        m_adapter = wallet::MakeWalletImpl(m_context, m_shared);
    }

    wallet::WalletContext m_context;
    std::shared_ptr<wallet::CWallet> m_shared;
    std::unique_ptr<interfaces::Wallet> m_adapter;
};

InterfaceBenchWallet& SharedWallet()
{
    static InterfaceBenchWallet wallet;
    return wallet;
}

void Check(const std::set<interfaces::WalletTx>& txs)
{
    if (txs.size() != TX_COUNT || txs.begin()->credit <= 0) std::abort();
    benchmark::DoNotOptimize(txs);
}

void GetWalletTxsFirstCall(benchmark::State& state)
{
    InterfaceBenchWallet& w{SharedWallet()};
    for (auto _ : state) {
        state.PauseTiming();
        w.m_wallet->ResetAllCachedAmounts();
        state.ResumeTiming();
        Check(w.m_adapter->getWalletTxs());
    }
}

void GetWalletTxsRepeatCall(benchmark::State& state)
{
    InterfaceBenchWallet& w{SharedWallet()};
    w.m_wallet->ResetAllCachedAmounts();
    Check(w.m_adapter->getWalletTxs());
    for (auto _ : state) Check(w.m_adapter->getWalletTxs());
}

BENCHMARK(GetWalletTxsFirstCall)->Unit(benchmark::kMillisecond);
BENCHMARK(GetWalletTxsRepeatCall)->Unit(benchmark::kMillisecond);

} // namespace wallet_interface_bench
