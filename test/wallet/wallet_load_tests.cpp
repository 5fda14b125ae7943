// Loading whole wallet files into the wallet object: descriptor wallets (plain, encrypted, external-signer), legacy
// wallets in SQLite files and in read-only legacy files written back as they were, each reopened and loaded with the
// real load sequence; the wallet-wide records read before the groups; the results that stop or grade a load; the
// best-block locator; and that no refused load writes anything.

#include <wallet/walletdb.h>

#include <chain.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/migrate.h>
#include <wallet/wallet.h>

#include <wallet/bdb_fixture.h>
#include <wallet/legacy_spkm_test_util.h>
#include <wallet/wallet_load_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_load_test;
using wallet_object_test::FilledHash;
using wallet_object_test::SpendingTxRef;
using wallet_registry_test::ForeignDestination;

namespace {

/** What a reload must give back of a descriptor wallet. */
struct DescriptorWalletImage {
    std::map<uint256, int32_t> next_index;              //!< manager id -> next index
    // The bool of the slot is the internal flag: ImageOf files the external managers under false
    // and the internal ones under true, so one output type can fill two slots.
    std::map<std::pair<OutputType, bool>, uint256> active; //!< slot -> manager id
    std::map<CTxDestination, AddressBookEntry> book;
    std::set<COutPoint> locked;
    std::map<Txid, int64_t> order;
    int64_t order_pos_next{0};
};

// Takes the wallet lock itself, though FillWallet calls it with that lock already held, so this
// relies on a mutex that one thread can lock twice. Everything is copied out, which lets the image
// outlive the wallet: the tests take it, close the wallet and compare it with the object loaded
// afterwards.
DescriptorWalletImage ImageOf(CWallet& wallet)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    DescriptorWalletImage image;
    for (const auto& [id, manager] : wallet.m_spk_managers) {
        // A manager that is no descriptor manager adds nothing to next_index; it can still appear
        // among the active slots below, which need just its id.
        if (auto* desc{dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get())}) {
            image.next_index[id] = desc->CopyWalletDescriptor().next_index;
        }
    }
    for (const bool internal : {false, true}) {
        for (const auto& [type, manager] : internal ? wallet.m_internal_spk_managers : wallet.m_external_spk_managers) {
            image.active[{type, internal}] = manager->ManagerId();
        }
    }
    image.book = wallet.m_address_book;
    image.locked = wallet.m_locked_outputs;
    for (const auto& [txid, wtx] : wallet.mapWallet) image.order[txid] = wtx.m_order_pos;
    image.order_pos_next = wallet.m_order_pos_next;
    return image;
}

// The maps and sets without a nested struct are compared whole, the address book entry by entry.
// Equal sizes plus every expected destination being found mean that no extra entry slipped in. The
// m_output_seen mark of an entry is not compared. A failed ASSERT leaves this function but not the
// calling test.
void ExpectSameImage(const DescriptorWalletImage& loaded, const DescriptorWalletImage& expected)
{
    EXPECT_EQ(loaded.next_index, expected.next_index);
    EXPECT_EQ(loaded.active, expected.active);
    ASSERT_EQ(loaded.book.size(), expected.book.size());
    for (const auto& [dest, entry] : expected.book) {
        ASSERT_TRUE(loaded.book.contains(dest)) << EncodeAddress(dest);
        const AddressBookEntry& got{loaded.book.at(dest)};
        EXPECT_EQ(got.m_label, entry.m_label);
        EXPECT_EQ(got.m_purpose, entry.m_purpose);
        EXPECT_EQ(got.m_previously_spent, entry.m_previously_spent);
        EXPECT_EQ(got.m_receive_requests, entry.m_receive_requests);
    }
    EXPECT_EQ(loaded.locked, expected.locked);
    EXPECT_EQ(loaded.order, expected.order);
    EXPECT_EQ(loaded.order_pos_next, expected.order_pos_next);
}

class WalletLoadSequenceTest : public WalletLoadTest
{
protected:
    /** Labels, purposes, a used mark, a receive request, two locked outputs and three ordered transactions, written
     *  through the wallet and its writer; the image the reload must give back. */
    DescriptorWalletImage FillWallet(CWallet& wallet)
    {
        // Both destinations are drawn before the image is taken below, so whatever next index the
        // draws leave in the managers is what the reload has to give back.
        const CTxDestination mine{NewDestination(wallet, OutputType::BECH32)};
        const CTxDestination modern{NewDestination(wallet, OutputType::MLDSA87)};
        EXPECT_TRUE(wallet.StoreAddressBookEntry(mine, "savings", AddressPurpose::RECEIVE));
        EXPECT_TRUE(wallet.StoreAddressBookEntry(modern, "", AddressPurpose::RECEIVE));
        EXPECT_TRUE(wallet.StoreAddressBookEntry(ForeignDestination(3), "shop", AddressPurpose::SEND));
        // Held until the end, because the calls below work on the wallet's own state together with
        // the open batch; the address book entries above are stored before it is taken.
        std::lock_guard lock{wallet.m_wallet_mutex};
        WalletBatch batch{wallet.GetWalletDatabase()};
        EXPECT_TRUE(wallet.SetUsedFlagWithDB(batch, mine, true));
        EXPECT_TRUE(wallet.SetReceiveRequestWithDB(batch, mine, "7", "request text"));
        // The image is taken in the middle on purpose of order: what came before went through the
        // wallet and is in its memory, while the locked outputs and transactions below go straight
        // to the file through the batch. Those have to be added to the image by hand, or the
        // expected image would lack what the reload finds.
        DescriptorWalletImage image{ImageOf(wallet)};
        for (const COutPoint& output : {COutPoint{Txid::FromUint256(FilledHash(0x71)), 1},
                                        COutPoint{Txid::FromUint256(FilledHash(0x72)), 0}}) {
            EXPECT_TRUE(batch.StoreLockedOutput(output));
            image.locked.insert(output);
        }
        for (int i = 0; i < 3; ++i) {
            CWalletTx wtx{SpendingTxRef(static_cast<uint8_t>(0x10 + i)), TxStateInactive{}};
            // Positions run against the order of writing: i = 0, 1, 2 gets 2, 1, 0. A load that
            // numbered the transactions as it met them, instead of keeping the stored positions,
            // would have to hit this exact order by chance.
            wtx.m_order_pos = 2 - i;
            wtx.m_time_received = 1000 + i;
            EXPECT_TRUE(batch.StoreTx(wtx));
            image.order[wtx.GetHash()] = wtx.m_order_pos;
        }
        // One past the highest position used above, which is 2.
        EXPECT_TRUE(batch.StoreOrderPosNext(3));
        image.order_pos_next = 3;
        return image;
    }

