// Key expressions of descriptors: their text, and the three pubkey providers (fixed keys, extended keys with a path
// and range, key origins around either) that derive keys, private keys and texts at a position.

#include <script/descriptor_impl.h>

#include <crypto/cleanse.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <textformat.h>
#include <util/bip32.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace descriptors {

namespace {

// Turns the key text of a descriptor into provider objects that derive a public key, a private key
// or a text for a position. ParseKeyExpression splits off an optional origin,
// ParseKeyExpressionInner recognises the key, files private keys found in the text in the
// FlatSigningProvider, and builds one provider per multipath alternative. Providers hold public
// data; private keys are looked up by key id in the SigningProvider given to a call. An origin
// provider forwards to the one it wraps and then adjusts fingerprint, path and text. Extended keys
// derive from a cache, from keys kept for the path, or step by step.
std::array<unsigned char, 4> KeyFingerprintOf(const CPubKey& key)
{
    // The key id is a hash of the serialized key, so the compressed and the uncompressed form of
    // one key have different fingerprints.
    const CKeyID id = key.GetID();
    std::array<unsigned char, 4> fpr;
    std::memcpy(fpr.data(), id.data(), 4);
    return fpr;
}

/** A fixed key. */
class ConstPubkeyProvider final : public PubkeyProvider
{
public:
    // An x-only key is stored as the compressed key with even Y, so m_pubkey can be hashed and
    // measured like a full key. The parity of the key passed in is dropped.
    ConstPubkeyProvider(uint32_t key_index, const CPubKey& pubkey, bool xonly)
        : PubkeyProvider(key_index), m_pubkey{xonly ? XOnlyPublicKey(pubkey).AsEvenCompressedKey() : pubkey},
          m_xonly{xonly} {}

    // Position, provider and caches are ignored, as a fixed key is the same everywhere. The key
    // counts as its own origin: its own fingerprint with an empty path, which OriginPubkeyProvider
    // replaces and extends when it wraps this provider.
    bool DerivePubKey(uint32_t, const SigningProvider&, CPubKey& key, KeyOriginInfo& info, const DescriptorCache*,
                      DescriptorCache*) const override
    {
        key = m_pubkey;
        info.fingerprint = KeyFingerprintOf(m_pubkey);
        info.path.clear();
        return true;
    }
    bool IsRanged() const override { return false; }
    // An x-only key is measured in the compressed form it is held in, so its header byte counts
    // too.
    size_t KeySize() const override { return CPubKey::SizeForHeader(m_pubkey[0]); }
    std::string ToText(PubkeyTextStyle) const override
    {
        const std::string hex = EncodeHex(std::span<const uint8_t>{m_pubkey.begin(), m_pubkey.size()});
        // One byte is two hex characters, so this cuts the parity byte: 66 characters become the
        // 64 of the X coordinate.
        return m_xonly ? hex.substr(2) : hex;
    }
    // For an x-only key this writes whichever private key FindKey matched. Read back in a P2TR
    // context, that WIF text gives an x-only provider again. Without a private key, out keeps its
    // old value.
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override
    {
        CKey key;
        if (!FindKey(provider, key)) return false;
        out = EncodeWifSecret(key);
        return true;
    }
    bool ToNormalizedText(const SigningProvider&, std::string& out, const DescriptorCache*) const override
    {
        out = ToText(PubkeyTextStyle::PLAIN);
        return true;
    }
    bool DerivePrivKey(uint32_t, const SigningProvider& provider, CKey& key) const override
    {
        return FindKey(provider, key);
    }
    std::optional<CPubKey> RootPubKey() const override { return m_pubkey; }
    // Having no extended root makes RootPrivKeyBytes fail for fixed keys, so
    // ModernSigPolicySeedMaterial goes on to DerivePrivKey for them.
    std::optional<ExtPubKey> RootExtendedPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override
    {
        return std::make_unique<ConstPubkeyProvider>(m_key_index, m_pubkey, m_xonly);
    }

private:
    bool FindKey(const SigningProvider& provider, CKey& key) const
    {
        if (!m_xonly) return provider.GetKey(m_pubkey.GetID(), key);
        // The X coordinate does not tell under which full key the private key was filed, so the
        // candidate ids are tried in turn and the first hit wins.
        for (const CKeyID& id : XOnlyPublicKey(m_pubkey).CandidateKeyIds()) {
            if (provider.GetKey(id, key)) return true;
        }
        return false;
    }

