// The snapshot chainstate's life around the load: what activation refuses before it touches anything, finding it
// again at start-up, deleting it, completing its background validation, and the directory swap afterwards.

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/utxo_snapshot.h>
#include <txdb.h>
#include <txmempool.h>
#include <validation.h>

#include <mempool/mempool_test_util.h>
#include <validation/snapshot_fixture.h>
#include <validation/snapshot_test_util.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Adds a mempool and an on-disk snapshot to the base fixture. Entry has two uses in these tests:
// given a hash it makes an assumeutxo parameter entry, given a height it finds the block index
// entry. Activate returns the error text, and an empty string means success. m_blocks starts at
// height 1, so m_blocks[1] is block 2.
class SnapshotChainstate : public SnapshotChainTest
{
protected:
    // The manager knows this pool only in tests that pass it to MakeManager; it is there to see
    // which chainstate holds the mempool and to make activation refuse a filled one.
    mempool_test::PoolTestHelper m_pool;

    // The name must be the one detection looks for under the data directory, or DetectOnDisk would
    // find nothing.
    fs::path SnapshotDir() const { return m_dir.Path() / "chainstate_snapshot"; }

    /** A snapshot directory on disk, as a load of the base block leaves it, and the manager's detection of it. The
     *  snapshot chainstate gets its coins database from that directory and the chain up to `tip_height`. */
    Chainstate& DetectOnDisk(int tip_height)
    {
        {
            // Opened only to create the database files. The inner scope closes it again, because
            // LevelDB lets a directory be open once at a time and OpenCoinsDB below opens the same
            // one.
            CCoinsViewDB db{DBParams{.path = SnapshotDir(), .cache_size = 1 << 20}, CoinsDBOptions{}};
        }
        // Must precede detection: a directory without the base block hash file is reported as
        // malformed and ignored.
        EXPECT_TRUE(node::WriteSnapshotBaseBlockhash(SnapshotDir(), m_base_hash));
        EXPECT_TRUE(m_chainman->DetectSnapshotChainstate());
        // Covers the direct access to the manager's fields below. The lock ends with this method,
        // so a caller takes cs_main again before it touches the returned chainstate. The manager
        // owns that object, and replacing the manager leaves the reference dangling.
        std::lock_guard lock{cs_main};
        Chainstate& snapshot{*m_chainman->m_snapshot_chainstate};
        // The database comes before the cache, which is layered on it. Not wiping keeps the files
        // made above.
        snapshot.OpenCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        snapshot.CreateCoinsCache(1 << 20);
        // Sets the chain straight from the block index. No block is connected and no coins are
        // written, so the coins database does not reflect this tip.
        snapshot.m_chain.ResetToTip(Entry(tip_height));
        return snapshot;
    }
};

