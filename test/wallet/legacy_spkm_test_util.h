// What the legacy key-manager tests share: a wallet database that counts commits and can be made to fail one
// record type's erase, a legacy SQLite wallet (no descriptors flag) with the tests' storage and, when asked, a real
// master key, a manager whose inner state the tests may read, and readers of the records it wrote.

#ifndef ORRINDEL_TEST_WALLET_LEGACY_SPKM_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_LEGACY_SPKM_TEST_UTIL_H

#include <key.h>
#include <random.h>
#include <script/signingprovider.h>
#include <wallet/crypter.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <wallet/wallet_db_test_util.h>
#include <wallet/wallet_test_storage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

/** Counts of what went through every batch of a RecordingDatabase, and the record type whose erase fails. */
struct DatabaseRecord {
    int commits{0};
    std::optional<std::string> failing_erase_type; //!< ErasePrefix of this type's records answers false
    bool fail_commits{false};                      //!< TxnCommit answers false (the transaction stays open)
    bool fail_begins{false};                       //!< TxnBegin answers false
    std::optional<std::string> failing_write_type; //!< WriteKey of this type's records answers false
};

/** A batch that forwards to the real one, counting commits and failing the chosen erase. */
class RecordingBatch : public ForwardingBatch
{
public:
    RecordingBatch(std::unique_ptr<DatabaseBatch> inner, DatabaseRecord& record)
        : ForwardingBatch{std::move(inner)}, m_record{record} {}

    bool ErasePrefix(std::span<const std::byte> prefix) override
    {
        if (m_record.failing_erase_type) {
            DataStream failing;
            failing << *m_record.failing_erase_type;
            if (std::equal(prefix.begin(), prefix.end(), failing.begin(), failing.end())) return false;
        }
        return ForwardingBatch::ErasePrefix(prefix);
    }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        if (m_record.failing_write_type) {
            DataStream failing;
            failing << *m_record.failing_write_type;
            if (key.size() >= failing.size() && std::equal(failing.begin(), failing.end(), key.begin())) return false;
        }
        return ForwardingBatch::WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool TxnBegin() override { return !m_record.fail_begins && ForwardingBatch::TxnBegin(); }
    bool TxnCommit() override
    {
        if (m_record.fail_commits || !ForwardingBatch::TxnCommit()) return false;
        ++m_record.commits;
        return true;
    }

private:
    DatabaseRecord& m_record;
};

/** A real database whose batches are RecordingBatches. */
class RecordingDatabase : public WalletDatabase
{
public:
    explicit RecordingDatabase(std::unique_ptr<WalletDatabase> inner) : m_inner{std::move(inner)} {}

    void Open() override { m_inner->Open(); }
    void AcquireRef() override { m_inner->AcquireRef(); }
    void ReleaseRef() override { m_inner->ReleaseRef(); }
    bool Compact(std::optional<std::span<const std::byte>> skip_prefix) override
    {
        return m_inner->Compact(skip_prefix);
    }
    bool Backup(const std::string& dest, BackupFailure* failure = nullptr) const override
    {
        return m_inner->Backup(dest, failure);
    }
    void FlushAll() override { m_inner->FlushAll(); }
    void Close() override { m_inner->Close(); }
    bool PeriodicFlush() override { return m_inner->PeriodicFlush(); }
    void BumpUpdateCount() override { m_inner->BumpUpdateCount(); }
    void ReloadEnvironment() override { m_inner->ReloadEnvironment(); }
    std::string FilePathText() const override { return m_inner->FilePathText(); }
    std::vector<fs::path> FilePaths() const override { return m_inner->FilePaths(); }
    std::string FormatName() const override { return m_inner->FormatName(); }
    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return std::make_unique<RecordingBatch>(m_inner->OpenBatch(flush_on_close), m_record);
    }
    /** Closes the inner database and puts the one open makes in its place, as a restart does. */
    void Reopen(const std::function<std::unique_ptr<WalletDatabase>()>& open)
    {
        m_inner.reset();
        m_inner = open();
    }

    DatabaseRecord m_record;

private:
    std::unique_ptr<WalletDatabase> m_inner;
};

