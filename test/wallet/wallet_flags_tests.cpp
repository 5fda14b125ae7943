// Wallet flags and versions: the stored flag word, the rule for unknown bits, failed writes, the minversion record
// and the upgrade command's checks, on SQLite wallet files reopened between write and read.

#include <wallet/wallet.h>

#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_object_test;

namespace {

/** A key manager that records the upgrades asked of it and answers with m_accept. */
class UpgradeRecordingManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    // Set to false before the upgrade to play a manager that refuses.
    bool m_accept{true};
    // Pairs of previous and new version, in call order. The length of the list is the number of
    // calls, which is how a test proves that a manager was asked once.
    std::vector<std::pair<int, int>> m_upgrades;

    bool IsActiveScript(const CScript&) const override { return false; }
    bool Upgrade(int prev_version, int new_version, bilingual_str& error) override
    {
        // Recorded before the answer is decided, so a refused upgrade leaves its pair here too.
        m_upgrades.emplace_back(prev_version, new_version);
        // The error text is written on refusal alone. A test that finds "refused" in its own error
        // string knows the text travelled from here up through the wallet.
        if (!m_accept) error = bilingual_str::FromPlainText("refused");
        return m_accept;
    }
};

// Reads the record from the database and not from the wallet object, so it can disagree with
// GetWalletFlags(). No value means that there is no record at all, which is different from a
// stored word of 0.
std::optional<uint64_t> StoredFlags(WalletDatabase& db)
{
    const auto value{StoredValue(db, "flags")};
    if (!value) return std::nullopt;
    DataStream s{Stream(*value)};
    uint64_t flags;
    s >> flags;
    return flags;
}

// Gives no value both for a missing record and for one that ReadInt refuses as too short; the
// tests of raw records rely on the second case.
std::optional<int32_t> StoredMinVersion(WalletDatabase& db)
{
    int32_t version;
    if (!db.OpenBatch()->ReadInt("minversion", version)) return std::nullopt;
    return version;
}

class WalletFlagsTest : public WalletObjectTest
{
};

TEST_F(WalletFlagsTest, KnownFlagsAreTheSevenOfTheTable)
{
    // 64424509447 is 0xF00000007: bits 0 to 2 in the low half of the word and bits 32 to 35 in the
    // high half, seven in all.
    EXPECT_EQ(KNOWN_WALLET_FLAGS, 64424509447u);
    // The OR of the named flags must equal the known mask, so a known bit without a name fails
    // here, and so does a named flag that is missing from the mask.
    uint64_t named{0};
    for (const auto& [name, flag] : WalletFlagNames) named |= flag;
    EXPECT_EQ(named, KNOWN_WALLET_FLAGS);
}