TEST_F(SnapshotChainstate, ActivationRefusesBeforeItChangesAnything)
{
    const uint256 unknown{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000aa").value()};
    const std::string not_in_headers{"The base block header (" + unknown.ToString() +
                                     ") must appear in the headers chain. Make sure all headers are syncing, and call "
                                     "loadtxoutset again"};
    // The correct hash of the coins at the base, so a refusal below comes from the arranged
    // condition and not from a wrong parameter entry.
    const uint256 good_hash{snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT)};

    // The steps are functions because they must run inside the loop, after a new manager exists.
    // arrange may replace that manager again, and base names the block whose snapshot is then
    // activated.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<uint256()> base;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a base the parameters do not know",
         [&] {
             // The second entry exists so that the message has two heights to list, 3 and 110. The
             // block asked for is m_blocks[3], at height 4, whose header is known but which has no
             // entry.
             AssumeutxoEntry other{Entry(good_hash)};
             other.height = 110;
             other.block_hash = unknown;
             MakeManager({Entry(good_hash), other});
         },
         [&] { return GetBlockIdentity(m_blocks[3]); },
         "assumeutxo block hash in snapshot metadata not recognized (hash: " + GetBlockIdentity(m_blocks[3]).ToString() +
             "). The following snapshot heights are available: 3, 110"},
        {"a known base whose header is missing",
         [&] {
             // The opposite of the case above: the parameters accept this hash, but no header with
             // it was ever indexed.
             AssumeutxoEntry missing{Entry(good_hash)};
             missing.block_hash = unknown;
             MakeManager({missing});
         },
         [&] { return unknown; }, not_in_headers},
        {"a base below an invalid block",
         [&] {
             std::lock_guard lock{cs_main};
             // Marks the base as a descendant of an invalid block, without having to invalidate a
             // real ancestor.
             Entry(BASE_HEIGHT)->nStatus |= BLOCK_FAILED_ANCESTOR;
         },
         [&] { return m_base_hash; }, "The base block header (" + m_base_hash.ToString() + ") is part of an invalid chain"},
        {"a best header on a fork below the base",
         [&] {
             // Four blocks on block 2: more work than the five-block chain through the base.
             std::lock_guard lock{cs_main};
             // The fork leaves the main chain after block 2 and runs from height 3 to 6, one block
             // higher than the main chain's 5. Each header is indexed on the one before it, and
             // the best header moves to the fork.
             uint256 prev{GetBlockIdentity(m_blocks[1])};
             for (int height = 3; height <= 6; ++height) {
                 const CBlock fork{MakeTestBlock(m_plain->GenesisBlock(), prev, height, m_plain->GetConsensus(), 7)};
                 m_chainman->m_blockman.IndexNewHeader(fork, m_chainman->m_best_header);
                 prev = GetBlockIdentity(fork);
             }
         },
         [&] { return m_base_hash; },
         "A forked headers-chain with more work than the chain with the snapshot base block header exists. Please "
         "proceed to sync without AssumeUtxo."},
        {"no best header",
         [&] {
             std::lock_guard lock{cs_main};
             // A missing best header is answered like a forked one, since it cannot be shown to
             // build on the base.
             m_chainman->m_best_header = nullptr;
         },
         [&] { return m_base_hash; },
         "A forked headers-chain with more work than the chain with the snapshot base block header exists. Please "
         "proceed to sync without AssumeUtxo."},
        {"a mempool that holds a transaction",
         [&] {
             // The pool belongs to the fixture and keeps its transaction after this case, whereas
             // the manager is made anew for each one.
             m_pool.AddRoot(1000);
             MakeManager({Entry(good_hash)}, 2, false, &m_pool.Pool());
         },
         [&] { return m_base_hash; }, "Can't activate a snapshot when mempool not empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager per case keeps an altered block status or best header out of the next
        // case.
        MakeManager({Entry(good_hash)});
        c.arrange();
        // Read after arrange, which may have replaced the manager, and before activation, so that
        // a refusal can be shown to leave the cache budgets as they were.
        const size_t tip_cache{m_chainman->m_ibd_chainstate->m_tip_cache_bytes};
        const size_t db_cache{m_chainman->m_ibd_chainstate->m_db_cache_bytes};
        EXPECT_EQ(Activate(c.base()), c.message);
        // Taken only after Activate has returned; the lock is for the field checks that follow.
        std::lock_guard lock{cs_main};
        EXPECT_EQ(m_chainman->m_snapshot_chainstate, nullptr);
        EXPECT_EQ(m_chainman->m_active_chainstate, m_chainman->m_ibd_chainstate.get());
        EXPECT_EQ(m_chainman->m_ibd_chainstate->m_tip_cache_bytes, tip_cache);
        EXPECT_EQ(m_chainman->m_ibd_chainstate->m_db_cache_bytes, db_cache);
        EXPECT_FALSE(fs::exists(SnapshotDir()));
    }
}

TEST_F(SnapshotChainstate, ASecondSnapshotIsRefusedWhileOneIsInstalled)
{
    Chainstate& snapshot{DetectOnDisk(BASE_HEIGHT)};
    EXPECT_EQ(Activate(m_base_hash), "Can't activate a snapshot-based chainstate more than once");

    // Also when the installed one is no longer active (its validation failed and the node is stopping).
    {
        std::lock_guard lock{cs_main};
        // The same state that a failed validation leaves: the IBD chainstate is active and the
        // snapshot one is disabled but still owned by the manager. Its mere presence is enough for
        // the refusal.
        m_chainman->m_active_chainstate = m_chainman->m_ibd_chainstate.get();
        snapshot.m_disabled = true;
    }
    EXPECT_EQ(Activate(m_base_hash), "Can't activate a snapshot-based chainstate more than once");
}

