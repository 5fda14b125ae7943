// A chainstate manager over a test's data directory, built as start-up builds it: the block manager with its block
// files under "blocks" and its index database under "blocks/index", the coins database under "chainstate".
//
// Header-only; a suite that includes it links the validation layer (or one above it).

#ifndef ORRINDEL_TEST_UTIL_CHAINSTATE_SETUP_H
#define ORRINDEL_TEST_UTIL_CHAINSTATE_SETUP_H

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <storage/blockstorage_test_util.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chainstate_setup {

/** How to build the manager; the defaults are a fresh node that checks its block index on every change. */
struct SetupOptions {
    bool wipe_block_tree{false};    //!< start a reindex: the block tree database is wiped
    uint64_t prune_target{0};       //!< bytes; 0 for no pruning
    int32_t check_block_index{1};   //!< run the index consistency check on every call
    CoinsDBOptions coins_db{};      //!< batch size and crash simulation of the coins database
    ValidationSignals* signals{nullptr}; //!< where the manager publishes its events; none by default
    int32_t script_check_threads{0}; //!< worker threads of the script check queue
    fsbridge::FopenFn open_file{fsbridge::fopen}; //!< opens the block and undo files (a test makes opens fail)
};

/** A chainstate manager for datadir (which must exist); the objects it refers to must outlive it. */
inline std::unique_ptr<ChainstateManager> MakeChainstateManager(const fs::path& datadir, const CChainParams& params,
                                                                kernel::Notifications& notifications,
                                                                const util::SignalInterrupt& interrupt,
                                                                const SetupOptions& setup = {})
{
    const fs::path blocks_dir = datadir / "blocks";
    fs::create_directories(blocks_dir);
    ChainstateManager::Options options;
    options.chain_params = &params;
    options.datadir = datadir;
    options.notifications = &notifications;
    options.check_block_index = setup.check_block_index;
    options.coins_view_options = setup.coins_db;
    options.signals = setup.signals;
    options.script_check_threads = setup.script_check_threads;
    node::BlockManager::Options blockman_options{
        .chainparams = params,
        .blocks_xor = true,
        .prune_target = setup.prune_target,
        .prune_during_init = -1,
        .fast_prune = false,
        .blocks_dir = blocks_dir,
        .notifications = notifications,
        .index_db_params = DBParams{.path = blocks_dir / "index", .cache_size = 1 << 20,
                                    .wipe_existing = setup.wipe_block_tree},
        .open_file = setup.open_file,
    };
    return std::make_unique<ChainstateManager>(interrupt, std::move(options), std::move(blockman_options));
}

/**
 * The manager's first chainstate, as a node that has started once has it: coins in memory, the genesis block stored
 * and activated, over `pool` when one is given (it must outlive the manager). Called without cs_main; false when
 * storing or activating the genesis block failed.
 */
inline bool InitFreshChainstate(ChainstateManager& chainman, size_t cache_bytes = 1 << 20, CTxMemPool* pool = nullptr)
{
    Chainstate* chainstate;
    {
        std::lock_guard lock{cs_main};
        chainstate = &chainman.CreateInitialChainstate(pool);
        chainstate->OpenCoinsDB(cache_bytes, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate->CreateCoinsCache(cache_bytes);
    }
    BlockValidationState state;
    return chainstate->LoadGenesisBlock() && chainstate->ActivateBestChain(state, nullptr);
}

} // namespace chainstate_setup

#endif // ORRINDEL_TEST_UTIL_CHAINSTATE_SETUP_H
