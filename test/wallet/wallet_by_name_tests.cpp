// Wallets by name over real SQLite files in a temporary "-walletdir" and a real regtest node (chainstate, mempool,
// settings file, chain interface): the paths a name may take, creating (plain, encrypted, refused), loading again
// after an unload, two loads of one name at once, a load that throws, and restoring from backups.

#include <wallet/wallet_by_name.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <node/ui_signals.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/loaded_wallets.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <node_init/node_interfaces_fixture.h>
#include <util/inert_peerman.h>
#include <wallet/node_wallet_fixture.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>

using namespace wallet;

namespace {

//! What the spends of these tests leave as fee: enough for the relay floor of an ML-DSA-87 spend.
constexpr CAmount BY_NAME_TEST_FEE{200'000};

// Tests act through Create, Load and Restore, which drive the real by-name functions and leave
// their outcome in m_status, m_error and m_warnings. A check must therefore read those members
// before the next helper call overwrites them. The helpers clear the error and warnings first, but
// hand over m_status as the previous call left it. MineTo and SignedByWallet supply chain data,
// and Unload takes a wallet fully out of memory so that the same name can be loaded from disk
// again.
class WalletByNameTest : public NodeWalletTest
{
protected:
    // Returns null on refusal, with the reason in m_error. Leaving load_on_start unset passes no
    // wish about the startup list, which differs from passing false.
    std::shared_ptr<CWallet> Create(const std::string& name, std::optional<bool> load_on_start = std::nullopt,
                                    uint64_t flags = WALLET_FLAG_DESCRIPTORS, const std::string& passphrase = "")
    {
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.new_wallet_flags = flags;
        // Built from the iterators because SecureString has its own allocator and is a different
        // type from std::string.
        options.new_wallet_passphrase = SecureString{passphrase.begin(), passphrase.end()};
        m_error.clear();
        m_warnings.clear();
        return CreateWallet(m_context, name, load_on_start, options, m_status, m_error, m_warnings);
    }

    // Writes the shared result members, so it may run on one thread at a time; a test with a
    // second loading thread has to give that thread its own locals.
    std::shared_ptr<CWallet> Load(const std::string& name)
    {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        m_error.clear();
        m_warnings.clear();
        return LoadWalletByName(m_context, name, std::nullopt, options, m_status, m_error, m_warnings);
    }

    // With load set to false a null return also means success, so callers must look at m_error or
    // at the copied file to tell the outcomes apart.
    std::shared_ptr<CWallet> Restore(const fs::path& backup, const std::string& name, bool load = true)
    {
        m_error.clear();
        m_warnings.clear();
        return RestoreWallet(m_context, backup, name, std::nullopt, m_status, m_error, m_warnings, load);
    }

    /** Unregisters the wallet and waits for its destruction. */
    void Unload(std::shared_ptr<CWallet>&& wallet)
    {
        // Taken before the pointer is moved away, as a weak reference does not keep the wallet
        // alive but can still tell afterwards whether it was destroyed.
        const std::weak_ptr<CWallet> watch{wallet};
        // The registry has to give up its reference before the wait below, which ends only when
        // the last one is gone. A test must not keep another copy of the pointer. On failure
        // ASSERT_TRUE leaves this helper only, and the calling test goes on.
        ASSERT_TRUE(UnregisterWallet(m_context, wallet, std::nullopt));
        ReleaseWalletAndWait(std::move(wallet));
        EXPECT_TRUE(watch.expired());
    }

    /** Builds and connects a block paying its coinbase to the script, then waits for the notifications. */
    iface_test::BlockPtr MineTo(const CScript& script)
    {
        // Builds on the current tip, so repeated calls form a chain. The wallets hear of a block
        // through the validation queue, and without the flush a test could look at a wallet that
        // has not seen its coinbase yet.
        regtest_chain::BlockSpec spec;
        spec.coinbase_script = script;
        const iface_test::BlockPtr block{m_builder.Build(TipHash(), spec)};
        EXPECT_TRUE(Process(block));
        m_chain->flushValidationQueue();
        return block;
    }

    /** A spend of output 0 of tx, signed by the wallet's managers. */
    static CTransactionRef SignedByWallet(CWallet& wallet, const CTransactionRef& tx, const CScript& to)
    {
        // The transaction has one input and one output, whose value is the spent amount less the
        // 200,000 fee; the coinbase passed in must be worth more than that.
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(COutPoint{tx->GetHash(), 0});
        mtx.vout.emplace_back(tx->vout[0].nValue - BY_NAME_TEST_FEE, to);
        // Signing needs the spent output's script and amount, which the transaction itself does
        // not carry, so they are handed over in this map under the same outpoint.
        const std::map<COutPoint, Coin> coins{{mtx.vin[0].prevout, Coin{tx->vout[0], 1, tx->IsCoinBase()}}};
        std::lock_guard lock{wallet.m_wallet_mutex};
        bool complete{false};
        // Each manager can sign only for scripts it has keys to, so all are asked and one success
        // is enough for the single input. The errors of the others are expected and dropped.
        for (ScriptPubKeyMan* manager : wallet.AllScriptPubKeyMans()) {
            std::map<int, bilingual_str> errors;
            complete |= manager->SignInputs(mtx, coins, SIGHASH_ALL, errors);
        }
        EXPECT_TRUE(complete);
        return MakeTransactionRef(mtx);
    }

    DatabaseStatus m_status{DatabaseStatus::SUCCESS};
    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;
};

TEST_F(WalletByNameTest, ACreatedWalletIsPrivateOnDiskRegisteredAndListedForStartup)
{
    auto wallet{Create("w1", /*load_on_start=*/true)};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    EXPECT_EQ(m_status, DatabaseStatus::SUCCESS);
    EXPECT_TRUE(m_warnings.empty());
    // The file must be readable and writable by its owner alone (0600) and its directory open to
    // the owner alone (0700), whatever the defaults of the process.
    EXPECT_EQ(PermsOf(m_walletdir / "w1" / "wallet.dat"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(PermsOf(m_walletdir / "w1"), fs::perms::owner_all);
    // Compares pointers, so the registry must hold this very object and no second one.
    EXPECT_EQ(LoadedWallets(m_context), std::vector<std::shared_ptr<CWallet>>{wallet});
    EXPECT_EQ(m_chain->rwSettingValue("wallet").WriteJson(), R"(["w1"])");

    // A wallet that was not asked to be blank comes with its six key managers already made. The
    // flags value is 2^34, a single bit, so creation added no further flag to the one requested.
    EXPECT_EQ(wallet->m_spk_managers.size(), 6u);
    EXPECT_EQ(wallet->GetWalletFlags(), 17179869184u);
    // Starts at zero so that a read which fills in nothing cannot pass for the stored number.
    int32_t min_version{0};
    EXPECT_TRUE(wallet->GetWalletDatabase().OpenBatch()->ReadInt("minversion", min_version));
    EXPECT_EQ(min_version, 169900);
}

TEST_F(WalletByNameTest, AnUnloadedWalletLoadsAgainByNameWithEverythingItHad)
{
    // Made at the tip's time, as if when that block was new: the regtest chain's old block times would otherwise
    // all lie before the wallet's birth.
    int64_t tip_time{0};
    // findBlock writes the block's time into tip_time through the FoundBlock request.
    ASSERT_TRUE(m_chain->findBlock(TipHash(), interfaces::FoundBlock{}.time(tip_time)));
    SetMockTime(tip_time);
    auto wallet{Create("w1")};
    // Zero returns to the real clock. This comes before the null check so that a failed creation
    // does not leave the time mocked.
    SetMockTime(0);
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    const auto dest{wallet->NewReceiveDestination(OutputType::MLDSA87, "pay")};
    ASSERT_TRUE(dest);
    const CScript script{ScriptForDestination(*dest)};
    std::vector<iface_test::BlockPtr> blocks;
    // With the usual coinbase maturity of 100 blocks, 101 blocks let the first coinbase be spent
    // in the next block: it has 100 blocks on top of it. The second coinbase is one block short,
    // which does not matter as it is only locked.
    for (int i = 0; i < 101; ++i) blocks.push_back(MineTo(script));

    // A spend the node has not seen, and a locked output.
    const CTransactionRef spend{SignedByWallet(*wallet, blocks[0]->vtx[0], regtest_chain::SpendKey::Ecdsa(9).Script())};
    const COutPoint locked{blocks[1]->vtx[0]->GetHash(), 0};
    // Copies of the wallet's state by value, since the object they come from is destroyed before
    // they are compared.
    std::set<Txid> txids;
    std::map<CTxDestination, std::optional<std::string>> labels;
    uint256 last_block;
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        // Inactive means recorded by the wallet without being in a block or in the mempool, which
        // is the state from which loading has to submit it again.
        ASSERT_NE(wallet->AddToWallet(spend, TxStateInactive{}), nullptr);
        WalletBatch batch{wallet->GetWalletDatabase()};
        // The batch makes the lock go to the database as well; a lock kept in memory only would be
        // lost with the unload.
        ASSERT_TRUE(wallet->LockOutput(locked, &batch));
        for (const auto& [txid, wtx] : wallet->mapWallet) txids.insert(txid);
        for (const auto& [d, entry] : wallet->m_address_book) labels.emplace(d, entry.m_label);
        last_block = wallet->GetLastBlockHash();
    }
    // 101 coinbases and the one unconfirmed spend.
    EXPECT_EQ(txids.size(), 102u);
    EXPECT_EQ(last_block, TipHash());
    // Shows that the node really does not know the spend, so finding it in the mempool at the end
    // can only be the work of the load.
    EXPECT_FALSE(m_chain->mempoolContains(spend->GetHash()));

    Unload(std::move(wallet));
    EXPECT_TRUE(LoadedWallets(m_context).empty());

    auto again{Load("w1")};
    ASSERT_NE(again, nullptr) << m_error.untranslated;
    EXPECT_EQ(LoadedWallets(m_context), std::vector<std::shared_ptr<CWallet>>{again});
    std::lock_guard lock{again->m_wallet_mutex};
    std::set<Txid> loaded_txids;
    for (const auto& [txid, wtx] : again->mapWallet) loaded_txids.insert(txid);
    EXPECT_EQ(loaded_txids, txids);
    std::map<CTxDestination, std::optional<std::string>> loaded_labels;
    for (const auto& [d, entry] : again->m_address_book) loaded_labels.emplace(d, entry.m_label);
    EXPECT_EQ(loaded_labels, labels);
    EXPECT_EQ(loaded_labels.at(*dest), std::optional<std::string>{"pay"});
    EXPECT_EQ(again->m_locked_outputs, std::set<COutPoint>{locked});
    // No block was connected while the wallet was unloaded, so the stored position still equals
    // the tip seen before.
    EXPECT_EQ(again->GetLastBlockHash(), last_block);

    // Started: the unconfirmed spend went back to the node, which holds it now.
    EXPECT_TRUE(m_chain->mempoolContains(spend->GetHash()));
    EXPECT_TRUE(again->mapWallet.at(spend->GetHash()).InMempool());
}

// Two threads meet in a fixed order. The loader thread stops inside its load and signals entered;
// this thread then tries the same name, sees the refusal, and sets release so that the loader can
// finish. Nothing depends on timing.
TEST_F(WalletByNameTest, ASecondLoadOfANameBeingLoadedIsRefused)
{
    auto wallet{Create("w1")};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    Unload(std::move(wallet));

    // The first load stops at its init message until the second has been answered.
    std::promise<void> entered, release;
    std::shared_future<void> released{release.get_future().share()};
    // Only the first matching message is held. If the second load ever got that far, it would pass
    // through instead of waiting on the test thread, which is the one that has to set release.
    std::atomic<bool> held{false};
    // The handler refers to the promises and the flag above, so it is declared after them and
    // disconnected before they are destroyed.
    boost::signals2::scoped_connection hold{g_node_ui_signals.ConnectInitMessage([&](const std::string& message) {
        if (message == "Loading wallet\xE2\x80\xA6" && !held.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    })};
    std::shared_ptr<CWallet> first;
    // The loader gets results of its own, as Load writes the members on the test thread meanwhile.
    // Starting from LOAD_FAILED means the final SUCCESS must have been written by the load.
    DatabaseStatus first_status{DatabaseStatus::LOAD_FAILED};
    bilingual_str first_error;
    std::thread loader{[&] {
        std::vector<bilingual_str> warnings;
        wallet::DatabaseOptions options;
        options.must_exist = true;
        first = LoadWalletByName(m_context, "w1", std::nullopt, options, first_status, first_error, warnings);
    }};
    // From here on the loader is known to be inside its load. The checks until the join are EXPECT
    // ones: leaving the test early would destroy a thread that is still joinable, which terminates
    // the program.
    entered.get_future().wait();
    EXPECT_EQ(Load("w1"), nullptr);
    EXPECT_EQ(m_error.untranslated, "Wallet already loading.");
    EXPECT_EQ(m_status, DatabaseStatus::LOAD_FAILED);
    // Must come before the join, since the loader waits for it and would otherwise never end.
    release.set_value();
    loader.join();
    ASSERT_NE(first, nullptr) << first_error.untranslated;
    EXPECT_EQ(first_status, DatabaseStatus::SUCCESS);
    EXPECT_EQ(LoadedWallets(m_context), std::vector<std::shared_ptr<CWallet>>{first});
}

TEST_F(WalletByNameTest, ANameHeldByAnotherCallIsRefusedWithWhatThatCallDoesAndNothingIsMade)
{
    auto wallet{Create("source")};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    // Kept outside the wallet directory, so that it is not itself a candidate for a wallet name.
    const fs::path backup{m_dir / "source.bak"};
    ASSERT_TRUE(wallet->BackupToFile(fs::PathToString(backup)));
    Unload(std::move(wallet));

    enum class Call { LOAD, CREATE, RESTORE };
    const auto run{[&](Call call, const std::string& name) {
        switch (call) {
        case Call::LOAD: return Load(name);
        case Call::CREATE: return Create(name);
        case Call::RESTORE: return Restore(backup, name);
        }
        // Unreachable for the three enumerators; it gives the lambda a value on the path after the
        // switch.
        return std::shared_ptr<CWallet>{};
    }};
    // The holder decides the wording and the refused call decides the status: CREATE_FAILED for a
    // creation, LOAD_FAILED for a load or a restore. A load that meets another load is the one
    // pair with a shorter text that leaves out the name.
    const struct {
        WalletNameUse holder;
        Call call;
        std::string error;
        DatabaseStatus status;
    } cases[]{
        {WalletNameUse::LOADING, Call::LOAD, "Wallet already loading.", DatabaseStatus::LOAD_FAILED},
        {WalletNameUse::LOADING, Call::CREATE, "Wallet w is being loaded; try again when that has finished",
         DatabaseStatus::CREATE_FAILED},
        {WalletNameUse::CREATING, Call::LOAD, "Wallet w is being created; try again when that has finished",
         DatabaseStatus::LOAD_FAILED},
        {WalletNameUse::CREATING, Call::RESTORE, "Wallet w is being created; try again when that has finished",
         DatabaseStatus::LOAD_FAILED},
        {WalletNameUse::RESTORING, Call::CREATE, "Wallet w is being restored; try again when that has finished",
         DatabaseStatus::CREATE_FAILED},
        {WalletNameUse::MIGRATING, Call::RESTORE, "Wallet w is being migrated; try again when that has finished",
         DatabaseStatus::LOAD_FAILED},
        {WalletNameUse::UNLOADING, Call::LOAD, "Wallet w is being unloaded; try again when that has finished",
         DatabaseStatus::LOAD_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Every spelling of the one place is the one name.
        for (const std::string held : {"w", "w/", "./w", "x/../w"}) {
            // Lives for one round of the loop, so the next spelling finds the name free. The call
            // always asks for plain "w", and the directory check shows that it was turned away
            // before anything was made.
            const WalletNameHold hold{held, c.holder};
            ASSERT_TRUE(hold.Held());
            EXPECT_EQ(run(c.call, "w"), nullptr);
            EXPECT_EQ(m_error.untranslated, c.error);
            EXPECT_EQ(m_status, c.status);
            EXPECT_FALSE(fs::exists(m_walletdir / "w"));
        }
    }
    // Free again once the holder is done, and a holder's own restore runs under its hold.
    {
        // This overload takes the hold in place of a name. Restoring by the name "w" here would be
        // refused by the very hold that this caller owns.
        const WalletNameHold hold{"w", WalletNameUse::MIGRATING};
        m_error.clear();
        // Null is the expected result because loading was not asked for; the empty error and the
        // file on disk are what show success. The error is cleared by hand as the Restore helper
        // is not used.
        EXPECT_EQ(RestoreWallet(m_context, backup, hold, std::nullopt, m_status, m_error, m_warnings,
                                /*load_after_restore=*/false), nullptr);
        EXPECT_TRUE(m_error.empty()) << m_error.untranslated;
        EXPECT_TRUE(fs::exists(m_walletdir / "w" / "wallet.dat"));
    }
    // The hold ended with the block above; while it lived this load would have been refused.
    auto restored{Load("w")};
    ASSERT_NE(restored, nullptr) << m_error.untranslated;
}

TEST_F(WalletByNameTest, AnUnloadWaitsForTheCallThatHoldsItsNameThenAppliesItsOwnSetting)
{
    // The returned pointer is dropped with the statement, so the test keeps no reference that
    // would delay the wallet's destruction later on.
    ASSERT_NE(Create("w", /*load_on_start=*/true), nullptr) << m_error.untranslated;
    ASSERT_EQ(m_chain->rwSettingValue("wallet").WriteJson(), R"(["w"])");
    std::shared_ptr<CWallet> unloaded;
    std::vector<bilingual_str> warnings;
    // A name no loaded wallet has is answered at once, held or not.
    {
        // This thread owns the hold, so an unload that waited for it here would never return.
        const WalletNameHold other{"other", WalletNameUse::LOADING};
        EXPECT_EQ(UnloadWalletByName(m_context, "other", false, warnings, unloaded), WalletUnload::NOT_LOADED);
    }
    // A rescan holding the wallet keeps it loaded.
    {
        std::shared_ptr<CWallet> wallet{FindLoadedWallet(m_context, "w")};
        // The reserver works on the wallet by reference. Resetting the local pointer leaves the
        // registered one to keep the wallet alive, which holds because the refused unload does not
        // unregister it.
        WalletRescanReserver reserver{*wallet};
        ASSERT_TRUE(reserver.TryReserve());
        wallet.reset();
        EXPECT_EQ(UnloadWalletByName(m_context, "w", false, warnings, unloaded), WalletUnload::RESCANNING);
        EXPECT_NE(FindLoadedWallet(m_context, "w"), nullptr);
        EXPECT_EQ(unloaded, nullptr);
    }

    // The load that registered "w" has yet to write its setting: the unload waits for it, spelled another way.
    std::optional<WalletNameHold> load;
    // An optional, so that the hold can be ended at a chosen moment in the middle of the test.
    load.emplace("./w", WalletNameUse::LOADING);
    // The async policy is needed: a deferred call would start only at get(), and the loop below,
    // which waits until someone awaits the hold, would spin forever. The captured warnings and
    // result belong to that thread until get() returns.
    auto unload{std::async(std::launch::async,
                           [&] { return UnloadWalletByName(m_context, "w", false, warnings, unloaded); })};
    while (!load->Awaited()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    EXPECT_NE(FindLoadedWallet(m_context, "w"), nullptr);
    // Plays the part of the load's last step, writing "w" to the startup list while the unload is
    // waiting. Had the unload applied its own setting first, the list would end as ["w"] instead
    // of the [] checked below.
    ApplyLoadOnStartSetting(*m_chain, "w", /*load_on_start=*/true, m_warnings);
    // Has to come before get(), because the unload finishes only after the hold is gone.
    load.reset();
    EXPECT_EQ(unload.get(), WalletUnload::UNLOADED);
    EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
    EXPECT_EQ(m_chain->rwSettingValue("wallet").WriteJson(), "[]");
    EXPECT_TRUE(warnings.empty());
    // The unload hands the last steps to its caller: the wallet is unregistered, but it is
    // destroyed only when this returned pointer is released.
    const std::weak_ptr<CWallet> watch{unloaded};
    ReleaseWalletAndWait(std::move(unloaded));
    EXPECT_TRUE(watch.expired());
    // The name is free again, and a second unload finds nothing.
    EXPECT_TRUE(WalletNameHold("w", WalletNameUse::LOADING).Held());
    EXPECT_EQ(UnloadWalletByName(m_context, "w", false, warnings, unloaded), WalletUnload::NOT_LOADED);
}

TEST_F(WalletByNameTest, EverySpellingOfOnePlaceOnDiskIsOneHeldName)
{
    fs::create_directories(m_walletdir / "real");
    fs::create_directory_symlink(m_walletdir / "real", m_walletdir / "link");
    // The wallet directory reached through a link, as under a data directory that is a symlink.
    fs::create_directory_symlink(m_walletdir, m_dir / "walletdir_link");
    const auto text{[](const fs::path& path) { return fs::PathToString(path); }};
    // Each row gives two spellings of one place. They cover links inside the wallet directory, a
    // link to the directory itself, dot segments, trailing slashes, and places that do not exist
    // yet.
    const struct {
        std::string held;
        std::string other;
    } same[]{
        {"real", "link"},
        {"link", text(m_walletdir / "real")},
        {"real", text(m_dir / "walletdir_link" / "real")},
        {"real", text(m_dir / "walletdir_link" / "link")},
        {"real", "./real"},
        {"real", "real/"},
        {"./real/", "link//"},
        // Not there yet: the part that exists is resolved, the rest made normal.
        {"new", "./new/"},
        {"new", "gone/../new"},
        {"new", text(m_dir / "walletdir_link" / "new")},
        {"link/new", "real/new/"},
        {"link/new", text(m_dir / "walletdir_link" / "link" / "new")},
    };
    for (const auto& c : same) {
        SCOPED_TRACE(c.held + " / " + c.other);
        // Tried in both orders, so that the match does not depend on which spelling took the hold
        // first.
        for (const auto& [first, second] : {std::pair{c.held, c.other}, std::pair{c.other, c.held}}) {
            const WalletNameHold hold{first, WalletNameUse::RESTORING};
            ASSERT_TRUE(hold.Held());
            const WalletNameHold beside{second, WalletNameUse::CREATING};
            EXPECT_FALSE(beside.Held());
            // The refusal names the wallet as the refused caller spelled it, but tells what the
            // holder is doing: "restored", not "created".
            EXPECT_EQ(beside.Refusal().untranslated,
                      "Wallet " + second + " is being restored; try again when that has finished");
        }
        // Released with its holder.
        EXPECT_TRUE(WalletNameHold(c.other, WalletNameUse::CREATING).Held());
    }
    // Other places stay apart, a name inside a linked directory from the link itself included.
    const WalletNameHold real{"real", WalletNameUse::CREATING};
    // "walletdir_link" is taken relative to the wallet directory, where nothing of that name
    // exists, so it is not the link in m_dir. The last entry is the same place as "new", yet it is
    // accepted because each hold in the loop ends with its own statement.
    const std::vector<std::string> apart{"new", "link/new", "walletdir_link", text(m_dir / "walletdir_link" / "new")};
    for (const std::string& other : apart) {
        EXPECT_TRUE(WalletNameHold(other, WalletNameUse::CREATING).Held()) << other;
    }
    // Taking a hold on a name must not create its directory.
    EXPECT_FALSE(fs::exists(m_walletdir / "new"));
}

TEST_F(WalletByNameTest, ARestoreFromAnythingButARegularFileIsRefusedAtOnceAndMakesNothing)
{
    const fs::path fifo{m_dir / "backup.fifo"};
    // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never reaches an
    // end. The kind of file has to be checked before opening or copying, or this test would hang
    // instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& source : {fifo, fs::path{"/dev/zero"}, m_dir}) {
        SCOPED_TRACE(fs::PathToString(source));
        EXPECT_EQ(Restore(source, "r"), nullptr);
        EXPECT_EQ(m_status, DatabaseStatus::BAD_BACKUP_FILE);
        EXPECT_EQ(m_error.untranslated, "Backup file '" + fs::PathToString(source) + "' is not a regular file");
        EXPECT_FALSE(fs::exists(m_walletdir / "r"));
    }
}

// The exception comes late, when the wallet object already exists, so the load has to undo its
// work: the object must not stay registered, and the name and the database must be free.
TEST_F(WalletByNameTest, AnyExceptionOfALoadIsReportedAndFreesTheName)
{
    auto wallet{Create("w1")};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    Unload(std::move(wallet));

    // An empty load callback throws std::bad_function_call, which is no runtime error, once the wallet is made.
    auto empty{HandleLoadWallet(m_context, LoadWalletCallback{})};
    EXPECT_EQ(Load("w1"), nullptr);
    EXPECT_EQ(m_status, DatabaseStatus::LOAD_FAILED);
    // The text of the exception becomes the error as it is, without a prefix.
    EXPECT_EQ(m_error.untranslated, std::bad_function_call{}.what());
    EXPECT_TRUE(LoadedWallets(m_context).empty());

    // Neither the name nor the file is held by the failed attempt.
    empty.reset();
    // The callback is gone by now, as it would throw again in this load. Success here is the proof
    // that the failed attempt let go of both the name and the database file.
    auto again{Load("w1")};
    ASSERT_NE(again, nullptr) << m_error.untranslated;
}

TEST_F(WalletByNameTest, OnlyPathsThatCanHoldAWalletResolve)
{
    fs::create_directories(m_walletdir / "dir");
    std::ofstream{m_walletdir / "plain.dat"} << "x";
    std::ofstream{m_walletdir / "dir" / "file.dat"} << "x";
    std::ofstream{m_dir / "outside.dat"} << "x";
    fs::create_directory_symlink(m_walletdir / "dir", m_walletdir / "link_to_dir");
    fs::create_symlink(m_walletdir / "plain.dat", m_walletdir / "link_to_file");
    // A data file is accepted only as a real file directly in the wallet directory: "plain.dat"
    // passes, while one in a subdirectory, one reached through a link and one outside are refused.
    // Directories pass also through a link, and so does a name that does not exist yet.
    const std::vector<std::pair<std::string, bool>> rows{
        {"fresh", true},           {"dir", true},           {"link_to_dir", true},
        {"plain.dat", true},       {"dir/file.dat", false}, {"link_to_file", false},
        {fs::PathToString(m_dir / "outside.dat"), false},   {"", true},
    };
    for (const auto& [name, accepted] : rows) {
        const util::Result<fs::path> path{ResolveWalletPath(name)};
        EXPECT_EQ(path.has_value(), accepted) << name;
        if (path) {
            // The result is the joined path with links left as they are. The empty name is treated
            // apart because joining an empty part adds a trailing separator, and the two paths
            // would then compare unequal.
            EXPECT_EQ(*path, name.empty() ? m_walletdir : m_walletdir / name) << name;
        }
    }
    EXPECT_EQ(util::ResultErrorText(ResolveWalletPath("dir/file.dat")).untranslated,
              "Invalid -wallet path 'dir/file.dat'. -wallet path should point to a directory where wallet.dat and "
              "database/log.?????????? files can be stored, a location where such a directory could be created, or "
              "(for backwards compatibility) the name of an existing data file in -walletdir (\"" +
                  fs::PathToString(m_walletdir) + "\")");

    EXPECT_EQ(Load("dir/file.dat"), nullptr);
    EXPECT_EQ(m_status, DatabaseStatus::BAD_PATH);
    EXPECT_TRUE(m_error.untranslated.starts_with("Wallet file verification failed. Invalid -wallet path 'dir/file.dat'"))
        << m_error.untranslated;

    // A wallet directory that went away refuses every name instead of stopping the node.
    fs::remove_all(m_walletdir);
    // The same name was accepted above while the directory existed, so the refusal comes from the
    // missing directory and not from the name.
    EXPECT_FALSE(ResolveWalletPath("fresh").has_value());
    EXPECT_EQ(Load("fresh"), nullptr);
    EXPECT_EQ(m_status, DatabaseStatus::BAD_PATH);
}

TEST_F(WalletByNameTest, ANameWithAZeroByteReachesNoFiles)
{
    // "w1" really exists and is loaded, so a name cut at its zero byte would reach an actual
    // wallet and the test would notice.
    auto wallet{Create("w1")};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    const fs::path backup{m_dir / "backup.dat"};
    ASSERT_TRUE(wallet->BackupToFile(fs::PathToString(backup)));

    // The system would read each of these paths only up to the zero byte: "w1" for the first two.
    using namespace std::string_literals;
    // The s suffix keeps the full length of the literals; made from a plain character pointer, the
    // strings would end at the first zero byte. Failures print the size, as the names do not print
    // readably.
    for (const std::string& name : {"w1\0x"s, "w1\0"s, "\0../elsewhere"s}) {
        EXPECT_FALSE(ResolveWalletPath(name).has_value()) << name.size();
        EXPECT_EQ(Load(name), nullptr) << name.size();
        EXPECT_EQ(m_status, DatabaseStatus::BAD_PATH) << name.size();
    }
    EXPECT_EQ(LoadedWallets(m_context), std::vector<std::shared_ptr<CWallet>>{wallet});

    EXPECT_EQ(Restore(backup, "r1\0x"s), nullptr);
    EXPECT_EQ(m_status, DatabaseStatus::BAD_PATH);
    // Looks for "r1", the directory that a path cut at the zero byte would have made.
    EXPECT_FALSE(fs::exists(m_walletdir / "r1"));
}

TEST_F(WalletByNameTest, RefusedFlagsTouchNoFile)
{
    // Each row breaks one rule: a passphrase with private keys disabled, an external signer with
    // private keys still enabled, and an external signer without descriptor support.
    const std::vector<std::tuple<uint64_t, std::string, std::string>> rows{
        {WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS, "secret",
         "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so "
         "cannot be used for wallets with private keys disabled."},
        {WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, "",
         "Private keys must be disabled when using an external signer"},
        {WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS, "",
         "Descriptor support must be enabled when using an external signer"},
    };
    for (const auto& [flags, passphrase, message] : rows) {
        EXPECT_EQ(Create("refused", std::nullopt, flags, passphrase), nullptr);
        EXPECT_EQ(m_status, DatabaseStatus::CREATE_FAILED);
        EXPECT_EQ(m_error.untranslated, message);
        // The flags are judged before anything is written, so not even an empty directory may
        // remain.
        EXPECT_FALSE(fs::exists(m_walletdir / "refused"));
    }
    EXPECT_TRUE(LoadedWallets(m_context).empty());
}

TEST_F(WalletByNameTest, ACreationThatFailsAfterItsFileWasMadeRemovesOnlyWhatItMade)
{
    // An external-signer wallet without "-signer": the set-up of its keys fails once the file is there.
    const uint64_t signer_flags{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                WALLET_FLAG_BLANK_WALLET};
    const std::string reason{"Wallet creation failed. restart orrindeld with -signer=<cmd>"};
    // The last two names lie in directories that do not exist, so the creation makes the parents
    // as well and has to remove them again. That is why "nested" and "outside" themselves are
    // checked below, and not only their "dev" entries.
    const std::vector<std::string> names{"dev", "nested/dev", (m_dir / "outside" / "dev").Utf8String()};
    for (const std::string& name : names) {
        EXPECT_EQ(Create(name, std::nullopt, signer_flags), nullptr) << name;
        EXPECT_EQ(m_status, DatabaseStatus::CREATE_FAILED) << name;
        EXPECT_EQ(m_error.untranslated, reason) << name;
    }
    EXPECT_FALSE(fs::exists(m_walletdir / "dev"));
    EXPECT_FALSE(fs::exists(m_walletdir / "nested"));
    EXPECT_FALSE(fs::exists(m_dir / "outside"));

    // A directory that was there keeps what it held and loses only the new file and its journal.
    fs::create_directories(m_walletdir / "kept");
    std::ofstream{m_walletdir / "kept" / "notes.txt"} << "mine";
    EXPECT_EQ(Create("kept", std::nullopt, signer_flags), nullptr);
    // Counts the entries left in the directory. One entry, which the next check shows to be
    // notes.txt, means that neither the database nor its journal remains.
    EXPECT_EQ(std::distance(fs::directory_iterator{m_walletdir / "kept"}, fs::directory_iterator{}), 1);
    EXPECT_TRUE(fs::exists(m_walletdir / "kept" / "notes.txt"));
    EXPECT_TRUE(LoadedWallets(m_context).empty());

    // The name is free again.
    EXPECT_NE(Create("dev"), nullptr) << m_error.untranslated;
}

TEST_F(WalletByNameTest, APassphraseGivesAnEncryptedLockedWalletWithKeysMadeAfterTheEncryption)
{
    auto wallet{Create("enc", std::nullopt, WALLET_FLAG_DESCRIPTORS, "secret")};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    EXPECT_EQ(m_status, DatabaseStatus::SUCCESS);
    EXPECT_TRUE(wallet->HasMasterKeys());
    // A new encrypted wallet is handed over locked, although its keys could only be generated
    // while it was unlocked; the caller has to unlock it with the passphrase.
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        // Six active managers out of six in all: no unencrypted set made before the encryption
        // stays behind as inactive managers.
        EXPECT_EQ(wallet->ActiveScriptPubKeyMans().size(), 6u);
        EXPECT_EQ(wallet->m_spk_managers.size(), 6u);
        EXPECT_TRUE(wallet->AnyCryptedKeys());
    }
    EXPECT_TRUE(wallet->UnlockWithPassphrase(SecureString{"secret"}));

    // Asked blank, it stays blank: nothing generated, still encrypted.
    auto blank{Create("blank", std::nullopt, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET, "secret")};
    ASSERT_NE(blank, nullptr) << m_error.untranslated;
    EXPECT_TRUE(blank->HasMasterKeys());
    EXPECT_TRUE(blank->IsKeyStoreLocked());
    EXPECT_TRUE(blank->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    EXPECT_TRUE(blank->m_spk_managers.empty());
}

TEST_F(WalletByNameTest, ARestoredWalletIsPrivateWhateverTheBackupsMode)
{
    auto wallet{Create("w1")};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    const fs::path backup{m_dir / "backup.dat"};
    ASSERT_TRUE(wallet->BackupToFile(fs::PathToString(backup)));
    // Mode 0644, set exactly because of the replace option. A copy that took over the mode of its
    // source would fail the checks on the restored file.
    fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read, fs::perm_options::replace);

    auto restored{Restore(backup, "r1")};
    ASSERT_NE(restored, nullptr) << m_error.untranslated;
    EXPECT_EQ(PermsOf(m_walletdir / "r1" / "wallet.dat"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(PermsOf(m_walletdir / "r1"), fs::perms::owner_all);
    // The original stays loaded next to its copy, and the registry lists them in the order they
    // were loaded.
    EXPECT_EQ(LoadedWallets(m_context), (std::vector<std::shared_ptr<CWallet>>{wallet, restored}));
    // The manager ids are compared as sets to show that the copy holds the same managers as the
    // original, not freshly generated ones.
    std::set<uint256> ids, restored_ids;
    for (const auto& [id, manager] : wallet->m_spk_managers) ids.insert(id);
    for (const auto& [id, manager] : restored->m_spk_managers) restored_ids.insert(id);
    EXPECT_EQ(restored_ids, ids);

    // Without loading the copy stays and nothing is returned.
    EXPECT_EQ(Restore(backup, "r2", /*load=*/false), nullptr);
    // Null is the normal answer for a restore without loading, so the file on disk is what shows
    // that it worked.
    EXPECT_TRUE(fs::exists(m_walletdir / "r2" / "wallet.dat"));
    EXPECT_EQ(FindLoadedWallet(m_context, "r2"), nullptr);
}

TEST_F(WalletByNameTest, RestoringOntoAnExistingDatabaseFailsAndLeavesItAlone)
{
    auto wallet{Create("w1")};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    const fs::path backup{m_dir / "backup.dat"};
    ASSERT_TRUE(wallet->BackupToFile(fs::PathToString(backup)));
    const fs::path target{m_walletdir / "w1" / "wallet.dat"};
    // The full content is kept and compared afterwards, so a file that was replaced or partly
    // overwritten is noticed, not just a missing one.
    const std::string before{ReadFileText(target)};

    EXPECT_EQ(Restore(backup, "w1"), nullptr);
    EXPECT_EQ(m_status, DatabaseStatus::ALREADY_EXISTS);
    EXPECT_EQ(m_error.untranslated,
              "Failed to restore wallet. Database file exists in '" + fs::PathToString(target) + "'.");
    EXPECT_EQ(ReadFileText(target), before);
    // "w1" is loaded during the refused restore and must remain registered.
    EXPECT_EQ(LoadedWallets(m_context), std::vector<std::shared_ptr<CWallet>>{wallet});

    // Here the name itself is an existing file rather than a directory with a database in it. It
    // is refused with the same status but a slightly different text, and its content must survive.
    std::ofstream{m_walletdir / "a_file"} << "x";
    EXPECT_EQ(Restore(backup, "a_file"), nullptr);
    EXPECT_EQ(m_status, DatabaseStatus::ALREADY_EXISTS);
    EXPECT_EQ(m_error.untranslated,
              "Failed to restore wallet. Database file exists '" + fs::PathToString(m_walletdir / "a_file") + "'.");
    EXPECT_EQ(ReadFileText(m_walletdir / "a_file"), "x");

    EXPECT_EQ(Restore(m_dir / "missing.dat", "r3"), nullptr);
    EXPECT_EQ(m_status, DatabaseStatus::BAD_BACKUP_FILE);
    EXPECT_EQ(m_error.untranslated, "Backup file does not exist");
    EXPECT_FALSE(fs::exists(m_walletdir / "r3"));
}

TEST_F(WalletByNameTest, ARestoreWhoseLoadFailsRemovesOnlyWhatItMade)
{
    const fs::path garbage{m_dir / "garbage.dat"};
    // A regular file, so it passes the check on the kind of file and is copied; only the load then
    // finds that it is no SQLite database. This reaches the clean-up after the copy.
    std::ofstream{garbage} << std::string(8192, 'g');

    EXPECT_EQ(Restore(garbage, "r1"), nullptr);
    EXPECT_FALSE(m_error.empty());
    // The restore made this directory itself, so it goes together with the copied file, unlike
    // "r2" below, which existed before.
    EXPECT_FALSE(fs::exists(m_walletdir / "r1"));

    // A directory that was there already stays, without the copied file.
    fs::create_directories(m_walletdir / "r2");
    EXPECT_EQ(Restore(garbage, "r2"), nullptr);
    EXPECT_TRUE(fs::is_directory(m_walletdir / "r2"));
    EXPECT_FALSE(fs::exists(m_walletdir / "r2" / "wallet.dat"));
    EXPECT_TRUE(LoadedWallets(m_context).empty());
}

} // namespace
