// Passphrase encryption of a real descriptor wallet file with ML-DSA and ECDSA keys: encrypting (new descriptors, a
// locked wallet, the stored master-key record, no old key bytes left anywhere in the file), unlocking, locking,
// changing the passphrase, the iteration calibration under an injected clock, and the failures that must leave the
// wallet as its file says it is.

#include <wallet/wallet.h>

#include <coins.h>
#include <wallet/descriptor_scriptpubkeyman.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

/** A clock whose consecutive readings are given: each timed derivation reads it twice. */
DerivationClock ScriptedDerivationClock(std::vector<int64_t> readings_ns)
{
    // The list and the position sit behind shared pointers, so every copy of the returned clock
    // continues one sequence instead of starting its own at the first reading.
    auto readings{std::make_shared<std::vector<int64_t>>(std::move(readings_ns))};
    auto next{std::make_shared<size_t>(0)};
    return [readings, next] {
        // Once the list is used up, the clock answers with the last reading plus the call's index,
        // so time still moves forward. After four readings the fifth call gives the last one plus
        // 4 ns and the sixth plus 5 ns. The list must hold at least one reading, since back() is
        // taken from it.
        const int64_t value{*next < readings->size() ? (*readings)[*next] : readings->back() + int64_t(*next)};
        ++*next;
        return std::chrono::nanoseconds{value};
    };
}

/** Every derivation takes exactly 100 ms: the calibration settles on the minimum count. */
DerivationClock HundredMillisecondDerivations()
{
    // The time is shared between copies of the clock, as in the scripted one, so a copy does not
    // start again at zero.
    auto now{std::make_shared<int64_t>(0)};
    // Time moves on before the answer is given: the readings are 100 ms, 200 ms, 300 ms and so on.
    // Any two neighbours are thus 100 ms apart, however many derivations a test runs.
    return [now] {
        *now += 100'000'000;
        return std::chrono::nanoseconds{*now};
    };
}

/** A batch of a database opened read-only: it starts no transaction and writes nothing. */
class EncryptionReadOnlyBatch : public ForwardingBatch
{
public:
    using ForwardingBatch::ForwardingBatch;
    // The write is refused without reaching the wrapped batch, so the file cannot change through
    // this object.
    bool WriteKey(DataStream&&, DataStream&&, bool) override { return false; }
    bool EraseRecord(DataStream&&) override { return false; }
    // Refusing here makes a caller that needs a transaction fail before its first write, which is
    // a different path from a write failing inside an open transaction.
    bool TxnBegin() override { return false; }
};

// A database whose faults a test turns on and off while the wallet already owns it. The flags are
// read on each call, so a change takes effect at the next batch opened or the next compaction.
class EncryptionSwitchableDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    // Looked at only when a batch is opened; a batch handed out earlier keeps writing after the
    // flag is set.
    bool m_read_only{false};
    bool m_fail_compaction{false};
    // Counts attempts, not successes: a compaction that is made to fail is counted too.
    int m_compactions{0};
    bool Compact(std::optional<std::span<const std::byte>> prefix) override
    {
        ++m_compactions;
        // The flag is tested first, so a compaction made to fail never reaches the inner database
        // and leaves the file as it was.
        return !m_fail_compaction && ForwardingDatabase::Compact(prefix);
    }
    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        auto inner{ForwardingDatabase::OpenBatch(flush_on_close)};
        if (!m_read_only) return inner;
        // The wrapper takes over the real batch, which therefore lives exactly as long as the
        // read-only one.
        return std::make_unique<EncryptionReadOnlyBatch>(std::move(inner));
    }
};

/** The bytes of every file of the database. */
Bytes EncryptionTestFileBytes(const WalletDatabase& db)
{
    // Reads the files themselves and not the tables, so bytes that no query returns any more, such
    // as those of deleted records in unused pages, are still found.
    Bytes out;
    for (const fs::path& file : db.FilePaths()) {
        // A listed file need not exist at the moment; it is skipped and adds no bytes.
        if (!fs::exists(file)) continue;
        const Bytes content{ReadFileBytes(file)};
        out.insert(out.end(), content.begin(), content.end());
    }
    return out;
}

// Searches for the exact byte sequence at any offset. An empty needle would count as found in any
// haystack that is not empty, so callers pass real key bytes.
bool EncryptionTestHoldsBytes(const Bytes& haystack, std::span<const unsigned char> needle)
{
    const auto* first{reinterpret_cast<const std::byte*>(needle.data())};
    return std::search(haystack.begin(), haystack.end(), first, first + needle.size()) != haystack.end();
}

