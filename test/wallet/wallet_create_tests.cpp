// CWallet::Create over SQLite files and a real regtest node: a new wallet's set-up, the option table with its errors
// and warnings, the load results, the rescan of blocks missed while unloaded, the cross-chain and pruned-data
// refusals, an encrypted wallet loading locked, and a wallet attached while the events of the node's latest chain
// changes are still queued.

#include <wallet/wallet.h>

#include <chain.h>
#include <clientversion.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <textformat.h>
#include <util/moneystr.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <wallet/counting_chain.h>
#include <wallet/wallet_create_test_util.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;
using wallet_create_test::CompetingBlocksTest;
using wallet_create_test::WalletCreateTest;

namespace {

// The events of the three blocks are flushed before creation, so the wallet starts at height 3 and
// needs no rescan. What creation leaves is checked in memory, in the file and in the log. A fourth
// block then shows that the wallet also receives events from the node.
TEST_F(WalletCreateTest, ANewWalletGetsItsManagersFlagsVersionAndTheTipAndFollowsTheChain)
{
    Mine(3);
    Flush();
    m_wallet = CreateAtTipTime("w1");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    EXPECT_TRUE(m_warnings.empty());
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->m_spk_managers.size(), 6u);
        // The value is a literal rather than built from the flag constants, so renumbering a flag
        // fails here; the number is stored in wallet files. Exact equality also means that
        // creation sets no further flag, unlike a later load, whose cache upgrade may add one.
        EXPECT_EQ(m_wallet->GetWalletFlags(), uint64_t{17179869184});
        EXPECT_EQ(m_wallet->GetVersion(), 169900);
        EXPECT_EQ(m_wallet->GetLastBlockHeight(), 3);
        EXPECT_EQ(m_wallet->GetLastBlockHash(), TipHash());
    }
    int32_t stored_version{0};
    EXPECT_TRUE(m_wallet->GetWalletDatabase().OpenBatch()->ReadInt("minversion", stored_version));
    EXPECT_EQ(stored_version, 169900);
    // A locator lists its newest block first, so the front entry is the block from which a later
    // load of this file would resume.
    EXPECT_EQ(StoredBestBlock(*m_wallet).vHave.front(), TipHash());
    EXPECT_TRUE(Logged("[w1] Wallet completed loading in"));
    EXPECT_TRUE(Logged("[w1] mapWallet.size() = 0"));

    // Subscribed: a block paying it is recorded as it arrives.
    const BlockPtr paying{MineBlock(WalletScript())};
    {
        // The lock is taken anew here: the earlier one ended with its block, so it is not held
        // while the mined block is being delivered to the wallet.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_NE(Record(paying->vtx[0]->GetHash()), nullptr);
        EXPECT_EQ(m_wallet->GetLastBlockHash(), TipHash());
    }

    Release(m_wallet);
    EXPECT_TRUE(Logged("[w1] Releasing wallet w1.."));
}

TEST_F(WalletCreateTest, WithoutAChainNothingIsRecordedAndKeylessFlagsSkipKeys)
{
    // With no chain interface there is no tip to record, so the last block hash stays null. The
    // pointer remains null for the keyless wallets below as well.
    m_context.chain = nullptr;
    m_wallet = Create("nochain");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    EXPECT_FALSE(m_wallet->HaveChain());
    EXPECT_TRUE(m_wallet->GetLastBlockHash().IsNull());
    m_wallet.reset();

    // The flag's number goes into the wallet name, which gives the two passes separate files.
    // Neither wallet may get a key manager: one starts blank, the other may hold no private keys.
    for (const uint64_t flag : {WALLET_FLAG_BLANK_WALLET, WALLET_FLAG_DISABLE_PRIVATE_KEYS}) {
        auto wallet{Create("keyless" + std::to_string(flag), WALLET_FLAG_DESCRIPTORS | flag)};
        ASSERT_NE(wallet, nullptr) << m_error.untranslated;
        // The lock is declared after the wallet and is therefore destroyed first at the end of the
        // pass. In the reverse order the mutex would be destroyed while still held.
        std::lock_guard lock{wallet->m_wallet_mutex};
        EXPECT_TRUE(wallet->m_spk_managers.empty());
        EXPECT_EQ(wallet->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS | flag);
    }
}

