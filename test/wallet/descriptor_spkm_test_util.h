// What the descriptor key-manager tests share: an SQLite wallet file behind a database that can be told to fail
// chosen writes, commits or transaction starts; a wallet storage with a real master key; default managers set up
// from a fixed seed; and managers rebuilt from the records of a reopened file, as loading does.

#ifndef ORRINDEL_TEST_WALLET_DESCRIPTOR_SPKM_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_DESCRIPTOR_SPKM_TEST_UTIL_H

#include <key.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <wallet/wallet_db_test_util.h>
#include <wallet/wallet_test_storage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

/** The serialized type string of a record type: the prefix of every key of that type. */
inline std::vector<std::byte> RecordTypePrefix(const std::string& type)
{
    DataStream s;
    s << type;
    return {s.begin(), s.end()};
}

/** Which database steps fail; shared by the database and every batch it opens. */
struct InjectedFaults {
    std::vector<std::vector<std::byte>> failing_write_prefixes; //!< writes of keys starting with one of these fail
    //! when set, this many more writes succeed (it counts down), then every write fails
    std::optional<size_t> writes_before_failure;
    bool fail_begin{false};
    bool fail_commit{false};

    /** Whether the write of key fails; counts it against writes_before_failure. */
    bool WriteFails(const DataStream& key)
    {
        if (writes_before_failure) {
            if (*writes_before_failure == 0) return true;
            --*writes_before_failure;
        }
        return std::any_of(failing_write_prefixes.begin(), failing_write_prefixes.end(), [&](const auto& prefix) {
            return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
        });
    }
};

/** A batch of the real database whose writes, transaction starts and commits fail as the faults say. */
class FaultInjectingBatch : public ForwardingBatch
{
public:
    FaultInjectingBatch(std::unique_ptr<DatabaseBatch> inner, InjectedFaults& faults)
        : ForwardingBatch{std::move(inner)}, m_faults{faults} {}

    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override
    {
        if (m_faults.WriteFails(key)) return false;
        return ForwardingBatch::WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool TxnBegin() override { return !m_faults.fail_begin && ForwardingBatch::TxnBegin(); }
    bool TxnCommit() override { return !m_faults.fail_commit && ForwardingBatch::TxnCommit(); }

private:
    InjectedFaults& m_faults;
};

/** An SQLite wallet file whose batches fail as m_faults says. Owns the SQLite database; reopening replaces it. */
class FaultInjectingDatabase : public WalletDatabase
{
public:
    explicit FaultInjectingDatabase(fs::path path) : m_path{std::move(path)} { Reopen(); }

    /** Closes the file and opens it again, as a restart does. */
    void Reopen()
    {
        m_inner.reset();
        DatabaseStatus status{DatabaseStatus::LOAD_FAILED};
        bilingual_str error;
        m_inner = MakeSQLiteDatabase(m_path, DatabaseOptions{}, status, error);
        ASSERT_TRUE(m_inner) << error.untranslated;
    }

    InjectedFaults m_faults;

    void Open() override { m_inner->Open(); }
    void AcquireRef() override { m_inner->AcquireRef(); }
    void ReleaseRef() override { m_inner->ReleaseRef(); }
    bool Compact(std::optional<std::span<const std::byte>> skip_prefix) override { return m_inner->Compact(skip_prefix); }
    bool Backup(const std::string& dest, BackupFailure* failure = nullptr) const override
    {
        return m_inner->Backup(dest, failure);
    }
    void FlushAll() override { m_inner->FlushAll(); }
    void Close() override { m_inner->Close(); }
    bool PeriodicFlush() override { return m_inner->PeriodicFlush(); }
    void BumpUpdateCount() override { ++m_update_counter; }
    void ReloadEnvironment() override { m_inner->ReloadEnvironment(); }
    std::string FilePathText() const override { return m_inner->FilePathText(); }
    std::vector<fs::path> FilePaths() const override { return m_inner->FilePaths(); }
    std::string FormatName() const override { return m_inner->FormatName(); }
    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close = true) override
    {
        return std::make_unique<FaultInjectingBatch>(m_inner->OpenBatch(flush_on_close), m_faults);
    }

private:
    const fs::path m_path;
    std::unique_ptr<SQLiteDatabase> m_inner;
};

