// A wallet storage of the tests' own for key managers: flags, a version, a database, an in-memory master key with a
// lock switch, and the scripts the managers report as topped up.

#ifndef ORRINDEL_TEST_WALLET_WALLET_TEST_STORAGE_H
#define ORRINDEL_TEST_WALLET_WALLET_TEST_STORAGE_H

#include <script/script.h>
#include <textformat.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace wallet {

/**
 * Behaves as the wallet does towards its key managers, over a database the test owns (an SQLite file of its
 * scratch directory, for instance). An encrypted wallet is one with a master key set through SetMasterKey; Lock
 * wipes the key from memory, Unlock brings it back. All methods take m_mutex except the plain members' readers.
 */
class WalletTestStorage : public WalletStorage
{
public:
    explicit WalletTestStorage(WalletDatabase& database, std::string name = "", uint64_t flags = 0)
        : m_database{database}, m_name{std::move(name)}, m_flags{flags} {}

    std::string DisplayLabel() const override
    {
        return textformat::format("[%s]", m_name.empty() ? std::string{"default wallet"} : m_name);
    }
    WalletDatabase& GetWalletDatabase() const override { return m_database; }

    bool IsWalletFlagSet(uint64_t flag) const override
    {
        std::lock_guard lock{m_mutex};
        return (m_flags & flag) != 0;
    }
    void SetWalletFlag(uint64_t flag)
    {
        std::lock_guard lock{m_mutex};
        m_flags |= flag;
    }
    uint64_t Flags() const
    {
        std::lock_guard lock{m_mutex};
        return m_flags;
    }
    void ClearBlankFlag(WalletBatch& batch) override
    {
        std::lock_guard lock{m_mutex};
        m_flags &= ~uint64_t{WALLET_FLAG_BLANK_WALLET};
        batch.StoreWalletFlags(m_flags);
    }

    bool CanSupportFeature(WalletFeature feature) const override
    {
        std::lock_guard lock{m_mutex};
        return FeatureSupported(m_version, feature);
    }
    void RaiseMinVersion(WalletFeature feature, WalletBatch* batch) override
    {
        std::lock_guard lock{m_mutex};
        if (m_version >= feature) return;
        m_version = feature;
        if (m_version <= FEATURE_WALLET_ENCRYPTION) return;
        if (batch) {
            batch->StoreMinVersion(m_version);
        } else {
            WalletBatch own{m_database};
            own.StoreMinVersion(m_version);
        }
    }
    int32_t Version() const
    {
        std::lock_guard lock{m_mutex};
        return m_version;
    }

    bool RunWithMasterKey(const std::function<bool(const CKeyingMaterial&)>& cb) const override
    {
        std::lock_guard lock{m_key_mutex};
        return cb(m_master_key);
    }
    bool HasMasterKeys() const override
    {
        std::lock_guard lock{m_key_mutex};
        return m_encrypted;
    }
    bool IsKeyStoreLocked() const override
    {
        std::lock_guard lock{m_key_mutex};
        return m_encrypted && m_master_key.empty();
    }
    /** Makes the wallet encrypted and unlocked with this key. */
    void SetMasterKey(const CKeyingMaterial& key)
    {
        std::lock_guard lock{m_key_mutex};
        m_encrypted = true;
        m_master_key = key;
        m_stored_key = key;
    }
    /** Wipes the key from memory (the wallet stays encrypted). */
    void Lock()
    {
        std::lock_guard lock{m_key_mutex};
        m_master_key.clear();
    }
    void Unlock()
    {
        std::lock_guard lock{m_key_mutex};
        m_master_key = m_stored_key;
    }

    void OnKeysToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* manager) override
    {
        std::lock_guard lock{m_mutex};
        for (const auto& script : scripts) m_topped_up[script] = manager;
    }
    /** Every script reported so far, with the manager that reported it last. */
    std::map<CScript, ScriptPubKeyMan*> ToppedUp() const
    {
        std::lock_guard lock{m_mutex};
        return m_topped_up;
    }

private:
    WalletDatabase& m_database;
    const std::string m_name;
    mutable std::mutex m_mutex;
    uint64_t m_flags;
    int32_t m_version{FEATURE_BASE_VERSION};
    std::map<CScript, ScriptPubKeyMan*> m_topped_up;

    mutable std::mutex m_key_mutex;     //!< the key-store lock
    bool m_encrypted{false};
    CKeyingMaterial m_master_key;       //!< empty while locked
    CKeyingMaterial m_stored_key;       //!< what Unlock restores
};

} // namespace wallet

#endif // ORRINDEL_TEST_WALLET_WALLET_TEST_STORAGE_H