    /** A private descriptor of the tests' keys with its keys, imported into the blank descriptor wallet. */
    static void ImportKeys(CWallet& wallet, const std::string& shape, const std::vector<CKey>& keys)
    {
        std::string text{shape};
        // Each round replaces the first '@' still in the text. An encoded key is base58 and has no
        // '@' of its own, so the keys land in the placeholders from left to right. With more keys
        // than placeholders find returns npos and replace throws std::out_of_range; with fewer, an
        // '@' stays in the text that is parsed.
        for (const CKey& key : keys) text.replace(text.find('@'), 1, EncodeWifSecret(key));
        FlatSigningProvider provider;
        std::string error;
        // The provider collects the private keys written in the text, and the import below takes
        // them from it; the parsed descriptor alone would not bring them along. The helper expects
        // exactly one descriptor, so a shape that expands to several fails at the size check.
        auto parsed{ParseDescriptors(text, provider, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        WalletDescriptor descriptor{std::move(parsed[0]), 1, 0, 1, 0};
        std::lock_guard lock{wallet.m_wallet_mutex};
        ASSERT_TRUE(wallet.ImportWalletDescriptor(descriptor, provider, "", false));
    }
};

TEST_F(WalletLoadSequenceTest, ADescriptorWalletReloadsWithItsManagersAddressBookLocksAndOrder)
{
    auto wallet{NewDescriptorWallet("plain")};
    const DescriptorWalletImage expected{FillWallet(*wallet)};
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    // The image was taken from the first object, which Reload destroys before opening the file
    // again, so a match can come from the file alone.
    ExpectSameImage(ImageOf(*loaded), expected);
    EXPECT_EQ(ReadIntRecord(loaded->GetWalletDatabase(), WalletRecordKeys::VERSION), 290601);
    EXPECT_TRUE(Logged("Descriptors: 6, Descriptor Keys: 6 plaintext, 0 encrypted, 6 total.\n"));
    // The ML-DSA managers expand their loaded range again: the destination handed out is still theirs.
    std::lock_guard lock{loaded->m_wallet_mutex};
    // FillWallet stores the ML-DSA destination with an empty label, the other own one as "savings"
    // and the foreign one as "shop", so the empty label is what picks the ML-DSA destination out
    // of the expected book.
    for (const auto& [dest, entry] : expected.book) {
        if (entry.m_label == "") {
            EXPECT_EQ(loaded->DestinationOwnership(dest), ISMINE_SPENDABLE);
        }
    }

    // A second load of the written file finds the version it wrote and writes nothing more.
    auto again{Reload(std::move(loaded))};
    EXPECT_EQ(again.result, WalletLoadError::LOADED);
    EXPECT_TRUE(Logged("Last client version = 290601\n"));
    ExpectNothingWritten();
}

TEST_F(WalletLoadSequenceTest, AnEncryptedDescriptorWalletLoadsLockedWithEncryptedKeys)
{
    auto wallet{NewDescriptorWallet("crypted")};
    const DescriptorWalletImage expected{FillWallet(*wallet)};
    // The image taken before the encryption stays valid, since it holds no keys. The master key
    // record is filler bytes and no real wrapping of the encryption key; the load still accepts
    // it, because it is given no passphrase and leaves the key store locked.
    EncryptManagersAndStoreMasterKey(*wallet);
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    ExpectSameImage(ImageOf(*loaded), expected);
    // The same six keys as in the plain wallet, now all in the encrypted column: encrypting must
    // replace the plaintext records, for one left behind would show up as a plaintext count.
    EXPECT_TRUE(Logged("Descriptors: 6, Descriptor Keys: 0 plaintext, 6 encrypted, 6 total.\n"));
    EXPECT_TRUE(loaded->HasMasterKeys());
    EXPECT_TRUE(loaded->IsKeyStoreLocked());
    EXPECT_TRUE(loaded->AnyCryptedKeys());
}

TEST_F(WalletLoadSequenceTest, EncryptedKeysWithoutAMasterKeyAreCorruptedWithTheReason)
{
    auto wallet{NewDescriptorWallet("lost_mkey")};
    FillWallet(*wallet);
    EncryptManagersAndStoreMasterKey(*wallet);
    // The id must be the 1 under which the helper stored the master key, and it must be a
    // uint32_t: the record is found by its serialized bytes, so another width would name another
    // record.
    ASSERT_TRUE(wallet->GetWalletDatabase().OpenBatch()->EraseRecord(RecordKey("mkey", uint32_t{1})));
    const std::string name{wallet->GetName()};
    wallet.reset();

    // The Load helper has no way to hand over a reason string, so its steps are repeated here:
    // open the file, drop the steps taken while opening, then load through a batch that is closed
    // before the journal is looked at.
    auto loaded{Unloaded(name)};
    TakeSteps();
    std::string reason;
    WalletLoadError result;
    {
        WalletBatch batch{loaded->GetWalletDatabase()};
        result = batch.LoadAllRecords(loaded.get(), nullptr, &reason);
    }
    // The caller gets the bare reason, while the log carries the same text behind a fixed prefix;
    // both are checked, so a change of the wording has to reach both.
    EXPECT_EQ(result, WalletLoadError::CORRUPTED);
    EXPECT_EQ(reason, "encrypted keys without a master key");
    EXPECT_TRUE(Logged("Wallet load failed: encrypted keys without a master key"));
    ExpectNothingWritten();
}

TEST_F(WalletLoadSequenceTest, AnExternalSignerWalletGetsSignerManagers)
{
    auto wallet{OpenWallet("signer", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                         WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    uint256 id;
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        WalletBatch batch{wallet->GetWalletDatabase()};
        FlatSigningProvider provider;
        std::string error;
        // The descriptor is built from an extended public key, which fits a wallet whose flags
        // disable private keys: there is no secret in the text and none to store.
        auto parsed{ParseDescriptors("wpkh(" + EncodeExtendedPubKey(TestMasterKey().ToPublic()) + "/0/*)", provider, error,
                                     /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        auto manager{std::make_unique<ExternalSignerScriptPubKeyMan>(*wallet, LOOKAHEAD)};
        ASSERT_TRUE(manager->SetupDescriptor(batch, std::move(parsed[0])));
        // The id is read after SetupDescriptor has given the manager its descriptor and before the
        // next statement moves the manager into the wallet; after the move the pointer is null.
        id = manager->ManagerId();
        EXPECT_TRUE(wallet->RegisterScriptPubKeyMan(id, std::move(manager)));
        wallet->AddActiveScriptPubKeyManWithDb(batch, id, OutputType::BECH32, false);
    }
    const CTxDestination dest{NewDestination(*wallet)};
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    std::lock_guard lock{loaded->m_wallet_mutex};
    // Finding the id would not be enough, because a plain descriptor manager could be registered
    // under it as well. The cast shows that the load chose the signer type, and as Unloaded passes
    // no flags, it can have learned that just from the file.
    EXPECT_NE(dynamic_cast<ExternalSignerScriptPubKeyMan*>(loaded->ScriptPubKeyManById(id)), nullptr);
    EXPECT_EQ(loaded->ScriptPubKeyManFor(OutputType::BECH32, false)->ManagerId(), id);
    // The wallet holds no private key for this destination, yet it counts as spendable, not as
    // merely watched.
    EXPECT_EQ(loaded->DestinationOwnership(dest), ISMINE_SPENDABLE);
}

TEST_F(WalletLoadSequenceTest, KeysOfTwoDescriptorsAreCountedTogether)
{
    auto wallet{BlankWallet("counted")};
    ImportKeys(*wallet, "wsh(multi(1,@,@,@))", {FixedKey(1), FixedKey(2), FixedKey(3)});
    ImportKeys(*wallet, "wsh(multi(1,@,@))", {FixedKey(4), FixedKey(5)});
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    // The numbers are sums over both descriptors: 3 keys of the first and 2 of the second give 5.
    // A count kept per descriptor would log 3 or 2.
    EXPECT_TRUE(Logged("Descriptors: 2, Descriptor Keys: 5 plaintext, 0 encrypted, 5 total.\n"));
}

TEST_F(WalletLoadSequenceTest, ALegacyWalletInSQLiteReloadsWithItsKeysAndPool)
{
    // A present zero, unlike the std::nullopt that Unloaded passes: the wallet is created with
    // flags, none of which is the descriptor flag.
    auto wallet{OpenWallet("legacy", uint64_t{0})};
    size_t pool_size;
    CTxDestination dest;
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        // Raised before any key is generated; the check of GetVersion after the reload then shows
        // that the value came back from the file and not from this object.
        wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
        LegacyScriptPubKeyMan* legacy{wallet->EnsureLegacyScriptPubKeyMan()};
        ASSERT_TRUE(legacy && legacy->SetupKeyGeneration());
        auto got{legacy->GetNewDestination(OutputType::BECH32)};
        ASSERT_TRUE(got);
        dest = *got;
        // Counted after the destination has been handed out, so it is the size at the moment the
        // wallet is closed and thus the one the file must reproduce.
        pool_size = legacy->KeyPoolSize();
    }
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    std::lock_guard lock{loaded->m_wallet_mutex};
    LegacyScriptPubKeyMan* legacy{loaded->FindLegacyScriptPubKeyMan()};
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->KeyPoolSize(), pool_size);
    EXPECT_EQ(loaded->GetVersion(), FEATURE_LATEST);
    EXPECT_EQ(loaded->DestinationOwnership(dest), ISMINE_SPENDABLE);
    EXPECT_TRUE(Logged("Legacy Wallet Keys: "));
    // The wallet started out with flags 0, so this flag was added since and is not left over from
    // its creation.
    EXPECT_TRUE(loaded->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));

    // The same records in a read-only legacy file load into the data store alone, and nothing is written.
    std::map<std::vector<std::byte>, std::vector<std::byte>> records;
    // The records are read after the load, so they include what the load itself wrote. The map
    // brings them into ascending byte order of the keys, the order in which the leaves of a B-tree
    // file hold them.
    for (const auto& [key, value] : AllRecords(loaded->GetWalletDatabase())) records.emplace(key, value);
    WriteBdbFile(Dir() / "ro.dat", BdbLeavesOf(records, {}));
    DatabaseStatus status;
    bilingual_str error;
    auto ro{MakeBerkeleyRODatabase(Dir() / "ro.dat", DatabaseOptions{}, status, error)};
    ASSERT_TRUE(ro) << error.untranslated;
    CWallet ro_wallet{nullptr, "ro", std::move(ro)};
    // Declared after the wallet, so it is destroyed first; the batch works on a database that the
    // wallet owns.
    WalletBatch batch{ro_wallet.GetWalletDatabase()};
    EXPECT_EQ(batch.LoadAllRecords(&ro_wallet), WalletLoadError::LOADED);
    std::lock_guard ro_lock{ro_wallet.m_wallet_mutex};
    // In the read-only case the legacy records end up in the data store, which answers the
    // ownership question below, while asking for the full legacy manager gives null. Code that
    // handles such a wallet has to ask for the data store.
    EXPECT_NE(ro_wallet.FindLegacyDataSPKM(), nullptr);
    EXPECT_EQ(ro_wallet.FindLegacyScriptPubKeyMan(), nullptr);
    EXPECT_EQ(ro_wallet.FindLegacyDataSPKM()->IsMine(ScriptForDestination(dest)), ISMINE_SPENDABLE);
}

TEST_F(WalletLoadSequenceTest, AnEmptyDatabaseLoadsAndWritesItsVersion)
{
    auto [wallet, result]{Load("empty")};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    // The line reports a stored version record, and a file without records has none. The load
    // writes the record at its end, so the next load of this file would log the line.
    EXPECT_FALSE(Logged("Last client version"));
    EXPECT_EQ(ReadIntRecord(wallet->GetWalletDatabase(), WalletRecordKeys::VERSION), 290601);
}

TEST_F(WalletLoadSequenceTest, MinVersionAboveTheLatestFeatureStopsBeforeAnyKey)
{
    // 169900 is the highest minimum version accepted and 169901 the first one refused, so the pair
    // pins the limit to a single step.
    for (const int32_t min_version : {169900, 169901}) {
        const std::string name{"min" + std::to_string(min_version)};
        {
            auto wallet{Unloaded(name)};
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::MINVERSION),
                      RecordValue(min_version));
            const CKey key{FixedKey(9)};
            const CPubKey pub{key.ComputePubKey()};
            // This record is what makes the empty manager list below mean something: had the
            // refused load gone on to the keys, it would have needed a legacy manager to put this
            // one in.
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::KEY, pub),
                      RecordValue(key.ExportDer()));
        }
        auto [wallet, result]{Load(name)};
        EXPECT_TRUE(Logged(textformat::format("Wallet file version = %d\n", min_version)));
        if (min_version == 169900) {
            EXPECT_EQ(result, WalletLoadError::LOADED);
            EXPECT_EQ(wallet->GetVersion(), 169900);
        } else {
            EXPECT_EQ(result, WalletLoadError::NEWER_FORMAT);
            EXPECT_TRUE(wallet->m_spk_managers.empty());
            ExpectNothingWritten();
        }
    }
}