TEST_F(SnapshotChainstate, DetectionFindsTheDirectoryAndItsBaseAgain)
{
    // With no directory on disk, detection reports false and the base height is empty rather than
    // zero.
    EXPECT_FALSE(m_chainman->DetectSnapshotChainstate());
    EXPECT_FALSE(m_chainman->IsSnapshotActive());
    EXPECT_EQ(m_chainman->GetSnapshotBaseHeight(), std::nullopt);

    // A directory without its base block hash file is not a snapshot chainstate.
    fs::create_directories(SnapshotDir());
    EXPECT_FALSE(m_chainman->DetectSnapshotChainstate());
    EXPECT_TRUE(Logged("[snapshot] snapshot chainstate dir is malformed!"));
    EXPECT_EQ(WithLock([&] { return m_chainman->m_snapshot_chainstate.get(); }), nullptr);

    CTxMemPool* mempool{&m_pool.Pool()};
    // A new manager that is given the mempool, so that its move from one chainstate to the other
    // can be followed below.
    MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT))}, 2, false, mempool);
    // The directory holds nothing but this file. That is enough, because detection relies on the
    // base hash and does not need a coins database.
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(SnapshotDir(), m_base_hash));
    EXPECT_TRUE(m_chainman->DetectSnapshotChainstate());
    EXPECT_TRUE(Logged("[snapshot] detected active snapshot chainstate (" + fs::PathToString(SnapshotDir()) +
                       ") - loading"));
    // Detection does not load a chain, so the new active chainstate has no tip yet and describes
    // itself with height -1.
    EXPECT_TRUE(Logged("[snapshot] switching active chainstate to Chainstate [snapshot] @ height -1 (null)"));
    EXPECT_TRUE(m_chainman->IsSnapshotActive());
    // Active is not the same as validated: the background chainstate is still enabled and has not
    // reached the base.
    EXPECT_FALSE(m_chainman->IsSnapshotValidated());
    EXPECT_EQ(m_chainman->SnapshotBlockhash(), m_base_hash);
    EXPECT_EQ(m_chainman->GetSnapshotBaseHeight(), BASE_HEIGHT);
    EXPECT_EQ(m_chainman->GetSnapshotBaseBlock(), Entry(BASE_HEIGHT));
    std::lock_guard lock{cs_main};
    // The mempool follows the active chainstate, so the snapshot one has it now and the IBD one
    // has none.
    EXPECT_EQ(m_chainman->m_snapshot_chainstate->GetMempool(), mempool);
    EXPECT_EQ(m_chainman->m_ibd_chainstate->GetMempool(), nullptr);
    EXPECT_EQ(m_chainman->m_ibd_chainstate->SnapshotBase(), nullptr);
}

TEST_F(SnapshotChainstate, DeletionForAReindexGoesBackToTheIbdChainstate)
{
    CTxMemPool* mempool{&m_pool.Pool()};
    MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT))}, 2, false, mempool);
    fs::create_directories(SnapshotDir());
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(SnapshotDir(), m_base_hash));
    ASSERT_TRUE(m_chainman->DetectSnapshotChainstate());

    // Called with cs_main held, unlike detection above. It removes the directory as well as the
    // chainstate object, so a later start finds no snapshot.
    EXPECT_TRUE(WithLock([&] { return m_chainman->DeleteSnapshotChainstate(); }));
    EXPECT_FALSE(fs::exists(SnapshotDir()));
    EXPECT_FALSE(m_chainman->IsSnapshotActive());
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->m_snapshot_chainstate, nullptr);
    // Detection had moved the mempool to the snapshot chainstate; deletion must hand it back, or
    // the active chainstate would be left without one.
    EXPECT_EQ(m_chainman->m_active_chainstate->GetMempool(), mempool);
}