/** Every record of the wallet file of the name, key bytes to value bytes. */
std::map<std::string, std::string> StoredRecords(const fs::path& dir)
{
    // The sorted map makes two snapshots comparable with ==, whatever order the cursor returns
    // rows in. Keys and values are kept as raw bytes, so records of unknown type are compared too.
    // The file is opened on a connection of its own, which closes on return.
    std::map<std::string, std::string> records;
    auto db{wallet_object_test::OpenSQLiteWallet(dir)};
    auto batch{db->OpenBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream key;
    DataStream value;
    while (cursor->Next(key, value) == DatabaseCursor::Status::HAS_ROW) {
        records.emplace(std::string{reinterpret_cast<const char*>(key.data()), key.size()},
                        std::string{reinterpret_cast<const char*>(value.data()), value.size()});
    }
    return records;
}

// Each entry pairs a trace label with a function that puts a file into one unfinished or damaged
// state. The loop then loads that file, expects the one refusal text, and compares its records
// before and after.
TEST_F(WalletCreateTest, ALoadRefusesAFileNoCreationFinishedAndWritesNothingToIt)
{
    // What a kill leaves at each step of a creation, and a wallet whose key records are gone.
    const auto created{[&](const std::string& name) {
        // Builds a complete wallet and unloads it, so the caller can damage the file. The ASSERT
        // needs a void function and leaves only this lambda; the calling entry would go on after a
        // failure.
        auto wallet{Create(name, WALLET_FLAG_DESCRIPTORS, CWallet::Opening::CREATE)};
        ASSERT_NE(wallet, nullptr) << m_error.untranslated;
        Release(wallet);
    }};
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> files{
        {"no records", [](const fs::path& dir) { wallet_object_test::OpenSQLiteWallet(dir); }},
        {"version only",
         [](const fs::path& dir) {
             ASSERT_TRUE(wallet_object_test::OpenSQLiteWallet(dir)->OpenBatch()->WriteInt("version", 1));
         }},
        {"flags before descriptors",
         [](const fs::path& dir) {
             // Version and flags are present here but no descriptor is: a file with plausible
             // header records must still be refused.
             auto db{wallet_object_test::OpenSQLiteWallet(dir)};
             WalletBatch batch{*db};
             ASSERT_TRUE(batch.StoreMinVersion(FEATURE_LATEST));
             ASSERT_TRUE(batch.StoreWalletFlags(WALLET_FLAG_DESCRIPTORS));
         }},
        {"marked with its descriptors",
         [&](const fs::path& dir) {
             // The entry receives a directory and derives the wallet name from its last component.
             // For this entry, the fourth, that is "f3", so the wallet is created exactly where
             // the loop looks for it.
             created(fs::PathToString(dir.filename()));
             auto db{wallet_object_test::OpenSQLiteWallet(dir)};
             // The wallet has its descriptors and keys; only the mark is put back. The refusal
             // must therefore follow from the mark alone, not from a lack of keys.
             ASSERT_TRUE(WalletBatch{*db}.StoreCreationMark());
         }},
        {"key records gone",
         [&](const fs::path& dir) {
             created(fs::PathToString(dir.filename()));
             auto db{wallet_object_test::OpenSQLiteWallet(dir)};
             // The opposite of the entry before: creation finished and dropped its mark, but the
             // descriptor, cache, key and active-manager records are erased. Version and flags are
             // not in the list, so the file still looks like a wallet that ought to have keys.
             ASSERT_TRUE(WalletBatch{*db}.DropRecordTypes(
                 {WalletRecordKeys::WALLETDESCRIPTOR, WalletRecordKeys::WALLETDESCRIPTORCACHE,
                  WalletRecordKeys::WALLETDESCRIPTORKEY, WalletRecordKeys::WALLETDESCRIPTORCKEY,
                  WalletRecordKeys::WALLETDESCRIPTORLHCACHE, WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE,
                  WalletRecordKeys::ACTIVEEXTERNALSPK, WalletRecordKeys::ACTIVEINTERNALSPK}));
         }},
    };
    int index{0};
    for (const auto& [what, make] : files) {
        SCOPED_TRACE(what);
        const std::string name{"f" + std::to_string(index++)};
        const fs::path dir{WalletDir() / name};
        make(dir);
        // Taken after the file is prepared and before the load. The snapshot closes its connection
        // before Create opens the file, and comparing whole records also catches a rewritten
        // value, not just an added key.
        const auto before{StoredRecords(dir)};
        EXPECT_EQ(Create(name, WALLET_FLAG_DESCRIPTORS, CWallet::Opening::LOAD), nullptr);
        EXPECT_EQ(m_error.untranslated,
                  "Error loading " + fs::PathToString(SQLiteFilePath(dir)) +
                      ": the file holds no keys or descriptors (the wallet was not completely created, or its key "
                      "records are gone); nothing in it was changed");
        EXPECT_EQ(StoredRecords(dir), before);
    }
}

TEST_F(WalletCreateTest, ACreationDropsItsMarkAtItsLastStepAndAWalletWithoutPrivateKeysLoadsAgain)
{
    // The result of the read alone says whether the record exists; the value is fetched because
    // the call requires a target and is then ignored.
    const auto holds_mark{[](WalletDatabase& db) {
        DataStream key;
        key << WalletRecordKeys::CREATING;
        DataStream value;
        return db.OpenBatch()->ReadKey(std::move(key), value);
    }};
    // Opens the file separately, so it is used after Release. While a wallet is still loaded, the
    // test asks through that wallet's own database instead.
    const auto marked{[&](const std::string& name) {
        return holds_mark(*wallet_object_test::OpenSQLiteWallet(WalletDir() / name));
    }};
    auto wallet{Create("whole", WALLET_FLAG_DESCRIPTORS, CWallet::Opening::CREATE)};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    Release(wallet);
    EXPECT_FALSE(marked("whole"));

    // A creation that goes on after the factory keeps its mark until it says it is done.
    wallet = Create("going_on", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET, CWallet::Opening::CREATE_UNFINISHED);
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    // The mark has to be present while creation is still going on: if the process died now, a
    // later load would recognise the file as unfinished and refuse it. FinishCreation is what
    // removes it.
    EXPECT_TRUE(holds_mark(wallet->GetWalletDatabase()));
    EXPECT_TRUE(wallet->FinishCreation());
    Release(wallet);
    EXPECT_FALSE(marked("going_on"));

    // "going_on" is blank and holds no keys, yet it loads. A lack of keys is grounds for refusal
    // only when the stored flags do not account for it; the loop after this one checks the same
    // for each keyless flag.
    for (const std::string name : {"whole", "going_on"}) {
        wallet = Create(name, WALLET_FLAG_DESCRIPTORS, CWallet::Opening::LOAD);
        EXPECT_NE(wallet, nullptr) << m_error.untranslated;
        if (wallet) Release(wallet);
    }
    for (const uint64_t flag : {WALLET_FLAG_BLANK_WALLET, WALLET_FLAG_DISABLE_PRIVATE_KEYS}) {
        const std::string name{"keyless" + std::to_string(flag)};
        wallet = Create(name, WALLET_FLAG_DESCRIPTORS | flag, CWallet::Opening::CREATE);
        ASSERT_NE(wallet, nullptr) << m_error.untranslated;
        Release(wallet);
        // The caller passes 0 as flags, and the expected value below still holds the creation
        // flags: a load takes them from the file, not from the argument.
        wallet = Create(name, 0, CWallet::Opening::LOAD);
        ASSERT_NE(wallet, nullptr) << m_error.untranslated;
        // The load's one-time cache upgrade may add its own flag.
        EXPECT_EQ(wallet->GetWalletFlags() & ~WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, WALLET_FLAG_DESCRIPTORS | flag);
        Release(wallet);
    }
}

//! A node whose mempool relays nothing below 1000 base units per 1000 virtual bytes.
class CreateWithRelayMinimumTest : public WalletCreateTest
{
protected:
    void AdjustMempoolOptions(kernel::MemPoolOptions& options) override { options.relay_min_feerate = CFeeRate{1000}; }
};

TEST_F(CreateWithRelayMinimumTest, OptionsAreStoredRefusedOrWarnedAbout)
{
    const CFeeRate relay_min{m_chain->relayMinFeeRate()};
    ASSERT_EQ(relay_min, CFeeRate{1000});
    // One base unit below the minimum: 1000 - 1 = 999, written as the amount 0.00000999. Together
    // with the case that uses exactly 1000, it pins the limit as inclusive.
    const std::string below_relay{FormatAmount(relay_min.GetFeePerK() - 1)};

    struct Case {
        // The first pair names the case in the failure trace, so the list must not be empty.
        std::vector<std::pair<std::string, std::string>> options;
        std::string error;   //!< empty: the wallet loads
        std::string warning; //!< the one warning expected, or none when empty
        // Left empty where nothing is to be checked. A case with an error never reaches it,
        // because the loop goes on as soon as it has compared the error text.
        std::function<void(const CWallet&)> check;
    };
    // Several cases sit on a boundary. With 100,000,000 base units to a coin, -maxapsfee=0.0001 is
    // 10000 and silent, while 0.00010001 is 10001 and warns. A fallback fee of 0 turns the
    // fallback off, and a key pool of 0 is raised to 1.
    const std::vector<Case> cases{
        {{{"-maxapsfee", "-1"}}, "", "", [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, -1); }},
        {{{"-maxapsfee", "0.0001"}}, "", "", [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, 10000); }},
        {{{"-maxapsfee", "0.00010001"}},
         "",
         "-maxapsfee is set very high! This is the maximum transaction fee you pay (in addition to the normal fee) to "
         "prioritize partial spend avoidance over regular coin selection.",
         [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, 10001); }},
        {{{"-paytxfee", below_relay}},
         textformat::format("Invalid amount for -paytxfee=<amount>: '%s' (must be at least %s)", below_relay,
                            relay_min.ToString()),
         "", {}},
        {{{"-paytxfee", FormatAmount(relay_min.GetFeePerK())}}, "", "",
         [&](const CWallet& w) { EXPECT_EQ(w.m_pay_tx_fee, relay_min); }},
        {{{"-maxtxfee", below_relay}},
         textformat::format("Invalid amount for -maxtxfee=<amount>: '%s' (must be at least the minrelay fee of %s to "
                            "prevent stuck transactions)",
                            below_relay, relay_min.ToString()),
         "", {}},
        {{{"-maxtxfee", "2"}},
         "",
         "-maxtxfee is set very high! Fees this large could be paid on a single transaction.",
         [](const CWallet& w) { EXPECT_EQ(w.m_default_max_tx_fee, 200'000'000); }},
        {{{"-mintxfee", "abc"}}, "Invalid amount for -mintxfee=<amount>: 'abc'", "", {}},
        {{{"-fallbackfee", "0.011"}},
         "",
         "-fallbackfee is set very high! This is the transaction fee you may pay when fee estimates are not available.",
         [](const CWallet& w) { EXPECT_TRUE(w.m_allow_fallback_fee); }},
        {{{"-fallbackfee", "0"}}, "", "", [](const CWallet& w) { EXPECT_FALSE(w.m_allow_fallback_fee); }},
        {{{"-keypool", "0"}}, "", "", [](const CWallet& w) { EXPECT_EQ(w.m_keypool_size, 1); }},
        {{{"-addresstype", "bech32m"}}, "Unknown address type 'bech32m'", "", {}},
        {{{"-changetype", "p2pkh"}}, "Unknown change type 'p2pkh'", "", {}},
        {{{"-addresstype", "bech32"}, {"-changetype", "mldsa44"}, {"-txconfirmtarget", "6"}, {"-walletrbf", "0"}},
         "",
         "",
         [](const CWallet& w) {
             EXPECT_EQ(w.m_default_address_type, OutputType::BECH32);
             EXPECT_EQ(w.m_default_change_type, OutputType::MLDSA44);
             EXPECT_EQ(w.m_confirm_target, 6u);
             EXPECT_FALSE(w.m_signal_rbf);
         }},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.front().first + "=" + c.options.front().second);
        // A new manager for each case keeps the options of one case from reaching the next. It is
        // declared before the wallet and so outlives it within the pass.
        ArgsManager args;
        m_context.args = &args;
        // Set before the case's own options so that a case can replace it, as -keypool=0 does. For
        // the others it keeps the number of derived keys small.
        args.OverrideOption("-keypool", "2");
        for (const auto& [option, value] : c.options) args.OverrideOption(option, value);
        auto wallet{Create("opt" + std::to_string(n++))};
        if (!c.error.empty()) {
            EXPECT_EQ(wallet, nullptr);
            EXPECT_EQ(m_error.untranslated, c.error);
            continue;
        }
        ASSERT_NE(wallet, nullptr) << m_error.untranslated;
        // The count is asserted before front() is read, since front() on an empty vector is
        // undefined. It also catches an unexpected second warning, or one in a case that should be
        // silent.
        ASSERT_EQ(m_warnings.size(), c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_EQ(m_warnings.front().untranslated, c.warning);
        }
        if (c.check) c.check(*wallet);
        Release(wallet);
    }
}