TEST_F(WalletLoadSequenceTest, StoredFlagsAreAcceptedUpToBit35AndAShortValueIsIgnored)
{
    struct Case {
        std::string name;
        DataStream value;
        WalletLoadError result;
        uint64_t flags;
    };
    std::vector<Case> cases;
    // Bit 36 is the first one refused. The wallet's flags stay 0 here, so refused flags are not
    // taken over even in part.
    cases.push_back({"bit36", RecordValue(uint64_t{1} << 36), WalletLoadError::NEWER_FORMAT, 0});
    // Nine hexadecimal F digits are 36 one bits, bits 0 to 35: the largest value that loads, and
    // it comes back unchanged.
    cases.push_back({"all", RecordValue(uint64_t{0xFFFFFFFFF}), WalletLoadError::LOADED, 0xFFFFFFFFF});
    cases.push_back({"low", RecordValue(uint64_t{0x80000000}), WalletLoadError::LOADED, 0x80000000});
    // Four bytes where a flags value has eight. The load neither fails nor takes the four bytes as
    // the low half: the flags stay 0, as if there were no record.
    cases.push_back({"short", RecordValue(uint32_t{WALLET_FLAG_DESCRIPTORS >> 32}), WalletLoadError::LOADED, 0});
    for (Case& c : cases) {
        // The temporary wallet lives until the end of this statement, so its file is closed again
        // before Load opens it. The case is not const because its value is moved into the record.
        PutRecord(Unloaded(c.name)->GetWalletDatabase(), RecordKey(WalletRecordKeys::FLAGS), std::move(c.value));
        auto [wallet, result]{Load(c.name)};
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(wallet->GetWalletFlags(), c.flags) << c.name;
        if (result == WalletLoadError::NEWER_FORMAT) {
            EXPECT_TRUE(Logged("Error reading wallet database: Unknown non-tolerable wallet flags found\n"));
            ExpectNothingWritten();
        }
    }
}

