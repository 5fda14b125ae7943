// The legacy key dump commands on 10,000 keys, each beside the work it cannot avoid:
// - WalletImportDump: "importwallet" of a dump of 10,000 labelled keys into a fresh legacy wallet over an SQLite
//   file, on a regtest node at its genesis block with keys born then (the rescan has one block to read); against
//   WalletImportDumpReference, the same key, metadata, label and purpose records inserted in one transaction.
//   Target: within 3x of the reference.
// - WalletDumpKeys: "dumpwallet" of a legacy wallet holding those 10,000 keys to a new file; against
//   WalletDumpKeysReference, the same key lines formatted to memory and written to a new file once (synced, as the
//   command syncs it). Target: within 2x of the reference.
//
// Release build on the shared development host:
// - import, at first (load average 3 to 6): 26.1 s to 35.3 s (11 s to 14.8 s of CPU) against 375 ms to 568 ms for
//   the reference, 60x to 88x: every key went through its own import call and so its own SQLite commit, with its
//   sync to disk, and then its label through another.
// - import now, every record in one transaction (load average 8 to 13, three runs): 1,081 ms, 1,153 ms and 1,249 ms
//   against 397 ms, 417 ms and 441 ms, 2.7x to 2.8x, within the target. Nearly half of it is the check that each
//   key's public key matches it (a signature made and verified per key), which the reference does not do; the
//   other steps are about the reference's own work.
// - dump: 238 ms and 228 ms against 197 ms and 191 ms, 1.2x, within the target. Most of both is the WIF and address
//   encoding and the public key of each key.

#include "bench_rpc_node.h"
#include "bench_scratch_dir.h"
#include "bench_signing_setup.h"

#include <addresstype.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <rpc/request.h>
#include <util/fs.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/dump.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace wallet_dump_bench {