TEST_F(SnapshotChainstate, DeletingACoinsDirectory)
{
    // gone is the expected return value and also whether the directory has disappeared. The first
    // two flags are separate so that a snapshot directory lacking its base file can be tried too.
    struct Case {
        const char* name;
        bool is_snapshot;
        bool with_base_file;
        bool with_foreign_file;
        bool gone;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"a snapshot directory", true, true, false, true, "Removing leveldb dir at "},
        {"a snapshot directory without its base file", true, false, false, true,
         "[snapshot] snapshot chainstate dir being removed lacks base_blockhash file"},
        {"an ordinary directory", false, false, false, true, "Removing leveldb dir at "},
        // The database is destroyed, but a file the database does not own keeps the directory.
        {"a directory holding a foreign file", false, false, true, false, "Removing leveldb dir at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir{m_dir.Path() / "coins"};
        {
            // Creates a real database and closes it at the end of the scope, since an open one is
            // locked and could not be destroyed.
            CCoinsViewDB db{DBParams{.path = dir, .cache_size = 1 << 20}, CoinsDBOptions{}};
        }
        if (c.with_base_file) {
            // The database does not own this file, so deletion has to remove it separately for the
            // directory to become empty.
            ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(dir, m_base_hash));
        }
        if (c.with_foreign_file) std::ofstream{dir / "notes.txt"} << "mine";
        // Forgets earlier output, because several cases expect the same log text and an old line
        // would satisfy the check.
        m_lines.clear();
        EXPECT_EQ(WithLock([&] { return DeleteCoinsDBFromDisk(dir, c.is_snapshot); }), c.gone);
        EXPECT_EQ(fs::exists(dir), !c.gone);
        EXPECT_TRUE(Logged(c.logged));
        // CURRENT is the LevelDB file that names the live manifest. Its absence shows that the
        // database was destroyed even where the directory stays.
        EXPECT_FALSE(fs::exists(dir / "CURRENT"));
        // All cases share one path, so what the foreign file kept alive must go before the next
        // database is created.
        fs::remove_all(dir);
    }
}

TEST_F(SnapshotChainstate, CompletionWaitsForTheBackgroundChainstate)
{
    // One chainstate only.
    EXPECT_EQ(WithLock([&] { return m_chainman->MaybeCompleteSnapshotValidation(); }),
              SnapshotCompletionResult::SKIPPED);

    // The snapshot tip is at height 5, past the base at 3, while the background chain has yet to
    // catch up.
    DetectOnDisk(CHAIN_LENGTH);
    std::lock_guard lock{cs_main};
    // The background chainstate (at genesis) is below the base.
    EXPECT_EQ(m_chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);
    // One block short of the base, at height 2, is the last position at which completion still has
    // to wait.
    m_chainman->m_ibd_chainstate->m_chain.ResetToTip(Entry(BASE_HEIGHT - 1));
    EXPECT_EQ(m_chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);

    // With the IBD chainstate active nothing is compared either.
    m_chainman->m_ibd_chainstate->m_chain.ResetToTip(Entry(BASE_HEIGHT));
    // The background chain is now at the base, so the only thing that stops the comparison is that
    // the snapshot chainstate is not active.
    m_chainman->m_active_chainstate = m_chainman->m_ibd_chainstate.get();
    m_lines.clear();
    EXPECT_EQ(m_chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);
    // Skipping is silent: no log line and, as checked next, no fatal error.
    EXPECT_FALSE(Logged("[snapshot]"));
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
}