TEST_F(WalletLoadSequenceTest, ALegacyRecordInADescriptorWalletIsReportedAfterEverythingElseLoaded)
{
    auto wallet{NewDescriptorWallet("tampered")};
    const DescriptorWalletImage expected{FillWallet(*wallet)};
    // The pool record belongs to the legacy format, and its type alone makes the load report it;
    // the key in it is a real one. The comparison below shows that the finding does not cut the
    // load short.
    PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::POOL, int64_t{1}),
              RecordValue(KeyPoolEntry{FixedKey(1).ComputePubKey(), false}));
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::UNEXPECTED_LEGACY_RECORD);
    EXPECT_TRUE(Logged("Error: Unexpected legacy entry found in descriptor wallet tampered. The wallet might have been "
                       "tampered with or created with malicious intent.\n"));
    ExpectSameImage(ImageOf(*loaded), expected);
    // The legacy record is reported and not used: no legacy store is made for it inside the
    // descriptor wallet.
    EXPECT_EQ(loaded->FindLegacyDataSPKM(), nullptr);
    ExpectNothingWritten();
}

TEST_F(WalletLoadSequenceTest, AnUnparsableDescriptorStopsBeforeTheAddressBook)
{
    // The two versions lie on either side of the limit: 290601 is the version this client writes
    // itself, 290602 is one above it. The stored version decides just the wording of the error,
    // not the result.
    for (const int32_t version : {290602, 290601}) {
        const std::string name{"unreadable" + std::to_string(version)};
        {
            auto wallet{NewDescriptorWallet(name)};
            FillWallet(*wallet);
            // The bad descriptor gets an id of its own, so it stands beside the good ones that
            // NewDescriptorWallet made and replaces none of them. One unreadable record is enough
            // to stop the load.
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::WALLETDESCRIPTOR, FilledHash(0xee)),
                      RecordValue(std::string{"wpkh(nonsense)#aaaaaaaa"}, int64_t{0}, int32_t{0}, int32_t{0},
                                  int32_t{0}));
            // Written last, over any version record already there, so that the load sees the
            // version of this round.
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::VERSION), RecordValue(version));
        }
        auto [wallet, result]{Load(name)};
        EXPECT_EQ(result, WalletLoadError::UNREADABLE_DESCRIPTOR);
        EXPECT_TRUE(Logged("Error: Unrecognized descriptor found in wallet " + name + ". "));
        // Each text is compared with the condition for it, not just looked for, so a round fails
        // both when its own message is missing and when the message of the other round appears.
        EXPECT_EQ(Logged("The wallet might have been created on a newer version. Please try running the latest "
                         "software version\nDetails: "),
                  version == 290602);
        EXPECT_EQ(Logged("The database might be corrupted or the software version is not compatible with one of "
                         "your wallet descriptors. Please try running the latest software version\nDetails: "),
                  version == 290601);
        EXPECT_TRUE(wallet->m_address_book.empty());
        EXPECT_TRUE(wallet->mapWallet.empty());
        ExpectNothingWritten();
    }

    // Together with a legacy record the load goes on to the end and reports the worse finding.
    PutRecord(Unloaded("unreadable290601")->GetWalletDatabase(), RecordKey(WalletRecordKeys::OLD_KEY, int32_t{1}),
              RecordValue(int32_t{1}));
    auto [wallet, result]{Load("unreadable290601")};
    EXPECT_EQ(result, WalletLoadError::UNEXPECTED_LEGACY_RECORD);
    EXPECT_FALSE(wallet->m_address_book.empty());
    EXPECT_FALSE(wallet->mapWallet.empty());
    ExpectNothingWritten();
}