    const CPubKey m_pubkey;
    // Changes how the key is written and how its private key is looked up; DerivePubKey hands out
    // m_pubkey either way.
    const bool m_xonly;
};

/** An extended key, the path written after it and an optional range. */
class BIP32PubkeyProvider final : public PubkeyProvider
{
public:
    // m_path_keys_id is computed from the members, because the path argument has been moved from
    // by then. Members are initialized in declaration order, so m_root_xpub and m_path must stay
    // declared before m_path_keys_id.
    BIP32PubkeyProvider(uint32_t key_index, const ExtPubKey& xpub, std::vector<uint32_t> path, DeriveType derive,
                        bool apostrophe)
        : PubkeyProvider(key_index), m_root_xpub{xpub}, m_path{std::move(path)}, m_derive{derive},
          m_use_apostrophe{apostrophe}, m_path_keys_id{PathKeysIdOf(m_root_xpub, m_path)} {}

    bool DerivePubKey(uint32_t pos, const SigningProvider& provider, CPubKey& key_out, KeyOriginInfo& final_info_out,
                      const DescriptorCache* read_cache, DescriptorCache* write_cache) const override;
    bool IsRanged() const override { return m_derive != DeriveType::NON_RANGED; }
    size_t KeySize() const override { return CPubKey::COMPRESSED_SIZE; }
    std::string ToText(PubkeyTextStyle style) const override { return TextWithStyle(style, false); }
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override
    {
        ExtPrivKey root;
        if (!RootExtPrivKey(provider, root)) return false;
        out = EncodeExtendedKey(root) + FormatKeyPath(m_path, m_use_apostrophe);
        if (IsRanged()) out += "/*";
        if (m_derive == DeriveType::HARDENED) out += m_use_apostrophe ? '\'' : 'h';
        return true;
    }
    bool ToNormalizedText(const SigningProvider& provider, std::string& out,
                          const DescriptorCache* cache) const override;
    bool DerivePrivKey(uint32_t pos, const SigningProvider& provider, CKey& key) const override
    {
        // Keeps private derivation to the positions that DerivePubKey accepts, and keeps the top
        // bit free for RangeChild.
        if (IsRanged() && pos >= DESCRIPTOR_POSITION_LIMIT) return false;
        // PathKeys may return a pointer to this object, so it has to live as long as path_keys is
        // used.
        PathExtKeys own;
        const PathExtKeys* path_keys = PathKeys(provider, own);
        if (!path_keys) return false;
        if (!IsRanged()) {
            key = path_keys->xprv.m_key;
            return true;
        }
        ExtPrivKey child;
        // An unhardened BIP32 step hashes the parent's public key, which the path keys already
        // hold, so it is passed in.
        if (!path_keys->xprv.DeriveChild(child, RangeChild(pos), path_keys->xpub.pubkey)) return false;
        key = child.m_key;
        return true;
    }
    // Derives the keys along the path once and files them in out under root and path. Providers
    // that differ only in their range share one entry. A missing root key or a refused step leaves
    // out unchanged, without an error.
    void ExpandPathKeys(const SigningProvider& provider, FlatSigningProvider& out) const override
    {
        if (!m_path_keys_id || out.path_ext_keys.contains(*m_path_keys_id)) return;
        // A key that does not decrypt is held as an empty one; it has nothing to derive.
        CKey root;
        if (!provider.GetKey(m_root_xpub.pubkey.GetID(), root) || !root.IsValid()) return;
        PathExtKeys own;
        // The entry is a copy, since path_keys may point to the local object.
        if (const PathExtKeys* path_keys = PathKeys(provider, own)) out.path_ext_keys.emplace(*m_path_keys_id, *path_keys);
    }
    // Of the two root getters a fixed key answers the first and an extended key the second, so a
    // caller can tell the two kinds apart, also through an origin.
    std::optional<CPubKey> RootPubKey() const override { return std::nullopt; }
    std::optional<ExtPubKey> RootExtendedPubKey() const override { return m_root_xpub; }
    std::unique_ptr<PubkeyProvider> Clone() const override
    {
        return std::make_unique<BIP32PubkeyProvider>(m_key_index, m_root_xpub, m_path, m_derive, m_use_apostrophe);
    }

private:
    uint32_t RangeChild(uint32_t pos) const
    {
        // Position 5 becomes child 0x80000005 for a hardened range and stays 5 otherwise. Callers
        // check the position limit first.
        return m_derive == DeriveType::HARDENED ? (pos | 0x80000000U) : pos;
    }
    bool IsHardenedPath() const
    {
        // The top bit marks a hardened step. Such a step cannot be taken from a public key, so one
        // of them sends DerivePubKey to the private branch.
        return std::any_of(m_path.begin(), m_path.end(), [](uint32_t e) { return (e >> 31) != 0; });
    }
    /** The root key with its private part from provider. */
    bool RootExtPrivKey(const SigningProvider& provider, ExtPrivKey& out) const
    {
        CKey key;
        if (!provider.GetKey(m_root_xpub.pubkey.GetID(), key)) return false;
        // The provider stores bare private keys, so the BIP32 data comes from the public root.
        // Without its chain code no child could be derived.
        out.m_depth = m_root_xpub.nDepth;
        out.m_parent_fingerprint = m_root_xpub.vchFingerprint;
        out.m_child = m_root_xpub.nChild;
        out.m_chain_code = m_root_xpub.chaincode;
        // BIP32 works on compressed public keys, so a secret marked uncompressed is set again with
        // the compressed flag.
        if (!key.IsCompressed()) key.SetSecretBytes(std::span<const unsigned char>{key.begin(), key.size()}, true);
        out.m_key = std::move(key);
        return true;
    }
    /** Where a provider keeps the keys along the path of root; nothing for a root without a compressed key. */
    static std::optional<PathExtKeysId> PathKeysIdOf(const ExtPubKey& root, const std::vector<uint32_t>& path)
    {
        if (!root.pubkey.IsValid() || !root.pubkey.IsCompressed()) return std::nullopt;
        PathExtKeysId id;
        // The encoding covers the chain code and depth besides the key, so roots that share a key
        // but not a chain code get different ids.
        root.EncodeBip32(id.first.data());
        id.second = path;
        return id;
    }
    /** The keys along m_path: those the provider keeps, else derived from the root private key into own. Null when
     *  the provider has no root private key or a step is refused. */
    const PathExtKeys* PathKeys(const SigningProvider& provider, PathExtKeys& own) const
    {
        if (m_path_keys_id) {
            // Kept keys are returned without asking for the root private key. The pointer then
            // refers into provider, not into own, and is valid only as long as that entry is.
            if (const PathExtKeys* kept = provider.FindPathExtKeys(*m_path_keys_id)) return kept;
        }
        ExtPrivKey last_hardened;
        if (!DeriveExtendedPrivKey(provider, own.xprv, last_hardened)) return nullptr;
        own.xpub = own.xprv.ToPublic();
        // Without a hardened step in the path this member keeps its default, and its invalid
        // public key is the sign of that for DerivePubKey.
        if (last_hardened.m_key.IsValid()) own.last_hardened = last_hardened.ToPublic();
        return &own;
    }
    /** The key at the end of m_path, and the key after its last hardened step (unset when none). */
    bool DeriveExtendedPrivKey(const SigningProvider& provider, ExtPrivKey& xprv, ExtPrivKey& last_hardened) const
    {
        if (!RootExtPrivKey(provider, xprv)) return false;
        for (const uint32_t elem : m_path) {
            ExtPrivKey child;
            if (!xprv.DeriveChild(child, elem)) return false;
            xprv = std::move(child);
            // For the path 84h/0h/5 this is set at the first step, replaced at the second and left
            // alone at the third, so it ends as the key at 84h/0h.
            if (elem >> 31) last_hardened = xprv;
        }
        return true;
    }
    std::string TextWithStyle(PubkeyTextStyle style, bool normalized) const
    {
        // COMPAT forces apostrophes and otherwise normalized text forces h; in the remaining case
        // the marker remembered from parsing is used.
        const bool apostrophe = style == PubkeyTextStyle::COMPAT || (!normalized && m_use_apostrophe);
        std::string text = EncodeExtendedPubKey(m_root_xpub) + FormatKeyPath(m_path, apostrophe);
        if (IsRanged()) text += "/*";
        if (m_derive == DeriveType::HARDENED) text += apostrophe ? '\'' : 'h';
        return text;
    }

