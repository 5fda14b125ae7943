// The record scan and the record readers on their own and inside whole loads: counting and grading of a scan, the
// key checks of the legacy key readers, the HD chain counters rebuilt from key metadata, descriptor sub-records that
// must be refused (a key the manager refuses, extended keys of the wrong size), active slots that cannot be, and
// damaged records of every type, which must give a graded result and never a crash.

#include <wallet/wallet_load.h>

#include <hash.h>
#include <random.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <wallet/legacy_spkm_test_util.h>
#include <wallet/wallet_load_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_load_test;
using wallet_object_test::FilledHash;

namespace {

// Feeds hand-built, altered and randomly damaged wallet records to the record readers and to whole
// wallet loads, and checks the grade and error text that come back. Tests of a single reader keep
// one legacy wallet open and call the reader on streams in memory, so records accepted earlier in
// a test stay in that wallet and can change later answers. Tests of a whole load write records
// straight into the database of a named wallet, let that wallet object go, and then load the same
// name again. For those the outcome is the load result, often with the logged text and a check
// that a refused load wrote nothing.
class RecordReaderTest : public WalletLoadTest
{
protected:
    /** The reader applied to one record, as a scan hands it over (the key past its type string). */
    template <typename Reader>
    static auto ReadOne(Reader reader, DataStream key, DataStream value)
    {
        // Reading the type moves the key stream on to the fields after it. A key built without a
        // type string must not come through here, because its first field would be eaten as the
        // type.
        std::string type;
        key >> type;
        std::string error;
        // The result type follows the reader: a bool for the key readers used below. The error
        // text is returned beside it, so one comparison checks both, and an accepted record is
        // expected to leave the text empty.
        auto result{reader(key, value, error)};
        return std::pair{result, error};
    }

    std::unique_ptr<CWallet> LegacyWallet(const std::string& name = "legacy")
    {
        auto wallet{OpenWallet(name, uint64_t{0})};
        return wallet;
    }
};

// Three records are graded incomplete, corrupted and loaded, in that order. The worst grade is
// neither the first nor the last, so a scan that kept its first or its latest result would fail
// here.
TEST_F(RecordReaderTest, AScanCountsEveryRecordAndKeepsTheWorstResult)
{
    auto wallet{LegacyWallet()};
    WalletDatabase& db{wallet->GetWalletDatabase()};
    auto batch{db.OpenBatch()};
    // A type without records must give the neutral result, LOADED with a count of zero, and must
    // not call the reader at all. The reader therefore reports a failure if it is ever entered.
    const RecordScanResult none{LoadRecordsOfType(wallet.get(), *batch, "nothing",
                                                  [](CWallet*, DataStream&, DataStream&, std::string&) {
                                                      ADD_FAILURE();
                                                      return WalletLoadError::CORRUPTED;
                                                  })};
    EXPECT_EQ(none.m_status, WalletLoadError::LOADED);
    EXPECT_EQ(none.m_record_count, 0u);

    // The batch was opened before these records are written, and the scan below still has to find
    // them through it.
    for (uint8_t n : {1, 2, 3}) PutRecord(db, RecordKey("graded", n), RecordValue(n));
    // A longer type of the same beginning is not part of the scan.
    PutRecord(db, RecordKey("gradedmore", uint8_t{9}), RecordValue(uint8_t{9}));
    std::vector<uint8_t> seen;
    // The reader gets the key already past its type string, so the first thing it reads is the
    // number. Refusing records 1 and 2 must not end the scan: record 3 is still visited and all
    // three are counted.
    const RecordScanResult scan{LoadRecordsOfType(
        wallet.get(), *batch, "graded", [&](CWallet*, DataStream& key, DataStream& value, std::string& error) {
            uint8_t n;
            key >> n;
            seen.push_back(n);
            // The text must be empty on entry although the previous call may have filled it.
            // Otherwise the refusal of record 1 would still be there when record 2 is read.
            EXPECT_TRUE(error.empty());
            if (n == 1) {
                error = "first refusal";
                return WalletLoadError::DATA_INCOMPLETE;
            }
            if (n == 2) {
                error = "second refusal";
                return WalletLoadError::CORRUPTED;
            }
            return WalletLoadError::LOADED;
        })};
    EXPECT_EQ(scan.m_status, WalletLoadError::CORRUPTED);
    EXPECT_EQ(scan.m_record_count, 3u);
    // The records come in the order of their key bytes, here the same as the order of the numbers.
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));
    // Each refusal is logged on a line of its own with the wallet's name in front, the milder one
    // included, even though the scan's status reports just the worst.
    EXPECT_TRUE(Logged("[legacy] first refusal\n"));
    EXPECT_TRUE(Logged("[legacy] second refusal\n"));
}