/** The manager with its inner state readable by the tests. */
class InspectableLegacySPKM : public LegacyScriptPubKeyMan
{
public:
    using LegacyScriptPubKeyMan::LegacyScriptPubKeyMan;
    using LegacyDataSPKM::m_active_hd_chain;
    using LegacyDataSPKM::m_crypted_keys;
    using LegacyDataSPKM::m_decryption_checked_all;
    using LegacyDataSPKM::m_inactive_chains;
    using LegacyDataSPKM::m_key_metadata;
    using LegacyDataSPKM::m_key_store_mutex;
    using LegacyDataSPKM::m_key_to_pool_index;
    using LegacyDataSPKM::m_max_keypool_index;
    using LegacyDataSPKM::m_watch_pubkeys;
    using LegacyDataSPKM::set_pre_split_keypool;
    using LegacyDataSPKM::setExternalKeyPool;
    using LegacyDataSPKM::setInternalKeyPool;
    using LegacyScriptPubKeyMan::m_index_to_reserved_key;
    // Read by the import, encryption and migration tests.
    using FillableSigningProvider::m_keys;
    using LegacyDataSPKM::m_script_id_metadata;
    using LegacyDataSPKM::m_watch_scripts;
    using LegacyScriptPubKeyMan::m_first_key_time;
};

/** A compressed (or uncompressed) key with a secret of 31 zero bytes and then n (n from 1). */
inline CKey FixedKey(uint8_t n, bool compressed = true)
{
    std::array<unsigned char, 32> secret{};
    secret[31] = n;
    CKey key;
    key.SetSecretBytes(secret, compressed);
    return key;
}

/** The BIP32 private key of the seed's master key along path. */
inline ExtPrivKey DeriveFromSeed(const CKey& seed, const std::vector<uint32_t>& path)
{
    ExtPrivKey key;
    key.SetFromSeed(std::span<const unsigned char>{seed.data(), seed.size()});
    for (const uint32_t child : path) {
        ExtPrivKey next;
        EXPECT_TRUE(key.DeriveChild(next, child));
        key = next;
    }
    return key;
}

inline std::array<unsigned char, 4> MasterFingerprint(const CKey& seed)
{
    const CKeyID id{DeriveFromSeed(seed, {}).m_key.ComputePubKey().GetID()};
    return {id.begin()[0], id.begin()[1], id.begin()[2], id.begin()[3]};
}

/** Makes the wallet the given version and the seed key the manager's active HD seed. */
inline CPubKey InstallTestSeed(WalletStorage& storage, LegacyScriptPubKeyMan& spkm, const CKey& seed,
                               WalletFeature version)
{
    storage.RaiseMinVersion(version, nullptr);
    const CPubKey seed_pubkey{spkm.DeriveNewSeed(seed)};
    spkm.InstallHDSeed(seed_pubkey);
    return seed_pubkey;
}

/** The hardened bit of a child number. */
inline constexpr uint32_t HARD{0x80000000};

/**
 * A legacy SQLite wallet of the scratch directory: the database (commits counted), the tests' storage and a
 * manager over it, rebuilt from the records by Reload. The signing context is the suite's.
 */
class LegacySpkmTest : public WalletDbTest
{
protected:
    static constexpr int64_t DEFAULT_TARGET{3};

    void SetUp() override
    {
        WalletDbTest::SetUp();
        m_saved_implicit_segwit = g_wallet_implicit_segwit;
        NewWallet();
    }

    /** Starts over with an empty wallet in a file of its own and no captured log lines; the switches the test
     *  set (implicit segwit, mock time) stay. */
    void NewWallet()
    {
        m_spkm.reset();
        m_storage.reset();
        m_db.reset();
        m_lines.clear();
        m_path = Dir() / ("legacy" + std::to_string(m_wallets++));
        auto sqlite{OpenWalletFile()};
        ASSERT_TRUE(sqlite);
        m_db = std::make_unique<RecordingDatabase>(std::move(sqlite));
        m_storage = std::make_unique<WalletTestStorage>(*m_db, "legacy");
        m_spkm = std::make_unique<InspectableLegacySPKM>(*m_storage, DEFAULT_TARGET);
    }

    void TearDown() override
    {
        m_spkm.reset();
        m_storage.reset();
        m_db.reset();
        g_wallet_implicit_segwit = m_saved_implicit_segwit;
        WalletDbTest::TearDown();
    }

    std::unique_ptr<WalletDatabase> OpenWalletFile()
    {
        DatabaseStatus status{DatabaseStatus::LOAD_FAILED};
        bilingual_str error;
        auto sqlite{MakeSQLiteDatabase(m_path, DatabaseOptions{}, status, error)};
        EXPECT_EQ(status, DatabaseStatus::SUCCESS) << error.untranslated;
        return sqlite;
    }

    /** Closes the wallet file and opens it again; the storage and manager stay. */
    void Reopen()
    {
        m_db->Reopen([&] { return OpenWalletFile(); });
    }

    /** A wallet of the given version that derives from the seed key's HD chain. */
    CPubKey InstallSeed(const CKey& seed, WalletFeature version = FEATURE_LATEST)
    {
        return InstallTestSeed(*m_storage, *m_spkm, seed, version);
    }

