// The descriptor key manager's ranges, caches and destinations, its set-up, update and loading, and what a restart
// over the same wallet file gives back.

#include <wallet/descriptor_scriptpubkeyman.h>

#include <addresstype.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <crypto/hex_base.h>

#include <wallet/descriptor_spkm_test_util.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

const std::string LOCKED_TEXT{"Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses."};
const std::string WATCH_ONLY_TEXT{"Error: Watch-only Dilithium cannot derive addresses (no public child)."};

std::string ErrorOf(const util::Result<CTxDestination>& result)
{
    return result ? std::string{} : util::ResultErrorText(result).untranslated;
}

/** A copy of the cache with its last hardened keys only when keep_lh, and the ML-DSA programs of the keys below
 *  programs_below. */
DescriptorCache PartOfCache(const DescriptorCache& cache, bool keep_lh, uint32_t programs_below)
{
    DescriptorCache part;
    for (const auto& [p, xpub] : cache.ParentExtendedPubKeys()) part.CacheParentExtendedPubKey(p, xpub);
    if (keep_lh) {
        for (const auto& [p, xpub] : cache.LastHardenedExtendedPubKeys()) part.CacheLastHardenedExtendedPubKey(p, xpub);
    }
    for (const auto& [p, children] : cache.DerivedExtendedPubKeys()) {
        for (const auto& [child, xpub] : children) part.CacheDerivedExtendedPubKey(p, child, xpub);
    }
    for (const auto& [key, entry] : cache.ModernSigPrograms()) {
        if (key < programs_below) part.CacheModernSigProgram(key, entry.program, entry.kind_tag);
    }
    return part;
}

using DescriptorRangeTest = DescriptorWalletTest;

TEST_F(DescriptorRangeTest, OnlyChainTypesAreHandedOut)
{
    DescriptorScriptPubKeyMan& bech32{Setup(OutputType::BECH32)};
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32M}) {
        SCOPED_TRACE(OutputTypeName(type));
        const auto dest{bech32.GetNewDestination(type)};
        ASSERT_FALSE(dest);
        EXPECT_EQ(util::ResultErrorText(dest),
                  (bilingual_str{"Address type is not valid on this chain.", "Address type is not valid on this chain."}));
    }
    EXPECT_EQ(bech32.CopyWalletDescriptor().next_index, 0);
    const CTxDestination dest{Take(bech32, OutputType::BECH32)};
    EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(dest));
    EXPECT_EQ(bech32.IsMine(ScriptForDestination(dest)), ISMINE_SPENDABLE);
}

TEST_F(DescriptorRangeTest, BechManagerAskedForMlDsaThrowsInconsistentTypes)
{
    DescriptorScriptPubKeyMan& bech32{Setup(OutputType::BECH32)};
    try {
        (void)bech32.GetNewDestination(OutputType::MLDSA87);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated "
                     "address");
    }
}

TEST_F(DescriptorRangeTest, LockedMlDsaManagerRefusesEvenACachedIndex)
{
    Encrypt();
    DescriptorScriptPubKeyMan& mldsa{Setup(OutputType::MLDSA87)};
    ASSERT_EQ(mldsa.CachedRangeEnd(), LOOKAHEAD);
    const auto expected_script{[&] {
        // Index 0 expands from the cache without keys: that is the script the unlocked call must hand out.
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        const WalletDescriptor wd{mldsa.CopyWalletDescriptor()};
        EXPECT_TRUE(wd.descriptor->ExpandScriptsFromCache(0, wd.cache, scripts, out));
        return scripts.at(0);
    }()};

    m_storage->Lock();
    EXPECT_EQ(ErrorOf(mldsa.GetNewDestination(OutputType::MLDSA87)), LOCKED_TEXT);
    EXPECT_EQ(mldsa.CopyWalletDescriptor().next_index, 0);

    m_storage->Unlock();
    const CTxDestination dest{Take(mldsa, OutputType::MLDSA87)};
    EXPECT_EQ(ScriptForDestination(dest), expected_script);
    EXPECT_EQ(mldsa.CopyWalletDescriptor().next_index, 1);
}