// A plain key record may carry a hash over public and private key, or no hash at all. With a hash,
// the hash decides; without one, the private key is checked against the public key. Encrypted
// records carry a checksum of the secret instead.
TEST_F(RecordReaderTest, KeyRecordsAreCheckedAgainstTheirPublicKeyOrHash)
{
    auto wallet{LegacyWallet()};
    const CKey key{FixedKey(1)};
    const CPubKey pub{key.ComputePubKey()};
    const SecureBytes der{key.ExportDer()};
    const SecureBytes other_der{FixedKey(2).ExportDer()};
    // LoadKeyRecord also needs the wallet, which ReadOne does not pass, so the inner lambda
    // supplies it. The streams are moved because reading consumes them; each call needs freshly
    // built ones.
    const auto read{[&](DataStream k, DataStream v) {
        return ReadOne([&](DataStream& kk, DataStream& vv,
                           std::string& e) { return LoadKeyRecord(wallet.get(), kk, vv, e); },
                       std::move(k), std::move(v));
    }};

    // A correct hash vouches for the pair: no pair check is made, so even a foreign key passes.
    EXPECT_EQ(read(RecordKey("key", pub), RecordValue(other_der, KeyRecordHash(pub, other_der))),
              std::pair(true, std::string{}));
    // This private key does belong to the public key, but the hash was made over the other one.
    // The mismatch alone refuses the record, and the pair check is not used as a second chance.
    EXPECT_EQ(read(RecordKey("key", pub), RecordValue(der, KeyRecordHash(pub, other_der))),
              std::pair(false, std::string{"Error reading wallet database: CPubKey/CPrivKey corrupt"}));
    // The same pair without a hash is accepted after the pair check, while the foreign key in the
    // next call fails that check. The different error texts tell which of the two checks refused a
    // record.
    EXPECT_EQ(read(RecordKey("key", pub), RecordValue(der)), std::pair(true, std::string{}));
    EXPECT_EQ(read(RecordKey("key", pub), RecordValue(other_der)),
              std::pair(false, std::string{"Error reading wallet database: CPrivKey corrupt"}));
    // 65 bytes whose first byte says 33.
    std::vector<unsigned char> bad_pub(65, 0x01);
    bad_pub[0] = 0x02;
    // The private key in the value is a good one, so the refusal comes from the public key alone.
    EXPECT_EQ(read(RecordKey("key", bad_pub), RecordValue(der)),
              std::pair(false, std::string{"Error reading wallet database: CPubKey corrupt"}));
    // A value cut inside the hash is refused with the read's own reason.
    DataStream cut{RecordValue(der)};
    // Two bytes are too few for a 32-byte hash. A missing hash is allowed, as shown above, but a
    // partial one must not be mistaken for a missing one. The exact text belongs to the failed
    // read, so the test asks just that there is one.
    cut << uint8_t{1} << uint8_t{2};
    const auto [cut_ok, cut_error]{read(RecordKey("key", pub), std::move(cut))};
    EXPECT_FALSE(cut_ok);
    EXPECT_FALSE(cut_error.empty());

    const auto read_crypted{[&](DataStream k, DataStream v) {
        return ReadOne([&](DataStream& kk, DataStream& vv,
                           std::string& e) { return LoadCryptedKeyRecord(wallet.get(), kk, vv, e); },
                       std::move(k), std::move(v));
    }};
    const std::vector<unsigned char> secret(48, 0x5c);
    const CPubKey pub3{FixedKey(3).ComputePubKey()};
    // The checksum does not match the secret, so the record is refused before the key manager is
    // asked to take it.
    EXPECT_EQ(read_crypted(RecordKey("ckey", pub3), RecordValue(secret, uint256::ONE)),
              std::pair(false, std::string{"Error reading wallet database: Encrypted key corrupt"}));
    // Now the checksum is right, so the record reaches the key manager, which refuses it. This
    // depends on the order of the test: the plain key records accepted further up left their keys
    // in this same wallet.
    EXPECT_EQ(read_crypted(RecordKey("ckey", pub3), RecordValue(secret, DoubleSha256Span(secret))),
              std::pair(false, std::string{"Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed"}))
        << "plain keys are held already";
}

