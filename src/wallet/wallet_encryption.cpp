// Passphrase encryption of the wallet: turning it on, unlocking with a passphrase or a master key, locking,
// changing the passphrase, and the calibration of the derivation's iteration count to the machine's speed.

#include <wallet/wallet.h>

#include <crypto/cleanse.h>
#include <random.h>
#include <wallet/legacy_scriptpubkeyman.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

namespace {

//! One derivation should take about this long on the machine that sets the passphrase.
constexpr double DERIVATION_TARGET_NS{100.0 * 1000000.0};

void WipeMasterKeyMaterial(CKeyingMaterial& material)
{
    if (!material.empty()) CleanseMemory(material.data(), material.size());
    material.clear();
}

/** The iteration count that `rounds` scaled to the target time gives, when deriving with it took `elapsed`. The
 *  crypter takes no more than 2^31 - 1 rounds; an elapsed time below one nanosecond counts as one. */
uint32_t ScaledDeriveIterations(uint32_t rounds, std::chrono::nanoseconds elapsed)
{
    const double ns{static_cast<double>(std::max<int64_t>(elapsed.count(), 1))};
    const double scaled{static_cast<double>(rounds) * DERIVATION_TARGET_NS / ns};
    return static_cast<uint32_t>(std::min(scaled, double{std::numeric_limits<int32_t>::max()}));
}

} // namespace