TEST_F(DescriptorRangeTest, WatchOnlyMlDsaCannotDerive)
{
    DescriptorScriptPubKeyMan& mldsa{Setup(OutputType::MLDSA44)};
    const WalletDescriptor wd{mldsa.CopyWalletDescriptor()};
    WalletTestStorage watch_storage{*m_db, "watch", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    DescriptorScriptPubKeyMan watch{watch_storage, wd, LOOKAHEAD};
    watch.LoadDescriptorCache(wd.cache);
    EXPECT_EQ(watch.CachedRangeEnd(), LOOKAHEAD) << "the cached programs make the scripts known without keys";
    EXPECT_EQ(ErrorOf(watch.GetNewDestination(OutputType::MLDSA44)), WATCH_ONLY_TEXT);
}

TEST_F(DescriptorRangeTest, TopUpFromNothingExpandsTheLookahead)
{
    DescriptorScriptPubKeyMan manager{*m_storage, BuildDefaultDescriptor(TestMasterKey().ToPublic(), OutputType::BECH32,
                                                                         false),
                                      1000};
    WalletBatch batch{*m_db};
    manager.AddDescriptorKeyWithDB(batch, TestMasterKey().m_key, TestMasterKey().m_key.ComputePubKey());
    ASSERT_TRUE(manager.TopUp(0));
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 1000);
    EXPECT_EQ(manager.CachedRangeEnd(), 1000);
    EXPECT_EQ(manager.AllScriptPubKeys().size(), 1000u);
    EXPECT_EQ(manager.KeyPoolSize(), 1000u);
    EXPECT_EQ(m_storage->ToppedUp().size(), 1000u);
}

TEST_F(DescriptorRangeTest, NonRangedDescriptorHasRangeOfOne)
{
    const CKey key{TestMasterKey().m_key};
    FlatSigningProvider scratch;
    std::string error;
    const CPubKey pubkey{key.ComputePubKey()};
    auto parsed{ParseDescriptors("wpkh(" + EncodeHex(std::span{pubkey.data(), pubkey.size()}) + ")", scratch, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    DescriptorScriptPubKeyMan manager{*m_storage, WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed[0])}, 0, 0, 0, 0}, LOOKAHEAD};
    ASSERT_TRUE(manager.TopUp(7));
    const WalletDescriptor wd{manager.CopyWalletDescriptor()};
    EXPECT_EQ(wd.range_start, 0);
    EXPECT_EQ(wd.range_end, 1);
    EXPECT_EQ(manager.CachedRangeEnd(), 1);
    EXPECT_FALSE(manager.CanProvideAddresses());
}

TEST_F(DescriptorRangeTest, UsedIndexMarksEveryEarlierOne)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32, false, 10)};
    std::vector<CTxDestination> handed;
    for (int i = 0; i < 3; ++i) handed.push_back(Take(manager, OutputType::BECH32));
    const OutputScriptSet handed_out_or_not{manager.AllScriptPubKeys()};

    // The script of index 7: the one index-7 expansion gives.
    const WalletDescriptor wd{manager.CopyWalletDescriptor()};
    std::vector<CScript> at7;
    FlatSigningProvider out;
    ASSERT_TRUE(wd.descriptor->ExpandScriptsFromCache(7, wd.cache, at7, out));

    m_lines.clear();
    const auto marked{manager.MarkUnusedAddresses(at7.at(0))};
    ASSERT_EQ(marked.size(), 5u);
    for (size_t i = 0; i < marked.size(); ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider ignored;
        ASSERT_TRUE(wd.descriptor->ExpandScriptsFromCache(3 + i, wd.cache, scripts, ignored));
        EXPECT_EQ(ScriptForDestination(marked[i].dest), scripts.at(0)) << "index " << 3 + i;
        EXPECT_FALSE(marked[i].internal);
    }
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 8);
    EXPECT_TRUE(Logged("[default wallet] MarkUnusedAddresses: Detected a used keypool item at index 7, mark all "
                       "keypool items up to this item as used"));
    // The top-up after marking keeps the look-ahead beyond the new next index, and stores it.
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 18);
    EXPECT_EQ(ReadStoredDescriptors(*m_db).at(manager.ManagerId()).descriptor.next_index, 8);

    m_lines.clear();
    EXPECT_TRUE(manager.MarkUnusedAddresses(ScriptForDestination(handed[1])).empty());
    EXPECT_FALSE(Logged("Detected a used keypool item"));
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 8);
    CScript not_ours;
    not_ours.AppendOpcode(OP_TRUE);
    EXPECT_TRUE(manager.MarkUnusedAddresses(not_ours).empty());
}