// Each path ends in a child index, and the counter of its chain must end up above the highest
// index seen. The tests share one map, so every step builds on the counters left by the one
// before.
TEST_F(RecordReaderTest, KeyMetadataPathsRaiseTheCountersOfTheirChain)
{
    auto wallet{LegacyWallet()};
    const CKeyID seed{uint160{std::vector<unsigned char>(20, 0x21)}};
    HDChainsBySeed chains;
    // The key stream holds just the public key, without a type string, because the reader is
    // called directly and not through ReadOne.
    const auto read{[&](uint8_t n, int32_t version, const std::string& path) {
        KeyOriginMetadata meta{100};
        meta.version = version;
        meta.hdKeypath = path;
        meta.chain_seed_id = seed;
        std::string error;
        DataStream key;
        key << FixedKey(n).ComputePubKey();
        DataStream value{RecordValue(meta)};
        const WalletLoadError result{LoadKeyMetadataRecord(wallet.get(), key, value, chains, error)};
        return std::pair{result, error};
    }};

    EXPECT_EQ(read(1, 9, "m/0'/1'/7'").first, WalletLoadError::LOADED);
    EXPECT_TRUE(chains.empty()) << "version 9 carries no chain";

    // The path "s" has no child index and counts as index 0 on the external chain, which gives a
    // counter of 0 + 1 = 1. The first such record also creates the map entry, at version 1.
    EXPECT_EQ(read(2, 10, "s").first, WalletLoadError::LOADED);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains.at(seed).version, 1);
    EXPECT_EQ(chains.at(seed).external_counter, 1);
    EXPECT_EQ(chains.at(seed).internal_counter, 0);

    // The second element 1' selects the internal chain, which raises the version to 2. Index 7
    // gives a counter of 7 + 1 = 8; index 2 would give 3, which is lower, so 8 stays. Records can
    // thus arrive in any index order. The external counter is not touched.
    EXPECT_EQ(read(3, 10, "m/0'/1'/7'").first, WalletLoadError::LOADED);
    EXPECT_EQ(read(4, 10, "m/0'/1'/2'").first, WalletLoadError::LOADED);
    EXPECT_EQ(chains.at(seed).version, 2);
    EXPECT_EQ(chains.at(seed).internal_counter, 8);
    EXPECT_EQ(chains.at(seed).external_counter, 1);

    // A quote mark marks a hardened index, which has 0x80000000 added: 7 is 0x00000007, 1' is
    // 0x80000001 and 2' is 0x80000002. The first three paths have one wrong element each, the
    // fourth has two elements instead of three, and the last does not parse as a path.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"m/0'/0'/7", "Unexpected path index of 0x00000007 (expected to be greater than or equal to 0x80000000)"},
        {"m/1'/0'/7'", "Unexpected path index of 0x80000001 (expected 0x80000000) for the element at index 0"},
        {"m/0'/2'/7'",
         "Unexpected path index of 0x80000002 (expected 0x80000000 or 0x80000001) for the element at index 1"},
        {"m/0'/0'", "Error reading wallet database: keymeta found with unexpected path"},
        {"m/0'/x", "Error reading wallet database: keymeta with invalid HD keypath"},
    };
    // Numbers from 10 on give each refused path a key not used above, so the metadata looked up
    // afterwards cannot belong to an earlier record.
    uint8_t n{10};
    for (const auto& [path, error] : refused) {
        EXPECT_EQ(read(n, 10, path), std::pair(WalletLoadError::DATA_INCOMPLETE, error)) << path;
        // The metadata is stored all the same.
        std::lock_guard lock{wallet->m_wallet_mutex};
        KeyOriginInfo info;
        EXPECT_TRUE(wallet->FindLegacyDataSPKM()->GetKeyOriginById(FixedKey(n).ComputePubKey().GetID(), info));
        ++n;
    }
    EXPECT_EQ(chains.at(seed).internal_counter, 8);
}

