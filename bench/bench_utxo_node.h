// A node context over a chainstate whose coins database on disk holds a made-up unspent-output set, for benchmarks
// that run the unspent-output set commands: the genesis block and one base block header on it (the active tip),
// the coins (two outputs per transaction, 25-byte pay-to-key-hash scripts) written at the base block, and the
// argument manager pointing at a scratch data directory, and SHA-256 accelerated as the node's start-up selects it. The
// directory goes with the object.

#ifndef ORRINDEL_BENCH_BENCH_UTXO_NODE_H
#define ORRINDEL_BENCH_BENCH_UTXO_NODE_H

#include <chain.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <common/args.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <random.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace bench_utxo {

/** The txid of the coins' transaction number tx: distinct, spread over the key space as real ids are. */
inline uint256 CoinTxid(uint64_t tx)
{
    uint256 txid;
    std::memcpy(txid.data(), &tx, sizeof(tx));
    std::memcpy(txid.data() + 24, &tx, sizeof(tx));
    return txid;
}

/** Coin number i: output i % 2 of transaction i / 2. */
inline Coin MakeCoin(uint64_t i)
{
    std::vector<uint8_t> script{0x76, 0xa9, 0x14};
    script.resize(23, uint8_t(i));
    script.push_back(0x88);
    script.push_back(0xac);
    return Coin{CTxOut{CAmount(1000 + i), CScript(script)}, int(1 + i % 1000), false};
}

/** The base block: a header on genesis (nothing here checks its proof of work). */
inline CBlockHeader BaseHeader(const CChainParams& params)
{
    CBlockHeader header{params.GenesisBlock()};
    header.hashPrevBlock = params.GetConsensus().hashGenesisBlock;
    header.committed_height = 1;
    return header;
}

/** Owns the manager, the node context and the directory; not copyable. */
class UtxoNode
{
public:
    /** coins on disk at the base block, which is the tip (else genesis is, for a node that is to load a snapshot of
     *  the base); with `entries`, the network knows these snapshots. */
    explicit UtxoNode(uint64_t coins, std::vector<AssumeutxoEntry> entries = {}, bool tip_at_base = true)
        : m_dir{fs::temp_directory_path() / ("orrindel_bench_utxo_" + std::to_string(FastRandomContext{}.Next64()))}
    {
        fs::create_directories(m_dir / "blocks");
        // The hashes run as fast as in the node, which picks the accelerated SHA-256 at start-up.
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        CChainParams::RegTestOptions options;
        options.assumeutxo_entries = std::move(entries);
        m_params = CChainParams::CreateRegtest(options);
        SelectBaseChainParams(NetworkType::Regtest);
        g_args_manager.OverrideSetting("-datadir", common::SettingsValue{fs::PathToString(m_dir)});
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.GetDataDirectory(/*network=*/true));

        ChainstateManager::Options opts;
        opts.chain_params = m_params.get();
        opts.datadir = m_dir;
        opts.notifications = &m_notifications;
        opts.check_block_index = 0;
        m_node.args = &g_args_manager;
        m_node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt, opts,
            node::BlockManager::Options{
                .chainparams = *m_params,
                .blocks_dir = m_dir / "blocks",
                .notifications = m_notifications,
                .index_db_params = DBParams{.path = m_dir / "index", .in_memory = true},
            });
        ChainstateManager& chainman{*m_node.chainman};
        const CBlockHeader base_header{BaseHeader(*m_params)};
        std::lock_guard lock{cs_main};
        chainman.m_total_coinstip_cache = size_t{64} << 20;
        chainman.m_total_coinsdb_cache = size_t{8} << 20;
        CBlockIndex* genesis{chainman.m_blockman.IndexNewHeader(m_params->GenesisBlock(), chainman.m_best_header)};
        CBlockIndex* base{chainman.m_blockman.IndexNewHeader(base_header, chainman.m_best_header)};
        m_base_hash = base->GetBlockHash();
        Chainstate& chainstate{chainman.CreateInitialChainstate(nullptr)};
        chainstate.OpenCoinsDB(size_t{8} << 20, /*in_memory=*/false, /*should_wipe=*/true);
        chainstate.CreateCoinsCache(size_t{64} << 20);
        {
            CCoinsViewCache cache{&chainstate.CoinsDB()};
            for (uint64_t i = 0; i < coins; ++i) {
                cache.EmplaceCoinUnchecked(COutPoint{Txid::FromUint256(CoinTxid(i / 2)), uint32_t(i % 2)}, MakeCoin(i));
                // Written in parts, as a node flushes a growing cache.
                if (i % 500000 == 499999) {
                    cache.SetBestBlockHash(m_base_hash);
                    cache.WriteBackAndClear();
                }
            }
            cache.SetBestBlockHash(m_base_hash);
            m_ok = cache.WriteBackAndClear();
        }
        // Compacted before any measurement: a compaction still running would slow whichever benchmark comes first.
        chainstate.CoinsDB().CompactFull().wait();
        CBlockIndex* tip{tip_at_base ? base : genesis};
        if (!tip_at_base) {
            CCoinsViewCache cache{&chainstate.CoinsDB()};
            cache.SetBestBlockHash(tip->GetBlockHash());
            m_ok = m_ok && cache.WriteBackAndClear();
        }
        chainstate.CoinsTip().SetBestBlockHash(tip->GetBlockHash());
        chainstate.m_chain.ResetToTip(tip);
    }

    ~UtxoNode()
    {
        m_node.chainman.reset();
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("datadir"); });
        g_args_manager.ResetPathCache();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    UtxoNode(const UtxoNode&) = delete;
    UtxoNode& operator=(const UtxoNode&) = delete;

    bool Ok() const { return m_ok; }
    ChainstateManager& Chainman() { return *m_node.chainman; }
    const CChainParams& Params() const { return *m_params; }
    const uint256& BaseHash() const { return m_base_hash; }
    const fs::path& Dir() const { return m_dir; }
    /** What a request's context holds. */
    std::any Context() { return &m_node; }

private:
    fs::path m_dir;
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    node::NodeContext m_node;
    uint256 m_base_hash;
    bool m_ok{false};
};

} // namespace bench_utxo

#endif // ORRINDEL_BENCH_BENCH_UTXO_NODE_H