TEST_F(DescriptorRangeTest, ReleaseGivesBackOnlyTheLastIndex)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    int supply_changes{0};
    manager.AddressSupplyChanged.connect([&] { ++supply_changes; });
    int64_t index{-1};
    KeyPoolEntry entry;
    const auto first{manager.AcquireReservedDestination(OutputType::BECH32, false, index, entry)};
    ASSERT_TRUE(first);
    EXPECT_EQ(index, 0);
    const auto second{manager.AcquireReservedDestination(OutputType::BECH32, false, index, entry)};
    ASSERT_TRUE(second);
    EXPECT_EQ(index, 1);

    supply_changes = 0;
    manager.ReleaseReservedDestination(0, false, *first);
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 2) << "an earlier index does not come back";
    EXPECT_EQ(supply_changes, 1);

    manager.ReleaseReservedDestination(1, false, *second);
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 1);
    EXPECT_EQ(ReadStoredDescriptors(*m_db).at(manager.ManagerId()).descriptor.next_index, 1);
    EXPECT_EQ(Take(manager, OutputType::BECH32), *second);

    // A release whose record is not written leaves the stored index ahead: nothing is handed out twice.
    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTOR)};
    m_lines.clear();
    manager.ReleaseReservedDestination(1, false, *second);
    EXPECT_TRUE(Logged("[default wallet] ReleaseReservedDestination: writing descriptor failed"));
    EXPECT_EQ(ReadStoredDescriptors(*m_db).at(manager.ManagerId()).descriptor.next_index, 2);
}

// --- Failed writes -------------------------------------------------------------------------------------------------

TEST_F(DescriptorRangeTest, UnwrittenNextIndexIsAnErrorAndKeepsTheIndex)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::MLDSA44)};
    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTOR)};
    EXPECT_EQ(ErrorOf(manager.GetNewDestination(OutputType::MLDSA44)),
              "Error: Unable to write the next address index to the wallet file");
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 0);

    m_db->m_faults.failing_write_prefixes.clear();
    const CTxDestination first{Take(manager, OutputType::MLDSA44)};
    const auto managers{Restart()};
    DescriptorScriptPubKeyMan* reloaded{Find(managers, OutputType::MLDSA44)};
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->CopyWalletDescriptor().next_index, 1);
    EXPECT_NE(Take(*reloaded, OutputType::MLDSA44), first);
}

TEST_F(DescriptorRangeTest, UnwrittenRangeRollsTheTopUpBack)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::MLDSA87)};
    const size_t cached_before{CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE)};
    ASSERT_EQ(cached_before, size_t{LOOKAHEAD});

    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTOR)};
    {
        WalletBatch batch{*m_db};
        EXPECT_FALSE(manager.TopUpWithDB(batch, 8));
    }
    EXPECT_FALSE(manager.TopUp(12));
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 8) << "TopUpWithDB leaves the rollback to its caller";

    // TopUp rolled back its own transaction: the cache records of indexes 8 to 11 are not in the file, and the
    // manager has the range and cache of before, so the next top-up writes them.
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE), 8u);
    EXPECT_EQ(manager.CachedRangeEnd(), 8);
    m_db->m_faults.failing_write_prefixes.clear();
    ASSERT_TRUE(manager.TopUp(12));
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE), 12u);
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 12);

    const auto managers{Restart()};
    EXPECT_EQ(Find(managers, OutputType::MLDSA87)->CopyWalletDescriptor().range_end, 12);
}