class WalletEncryptionTest : public RegistryWalletTest
{
protected:
    // The clock is replaced before any passphrase is set, so the calibration sees 100 ms for each
    // derivation and the tests do not depend on the speed of the machine.
    std::unique_ptr<CWallet> NewFastWallet(const std::string& name = "w")
    {
        auto wallet{NewDescriptorWallet(name)};
        wallet->m_derivation_clock = HundredMillisecondDerivations();
        return wallet;
    }

    /** A fast descriptor wallet over a database whose writes and compaction a test may switch off; db is set to it. */
    std::unique_ptr<CWallet> NewSwitchableWallet(const std::string& name, EncryptionSwitchableDatabase*& db)
    {
        auto owned{std::make_unique<EncryptionSwitchableDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / name))};
        // The plain pointer is taken before ownership moves into the wallet. It stays valid only
        // as long as that wallet lives, so a test must not use it after dropping the wallet.
        db = owned.get();
        auto wallet{std::make_unique<CWallet>(nullptr, name, std::move(owned))};
        wallet->m_keypool_size = LOOKAHEAD;
        wallet->m_derivation_clock = HundredMillisecondDerivations();
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        return wallet;
    }

    // Returns a set, so two moments can be compared without regard to order, and a manager listed
    // more than once counts once.
    static std::set<uint256> ActiveIds(const CWallet& wallet)
    {
        std::set<uint256> ids;
        for (ScriptPubKeyMan* manager : wallet.ActiveScriptPubKeyMans()) ids.insert(manager->ManagerId());
        return ids;
    }

    // Reads the record from the database and not from the wallet's memory, so a test sees what was
    // really stored.
    static CMasterKey StoredMasterKey(CWallet& wallet, uint32_t id)
    {
        const auto value{wallet_object_test::StoredValue(wallet.GetWalletDatabase(), "mkey", id)};
        CMasterKey record;
        // A missing record marks the test as failed but does not stop it; the caller goes on with
        // a default record.
        if (!value) {
            ADD_FAILURE() << "no mkey record " << id;
            return record;
        }
        DataStream s{Stream(*value)};
        s >> record;
        return record;
    }

    /** Counts the wallet's status signals. */
    void CountStatus(CWallet& wallet)
    {
        // Every wallet connected during a test adds to the same counter, so a test that uses
        // several wallets has to reset it in between.
        wallet.NotifyWalletStatusChanged.connect([this](CWallet*) { ++m_status_signals; });
    }

    int m_status_signals{0};
};

TEST_F(WalletEncryptionTest, EncryptionLocksRenewsTheDescriptorsAndLeavesNoOldKeyInTheFile)
{
    auto wallet{NewFastWallet()};
    const std::set<uint256> before{ActiveIds(*wallet)};
    // Six active descriptors are expected, and the later checks build on one private key for each
    // of them.
    ASSERT_EQ(before.size(), 6u);
    std::vector<std::vector<unsigned char>> old_secrets;
    for (const auto& [id, stored] : ReadStoredDescriptors(wallet->GetWalletDatabase())) {
        for (const auto& [key_id, key] : stored.keys) old_secrets.emplace_back(key.begin(), key.end());
    }
    ASSERT_EQ(old_secrets.size(), 6u);
    // The search would find them before encryption.
    const Bytes plain_file{EncryptionTestFileBytes(wallet->GetWalletDatabase())};
    // Without this check, the search after encryption could come up empty merely because the keys
    // are stored in another form than the one searched for.
    for (const auto& secret : old_secrets) ASSERT_TRUE(EncryptionTestHoldsBytes(plain_file, secret));
    CountStatus(*wallet);

    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));

    EXPECT_TRUE(wallet->HasMasterKeys());
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    // Only a lower bound: encrypting may signal more than once on its way to the locked state.
    EXPECT_GE(m_status_signals, 1);
    const std::set<uint256> after{ActiveIds(*wallet)};
    EXPECT_EQ(after.size(), 6u);
    // No active descriptor survives: its keys had been in the file unencrypted, so new addresses
    // must come from keys that never were.
    for (const uint256& id : after) EXPECT_FALSE(before.contains(id));
    EXPECT_GE(wallet->GetVersion(), 40000);
    const CMasterKey record{StoredMasterKey(*wallet, 1)};
    EXPECT_EQ(record.vchSalt.size(), 8u);
    EXPECT_EQ(record.nDerivationMethod, 0u);
    EXPECT_GE(record.nDeriveIterations, 25000u);
    EXPECT_EQ(record.vchCryptedKey.size(), 48u);
    EXPECT_TRUE(record.vchOtherDerivationParameters.empty());
    EXPECT_TRUE(wallet->AnyCryptedKeys());

    const Bytes encrypted_file{EncryptionTestFileBytes(wallet->GetWalletDatabase())};
    for (const auto& secret : old_secrets) EXPECT_FALSE(EncryptionTestHoldsBytes(encrypted_file, secret));
    // This goes over every stored descriptor, including the replaced ones, whose keys are kept in
    // encrypted form so that their coins can still be spent.
    for (const auto& [id, stored] : ReadStoredDescriptors(wallet->GetWalletDatabase())) {
        EXPECT_TRUE(stored.keys.empty()) << id.ToString();
        EXPECT_EQ(stored.crypted_keys.size(), 1u) << id.ToString();
    }

    // A second encryption changes nothing.
    const int signals{m_status_signals};
    // The refusal must come before any write: no signal, still one master key record, and that
    // record equal in every field to the one read before.
    EXPECT_FALSE(wallet->EncryptKeyStore("other"));
    EXPECT_EQ(m_status_signals, signals);
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "mkey"), 1u);
    EXPECT_EQ(StoredMasterKey(*wallet, 1), record);
}