TEST_F(WalletFlagsTest, InitialFlagsAreWrittenAndSurviveAReopen)
{
    {
        auto wallet{MakeWallet("w")};
        wallet->InitWalletFlags(WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_DESCRIPTORS);
        // Bits 32 and 34: 4294967296 + 17179869184 = 21474836480. The literal pins the stored
        // number itself, so moving a flag to another bit would fail here even if writer and reader
        // still agreed.
        EXPECT_EQ(StoredFlags(wallet->GetWalletDatabase()), 21474836480u);
    }
    auto reopened{MakeWallet("w")};
    const auto stored{StoredFlags(reopened->GetWalletDatabase())};
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_EQ(stored, 21474836480u);
    ASSERT_TRUE(reopened->LoadWalletFlags(*stored));
    EXPECT_TRUE(reopened->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_TRUE(reopened->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    EXPECT_FALSE(reopened->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_AVOID_REUSE));
}

TEST_F(WalletFlagsTest, LoadingKeepsUnknownLowBitsAndRefusesUnknownHighBits)
{
    // The split is at bit 32. Bits 3 and 31 have no meaning here but lie in the low half, so they
    // are tolerated; bits 36 and 63 lie in the high half and are refused, the last one even next
    // to a known flag.
    const std::vector<std::pair<uint64_t, bool>> rows{
        {uint64_t{1} << 3, true},
        {uint64_t{1} << 31 | WALLET_FLAG_EXTERNAL_SIGNER, true},
        {uint64_t{1} << 36, false},
        {uint64_t{1} << 63 | WALLET_FLAG_DESCRIPTORS, false},
    };
    for (const auto& [word, accepted] : rows) {
        SCOPED_TRACE(word);
        auto wallet{MakeWallet("w")};
        EXPECT_EQ(wallet->LoadWalletFlags(word), accepted);
        // An accepted word is kept whole, unknown bits included. A refused one leaves the flags at
        // 0, so nothing of it is taken over, not even the known DESCRIPTORS bit of the last row.
        EXPECT_EQ(wallet->GetWalletFlags(), accepted ? word : 0);
    }
}

TEST_F(WalletFlagsTest, SetUnsetAndClearBlankRewriteTheWholeWord)
{
    auto wallet{MakeWallet("w")};
    // Two flags to start with, so that each later step can show that it changes its own bit and
    // carries the others along into the record.
    wallet->InitWalletFlags(WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS);
    wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(StoredFlags(wallet->GetWalletDatabase()),
              WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    {
        // ClearBlankFlag writes through the caller's batch. The inner scope ends that batch before
        // the record is read back through another one.
        WalletBatch batch{wallet->GetWalletDatabase()};
        wallet->ClearBlankFlag(batch);
    }
    EXPECT_EQ(StoredFlags(wallet->GetWalletDatabase()), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    wallet->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(StoredFlags(wallet->GetWalletDatabase()), uint64_t{WALLET_FLAG_DESCRIPTORS});
    // The word in memory must match the record just checked.
    EXPECT_EQ(wallet->GetWalletFlags(), uint64_t{WALLET_FLAG_DESCRIPTORS});
}

TEST_F(WalletFlagsTest, FailedFlagWritesThrowWithTheOperationsName)
{
    // Filled in by MakeSwitchedWallet with the database under the wallet, so that the test can
    // switch write failures on and off while the wallet is in use.
    SwitchedWritesDatabase* db{nullptr};
    auto wallet{MakeSwitchedWallet(db)};
    db->m_fail_writes = true;
    // Turns the outcome of a step into text, so a step that does not throw shows up as a mismatch
    // with "no exception". An exception of a type not derived from std::runtime_error is not
    // caught here.
    const auto message_of{[](const std::function<void()>& step) {
        try {
            step();
        } catch (const std::runtime_error& e) {
            return std::string{e.what()};
        }
        return std::string{"no exception"};
    }};

    EXPECT_EQ(message_of([&] { wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS); }),
              "InitWalletFlags: writing wallet flags failed");
    EXPECT_EQ(wallet->GetWalletFlags(), 0u);

    // A failed write leaves the word in memory as it was, so the wallet agrees with the error its caller reports
    // and with its file.
    EXPECT_EQ(message_of([&] { wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE); }),
              "SetWalletFlagWithDB: writing wallet flags failed");
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    db->m_fail_writes = false;
    // No record at all: neither failed operation left anything behind, not even a zero word.
    EXPECT_EQ(StoredFlags(*db), std::nullopt);

    // This write succeeds, which gives the failing unset below a set bit and a stored record to
    // leave untouched.
    wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    db->m_fail_writes = true;
    EXPECT_EQ(message_of([&] { wallet->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE); }),
              "UnsetWalletFlagWithDB: writing wallet flags failed");
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    db->m_fail_writes = false;
    EXPECT_EQ(StoredFlags(*db), uint64_t{WALLET_FLAG_AVOID_REUSE});
}

TEST_F(WalletFlagsTest, InitialisingTwiceOrWithAnUnknownHighBitStops)
{
    auto wallet{MakeWallet("w")};
    // The death test runs its statement in a child process. The wallet here keeps its flags at 0,
    // which the successful call on the next line needs. The parentheses are escaped because the
    // expected text is a regular expression.
    EXPECT_DEATH(wallet->InitWalletFlags(uint64_t{1} << 36), "HasOnlyTolerableUnknownFlags\\(flags\\)");
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    // The same flags again are refused as well: the check is that the word is still 0, not that
    // the new value differs.
    EXPECT_DEATH(wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS), "m_wallet_flags == 0");
}

TEST_F(WalletFlagsTest, RaisingTheVersionWritesMinversionOnlyAboveEncryption)
{
    auto wallet{MakeWallet("w")};
    EXPECT_EQ(wallet->GetVersion(), FEATURE_BASE_VERSION);
    // Without a batch from the caller the wallet has to open its own if it writes.
    wallet->RaiseMinVersion(FEATURE_WALLET_ENCRYPTION, nullptr);
    EXPECT_EQ(wallet->GetVersion(), FEATURE_WALLET_ENCRYPTION);
    // 40000 is the boundary: the version in memory rises, but no record is written. The raise to
    // 60000 below is above it and does write one.
    EXPECT_EQ(StoredMinVersion(wallet->GetWalletDatabase()), std::nullopt);
    EXPECT_TRUE(Logged("[w] Setting minversion to 40000"));

    {
        // The other way in: the record goes through a batch that the caller owns, closed before
        // the record is read.
        WalletBatch batch{wallet->GetWalletDatabase()};
        wallet->RaiseMinVersion(FEATURE_COMPRESSED_PUBKEYS, &batch);
    }
    EXPECT_EQ(StoredMinVersion(wallet->GetWalletDatabase()), 60000);
    // Never lowered.
    wallet->RaiseMinVersion(FEATURE_WALLET_ENCRYPTION, nullptr);
    EXPECT_EQ(wallet->GetVersion(), FEATURE_COMPRESSED_PUBKEYS);
    // At version 60000 a feature of 60000 is supported and FEATURE_HD, 130000, is not.
    EXPECT_TRUE(wallet->CanSupportFeature(FEATURE_COMPRESSED_PUBKEYS));
    EXPECT_FALSE(wallet->CanSupportFeature(FEATURE_HD));
}