TEST_F(WalletLoadSequenceTest, EncryptedLegacyKeysOfVersion50000NeedARewrite)
{
    const CPubKey pub{FixedKey(4).ComputePubKey()};
    // The same encrypted key under two client versions: 50000 asks for a rewrite of the file,
    // 60000 loads as usual, so the stored version and not the key decides.
    for (const int32_t version : {50000, 60000}) {
        const std::string name{"ckey" + std::to_string(version)};
        {
            auto wallet{Unloaded(name)};
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::VERSION), RecordValue(version));
            // Filler bytes again. The load keeps an encrypted key without decrypting it, so the
            // contents do not matter here.
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::CRYPTED_KEY, pub),
                      RecordValue(std::vector<unsigned char>(48, 0x33)));
            // Encrypted keys come with the master key they are encrypted under.
            CMasterKey master_key;
            master_key.vchCryptedKey.assign(48, 0x11);
            master_key.vchSalt.assign(8, 0x22);
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::MASTER_KEY, uint32_t{1}),
                      RecordValue(master_key));
        }
        auto [wallet, result]{Load(name)};
        EXPECT_EQ(result, version == 50000 ? WalletLoadError::REWRITE_REQUIRED : WalletLoadError::LOADED);
        // The other round is left out because a load that succeeds may write, for instance its own
        // version over the old one.
        if (version == 50000) ExpectNothingWritten();
    }
}

TEST_F(WalletLoadSequenceTest, LegacyRecordRefusalsGradeTheLoad)
{
    struct Case {
        std::string name;
        std::function<void(WalletDatabase&)> put;
        WalletLoadError result;
        std::string logged;
    };
    const CKey key{FixedKey(5)};
    const CPubKey pub{key.ComputePubKey()};
    const CKey other{FixedKey(6)};
    // Metadata in the version that carries a seed id and a key path, with the path left to the
    // case, so "chainpath" and "badpath" differ in nothing but the path.
    const auto keymeta{[](const std::string& path) {
        KeyOriginMetadata meta{1000};
        meta.version = KeyOriginMetadata::VERSION_WITH_HDDATA;
        meta.hdKeypath = path;
        meta.chain_seed_id = CKeyID{uint160{std::vector<unsigned char>(20, 0x44)}};
        return meta;
    }};
    CMasterKey master_key;
    master_key.vchCryptedKey.assign(48, 1);
    const std::vector<Case> cases{
        {"wkey",
         [&](WalletDatabase& db) { PutRecord(db, RecordKey(WalletRecordKeys::OLD_KEY, pub), RecordValue(int32_t{0})); },
         WalletLoadError::GENERAL_FAILURE, "Found unsupported 'wkey' record, try loading with an older version\n"},
        {"matching",
         [&](WalletDatabase& db) { PutRecord(db, RecordKey(WalletRecordKeys::KEY, pub), RecordValue(key.ExportDer())); },
         WalletLoadError::LOADED, ""},
        {"mismatched",
         [&](WalletDatabase& db) {
             // The public key of one key with the private key of another. The record has no hash,
             // so the mismatch is found by holding the two keys against each other. In the
             // "matching" case the lack of a hash does no harm.
             PutRecord(db, RecordKey(WalletRecordKeys::KEY, pub), RecordValue(other.ExportDer()));
         },
         WalletLoadError::CORRUPTED, "Error reading wallet database: CPrivKey corrupt\n"},
        {"chainpath",
         [&](WalletDatabase& db) {
             PutRecord(db, RecordKey(WalletRecordKeys::KEYMETA, pub), RecordValue(keymeta("m/0'/1'/7'")));
         },
         WalletLoadError::LOADED, ""},
        {"badpath",
         [&](WalletDatabase& db) {
             // The last index lacks the hardened mark. A hardened 7 is 0x80000007, as in the
             // accepted path above; a plain 7 is 0x00000007, which is below 0x80000000 and gives
             // the message expected here. The keys stay usable, so the result is DATA_INCOMPLETE
             // and not CORRUPTED.
             PutRecord(db, RecordKey(WalletRecordKeys::KEYMETA, pub), RecordValue(keymeta("m/0'/0'/7")));
         },
         WalletLoadError::DATA_INCOMPLETE,
         "Unexpected path index of 0x00000007 (expected to be greater than or equal to 0x80000000)\n"},
        {"mkeys",
         [&](WalletDatabase& db) {
             PutRecord(db, RecordKey(WalletRecordKeys::MASTER_KEY, uint32_t{1}), RecordValue(master_key));
             // The extra byte after the id makes this a different database key, so it does not
             // overwrite the record before it. The load reads the id from the front of both keys
             // and meets the id 1 twice.
             PutRecord(db, RecordKey(WalletRecordKeys::MASTER_KEY, uint32_t{1}, uint8_t{7}), RecordValue(master_key));
         },
         WalletLoadError::CORRUPTED, "Error reading wallet database: duplicate CMasterKey id 1\n"},
    };
    for (const Case& c : cases) {
        c.put(Unloaded(c.name)->GetWalletDatabase());
        auto [wallet, result]{Load(c.name)};
        EXPECT_EQ(result, c.result) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged)) << c.name;
        }
        if (result != WalletLoadError::LOADED) ExpectNothingWritten();
        if (c.name == "matching") {
            std::lock_guard lock{wallet->m_wallet_mutex};
            EXPECT_TRUE(wallet->FindLegacyDataSPKM()->HasKeyId(pub.GetID()));
        }
    }
}