// Goes through locked, wrong passphrase, unlocked and locked again on one wallet, using the same
// address for the last two, so the lock state alone decides whether signing works.
TEST_F(WalletEncryptionTest, AnEncryptedWalletSignsAndHandsOutMlDsaAddressesOnlyWhileUnlocked)
{
    auto wallet{NewFastWallet()};
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    // Encryption leaves the wallet locked, and an ML-DSA address cannot be handed out without the
    // private keys.
    EXPECT_FALSE(wallet->NewReceiveDestination(OutputType::MLDSA87, ""));

    EXPECT_FALSE(wallet->UnlockWithPassphrase("px"));
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    ASSERT_TRUE(wallet->UnlockWithPassphrase("pw"));
    EXPECT_FALSE(wallet->IsKeyStoreLocked());
    const auto dest{wallet->NewReceiveDestination(OutputType::MLDSA87, "")};
    ASSERT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
    std::string signature;
    EXPECT_EQ(wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "hello", *dest, signature),
              MessageSigningResult::OK);

    EXPECT_TRUE(wallet->LockKeyStore());
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    // Only success is ruled out; which error a locked wallet reports is left open.
    EXPECT_NE(wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "hello", *dest, signature),
              MessageSigningResult::OK);
}

// Signing may keep key data from one call to the next. Two successful rounds fill and use it, and
// the round after locking shows that nothing kept can stand in for the locked keys.
TEST_F(WalletEncryptionTest, TransactionSigningDataIsForgottenWhenTheWalletLocks)
{
    auto wallet{NewFastWallet()};
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    ASSERT_TRUE(wallet->UnlockWithPassphrase("pw"));
    std::map<COutPoint, Coin> coins;
    CMutableTransaction unsigned_tx;
    for (const OutputType type : {OutputType::MLDSA87, OutputType::BECH32}) {
        const auto dest{wallet->NewReceiveDestination(type, "")};
        ASSERT_TRUE(dest);
        // The previous transaction id is filled from the output type's number, so the two inputs
        // spend different outpoints and get separate entries in the coin map.
        const COutPoint outpoint{Txid::FromUint256(wallet_object_test::FilledHash(uint8_t(type))), 0};
        coins[outpoint] = Coin{CTxOut{50000, ScriptForDestination(*dest)}, 1, false};
        unsigned_tx.vin.emplace_back(outpoint);
    }
    // The two coins of 50000 make 100000, and the output takes 90000, so the inputs cover it with
    // 10000 left as the fee.
    unsigned_tx.vout.emplace_back(90000, coins.begin()->second.out.scriptPubKey);
    // Held to the end of the test, across the signing calls and the locking as well.
    std::lock_guard lock{wallet->m_wallet_mutex};
    // Twice while unlocked (the second from what the first kept), then once locked.
    for (int round = 0; round < 2; ++round) {
        // Each round signs a fresh copy, so no signature from an earlier round is already in
        // place.
        CMutableTransaction tx{unsigned_tx};
        std::map<int, bilingual_str> errors;
        EXPECT_TRUE(wallet->SignTransactionWithCoins(tx, coins, SIGHASH_DEFAULT, errors)) << round;
        EXPECT_TRUE(errors.empty());
    }
    ASSERT_TRUE(wallet->LockKeyStore());
    CMutableTransaction tx{unsigned_tx};
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(wallet->SignTransactionWithCoins(tx, coins, SIGHASH_DEFAULT, errors));
    // One error for each input: neither the ML-DSA nor the ECDSA input could be signed.
    EXPECT_EQ(errors.size(), 2u);
}