    const ExtPubKey m_root_xpub;
    const std::vector<uint32_t> m_path;
    const DeriveType m_derive;
    // Affects text alone; derivation and m_path_keys_id do not look at it.
    const bool m_use_apostrophe;
    //! Where providers keep the keys along m_path (Descriptor::ExpandPathKeys).
    const std::optional<PathExtKeysId> m_path_keys_id;
};

// Picks one of three sources: the read cache, where a miss is final and nothing falls back to
// private keys; the path keys, when the path or range has a hardened step; or public steps from
// the root.
bool BIP32PubkeyProvider::DerivePubKey(uint32_t pos, const SigningProvider& provider, CPubKey& key_out,
                                       KeyOriginInfo& final_info_out, const DescriptorCache* read_cache,
                                       DescriptorCache* write_cache) const
{
    // A child number with the top bit set would either alias the hardened range or abort in public derivation.
    if (IsRanged() && pos >= DESCRIPTOR_POSITION_LIMIT) return false;

    KeyOriginInfo final_info;
    final_info.fingerprint = KeyFingerprintOf(m_root_xpub.pubkey);
    // The path is relative to the root of this key. With path 0 and position 7 it is 0/7, or 0/7h
    // for a hardened range.
    final_info.path = m_path;
    if (IsRanged()) final_info.path.push_back(RangeChild(pos));

    ExtPubKey final_xpub = m_root_xpub;
    // parent_xpub is the key at the end of the path and final_xpub the key for pos. Starting at
    // the root covers an empty path.
    ExtPubKey parent_xpub = m_root_xpub;
    ExtPubKey last_hardened_xpub;
    if (read_cache) {
        if (!read_cache->GetCachedDerivedExtendedPubKey(m_key_index, pos, final_xpub)) {
            // A hardened child cannot be computed from a cached parent, so without an entry for
            // this very position there is no way on.
            if (m_derive == DeriveType::HARDENED) return false;
            if (!read_cache->GetCachedParentExtendedPubKey(m_key_index, parent_xpub)) return false;
            // Without a range the parent is already the wanted key; with one, the single parent
            // entry serves all positions through a public step.
            final_xpub = parent_xpub;
            if (m_derive == DeriveType::UNHARDENED && !parent_xpub.DeriveChild(final_xpub, pos)) return false;
        }
    } else if (m_derive == DeriveType::HARDENED || IsHardenedPath()) {
        // From the end of the path, which the provider may keep: one step per position instead of the whole path.
        PathExtKeys own;
        const PathExtKeys* path_keys = PathKeys(provider, own);
        if (!path_keys) return false;
        parent_xpub = path_keys->xpub;
        final_xpub = parent_xpub;
        if (IsRanged()) {
            // A private step and one public-key computation cost about half of a public step.
            ExtPrivKey child;
            if (!path_keys->xprv.DeriveChild(child, RangeChild(pos), path_keys->xpub.pubkey)) return false;
            final_xpub = child.ToPublic();
        }
        // Has no valid key when only the range, and not the path, is hardened.
        last_hardened_xpub = path_keys->last_hardened;
    } else {
        // No element is hardened in this branch, so public steps suffice and provider is not
        // asked.
        for (const uint32_t elem : m_path) {
            ExtPubKey child;
            if (!parent_xpub.DeriveChild(child, elem)) return false;
            parent_xpub = child;
        }
        final_xpub = parent_xpub;
        assert(m_derive != DeriveType::HARDENED);
        if (m_derive == DeriveType::UNHARDENED && !parent_xpub.DeriveChild(final_xpub, pos)) return false;
    }

    // The outputs are written only after every step has succeeded, so a failed call leaves them as
    // they were.
    final_info_out = final_info;
    key_out = final_xpub.pubkey;

    if (write_cache) {
        // Hardened ranges need one cache entry per position. In the other cases the parent is
        // enough, as later positions follow from it by public steps.
        if (m_derive == DeriveType::HARDENED) {
            write_cache->CacheDerivedExtendedPubKey(m_key_index, pos, final_xpub);
        } else {
            write_cache->CacheParentExtendedPubKey(m_key_index, parent_xpub);
            // This entry lets ToNormalizedText write its text later without private keys.
            if (last_hardened_xpub.pubkey.IsValid()) {
                write_cache->CacheLastHardenedExtendedPubKey(m_key_index, last_hardened_xpub);
            }
        }
    }
    return true;
}

bool BIP32PubkeyProvider::ToNormalizedText(const SigningProvider& provider, std::string& out,
                                           const DescriptorCache* cache) const
{
    // A hardened range needs the private key at each position, so no public key further down could
    // stand in for the path. The full path is kept, with h as the marker.
    if (m_derive == DeriveType::HARDENED) {
        out = TextWithStyle(PubkeyTextStyle::PLAIN, true);
        return true;
    }
    // The last hardened step, scanning from the end.
    size_t split = m_path.size();
    while (split > 0 && (m_path[split - 1] >> 31) == 0) --split;
    // Neither the path nor the range has a hardened step here, so the plain text already allows
    // public derivation and contains no marker to normalize.
    if (split == 0) {
        out = ToText(PubkeyTextStyle::PLAIN);
        return true;
    }
    const std::vector<uint32_t> origin_path(m_path.begin(), m_path.begin() + split);
    const std::vector<uint32_t> rest(m_path.begin() + split, m_path.end());

    ExtPubKey xpub;
    // The cache is tried first because it needs no private key; a miss or an unset key falls back
    // to the path keys.
    if (!cache || !cache->GetCachedLastHardenedExtendedPubKey(m_key_index, xpub) || !xpub.pubkey.IsValid()) {
        PathExtKeys own;
        const PathExtKeys* path_keys = PathKeys(provider, own);
        if (!path_keys) return false;
        xpub = path_keys->last_hardened;
        // split is above zero, so the path has a hardened step, and deriving along it sets this
        // key.
        assert(xpub.pubkey.IsValid());
    }
    // The fingerprint is that of the root, because the origin path starts there, not at the key
    // being written.
    const auto fpr = KeyFingerprintOf(m_root_xpub.pubkey);
    out = "[" + EncodeHex(fpr) + FormatKeyPath(origin_path, false) + "]" + EncodeExtendedPubKey(xpub) +
          FormatKeyPath(rest, false);
    if (IsRanged()) {
        assert(m_derive == DeriveType::UNHARDENED);
        out += "/*";
    }
    return true;
}

/** A key origin in brackets around another provider. */
class OriginPubkeyProvider final : public PubkeyProvider
{
public:
    OriginPubkeyProvider(uint32_t key_index, KeyOriginInfo info, std::unique_ptr<PubkeyProvider> inner,
                         bool apostrophe)
        : PubkeyProvider(key_index), m_origin{std::move(info)}, m_inner{std::move(inner)},
          m_use_apostrophe{apostrophe}
    {
        // The methods below use m_inner without testing it.
        assert(m_inner);
    }