// The new wallet's descriptor already holds its key in plain form. Adding an encrypted key record
// under the same descriptor id makes a mix that the manager must refuse, and the log must name the
// descriptor.
TEST_F(RecordReaderTest, ADescriptorHoldingPlainAndEncryptedKeysIsCorruptedNamingIt)
{
    uint256 id;
    {
        auto wallet{NewDescriptorWallet("mixed")};
        // The lock is declared after the wallet, so it is released first when the block ends. The
        // block must end before the load, which opens the same wallet again by name.
        std::lock_guard lock{wallet->m_wallet_mutex};
        auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->ScriptPubKeyManFor(OutputType::BECH32, false))};
        id = manager->ManagerId();
        const CPubKey pub{FixedKey(7).ComputePubKey()};
        PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::WALLETDESCRIPTORCKEY, id, pub),
                  RecordValue(std::vector<unsigned char>(48, 0x19)));
    }
    auto [wallet, result]{Load("mixed")};
    EXPECT_EQ(result, WalletLoadError::CORRUPTED);
    EXPECT_TRUE(Logged("Error reading wallet database: descriptor " + id.ToString() + " refused its encrypted key"));
    ExpectNothingWritten();
}

TEST_F(RecordReaderTest, CachedExtendedKeysOfAnyLengthBut74AreCorrupted)
{
    // 74 is the size of an encoded extended key and serves as the control: it has to load, which
    // shows that the other lengths fail for their length and not for the way the record was
    // written.
    for (const size_t length : {0, 73, 75, 74}) {
        for (const std::string& type : {WalletRecordKeys::WALLETDESCRIPTORCACHE,
                                        WalletRecordKeys::WALLETDESCRIPTORLHCACHE}) {
            // The name joins type and length, so all eight combinations get a wallet of their own
            // and no damaged record carries over to the next case.
            const std::string name{type + std::to_string(length)};
            {
                auto wallet{NewDescriptorWallet(name)};
                std::lock_guard lock{wallet->m_wallet_mutex};
                const uint256 id{wallet->ScriptPubKeyManFor(OutputType::BECH32, false)->ManagerId()};
                std::vector<unsigned char> xpub(BIP32_EXTKEY_SIZE);
                TestMasterKey().ToPublic().EncodeBip32(xpub.data());
                // Resizing starts from a complete encoding: 73 drops its last byte, 75 adds a zero
                // byte, 0 leaves an empty vector and 74 changes nothing.
                xpub.resize(length, 0x00);
                PutRecord(wallet->GetWalletDatabase(), RecordKey(type, id, uint32_t{5}), RecordValue(xpub));
            }
            auto [wallet, result]{Load(name)};
            if (length == BIP32_EXTKEY_SIZE) {
                EXPECT_EQ(result, WalletLoadError::LOADED) << name;
                continue;
            }
            EXPECT_EQ(result, WalletLoadError::CORRUPTED) << name;
            EXPECT_TRUE(Logged("Error reading wallet database: descriptor cache record holds an extended key of the "
                               "wrong size\n"))
                << name;
            ExpectNothingWritten();
        }
    }
}