// With private keys disabled there is nothing to encrypt or renew, yet the master key is still
// created, so the wallet locks and unlocks like any other and stays without managers.
TEST_F(WalletEncryptionTest, AWalletWithoutPrivateKeysEncryptsWithoutNewDescriptors)
{
    auto wallet{OpenWallet("watch", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    wallet->m_derivation_clock = HundredMillisecondDerivations();
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_TRUE(wallet->m_spk_managers.empty());
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
}

TEST_F(WalletEncryptionTest, UnlockingTriesEveryRecordUntilOneOpens)
{
    auto wallet{NewFastWallet()};
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    // A record under another passphrase, ahead of the real one in id order.
    CMasterKey other{StoredMasterKey(*wallet, 1)};
    // Salt and iteration count are those of the real record; only the encrypted key is replaced by
    // filler, so the right passphrase fails on this record and the unlock has to go on to the
    // next.
    other.vchCryptedKey.assign(48, 0x5a);
    wallet->LoadMasterKey(0, other);
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
    EXPECT_FALSE(wallet->IsKeyStoreLocked());
}

TEST_F(WalletEncryptionTest, ChangingThePassphraseKeepsTheLockStateAndTheSalt)
{
    auto wallet{NewFastWallet()};
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    const CMasterKey first{StoredMasterKey(*wallet, 1)};

    // A wrong old passphrase: false, and locked afterwards also when unlocked before.
    for (const bool unlock_first : {false, true}) {
        if (unlock_first) {
            ASSERT_TRUE(wallet->UnlockWithPassphrase("pw"));
        }
        // The first pass starts locked, the second unlocked. Both end locked, so a failed change
        // costs an unlocked wallet its unlocked state.
        EXPECT_FALSE(wallet->ChangePassphrase("px", "new"));
        EXPECT_TRUE(wallet->IsKeyStoreLocked()) << unlock_first;
        EXPECT_EQ(StoredMasterKey(*wallet, 1), first);
    }

    // Locked before: locked after, same salt, new passphrase in force.
    ASSERT_TRUE(wallet->ChangePassphrase("pw", "new"));
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    const CMasterKey changed{StoredMasterKey(*wallet, 1)};
    // Only the encryption of the master key is renewed. The master key itself stays, so the
    // wallet's private keys need not be encrypted again.
    EXPECT_EQ(changed.vchSalt, first.vchSalt);
    EXPECT_NE(changed.vchCryptedKey, first.vchCryptedKey);
    EXPECT_FALSE(wallet->UnlockWithPassphrase("pw"));
    ASSERT_TRUE(wallet->UnlockWithPassphrase("new"));

    // Unlocked before: unlocked after.
    ASSERT_TRUE(wallet->ChangePassphrase("new", "newer"));
    EXPECT_FALSE(wallet->IsKeyStoreLocked());
    ASSERT_TRUE(wallet->LockKeyStore());
    EXPECT_TRUE(wallet->UnlockWithPassphrase("newer"));

    // The record that was stored is the one a reopened wallet unlocks with.
    auto back{Reopen(std::move(wallet))};
    // The encrypted keys and then the master key record are put into the reopened wallet by hand,
    // straight from its file, so the final unlock depends on stored data alone.
    for (const auto& [id, stored] : ReadStoredDescriptors(back->GetWalletDatabase())) {
        auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(back->ScriptPubKeyManById(id))};
        ASSERT_NE(manager, nullptr);
        for (const auto& [key_id, crypted] : stored.crypted_keys) {
            ASSERT_TRUE(manager->LoadCryptedKey(key_id, crypted.first, crypted.second));
        }
    }
    back->LoadMasterKey(1, StoredMasterKey(*back, 1));
    EXPECT_TRUE(back->IsKeyStoreLocked());
    EXPECT_TRUE(back->UnlockWithPassphrase("newer"));
}

TEST_F(WalletEncryptionTest, APassphraseChangeThatIsNotStoredKeepsTheOldPassphrase)
{
    auto wallet{NewFastWallet()};
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    // From here on, writing a master key record fails while other records can still be written.
    m_journal.failing_writes.insert("mkey");
    EXPECT_FALSE(wallet->ChangePassphrase("pw", "new"));
    m_journal.failing_writes.clear();
    // Locking first makes the two unlocks below a test of the passphrases and not of the state the
    // failed change left behind.
    ASSERT_TRUE(wallet->LockKeyStore());
    EXPECT_FALSE(wallet->UnlockWithPassphrase("new"));
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
}

TEST_F(WalletEncryptionTest, APassphraseChangeThatIsNotStoredLeavesTheWalletAsLockedAsItWas)
{
    auto wallet{NewFastWallet()};
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    const CMasterKey stored{StoredMasterKey(*wallet, 1)};
    // The first pass leaves the wallet locked, so the second has to unlock it before the change is
    // tried.
    for (const bool unlocked_before : {false, true}) {
        if (unlocked_before) {
            ASSERT_TRUE(wallet->UnlockWithPassphrase("pw"));
        }
        m_journal.failing_writes.insert("mkey");
        bool not_written{false};
        // The extra argument tells a failed write apart from a wrong passphrase, as both return
        // false.
        EXPECT_FALSE(wallet->ChangePassphrase("pw", "new", &not_written)) << unlocked_before;
        m_journal.failing_writes.clear();
        EXPECT_TRUE(not_written) << unlocked_before;
        // Unlike a wrong passphrase, a failed write puts the earlier state back: locked stays
        // locked and unlocked stays unlocked.
        EXPECT_EQ(wallet->IsKeyStoreLocked(), !unlocked_before);
        EXPECT_EQ(StoredMasterKey(*wallet, 1), stored);
    }
    // A wrong old passphrase is no failed write.
    bool not_written{true};
    // The flag starts as true here, so finding it false shows that the call sets it and does not
    // merely leave it alone.
    EXPECT_FALSE(wallet->ChangePassphrase("px", "new", &not_written));
    EXPECT_FALSE(not_written);
    ASSERT_TRUE(wallet->LockKeyStore());
    EXPECT_FALSE(wallet->UnlockWithPassphrase("new"));
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
}

// Without a master key there is nothing to lock with or to unlock, so both calls return false, no
// signal is sent and the wallet counts as unlocked.
TEST_F(WalletEncryptionTest, LockingAnUnencryptedWalletFailsSilently)
{
    auto wallet{NewFastWallet()};
    CountStatus(*wallet);
    EXPECT_FALSE(wallet->LockKeyStore());
    EXPECT_EQ(m_status_signals, 0);
    EXPECT_FALSE(wallet->IsKeyStoreLocked());
    EXPECT_FALSE(wallet->UnlockWithPassphrase("pw"));
}

TEST_F(WalletEncryptionTest, CalibrationIsTheMeanOfTwoTimedEstimatesWithAFloor)
{
    // The first derivation of 25000 rounds takes 100 ms: A = 25000. The second's time gives B.
    struct Row {
        // How long the second derivation takes; the first takes 100 ms in every row.
        int64_t second_ns;
        // The second estimate, 25000 * 100 ms / second_ns, rounded down.
        uint32_t expected_b;
        // The mean of 25000 and the second estimate, rounded down and raised to 25000 when it is
        // lower.
        uint32_t expected;
    };
    // The first four rows step the sum across the rounding edge: 50001 / 2 gives 25000, 50002 / 2
    // gives 25001. At 10 ms the mean is (25000 + 250000) / 2 = 137500. At 4 s it is (25000 + 625)
    // / 2 = 12812, which the floor lifts to 25000.
    const std::vector<Row> rows{
        {100'004'000, 24999, 25000}, // sum 49999
        {100'000'000, 25000, 25000}, // sum 50000
        {99'996'000, 25001, 25000},  // sum 50001
        {99'992'000, 25002, 25001},  // sum 50002
        {10'000'000, 250000, 137500},
        {4'000'000'000, 625, 25000}, // a slow machine
    };
    CMasterKey record;
    record.vchSalt.assign(8, 3);
    for (const Row& row : rows) {
        // Checks the table against its own formula. The product is 2.5 * 10^12, far beyond 32
        // bits, hence the 64-bit arithmetic before the result is narrowed.
        EXPECT_EQ(uint32_t(uint64_t{25000} * 100'000'000 / uint64_t(row.second_ns)), row.expected_b);
        // The readings pair up as start and end: 0 to 100 ms for the first derivation, then 200 ms
        // to 200 ms plus second_ns. The gap between the pairs is not measured.
        const DerivationClock clock{ScriptedDerivationClock({0, 100'000'000, 200'000'000, 200'000'000 + row.second_ns})};
        EXPECT_EQ(CalibrateDeriveIterations("pw", record, 25000, clock), row.expected) << row.second_ns;
    }
    // The start count scales the first estimate, as a passphrase change does with the record's current count.
    EXPECT_EQ(CalibrateDeriveIterations("pw", record, 50000, ScriptedDerivationClock({0, 200'000'000, 0, 100'000'000})),
              25000u);
}

TEST_F(WalletEncryptionTest, EncryptionAndPassphraseChangesStoreTheCalibratedCount)
{
    auto wallet{NewDescriptorWallet()};
    // The second derivation takes 299.992 - 200 = 99.992 ms, which estimates 25002; the mean with
    // 25000 is 25001. A result above the floor shows that the calibrated count is stored and not
    // the minimum.
    wallet->m_derivation_clock = ScriptedDerivationClock({0, 100'000'000, 200'000'000, 299'992'000});
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    EXPECT_EQ(StoredMasterKey(*wallet, 1).nDeriveIterations, 25001u);
    EXPECT_TRUE(Logged("[w] Encrypting Wallet with an nDeriveIterations of 25001"));

    // 25001 rounds in 50 ms estimate 50002; then 50002 rounds in 100 ms estimate 50002 again.
    wallet->m_derivation_clock = ScriptedDerivationClock({0, 50'000'000, 100'000'000, 200'000'000});
    ASSERT_TRUE(wallet->ChangePassphrase("pw", "new"));
    EXPECT_EQ(StoredMasterKey(*wallet, 1).nDeriveIterations, 50002u);
    EXPECT_TRUE(Logged("[w] Wallet passphrase changed to an nDeriveIterations of 50002"));
    // The key opens only if the stored count is the one it was encrypted with, so this ties the
    // record to the derivation really used.
    EXPECT_TRUE(wallet->UnlockWithPassphrase("new"));
}

TEST_F(WalletEncryptionTest, AFailedTransactionBeginLeavesTheWalletUnencryptedAndTheFileUnchanged)
{
    EncryptionSwitchableDatabase* switchable{nullptr};
    auto wallet{NewSwitchableWallet("ro", switchable)};
    EncryptionSwitchableDatabase& db{*switchable};
    const Bytes before{EncryptionTestFileBytes(db)};
    CountStatus(*wallet);

    // The wallet is already set up by now, so only the batches opened by the encryption are
    // affected.
    db.m_read_only = true;
    EXPECT_FALSE(wallet->EncryptKeyStore("pw"));
    EXPECT_FALSE(wallet->HasMasterKeys());
    EXPECT_FALSE(wallet->IsKeyStoreLocked());
    EXPECT_EQ(m_status_signals, 0);
    // With nothing encrypted there are no old key bytes to remove, so no compaction may even be
    // tried.
    EXPECT_EQ(db.m_compactions, 0);
    EXPECT_EQ(EncryptionTestFileBytes(db), before);

    // Once writable again, the wallet encrypts under the first id, and the file is compacted.
    db.m_read_only = false;
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    EXPECT_EQ(db.m_compactions, 1);
    // The failed attempt used up no id: the first record stored still gets id 1.
    EXPECT_TRUE(wallet_object_test::StoredValue(db, "mkey", uint32_t{1}).has_value());
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
}

TEST_F(WalletEncryptionTest, AnUnwrittenMasterKeyRecordEncryptsNoKey)
{
    auto wallet{NewFastWallet()};
    const auto before{ReadStoredDescriptors(wallet->GetWalletDatabase())};
    m_journal.failing_writes.insert("mkey");
    // The master key record has to be stored before any private key is encrypted; otherwise the
    // file would hold keys that no passphrase opens.
    EXPECT_FALSE(wallet->EncryptKeyStore("pw"));
    EXPECT_FALSE(wallet->HasMasterKeys());
    EXPECT_FALSE(wallet->AnyCryptedKeys());
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "mkey"), 0u);
    for (const auto& [id, stored] : ReadStoredDescriptors(wallet->GetWalletDatabase())) {
        EXPECT_EQ(stored.keys.size(), 1u);
        EXPECT_TRUE(stored.crypted_keys.empty());
    }
    // The plain keys still sign.
    const auto dest{wallet->NewReceiveDestination(OutputType::MLDSA87, "")};
    ASSERT_TRUE(dest);
    std::string signature;
    EXPECT_EQ(wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "m", *dest, signature),
              MessageSigningResult::OK);
}