    bool DerivePubKey(uint32_t pos, const SigningProvider& provider, CPubKey& key, KeyOriginInfo& info,
                      const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        if (!m_inner->DerivePubKey(pos, provider, key, info, read_cache, write_cache)) return false;
        // The inner provider reports its path from its own root. With origin [d34db33f/44h] around
        // a key with path 1, position 7 gives fingerprint d34db33f and path 44h/1/7.
        info.fingerprint = m_origin.fingerprint;
        info.path.insert(info.path.begin(), m_origin.path.begin(), m_origin.path.end());
        return true;
    }
    bool IsRanged() const override { return m_inner->IsRanged(); }
    size_t KeySize() const override { return m_inner->KeySize(); }
    std::string ToText(PubkeyTextStyle style) const override
    {
        return OriginText(style == PubkeyTextStyle::COMPAT || m_use_apostrophe) + "]" + m_inner->ToText(style);
    }
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override
    {
        std::string inner;
        if (!m_inner->ToPrivateText(provider, inner)) return false;
        out = OriginText(m_use_apostrophe) + "]" + inner;
        return true;
    }
    bool ToNormalizedText(const SigningProvider& provider, std::string& out,
                          const DescriptorCache* cache) const override
    {
        std::string inner;
        if (!m_inner->ToNormalizedText(provider, inner, cache)) return false;
        // An inner key that moved its hardened steps into an origin: one bracket, with our fingerprint first.
        if (!inner.empty() && inner[0] == '[') {
            // The nine characters cut are the bracket and the eight hex digits. Origin
            // [d34db33f/44h and inner [aabbccdd/0h]xpub/1 join to [d34db33f/44h/0h]xpub/1, the
            // closing bracket coming from the inner text.
            out = OriginText(false) + inner.substr(9);
        } else {
            out = OriginText(false) + "]" + inner;
        }
        return true;
    }
    bool DerivePrivKey(uint32_t pos, const SigningProvider& provider, CKey& key) const override
    {
        return m_inner->DerivePrivKey(pos, provider, key);
    }
    void ExpandPathKeys(const SigningProvider& provider, FlatSigningProvider& out) const override
    {
        // Path keys are filed by root and path, which an origin does not change.
        m_inner->ExpandPathKeys(provider, out);
    }
    std::optional<CPubKey> RootPubKey() const override { return m_inner->RootPubKey(); }
    std::optional<ExtPubKey> RootExtendedPubKey() const override { return m_inner->RootExtendedPubKey(); }
    std::unique_ptr<PubkeyProvider> Clone() const override
    {
        // The inner provider has a single owner, so the copy needs its own clone.
        return std::make_unique<OriginPubkeyProvider>(m_key_index, m_origin, m_inner->Clone(), m_use_apostrophe);
    }

private:
    /** "[" fingerprint path, without the closing bracket. */
    std::string OriginText(bool apostrophe) const
    {
        return "[" + EncodeHex(m_origin.fingerprint) + FormatKeyPath(m_origin.path, apostrophe);
    }

