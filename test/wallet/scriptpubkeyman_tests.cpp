/*
 * Exercises the answers a ScriptPubKeyMan gives when a subclass overrides nothing but
 * IsActiveScript, and the log lines it writes. Each test wraps the fixture's SQLite database in a
 * WalletTestStorage and builds a bare manager on that. The first tests call the defaults directly
 * and check both the returned value and the out-parameters. The logging tests read what arrives in
 * the captured lines or in a log file, so they depend on the logger state that they set up first.
 */
#include <wallet/scriptpubkeyman.h>

#include <logging/ratelimit.h>
#include <psbt.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/readwritefile.h>
#include <util/time.h>
#include <wallet/sqlite.h>

#include <wallet/wallet_db_test_util.h>
#include <wallet/wallet_test_storage.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace wallet;

namespace {

/** A manager that supplies only the one operation without a default. */
class BareManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    bool IsActiveScript(const CScript&) const override { return false; }
};

// Opens a SQLite database for each test. The tests keep the storage and the manager as locals, in
// that order, so the manager is destroyed before its storage and both before the database, which
// is a fixture member.
class KeyManagerBaseTest : public WalletDbTest
{
protected:
    void SetUp() override
    {
        WalletDbTest::SetUp();
        DatabaseStatus status{DatabaseStatus::LOAD_FAILED};
        bilingual_str error;
        m_db = MakeSQLiteDatabase(Dir() / "w", DatabaseOptions{}, status, error);
        ASSERT_TRUE(m_db) << error.untranslated;
    }
    void TearDown() override
    {
        // Zero returns the clock to real time. The mocked time is global, so a value left set
        // would reach the tests that run later in the same process.
        SetMockTime(0);
        WalletDbTest::TearDown();
    }

    std::unique_ptr<SQLiteDatabase> m_db;
};

TEST_F(KeyManagerBaseTest, DefaultsAnswerThatTheCapabilityIsMissing)
{
    WalletTestStorage storage{*m_db};
    BareManager manager{storage};
    const CScript script;

    const auto dest{manager.GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(dest);
    EXPECT_EQ(util::ResultErrorText(dest), (bilingual_str{"Not supported", "Not supported"}));
    int64_t index{-1};
    KeyPoolEntry entry;
    const auto reserved{manager.AcquireReservedDestination(OutputType::BECH32, false, index, entry)};
    ASSERT_FALSE(reserved);
    EXPECT_EQ(util::ResultErrorText(reserved), (bilingual_str{"Not supported", "Not supported"}));

    EXPECT_EQ(manager.IsMine(script), ISMINE_NO);
    EXPECT_FALSE(manager.TopUp());
    EXPECT_TRUE(manager.MarkUnusedAddresses(script).empty());
    EXPECT_EQ(manager.KeyPoolSize(), 0u);
    EXPECT_EQ(manager.FirstKeyTime(), 0);
    EXPECT_FALSE(manager.KeyMetadataFor(CNoDestination{}));
    EXPECT_FALSE(manager.SolvingProviderFor(script));
    EXPECT_TRUE(manager.ManagerId().IsNull());
    EXPECT_TRUE(manager.AllScriptPubKeys().empty());

    // A manager without an upgrade path never blocks a wallet upgrade.
    bilingual_str error;
    EXPECT_TRUE(manager.Upgrade(FEATURE_BASE_VERSION, FEATURE_LATEST, error));
    EXPECT_TRUE(error.empty());

    std::string signature;
    EXPECT_EQ(manager.SignMessageForDestination(MessageSignatureFormat::LEGACY, "msg", CNoDestination{}, signature),
              MessageSigningResult::SIGNING_FAILED);
    EXPECT_TRUE(signature.empty());
}

TEST_F(KeyManagerBaseTest, FillPsbtOnTheBaseSignsNothing)
{
    WalletTestStorage storage{*m_db};
    BareManager manager{storage};
    CMutableTransaction mtx;
    // One input gives the PSBT something that could be signed; with none, the check for absent
    // signatures would prove nothing.
    mtx.vin.emplace_back(Txid{}, 0);
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(mtx)};
    PrecomputedTransactionData txdata;
    // Starts at a value no count can have, which tells an untouched out-parameter from one set to
    // 0.
    int n_signed{-1};
    EXPECT_EQ(manager.FillPSBT(psbt, txdata, SIGHASH_ALL, true, false, &n_signed), PsbtErrorCode::UnsupportedPsbt);
    EXPECT_EQ(n_signed, -1);
    ASSERT_EQ(psbt.inputs.size(), 1u);
    EXPECT_TRUE(psbt.inputs[0].partial_signatures.empty());
}