DerivationClock SteadyDerivationClock()
{
    return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

uint32_t CalibrateDeriveIterations(const SecureString& passphrase, const CMasterKey& record, uint32_t start_rounds,
                                   const DerivationClock& clock)
{
    const auto timed_estimate{[&](uint32_t rounds) {
        PassphraseCrypter crypter;
        const std::chrono::nanoseconds start{clock()};
        crypter.SetKeyFromPassphrase(passphrase, record.vchSalt, rounds, record.nDerivationMethod);
        return ScaledDeriveIterations(rounds, clock() - start);
    }};
    const uint32_t first{timed_estimate(start_rounds)};
    const uint32_t second{timed_estimate(first)};
    // Both estimates are at most 2^31 - 1, so the sum fits; their mean, never below the minimum.
    const uint32_t sum{first + second};
    return sum <= 2 * CMasterKey::DEFAULT_DERIVE_ITERATIONS - 1 ? CMasterKey::DEFAULT_DERIVE_ITERATIONS : sum / 2;
}

bool CWallet::EncryptKeyStore(const SecureString& passphrase)
{
    // Keys already encrypted (a damaged file that lost its master key) cannot be encrypted again: the managers
    // would refuse half-way, with the other half of the keys changed.
    if (HasMasterKeys() || AnyCryptedKeys()) return false;

    CKeyingMaterial plain_key(WALLET_CRYPTO_KEY_SIZE);
    GetStrongRandomBytes(plain_key);
    CMasterKey record;
    record.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    GetStrongRandomBytes(record.vchSalt);
    record.nDeriveIterations =
        CalibrateDeriveIterations(passphrase, record, CMasterKey::DEFAULT_DERIVE_ITERATIONS, m_derivation_clock);
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);
    {
        PassphraseCrypter crypter;
        if (!crypter.SetKeyFromPassphrase(passphrase, record.vchSalt, record.nDeriveIterations,
                                          record.nDerivationMethod) ||
            !crypter.Encrypt(plain_key, record.vchCryptedKey)) {
            WipeMasterKeyMaterial(plain_key);
            return false;
        }
    }

    bool complete{true};
    {
        std::lock_guard relock{m_relock_mutex};
        std::lock_guard lock{m_wallet_mutex};
        // Another caller may have encrypted the wallet since the first look.
        if (HasMasterKeys() || AnyCryptedKeys()) {
            WipeMasterKeyMaterial(plain_key);
            return false;
        }
        const uint32_t id{++m_master_key_max_id};
        {
            std::lock_guard key_lock{m_key_store_mutex};
            m_master_keys[id] = record;
        }
        const auto forget_record{[&] {
            {
                std::lock_guard key_lock{m_key_store_mutex};
                m_master_keys.erase(id);
                WipeMasterKeyMaterial(m_unlocked_master_key);
            }
            --m_master_key_max_id;
            WipeMasterKeyMaterial(plain_key);
        }};
        // Keys generated before encryption may have been written in the clear: a descriptor wallet with private keys
        // gets new ones in the same transaction. Were they a step of their own, a full disk could leave the wallet
        // encrypted with the old keys, and encryptwallet refuses an encrypted wallet. A wallet without private keys
        // has none to renew (and may set up no descriptor with private keys).
        const bool renew_descriptors{IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) &&
                                     !IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET) &&
                                     !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        const KeyManagerSet managers_before{SnapshotKeyManagers()};
        {
            WalletBatch batch{GetWalletDatabase()};
            // Nothing is written yet: without the record in memory the wallet stays what its file says it is.
            if (!batch.BeginTxn()) {
                forget_record();
                return false;
            }
            // A write that fails (a full disk) fails the whole transaction: the file keeps its plain keys, its
            // descriptors and no master key, and memory is put back to match it: the new managers forgotten, the
            // earlier ones active again and giving their keys back.
            std::vector<ScriptPubKeyMan*> encrypted;
            const auto give_up{[&](const std::string& what) {
                WalletLogPrintf("Encrypting the wallet failed: %s; it stays unencrypted\n", what);
                if (!batch.AbortTxn()) WalletLogPrintf("Aborting the encryption's database transaction failed\n");
                RestoreKeyManagers(managers_before);
                for (ScriptPubKeyMan* manager : encrypted) manager->UndoEncryptKeys(plain_key);
                forget_record();
                return false;
            }};
            // Keys encrypted under a master key the file does not hold would be lost: stop before any is.
            if (!batch.StoreMasterKey(id, record)) return give_up("the master key record was not written");
            for (const auto& [manager_id, manager] : m_spk_managers) {
                if (!manager->EncryptKeys(plain_key, &batch)) {
                    return give_up("the keys of key manager " + manager_id.ToString() + " were not written");
                }
                encrypted.push_back(manager.get());
            }
            if (renew_descriptors) {
                // The new managers encrypt their keys under the master key held in memory, as in an unlocked wallet.
                {
                    std::lock_guard key_lock{m_key_store_mutex};
                    m_unlocked_master_key.assign(plain_key.begin(), plain_key.end());
                }
                try {
                    SetupDescriptorManagersFromNewSeed(batch);
                } catch (const std::exception& e) {
                    return give_up(std::string{"the new descriptors were not written: "} + e.what());
                }
            }
            if (!batch.StoreCompactionOwed()) return give_up("the mark of the compaction owed was not written");
            if (!batch.CommitTxn()) return give_up("the database transaction was not committed");
        }
        m_compaction_owed = true;
        RaiseMinVersion(FEATURE_WALLET_ENCRYPTION, nullptr);
        LockKeyStore();

        // A legacy wallet's new HD seed is a step of its own: its set-up changes the manager in memory in ways no
        // aborted transaction could put back. When it fails the wallet is encrypted with its earlier seed.
        if (LegacyScriptPubKeyMan* legacy{FindLegacyScriptPubKeyMan()};
            !IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) && legacy && legacy->UsesHDDerivation()) {
            try {
                if (!UnlockWithPassphrase(passphrase) || !legacy->SetupKeyGeneration(/*force=*/true)) {
                    throw std::runtime_error{"the new HD seed was not stored"};
                }
            } catch (const std::exception& e) {
                WalletLogPrintf("The wallet is encrypted, but its new HD seed was not stored: %s\n", e.what());
                complete = false;
            }
            LockKeyStore();
        }
        WipeMasterKeyMaterial(plain_key);
        // Leave no plain key bytes in the free pages of the file.
        if (!CompactIfOwed()) complete = false;
    }
    NotifyWalletStatusChanged(this);
    return complete;
}

bool CWallet::CompactIfOwed()
{
    std::lock_guard lock{m_wallet_mutex};
    if (!m_compaction_owed) return true;
    if (!GetWalletDatabase().Compact()) {
        WalletLogPrintf("The wallet is encrypted, but compacting its file failed: earlier plain key bytes may remain "
                        "in its free pages; the compaction is retried at the next load or unlock\n");
        return false;
    }
    // Dropped only after the compaction: a mark that stays (a failed erase) only costs one more compaction.
    if (!WalletBatch{GetWalletDatabase()}.DropCompactionOwed()) {
        WalletLogPrintf("The wallet's file was compacted, but the mark of the compaction owed was not erased\n");
        return true;
    }
    m_compaction_owed = false;
    return true;
}