TEST_F(SnapshotChainstate, ABackgroundChainThroughAnotherBlockInvalidatesTheSnapshot)
{
    Chainstate& snapshot{DetectOnDisk(CHAIN_LENGTH)};
    std::lock_guard lock{cs_main};
    // The background chain reaches the base height through a block of its own.
    const CBlock other{MakeTestBlock(m_plain->GenesisBlock(), GetBlockIdentity(m_blocks[1]), BASE_HEIGHT,
                                     m_plain->GetConsensus(), 9)};
    // Only the header is indexed. That suffices, since the base block is compared through index
    // entries before any coins matter.
    CBlockIndex* other_entry{m_chainman->m_blockman.IndexNewHeader(other, m_chainman->m_best_header)};
    // The tip is at height 3, the height of the base, so completion no longer waits. The hash at
    // that height differs from the base hash, which gives BASE_BLOCK_MISMATCH.
    m_chainman->m_ibd_chainstate->m_chain.ResetToTip(other_entry);

    EXPECT_EQ(m_chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::BASE_BLOCK_MISMATCH);
    EXPECT_TRUE(Logged("[snapshot] supposed base block " + other_entry->Describe() + " does not match the snapshot base "
                       "block " + m_base_hash.ToString() + " (height 3). Snapshot is not valid."));
    EXPECT_EQ(m_chainman->m_active_chainstate, m_chainman->m_ibd_chainstate.get());
    // The object survives the failure, so the reference is still usable here, but it is disabled
    // and no longer active.
    EXPECT_TRUE(snapshot.m_disabled);
    EXPECT_FALSE(m_chainman->IsSnapshotActive());
    EXPECT_FALSE(fs::exists(SnapshotDir()));
    // The directory is moved aside and not deleted, and it keeps its base file for inspection.
    EXPECT_TRUE(fs::exists(m_dir.Path() / "chainstate_snapshot_INVALID" / "base_blockhash"));
    ASSERT_EQ(m_notifications.fatal_errors.size(), 1u);
    // A position of 0 means that the message begins with this sentence; the checks further down
    // only require their text to occur somewhere.
    EXPECT_EQ(m_notifications.fatal_errors[0].find("Orrindel failed to validate the -assumeutxo snapshot state."), 0u);
    // 5 is the tip of the abandoned snapshot chain (CHAIN_LENGTH) and 3 the tip of the background
    // chain that takes over.
    EXPECT_NE(m_notifications.fatal_errors[0].find("resetting the chain height from 5 to 3. On the next restart, the node "
                                                   "will resume syncing from 3 without using any snapshot data."),
              std::string::npos);
    // A later start does not take the moved directory for a snapshot chainstate.
    EXPECT_EQ(node::FindSnapshotChainstateDir(m_dir.Path()), std::nullopt);
}

TEST_F(SnapshotChainstate, ARenameThatFailsIsAddedToTheFatalMessage)
{
    Chainstate& snapshot{DetectOnDisk(CHAIN_LENGTH)};
    // A directory in the way, not empty: the rename cannot replace it.
    fs::create_directories(m_dir.Path() / "chainstate_snapshot_INVALID" / "older");
    std::lock_guard lock{cs_main};
    const CBlock other{MakeTestBlock(m_plain->GenesisBlock(), GetBlockIdentity(m_blocks[1]), BASE_HEIGHT,
                                     m_plain->GetConsensus(), 9)};
    // The same foreign block at the base height as in the previous test, so that the mismatch
    // leads to the rename.
    m_chainman->m_ibd_chainstate->m_chain.ResetToTip(
        m_chainman->m_blockman.IndexNewHeader(other, m_chainman->m_best_header));

    EXPECT_EQ(m_chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::BASE_BLOCK_MISMATCH);
    // Disabling the chainstate does not depend on the rename. The directory stays under its old
    // name, and the user has to move it.
    EXPECT_TRUE(snapshot.m_disabled);
    EXPECT_TRUE(fs::exists(SnapshotDir()));
    // The failed rename does not raise an error of its own; its text is appended to the one fatal
    // message.
    ASSERT_EQ(m_notifications.fatal_errors.size(), 1u);
    const std::string source{fs::PathToString(SnapshotDir())};
    EXPECT_NE(m_notifications.fatal_errors[0].find("\nRename of '" + source + "' -> '" + source +
                                                   "_INVALID' failed. You should resolve this by manually moving or "
                                                   "deleting the invalid snapshot directory " + source),
              std::string::npos);
}

// Cleanup renames directories, so these tests need a manager whose ordinary chainstate is on disk
// as well.
class SnapshotCleanup : public SnapshotChainstate
{
protected:
    void SetUp() override
    {
        // Must run first, because the next line uses the coins and the base hash that the
        // inherited set-up prepares.
        SnapshotChainstate::SetUp();
        MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT))}, 2, /*on_disk=*/true);
    }
};

TEST_F(SnapshotCleanup, NothingHappensUntilTheSnapshotIsValidated)
{
    // Refused while there is only one chainstate. The second attempt has a snapshot chainstate
    // too, but its background validation is not finished.
    EXPECT_FALSE(WithLock([&] { return m_chainman->ValidatedSnapshotCleanup(); }));
    DetectOnDisk(CHAIN_LENGTH);
    EXPECT_FALSE(WithLock([&] { return m_chainman->ValidatedSnapshotCleanup(); }));
    EXPECT_TRUE(fs::exists(SnapshotDir()));
    EXPECT_TRUE(m_chainman->IsSnapshotActive());
}