/** Every record of the database, in key order. */
inline std::vector<std::pair<Bytes, Bytes>> AllRecords(WalletDatabase& db)
{
    std::vector<std::pair<Bytes, Bytes>> rows;
    auto batch{db.OpenBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream key, value;
    while (cursor && cursor->Next(key, value) == DatabaseCursor::Status::HAS_ROW) {
        rows.emplace_back(StreamContent(key), StreamContent(value));
    }
    return rows;
}

/** How many records of the type the database holds. */
inline size_t CountRecords(WalletDatabase& db, const std::string& type)
{
    const auto prefix{RecordTypePrefix(type)};
    size_t n{0};
    for (const auto& [key, value] : AllRecords(db)) {
        DataStream s{std::span<const std::byte>{key}};
        std::string stored_type;
        s >> stored_type;
        if (stored_type == type) ++n;
    }
    return n;
}

/** The descriptor records of a wallet file, grouped by descriptor id, as the record readers assemble them. */
struct StoredDescriptor {
    WalletDescriptor descriptor;
    DescriptorCache cache;
    std::map<CKeyID, CKey> keys;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> crypted_keys;
};

inline ExtPubKey ReadCachedXpub(DataStream& value)
{
    std::vector<unsigned char> bytes;
    value >> bytes;
    EXPECT_EQ(bytes.size(), BIP32_EXTKEY_SIZE);
    ExtPubKey xpub;
    xpub.DecodeBip32(bytes.data());
    return xpub;
}

inline std::map<uint256, StoredDescriptor> ReadStoredDescriptors(WalletDatabase& db)
{
    std::map<uint256, StoredDescriptor> out;
    for (const auto& [key_bytes, value_bytes] : AllRecords(db)) {
        DataStream key{std::span<const std::byte>{key_bytes}};
        DataStream value{std::span<const std::byte>{value_bytes}};
        std::string type;
        key >> type;
        if (type.rfind(WalletRecordKeys::WALLETDESCRIPTOR, 0) != 0) continue;
        uint256 id;
        key >> id;
        StoredDescriptor& stored{out[id]};
        if (type == WalletRecordKeys::WALLETDESCRIPTOR) {
            value >> stored.descriptor;
        } else if (type == WalletRecordKeys::WALLETDESCRIPTORCACHE) {
            uint32_t pos;
            key >> pos;
            if (key.empty()) {
                stored.cache.CacheParentExtendedPubKey(pos, ReadCachedXpub(value));
            } else {
                uint32_t child;
                key >> child;
                stored.cache.CacheDerivedExtendedPubKey(pos, child, ReadCachedXpub(value));
            }
        } else if (type == WalletRecordKeys::WALLETDESCRIPTORLHCACHE) {
            uint32_t pos;
            key >> pos;
            stored.cache.CacheLastHardenedExtendedPubKey(pos, ReadCachedXpub(value));
        } else if (type == WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE) {
            uint32_t pos;
            key >> pos;
            std::vector<unsigned char> entry;
            value >> entry;
            EXPECT_EQ(entry.size(), 33u);
            stored.cache.CacheModernSigProgram(pos, uint256{std::span{entry.data(), 32}}, entry[32]);
        } else if (type == WalletRecordKeys::WALLETDESCRIPTORKEY) {
            CPubKey pubkey;
            key >> pubkey;
            SecureBytes der;
            value >> der;
            CKey priv;
            EXPECT_TRUE(priv.LoadChecked(der, pubkey, false));
            stored.keys[pubkey.GetID()] = priv;
        } else if (type == WalletRecordKeys::WALLETDESCRIPTORCKEY) {
            CPubKey pubkey;
            key >> pubkey;
            std::vector<unsigned char> crypted;
            value >> crypted;
            stored.crypted_keys[pubkey.GetID()] = {pubkey, crypted};
        }
    }
    return out;
}

/** The load sequence of one stored descriptor: the cache, the keys, then the missing scripts. */
inline std::unique_ptr<DescriptorScriptPubKeyMan> LoadStoredDescriptor(WalletStorage& storage,
                                                                       const StoredDescriptor& stored,
                                                                       int64_t lookahead)
{
    auto manager{std::make_unique<DescriptorScriptPubKeyMan>(storage, stored.descriptor, lookahead)};
    manager->LoadDescriptorCache(stored.cache);
    for (const auto& [id, key] : stored.keys) manager->LoadKey(id, key);
    for (const auto& [id, entry] : stored.crypted_keys) manager->LoadCryptedKey(id, entry.first, entry.second);
    manager->DeriveMissingScripts();
    return manager;
}

/** A fixed wallet master key, so that failures reproduce. */
inline ExtPrivKey TestMasterKey()
{
    const std::vector<unsigned char> seed(32, 0x5a);
    ExtPrivKey master;
    master.SetFromSeed(seed);
    return master;
}

/** A fixed 32-byte wallet master key for encryption. */
inline CKeyingMaterial TestEncryptionKey(unsigned char fill = 0x42) { return CKeyingMaterial(32, fill); }

/**
 * A descriptor wallet over an SQLite file of the scratch directory: the storage, its database with injectable
 * faults, and managers set up, reloaded and looked up by output type and branch.
 */
class DescriptorWalletTest : public WalletDbTest
{
protected:
    static constexpr int64_t LOOKAHEAD{5};

    void SetUp() override
    {
        WalletDbTest::SetUp();
        m_db = std::make_unique<FaultInjectingDatabase>(Dir() / "w");
        m_storage = std::make_unique<WalletTestStorage>(*m_db, "", WALLET_FLAG_DESCRIPTORS);
    }
    void TearDown() override
    {
        m_managers.clear();
        m_storage.reset();
        m_db.reset();
        WalletDbTest::TearDown();
    }

    /** Makes the wallet encrypted (and unlocked) before keys are added. */
    void Encrypt() { m_storage->SetMasterKey(TestEncryptionKey()); }

    /** Sets up the default manager of the type and branch from TestMasterKey. */
    DescriptorScriptPubKeyMan& Setup(OutputType type, bool internal = false, int64_t lookahead = LOOKAHEAD)
    {
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, lookahead)};
        WalletBatch batch{*m_db};
        EXPECT_TRUE(manager->SetupDescriptorGeneration(batch, TestMasterKey(), type, internal));
        m_managers.push_back(std::move(manager));
        return *m_managers.back();
    }

    /** Drops the managers, reopens the file and rebuilds a manager from each stored descriptor, in id order. */
    std::vector<DescriptorScriptPubKeyMan*> Restart(int64_t lookahead = LOOKAHEAD)
    {
        m_managers.clear();
        m_db->Reopen();
        std::vector<DescriptorScriptPubKeyMan*> out;
        for (const auto& [id, stored] : ReadStoredDescriptors(*m_db)) {
            m_managers.push_back(LoadStoredDescriptor(*m_storage, stored, lookahead));
            out.push_back(m_managers.back().get());
        }
        return out;
    }

    /** The rebuilt manager of the type and branch. */
    DescriptorScriptPubKeyMan* Find(const std::vector<DescriptorScriptPubKeyMan*>& managers, OutputType type,
                                    bool internal = false)
    {
        const uint256 id{BuildDefaultDescriptor(TestMasterKey().ToPublic(), type, internal).id};
        for (auto* manager : managers) {
            if (manager->ManagerId() == id) return manager;
        }
        return nullptr;
    }

    /** The destination of an address handed out, or a test failure. */
    static CTxDestination Take(DescriptorScriptPubKeyMan& manager, OutputType type)
    {
        auto dest{manager.GetNewDestination(type)};
        EXPECT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
        return dest ? *dest : CTxDestination{};
    }

    std::unique_ptr<FaultInjectingDatabase> m_db;
    std::unique_ptr<WalletTestStorage> m_storage;
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> m_managers;
};

} // namespace wallet

#endif // ORRINDEL_TEST_WALLET_DESCRIPTOR_SPKM_TEST_UTIL_H
