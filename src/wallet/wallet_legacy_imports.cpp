// The wallet's entry points for the legacy import commands: each finds the legacy manager and hands it the data
// under its key-store lock, so that a multi-step import sees a store no other caller changes meanwhile.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <wallet/legacy_scriptpubkeyman.h>

#include <mutex>

namespace wallet {

bool CWallet::ImportLegacyScripts(const std::set<CScript>& scripts, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{FindLegacyScriptPubKeyMan()};
    if (!spkm) return false;
    std::lock_guard lock{spkm->KeyStoreMutex()};
    return spkm->ImportScriptsToStore(scripts, timestamp);
}

bool CWallet::ImportLegacyPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{FindLegacyScriptPubKeyMan()};
    if (!spkm) return false;
    std::lock_guard lock{spkm->KeyStoreMutex()};
    return spkm->ImportPrivKeysToStore(privkey_map, timestamp);
}

bool CWallet::ImportLegacyPubKeys(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                                  const std::map<CKeyID, CPubKey>& pubkey_map,
                                  const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                                  bool add_keypool, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{FindLegacyScriptPubKeyMan()};
    if (!spkm) return false;
    std::lock_guard lock{spkm->KeyStoreMutex()};
    return spkm->ImportPubKeysToStore(ordered_pubkeys, pubkey_map, key_origins, add_keypool, timestamp);
}

bool CWallet::ImportLegacyScriptPubKeys(const std::string& label, const std::set<CScript>& script_pub_keys,
                                        bool have_solving_data, bool apply_label, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{FindLegacyScriptPubKeyMan()};
    if (!spkm) return false;
    {
        std::lock_guard lock{spkm->KeyStoreMutex()};
        if (!spkm->ImportScriptPubKeysToStore(script_pub_keys, have_solving_data, timestamp)) return false;
    }
    return !apply_label || LabelImportedScripts(label, script_pub_keys);
}

bool CWallet::LabelImportedScripts(const std::string& label, const std::set<CScript>& scripts)
{
    std::lock_guard lock{m_wallet_mutex};
    for (const CScript& script : scripts) {
        CTxDestination dest;
        DestinationFromScript(script, dest);
        // A bare key or multisig script has no address to label; it stays imported all the same.
        if (!IsValidDestination(dest)) continue;
        if (!StoreAddressBookEntryInTxn(dest, label, AddressPurpose::RECEIVE, "import label")) return false;
    }
    return true;
}

} // namespace wallet