TEST_F(DescriptorRangeTest, TopUpReportsEveryFailedStep)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::MLDSA44)};

    m_db->m_faults.fail_begin = true;
    EXPECT_FALSE(manager.TopUp(10));
    m_db->m_faults.fail_begin = false;

    m_db->m_faults.fail_commit = true;
    try {
        manager.TopUp(10);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error during descriptors keypool top up. Cannot commit changes for wallet "
                               "[default wallet]");
    }
    m_db->m_faults.fail_commit = false;
    EXPECT_EQ(manager.CachedRangeEnd(), LOOKAHEAD);

    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE)};
    try {
        manager.TopUp(10);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TopUpWithDB: writing cache items failed");
    }
    m_db->m_faults.failing_write_prefixes.clear();
    EXPECT_EQ(manager.CachedRangeEnd(), LOOKAHEAD);
    ASSERT_TRUE(manager.TopUp(10));
    EXPECT_EQ(manager.CachedRangeEnd(), 10);
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE), 10u);
}

TEST_F(DescriptorRangeTest, TopUpThatStoppedPartWayNeverAimsInsideTheExpandedRange)
{
    // The file holds ML-DSA programs for ten indexes while its range ends at 5: a top-up of a locked wallet then
    // expands 5 to 9 from the cache and stops at 10.
    Encrypt();
    DescriptorScriptPubKeyMan& setup{Setup(OutputType::MLDSA44, false, 10)};
    WalletDescriptor wd{setup.CopyWalletDescriptor()};
    m_storage->Lock();
    const auto stored{ReadStoredDescriptors(*m_db).at(wd.id)};
    wd.range_end = 5;
    DescriptorScriptPubKeyMan manager{*m_storage, wd, 3};
    manager.LoadDescriptorCache(stored.cache);
    for (const auto& [id, entry] : stored.crypted_keys) manager.LoadCryptedKey(id, entry.first, entry.second);
    manager.DeriveMissingScripts();
    ASSERT_EQ(manager.CachedRangeEnd(), 5);

    EXPECT_FALSE(manager.TopUp(12));
    EXPECT_EQ(manager.CachedRangeEnd(), 10);
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 5);
    EXPECT_TRUE(manager.TopUp(1));
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 10);
}

TEST_F(DescriptorRangeTest, LargeTopUpGivesWhatStepByStepTopUpsGive)
{
    // Many indexes are expanded on several threads; the result must not depend on it, and an index that cannot be
    // expanded ends the top-up exactly there.
    constexpr int32_t SIZE{64};
    DescriptorScriptPubKeyMan& at_once{Setup(OutputType::MLDSA44, false, SIZE)};
    FaultInjectingDatabase other_db{Dir() / "w2"};
    WalletTestStorage other_storage{other_db, "other", WALLET_FLAG_DESCRIPTORS};
    DescriptorScriptPubKeyMan step_by_step{other_storage, 1};
    {
        WalletBatch batch{other_db};
        ASSERT_TRUE(step_by_step.SetupDescriptorGeneration(batch, TestMasterKey(), OutputType::MLDSA44, false));
    }
    // Rounds of fewer indexes than make workers worth starting.
    for (int32_t end = 8; end <= SIZE; end += 8) ASSERT_TRUE(step_by_step.TopUp(end));
    const auto sorted{[](const OutputScriptSet& set) { return std::set<CScript>(set.begin(), set.end()); }};
    EXPECT_EQ(sorted(at_once.AllScriptPubKeys()), sorted(step_by_step.AllScriptPubKeys()));
    EXPECT_EQ(at_once.CopyWalletDescriptor().cache.ModernSigPrograms(),
              step_by_step.CopyWalletDescriptor().cache.ModernSigPrograms());

    // A locked wallet whose cache holds 40 programs and whose range ends at 20 stops at 40.
    Encrypt();
    const auto stored{ReadStoredDescriptors(*m_db).at(at_once.ManagerId())};
    WalletDescriptor wd{stored.descriptor};
    wd.range_end = 20;
    DescriptorScriptPubKeyMan locked{*m_storage, wd, SIZE};
    locked.LoadDescriptorCache(PartOfCache(stored.cache, true, 40));
    m_storage->Lock();
    ASSERT_EQ(locked.CachedRangeEnd(), 20);
    EXPECT_FALSE(locked.TopUp(SIZE));
    EXPECT_EQ(locked.CachedRangeEnd(), 40);
    EXPECT_EQ(locked.AllScriptPubKeys().size(), 40u);
}

