// Signing providers: what signing, descriptor expansion and descriptor inference ask about keys and scripts (the
// script behind a script id; the public key, private key and origin behind a key id; the taproot tree behind an
// output key; the ML-DSA key material behind a program), and the implementations of that interface.

#ifndef ORRINDEL_SCRIPT_SIGNINGPROVIDER_H
#define ORRINDEL_SCRIPT_SIGNINGPROVIDER_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/taprootbuilder.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

/** Which secp256k1 key an ML-DSA program is derived from, and its kind tag (1 ML-DSA-44, 2 ML-DSA-87; readers also
 *  accept 44 and 87). */
struct ModernSigKeyInfo {
    uint8_t kind_tag{0};
    CKeyID key_id;
    friend bool operator==(const ModernSigKeyInfo&, const ModernSigKeyInfo&) = default;
};

/** The extended keys derived from a root key along a fixed path: the private key at the end of the path with its
 *  public form, and the public form of the key after the path's last hardened step (invalid when it has none). */
struct PathExtKeys {
    ExtPrivKey xprv;
    ExtPubKey xpub;
    ExtPubKey last_hardened;
};

/** Where PathExtKeys are filed: the 74-byte BIP 32 form of the root extended public key, and the path. */
using PathExtKeysId = std::pair<std::array<unsigned char, BIP32_EXTKEY_SIZE>, std::vector<uint32_t>>;

/** The lookups; each answers true and fills its output when it knows the answer. The base answers false to all. */
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool GetCScriptById(const ScriptId& scriptid, CScript& script) const { return false; }
    virtual bool HasCScriptId(const ScriptId& scriptid) const { return false; }
    virtual bool GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const { return false; }
    virtual bool GetKey(const CKeyID& keyid, CKey& key) const { return false; }
    virtual bool HasKeyId(const CKeyID& keyid) const { return false; }
    virtual bool GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const { return false; }
    virtual bool GetTaprootSpendInfo(const XOnlyPublicKey& output_key, TaprootSpendInfo& spendinfo) const
    {
        return false;
    }
    virtual bool GetTaprootBuilder(const XOnlyPublicKey& output_key, TaprootBuilder& builder) const { return false; }
    virtual bool GetModernSigKeyInfo(const uint256& program, uint8_t& kind_tag, CKeyID& keyid) const { return false; }
    /** The provider-wide ML-DSA seed material, copied into locked memory. */
    virtual bool GetModernSigSeed(SecureBytes& seed) const { return false; }
    /** The stored key-generation seed of one program, copied into locked memory. */
    virtual bool GetModernSigKeySeed(const uint256& program, SecureBytes& seed) const { return false; }
    /** The extended keys derived along a path, when the provider keeps them: its own entry, not a copy, unchanged
     *  while nobody changes the provider. Secret. */
    virtual const PathExtKeys* FindPathExtKeys(const PathExtKeysId& id) const { return nullptr; }
};

/** The provider that knows nothing, for callers that need one. Lives for the whole process. */
extern const SigningProvider& g_empty_signing_provider;

/** Plain ordered maps, filled by descriptor expansion and key parsing. A value type; one thread at a time. Every
 *  builder in taproot_builders is complete and finalized. */
class FlatSigningProvider : public SigningProvider
{
public:
    std::map<ScriptId, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins;
    std::map<CKeyID, CKey> keys;
    std::map<XOnlyPublicKey, TaprootBuilder> taproot_builders;
    std::map<uint256, ModernSigKeyInfo> modernsig_key_info;
    /** Keys for which expansion found neither a cached ML-DSA program nor private data (duplicates kept). */
    std::vector<ModernSigKeyInfo> modernsig_unresolved;
    /** Provider-wide ML-DSA seed material; empty means none. Secret: it lives in locked memory and is wiped when it
     *  is released or replaced, also in every copy of the provider. */
    SecureBytes modernsig_seed;
    /** Key-generation seeds by program; secret, held like modernsig_seed. */
    std::map<uint256, SecureBytes> modernsig_key_seeds;
    /** Extended keys derived along key paths, which descriptor expansion starts from instead of the root private key
     *  (Descriptor::ExpandPathKeys); secret, their private keys held like keys. */
    std::map<PathExtKeysId, PathExtKeys> path_ext_keys;

    bool GetCScriptById(const ScriptId& scriptid, CScript& script) const override;
    bool GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool HasKeyId(const CKeyID& keyid) const override;
    bool GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendInfo(const XOnlyPublicKey& output_key, TaprootSpendInfo& spendinfo) const override;
    bool GetTaprootBuilder(const XOnlyPublicKey& output_key, TaprootBuilder& builder) const override;
    bool GetModernSigKeyInfo(const uint256& program, uint8_t& kind_tag, CKeyID& keyid) const override;
    bool GetModernSigSeed(SecureBytes& seed) const override;
    bool GetModernSigKeySeed(const uint256& program, SecureBytes& seed) const override;
    const PathExtKeys* FindPathExtKeys(const PathExtKeysId& id) const override;