    const KeyOriginInfo m_origin;
    const std::unique_ptr<PubkeyProvider> m_inner;
    const bool m_use_apostrophe;
};

} // namespace

// The provider classes sit in an unnamed namespace, so other source files create them through this
// function and the two after it.
std::unique_ptr<PubkeyProvider> MakeConstPubkeyProvider(uint32_t key_index, const CPubKey& key, bool xonly)
{
    return std::make_unique<ConstPubkeyProvider>(key_index, key, xonly);
}

std::unique_ptr<PubkeyProvider> MakeBIP32PubkeyProvider(uint32_t key_index, const ExtPubKey& xpub,
                                                        std::vector<uint32_t> path, DeriveType derive,
                                                        bool apostrophe)
{
    return std::make_unique<BIP32PubkeyProvider>(key_index, xpub, std::move(path), derive, apostrophe);
}

// Takes over inner, which must not be null.
std::unique_ptr<PubkeyProvider> MakeOriginPubkeyProvider(uint32_t key_index, KeyOriginInfo info,
                                                         std::unique_ptr<PubkeyProvider> inner, bool apostrophe)
{
    return std::make_unique<OriginPubkeyProvider>(key_index, std::move(info), std::move(inner), apostrophe);
}

// --- ML-DSA seed material --------------------------------------------------------------------------------------------