TEST_F(RecordReaderTest, CachedExtendedKeysThatDoNotDecodeAreCorrupted)
{
    // A parent key of the right size whose public key is not a point: deriving from it would fail an assertion.
    for (const std::string& type : {WalletRecordKeys::WALLETDESCRIPTORCACHE,
                                    WalletRecordKeys::WALLETDESCRIPTORLHCACHE}) {
        const std::string name{"undecodable" + type};
        {
            auto wallet{NewDescriptorWallet(name)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            const uint256 id{wallet->ScriptPubKeyManFor(OutputType::BECH32, false)->ManagerId()};
            std::vector<unsigned char> xpub(BIP32_EXTKEY_SIZE);
            TestMasterKey().ToPublic().EncodeBip32(xpub.data());
            // An encoded extended key has 41 bytes of depth, parent fingerprint, child number and
            // chain code, followed by 33 bytes of public key. Just the public key is overwritten,
            // and 0x07 is not a valid first byte for a 33-byte key, so the size check passes and
            // decoding fails.
            std::fill(xpub.begin() + 41, xpub.end(), 0x07);
            PutRecord(wallet->GetWalletDatabase(), RecordKey(type, id, uint32_t{0}), RecordValue(xpub));
        }
        auto [wallet, result]{Load(name)};
        EXPECT_EQ(result, WalletLoadError::CORRUPTED) << name;
        EXPECT_TRUE(Logged("Error reading wallet database: descriptor cache record holds an invalid extended key\n"))
            << name;
        ExpectNothingWritten();
    }
}

// The range is half open, from start up to but not including end. Each case rewrites the
// descriptor record of a fresh wallet with a new range and loads it again.
TEST_F(RecordReaderTest, DescriptorRangesNoManagerCanHoldAreCorrupted)
{
    struct RangeCase {
        int32_t start;
        int32_t end;
        bool sound;
    };
    // An empty range such as {2, 2} is sound. For the lowest start, end minus start is 1 +
    // 2147483648, which does not fit in an int32_t, so a width check in that type would overflow.
    // The last case has a width of 16777217, one more than 2 to the power 24, and shows that a
    // width can be refused even when both ends are small.
    const RangeCase cases[]{
        {0, 3, true},
        {2, 2, true},
        {std::numeric_limits<int32_t>::min(), 1, false},
        {-1, 0, false},
        {5, 2, false},
        {0, std::numeric_limits<int32_t>::max(), false},
        {1000, 1000 + (int32_t{1} << 24) + 1, false},
    };
    for (const RangeCase& c : cases) {
        const std::string name{"range" + std::to_string(c.start) + "_" + std::to_string(c.end)};
        uint256 id;
        {
            auto wallet{NewDescriptorWallet(name)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->ScriptPubKeyManFor(OutputType::BECH32, false))};
            id = manager->ManagerId();
            WalletDescriptor descriptor{manager->CopyWalletDescriptor()};
            descriptor.range_start = c.start;
            descriptor.range_end = c.end;
            // The next index follows the start but is kept from going negative: a start of -1
            // gives 0, a start of 1000 gives 1000. A negative start is then refused for the range,
            // not for a negative next index.
            descriptor.next_index = std::max(c.start, 0);
            // The record goes under the descriptor's own id, so the altered range belongs to a
            // descriptor whose other records are intact.
            PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::WALLETDESCRIPTOR, id),
                      RecordValue(descriptor));
        }
        auto [wallet, result]{Load(name)};
        if (c.sound) {
            EXPECT_EQ(result, WalletLoadError::LOADED) << name;
            continue;
        }
        EXPECT_EQ(result, WalletLoadError::CORRUPTED) << name;
        EXPECT_TRUE(Logged("Error reading wallet database: descriptor " + id.ToString() + " holds the impossible range [" +
                           std::to_string(c.start) + "," + std::to_string(c.end) + ")"))
            << name;
        ExpectNothingWritten();
    }
}