// --- Set-up, update and loading ------------------------------------------------------------------------------------

TEST_F(DescriptorRangeTest, SetupOfASetUpManagerWritesNothing)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    EXPECT_TRUE(m_storage->Flags() == WALLET_FLAG_DESCRIPTORS);
    const auto before{AllRecords(*m_db)};
    WalletBatch batch{*m_db};
    EXPECT_FALSE(manager.SetupDescriptorGeneration(batch, TestMasterKey(), OutputType::MLDSA87, false));
    EXPECT_EQ(AllRecords(*m_db), before);
}

TEST_F(DescriptorRangeTest, SetupReportsUnwrittenRecords)
{
    struct Row {
        std::string type;
        std::string text;
    };
    const Row rows[] = {
        {WalletRecordKeys::WALLETDESCRIPTORKEY, "SetupDescriptorGeneration: writing descriptor master private key failed"},
        {WalletRecordKeys::WALLETDESCRIPTOR, "SetupDescriptorGeneration: writing descriptor failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(row.type)};
        DescriptorScriptPubKeyMan manager{*m_storage, LOOKAHEAD};
        WalletBatch batch{*m_db};
        try {
            manager.SetupDescriptorGeneration(batch, TestMasterKey(), OutputType::BECH32, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), row.text);
        }
    }
}

TEST_F(DescriptorRangeTest, OneScriptAtTwoIndexesRefusesTheCache)
{
    DescriptorScriptPubKeyMan& setup{Setup(OutputType::MLDSA44, false, 8)};
    const WalletDescriptor wd{setup.CopyWalletDescriptor()};
    DescriptorCache twisted{wd.cache};
    const ModernSigProgramMap programs{wd.cache.ModernSigPrograms()};
    twisted.CacheModernSigProgram(5, programs.at(2).program, programs.at(2).kind_tag);

    DescriptorScriptPubKeyMan manager{*m_storage, wd, 8};
    try {
        manager.LoadDescriptorCache(twisted);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Already loaded script at index 5 as being at index 2");
    }
}

TEST_F(DescriptorRangeTest, PartialMlDsaCacheRegistersItsIndexesAndKeysDeriveTheRest)
{
    constexpr int32_t RANGE{20};
    DescriptorScriptPubKeyMan& setup{Setup(OutputType::MLDSA44, false, RANGE)};
    const WalletDescriptor wd{setup.CopyWalletDescriptor()};
    const OutputScriptSet all{setup.AllScriptPubKeys()};
    ASSERT_EQ(all.size(), size_t{RANGE});
    auto stored{ReadStoredDescriptors(*m_db).at(wd.id)};
    const DescriptorCache half{PartOfCache(wd.cache, true, RANGE / 2)};

    struct Row {
        bool with_keys;
        int32_t expected_end;
    };
    for (const Row row : {Row{false, RANGE / 2}, Row{true, RANGE}}) {
        SCOPED_TRACE(row.with_keys);
        DescriptorScriptPubKeyMan manager{*m_storage, wd, RANGE};
        manager.LoadDescriptorCache(half);
        EXPECT_EQ(manager.AllScriptPubKeys().size(), size_t{RANGE / 2});
        EXPECT_EQ(manager.CachedRangeEnd(), RANGE / 2);
        if (row.with_keys) {
            for (const auto& [id, key] : stored.keys) manager.LoadKey(id, key);
        }
        manager.DeriveMissingScripts();
        EXPECT_EQ(manager.CachedRangeEnd(), row.expected_end);
        const OutputScriptSet got{manager.AllScriptPubKeys()};
        EXPECT_EQ(got.size(), size_t(row.expected_end));
        for (const CScript& script : got) EXPECT_TRUE(all.contains(script));
    }
}