bool PubkeyProvider::RootPrivKeyBytes(const SigningProvider& provider, SecureBytes& out) const
{
    const std::optional<ExtPubKey> root = RootExtendedPubKey();
    if (!root) return false;
    CKey key;
    if (!provider.GetKey(root->pubkey.GetID(), key)) return false;
    // These are the bare bytes of the root key. The path plays no part, so all paths and positions
    // under one root give the same bytes.
    out.assign(key.begin(), key.end());
    return true;
}

bool PubkeyProvider::ModernSigPolicySeedMaterial(uint32_t pos, const SigningProvider& provider, SecureBytes& out) const
{
    if (RootPrivKeyBytes(provider, out)) return true;
    // Kept path keys could still yield a private key per position without the root key. Refusing
    // here keeps the material of a ranged key from depending on pos.
    if (IsRanged()) return false;
    CKey key;
    if (!DerivePrivKey(pos, provider, key)) return false;
    out.assign(key.begin(), key.end());
    return true;
}

bool PubkeyProvider::ModernSigSeedMaterial(uint32_t pos, const SigningProvider& provider, SecureBytes& out) const
{
    // A seed held by the provider goes before material from keys.
    if (provider.GetModernSigSeed(out) && !out.empty()) return true;
    // Drops whatever the failed lookup left behind, so out is empty when no other source is found
    // either.
    out.clear();
    return ModernSigPolicySeedMaterial(pos, provider, out);
}

uint32_t MlDsaSeedIndex(uint32_t index, const std::vector<uint32_t>& path)
{
    // Looks at the second-last step with its hardened bit masked, the change step in a BIP44
    // layout. Index 5 under .../1/5 becomes 0x80000005 and under .../0/5 stays 5, so the two
    // branches do not share seed indexes.
    if (path.size() >= 2 && (path[path.size() - 2] & 0x7FFFFFFFU) == 1) return index | 0x80000000U;
    return index;
}

// --- Key expression text ---------------------------------------------------------------------------------------------

std::optional<uint32_t> ParseKeyPathElement(std::string_view elem, bool& apostrophe, std::string& error)
{
    bool hardened = false;
    if (!elem.empty() && (elem.back() == '\'' || elem.back() == 'h')) {
        // One flag serves the whole key expression, and an element without a marker leaves it
        // alone. The last marker read therefore decides how all of them are printed.
        apostrophe = elem.back() == '\'';
        elem.remove_suffix(1);
        hardened = true;
    }
    uint32_t value;
    if (!ParseUnsigned32(elem, &value)) {
        error = textformat::format("Key path value '%s' is not a valid uint32", std::string{elem});
        return std::nullopt;
    }
    // The top bit is the hardened flag, so it must not come in through the number: 2147483647 is
    // the largest value accepted.
    if (value >= 0x80000000U) {
        error = textformat::format("Key path value %u is out of range", value);
        return std::nullopt;
    }
    // 44h gives 0x8000002C.
    return value | (hardened ? 0x80000000U : 0U);
}