TEST_F(WalletLoadSequenceTest, KeysWithoutMetadataLowerTheFirstKeyTimeOnlyInAFullLegacyManager)
{
    std::map<std::vector<std::byte>, std::vector<std::byte>> records;
    // Collects the records once, in key order, for three files: two SQLite wallets and the
    // read-only legacy file. A key added twice would keep its first value, as emplace does not
    // replace.
    const auto put{[&](DataStream key, DataStream value) { records.emplace(StreamContent(key), StreamContent(value)); }};
    for (uint8_t n = 1; n <= 3; ++n) {
        const CKey key{FixedKey(n)};
        const CPubKey pub{key.ComputePubKey()};
        const SecureBytes der{key.ExportDer()};
        put(RecordKey(WalletRecordKeys::KEY, pub), RecordValue(der, KeyRecordHash(pub, der)));
        // Creation times 5001, 5002 and 5003, far from 1, so a first key time of 1 cannot come
        // from the metadata.
        put(RecordKey(WalletRecordKeys::KEYMETA, pub), RecordValue(KeyOriginMetadata{5000 + n}));
    }
    // Without the watched script every key has its metadata: the time stays that of the metadata.
    {
        auto wallet{Unloaded("matched")};
        for (const auto& [key, value] : records) PutRecord(wallet->GetWalletDatabase(), Stream(key), Stream(value));
    }
    // A watched script without a metadata record. It is put in after the "matched" wallet has been
    // written, so the two wallets differ in this one record, and that is enough to bring the first
    // key time down to 1.
    put(RecordKey(WalletRecordKeys::WATCHS, BuildScriptFrom(OP_TRUE)), RecordValue(uint8_t{'1'}));
    {
        auto wallet{Unloaded("unmatched")};
        for (const auto& [key, value] : records) PutRecord(wallet->GetWalletDatabase(), Stream(key), Stream(value));
    }
    for (const std::string name : {"matched", "unmatched"}) {
        auto [wallet, result]{Load(name)};
        EXPECT_EQ(result, WalletLoadError::LOADED);
        std::lock_guard lock{wallet->m_wallet_mutex};
        LegacyScriptPubKeyMan* legacy{wallet->FindLegacyScriptPubKeyMan()};
        ASSERT_TRUE(legacy);
        // Two bools are compared: the time must be 1 for "unmatched" and must not be 1 for
        // "matched". The log line is the same for both, so the watched script is not part of the
        // counts it gives.
        EXPECT_EQ(legacy->FirstKeyTime() == 1, name == "unmatched") << legacy->FirstKeyTime();
        EXPECT_TRUE(Logged("Legacy Wallet Keys: 3 plaintext, 0 encrypted, 3 w/ metadata, 3 total.\n"));
    }

    // By now the records include the watched script, so this is the unmatched set again. The store
    // is no full legacy manager here, and its first key time must not drop to 1.
    WriteBdbFile(Dir() / "ro.dat", BdbLeavesOf(records, {}));
    DatabaseStatus status;
    bilingual_str error;
    CWallet ro_wallet{nullptr, "ro", MakeBerkeleyRODatabase(Dir() / "ro.dat", DatabaseOptions{}, status, error)};
    WalletBatch batch{ro_wallet.GetWalletDatabase()};
    EXPECT_EQ(batch.LoadAllRecords(&ro_wallet), WalletLoadError::LOADED);
    std::lock_guard lock{ro_wallet.m_wallet_mutex};
    LegacyDataSPKM* store{ro_wallet.FindLegacyDataSPKM()};
    ASSERT_TRUE(store);
    EXPECT_EQ(dynamic_cast<LegacyScriptPubKeyMan*>(store), nullptr);
    EXPECT_NE(store->FirstKeyTime(), 1);
}