bool CWallet::UnlockWithPassphrase(const SecureString& passphrase)
{
    std::lock_guard lock{m_wallet_mutex};
    std::map<uint32_t, CMasterKey> records;
    {
        std::lock_guard key_lock{m_key_store_mutex};
        records = m_master_keys;
    }
    for (const auto& [id, record] : records) {
        PassphraseCrypter crypter;
        if (!crypter.SetKeyFromPassphrase(passphrase, record.vchSalt, record.nDeriveIterations,
                                          record.nDerivationMethod)) {
            return false;
        }
        CKeyingMaterial master_key;
        if (!crypter.Decrypt(record.vchCryptedKey, master_key)) continue;
        const bool unlocked{UnlockWithMasterKey(master_key)};
        WipeMasterKeyMaterial(master_key);
        if (unlocked) {
            // An upgrade that cannot write (a full disk) fails the unlock: the caller has set no relock time yet,
            // so a wallet left unlocked would stay so. The relock lock is not taken here (the caller may hold the
            // wallet lock without it), which the lock itself does not need.
            try {
                UpgradeKeyOriginMetadata();
                UpgradeDescriptorCaches();
            } catch (...) {
                WipeUnlockedSecrets();
                NotifyWalletStatusChanged(this);
                throw;
            }
            CompactIfOwed();
            return true;
        }
    }
    return false;
}

bool CWallet::UnlockWithMasterKey(const CKeyingMaterial& master_key)
{
    {
        std::lock_guard lock{m_wallet_mutex};
        for (const auto& [id, manager] : m_spk_managers) {
            if (!manager->CheckDecryptionKey(master_key)) return false;
        }
        std::lock_guard key_lock{m_key_store_mutex};
        WipeMasterKeyMaterial(m_unlocked_master_key);
        m_unlocked_master_key.assign(master_key.begin(), master_key.end());
    }
    NotifyWalletStatusChanged(this);
    return true;
}

bool CWallet::LockKeyStore()
{
    if (!HasMasterKeys()) return false;
    {
        std::lock_guard relock{m_relock_mutex};
        std::lock_guard lock{m_wallet_mutex};
        WipeUnlockedSecrets();
    }
    NotifyWalletStatusChanged(this);
    return true;
}

void CWallet::WipeUnlockedSecrets()
{
    {
        std::lock_guard key_lock{m_key_store_mutex};
        WipeMasterKeyMaterial(m_unlocked_master_key);
    }
    for (const auto& [id, manager] : m_spk_managers) manager->WipeCachedSecrets();
}

bool CWallet::ChangePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase,
                               bool* not_written)
{
    if (not_written) *not_written = false;
    const bool was_locked{IsKeyStoreLocked()};
    std::lock_guard relock{m_relock_mutex};
    std::lock_guard lock{m_wallet_mutex};
    LockKeyStore();

    std::map<uint32_t, CMasterKey> records;
    {
        std::lock_guard key_lock{m_key_store_mutex};
        records = m_master_keys;
    }
    for (const auto& [id, record] : records) {
        CKeyingMaterial master_key;
        {
            PassphraseCrypter crypter;
            if (!crypter.SetKeyFromPassphrase(old_passphrase, record.vchSalt, record.nDeriveIterations,
                                              record.nDerivationMethod) ||
                !crypter.Decrypt(record.vchCryptedKey, master_key)) {
                return false;
            }
        }
        const bool unlocked{UnlockWithMasterKey(master_key)};
        if (!unlocked) {
            WipeMasterKeyMaterial(master_key);
            continue;
        }
        CMasterKey changed{record};
        changed.nDeriveIterations =
            CalibrateDeriveIterations(new_passphrase, changed, record.nDeriveIterations, m_derivation_clock);
        WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", changed.nDeriveIterations);
        bool encrypted;
        {
            PassphraseCrypter crypter;
            encrypted = crypter.SetKeyFromPassphrase(new_passphrase, changed.vchSalt, changed.nDeriveIterations,
                                                     changed.nDerivationMethod) &&
                        crypter.Encrypt(master_key, changed.vchCryptedKey);
        }
        WipeMasterKeyMaterial(master_key);
        // The old passphrase stays the valid one unless the new record is on disk. The unlock above was only this
        // call's: a wallet locked before is locked again, one unlocked before keeps its relock time.
        if (!encrypted || !WalletBatch{GetWalletDatabase()}.StoreMasterKey(id, changed)) {
            WalletLogPrintf("The new passphrase could not be %s; the old one stays valid\n",
                            encrypted ? "written" : "applied");
            if (was_locked) LockKeyStore();
            if (not_written) *not_written = true;
            return false;
        }
        {
            std::lock_guard key_lock{m_key_store_mutex};
            m_master_keys[id] = changed;
        }
        if (was_locked) LockKeyStore();
        return true;
    }
    return false;
}

} // namespace wallet