// Appends one path, or one per alternative of a <a;b> element. On failure out is untouched and
// error is set.
bool ParseKeyPathSegments(std::span<const std::string_view> split, std::vector<std::vector<uint32_t>>& out,
                          bool& apostrophe, std::string& error, bool allow_multipath)
{
    std::vector<uint32_t> path;
    std::optional<size_t> multipath_index;
    std::vector<uint32_t> alternatives;
    // Element 0 is the key or the fingerprint in front of the path. A split with nothing after it
    // still yields one empty path, on which ParseKeyExpression relies.
    for (size_t i = 1; i < split.size(); ++i) {
        const std::string_view elem = split[i];
        if (!elem.empty() && elem.front() == '<' && elem.back() == '>') {
            if (!allow_multipath) {
                error = textformat::format(
                    "Key path value '%s' specifies multipath in a section where multipath is not allowed",
                    std::string{elem});
                return false;
            }
            if (multipath_index) {
                error = "Multiple multipath key path specifiers found";
                return false;
            }
            const std::vector<std::string_view> items = util::SplitStringView(elem.substr(1, elem.size() - 2), ";");
            if (items.size() < 2) {
                error = "Multipath key path specifiers must have at least two items";
                return false;
            }
            for (const std::string_view item : items) {
                const std::optional<uint32_t> value = ParseKeyPathElement(item, apostrophe, error);
                if (!value) return false;
                // The hardened bit is part of the value, so 0 and 0h count as different
                // alternatives.
                if (std::find(alternatives.begin(), alternatives.end(), *value) != alternatives.end()) {
                    error = textformat::format("Duplicated key path value %u in multipath specifier", *value);
                    return false;
                }
                alternatives.push_back(*value);
            }
            multipath_index = path.size();
            // Holds the place of the alternative until the loop at the end writes it.
            path.push_back(0);
        } else {
            const std::optional<uint32_t> value = ParseKeyPathElement(elem, apostrophe, error);
            if (!value) return false;
            path.push_back(*value);
        }
    }
    if (!multipath_index) {
        out.push_back(std::move(path));
        return true;
    }
    // 84h/<0;1>/5 yields 84h/0/5 and 84h/1/5, in the order written.
    for (const uint32_t alternative : alternatives) {
        path[*multipath_index] = alternative;
        out.push_back(path);
    }
    return true;
}

// An empty result means failure, with error set. Tries hex, then WIF, then an extended key.
PubkeyProviders ParseKeyExpressionInner(uint32_t key_index, std::string_view text, ParseScriptContext ctx,
                                        FlatSigningProvider& out, bool& apostrophe, std::string& error)
{
    PubkeyProviders result;
    std::vector<std::string_view> split = util::SplitStringView(text, "/");
    const std::string_view key_text = split[0];
    if (key_text.empty()) {
        error = "No key provided";
        return {};
    }
    // Depends on the order in which ParseScriptContext lists its values: a context placed before
    // P2SH would accept uncompressed keys.
    const bool uncompressed_allowed = ctx <= ParseScriptContext::P2SH;
    if (split.size() == 1 && IsHexString(key_text)) {
        const std::vector<uint8_t> data = ParseHexBytes(key_text);
        const CPubKey pubkey(data);
        // Tested ahead of the curve check so that hybrid keys get an error of their own.
        if (pubkey.IsValid() && (pubkey[0] == 0x06 || pubkey[0] == 0x07)) {
            error = "Hybrid public keys are not allowed";
            return {};
        }
        if (pubkey.ParsesOnCurve()) {
            if (uncompressed_allowed || pubkey.IsCompressed()) {
                result.push_back(MakeConstPubkeyProvider(key_index, pubkey, false));
                return result;
            }
            error = "Uncompressed keys are not allowed";
            return {};
        }
        // A 33-byte key in tr() was accepted above and keeps its full text. Bare 32 bytes are an X
        // coordinate, put behind 0x02 because x-only keys stand for the point with even Y.
        if (data.size() == 32 && ctx == ParseScriptContext::P2TR) {
            unsigned char full[33] = {0x02};
            std::copy(data.begin(), data.end(), full + 1);
            const CPubKey even(std::span<const uint8_t>{full, 33});
            if (even.ParsesOnCurve()) {
                result.push_back(MakeConstPubkeyProvider(key_index, even, true));
                return result;
            }
        }
        error = textformat::format("Pubkey '%s' is invalid", std::string{key_text});
        return {};
    }
    if (split.size() == 1) {
        // Text that is no WIF key gives an invalid key here and goes on to the extended key
        // decoders.
        const CKey key = DecodeWifSecret(key_text);
        if (key.IsValid()) {
            if (!uncompressed_allowed && !key.IsCompressed()) {
                error = "Uncompressed keys are not allowed";
                return {};
            }
            const CPubKey pubkey = key.ComputePubKey();
            // Filed under the id of the real public key, parity included. In P2TR the provider
            // keeps the even form, and FindKey searches the candidate ids.
            out.keys.emplace(pubkey.GetID(), key);
            result.push_back(MakeConstPubkeyProvider(key_index, pubkey, ctx == ParseScriptContext::P2TR));
            return result;
        }
    }
    const ExtPrivKey xprv = DecodeExtendedKey(key_text);
    ExtPubKey xpub = DecodeExtendedPubKey(key_text);
    if (!xprv.m_key.IsValid() && !xpub.pubkey.IsValid()) {
        error = textformat::format("key '%s' is not valid", std::string{key_text});
        return {};
    }
    DeriveType derive = DeriveType::NON_RANGED;
    const std::string_view last = split.back();
    // The wildcard is taken off before the path is parsed, so it is understood as the last element
    // only.
    if (last == "*") {
        derive = DeriveType::UNHARDENED;
        split.pop_back();
    } else if (last == "*'" || last == "*h") {
        derive = DeriveType::HARDENED;
        apostrophe = last == "*'";
        split.pop_back();
    }
    std::vector<std::vector<uint32_t>> paths;
    if (!ParseKeyPathSegments(split, paths, apostrophe, error, true)) return {};
    if (xprv.m_key.IsValid()) {
        // From here on both kinds of text have a public root. Only the root private key is filed
        // in out; keys along the path are derived when asked for.
        xpub = xprv.ToPublic();
        out.keys.emplace(xpub.pubkey.GetID(), xprv.m_key);
    }
    for (std::vector<uint32_t>& path : paths) {
        // The alternatives of one expression all carry the same key_index.
        result.push_back(MakeBIP32PubkeyProvider(key_index, xpub, std::move(path), derive, apostrophe));
    }
    return result;
}