TEST_F(WalletFlagsTest, IntegerRecordsNeedFourBytesAndIgnoreTheRest)
{
    auto db{OpenSQLiteWallet(Dir() / "w")};
    // Stores bytes under the serialized "minversion" key without WriteInt, so that records of
    // lengths WriteInt would not produce can be tested.
    const auto write_raw{[&](const Bytes& value) {
        DataStream key;
        key << std::string{"minversion"};
        ASSERT_TRUE(db->OpenBatch()->WriteKey(std::move(key), Stream(value)));
    }};
    // Three bytes are one too few for an int32_t, so the read fails instead of padding the value.
    write_raw(B({0x10, 0x27, 0x00}));
    EXPECT_EQ(StoredMinVersion(*db), std::nullopt);
    // The first four bytes, low byte first, are 0x00002710 = 10000; the trailing 0xff is ignored.
    write_raw(B({0x10, 0x27, 0x00, 0x00, 0xff}));
    EXPECT_EQ(StoredMinVersion(*db), 10000);
    ASSERT_TRUE(db->OpenBatch()->WriteInt("minversion", -2));
    // Negative values are stored in two's complement, low byte first: -2 is 0xfffffffe.
    EXPECT_EQ(StoredValue(*db, "minversion"), B({0xfe, 0xff, 0xff, 0xff}));
    // A record exists by now, so a write that may not overwrite reports failure.
    EXPECT_FALSE(db->OpenBatch()->WriteInt("minversion", 5, /*overwrite=*/false));
    // A starting value the read must leave alone: with no "version" record the output stays 7.
    int32_t absent{7};
    EXPECT_FALSE(db->OpenBatch()->ReadInt("version", absent));
    EXPECT_EQ(absent, 7);
}

TEST_F(WalletFlagsTest, UpgradeToLatestRaisesTheVersionAndUpgradesEachActiveManagerOnce)
{
    {
        auto wallet{MakeWallet("w")};
        UpgradeRecordingManager manager{*wallet};
        // One manager stands in both maps. An upgrade that walked the maps without removing
        // duplicates would record two pairs.
        wallet->m_external_spk_managers[OutputType::MLDSA87] = &manager;
        wallet->m_internal_spk_managers[OutputType::MLDSA87] = &manager;
        bilingual_str error;
        // Version 0 asks for the latest, here 169900.
        ASSERT_TRUE(wallet->UpgradeToVersion(0, error)) << error.untranslated;
        EXPECT_EQ(wallet->GetVersion(), FEATURE_LATEST);
        // The previous version is the one from before the raise, 10500, although the wallet
        // already reports the new one when the call returns.
        EXPECT_EQ(manager.m_upgrades, (std::vector<std::pair<int, int>>{{10500, 169900}}));
        EXPECT_TRUE(Logged("[w] Performing wallet upgrade to 169900"));
    }
    // The first wallet has left its scope, so this reads what reached the file.
    auto reopened{MakeWallet("w")};
    EXPECT_EQ(StoredMinVersion(reopened->GetWalletDatabase()), 169900);
}

TEST_F(WalletFlagsTest, UpgradeRefusals)
{
    struct Row {
        int32_t start;
        int32_t target;
        std::string error;
    };
    // The first target, 139900, lies below the 169900 that the message names as the way out. The
    // second is simply below the start.
    const std::vector<Row> rows{
        {60000, 139900,
         "Cannot upgrade a non HD split wallet from version 60000 to version 139900 without upgrading to support "
         "pre-split keypool. Please use version 169900 or no version specified."},
        {169900, 10500, "Cannot downgrade wallet from version 169900 to version 10500. Wallet version unchanged."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        // Each row has its own file, since raising the version to the start value writes a record
        // that another row would otherwise find.
        auto wallet{MakeWallet("w" + std::to_string(row.target))};
        wallet->RaiseMinVersion(static_cast<WalletFeature>(row.start), nullptr);
        bilingual_str error;
        EXPECT_FALSE(wallet->UpgradeToVersion(row.target, error));
        EXPECT_EQ(error.untranslated, row.error);
        // The refusal must come before any raise, so the wallet is still at its start version.
        EXPECT_EQ(wallet->GetVersion(), row.start);
    }
}

TEST_F(WalletFlagsTest, AManagerRefusingTheUpgradeFailsIt)
{
    auto wallet{MakeWallet("w")};
    UpgradeRecordingManager manager{*wallet};
    manager.m_accept = false;
    wallet->m_external_spk_managers[OutputType::BECH32] = &manager;
    bilingual_str error;
    EXPECT_FALSE(wallet->UpgradeToVersion(FEATURE_HD, error));
    EXPECT_EQ(error.untranslated, "refused");
    // A target given by number is logged as "Allowing ... up to", while version 0 is logged as
    // "Performing ... to".
    EXPECT_TRUE(Logged("[w] Allowing wallet upgrade up to 130000"));
    // The manager was asked, from 10500 to 130000, and its refusal is what failed the upgrade, not
    // an earlier check of the versions.
    EXPECT_EQ(manager.m_upgrades, (std::vector<std::pair<int, int>>{{10500, 130000}}));
}

} // namespace