TEST_F(WalletLoadSequenceTest, DescriptorWalletRecordsGradeTheLoad)
{
    struct Case {
        std::string name;
        std::function<void(CWallet&)> put;
        WalletLoadError result;
        std::string logged;
    };
    // Takes the lock for the lookup alone and returns the id by value, so the cases can call it
    // while they build a record without holding the lock during the write.
    const auto first_modern{[](CWallet& wallet) {
        std::lock_guard lock{wallet.m_wallet_mutex};
        return wallet.ScriptPubKeyManFor(OutputType::MLDSA87, false)->ManagerId();
    }};
    const auto first_bech32{[](CWallet& wallet) {
        std::lock_guard lock{wallet.m_wallet_mutex};
        return wallet.ScriptPubKeyManFor(OutputType::BECH32, false)->ManagerId();
    }};
    const std::vector<Case> cases{
        {"shortprogram",
         [&](CWallet& w) {
             PutRecord(w.GetWalletDatabase(),
                       RecordKey(WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE, first_modern(w), uint32_t{0}),
                       RecordValue(std::vector<unsigned char>(32, 0x01)));
         },
         WalletLoadError::CORRUPTED,
         "Error reading wallet database: Dilithium descriptor cache record is the wrong size\n"},
        {"nohash",
         [&](CWallet& w) {
             const CKey key{FixedKey(8)};
             // The value is the private key without the hash that goes with it. A legacy key
             // record loads in that form, as the "matching" case of the legacy test shows, but a
             // descriptor key record does not.
             PutRecord(w.GetWalletDatabase(),
                       RecordKey(WalletRecordKeys::WALLETDESCRIPTORKEY, first_bech32(w), key.ComputePubKey()),
                       RecordValue(key.ExportDer()));
         },
         WalletLoadError::CORRUPTED, ""},
        {"othertx",
         [&](CWallet& w) {
             CWalletTx wtx{SpendingTxRef(0x51), TxStateInactive{}};
             wtx.m_order_pos = 0;
             DataStream value;
             wtx.WriteToRecord(value);
             // The transaction is intact but filed under an id that is not its own. It is dropped
             // instead of being kept under either id, and the result asks for a rescan, which is
             // milder than CORRUPTED.
             PutRecord(w.GetWalletDatabase(), RecordKey(WalletRecordKeys::TX, FilledHash(0x52)), std::move(value));
         },
         WalletLoadError::RESCAN_REQUIRED, ""},
        {"twoactive",
         [&](CWallet& w) {
             // The extra byte after the output type makes a second record beside the one
             // NewDescriptorWallet stored, and the load reads the same type from both. They even
             // name the same manager, and still the second one is refused.
             PutRecord(w.GetWalletDatabase(),
                       RecordKey(WalletRecordKeys::ACTIVEEXTERNALSPK, static_cast<uint8_t>(OutputType::BECH32),
                                 uint8_t{0}),
                       RecordValue(first_bech32(w)));
         },
         WalletLoadError::CORRUPTED, "Multiple ScriptpubKeyMans specified for a single type\n"},
    };
    for (const Case& c : cases) {
        {
            auto wallet{NewDescriptorWallet(c.name)};
            c.put(*wallet);
        }
        auto [wallet, result]{Load(c.name)};
        EXPECT_EQ(result, c.result) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged)) << c.name;
        }
        // No check of the result is needed first: none of the four cases ends in LOADED.
        ExpectNothingWritten();
        if (c.name == "othertx") {
            EXPECT_FALSE(wallet->mapWallet.contains(Txid::FromUint256(FilledHash(0x52))));
            EXPECT_TRUE(Logged("[othertx] \n"));
        }
    }
}

TEST_F(WalletLoadSequenceTest, AnOldLayoutTransactionIsRepairedAndWrittenBack)
{
    CWalletTx wtx{SpendingTxRef(0x61), TxStateInactive{}};
    wtx.m_order_pos = 0;
    // The load takes this value as the mark of the old layout and logs it as the "ver" of the
    // transaction.
    wtx.m_time_received_is_tx_time = 31500;
    {
        auto wallet{Unloaded("oldtx")};
        DataStream value;
        wtx.WriteToRecord(value);
        PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::TX, wtx.GetHash()), std::move(value));
    }
    auto [wallet, result]{Load("oldtx")};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    EXPECT_TRUE(Logged("LoadWallet() repairing tx ver=31500 " + wtx.GetHash().ToString() + "\n"));
    // Read from the file and not from the loaded object: the field being 0 here shows that the
    // repair was written back, not just made in memory.
    const auto stored{wallet_object_test::StoredValue(wallet->GetWalletDatabase(), WalletRecordKeys::TX,
                                                      wtx.GetHash())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(wallet_object_test::ReadRecord(*stored)->m_time_received_is_tx_time, 0u);
}