PubkeyProviders ParseKeyExpression(uint32_t key_index, std::string_view text, ParseScriptContext ctx,
                                   FlatSigningProvider& out, std::string& error)
{
    bool apostrophe = false;
    const std::vector<std::string_view> origin_split = util::SplitStringView(text, "]");
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return {};
    }
    if (origin_split.size() == 1) return ParseKeyExpressionInner(key_index, text, ctx, out, apostrophe, error);
    const std::string_view origin_text = origin_split[0];
    if (origin_text.empty() || origin_text[0] != '[') {
        // An empty part means that the text began with the closing bracket, so that is the
        // character reported.
        error = textformat::format("Key origin start '[ character expected but not found, got '%c' instead",
                                   origin_text.empty() ? ']' : origin_text[0]);
        return {};
    }
    const std::vector<std::string_view> slash_split = util::SplitStringView(origin_text.substr(1), "/");
    const std::string_view fpr_hex = slash_split[0];
    if (fpr_hex.size() != 8) {
        error = textformat::format("Fingerprint is not 4 bytes (%u characters instead of 8 characters)",
                                   fpr_hex.size());
        return {};
    }
    if (!IsHexString(fpr_hex)) {
        error = textformat::format("Fingerprint '%s' is not hex", std::string{fpr_hex});
        return {};
    }
    const std::vector<uint8_t> fpr_bytes = ParseHexBytes(fpr_hex);
    assert(fpr_bytes.size() == 4);
    KeyOriginInfo info;
    std::copy(fpr_bytes.begin(), fpr_bytes.end(), info.fingerprint.begin());
    std::vector<std::vector<uint32_t>> path;
    if (!ParseKeyPathSegments(slash_split, path, apostrophe, error, false)) return {};
    // Multipath is refused in an origin, so there is exactly one path, possibly empty.
    info.path = path.at(0);
    // The marker flag is shared with the key part, and the origin providers are built afterwards.
    // In [d34db33f/44h]xpub/1' the origin is therefore printed with an apostrophe as well.
    PubkeyProviders inner = ParseKeyExpressionInner(key_index, origin_split[1], ctx, out, apostrophe, error);
    if (inner.empty()) return {};
    PubkeyProviders result;
    result.reserve(inner.size());
    for (std::unique_ptr<PubkeyProvider>& provider : inner) {
        result.push_back(MakeOriginPubkeyProvider(key_index, info, std::move(provider), apostrophe));
    }
    return result;
}

} // namespace descriptors
