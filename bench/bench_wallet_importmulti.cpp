// The per-request work of "importmulti" (no rescan: that is the wallet core's) on a fresh legacy wallet over an
// SQLite file, each against the four legacy import services called directly with the data the request resolves to:
// - WalletImportMultiAddresses1000: 1,000 requests of a P2WPKH address with its public key ("watchonly": true);
//   WalletImportMultiAddressesReference1000 makes the same four service calls per key. Target: within 2x.
// - WalletImportMultiP2WSH100: 100 requests of a P2WSH address with its 3-of-3 witness script and the three public
//   keys in "pubkeys" (which the request drops with a warning each: keys inside a script solve without them).
//   Target: within 2x of the reference's time per request.
// The files skip SQLite's waits for disk flushes, which are the same on both sides and would hide the difference.
//
// Release build on the shared host (load about 20), two runs of three repetitions, medians of wall time: the 1,000
// requests 232 ms and 211 ms against 249 ms and 222 ms for the reference (0.93x, 0.95x); the 100 P2WSH requests 245 us
// and 212 us per request against 249 us and 222 us per request of the reference (0.98x, 0.95x). Both sides are
// mostly the services' record writes.

#include "bench_scratch_dir.h"
#include "bench_signing_setup.h"

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <script/script.h>
#include <script/solver.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/rpc/import_request.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_importmulti_bench {

constexpr uint32_t ADDRESS_REQUESTS{1'000};
constexpr uint32_t P2WSH_REQUESTS{100};

/** The scratch directory of the wallet files, removed at exit. */
const fs::path& ScratchDir()
{
    static const fs::path dir{[] {
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_wallet_importmulti_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        fs::path made{fs::PathFromString(templ)};
        bench_setup::RemoveDirectoryAtExit(made);
        return made;
    }()};
    return dir;
}

/** A new legacy wallet with its key manager, over a new file. The wallets are never destroyed: their keys live in
 *  the locked memory pool, which may be gone at exit. */
wallet::CWallet& NewLegacyWallet()
{
    static std::vector<std::shared_ptr<wallet::CWallet>> wallets;
    static int count{0};
    wallet::DatabaseOptions options;
    options.unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(ScratchDir() / ("w" + std::to_string(count++)), options, status, error)};
    if (!db) std::abort();
    auto wallet{std::make_shared<wallet::CWallet>(nullptr, "importmulti", std::move(db))};
    wallet->InitWalletFlags(0);
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        if (!wallet->EnsureLegacyScriptPubKeyMan()) std::abort();
    }
    wallets.push_back(wallet);
    return *wallets.back();
}

std::string AddressOf(const CScript& script)
{
    CTxDestination dest;
    if (!DestinationFromScript(script, dest)) std::abort();
    return EncodeAddress(dest);
}

CScript P2WPKHOf(const CPubKey& pubkey) { return ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}}); }

/** What one request resolves to: the arguments of the four services. */
struct ServiceCalls {
    std::set<CScript> scripts;
    std::vector<std::pair<CKeyID, bool>> ordered_pubkeys;
    std::map<CKeyID, CPubKey> pubkeys;
    std::set<CScript> script_pub_keys;
};

struct Workload {
    std::vector<JsonValue> requests;
    std::vector<ServiceCalls> calls;
};

const Workload& AddressWorkload()
{
    static const Workload workload{[] {
        bench_setup::RegtestSigningSetUp();
        Workload made;
        for (uint32_t n = 0; n < ADDRESS_REQUESTS; ++n) {
            const CPubKey pubkey{bench_setup::NumberedBenchKey(n).ComputePubKey()};
            const CScript script{P2WPKHOf(pubkey)};
            JsonValue request;
            if (!request.ParseJson(R"({"scriptPubKey": {"address": ")" + AddressOf(script) + R"("}, "pubkeys": [")" +
                                   EncodeHex(pubkey) + R"("], "watchonly": true, "timestamp": 1})")) {
                std::abort();
            }
            made.requests.push_back(std::move(request));
            made.calls.push_back({{script}, {{pubkey.GetID(), false}}, {{pubkey.GetID(), pubkey}}, {script}});
        }
        return made;
    }()};
    return workload;
}