TEST_F(WalletCreateTest, AnExistingWalletRefusesDisablingPrivateKeysAndReportsItsLoadResult)
{
    m_wallet = Create("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    // The path is copied while the wallet is loaded, because the expected error texts need it
    // after the wallet has been released.
    const std::string path{m_wallet->GetWalletDatabase().FilePathText()};
    Release(m_wallet);

    // The file already holds a wallet with private keys, so the flag contradicts what is stored.
    // The load must fail rather than ignore the flag or drop the keys.
    EXPECT_EQ(Create("w", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS), nullptr);
    EXPECT_EQ(m_error.untranslated, "Error loading " + path + ": Private keys can only be disabled during creation");

    // A file written by a newer version.
    {
        // The inner scope closes this second connection before Create opens the same file. Raising
        // the stored minimum version to one above FEATURE_LATEST is enough to make the file look
        // too new.
        auto db{wallet_object_test::OpenSQLiteWallet(WalletDir() / "w")};
        ASSERT_TRUE(db->OpenBatch()->WriteInt("minversion", FEATURE_LATEST + 1));
    }
    EXPECT_EQ(Create("w"), nullptr);
    EXPECT_EQ(m_error.untranslated, "Error loading " + path + ": Wallet requires newer version of " + PACKAGE_NAME);
    EXPECT_TRUE(Logged("[w] Releasing wallet w.."));
}

/** A batch whose prefix cursors throw, as a storage layer failing under the load would. */
class ThrowingCursorBatch : public ForwardingBatch
{
public:
    using ForwardingBatch::ForwardingBatch;
    // Throws when the cursor is requested, before a row is read. The other operations still
    // forward to the real batch, so the load gets as far as its first prefix scan. The message
    // text is what the corrupted-load test expects to find again.
    std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte>) override
    {
        throw std::runtime_error("cursor storage lost");
    }
};