    /** Moves in the entries of other whose keys are absent here (the first provider to know a key wins; other keeps
     *  the rest), appends its unresolved list, and takes its seed when ours is empty. */
    FlatSigningProvider& MergeFrom(FlatSigningProvider&& other);
    /** Records the key and its origin (parent fingerprint, empty path), replacing entries under its id. */
    void AddExtPrivKey(const ExtPrivKey& xprv);
};

/** Providers asked in order; the first that answers wins. Owns them. One thread at a time. */
class MultiSigningProvider : public SigningProvider
{
public:
    /** A null provider is ignored. */
    void AddProvider(std::unique_ptr<SigningProvider> provider);

    bool GetCScriptById(const ScriptId& scriptid, CScript& script) const override;
    bool GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendInfo(const XOnlyPublicKey& output_key, TaprootSpendInfo& spendinfo) const override;
    bool GetTaprootBuilder(const XOnlyPublicKey& output_key, TaprootBuilder& builder) const override;
    bool GetModernSigKeyInfo(const uint256& program, uint8_t& kind_tag, CKeyID& keyid) const override;
    bool GetModernSigSeed(SecureBytes& seed) const override;
    bool GetModernSigKeySeed(const uint256& program, SecureBytes& seed) const override;
    const PathExtKeys* FindPathExtKeys(const PathExtKeysId& id) const override;

private:
    std::vector<std::unique_ptr<SigningProvider>> m_providers;
};

/** A view over another provider (which must outlive it) that can withhold private data and key origins. */
class HidingSigningProvider : public SigningProvider
{
public:
    HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin)
        : m_hide_secret{hide_secret}, m_hide_origin{hide_origin}, m_provider{provider} {}

    bool GetCScriptById(const ScriptId& scriptid, CScript& script) const override;
    bool GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendInfo(const XOnlyPublicKey& output_key, TaprootSpendInfo& spendinfo) const override;
    bool GetTaprootBuilder(const XOnlyPublicKey& output_key, TaprootBuilder& builder) const override;
    bool GetModernSigKeyInfo(const uint256& program, uint8_t& kind_tag, CKeyID& keyid) const override;
    bool GetModernSigSeed(SecureBytes& seed) const override;
    bool GetModernSigKeySeed(const uint256& program, SecureBytes& seed) const override;
    const PathExtKeys* FindPathExtKeys(const PathExtKeysId& id) const override;

private:
    const bool m_hide_secret;
    const bool m_hide_origin;
    const SigningProvider* m_provider;
};

/** When true (the start-up default), adding a compressed key to a FillableSigningProvider also makes its P2WPKH
 *  script known. Set once at start-up from the wallet's "-walletimplicitsegwit", read-only afterwards. */
extern bool g_wallet_implicit_segwit;

/** A mutable store of private keys and redeem scripts; every operation takes m_key_store_mutex, which derived key
 *  managers may hold across calls (it is recursive). Public keys are computed from the private keys. */
class FillableSigningProvider : public SigningProvider
{
public:
    bool GetCScriptById(const ScriptId& scriptid, CScript& script) const override;
    bool HasCScriptId(const ScriptId& scriptid) const override;
    bool GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool HasKeyId(const CKeyID& keyid) const override;

    /** Stores key under pubkey's id (not the key's own) and learns its scripts; always true. */
    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey);
    virtual bool AddKey(const CKey& key) { return AddKeyPubKey(key, key.ComputePubKey()); }
    virtual std::set<CKeyID> ListKeyIds() const;
    /** False (with a log line) for a script longer than 520 bytes. */
    virtual bool AddCScript(const CScript& redeem_script);
    virtual std::set<ScriptId> ListScriptIds() const;

protected:
    /** Adds the P2WPKH script of a compressed key when g_wallet_implicit_segwit is set. Caller holds
     *  m_key_store_mutex. */
    void LearnKeyScripts(const CPubKey& pubkey);

    std::map<CKeyID, CKey> m_keys;       // guarded by m_key_store_mutex
    std::map<ScriptId, CScript> m_scripts; // guarded by m_key_store_mutex
    mutable std::recursive_mutex m_key_store_mutex;
};

/** The key id behind a destination (P2PKH, P2WPKH, P2SH-wrapped P2WPKH, key-only taproot); all zero when none. */
CKeyID GetKeyIdForDestination(const SigningProvider& provider, const CTxDestination& dest);

#endif // ORRINDEL_SCRIPT_SIGNINGPROVIDER_H