TEST_F(SnapshotCleanup, ValidatedSnapshotTakesTheOrdinaryDirectory)
{
    DetectOnDisk(CHAIN_LENGTH);
    {
        std::lock_guard lock{cs_main};
        // Disabling the background chainstate is how finished validation is recorded: with the
        // snapshot active, IsSnapshotValidated becomes true.
        m_chainman->m_ibd_chainstate->m_disabled = true;
    }
    ASSERT_TRUE(m_chainman->IsSnapshotValidated());
    // A retired database that an earlier cleanup, cut short, left behind: the rename must not fail on it.
    {
        // The name that cleanup gives to the old background database before it deletes it. A
        // non-empty directory there would block the rename unless it is cleared first.
        CCoinsViewDB retired{DBParams{.path = m_dir.Path() / "chainstate_todelete", .cache_size = 1 << 20},
                             CoinsDBOptions{}};
    }

    EXPECT_TRUE(WithLock([&] { return m_chainman->ValidatedSnapshotCleanup(); }));
    // Cleanup drops the chainstates, whose open databases would stand in the way of moving the
    // directories. A caller must therefore set up its chainstates again before using the manager.
    EXPECT_EQ(WithLock([&] { return m_chainman->m_active_chainstate; }), nullptr);
    EXPECT_FALSE(fs::exists(SnapshotDir()));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "chainstate_todelete"));
    // The former snapshot database, with the base file it keeps, is the ordinary one now.
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(m_dir.Path() / "chainstate"), m_base_hash);
    // The log gives the directory's usual name, although that path already holds the former
    // snapshot database by the end.
    EXPECT_TRUE(Logged("[snapshot] deleted background chainstate directory (" +
                       fs::PathToString(m_dir.Path() / "chainstate") + ")"));
}

TEST_F(SnapshotCleanup, InMemoryChainstatesAreLeftAlone)
{
    // Replaces the on-disk manager made in SetUp. DetectOnDisk still opens the snapshot database
    // on disk, so it is the in-memory background chainstate that makes cleanup refuse.
    MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT))}, 2, /*on_disk=*/false);
    DetectOnDisk(CHAIN_LENGTH);
    WithLock([&] { return m_chainman->m_ibd_chainstate->m_disabled = true; });
    EXPECT_FALSE(WithLock([&] { return m_chainman->ValidatedSnapshotCleanup(); }));
    EXPECT_TRUE(Logged("[snapshot] snapshot chainstate cleanup cannot happen with in-memory chainstates. You are "
                       "testing, right?"));
    // The refusal comes before anything is moved, so the snapshot remains installed, validated and
    // on disk.
    EXPECT_TRUE(fs::exists(SnapshotDir()));
    EXPECT_TRUE(m_chainman->IsSnapshotValidated());
}

} // namespace