TEST_F(WalletEncryptionTest, KeysAlreadyEncryptedWithoutAMasterKeyAreRefusedBeforeAnythingChanges)
{
    // What a file that lost its master key record loads as: encrypted keys, no master key.
    auto wallet{NewFastWallet()};
    {
        // The lock and the batch end with this block, so neither is still held when the wallet's
        // own encryption runs below.
        std::lock_guard lock{wallet->m_wallet_mutex};
        WalletBatch batch{wallet->GetWalletDatabase()};
        for (const auto& [id, manager] : wallet->m_spk_managers) {
            // Encrypts each manager's keys directly, going around the wallet, so encrypted keys
            // reach the file without a master key record beside them.
            ASSERT_TRUE(manager->EncryptKeys(TestEncryptionKey(), &batch));
        }
    }
    ASSERT_TRUE(wallet->AnyCryptedKeys());
    ASSERT_FALSE(wallet->HasMasterKeys());
    const Bytes before{EncryptionTestFileBytes(wallet->GetWalletDatabase())};
    const std::set<uint256> active{ActiveIds(*wallet)};
    CountStatus(*wallet);
    // Empties the journal of the setup's steps, so that what is read after the call belongs to the
    // call alone.
    TakeSteps();

    // Going on would create a new master key that cannot open the keys already encrypted, so the
    // call must refuse before its first step.
    EXPECT_FALSE(wallet->EncryptKeyStore("pw"));
    EXPECT_FALSE(wallet->HasMasterKeys());
    EXPECT_EQ(ActiveIds(*wallet), active);
    EXPECT_EQ(m_status_signals, 0);
    EXPECT_TRUE(TakeSteps().empty());
    EXPECT_EQ(EncryptionTestFileBytes(wallet->GetWalletDatabase()), before);
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "mkey"), 0u);
}

