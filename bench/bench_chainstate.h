// A regtest chainstate in a scratch directory for benchmarks that connect blocks: the manager with in-memory
// databases, the genesis block activated, and a block builder for the chain. The directory goes with it.

#ifndef ORRINDEL_BENCH_BENCH_CHAINSTATE_H
#define ORRINDEL_BENCH_BENCH_CHAINSTATE_H

#include <util/regtest_chain.h>

#include <chain.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <random.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

/** Owns the chainstate manager and its directory; not copyable. Derived benchmarks build their blocks on it. */
class BenchChainstate
{
public:
    /** `prefix` names the scratch directory; `coins_cache_bytes` is the tip cache's budget. */
    BenchChainstate(const std::string& prefix, int script_threads, int64_t coins_cache_bytes)
        : m_dir{fs::temp_directory_path() / fs::PathFromString(prefix + std::to_string(FastRandomContext{}.Next64()))}
    {
        // The node's kernel context picks the fastest SHA-256 at start-up; transaction ids, signature digests
        // and merkle roots are computed with it.
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        fs::create_directories(m_dir / "blocks");
        ChainstateManager::Options opts;
        opts.chain_params = m_params.get();
        opts.datadir = m_dir;
        opts.notifications = &m_notifications;
        opts.script_check_threads = script_threads;
        opts.check_block_index = 0;
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt, opts,
            node::BlockManager::Options{
                .chainparams = *m_params,
                .blocks_dir = m_dir / "blocks",
                .notifications = m_notifications,
                .index_db_params = DBParams{.path = m_dir / "blocks" / "index", .in_memory = true},
            });
        Chainstate* cs;
        {
            std::lock_guard lock{cs_main};
            cs = &m_chainman->CreateInitialChainstate(nullptr);
        }
        cs->LoadGenesisBlock();
        {
            std::lock_guard lock{cs_main};
            m_chainman->m_total_coinstip_cache = coins_cache_bytes;
            m_chainman->m_total_coinsdb_cache = 1 << 20;
            cs->OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            cs->CreateCoinsCache(coins_cache_bytes);
        }
        BlockValidationState state;
        cs->ActivateBestChain(state);
    }

    ~BenchChainstate()
    {
        m_chainman.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    BenchChainstate(const BenchChainstate&) = delete;
    BenchChainstate& operator=(const BenchChainstate&) = delete;

    /** The node's own scratch directory. */
    const fs::path& NodeDir() const { return m_dir; }

protected:
    fs::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    regtest_chain::ChainBuilder m_builder{*m_params};
};

#endif // ORRINDEL_BENCH_BENCH_CHAINSTATE_H