TEST_F(DescriptorRangeTest, UpdateNeedsTheSameDescriptorOverAWiderRange)
{
    const WalletDescriptor current{BuildDefaultDescriptor(TestMasterKey().ToPublic(), OutputType::BECH32, false)};
    WalletDescriptor wd{current};
    wd.range_end = 1000;
    DescriptorScriptPubKeyMan manager{*m_storage, wd, LOOKAHEAD};
    int time_changes{0};
    manager.FirstKeyTimeChanged.connect([&](const ScriptPubKeyMan*, int64_t) { ++time_changes; });

    struct Row {
        WalletDescriptor candidate;
        std::string error;
    };
    WalletDescriptor narrower{current};
    narrower.range_end = 500;
    WalletDescriptor wider{current};
    wider.range_end = 2000;
    const WalletDescriptor other{BuildDefaultDescriptor(TestMasterKey().ToPublic(), OutputType::BECH32, true)};
    const Row rows[] = {
        {narrower, "new range must include current range = [0,999]"},
        {other, "can only update matching descriptor"},
        {wider, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        std::string error;
        EXPECT_EQ(manager.CanUpdateToDescriptor(row.candidate, error), row.error.empty());
        EXPECT_EQ(error, row.error);
        if (row.error.empty()) continue;
        try {
            manager.UpdateWalletDescriptor(row.candidate);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "UpdateWalletDescriptor: " + row.error);
        }
    }
    EXPECT_EQ(time_changes, 0);
    manager.UpdateWalletDescriptor(wider);
    EXPECT_EQ(time_changes, 1);
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 2000);
    EXPECT_EQ(manager.CachedRangeEnd(), 0);
}

TEST_F(DescriptorRangeTest, UpgradeAddsLastHardenedKeysOnlyWhenUnlockedAndNotFlagged)
{
    Encrypt();
    DescriptorScriptPubKeyMan& setup{Setup(OutputType::BECH32)};
    const auto stored{ReadStoredDescriptors(*m_db).at(setup.ManagerId())};
    ASSERT_FALSE(stored.cache.LastHardenedExtendedPubKeys().empty());
    // A cache written before last hardened keys were kept.
    const DescriptorCache old_cache{PartOfCache(stored.cache, false, 0)};

    struct Row {
        bool locked;
        uint64_t flags;
        bool upgraded;
    };
    const Row rows[] = {
        {true, 0, false},
        {false, WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, false},
        {false, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.upgraded);
        WalletTestStorage storage{*m_db, "", WALLET_FLAG_DESCRIPTORS | row.flags};
        storage.SetMasterKey(TestEncryptionKey());
        if (row.locked) storage.Lock();
        DescriptorScriptPubKeyMan manager{storage, stored.descriptor, LOOKAHEAD};
        manager.LoadDescriptorCache(old_cache);
        for (const auto& [id, entry] : stored.crypted_keys) manager.LoadCryptedKey(id, entry.first, entry.second);
        manager.UpgradeDescriptorCache();
        EXPECT_EQ(manager.CopyWalletDescriptor().cache.LastHardenedExtendedPubKeys(),
                  row.upgraded ? stored.cache.LastHardenedExtendedPubKeys() : ExtPubKeyMap{});
    }

    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTORLHCACHE)};
    DescriptorScriptPubKeyMan manager{*m_storage, stored.descriptor, LOOKAHEAD};
    manager.LoadDescriptorCache(old_cache);
    for (const auto& [id, entry] : stored.crypted_keys) manager.LoadCryptedKey(id, entry.first, entry.second);
    try {
        manager.UpgradeDescriptorCache();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UpgradeDescriptorCache: writing cache items failed");
    }
}

