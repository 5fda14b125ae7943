// What the wallet loading tests share: raw records put into a wallet file behind the writer's back, a wallet object
// reopened over the file and loaded with the real load sequence, and whether that load wrote anything.

#ifndef ORRINDEL_TEST_WALLET_WALLET_LOAD_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_LOAD_TEST_UTIL_H

#include <serialize.h>
#include <streams.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_load_test {

/** A record key: the type string, then the fields. */
template <typename... Fields>
DataStream RecordKey(const std::string& type, const Fields&... fields)
{
    DataStream key;
    key << type;
    ((key << fields), ...);
    return key;
}

/** A record value made of the fields. */
template <typename... Fields>
DataStream RecordValue(const Fields&... fields)
{
    DataStream value;
    ((value << fields), ...);
    return value;
}

/** Writes the record as it is, overwriting. */
inline void PutRecord(wallet::WalletDatabase& db, DataStream key, DataStream value)
{
    ASSERT_TRUE(db.OpenBatch()->WriteKey(std::move(key), std::move(value), /*overwrite=*/true));
}

/** A loaded wallet with the result of its load. */
struct LoadedWallet {
    std::unique_ptr<wallet::CWallet> wallet;
    wallet::WalletLoadError result;
};

/** Wallets over journalled SQLite files, reopened and loaded through WalletBatch::LoadAllRecords. */
class WalletLoadTest : public wallet_registry_test::RegistryWalletTest
{
protected:
    /** A wallet object over the file of the name (nothing read yet). */
    std::unique_ptr<wallet::CWallet> Unloaded(const std::string& name) { return OpenWallet(name, std::nullopt); }

    /** Closes the wallet, opens its file again and loads it; the journal then holds only the load's steps. */
    LoadedWallet Reload(std::unique_ptr<wallet::CWallet> wallet)
    {
        const std::string name{wallet->GetName()};
        wallet.reset();
        return Load(name);
    }

    LoadedWallet Load(const std::string& name)
    {
        auto wallet{Unloaded(name)};
        TakeSteps();
        m_lines.clear();
        wallet::WalletLoadError result;
        {
            wallet::WalletBatch batch{wallet->GetWalletDatabase()};
            result = batch.LoadAllRecords(wallet.get());
        }
        return {std::move(wallet), result};
    }

    /** The load steps taken since the last call wrote or erased no record. */
    void ExpectNothingWritten()
    {
        const auto steps{TakeSteps()};
        EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), [](const std::string& step) {
            return step.starts_with("write") || step.starts_with("erase");
        })) << (steps.empty() ? std::string{} : steps.front());
    }

    /** Encrypts every manager's keys under the tests' encryption key and stores a master key record, as an
     *  encrypted wallet's file holds them. */
    static void EncryptManagersAndStoreMasterKey(wallet::CWallet& wallet)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        wallet::WalletBatch batch{wallet.GetWalletDatabase()};
        for (const auto& [id, manager] : wallet.m_spk_managers) {
            ASSERT_TRUE(manager->EncryptKeys(wallet::TestEncryptionKey(), &batch));
        }
        wallet::CMasterKey master_key;
        master_key.vchCryptedKey.assign(48, 0x11);
        master_key.vchSalt.assign(8, 0x22);
        ASSERT_TRUE(batch.StoreMasterKey(1, master_key));
    }

    /** The int32 of a wallet-wide record ("version", "minversion"). */
    static std::optional<int32_t> ReadIntRecord(wallet::WalletDatabase& db, const std::string& type)
    {
        int32_t value;
        if (!db.OpenBatch()->ReadInt(type, value)) return std::nullopt;
        return value;
    }
};

} // namespace wallet_load_test

#endif // ORRINDEL_TEST_WALLET_WALLET_LOAD_TEST_UTIL_H
