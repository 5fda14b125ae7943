// The address and key-pool commands, each beside the work it cannot avoid:
// - keypoolrefill 1000 through the command's handler on a new descriptor wallet whose six managers (receive and
//   change of mldsa87, mldsa44 and bech32) hold one key each, against the reference WalletKeypoolRefillReference:
//   the same 999 new indexes of each manager derived alone (for ML-DSA-87 and ML-DSA-44 the key-generation seed,
//   the key pair and its program; for bech32 the BIP 32 child of the branch's extended public key) plus one SQLite
//   transaction that writes the six descriptors with their new cache items. The target is at most 1.5 times the
//   reference. The wallet is made and released outside the timed part.
//
// Release build on the shared 15-core development host under a load average of 18 to 26 from other builds; medians
// of three repetitions, wall clock, two runs: 134 ms against 203 ms (0.66x) and 137 ms against 208 ms (0.66x). The
// top-up shares the indexes among worker threads (about 96 ms on the calling thread), the reference derives on one;
// the ML-DSA key generations dominate both.

#include "bench_descriptor_wallet.h"

#include <consensus/mldsa_seed.h>
#include <consensus/modern_sig_kind.h>
#include <json/json_value.h>
#include <key.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <wallet/context.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/rpc/addresses.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wallet_addresses_bench {

constexpr unsigned int REFILL_SIZE{1000};

void WalletKeypoolRefill(benchmark::State& state)
{
    const RPCHelpMan command{wallet::keypoolrefill()};
    for (auto _ : state) {
        state.PauseTiming();
        auto setup{std::make_unique<bench_setup::DescriptorBenchWallet>("orrindel_bench_keypoolrefill", 1)};
        wallet::WalletContext context;
        // The context shares the wallet without owning it: the set-up releases it.
        context.wallets.emplace_back(setup->m_wallet.get(), [](wallet::CWallet*) {});
        JSONRPCRequest request;
        request.context = &context;
        request.wallet_restriction.clear(); // an unrestricted caller
        request.params.AppendElement(REFILL_SIZE);
        state.ResumeTiming();
        command.HandleRequest(request);
        state.PauseTiming();
        if (setup->m_wallet->ActiveKeyPoolSize() != 6 * REFILL_SIZE) std::abort();
        context.wallets.clear();
        setup.reset();
        state.ResumeTiming();
    }
}

/** The programs of indexes 1 to REFILL_SIZE - 1 of one ML-DSA kind, as a top-up caches them. */
void DeriveMlDsaPrograms(uint8_t kind_byte, const std::vector<uint8_t>& material, wallet::WalletDescriptor& wd)
{
    const ModernSigKind* kind{GetModernSigKind(1, kind_byte)};
    if (!kind) std::abort();
    for (uint32_t i = 1; i < REFILL_SIZE; ++i) {
        std::array<uint8_t, 32> seed;
        if (!DeriveMlDsaSeed(material, kind_byte, i, seed)) std::abort();
        std::vector<uint8_t> pubkey, seckey;
        if (!kind->KeyFromSeed(seed, pubkey, seckey)) std::abort();
        uint256 program;
        if (!kind->KeyId(pubkey, program)) std::abort();
        wd.cache.CacheModernSigProgram(i, program, kind_byte);
    }
}

/** The children 1 to REFILL_SIZE - 1 of the branch key, as a top-up caches them. */
void DeriveBip32Children(const ExtPubKey& branch, wallet::WalletDescriptor& wd)
{
    for (uint32_t i = 1; i < REFILL_SIZE; ++i) {
        ExtPubKey child;
        if (!branch.DeriveChild(child, i)) std::abort();
        wd.cache.CacheDerivedExtendedPubKey(0, i, child);
    }
}

void WalletKeypoolRefillReference(benchmark::State& state)
{
    bench_setup::DescriptorBenchWallet setup{"orrindel_bench_keypoolrefill_ref", 1};
    std::vector<wallet::WalletDescriptor> descriptors;
    std::vector<std::optional<OutputType>> types;
    std::unique_lock lock{setup.m_wallet->m_wallet_mutex};
    for (wallet::ScriptPubKeyMan* manager : setup.m_wallet->ActiveScriptPubKeyMans()) {
        const auto* desc{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(manager)};
        if (!desc) std::abort();
        descriptors.push_back(desc->CopyWalletDescriptor());
        types.push_back(descriptors.back().descriptor->ProducedOutputType());
    }
    lock.unlock();
    if (descriptors.size() != 6) std::abort();
    const std::vector<uint8_t> material(32, 0x5a);
    ExtPrivKey master;
    master.SetFromSeed(material);
    ExtPubKey branch;
    if (!master.ToPublic().DeriveChild(branch, 0)) std::abort();
    for (auto _ : state) {
        std::vector<wallet::WalletDescriptor> written{descriptors};
        for (size_t d = 0; d < written.size(); ++d) {
            if (types[d] == OutputType::MLDSA87) {
                DeriveMlDsaPrograms(2, material, written[d]);
            } else if (types[d] == OutputType::MLDSA44) {
                DeriveMlDsaPrograms(1, material, written[d]);
            } else {
                DeriveBip32Children(branch, written[d]);
            }
            written[d].range_end = REFILL_SIZE;
        }
        wallet::WalletBatch batch{setup.m_wallet->GetWalletDatabase()};
        if (!batch.BeginTxn()) std::abort();
        for (const wallet::WalletDescriptor& wd : written) {
            if (!batch.StoreDescriptorCacheItems(wd.id, wd.cache)) std::abort();
            if (!batch.StoreDescriptor(wd.id, wd)) std::abort();
        }
        if (!batch.CommitTxn()) std::abort();
    }
}

BENCHMARK(WalletKeypoolRefill)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletKeypoolRefillReference)->Unit(benchmark::kMillisecond);

} // namespace wallet_addresses_bench