namespace {

TEST_F(SnapshotChainstate, CacheBudgetsFollowWhichChainstatesAreUsable)
{
    Chainstate& snapshot{DetectOnDisk(CHAIN_LENGTH)};
    std::lock_guard lock{cs_main};
    Chainstate& ibd{*m_chainman->m_ibd_chainstate};
    // The two totals differ so that a mix-up of coins cache and database cache would show in the
    // expected numbers.
    m_chainman->m_total_coinstip_cache = 1'000'000;
    m_chainman->m_total_coinsdb_cache = 3'000'000;
    struct Budgets {
        // Holding the four values in one struct with a defaulted comparison lets a single check
        // cover both chainstates, so an error in either share shows up.
        size_t ibd_tip, ibd_db, snapshot_tip, snapshot_db;
        bool operator==(const Budgets&) const = default;
    };
    // Reads the fields at every call, so it reports the result of the latest rebalancing.
    const auto budgets{[&] {
        return Budgets{ibd.m_tip_cache_bytes, ibd.m_db_cache_bytes, snapshot.m_tip_cache_bytes, snapshot.m_db_cache_bytes};
    }};

    // While the node is in initial sync the snapshot chainstate, which follows the tip, gets most.
    m_chainman->m_left_ibd = false;
    // The split is 5 to 95 percent of each total: 50,000 and 950,000 of 1,000,000, and 150,000 and
    // 2,850,000 of 3,000,000.
    m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(budgets(), (Budgets{50'000, 150'000, 950'000, 2'850'000}));

    // Afterwards the background chainstate does.
    m_chainman->m_left_ibd = true;
    // The same shares change sides: the snapshot is near the tip by now and the background
    // chainstate has the bulk of the work left.
    m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(budgets(), (Budgets{950'000, 2'850'000, 50'000, 150'000}));

    // A chainstate alone usable gets everything.
    ibd.m_disabled = true;
    // Cleared so that the message checked below must come from this rebalancing.
    m_lines.clear();
    m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(snapshot.m_tip_cache_bytes, 1'000'000u);
    EXPECT_EQ(snapshot.m_db_cache_bytes, 3'000'000u);
    EXPECT_TRUE(Logged("[snapshot] allocating all cache to the snapshot chainstate"));

    // The reverse case, as after a failed validation. The sync state is unchanged, so it is the
    // disabled flag alone that decides here.
    ibd.m_disabled = false;
    snapshot.m_disabled = true;
    m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(ibd.m_tip_cache_bytes, 1'000'000u);
    EXPECT_EQ(ibd.m_db_cache_bytes, 3'000'000u);
}

} // namespace

namespace {

TEST_F(SnapshotChainstate, AFailedLoadRemovesItsDirectoryAndGivesTheBudgetBack)
{
    MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT))});
    WithLock([&] {
        // Known totals of 1 MiB each, all given to the IBD chainstate, make it possible to check
        // exactly what the failed load gives back.
        m_chainman->m_total_coinstip_cache = 1 << 20;
        m_chainman->m_total_coinsdb_cache = 1 << 20;
        return m_chainman->m_ibd_chainstate->ResizeCoinsCaches(1 << 20, 1 << 20);
    });
    // Triggered before activation, so the load passes the early checks and stops while it fills
    // the coins database.
    ASSERT_TRUE(m_interrupt.Trigger());
    // Loading on disk is essential here: an in-memory load makes no directory whose removal could
    // be observed.
    EXPECT_EQ(Activate(m_base_hash, /*in_memory=*/false),
              "Population failed: Aborting after an interrupt was requested");
    // Clears the request so that it does not affect whatever still runs with this interrupt.
    ASSERT_TRUE(m_interrupt.Reset());

    EXPECT_FALSE(fs::exists(SnapshotDir()));
    // A load that fails in this way is reported to the caller only; the node can carry on with the
    // IBD chainstate.
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->m_snapshot_chainstate, nullptr);
    EXPECT_EQ(m_chainman->m_active_chainstate, m_chainman->m_ibd_chainstate.get());
    // Back at the full 1 MiB and not at the small share that a background chainstate has while a
    // snapshot one exists.
    EXPECT_EQ(m_chainman->m_ibd_chainstate->m_tip_cache_bytes, size_t{1} << 20);
    EXPECT_EQ(m_chainman->m_ibd_chainstate->m_db_cache_bytes, size_t{1} << 20);
}

TEST_F(SnapshotChainstate, ASuccessfulLoadInMemoryBecomesTheActiveChainstate)
{
    MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT))});
    // Sets the totals that activation divides between the two chainstates.
    WithLock([&] {
        m_chainman->m_total_coinstip_cache = 1 << 20;
        m_chainman->m_total_coinsdb_cache = 1 << 20;
        return true;
    });
    EXPECT_EQ(Activate(m_base_hash), "");
    EXPECT_TRUE(m_chainman->IsSnapshotActive());
    EXPECT_EQ(m_chainman->GetSnapshotBaseHeight(), BASE_HEIGHT);
    EXPECT_TRUE(Logged("[snapshot] successfully activated snapshot " + m_base_hash.ToString()));
    // In memory: no directory and no base block hash file.
    EXPECT_FALSE(fs::exists(SnapshotDir()));
    std::lock_guard lock{cs_main};
    // The tip is the base block at height 3 and not the last known header at 5, since a snapshot
    // brings the coins up to its base and no further.
    EXPECT_EQ(m_chainman->ActiveTip(), Entry(BASE_HEIGHT));
    // The block manager is told the base height too, so it has to agree with GetSnapshotBaseHeight
    // above.
    EXPECT_EQ(m_chainman->m_blockman.m_snapshot_height, BASE_HEIGHT);
}

} // namespace