TEST_F(WalletEncryptionTest, AWriteFailingAtAnyPointLeavesTheWalletUnencryptedAndUnchanged)
{
    // The steps of a whole encryption: the writes of its one transaction (the master key, the keys encrypted, the
    // new descriptors, the mark of the compaction owed), its commit, then the mark dropped after the compaction.
    size_t before_commit{0};
    {
        auto wallet{NewFastWallet("count")};
        TakeSteps();
        ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
        const std::vector<std::string> steps{TakeSteps()};
        // Searches from the end, so the last commit is found.
        const auto commit{std::find(steps.rbegin(), steps.rend(), "commit")};
        ASSERT_NE(commit, steps.rend());
        // Turns the reverse position into the commit's index, which is also the number of steps
        // before it. With the steps a, b, commit, erase, the distance to rend is 3, and less 1 it
        // is 2.
        before_commit = size_t(steps.rend() - commit) - 1;
        // The master key, then each of six keys written encrypted and erased plain, then the new descriptors.
        ASSERT_GT(before_commit, 13u + 12u);
        // The mark is written last inside the transaction, so it is stored together with the
        // encrypted keys or not at all, and a compaction that never finishes is still known later.
        EXPECT_EQ(steps[before_commit - 1], "write compactionowed");
        // The base of a reverse iterator points just past its element, so this range is everything
        // after the commit.
        EXPECT_EQ(std::vector<std::string>(commit.base(), steps.end()), std::vector<std::string>{"erase compactionowed"});
    }
    // The first write, the first of the new descriptors, one in their middle, the mark, and the commit fail in turn.
    for (const size_t budget : {size_t{0}, size_t{13}, 13 + (before_commit - 13) / 2, before_commit - 1,
                                before_commit}) {
        // The budget is the number of steps that succeed. With 13, the master key and the 6 * 2
        // steps for the old keys go through and the first descriptor write fails; with
        // before_commit, every write succeeds and only the commit fails.
        SCOPED_TRACE(budget);
        auto wallet{NewFastWallet("w" + std::to_string(budget))};
        const std::set<uint256> active{ActiveIds(*wallet)};
        const auto stored_before{ReadStoredDescriptors(wallet->GetWalletDatabase())};
        // Earlier rounds have added their own signals to the fixture's counter.
        m_status_signals = 0;
        CountStatus(*wallet);
        m_journal.writes_left = budget;
        EXPECT_FALSE(wallet->EncryptKeyStore("pw"));
        // Lifted before the checks, since handing out an address further down needs to write
        // again.
        m_journal.writes_left.reset();
        // Nothing changed, in memory or in the file: the old managers stay the only ones and the active ones.
        EXPECT_FALSE(wallet->HasMasterKeys());
        EXPECT_FALSE(wallet->AnyCryptedKeys());
        EXPECT_FALSE(wallet->IsKeyStoreLocked());
        EXPECT_FALSE(wallet->m_compaction_owed);
        EXPECT_EQ(m_status_signals, 0);
        EXPECT_EQ(ActiveIds(*wallet), active);
        // Managers made for the new descriptors before the failure must be gone from memory too,
        // not merely inactive.
        EXPECT_EQ(wallet->m_spk_managers.size(), active.size());
        EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "mkey"), 0u);
        EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "compactionowed"), 0u);
        const auto stored{ReadStoredDescriptors(wallet->GetWalletDatabase())};
        ASSERT_EQ(stored.size(), active.size());
        for (const auto& [id, desc] : stored) {
            EXPECT_TRUE(active.contains(id)) << id.ToString();
            EXPECT_EQ(desc.keys.size(), 1u) << id.ToString();
            EXPECT_TRUE(desc.crypted_keys.empty()) << id.ToString();
            // Having a single plain key is not enough; it must be the same key as before the
            // attempt.
            EXPECT_EQ(desc.keys, stored_before.at(id).keys) << id.ToString();
        }
        // The plain keys still sign.
        const auto plain_dest{wallet->NewReceiveDestination(OutputType::MLDSA87, "")};
        ASSERT_TRUE(plain_dest) << util::ResultErrorText(plain_dest).untranslated;
        std::string signature;
        EXPECT_EQ(wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "m", *plain_dest, signature),
                  MessageSigningResult::OK);

        // With room, the same call encrypts every key and renews every active descriptor.
        ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
        EXPECT_TRUE(wallet->IsKeyStoreLocked());
        EXPECT_FALSE(wallet->m_compaction_owed);
        for (const uint256& id : ActiveIds(*wallet)) EXPECT_FALSE(active.contains(id)) << id.ToString();
        for (const auto& [id, desc] : ReadStoredDescriptors(wallet->GetWalletDatabase())) {
            EXPECT_TRUE(desc.keys.empty()) << id.ToString();
            EXPECT_EQ(desc.crypted_keys.size(), 1u) << id.ToString();
        }
        ASSERT_TRUE(wallet->UnlockWithPassphrase("pw"));
        const auto dest{wallet->NewReceiveDestination(OutputType::MLDSA87, "")};
        ASSERT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
        EXPECT_EQ(wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "m", *dest, signature),
                  MessageSigningResult::OK);
    }
}