TEST_F(KeyManagerBaseTest, OldestKeyPoolTimeOfTheBaseIsNow)
{
    WalletTestStorage storage{*m_db};
    BareManager manager{storage};
    // Freezes the clock so that "now" can be compared exactly.
    SetMockTime(1650000000);
    EXPECT_EQ(manager.OldestKeyPoolTime(), std::optional<int64_t>{1650000000});
}

TEST_F(KeyManagerBaseTest, LogLinesBeginWithTheWalletLabel)
{
    WalletTestStorage unnamed{*m_db};
    WalletTestStorage named{*m_db, "savings"};
    BareManager first{unnamed};
    BareManager second{named};
    m_lines.clear(); // the database's own lines from opening it
    first.WalletLogPrintf("topped up %d keys", 3);
    second.WalletLogPrintf("%s", "locked");
    ASSERT_EQ(m_lines.size(), 2u);
    // A search limited to position 0 matches only at the start of the line, so whatever follows
    // the message, such as a line break, does not matter.
    EXPECT_EQ(m_lines[0].rfind("[default wallet] topped up 3 keys", 0), 0u) << m_lines[0];
    EXPECT_EQ(m_lines[1].rfind("[savings] locked", 0), 0u) << m_lines[1];
}

TEST_F(KeyManagerBaseTest, LogLinesAreRateLimitedAtTheirCallers)
{
    WalletTestStorage storage{*m_db, "busy"};
    BareManager manager{storage};
    const fs::path log_file{Dir() / "debug.log"};
    m_logger.DetachDebugFile();
    m_logger.m_to_file = true;
    m_logger.SetFilePath(log_file);
    ASSERT_TRUE(m_logger.StartLogging());
    // Allows 200 bytes per source location. The scheduling callback does nothing, so no timer
    // refills the budget. A loop line such as "[busy] marked address number 0 used" has 35
    // characters, so the 50 lines need at least 1750 and the budget runs out after a few.
    m_logger.SetRateLimiting(VNLog::LogRateLimiter::Create([](auto, auto) {}, 200, std::chrono::seconds{3600}));
    for (int i = 0; i < 50; ++i) manager.WalletLogPrintf("marked address number %d used", i);
    // Another place of the same manager still reaches the file: the budget spent is the loop's alone.
    manager.WalletLogPrintf("topped up %d keys", 7);
    const auto [read, text]{ReadWholeFile(log_file)};
    ASSERT_TRUE(read);
    EXPECT_NE(text.find("Excessive logging detected from"), std::string::npos) << text;
    // The limiter must charge the line that calls WalletLogPrintf, not the header that defines it.
    // With one location shared by all callers, the loop would also use up the budget of the
    // "topped up" message.
    EXPECT_NE(text.find("scriptpubkeyman_tests.cpp:"), std::string::npos) << text;
    EXPECT_EQ(text.find("scriptpubkeyman.h:"), std::string::npos) << text;
    EXPECT_EQ(text.find("marked address number 49 used"), std::string::npos) << text;
    EXPECT_NE(text.find("[busy] topped up 7 keys"), std::string::npos) << text;
}

} // namespace