    /** Makes the wallet encrypted (a stored master key, unlocked) under a random master key. */
    CKeyingMaterial Encrypt()
    {
        CKeyingMaterial master_key(WALLET_CRYPTO_KEY_SIZE);
        GetStrongRandomBytes(master_key);
        CMasterKey record;
        record.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
        GetStrongRandomBytes(record.vchSalt);
        record.nDeriveIterations = 1000;
        PassphraseCrypter crypter;
        EXPECT_TRUE(crypter.SetKeyFromPassphrase(SecureString{"legacy passphrase"}, record.vchSalt,
                                                 record.nDeriveIterations, record.nDerivationMethod));
        EXPECT_TRUE(crypter.Encrypt(master_key, record.vchCryptedKey));
        WalletBatch batch{*m_db};
        EXPECT_TRUE(batch.StoreMasterKey(1, record));
        m_storage->SetMasterKey(master_key);
        return master_key;
    }

    /** Every record of the type as (key bytes after the type, value bytes). */
    std::vector<std::pair<Bytes, Bytes>> Records(const std::string& type)
    {
        DataStream prefix;
        prefix << type;
        WalletBatch batch{*m_db};
        auto cursor{batch.GetDatabaseBatch().GetPrefixCursor(prefix)};
        std::vector<std::pair<Bytes, Bytes>> rows;
        if (!cursor) return rows;
        for (auto& [key, value] : Drain(*cursor)) {
            rows.emplace_back(Bytes(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end()), value);
        }
        return rows;
    }

    /** The pool records by index. */
    std::map<int64_t, KeyPoolEntry> PoolRecords()
    {
        std::map<int64_t, KeyPoolEntry> pool;
        for (const auto& [key, value] : Records(WalletRecordKeys::POOL)) {
            int64_t index;
            KeyPoolEntry entry;
            Stream(key) >> index;
            Stream(value) >> entry;
            pool.emplace(index, entry);
        }
        return pool;
    }

    std::optional<HDChainState> ChainRecord()
    {
        const auto rows{Records(WalletRecordKeys::HDCHAIN)};
        if (rows.empty()) return std::nullopt;
        HDChainState chain;
        Stream(rows.front().second) >> chain;
        return chain;
    }

    /** The metadata record of the key. */
    std::optional<KeyOriginMetadata> MetadataRecord(const CPubKey& pubkey)
    {
        return MetadataRecordOf(WalletRecordKeys::KEYMETA, pubkey);
    }

    /** The metadata record of the type ("keymeta", "watchmeta") whose key, after the type, is the item. */
    template <typename Item>
    std::optional<KeyOriginMetadata> MetadataRecordOf(const std::string& type, const Item& item)
    {
        DataStream wanted;
        wanted << item;
        for (const auto& [key, value] : Records(type)) {
            if (std::equal(key.begin(), key.end(), wanted.begin(), wanted.end())) {
                KeyOriginMetadata meta;
                Stream(value) >> meta;
                return meta;
            }
        }
        return std::nullopt;
    }

    /**
     * A new manager filled from the records as the wallet's loader fills it: plain keys, metadata, the active chain
     * and the pool entries (in that order).
     */
    void Reload()
    {
        auto reloaded{std::make_unique<InspectableLegacySPKM>(*m_storage, DEFAULT_TARGET)};
        for (const auto& [key, value] : Records(WalletRecordKeys::KEY)) {
            CPubKey pubkey;
            SecureBytes der;
            Stream(key) >> pubkey;
            Stream(value) >> der;
            CKey priv;
            ASSERT_TRUE(priv.LoadChecked(der, pubkey, /*skip_check=*/false));
            ASSERT_TRUE(reloaded->LoadKey(priv, pubkey));
        }
        for (const auto& [key, value] : Records(WalletRecordKeys::KEYMETA)) {
            CPubKey pubkey;
            KeyOriginMetadata meta;
            Stream(key) >> pubkey;
            Stream(value) >> meta;
            reloaded->LoadKeyMeta(pubkey.GetID(), meta);
        }
        if (const auto chain{ChainRecord()}) reloaded->LoadActiveHDChain(*chain);
        for (const auto& [index, entry] : PoolRecords()) reloaded->LoadPoolEntry(index, entry);
        m_spkm = std::move(reloaded);
    }

    std::unique_ptr<RecordingDatabase> m_db;
    std::unique_ptr<WalletTestStorage> m_storage;
    std::unique_ptr<InspectableLegacySPKM> m_spkm;
    bool m_saved_implicit_segwit{true};
    int m_wallets{0}; //!< wallet files made so far
    fs::path m_path;  //!< the current wallet file
};

} // namespace wallet

#endif // ORRINDEL_TEST_WALLET_LEGACY_SPKM_TEST_UTIL_H