TEST_F(WalletLoadSequenceTest, LoadedTransactionsAreOrderedByPositionThenByStoredKey)
{
    // Positions unrelated to the ids, some shared: records of one position keep the order the load met them in,
    // which is the order of their stored keys.
    const int64_t positions[]{5, 2, 5, 0, 2, 7, 2};
    std::vector<std::pair<int64_t, Txid>> expected;
    {
        auto wallet{Unloaded("order")};
        WalletBatch batch{wallet->GetWalletDatabase()};
        // Stored by rising index, which matches neither the positions nor the keys in the file, so
        // the expected order below cannot come from the order of writing.
        for (size_t i = 0; i < std::size(positions); ++i) {
            CWalletTx wtx{SpendingTxRef(static_cast<uint8_t>(0x30 + i)), TxStateInactive{}};
            wtx.m_order_pos = positions[i];
            ASSERT_TRUE(batch.StoreTx(wtx));
            expected.emplace_back(wtx.m_order_pos, wtx.GetHash());
        }
    }
    // The positions sort to 0, 2, 2, 2, 5, 5, 7. Within the three 2s and the two 5s the ids
    // decide, compared byte by byte from the front as the database compares its keys. The type
    // string before the id is the same in all of them and changes nothing.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return std::ranges::lexicographical_compare(a.second.ToUint256(), b.second.ToUint256());
    });

    auto [wallet, result]{Load("order")};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    std::lock_guard lock{wallet->m_wallet_mutex};
    std::vector<std::pair<int64_t, Txid>> got;
    for (const auto& [position, wtx] : wallet->m_tx_ordered) {
        got.emplace_back(position, wtx->GetHash());
        // Each transaction also holds an iterator to its own entry in the ordered map. It has to
        // lead back to the same transaction, or code that moves or erases an entry through it
        // would hit another one.
        EXPECT_EQ(wtx->m_ordered_entry->second, wtx);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(WalletLoadSequenceTest, WithoutAChainNoCoinbaseIsAbandonedWhileLoading)
{
    // Nothing tells that the coinbase's block left the best chain: giving it up would give up its spends as well.
    CWalletTx coinbase{wallet_object_test::CoinbaseTxRef(), TxStateInactive{}};
    coinbase.m_order_pos = 0;
    CWalletTx spend{SpendingTxRef(0x62), TxStateInactive{}};
    spend.m_order_pos = 1;
    {
        auto wallet{Unloaded("coinbase")};
        WalletBatch batch{wallet->GetWalletDatabase()};
        ASSERT_TRUE(batch.StoreTx(coinbase));
        ASSERT_TRUE(batch.StoreTx(spend));
    }
    auto [wallet, result]{Load("coinbase")};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_FALSE(wallet->mapWallet.at(coinbase.GetHash()).isAbandoned());
    EXPECT_FALSE(wallet->mapWallet.at(spend.GetHash()).isAbandoned());
}

TEST_F(WalletLoadSequenceTest, OnlyACleanLoadMarksTheDestinationsItsTransactionsPaySeen)
{
    // Two records paying one destination, one of them also another destination and a data output; a labelled
    // entry of the first destination is already in the file. A record keyed by another id grades the second load
    // RESCAN_REQUIRED, which keeps the wallet but marks nothing.
    const CTxDestination paid_twice{ForeignDestination(0x71)};
    const CTxDestination paid_once{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x72)}}};
    // The seed goes into the spent outpoint, so each call gives a transaction with an id of its
    // own even if the scripts were the same; records with equal ids would overwrite each other.
    const auto paying{[](uint8_t seed, const std::vector<CScript>& scripts) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(FilledHash(seed)), 0});
        for (const CScript& script : scripts) mtx.vout.emplace_back(CAmount{1000}, script);
        return MakeTransactionRef(std::move(mtx));
    }};
    // The data output has no destination that could go into the address book, so two destinations
    // are expected below and not three.
    const std::vector<CTransactionRef> txs{
        paying(0x73, {ScriptForDestination(paid_twice), ScriptForDestination(paid_once),
                      BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{1, 2, 3})}),
        paying(0x74, {ScriptForDestination(paid_twice)})};
    for (const bool clean : {true, false}) {
        const std::string name{clean ? "seenclean" : "seenrescan"};
        {
            auto wallet{Unloaded(name)};
            WalletBatch batch{wallet->GetWalletDatabase()};
            ASSERT_TRUE(batch.StoreName(EncodeAddress(paid_twice), "rent"));
            for (size_t i = 0; i < txs.size(); ++i) {
                CWalletTx wtx{txs[i], TxStateInactive{}};
                wtx.m_order_pos = static_cast<int64_t>(i);
                ASSERT_TRUE(batch.StoreTx(wtx));
            }
            if (!clean) {
                CWalletTx other{SpendingTxRef(0x75), TxStateInactive{}};
                DataStream value;
                other.WriteToRecord(value);
                PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::TX, FilledHash(0x76)),
                          std::move(value));
            }
        }
        // The wallet's own LoadWallet is called here, not the Load helper, which runs the record
        // load directly.
        auto wallet{Unloaded(name)};
        EXPECT_EQ(wallet->LoadWallet(), clean ? WalletLoadError::LOADED : WalletLoadError::RESCAN_REQUIRED);
        std::lock_guard lock{wallet->m_wallet_mutex};
        std::map<CTxDestination, bool> seen;
        for (const auto& [dest, entry] : wallet->m_address_book) seen[dest] = entry.m_output_seen;
        if (clean) {
            // paid_once had no name record, so its entry exists because a transaction pays it;
            // paid_twice had one, and its entry is marked instead of replaced.
            EXPECT_EQ(seen, (std::map<CTxDestination, bool>{{paid_twice, true}, {paid_once, true}}));
        } else {
            // After the graded load there is no entry for paid_once at all, and the entry from the
            // file is still unmarked.
            EXPECT_EQ(seen, (std::map<CTxDestination, bool>{{paid_twice, false}}));
        }
        EXPECT_EQ(wallet->m_address_book.at(paid_twice).m_label, "rent");
    }
}

TEST_F(WalletLoadSequenceTest, AddressBookRecordsOfOddShapes)
{
    const CTxDestination dest{ForeignDestination(9)};
    const std::string address{EncodeAddress(dest)};
    {
        auto wallet{Unloaded("book")};
        WalletDatabase& db{wallet->GetWalletDatabase()};
        // The capital letter makes this an unknown purpose: the load warns and leaves the purpose
        // unset, and does not match it regardless of case.
        PutRecord(db, RecordKey(WalletRecordKeys::PURPOSE, address), RecordValue(std::string{"Receive"}));
        // Nothing follows the "rr", so the id of the request is the empty string. The request is
        // kept under that id and not dropped.
        PutRecord(db, RecordKey(WalletRecordKeys::DESTDATA, address, std::string{"rr"}),
                  RecordValue(std::string{"empty id"}));
        // One letter short of "used". The name has to match in full, so the destination does not
        // count as spent from, and the load does not fail over it.
        PutRecord(db, RecordKey(WalletRecordKeys::DESTDATA, address, std::string{"use"}), RecordValue(std::string{"1"}));
    }
    auto [wallet, result]{Load("book")};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    EXPECT_TRUE(Logged("Warning: nonstandard purpose string 'Receive' for address '" + address + "'\n"));
    std::lock_guard lock{wallet->m_wallet_mutex};
    const AddressBookEntry& entry{wallet->m_address_book.at(dest)};
    EXPECT_EQ(entry.m_purpose, std::nullopt);
    EXPECT_EQ(entry.m_receive_requests, (std::map<std::string, std::string>{{"", "empty id"}}));
    EXPECT_FALSE(entry.m_previously_spent);
}

TEST_F(WalletLoadSequenceTest, FetchBestBlockFallsBackToTheRecordWithoutMerkle)
{
    auto wallet{Unloaded("best")};
    WalletBatch batch{wallet->GetWalletDatabase()};
    CBlockLocator locator;
    // With neither record in the file the fetch reports failure instead of giving an empty
    // locator.
    EXPECT_FALSE(batch.FetchBestBlock(locator));
    const CBlockLocator stored{std::vector<uint256>{FilledHash(1), FilledHash(2)}};
    ASSERT_TRUE(batch.StoreBestBlock(stored));
    ASSERT_TRUE(batch.FetchBestBlock(locator));
    EXPECT_EQ(locator.vHave, stored.vHave);
    // A filled "bestblock" is taken first.
    const CBlockLocator merkle{std::vector<uint256>{FilledHash(3)}};
    // Put in as a raw record, because a locator stored through StoreBestBlock is found by way of
    // the fallback. The fallback record with its two hashes is still there, so getting the single
    // hash back shows which of the two is preferred.
    PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::BESTBLOCK), RecordValue(merkle));
    ASSERT_TRUE(batch.FetchBestBlock(locator));
    EXPECT_EQ(locator.vHave, merkle.vHave);
}

} // namespace