// --- Restart -------------------------------------------------------------------------------------------------------

TEST_F(DescriptorRangeTest, RestartHandsOutTheNextAddressAndOwnsTheEarlierOnes)
{
    for (const bool internal : {false, true}) {
        for (const OutputType type : DEFAULT_DESCRIPTOR_OUTPUT_TYPES) Setup(type, internal);
    }
    ASSERT_EQ(m_managers.size(), 6u);
    struct Handed {
        OutputType type;
        std::vector<CTxDestination> dests;
        CTxDestination next;
    };
    std::vector<Handed> handed;
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA87}) {
        DescriptorScriptPubKeyMan& manager{*m_managers.at(type == OutputType::BECH32 ? 2 : 0)};
        Handed h{type, {}, {}};
        for (int i = 0; i < 3; ++i) h.dests.push_back(Take(manager, type));
        // The fourth is handed out and given back: the index after the three is what a restart must give.
        int64_t index;
        KeyPoolEntry entry;
        h.next = *manager.AcquireReservedDestination(type, false, index, entry);
        manager.ReleaseReservedDestination(index, false, h.next);
        handed.push_back(std::move(h));
    }

    const auto managers{Restart()};
    ASSERT_EQ(managers.size(), 6u);
    for (const Handed& h : handed) {
        SCOPED_TRACE(OutputTypeName(h.type));
        DescriptorScriptPubKeyMan* manager{Find(managers, h.type)};
        ASSERT_TRUE(manager);
        for (const CTxDestination& dest : h.dests) {
            EXPECT_EQ(manager->IsMine(ScriptForDestination(dest)), ISMINE_SPENDABLE);
        }
        EXPECT_EQ(Take(*manager, h.type), h.next);
    }
}

TEST_F(DescriptorRangeTest, LockedEncryptedReloadOwnsTheCachedMlDsaScriptsAndDerivesNone)
{
    Encrypt();
    DescriptorScriptPubKeyMan& mldsa{Setup(OutputType::MLDSA87)};
    const CTxDestination first{Take(mldsa, OutputType::MLDSA87)};
    const OutputScriptSet cached{mldsa.AllScriptPubKeys()};
    ASSERT_EQ(cached.size(), size_t{LOOKAHEAD});

    m_storage->Lock();
    const size_t reported_before{m_storage->ToppedUp().size()};
    const auto managers{Restart(/*lookahead=*/50)};
    DescriptorScriptPubKeyMan* reloaded{Find(managers, OutputType::MLDSA87)};
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->HasEncryptedKeys());
    const OutputScriptSet got{reloaded->AllScriptPubKeys()};
    EXPECT_EQ(std::set<CScript>(got.begin(), got.end()), std::set<CScript>(cached.begin(), cached.end()));
    EXPECT_EQ(reloaded->IsMine(ScriptForDestination(first)), ISMINE_SPENDABLE);
    EXPECT_EQ(reloaded->CachedRangeEnd(), LOOKAHEAD);
    EXPECT_EQ(m_storage->ToppedUp().size(), reported_before) << "the same scripts, nothing derived";
    EXPECT_FALSE(reloaded->TopUp()) << "a locked wallet cannot derive past the cache";
    EXPECT_EQ(ErrorOf(reloaded->GetNewDestination(OutputType::MLDSA87)), LOCKED_TEXT);
}

} // namespace
