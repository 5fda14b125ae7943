// Migration of legacy wallet files by name over a real regtest node: the legacy files are built as a legacy wallet
// would have stored its records and written page by page by the fixture writer; the migrated wallets are real
// SQLite files, reloaded into the node and, after an unload, loaded again.

#include <wallet/migrate_wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <script/solver.h>
#include <textformat.h>
#include <util/time.h>
#include <chain.h>
#include <wallet/context.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/loaded_wallets.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>
#include <wallet/walletdb.h>

#include <node_init/node_interfaces_fixture.h>
#include <util/inert_peerman.h>
#include <wallet/bdb_fixture.h>
#include <wallet/descriptor_spkm_test_util.h>
#include <wallet/legacy_spkm_test_util.h>
#include <wallet/node_wallet_fixture.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;

namespace {

// Exercises migration by name end to end. Most tests first let WriteLegacy fill a scratch wallet
// and copy its records into a legacy file under the wallet directory. Migrate then runs under a
// fixed clock, and the checks read the returned wallets, the files on disk and the registry in
// m_context. The registry outlives each call, so tests drop their own pointers to a wallet before
// it is released. Load and the migrated result are compared through flags, ownership, balances and
// exact error texts.
constexpr int64_t MIGRATION_TEST_TIME{1'700'000'000};

//! What a legacy fixture holds, for the checks after migration.
struct LegacyFixture {
    // Filled in order: keys[0] gets the first coinbase, keys[1] is paid by the unconfirmed spend,
    // and keys[2] takes part in no transaction.
    std::vector<CTxDestination> keys;   //!< the HD keys handed out
    CScript watched;                    //!< watched, not owned
    CScript solvable;                   //!< solvable, neither watched nor owned
    std::vector<Txid> txids;            //!< main only, watch-only only, both
};

// Both ties must list the same fields in the same order. The amounts are compared by position, so
// two swapped names could still compile while comparing different balances, and a field left out
// of both would go unchecked.
bool SameBalance(const WalletBalance& a, const WalletBalance& b)
{
    return std::tie(a.m_trusted, a.m_untrusted_pending, a.m_immature, a.m_watch_only_trusted,
                    a.m_watch_only_untrusted_pending, a.m_watch_only_immature) ==
           std::tie(b.m_trusted, b.m_untrusted_pending, b.m_immature, b.m_watch_only_trusted,
                    b.m_watch_only_untrusted_pending, b.m_watch_only_immature);
}

class MigrateWalletTest : public NodeWalletTest
{
protected:
    void SetUp() override
    {
        NodeWalletTest::SetUp();
        // The source wallets get a directory of their own, so they never share a path with the
        // wallet of the same name under m_walletdir.
        fs::create_directories(m_dir / "scratch");
    }

    // Takes over the caller's pointer: the registry lets go first, then the last owner is released
    // and waited for. Callers drop any other owning pointer beforehand, because a copy still held
    // would keep the wallet alive.
    void Unload(std::shared_ptr<CWallet>&& wallet)
    {
        UnregisterWallet(m_context, wallet, std::nullopt);
        ReleaseWalletAndWait(std::move(wallet));
    }

    /**
     * A legacy wallet named name under the wallet directory: fill runs on a legacy SQLite wallet of the scratch
     * directory (flags as given, HD seed and key manager set up unless blank), whose records are then written as a
     * legacy file, "wallet.dat" of the wallet's own directory (or the file of the name itself with as_file).
     */
    fs::path WriteLegacy(const std::string& name, uint64_t flags,
                         const std::function<void(CWallet&, LegacyScriptPubKeyMan&)>& fill, bool as_file = false,
                         bool with_seed = true)
    {
        // An empty name appended to the path would give the scratch directory itself, so the
        // unnamed wallet is built under "default" instead.
        const fs::path scratch{m_dir / "scratch" / (name.empty() ? "default" : name)};
        // Lives outside the block below, so the records survive the scratch wallet. The map keeps
        // them ordered by key bytes, the order in which they are handed to BdbLeavesOf.
        std::map<std::vector<std::byte>, std::vector<std::byte>> records;
        CBlockLocator tip;
        EXPECT_TRUE(m_chain->findBlock(TipHash(), interfaces::FoundBlock{}.locator(tip)));
        {
            // The wallet has no chain attached, so blocks mined by fill do not reach it by
            // themselves. Transactions have to be stored as records, which is what StoreTx is for.
            CWallet wallet{nullptr, name, wallet_object_test::OpenSQLiteWallet(scratch)};
            // Set before any key is generated, so that only a handful of key records end up in the
            // file.
            wallet.m_keypool_size = 3;
            wallet.InitWalletFlags(flags);
            // Held while fill runs, so the callbacks may use wallet calls that need the mutex and
            // must not lock it again themselves. Being declared after the wallet, the lock is
            // released before the wallet and its mutex are destroyed.
            std::lock_guard lock{wallet.m_wallet_mutex};
            wallet.RaiseMinVersion(FEATURE_LATEST, nullptr);
            LegacyScriptPubKeyMan* legacy{wallet.EnsureLegacyScriptPubKeyMan()};
            EXPECT_TRUE(legacy);
            // Flags of 0 with the default with_seed give a seeded wallet. A blank or keyless flag
            // suppresses the seed, and with_seed=false does so while the flags still say nothing
            // about missing keys, which is the case the "wo" tests need.
            if (with_seed && !(flags & (WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS))) {
                EXPECT_TRUE(legacy->SetupKeyGeneration());
            }
            if (fill) fill(wallet, *legacy);
            // A wallet attached to a chain always had its best block stored: here the tip before fill mined, so
            // that every load scans the blocks fill added.
            EXPECT_TRUE(WalletBatch{wallet.GetWalletDatabase()}.StoreBestBlock(tip));
            // Read only after set-up and fill, either of which may change the flags, so the value
            // matches what goes into the file.
            m_written_flags = wallet.GetWalletFlags();
            for (const auto& [key, value] : AllRecords(wallet.GetWalletDatabase())) records.emplace(key, value);
        }
        // For "plain.dat" with as_file the result is m_walletdir/plain.dat, without it
        // m_walletdir/plain.dat/wallet.dat. The empty name puts wallet.dat directly into the
        // wallet directory.
        const fs::path file{as_file ? m_walletdir / name : m_walletdir / name / "wallet.dat"};
        fs::create_directories(file.parent_path());
        // Runs after the scratch wallet is closed; from here on the legacy file has no tie to the
        // SQLite file it came from.
        WriteBdbFile(file, BdbLeavesOf(records, {}));
        return file;
    }

    /** Stores a wallet transaction record directly, as an old wallet would have it. */
    static void StoreTx(CWallet& wallet, const CTransactionRef& tx, const TxState& state)
    {
        // Only the database is written; the wallet's in-memory transaction map stays as it was.
        // Migration therefore meets the transaction the way it would in a file from disk.
        CWalletTx wtx{tx, state};
        wtx.m_time_received = MIGRATION_TEST_TIME;
        // The post-increment gives this transaction the current position and leaves the next one
        // for the counter: a transaction at position 0 is followed by a stored counter of 1. The
        // counter is saved below so that a later load does not hand out the same position twice.
        wtx.m_order_pos = wallet.m_order_pos_next++;
        WalletBatch batch{wallet.GetWalletDatabase()};
        EXPECT_TRUE(batch.StoreTx(wtx));
        EXPECT_TRUE(batch.StoreOrderPosNext(wallet.m_order_pos_next));
    }

    /** The full fixture: three HD keys, a watched and a solvable-only script, two coinbases (to the first key and
     *  to the watched script, mined on the node) and an unconfirmed spend of the second paying the second key and
     *  the watched script; a receive entry for the first key and for the watched destination, and a send entry. */
    LegacyFixture WriteFullLegacy(const std::string& name)
    {
        LegacyFixture fixture;
        const CPubKey watched_pub{FixedKey(5).ComputePubKey()};
        // Only the script of key 5 is given to the wallet, never its private key, so the output
        // can be recognised but not spent.
        fixture.watched = ScriptForDestination(WitnessV0KeyHash(watched_pub.GetID()));
        // A 2-of-2 multisig of two foreign keys. The wallet later learns just this redeem script
        // through AddCScript, so it can describe the script-hash output without watching it or
        // holding a key for it.
        const CScript redeem{
            ScriptForMultisig(2, {FixedKey(7).ComputePubKey(), FixedKey(8).ComputePubKey()}, /*sort=*/false)};
        fixture.solvable = ScriptForDestination(ScriptHashOfScript(redeem));

        // Kept beyond the loop below because the spend needs the second block's coinbase as its
        // input.
        std::vector<iface_test::BlockPtr> blocks;
        // The callback captures by reference, which is sound because WriteLegacy runs it before
        // returning. A failed ASSERT inside it leaves only the callback: WriteLegacy still goes on
        // to write a file, with whatever was stored by then.
        WriteLegacy(name, 0, [&](CWallet& wallet, LegacyScriptPubKeyMan& legacy) {
            for (int i = 0; i < 3; ++i) {
                auto dest{legacy.GetNewDestination(OutputType::BECH32)};
                ASSERT_TRUE(dest);
                fixture.keys.push_back(*dest);
            }
            ASSERT_TRUE(legacy.AddWatchScript(fixture.watched, MIGRATION_TEST_TIME));
            ASSERT_TRUE(legacy.AddCScript(redeem));

            // The order fixes the meaning of the txids: index 0 pays the first HD key and index 1
            // the watched script. The checks after migration address them by index.
            for (const CScript& script : {ScriptForDestination(fixture.keys[0]), fixture.watched}) {
                regtest_chain::BlockSpec spec;
                spec.coinbase_script = script;
                // Each block builds on the current tip, so the first has to be processed before
                // the second is built.
                blocks.push_back(m_builder.Build(TipHash(), spec));
                ASSERT_TRUE(Process(blocks.back()));
                const auto& block{blocks.back()};
                // Recorded after the block was processed, so TipHeightNow is the height of this
                // very block. The last argument is the position within the block, 0 for a
                // coinbase.
                StoreTx(wallet, block->vtx[0], TxStateConfirmed{block->GetHash(), TipHeightNow(), 0});
                fixture.txids.push_back(block->vtx[0]->GetHash());
            }
            CMutableTransaction spend;
            spend.version = 2;
            // Spends output 0 of the coinbase to the watched script. The transaction is neither
            // signed nor given to the node; it exists only as a wallet record, which is enough for
            // deciding where it belongs.
            spend.vin.emplace_back(COutPoint{blocks[1]->vtx[0]->GetHash(), 0});
            // One output for an HD key and one for the watched script, so both the main and the
            // watch-only wallet have a claim, and txids[2] is expected in both.
            spend.vout.emplace_back(1'000'000, ScriptForDestination(fixture.keys[1]));
            spend.vout.emplace_back(2'000'000, fixture.watched);
            const CTransactionRef spend_ref{MakeTransactionRef(spend)};
            StoreTx(wallet, spend_ref, TxStateInactive{});
            fixture.txids.push_back(spend_ref->GetHash());

            EXPECT_TRUE(wallet.StoreAddressBookEntry(fixture.keys[0], "mine", AddressPurpose::RECEIVE));
            EXPECT_TRUE(wallet.StoreAddressBookEntry(WitnessV0KeyHash(watched_pub.GetID()), "watched",
                                                     AddressPurpose::RECEIVE));
            // Key 9 belongs to none of the wallets. A send entry like this is expected to reach
            // all three, whereas a receive entry should follow its owner.
            EXPECT_TRUE(wallet.StoreAddressBookEntry(WitnessV0KeyHash(FixedKey(9).ComputePubKey().GetID()), "payee",
                                                     AddressPurpose::SEND));
        });
        // Lets pending notifications about the two mined blocks finish before the test goes on to
        // migrate.
        m_chain->flushValidationQueue();
        return fixture;
    }

    util::Result<MigrationResult> Migrate(const std::string& name, const std::string& passphrase = "")
    {
        // The backup's name carries the time; the chain's blocks need the real clock.
        SetMockTime(MIGRATION_TEST_TIME);
        // The passphrase is copied by iterators, so an embedded zero byte survives. The result is
        // held in a variable rather than returned at once, so that the real clock comes back after
        // a failure as well.
        auto res{MigrateLegacyWalletByName(name, SecureString{passphrase.begin(), passphrase.end()}, m_context)};
        SetMockTime(0);
        return res;
    }

    /** Loads the wallet by name; a legacy file only opens on the read-only reader. */
    std::shared_ptr<CWallet> Load(const std::string& name, bool legacy = false)
    {
        wallet::DatabaseOptions options;
        // A wrong name then fails the load instead of creating an empty wallet that might pass
        // some checks.
        options.must_exist = true;
        if (legacy) options.required_format = DatabaseFormat::BDB_RO;
        // Cleared so that a message printed by a failing test comes from this load and not from an
        // earlier one.
        m_error.clear();
        return LoadWalletByName(m_context, name, std::nullopt, options, m_status, m_error, m_warnings);
    }

    static std::string Error(const util::Result<MigrationResult>& res)
    {
        // Success gives an empty string, so comparing with an expected error also fails when the
        // migration unexpectedly went through.
        return res ? std::string{} : util::ResultErrorText(res).untranslated;
    }

    /** Every "*.legacy.bak" file of the directory. */
    static std::vector<fs::path> Backups(const fs::path& dir)
    {
        // Directory iteration has no fixed order, so callers rely on the number of files found,
        // not on their sequence.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (fs::PathToString(entry.path().filename()).ends_with(".legacy.bak")) found.push_back(entry.path());
        }
        return found;
    }

    uint64_t m_written_flags{0}; //!< the flags of the last legacy wallet written
    DatabaseStatus m_status{DatabaseStatus::SUCCESS};
    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;
};

// Mode 0600. The checks mask the file status with fs::perms::mask before comparing, so the
// equality means that group and others have no access at all.
constexpr fs::perms OWNER_RW{fs::perms::owner_read | fs::perms::owner_write};

TEST_F(MigrateWalletTest, AnHDWalletSplitsOverThreeDescriptorWalletsThatLoadAgainWithTheSameBalances)
{
    const LegacyFixture fixture{WriteFullLegacy("hd")};
    // Must be read before migrating, since the same path holds an SQLite file afterwards.
    const Bytes original{ReadFileBytes(m_walletdir / "hd" / "wallet.dat")};
    // Mode 0777 makes the later permission checks meaningful: a backup or new wallet that merely
    // inherited the old mode would fail them.
    fs::permissions(m_walletdir / "hd" / "wallet.dat", fs::perms::all, fs::perm_options::replace);

    auto res{Migrate("hd")};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_EQ(res->wallet_name, "hd");
    // The fixture holds spendable, watched and solvable-only scripts, so all three wallets must
    // come out. The assert also guards the dereferences below.
    ASSERT_TRUE(res->wallet && res->watchonly_wallet && res->solvables_wallet);
    EXPECT_EQ(res->watchonly_wallet->GetName(), "hd_watchonly");
    EXPECT_EQ(res->solvables_wallet->GetName(), "hd_solvables");

    // The backup is the legacy file byte for byte, private whatever the legacy file's mode was.
    EXPECT_EQ(res->backup_path, m_walletdir / "hd" / textformat::format("hd_%d.legacy.bak", MIGRATION_TEST_TIME));
    EXPECT_EQ(ReadFileBytes(res->backup_path), original);
    EXPECT_EQ(fs::status(res->backup_path).permissions() & fs::perms::mask, OWNER_RW);
    for (const char* dir : {"hd", "hd_watchonly", "hd_solvables"}) {
        EXPECT_TRUE(IsSQLiteFile(m_walletdir / dir / "wallet.dat")) << dir;
        EXPECT_EQ(fs::status(m_walletdir / dir / "wallet.dat").permissions() & fs::perms::mask, OWNER_RW) << dir;
    }
    // Only this directory is checked for being private, as migration itself creates it; "hd" was
    // already made by WriteLegacy with default permissions.
    EXPECT_EQ(fs::status(m_walletdir / "hd_watchonly").permissions() & fs::perms::mask, fs::perms::owner_all);

    CWallet& main{*res->wallet};
    CWallet& watchonly{*res->watchonly_wallet};
    CWallet& solvables{*res->solvables_wallet};
    {
        std::lock_guard lock{main.m_wallet_mutex};
        EXPECT_TRUE(main.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        // Besides the flag being set, no legacy key manager may remain in the converted wallet.
        EXPECT_EQ(main.FindLegacyDataSPKM(), nullptr);
        for (const CTxDestination& key : fixture.keys) EXPECT_EQ(main.DestinationOwnership(key), ISMINE_SPENDABLE);
        EXPECT_EQ(main.ScriptOwnership(fixture.watched), ISMINE_NO);
        // The coinbase to the first key and the spend paying the second stay; the watch-only coinbase moved out.
        EXPECT_TRUE(main.mapWallet.contains(fixture.txids[0]));
        EXPECT_FALSE(main.mapWallet.contains(fixture.txids[1]));
        EXPECT_TRUE(main.mapWallet.contains(fixture.txids[2]));
        EXPECT_TRUE(main.LookupAddressBookEntry(fixture.keys[0]));
        // The receive entry of the watched address has left the main wallet, while the send entry
        // for key 9 on the next line has stayed.
        EXPECT_FALSE(main.LookupAddressBookEntry(WitnessV0KeyHash(FixedKey(5).ComputePubKey().GetID())));
        EXPECT_TRUE(main.LookupAddressBookEntry(WitnessV0KeyHash(FixedKey(9).ComputePubKey().GetID())));
    }
    {
        std::lock_guard lock{watchonly.m_wallet_mutex};
        EXPECT_TRUE(watchonly.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        EXPECT_NE(watchonly.ScriptOwnership(fixture.watched), ISMINE_NO);
        EXPECT_FALSE(watchonly.mapWallet.contains(fixture.txids[0]));
        EXPECT_TRUE(watchonly.mapWallet.contains(fixture.txids[1]));
        // The spend appears here and in the main wallet too, because it pays a script of each.
        EXPECT_TRUE(watchonly.mapWallet.contains(fixture.txids[2]));
        const AddressBookEntry* moved{
            watchonly.LookupAddressBookEntry(WitnessV0KeyHash(FixedKey(5).ComputePubKey().GetID()))};
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->m_label, "watched");
        EXPECT_TRUE(watchonly.LookupAddressBookEntry(WitnessV0KeyHash(FixedKey(9).ComputePubKey().GetID())));
    }
    {
        std::lock_guard lock{solvables.m_wallet_mutex};
        EXPECT_NE(solvables.ScriptOwnership(fixture.solvable), ISMINE_NO);
        // No transaction touches the multisig script, yet the send entry is still copied into this
        // wallet.
        EXPECT_TRUE(solvables.mapWallet.empty());
        EXPECT_TRUE(solvables.LookupAddressBookEntry(WitnessV0KeyHash(FixedKey(9).ComputePubKey().GetID())));
    }

    // A restart: all three load again by name with what they had.
    std::map<std::string, WalletBalance> balances;
    // Taken while the wallets are still alive and keyed by name, so that each can be matched after
    // it is loaded again.
    for (CWallet* wallet : {&main, &watchonly, &solvables}) balances[wallet->GetName()] = ComputeWalletBalance(*wallet);
    // The coinbase to the first key lacks the confirmations it needs to mature. A non-zero amount
    // here keeps the later comparison from passing on balances that are all empty.
    EXPECT_GT(balances["hd"].m_immature, 0);
    // Drops the three owning pointers in the result, without which the unloading below could not
    // finish. The references main, watchonly and solvables must not be used after the wallets are
    // gone.
    res = util::ResultError{bilingual_str{}};
    for (auto& wallet : LoadedWallets(m_context)) Unload(std::move(wallet));
    for (const auto& [name, balance] : balances) {
        // Opened without asking for the legacy reader, so a file left in the old format would not
        // pass as a migrated one.
        auto loaded{Load(name)};
        ASSERT_TRUE(loaded) << name << ": " << m_error.untranslated;
        EXPECT_TRUE(loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        EXPECT_TRUE(SameBalance(ComputeWalletBalance(*loaded), balance)) << name;
    }
}

TEST_F(MigrateWalletTest, ABlankWalletOnlyGainsTheDescriptorsFlag)
{
    // The blank flag keeps WriteLegacy from creating a seed, and with no callback the file carries
    // no keys or scripts.
    WriteLegacy("blank", WALLET_FLAG_BLANK_WALLET, nullptr);
    auto res{Migrate("blank")};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_EQ(res->wallet_name, "blank");
    EXPECT_FALSE(res->watchonly_wallet);
    EXPECT_FALSE(res->solvables_wallet);
    // The reload caches the extended keys of descriptor wallets once, which it marks with a flag of its own.
    EXPECT_EQ(res->wallet->GetWalletFlags() & ~WALLET_FLAG_LAST_HARDENED_XPUB_CACHED,
              m_written_flags | WALLET_FLAG_DESCRIPTORS);
    EXPECT_TRUE(res->wallet->m_spk_managers.empty());
    EXPECT_FALSE(fs::exists(m_walletdir / "blank_watchonly"));
}

TEST_F(MigrateWalletTest, TheUnnamedWalletIsCalledDefaultWalletInItsBackupAndExtraWallet)
{
    // The seed gives the main wallet something to keep and the watched script forces an extra
    // wallet, so both places where a substitute for the empty name is needed are covered.
    WriteLegacy("", 0, [&](CWallet&, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.AddWatchScript(ScriptForDestination(WitnessV0KeyHash(FixedKey(5).ComputePubKey().GetID())),
                                          MIGRATION_TEST_TIME));
    });
    auto res{Migrate("")};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_EQ(res->backup_path.filename(),
              fs::PathFromString(textformat::format("default_wallet_%d.legacy.bak", MIGRATION_TEST_TIME)));
    ASSERT_TRUE(res->watchonly_wallet);
    EXPECT_EQ(res->watchonly_wallet->GetName(), "default_wallet_watchonly");
    EXPECT_TRUE(IsSQLiteFile(m_walletdir / "default_wallet_watchonly" / "wallet.dat"));
}

TEST_F(MigrateWalletTest, AWalletThatIsAPlainFileBecomesADirectoryHoldingItsBackup)
{
    WriteLegacy("plain.dat", 0, nullptr, /*as_file=*/true);
    auto res{Migrate("plain.dat")};
    ASSERT_TRUE(res) << Error(res);
    // The path that named the legacy file is now a directory, so the old file had to give way
    // before the new wallet could be placed beneath the same name.
    EXPECT_TRUE(IsSQLiteFile(m_walletdir / "plain.dat" / "wallet.dat"));
    EXPECT_EQ(res->backup_path.parent_path(), m_walletdir / "plain.dat");
    EXPECT_EQ(Backups(m_walletdir / "plain.dat").size(), 1u);
}

TEST_F(MigrateWalletTest, AnEncryptedWalletNeedsItsPassphraseAndIsLoadedAgainWhenItWas)
{
    // Encryption follows the seed set-up, so the HD keys already exist and are stored in encrypted
    // form.
    WriteLegacy("enc", 0, [&](CWallet& wallet, LegacyScriptPubKeyMan&) {
        ASSERT_TRUE(wallet.EncryptKeyStore(SecureString{"right"}));
    });
    // The explicit length keeps all five bytes; built from the literal alone, the string would end
    // after "wr" and the zero-byte message could not be tested.
    const std::string with_zero{"wr\0ng", 5};
    // The cases run one after another on the same file, so each refused attempt must leave it as
    // it was for the next one and for the final, successful migration.
    const struct {
        const char* label;
        std::string passphrase;
        bool loaded;
        std::string error;
    } cases[]{
        {"no passphrase, unloaded", "", false,
         "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."},
        {"no passphrase, loaded", "", true,
         "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."},
        {"a zero byte", with_zero, false,
         "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a "
         "null character (ie - a zero byte). If this passphrase was set with an older version of this software, "
         "please try again with only the characters up to \xE2\x80\x94 but not including \xE2\x80\x94 the first "
         "null character."},
    };
    for (const auto& c : cases) {
        if (c.loaded) {
            // The returned pointer is discarded at once; the registry keeps the wallet loaded.
            ASSERT_TRUE(Load("enc", /*legacy=*/true)) << m_error.untranslated;
        }
        EXPECT_EQ(Error(Migrate("enc", c.passphrase)), c.error) << c.label;
        std::shared_ptr<CWallet> back{FindLoadedWallet(m_context, "enc")};
        EXPECT_EQ(back != nullptr, c.loaded) << c.label;
        if (back) {
            // The wallet is back in its legacy form. It is then unloaded so that the following
            // case really starts without a loaded wallet.
            EXPECT_TRUE(back->IsLegacy()) << c.label;
            Unload(std::move(back));
        }
        EXPECT_TRUE(IsBDBFile(m_walletdir / "enc" / "wallet.dat")) << c.label;
        // The passphrase is tried before any copy of the keys is made.
        EXPECT_TRUE(Backups(m_walletdir / "enc").empty()) << c.label;
    }

    // The right passphrase: an encrypted descriptor wallet, its keys under the same master key.
    auto res{Migrate("enc", "right")};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_TRUE(res->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_TRUE(res->wallet->HasMasterKeys());
    EXPECT_FALSE(res->wallet->m_spk_managers.empty());
    EXPECT_TRUE(res->wallet->IsKeyStoreLocked()) << "reloaded, so locked again";
}

TEST_F(MigrateWalletTest, DescriptorWalletsAndUnknownNamesAreRefused)
{
    wallet::DatabaseOptions options;
    options.must_create = true;
    options.new_wallet_flags = WALLET_FLAG_DESCRIPTORS;
    // Creating the wallet through the context also registers it, so the first refusal below
    // concerns a loaded wallet.
    ASSERT_TRUE(CreateWallet(m_context, "desc", std::nullopt, options, m_status, m_error, m_warnings));
    EXPECT_EQ(Error(Migrate("desc")), "Error: This wallet is already a descriptor wallet");
    EXPECT_TRUE(FindLoadedWallet(m_context, "desc")) << "a refused wallet stays loaded";

    Unload(FindLoadedWallet(m_context, "desc"));
    // With the wallet unloaded, the answer has to come from the file on disk, and it must read the
    // same as before.
    EXPECT_EQ(Error(Migrate("desc")), "Error: This wallet is already a descriptor wallet");
    EXPECT_EQ(Error(Migrate("nowhere")), "Error: Wallet does not exist");
}

TEST_F(MigrateWalletTest, AnUnloadedLegacyWalletInAnSQLiteFileIsToldFromADescriptorWalletByItsFlags)
{
    const std::string legacy_in_sqlite{
        "Error: This wallet is a legacy wallet in an SQLite file; migration reads only the legacy file format"};
    // All three are SQLite files, so the format alone cannot tell them apart. Flags of 0 or just
    // the keyless flag mean a legacy wallet, and only the descriptors flag leads to the other
    // message.
    const struct {
        const char* name;
        uint64_t flags;
        std::string error;
    } cases[]{
        {"legacy", 0, legacy_in_sqlite},
        {"watchonly", WALLET_FLAG_DISABLE_PRIVATE_KEYS, legacy_in_sqlite},
        {"descriptor", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET,
         "Error: This wallet is already a descriptor wallet"},
    };
    for (const auto& c : cases) {
        {
            // The inner block closes the database before the migration tries to read the same
            // file.
            CWallet wallet{nullptr, c.name, wallet_object_test::OpenSQLiteWallet(m_walletdir / c.name)};
            wallet.InitWalletFlags(c.flags);
        }
        EXPECT_EQ(Error(Migrate(c.name)), c.error) << c.name;
        // A refused wallet that was not loaded must not end up loaded as a side effect of the
        // attempt.
        EXPECT_FALSE(FindLoadedWallet(m_context, c.name)) << c.name;
        EXPECT_TRUE(Backups(m_walletdir / c.name).empty()) << c.name;
    }
    // Unlocked again after the read: the wallet still loads (one without keys only as a watch-only one: a load
    // sets no file up).
    std::shared_ptr<CWallet> loaded{Load("watchonly")};
    ASSERT_TRUE(loaded) << m_error.untranslated;
    EXPECT_TRUE(loaded->IsLegacy());
    // The same question with the wallet loaded: the refusal has the same text, and the wallet must
    // still be registered afterwards.
    EXPECT_EQ(Error(Migrate("watchonly")), legacy_in_sqlite);
    EXPECT_TRUE(FindLoadedWallet(m_context, "watchonly"));
    Unload(std::move(loaded));
}

TEST_F(MigrateWalletTest, ALoadedWalletWhoseFileNoLongerOpensOrLoadsStaysLoaded)
{
    const fs::path file{WriteLegacy("kept", 0, nullptr)};
    // The callback runs after WriteLegacy has raised the version to FEATURE_LATEST, so this write
    // has the last word, and the file asks for one version more than is supported.
    const fs::path newer{WriteLegacy("newer", 0, [&](CWallet& wallet, LegacyScriptPubKeyMan&) {
        EXPECT_TRUE(wallet.GetWalletDatabase().OpenBatch()->WriteInt("minversion", FEATURE_LATEST + 1));
    })};
    // Copied before the cases overwrite the original, to be put back for the successful run at the
    // end.
    const fs::path good{m_dir / "scratch" / "kept.good"};
    fs::copy_file(file, good);
    std::shared_ptr<CWallet> loaded{Load("kept", /*legacy=*/true)};
    ASSERT_TRUE(loaded) << m_error.untranslated;
    // Leaves the registry as the owner, so that migration is able to release the wallet when it
    // comes to that.
    loaded.reset();

    const auto replace_file{[&](const std::function<void()>& write) {
        // Removed first because copy_file without options fails on an existing target. Writing
        // also starts a new file this way instead of truncating the one that was loaded.
        fs::remove(file);
        write();
    }};
    // The two cases fail at different stages: the first file is not recognised when opened, the
    // second opens but is rejected while loading. Accordingly one message names the wallet's
    // directory and the other the file inside it.
    const struct {
        const char* label;
        std::function<void()> write;
        std::string error;
    } cases[]{
        {"not a wallet file", [&] { std::ofstream{file, std::ios::binary} << std::string(8192, 'x'); },
         textformat::format("Wallet file verification failed. Failed to load database path '%s'. Data is not in "
                            "recognized format.",
                            fs::PathToString(m_walletdir / "kept"))},
        {"a newer wallet file", [&] { fs::copy_file(newer, file); },
         textformat::format("Wallet loading failed. Error loading %s: Wallet requires newer version of Orrindel",
                            fs::PathToString(file))},
    };
    for (const auto& c : cases) {
        replace_file(c.write);
        EXPECT_EQ(Error(Migrate("kept")), c.error) << c.label;
        std::shared_ptr<CWallet> back{FindLoadedWallet(m_context, "kept")};
        ASSERT_TRUE(back) << c.label << ": the wallet stays loaded";
        EXPECT_TRUE(back->IsLegacy()) << c.label;
        // Both failures must come before any backup is written, so none may be lying about.
        EXPECT_TRUE(Backups(m_walletdir / "kept").empty()) << c.label;
    }

    // The sound file back in place, the loaded wallet migrates as ever.
    replace_file([&] { fs::copy_file(good, file); });
    auto res{Migrate("kept")};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_TRUE(res->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    // The registry must hold the migrated wallet itself, not the legacy object that stood under
    // this name before.
    EXPECT_EQ(FindLoadedWallet(m_context, "kept"), res->wallet);
}

TEST_F(MigrateWalletTest, AWatchOnlyWalletWithASendEntryIsRolledBackToItsBackup)
{
    const CTxDestination watched{WitnessV0KeyHash(FixedKey(5).ComputePubKey().GetID())};
    // No key and no seed: nothing the main wallet could spend.
    WriteLegacy("wo", 0, [&](CWallet& wallet, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.AddWatchScript(ScriptForDestination(watched), MIGRATION_TEST_TIME));
        EXPECT_TRUE(wallet.StoreAddressBookEntry(watched, "watched", AddressPurpose::RECEIVE));
        // The entry that sets this test apart from the next one: with it, migration ends in an
        // error and has to undo its work.
        EXPECT_TRUE(wallet.StoreAddressBookEntry(WitnessV0KeyHash(FixedKey(9).ComputePubKey().GetID()), "payee",
                                                 AddressPurpose::SEND));
    }, /*as_file=*/false, /*with_seed=*/false);
    const Bytes original{ReadFileBytes(m_walletdir / "wo" / "wallet.dat")};
    // Loaded beforehand, so the rollback has to restore the registration as well as the file.
    ASSERT_TRUE(Load("wo", /*legacy=*/true)) << m_error.untranslated;

    EXPECT_EQ(Error(Migrate("wo")), "Error: Not all address book records were migrated");
    // Compares whole contents, so a restored wallet that differs in a single byte fails.
    EXPECT_EQ(ReadFileBytes(m_walletdir / "wo" / "wallet.dat"), original);
    EXPECT_FALSE(fs::exists(m_walletdir / "wo_watchonly"));
    const auto back{FindLoadedWallet(m_context, "wo")};
    ASSERT_TRUE(back) << "loaded again, as it was before";
    EXPECT_TRUE(back->IsLegacy());
    // The backup remains after the rollback, next to the restored file.
    EXPECT_EQ(Backups(m_walletdir / "wo").size(), 1u);
}

TEST_F(MigrateWalletTest, AWatchOnlyWalletWithOnlyReceiveEntriesEndsAsItsWatchOnlyWallet)
{
    const CTxDestination watched{WitnessV0KeyHash(FixedKey(5).ComputePubKey().GetID())};
    // No key and no seed: nothing the main wallet could spend.
    WriteLegacy("wo", 0, [&](CWallet& wallet, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.AddWatchScript(ScriptForDestination(watched), MIGRATION_TEST_TIME));
        EXPECT_TRUE(wallet.StoreAddressBookEntry(watched, "watched", AddressPurpose::RECEIVE));
        // Its other output pays a foreign script, which leaves a seen-only entry in memory: no record to migrate.
        StoreTx(wallet, MakeTransactionRef([&] {
                    CMutableTransaction tx{wallet_object_test::SpendingTx(3)};
                    // Redirects the first output to the watched script, which makes the
                    // transaction relevant to the watch-only wallet.
                    tx.vout[0].scriptPubKey = ScriptForDestination(watched);
                    return tx;
                }()),
                TxStateInactive{});
    }, /*as_file=*/false, /*with_seed=*/false);
    auto res{Migrate("wo")};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_EQ(res->wallet_name, "wo_watchonly");
    // With no main wallet left, the primary result is the watch-only wallet itself: the same
    // object, not a second load of it.
    EXPECT_EQ(res->wallet, res->watchonly_wallet);
    EXPECT_EQ(res->wallet->mapWallet.size(), 1u);
    EXPECT_FALSE(fs::exists(m_walletdir / "wo" / "wallet.dat"));
    EXPECT_EQ(Backups(m_walletdir / "wo").size(), 1u) << "the main wallet's directory stays with the backup";
}

TEST_F(MigrateWalletTest, TheLoaderMigratesByNameAndNamesTheExtraWallets)
{
    WriteFullLegacy("loader");
    // Registered wallets are looked up through loader->context() in this test, not through the
    // fixture's m_context.
    const std::unique_ptr<interfaces::WalletLoader> loader{MakeWalletLoaderImpl(*m_chain, *m_node.args)};
    // The call goes straight to the loader and bypasses the Migrate helper, so the clock is fixed
    // and restored by hand.
    SetMockTime(MIGRATION_TEST_TIME);
    auto outcome{loader->migrateWallet("loader", SecureString{})};
    SetMockTime(0);
    ASSERT_TRUE(outcome) << util::ResultErrorText(outcome).untranslated;
    ASSERT_TRUE(outcome->wallet);
    EXPECT_EQ(outcome->wallet->walletName(), "loader");
    // Compares addresses: the interface must wrap the very wallet that is registered, not another
    // instance loaded from the same file.
    EXPECT_EQ(outcome->wallet->wallet(), FindLoadedWallet(*loader->context(), "loader").get());
    EXPECT_EQ(outcome->watchonly_wallet_name, "loader_watchonly");
    EXPECT_EQ(outcome->solvables_wallet_name, "loader_solvables");
    EXPECT_TRUE(fs::exists(outcome->backup_path));
    EXPECT_EQ(LoadedWallets(*loader->context()).size(), 3u);
    // Lets go of the wallet interface held by the outcome, so that the release below is not kept
    // waiting by it.
    outcome = util::ResultError{bilingual_str{}};
    for (auto& wallet : LoadedWallets(*loader->context())) {
        // Does the same two steps as Unload, which cannot be used because it is bound to
        // m_context.
        UnregisterWallet(*loader->context(), wallet, std::nullopt);
        ReleaseWalletAndWait(std::move(wallet));
    }
}

} // namespace