const Workload& P2WSHWorkload()
{
    static const Workload workload{[] {
        bench_setup::RegtestSigningSetUp();
        Workload made;
        for (uint32_t n = 0; n < P2WSH_REQUESTS; ++n) {
            std::vector<CPubKey> pubkeys;
            std::string pubkey_list;
            for (uint32_t k = 0; k < 3; ++k) {
                pubkeys.push_back(bench_setup::NumberedBenchKey(3 * n + k).ComputePubKey());
                pubkey_list += (k ? ", \"" : "\"") + EncodeHex(pubkeys.back()) + "\"";
            }
            const CScript witness{ScriptForMultisig(3, pubkeys, /*sort=*/false)};
            const CScript script{ScriptForDestination(WitnessV0ScriptHashOfScript(witness))};
            JsonValue request;
            if (!request.ParseJson(R"({"scriptPubKey": {"address": ")" + AddressOf(script) +
                                   R"("}, "witnessscript": ")" + EncodeHex(witness) + R"(", "pubkeys": [)" +
                                   pubkey_list + R"(], "watchonly": true, "timestamp": 1})")) {
                std::abort();
            }
            made.requests.push_back(std::move(request));
            // Keys inside the script are dropped: only the scripts reach the wallet.
            made.calls.push_back({{script, witness}, {}, {}, {script}});
        }
        return made;
    }()};
    return workload;
}

/** Times work(wallet) on a fresh wallet per iteration, with the wallet mutex held as the command holds it; requests
 *  is how many requests one call of work stands for. */
template <typename Work>
void RunOnFreshWallets(benchmark::State& state, size_t requests, const char* refusal, Work work)
{
    for (auto _ : state) {
        state.PauseTiming();
        wallet::CWallet& wallet{NewLegacyWallet()};
        state.ResumeTiming();
        std::lock_guard lock{wallet.m_wallet_mutex};
        if (!work(wallet)) {
            state.SkipWithError(refusal);
            return;
        }
    }
    state.counters["per_request"] = benchmark::Counter(
        static_cast<double>(requests), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void RunRequests(benchmark::State& state, const Workload& workload)
{
    RunOnFreshWallets(state, workload.requests.size(), "request refused", [&](wallet::CWallet& wallet) {
        for (const JsonValue& request : workload.requests) {
            if (!wallet::ProcessImportRequest(wallet, request, 1)["success"].IsTrue()) return false;
        }
        return true;
    });
}

void RunServices(benchmark::State& state, const Workload& workload)
{
    RunOnFreshWallets(state, workload.calls.size(), "service refused", [&](wallet::CWallet& wallet) {
        for (const ServiceCalls& calls : workload.calls) {
            if (!wallet.ImportLegacyScripts(calls.scripts, 1) || !wallet.ImportLegacyPrivKeys({}, 1) ||
                !wallet.ImportLegacyPubKeys(calls.ordered_pubkeys, calls.pubkeys, {}, /*add_keypool=*/false, 1) ||
                !wallet.ImportLegacyScriptPubKeys("", calls.script_pub_keys, /*have_solving_data=*/true,
                                                  /*apply_label=*/true, 1)) {
                return false;
            }
        }
        return true;
    });
}

void WalletImportMultiAddresses1000(benchmark::State& state) { RunRequests(state, AddressWorkload()); }
void WalletImportMultiAddressesReference1000(benchmark::State& state) { RunServices(state, AddressWorkload()); }
void WalletImportMultiP2WSH100(benchmark::State& state) { RunRequests(state, P2WSHWorkload()); }

BENCHMARK(WalletImportMultiAddresses1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletImportMultiAddressesReference1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletImportMultiP2WSH100)->Unit(benchmark::kMillisecond);

} // namespace wallet_importmulti_bench