TEST_F(RecordReaderTest, ActiveSlotsThatCannotBeAreCorrupted)
{
    // An unknown output type in a descriptor wallet, and any slot in a legacy wallet.
    {
        auto wallet{NewDescriptorWallet("unknowntype")};
        std::lock_guard lock{wallet->m_wallet_mutex};
        // The slot points to a manager that exists, which leaves the output type 200 as the one
        // thing wrong with it.
        PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::ACTIVEINTERNALSPK, uint8_t{200}),
                  RecordValue(wallet->ScriptPubKeyManFor(OutputType::BECH32, false)->ManagerId()));
    }
    auto [typed, typed_result]{Load("unknowntype")};
    EXPECT_EQ(typed_result, WalletLoadError::CORRUPTED);
    EXPECT_TRUE(Logged("unknown output type 200"));

    // The temporary wallet lives until the end of this statement, so the record is written while
    // it is open and the wallet is gone before the load. BECH32 is a known type, so here it is the
    // slot itself that a legacy wallet cannot have.
    PutRecord(LegacyWallet("slotted")->GetWalletDatabase(),
              RecordKey(WalletRecordKeys::ACTIVEINTERNALSPK, static_cast<uint8_t>(OutputType::BECH32)),
              RecordValue(FilledHash(4)));
    auto [legacy, legacy_result]{Load("slotted")};
    EXPECT_EQ(legacy_result, WalletLoadError::CORRUPTED);
    ExpectNothingWritten();

    // A slot naming no manager fails the lookup, which makes the whole load corrupted.
    {
        auto wallet{NewDescriptorWallet("unnamed")};
        PutRecord(wallet->GetWalletDatabase(), RecordKey(WalletRecordKeys::ACTIVEINTERNALSPK, uint8_t{3}),
                  RecordValue(FilledHash(4)));
    }
    EXPECT_EQ(Load("unnamed").result, WalletLoadError::CORRUPTED);
    ExpectNothingWritten();
}

/** One record of a real wallet file, changed at random. */
DataStream Scrambled(FastRandomContext& rng, const Bytes& bytes, size_t keep, bool may_flip)
{
    // The first keep bytes must survive every kind of damage. Case 1 builds on this prefix, while
    // the other cases replace it. The minimum guards against a keep larger than the record.
    Bytes out(bytes.begin(), bytes.begin() + std::min(keep, bytes.size()));
    // The flip has the highest case number, so drawing from three values instead of four leaves it
    // out without moving the others.
    switch (rng.NextBelow(may_flip ? 4 : 3)) {
    case 0: // cut short
        // The cut may fall anywhere from 0 to the full size, and the full size leaves the record
        // unchanged. If it falls inside the kept prefix, the next line restores that prefix: with
        // keep 5 and a cut at 3, five bytes remain.
        out.assign(bytes.begin(), bytes.begin() + rng.NextBelow(bytes.size() + 1));
        if (out.size() < keep) out.assign(bytes.begin(), bytes.begin() + std::min(keep, bytes.size()));
        break;
    // Everything after the kept prefix is replaced by 0 to 119 random bytes, so the result can be
    // shorter or longer than the original.
    case 1: { // random tail
        const size_t length{rng.NextBelow<size_t>(120)};
        for (size_t i = 0; i < length; ++i) out.push_back(static_cast<std::byte>(rng.NextBelow(256)));
        break;
    }
    case 3: { // one byte flipped
        out = bytes;
        // The mask is between 1 and 255, never 0, so the chosen byte really changes. When nothing
        // follows the kept prefix there is no byte to choose, and the record stays as it was.
        if (out.size() > keep) out[keep + rng.NextBelow(out.size() - keep)] ^= std::byte{static_cast<uint8_t>(1 + rng.NextBelow(255))};
        break;
    }
    case 2: // a long random tail after the original
        out = bytes;
        for (int i = 0; i < 40; ++i) out.push_back(static_cast<std::byte>(rng.NextBelow(256)));
    }
    return Stream(out);
}