constexpr uint32_t DUMP_KEYS{10'000};

/**
 * A regtest node at its genesis block, a scratch directory for wallet and dump files, the 10,000 keys with their
 * dump file, and a legacy wallet that holds them (imported once), registered for the commands.
 */
class DumpBench : public BenchRpcNode
{
public:
    DumpBench() : BenchRpcNode{"orrindel_bench_wallet_dump_"}
    {
        bench_setup::RegtestSigningSetUp();
        m_node.shutdown_signal = &m_interrupt; // the import's rescan asks whether to stop
        m_chain = interfaces::MakeChain(m_node);
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_wallet_dump_files_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_files = fs::PathFromString(templ);
        {
            std::lock_guard main_lock{cs_main};
            const CBlockIndex* tip{Chainman().ActiveTip()};
            m_tip_hash = tip->GetBlockHash();
            m_tip_height = tip->nHeight;
            m_birth = tip->BlockTime();
        }
        std::string dump{"# A dump of keys born with the genesis block\n\n"};
        for (uint32_t n = 0; n < DUMP_KEYS; ++n) {
            m_keys.push_back(bench_setup::NumberedBenchKey(n));
            m_labels.push_back("k" + std::to_string(n));
            dump += EncodeWifSecret(m_keys.back()) + " " + FormatUtcDateTime(m_birth) + " label=" + m_labels.back() +
                    " # addr=" + EncodeAddress(PKHash{m_keys.back().ComputePubKey().GetID()}) + "\n";
        }
        dump += "\n# End of dump\n";
        m_dump = m_files / "keys.txt";
        std::ofstream{m_dump, std::ios::binary} << dump;

        m_holder = NewWallet("holder");
        Call(wallet::importwallet(), *m_holder, {fs::PathToString(m_dump)});
    }

    ~DumpBench()
    {
        m_context.wallets.clear();
        m_holder.reset();
        std::error_code ec;
        fs::remove_all(m_files, ec);
    }
    DumpBench(const DumpBench&) = delete;
    DumpBench& operator=(const DumpBench&) = delete;

    /** A new legacy wallet over its own SQLite file at the tip, registered in the context. */
    std::shared_ptr<wallet::CWallet> NewWallet(const std::string& name)
    {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(m_files / name, wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        auto wallet{std::make_shared<wallet::CWallet>(m_chain.get(), name, std::move(db))};
        wallet->SetLastBlockProcessed(m_tip_height, m_tip_hash);
        m_context.wallets.push_back(wallet);
        return wallet;
    }

    /** Unregisters and closes a wallet of NewWallet. */
    void DropWallet(std::shared_ptr<wallet::CWallet>& wallet)
    {
        std::erase(m_context.wallets, wallet);
        wallet.reset();
    }

    /** The command's reply for the wallet; aborts on an error. */
    JsonValue Call(const RPCHelpMan& command, const wallet::CWallet& wallet, const std::vector<JsonValue>& args)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/" + wallet.GetName();
        request.wallet_restriction.clear(); // no caller restriction
        request.context = &m_context;
        return CallOrAbort(command, std::move(request), args);
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    wallet::WalletContext m_context;
    fs::path m_files;
    uint256 m_tip_hash;
    int32_t m_tip_height{0};
    int64_t m_birth{0};
    std::vector<CKey> m_keys;
    std::vector<std::string> m_labels;
    fs::path m_dump;
    std::shared_ptr<wallet::CWallet> m_holder;
};

DumpBench& SharedDumpBench()
{
    // Never destroyed: the keys live in the process's locked memory pool (see RemoveDirectoryAtExit).
    static DumpBench* const bench{[] {
        auto* made{new DumpBench};
        bench_setup::RemoveDirectoryAtExit(made->m_files);
        bench_setup::RemoveDirectoryAtExit(made->NodeDir());
        return made;
    }()};
    return *bench;
}

void WalletImportDump(benchmark::State& state)
{
    DumpBench& bench{SharedDumpBench()};
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{bench.NewWallet("import" + std::to_string(round++))};
        state.ResumeTiming();
        const JsonValue result{bench.Call(wallet::importwallet(), *wallet, {fs::PathToString(bench.m_dump)})};
        state.PauseTiming();
        if (!result.IsNull()) std::abort();
        bench.DropWallet(wallet);
        state.ResumeTiming();
    }
    state.counters["keys"] = double(DUMP_KEYS);
}
BENCHMARK(WalletImportDump)->Unit(benchmark::kMillisecond)->Iterations(3);

void WalletImportDumpReference(benchmark::State& state)
{
    DumpBench& bench{SharedDumpBench()};
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(bench.m_files / ("reference" + std::to_string(round++)),
                                           wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        state.ResumeTiming();
        {
            wallet::WalletBatch batch{*db};
            if (!batch.BeginTxn()) std::abort();
            for (uint32_t n = 0; n < DUMP_KEYS; ++n) {
                const CKey& key{bench.m_keys[n]};
                const CPubKey pubkey{key.ComputePubKey()};
                const wallet::KeyOriginMetadata meta{bench.m_birth};
                if (!batch.StoreKey(pubkey, key.ExportDer(), meta)) std::abort();
                const std::string address{EncodeAddress(PKHash{pubkey.GetID()})};
                if (!batch.StoreName(address, bench.m_labels[n])) std::abort();
                if (!batch.StorePurpose(address, "receive")) std::abort();
            }
            if (!batch.CommitTxn()) std::abort();
        }
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.counters["keys"] = double(DUMP_KEYS);
}
BENCHMARK(WalletImportDumpReference)->Unit(benchmark::kMillisecond)->Iterations(3);

void WalletDumpKeys(benchmark::State& state)
{
    DumpBench& bench{SharedDumpBench()};
    int round{0};
    for (auto _ : state) {
        const fs::path path{bench.m_files / ("dump" + std::to_string(round++) + ".txt")};
        const JsonValue result{bench.Call(wallet::dumpwallet(), *bench.m_holder, {fs::PathToString(path)})};
        state.PauseTiming();
        benchmark::DoNotOptimize(result);
        // Every key is in the file: a dump of fewer keys would time less work.
        std::error_code ec;
        if (fs::file_size(path, ec) < 100 * DUMP_KEYS) std::abort();
        fs::remove(path, ec);
        state.ResumeTiming();
    }
    state.counters["keys"] = double(DUMP_KEYS);
}
BENCHMARK(WalletDumpKeys)->Unit(benchmark::kMillisecond)->Iterations(5);

void WalletDumpKeysReference(benchmark::State& state)
{
    DumpBench& bench{SharedDumpBench()};
    int round{0};
    for (auto _ : state) {
        const fs::path path{bench.m_files / ("reference" + std::to_string(round++) + ".txt")};
        std::string text;
        text.reserve(200 * DUMP_KEYS);
        for (uint32_t n = 0; n < DUMP_KEYS; ++n) {
            const CKey& key{bench.m_keys[n]};
            text += EncodeWifSecret(key);
            text += ' ';
            text += FormatUtcDateTime(bench.m_birth);
            text += " label=";
            text += bench.m_labels[n];
            text += " # addr=";
            text += EncodeAddress(PKHash{key.ComputePubKey().GetID()});
            text += '\n';
        }
        const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (fd < 0) std::abort();
        if (::write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::fsync(fd) != 0) std::abort();
        if (::close(fd) != 0) std::abort();
        state.PauseTiming();
        std::error_code ec;
        fs::remove(path, ec);
        state.ResumeTiming();
    }
    state.counters["keys"] = double(DUMP_KEYS);
}
BENCHMARK(WalletDumpKeysReference)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace wallet_dump_bench
