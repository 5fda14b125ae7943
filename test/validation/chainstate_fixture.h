// A chainstate manager on regtest in a scratch directory, with its genesis block connected, and helpers that feed
// it blocks built by the regtest chain builder.

#ifndef ORRINDEL_TEST_VALIDATION_CHAINSTATE_FIXTURE_H
#define ORRINDEL_TEST_VALIDATION_CHAINSTATE_FIXTURE_H

#include <storage/storage_test_util.h>
#include <util/regtest_chain.h>

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

/** Remembers what validation reported. */
class RecordingKernelNotifications : public kernel::Notifications
{
public:
    struct HeaderTip {
        int64_t height;
        bool presync;
    };
    std::vector<const CBlockIndex*> block_tips;
    std::vector<HeaderTip> header_tips;
    std::vector<std::string> warnings;
    std::vector<KernelWarningKind> cleared_warnings;
    std::vector<std::string> fatal_errors;
    /** Answers interrupted from blockTip at this height. */
    int stop_at_height{-1};

    kernel::InterruptResult blockTip(SynchronizationState, const CBlockIndex& index) override
    {
        block_tips.push_back(&index);
        if (index.nHeight == stop_at_height) return kernel::Interrupted{};
        return {};
    }
    void HeaderTipChanged(SynchronizationState, int64_t height, int64_t, bool presync) override
    {
        header_tips.push_back({height, presync});
    }
    void SetWarning(KernelWarningKind, const bilingual_str& message, bool) override
    {
        warnings.push_back(message.untranslated);
    }
    void ClearWarning(KernelWarningKind kind) override { cleared_warnings.push_back(kind); }
    void ReportFatalError(const bilingual_str& message) override { fatal_errors.push_back(message.untranslated); }
};

class ChainstateFixture : public ::testing::Test
{
protected:
    ScratchDir m_scratch;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    util::SignalInterrupt m_interrupt;
    RecordingKernelNotifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    regtest_chain::ChainBuilder m_builder{*m_params};
    //! Opens the block and undo files of the managers made after it is set (a test makes the opens fail).
    fsbridge::FopenFn m_open_file{fsbridge::fopen};

    ChainstateManager::Options DefaultOptions()
    {
        ChainstateManager::Options opts;
        opts.chain_params = m_params.get();
        opts.datadir = m_scratch.Path();
        opts.notifications = &m_notifications;
        opts.script_check_threads = 0;
        return opts;
    }

    node::BlockManager::Options BlockmanOptions()
    {
        fs::create_directories(m_scratch.Path() / "blocks");
        return node::BlockManager::Options{
            .chainparams = *m_params,
            .blocks_dir = m_scratch.Path() / "blocks",
            .notifications = m_notifications,
            .index_db_params = DBParams{.path = m_scratch.Path() / "blocks" / "index", .cache_size = 1 << 20,
                                        .in_memory = true},
            .open_file = m_open_file,
        };
    }

    /** A manager with one chainstate, its coins in memory and the genesis block connected. */
    void StartChain(std::function<void(ChainstateManager::Options&)> tweak = {})
    {
        fs::create_directories(m_scratch.Path() / "blocks");
        ChainstateManager::Options opts{DefaultOptions()};
        if (tweak) tweak(opts);
        m_chainman = std::make_unique<ChainstateManager>(m_interrupt, opts, BlockmanOptions());
        Chainstate* cs;
        {
            std::lock_guard lock{cs_main};
            cs = &m_chainman->CreateInitialChainstate(nullptr);
        }
        ASSERT_TRUE(cs->LoadGenesisBlock());
        {
            std::lock_guard lock{cs_main};
            // The budgets chainstate loading would set, so that leaving initial download changes nothing.
            m_chainman->m_total_coinstip_cache = 8 << 20;
            m_chainman->m_total_coinsdb_cache = 1 << 20;
            cs->OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            cs->CreateCoinsCache(8 << 20);
        }
        BlockValidationState state;
        ASSERT_TRUE(cs->ActivateBestChain(state)) << state.ToString();
        ASSERT_EQ(m_chainman->ActiveHeight(), 0);
    }

    Chainstate& Active() { return m_chainman->CurrentChainstate(); }

    uint256 TipHash() { return m_chainman->ActiveTip()->GetBlockHash(); }

    /** Submits the block as a peer's requested block; true when it was accepted and activation succeeded. */
    bool Submit(const std::shared_ptr<const CBlock>& block)
    {
        return m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
    }

    /** Builds and submits count empty blocks on top of prev. */
    uint256 Mine(const uint256& prev, int count)
    {
        uint256 last{prev};
        for (const auto& block : m_builder.Extend(prev, count)) {
            EXPECT_TRUE(Submit(block));
            last = GetBlockIdentity(*block);
        }
        return last;
    }

    const Coin& TipCoin(const COutPoint& out)
    {
        std::lock_guard lock{cs_main};
        return Active().CoinsTip().PeekCoin(out);
    }

    void TearDown() override { m_chainman.reset(); }
};

#endif // ORRINDEL_TEST_VALIDATION_CHAINSTATE_FIXTURE_H