// Records are collected from three sound wallets first. Each round then copies one full set into a
// new wallet with a single record damaged, so the reader meets the damage among otherwise
// consistent records.
TEST_F(RecordReaderTest, DamagedRecordsOfEveryTypeGiveAGradedResult)
{
    // Real records of a descriptor wallet with an address book and transactions, a legacy wallet with keys, pool, HD
    // chain and a watched script, and an encrypted descriptor wallet.
    std::vector<std::pair<Bytes, Bytes>> records;
    {
        auto wallet{NewDescriptorWallet("source")};
        const CTxDestination dest{NewDestination(*wallet)};
        wallet->StoreAddressBookEntry(dest, "label", AddressPurpose::RECEIVE);
        std::lock_guard lock{wallet->m_wallet_mutex};
        WalletBatch batch{wallet->GetWalletDatabase()};
        wallet->SetReceiveRequestWithDB(batch, dest, "1", "req");
        CWalletTx wtx{wallet_object_test::SpendingTxRef(0x31), TxStateInactive{}};
        batch.StoreTx(wtx);
        batch.StoreLockedOutput(COutPoint{wtx.GetHash(), 0});
        batch.StoreOrderPosNext(4);
        // The records are copied out as bytes, so they outlive this wallet and can be reused in
        // many rounds.
        records = AllRecords(wallet->GetWalletDatabase());
    }
    std::vector<std::pair<Bytes, Bytes>> legacy_records;
    {
        auto wallet{LegacyWallet("legacysource")};
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
        LegacyScriptPubKeyMan* legacy{wallet->EnsureLegacyScriptPubKeyMan()};
        ASSERT_TRUE(legacy->SetupKeyGeneration());
        legacy->AddWatchScriptToStore(BuildScriptFrom(OP_TRUE));
        WalletBatch batch{wallet->GetWalletDatabase()};
        batch.StoreWatchOnly(BuildScriptFrom(OP_TRUE), KeyOriginMetadata{7});
        legacy_records = AllRecords(wallet->GetWalletDatabase());
    }

    std::vector<std::pair<Bytes, Bytes>> crypted_records;
    {
        auto wallet{NewDescriptorWallet("cryptsource")};
        // Encrypting before the records are collected puts encrypted descriptor keys and a master
        // key into the third set, which the other two sets do not have.
        EncryptManagersAndStoreMasterKey(*wallet);
        crypted_records = AllRecords(wallet->GetWalletDatabase());
    }

    // A fixed random sequence makes a failure repeatable: the wallet name in the message gives the
    // round, and that round gets the same damage on the next run.
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<std::pair<Bytes, Bytes>>* sources[]{&records, &legacy_records, &crypted_records};
    for (int round = 0; round < 75; ++round) {
        // The rounds take the three sets in turn, which gives 25 rounds to each.
        const auto& source{*sources[round % 3]};
        const std::string name{"damaged" + std::to_string(round)};
        auto wallet{Unloaded(name)};
        const size_t damaged{rng.NextBelow(source.size())};
        for (size_t i = 0; i < source.size(); ++i) {
            DataStream key{Stream(source[i].first)};
            DataStream value{Stream(source[i].second)};
            if (i == damaged) {
                // A second stream is used to measure the type string, so the key to be written
                // stays unread. The bytes consumed are the total minus what remains: a type of two
                // letters takes 3 bytes, one for the length and two for the text.
                DataStream type_probe{Stream(source[i].first)};
                std::string type;
                type_probe >> type;
                const size_t type_length{source[i].first.size() - type_probe.size()};
                // A flipped range of a descriptor that still parses only makes its load long, not wrong.
                if (rng.NextBelow(2)) {
                    // Keeping the type string intact lets the damaged record still reach the
                    // reader of its type; a changed type would test little more than how unknown
                    // records are treated.
                    key = Scrambled(rng, source[i].first, type_length, true);
                } else {
                    // A value has no part that must survive, so keep is 0 and even an empty value
                    // can come out.
                    value = Scrambled(rng, source[i].second, 0, type != WalletRecordKeys::WALLETDESCRIPTOR);
                }
            }
            PutRecord(wallet->GetWalletDatabase(), std::move(key), std::move(value));
        }
        // The wallet must be let go before the load opens the same name.
        wallet.reset();
        const WalletLoadError result{Load(name).result};
        // Any grade is accepted, LOADED included, because the damage may leave the record
        // unchanged or still readable. What matters is that the load returns one of the known
        // grades instead of throwing or crashing.
        EXPECT_GE(static_cast<int>(result), 0) << name;
        EXPECT_LE(static_cast<int>(result), 9) << name;
        // The check is limited to loads that did not succeed, since a successful load may write to
        // the database.
        if (result != WalletLoadError::LOADED) ExpectNothingWritten();
    }
}

} // namespace