TEST_F(WalletEncryptionTest, AFailedCompactionStaysOwedUntilAnUnlockCompacts)
{
    EncryptionSwitchableDatabase* switchable{nullptr};
    auto wallet{NewSwitchableWallet("c", switchable)};
    EncryptionSwitchableDatabase& db{*switchable};
    const std::set<uint256> before{ActiveIds(*wallet)};
    db.m_fail_compaction = true;
    // False here does not mean unencrypted: the transaction is already committed and only the
    // compaction failed. A caller has to look at the wallet's state to tell the two apart.
    EXPECT_FALSE(wallet->EncryptKeyStore("pw"));
    EXPECT_EQ(db.m_compactions, 1);
    // Encrypted, locked and with new descriptors all the same; the compaction is owed, in memory and in the file.
    EXPECT_TRUE(wallet->HasMasterKeys());
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    for (const uint256& id : ActiveIds(*wallet)) EXPECT_FALSE(before.contains(id));
    EXPECT_TRUE(Logged("[c] The wallet is encrypted, but compacting its file failed"));
    EXPECT_TRUE(wallet->m_compaction_owed);
    // A new batch reads the mark from the database, so this checks the stored mark apart from the
    // flag in memory.
    EXPECT_TRUE(WalletBatch{db}.HasCompactionOwed());

    // Each unlock tries again: while it fails the wallet unlocks and the compaction stays owed.
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
    EXPECT_EQ(db.m_compactions, 2);
    EXPECT_TRUE(wallet->m_compaction_owed);
    EXPECT_TRUE(WalletBatch{db}.HasCompactionOwed());
    // The retry happens on unlocking, so the wallet has to be locked again before the next
    // attempt.
    ASSERT_TRUE(wallet->LockKeyStore());
    db.m_fail_compaction = false;
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
    EXPECT_EQ(db.m_compactions, 3);
    EXPECT_FALSE(wallet->m_compaction_owed);
    EXPECT_FALSE(WalletBatch{db}.HasCompactionOwed());
    // Nothing is owed any more.
    ASSERT_TRUE(wallet->LockKeyStore());
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
    // The count stays at 3: an unlock with nothing owed does not compact at all.
    EXPECT_EQ(db.m_compactions, 3);
}

TEST_F(WalletEncryptionTest, AnUnlockWhoseUpgradeCannotBeWrittenLeavesTheWalletLocked)
{
    EncryptionSwitchableDatabase* switchable{nullptr};
    auto wallet{NewSwitchableWallet("u", switchable)};
    EncryptionSwitchableDatabase& db{*switchable};
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    // The first unlock stores the one-time cache upgrade's flag.
    ASSERT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    // Connected after the encryption, so the signals counted below come from the unlock attempt
    // alone.
    CountStatus(*wallet);
    db.m_read_only = true;
    // A right passphrase with a failing write throws instead of returning false, so callers must
    // be ready for the exception as well as for the result.
    EXPECT_THROW(wallet->UnlockWithPassphrase("pw"), WalletWriteError);
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_FALSE(wallet->NewReceiveDestination(OutputType::MLDSA87, ""));
    EXPECT_GE(m_status_signals, 2); // unlocked, then locked again
    db.m_read_only = false;
    // The same passphrase works once writing is possible, and the flag is stored then, so the
    // failed attempt left the upgrade still to be done.
    EXPECT_TRUE(wallet->UnlockWithPassphrase("pw"));
    EXPECT_FALSE(wallet->IsKeyStoreLocked());
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
}

} // namespace