// Wraps each batch the underlying database opens, so a load meets the throwing cursor whichever
// batch it reads through.
class ThrowingCursorDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return std::make_unique<ThrowingCursorBatch>(ForwardingDatabase::OpenBatch(flush_on_close));
    }
};

/** Loads of a wallet whose load has to write. */
class LoadThatWritesTest : public WalletCreateTest
{
protected:
    /** A wallet "w" whose file was written before the last hardened keys were cached: its load's one-time upgrade
     *  has to store them. The file's path. */
    std::string WalletThatLoadMustWrite()
    {
        m_wallet = Create("w");
        EXPECT_NE(m_wallet, nullptr) << m_error.untranslated;
        // A function that returns a value cannot use ASSERT, so failure is reported by EXPECT and
        // an empty path. Callers must check the path before going on.
        if (!m_wallet) return {};
        const std::string path{m_wallet->GetWalletDatabase().FilePathText()};
        // Read while the wallet is still loaded; the flags record is rebuilt from this value after
        // the release.
        const uint64_t flags{m_wallet->GetWalletFlags()};
        Release(m_wallet);
        auto db{wallet_object_test::OpenSQLiteWallet(WalletDir() / "w")};
        auto batch{db->OpenBatch()};
        DataStream cache_prefix;
        // Only the record type is serialised, which makes the stream a prefix of each key of that
        // type, so one call erases the cache items of the wallet's descriptors together.
        cache_prefix << WalletRecordKeys::WALLETDESCRIPTORLHCACHE;
        EXPECT_TRUE(batch->ErasePrefix(cache_prefix));
        DataStream key;
        key << WalletRecordKeys::FLAGS;
        DataStream value;
        // Both changes are needed. The cleared bit tells the load that the upgrade has not run,
        // and the erased records give it something to store. Clearing the bit does no harm if it
        // was not set.
        value << (flags & ~WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        // The flags record already exists, so the write has to be allowed to replace it.
        EXPECT_TRUE(batch->WriteKey(std::move(key), std::move(value), /*overwrite=*/true));
        return path;
    }
};

/** A database whose writes fail, and that says what it met as a full disk or a lack of descriptors would. */
class ReportedWriteFailureDatabase : public wallet_object_test::SwitchedWritesDatabase
{
public:
    ReportedWriteFailureDatabase(std::unique_ptr<SQLiteDatabase> inner, uint64_t lack_of_space, std::string reason)
        : SwitchedWritesDatabase{std::move(inner)}, m_lack_of_space{lack_of_space}, m_reason{std::move(reason)}
    {
        // Writes fail from construction on, but the inner database was opened before that, so the
        // load can read the records and fails only when it stores something.
        m_fail_writes = true;
    }
    // The load chooses its text from these two answers. A non-zero count gives the disk text even
    // when a reason is known; a zero count with a reason appends that reason; zero with no reason
    // falls back to the disk text.
    uint64_t LackOfSpaceFailures() const override { return m_lack_of_space; }
    std::string LastWriteFailure() const override { return m_reason; }

private:
    const uint64_t m_lack_of_space;
    const std::string m_reason;
};

TEST_F(LoadThatWritesTest, ALoadWhoseWriteFailedNamesTheDiskOnlyWhenItHadNoRoom)
{
    const std::string path{WalletThatLoadMustWrite()};
    ASSERT_FALSE(path.empty());
    const std::string lack{"cannot open " + path + "-journal: Too many open files"};
    const std::string disk_full{"Error loading " + path + ": the wallet file could not be written (is the disk "
                                "full?); nothing in it was lost"};
    struct Case {
        std::string name;
        uint64_t lack_of_space;
        std::string reason;
        std::string error;
    };
    // The cases share one file. That works because a refused write leaves it unchanged, so the
    // next load again finds the upgrade outstanding.
    for (const Case& c : {
             Case{"no room", 1, "", disk_full},
             Case{"no room, then another failure", 1, lack, disk_full},
             Case{"out of descriptors", 0, lack,
                  "Error loading " + path + ": the wallet file could not be written; nothing in it was lost: " + lack},
             // A write refused above the database says nothing more: the text stays as it was.
             Case{"no reason known", 0, "", disk_full},
         }) {
        SCOPED_TRACE(c.name);
        // The first two cases expect the same text, so a message left over from the first would
        // let the second pass without having been produced.
        m_error = {};
        // Create takes ownership of the database, so each case opens and wraps the file anew.
        EXPECT_EQ(CWallet::Create(m_context, "w",
                                  std::make_unique<ReportedWriteFailureDatabase>(
                                      wallet_object_test::OpenSQLiteWallet(WalletDir() / "w"), c.lack_of_space, c.reason),
                                  WALLET_FLAG_DESCRIPTORS, CWallet::Opening::LOAD, m_error, m_warnings),
                  nullptr);
        EXPECT_EQ(m_error.untranslated, c.error);
    }
}

TEST_F(LoadThatWritesTest, ACorruptedLoadNamesTheExceptionThatCausedIt)
{
    const std::string path{WalletThatLoadMustWrite()};
    ASSERT_FALSE(path.empty());
    // The upgrade cannot write its cache items.
    {
        auto db{std::make_unique<wallet_object_test::SwitchedWritesDatabase>(
            wallet_object_test::OpenSQLiteWallet(WalletDir() / "w"))};
        // Set before the move below, after which this pointer is null.
        db->m_fail_writes = true;
        EXPECT_EQ(CWallet::Create(m_context, "w", std::move(db), WALLET_FLAG_DESCRIPTORS, CWallet::Opening::LOAD, m_error,
                                  m_warnings),
                  nullptr);
        // A write that fails is no damage: the file is as it was, and loads once there is room.
        EXPECT_EQ(m_error.untranslated, "Error loading " + path + ": the wallet file could not be written (is the "
                                                                  "disk full?); nothing in it was lost");
        EXPECT_TRUE(Logged("[w] Wallet load failed: a write failed: UpgradeDescriptorCache: writing cache items failed"));
    }
    // An exception while the records are read.
    {
        // The same file serves again, since the failed write changed nothing. An exception raised
        // while reading is reported as corruption and carries its own text, unlike the write
        // failure above, which leaves the file loadable.
        m_error = {};
        auto db{std::make_unique<ThrowingCursorDatabase>(wallet_object_test::OpenSQLiteWallet(WalletDir() / "w"))};
        EXPECT_EQ(CWallet::Create(m_context, "w", std::move(db), WALLET_FLAG_DESCRIPTORS, CWallet::Opening::LOAD, m_error,
                                  m_warnings),
                  nullptr);
        EXPECT_EQ(m_error.untranslated, "Error loading " + path + ": Wallet corrupted (cursor storage lost)");
        EXPECT_TRUE(Logged("[w] Wallet load failed: cursor storage lost"));
    }
}

/** A transaction record under another transaction's id: the loader refuses it, so the transaction data is
 *  incomplete and the wallet asks for a rescan. */
void PutMisKeyedTxRecord(const fs::path& file)
{
    auto db{wallet_object_test::OpenSQLiteWallet(file)};
    CWalletTx wtx{wallet_object_test::SpendingTxRef(0x51), TxStateInactive{}};
    wtx.m_order_pos = 0;
    DataStream key;
    // The key names an id filled with 0x52 while the value holds the transaction built from 0x51.
    // The record can be parsed, but the id computed from it does not match its key.
    key << std::string{"tx"} << wallet_object_test::FilledHash(0x52);
    DataStream value;
    wtx.WriteToRecord(value);
    ASSERT_TRUE(db->OpenBatch()->WriteKey(std::move(key), std::move(value)));
}

TEST_F(WalletCreateTest, UnreadableTransactionDataWarnsAndRescansFromTheBirthTime)
{
    Mine(2);
    // A birth time at genesis lets the full rescan start at block 0. A birth time at the tip would
    // move that start upwards and change the logged count.
    m_wallet = CreateAtGenesisTime("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    const std::string path{m_wallet->GetWalletDatabase().FilePathText()};
    const CScript script{WalletScript()};
    Release(m_wallet);
    // Mined while the wallet is unloaded, so only a rescan can find the payment. The heights add
    // up to 2 + 1 + 3 = 6, the number of blocks in the expected log line.
    const BlockPtr paying{MineBlock(script)};
    Mine(3);
    Flush();

    PutMisKeyedTxRecord(WalletDir() / "w");
    m_wallet = Create("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_EQ(m_warnings.front().untranslated,
              "Error reading " + path + "! Transaction data may be missing or incorrect. Rescanning wallet.");
    // The stored best block (height 2) is not consulted: the scan starts where the birth time puts it.
    EXPECT_TRUE(Logged("Rescanning last 6 blocks (from block 0)..."));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_NE(Record(paying->vtx[0]->GetHash()), nullptr);
}

TEST_F(WalletCreateTest, AShutdownBeforeARescanFromGenesisScannedABlockLeavesTheWalletAtTheTip)
{
    Mine(2);
    m_wallet = CreateAtGenesisTime("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    Release(m_wallet);
    Mine(3);
    Flush();
    PutMisKeyedTxRecord(WalletDir() / "w");

    // The scan ends before its first block; from height 0 that is a success that scanned nothing.
    ASSERT_TRUE(m_interrupt.Trigger());
    m_wallet = Create("w");
    // Reset before the result is asserted, so that a failed load does not leave the interrupt set
    // for what runs afterwards.
    ASSERT_TRUE(m_interrupt.Reset());
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    EXPECT_TRUE(Logged("Rescanning last 5 blocks (from block 0)..."));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // Although nothing was scanned, the wallet must stand at the node's tip, height 2 + 3 = 5, and
    // not at the height 2 it had when it was unloaded.
    EXPECT_EQ(m_wallet->GetLastBlockHash(), TipHash());
}

TEST_F(WalletCreateTest, LoadedBehindTheTipItRescansTheMissedBlocksAndTheMempool)
{
    const std::vector<BlockPtr> early{Mine(101)};
    Flush();
    m_wallet = CreateAtTipTime("w1");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    const int32_t created_height{TipHeightNow()};
    const CScript script{WalletScript()};
    Release(m_wallet);

    std::vector<Txid> paid;
    for (int i = 0; i < 50; ++i) {
        // The remainder 3 occurs at i = 3, 13, 23, 33 and 43, so five of the fifty blocks pay the
        // wallet. They are spread out so that a scan which stops early or skips a stretch misses
        // at least one.
        const BlockPtr block{MineBlock(i % 10 == 3 ? std::optional{script} : std::nullopt)};
        if (i % 10 == 3) paid.push_back(block->vtx[0]->GetHash());
    }
    // Spends the whole reward of the first mined block, less the fee, to the wallet. It is
    // submitted while the wallet is unloaded and stays unconfirmed, so neither a block nor an
    // event can bring it in: the load has to look through the mempool.
    const CMutableTransaction pending{regtest_chain::SignedSpend(
        {OutputOf(*early.at(0)->vtx[0], 0, m_miner)},
        {CTxOut{early.at(0)->vtx[0]->vout[0].nValue - SYNC_TEST_FEE, script}})};
    const Txid pending_id{Submit(pending)};

    m_wallet = Create("w1");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    // The count is the tip height minus the start height: 151 - 101 = 50. The start is the block
    // the wallet was at when it was unloaded.
    EXPECT_TRUE(Logged(textformat::format("[w1] Rescanning last 50 blocks (from block %d)...", created_height)));
    EXPECT_TRUE(Logged("slow variant inspecting all blocks"));
    EXPECT_TRUE(Logged("[w1] Scanning current mempool transactions."));
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        for (const Txid& txid : paid) {
            const CWalletTx* wtx{Record(txid)};
            ASSERT_NE(wtx, nullptr);
            EXPECT_TRUE(wtx->isConfirmed());
        }
        ASSERT_NE(Record(pending_id), nullptr);
        EXPECT_TRUE(Record(pending_id)->InMempool());
        EXPECT_EQ(m_wallet->GetLastBlockHeight(), TipHeightNow());
        EXPECT_EQ(m_wallet->GetLastBlockHash(), TipHash());
    }
    // The stored locator must advance with the wallet in memory, or the next load would scan the
    // same fifty blocks again.
    EXPECT_EQ(StoredBestBlock(*m_wallet).vHave.front(), TipHash());
}

TEST_F(WalletCreateTest, TheFastVariantFindsAPaymentToAnAddressDerivedDuringTheScan)
{
    m_node.args->OverrideOption("-keypool", "3");
    Mine(5);
    Flush();
    m_wallet = CreateAtTipTime("orig");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    Release(m_wallet);
    // The twin has the same seed and keys, with the first three receive addresses derived.
    fs::create_directories(WalletDir() / "twin");
    // Copied after the release and before "orig" is loaded again. A later copy would already
    // contain the further addresses handed out below, and the scan would have nothing left to
    // derive.
    fs::copy_file(WalletDir() / "orig" / "wallet.dat", WalletDir() / "twin" / "wallet.dat");

    m_wallet = Create("orig");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    std::vector<CScript> scripts;
    for (int i = 0; i < 5; ++i) scripts.push_back(WalletScript());
    Release(m_wallet);

    StartFilterIndex();
    // A fatal failure inside a helper returns only from that helper, so the test has to check for
    // it and stop by itself.
    if (HasFatalFailure()) return;
    // Index 2 is known to the twin; using it derives indexes 3 to 5, among them the one the later block pays.
    const BlockPtr first{MineBlock(scripts[2])};
    Mine(3);
    // The twin does not know index 4 when the scan starts. A scan that matched the filters against
    // a script set fixed at its start would pass over this block.
    const BlockPtr second{MineBlock(scripts[4])};
    Mine(2);
    // The index has to cover the new blocks before the load, so that the scan can use filters. The
    // tip is then 5 + 1 + 3 + 1 + 2 = 12, which gives the 7 blocks logged from block 5.
    SyncFilterIndex();

    m_wallet = Create("twin");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    EXPECT_TRUE(Logged("[twin] Rescanning last 7 blocks (from block 5)..."));
    EXPECT_TRUE(Logged("(fast variant using block filters)"));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_NE(Record(first->vtx[0]->GetHash()), nullptr);
    EXPECT_NE(Record(second->vtx[0]->GetHash()), nullptr);
    EXPECT_EQ(m_wallet->GetLastBlockHash(), TipHash());
}

TEST_F(WalletCreateTest, AnotherChainsLocatorIsRefusedUnlessCrossChainUseIsAllowed)
{
    Mine(2);
    Flush();
    m_wallet = Create("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    Release(m_wallet);
    {
        auto db{wallet_object_test::OpenSQLiteWallet(WalletDir() / "w")};
        wallet::WalletBatch batch{*db};
        // Replaces the stored locator with two hashes this node has no block for, so the wallet
        // and the node share no block at all, not even genesis.
        ASSERT_TRUE(batch.StoreBestBlock(
            CBlockLocator{{wallet_object_test::FilledHash(0x31), wallet_object_test::FilledHash(0x32)}}));
    }
    EXPECT_EQ(Create("w"), nullptr);
    EXPECT_EQ(m_error.untranslated, "Wallet files should not be reused across chains. Restart orrindeld with "
                                    "-walletcrosschain to override.");
    EXPECT_TRUE(Logged("[w] Releasing wallet w.."));

    // The option is set in the global argument manager, not in the one the context points to. It
    // is put back to 0 directly after the load and before the result is checked, so it does not
    // leak into other tests of the process.
    g_args_manager.OverrideOption("-walletcrosschain", "1");
    m_wallet = Create("w");
    g_args_manager.OverrideOption("-walletcrosschain", "0");
    EXPECT_NE(m_wallet, nullptr) << m_error.untranslated;
}

TEST_F(WalletCreateTest, AStartBelowThePrunedDataFailsWithoutRescanning)
{
    Mine(5);
    Flush();
    m_wallet = CreateAtTipTime("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    Release(m_wallet);
    Mine(20);
    Flush();
    // The wallet stands at height 5 and the tip is at 25, so the missing data of block 9 falls
    // inside the range to be scanned. The load must notice this beforehand; a scan up to the gap
    // would leave the wallet partly caught up.
    ForgetBlockData(m_chain->getBlockHash(9));

    EXPECT_EQ(Create("w"), nullptr);
    EXPECT_EQ(m_error.untranslated, "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
                                    "(download the whole blockchain again in case of a pruned node)");
    EXPECT_FALSE(Logged("Rescanning last"));
    EXPECT_TRUE(Logged("[w] Releasing wallet w.."));
}

TEST_F(WalletCreateTest, AnEncryptedWalletLoadsLockedWithItsKeysEncrypted)
{
    // The wallet starts blank so that it is encrypted before it has a key. The key store is then
    // unlocked, because setting up the managers creates keys that must be encrypted as they are
    // stored.
    m_wallet = Create("enc", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    const SecureString passphrase{"correct horse"};
    ASSERT_TRUE(m_wallet->EncryptKeyStore(passphrase));
    ASSERT_TRUE(m_wallet->UnlockWithPassphrase(passphrase));
    m_wallet->SetupDescriptorScriptPubKeyMans();
    ASSERT_TRUE(m_wallet->LockKeyStore());
    Release(m_wallet);

    m_wallet = Create("enc");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    EXPECT_TRUE(m_wallet->HasMasterKeys());
    EXPECT_TRUE(m_wallet->IsKeyStoreLocked());
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // The same six managers a plain new wallet gets. Their encrypted keys are found without a
    // passphrase, so the load itself does not need one.
    EXPECT_EQ(m_wallet->m_spk_managers.size(), 6u);
    for (const auto& [id, manager] : m_wallet->m_spk_managers) EXPECT_TRUE(manager->HasEncryptedKeys());
}

// --- Attaching while chain events are still queued --------------------------------------------------------------

/** Holds the validation queue from construction until Release: the events validation publishes meanwhile wait behind
 *  it, as they wait behind a slow subscriber. */
class ValidationQueueHold
{
public:
    explicit ValidationQueueHold(ValidationSignals& signals)
    {
        // Bounded, so that a test failing before the release does not stop the queue for good.
        signals.RunOnQueue(
            [released = m_release.get_future().share()] { released.wait_for(std::chrono::seconds{60}); });
    }
    ~ValidationQueueHold() { Release(); }
    ValidationQueueHold(const ValidationQueueHold&) = delete;
    ValidationQueueHold& operator=(const ValidationQueueHold&) = delete;

    void Release()
    {
        // A test may release early and the destructor then calls this again. A second set_value
        // would throw, and from a destructor that ends the process.
        if (m_released) return;
        m_released = true;
        m_release.set_value();
    }

private:
    std::promise<void> m_release;
    bool m_released{false};
};

/** Wallet "w" loads while the events of the node's latest changes are still queued, its catch-up reading the chain
 *  they brought about. */
class AttachBehindQueuedEventsTest : public CompetingBlocksTest
{
protected:
    // No block is passed in, so the node itself picks the best valid chain. The tests call this
    // after invalidating a block, to move the node on to the competing one.
    void Activate()
    {
        BlockValidationState state;
        ASSERT_TRUE(m_node.chainman->CurrentChainstate().ActivateBestChain(state, nullptr)) << state.ToString();
    }

    /** Neither block processed yet; "w" unloaded at their parent. */
    void UnloadBeforeTheBlocks()
    {
        BuildCompetingBlocks();
        if (HasFatalFailure()) return;
        Release(m_wallet);
    }

    /** A active; "w" unloaded after following the chain to A, its file recording T in A. */
    void UnloadAfterFollowingA()
    {
        StartCompetingBlocks();
        if (HasFatalFailure()) return;
        Attach(m_block_a);
        Release(m_wallet);
    }

    /** Loads "w", then lets the held events through: the states they gave the payment's record. */
    std::vector<std::string> LoadThenDeliver(ValidationQueueHold& hold)
    {
        std::vector<std::string> states;
        m_wallet = Create("w");
        EXPECT_NE(m_wallet, nullptr) << m_error.untranslated;
        if (!m_wallet) return states;
        // Connected after the load and while the queue is still held, so changes made by the load
        // itself are not recorded and no queued event can slip by unseen. The connection ends on
        // return, before the vector its callback writes to is gone.
        const boost::signals2::scoped_connection watch{
            m_wallet->NotifyWalletTxChanged.connect([&](const Txid& txid, ChangeType) {
                if (txid != m_payment) return;
                std::lock_guard lock{m_wallet->m_wallet_mutex};
                states.push_back(TxStateText(Record(m_payment)->m_state));
            })};
        hold.Release();
        // Waits until the released events have been handled. An empty result then means they left
        // the payment's record alone, not that they had yet to arrive.
        Flush();
        return states;
    }

    // The position is the payment's index within the block. It is 1 in A and 2 in B, so a record
    // naming the right block with the other block's index fails too. Both blocks are children of
    // the same parent, hence the one height.
    void ExpectAtTipWithPaymentIn(const BlockPtr& block, int32_t position)
    {
        EXPECT_EQ(PaymentBlock(), std::pair(GetBlockIdentity(*block), position));
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->GetLastBlockHash(), GetBlockIdentity(*block));
        EXPECT_EQ(m_wallet->GetLastBlockHeight(), m_parent_height + 1);
    }
};

TEST_F(AttachBehindQueuedEventsTest, AnotherBranchsBlockQueuedBeforeTheCatchUpToAIsNotRecordedOverIt)
{
    UnloadBeforeTheBlocks();
    if (HasFatalFailure()) return;
    // Taken before the first block is processed, so that the whole sequence of events queues up
    // behind it.
    ValidationQueueHold hold{*m_node.validation_signals};
    // Queued: B connected, B disconnected, A connected.
    ASSERT_TRUE(Process(m_block_b));
    ASSERT_TRUE(Process(m_block_a));
    // Waiting for notifications here would wait on the very queue this test is holding, until the
    // hold's time limit ran out.
    Invalidate(m_block_b, /*wait_for_notifications=*/false);
    Activate();
    ASSERT_EQ(TipHash(), GetBlockIdentity(*m_block_a));

    // By the time the queued connection of B is delivered, the catch-up has already recorded T in
    // A. Applying it would move the payment to a block that is no longer on the chain.
    EXPECT_EQ(LoadThenDeliver(hold), std::vector<std::string>{});
    EXPECT_TRUE(Logged(textformat::format("[w] Rescanning last 1 blocks (from block %d)...", m_parent_height)));
    ExpectAtTipWithPaymentIn(m_block_a, 1);
}

TEST_F(AttachBehindQueuedEventsTest, TheDisconnectionOfTheBlockTheWalletLeftDoesNotReachItsCatchUpToB)
{
    UnloadAfterFollowingA();
    if (HasFatalFailure()) return;
    ValidationQueueHold hold{*m_node.validation_signals};
    // Queued: A disconnected, B connected.
    Invalidate(m_block_a, /*wait_for_notifications=*/false);
    Activate();
    ASSERT_EQ(TipHash(), GetBlockIdentity(*m_block_b));

    // The file stood at A, which the node has left, so the load goes back to the parent and scans
    // B. The queued disconnection of A then concerns a block the wallet no longer stands on and
    // must not touch T, now confirmed in B.
    EXPECT_EQ(LoadThenDeliver(hold), std::vector<std::string>{});
    ExpectAtTipWithPaymentIn(m_block_b, 2);
}

TEST_F(AttachBehindQueuedEventsTest, AMempoolAdditionQueuedBeforeTheCatchUpThatConfirmedItLeavesItConfirmed)
{
    UnloadBeforeTheBlocks();
    if (HasFatalFailure()) return;
    ValidationQueueHold hold{*m_node.validation_signals};
    // Queued: T added to the mempool, A connected.
    const MempoolAcceptResult accepted{
        m_node.chainman->SubmitTransaction(MakeTransactionRef(m_payment_tx), /*test_accept=*/false, {})};
    ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();
    ASSERT_TRUE(Process(m_block_a));
    // A contains T, so connecting it removed T from the mempool. Had the late addition event been
    // taken at its word, it would turn a confirmed payment back into an unconfirmed one.
    ASSERT_FALSE(m_chain->mempoolContains(m_payment));

    EXPECT_EQ(LoadThenDeliver(hold), std::vector<std::string>{});
    ExpectAtTipWithPaymentIn(m_block_a, 1);
}

TEST_F(AttachBehindQueuedEventsTest, RecordsTheLoadFoundOnTheNodesChainFollowTheAttachPointsChain)
{
    UnloadAfterFollowingA();
    if (HasFatalFailure()) return;
    // The load reads T's record with A active; the node moves to B before the wallet attaches.
    wallet_test::CountingChain counting{*m_chain};
    // The hook runs inside Create, after the records are read and before the wallet subscribes.
    // That places the switch from A to B in the gap where the states just loaded go out of date.
    counting.m_before_subscribe = [&] {
        Invalidate(m_block_a, /*wait_for_notifications=*/false);
        Activate();
    };
    m_context.chain = &counting;
    m_wallet = Create("w");
    // Restored straight after the load, before an assertion can leave the test: the counting chain
    // is a local object and the context outlives it.
    m_context.chain = m_chain.get();
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    ASSERT_EQ(TipHash(), GetBlockIdentity(*m_block_b));
    Flush();
    ExpectAtTipWithPaymentIn(m_block_b, 2);
    // The wallet holds the chain interface it was loaded with.
    Release(m_wallet);
}

TEST_F(AttachBehindQueuedEventsTest, RecordsTheLoadFoundOffTheNodesChainComeBackWhenTheAttachPointHoldsTheirBlock)
{
    UnloadAfterFollowingA();
    if (HasFatalFailure()) return;
    // The file records T in A; the load reads it with B active and makes it inactive; the node is back on A before
    // the wallet attaches, so no catch-up and no event brings A again.
    Invalidate(m_block_a);
    Activate();
    Flush();
    ASSERT_EQ(TipHash(), GetBlockIdentity(*m_block_b));
    wallet_test::CountingChain counting{*m_chain};
    counting.m_before_subscribe = [&] {
        // With B invalid and A still marked as failed from before, the node could go no further
        // than their parent. The steps below therefore make A acceptable again before the best
        // chain is activated.
        Invalidate(m_block_b, /*wait_for_notifications=*/false);
        {
            // The block index is looked up and changed under this lock. The inner scope releases
            // it before Activate, which takes the locks it needs itself.
            std::lock_guard lock{cs_main};
            CBlockIndex* index{m_node.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*m_block_a))};
            ASSERT_NE(index, nullptr);
            m_node.chainman->CurrentChainstate().ClearBlockFailure(index);
            m_node.chainman->RefreshBestHeader();
        }
        Activate();
    };
    m_context.chain = &counting;
    m_wallet = Create("w");
    m_context.chain = m_chain.get();
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    ASSERT_EQ(TipHash(), GetBlockIdentity(*m_block_a));
    Flush();
    ExpectAtTipWithPaymentIn(m_block_a, 1);
    {
        // The state given back carries its block's height, as the load's own judgement would: depth, balances and
        // listings read it.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto* confirmed{std::get_if<TxStateConfirmed>(&Record(m_payment)->m_state)};
        ASSERT_NE(confirmed, nullptr);
        EXPECT_EQ(confirmed->confirmed_block_height, m_parent_height + 1);
        // A is the tip, so the depth is 1. A record given back without its height would show a
        // wrong depth here even though it names the right block.
        EXPECT_EQ(m_wallet->TxDepthInMainChain(*Record(m_payment)), 1);
    }
    Release(m_wallet);
}

} // namespace
