// A text of everything a descriptor expansion gives (scripts, public keys, origins, ML-DSA programs and seeds,
// private keys, cache entries), so that tests can compare two ways of expanding in one assertion and digest many.

#ifndef ORRINDEL_TEST_DESCRIPTORS_EXPANSION_TEXT_UTIL_H
#define ORRINDEL_TEST_DESCRIPTORS_EXPANSION_TEXT_UTIL_H

#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace expansion_text {

inline std::string ExpansionHex(std::span<const unsigned char> bytes) { return EncodeHex(bytes); }

inline std::string ScriptHex(const CScript& script) { return ExpansionHex({script.data(), script.size()}); }

// An invalid public key becomes "-", so an entry holding one still shows up in the text and isn't
// passed to the encoder.
inline std::string XpubText(const ExtPubKey& xpub)
{
    return xpub.pubkey.IsValid() ? EncodeExtendedPubKey(xpub) + "@" + std::to_string(int{xpub.nDepth}) : "-";
}

// Works on a copied list of keys, so the order of the text doesn't depend on how the map itself
// iterates. The keys must convert to uint32_t.
template <typename Map>
std::vector<uint32_t> SortedKeys(const Map& map)
{
    std::vector<uint32_t> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Writes the entry kinds in a fixed order, each sorted by key, so two caches with equal entries
// give equal text. An empty cache gives an empty string.
inline std::string CacheText(const DescriptorCache& cache)
{
    std::string text;
    const ExtPubKeyMap parents = cache.ParentExtendedPubKeys();
    for (const uint32_t k : SortedKeys(parents)) text += " parent" + std::to_string(k) + "=" + XpubText(parents.at(k));
    const ExtPubKeyMap hardened = cache.LastHardenedExtendedPubKeys();
    for (const uint32_t k : SortedKeys(hardened)) {
        text += " hardened" + std::to_string(k) + "=" + XpubText(hardened.at(k));
    }
    const ExtPubKeyMapMap derived = cache.DerivedExtendedPubKeys();
    for (const uint32_t k : SortedKeys(derived)) {
        // Both levels are sorted; outer key 0 with inner key 5 is written as " derived0/5=".
        for (const uint32_t i : SortedKeys(derived.at(k))) {
            text += " derived" + std::to_string(k) + "/" + std::to_string(i) + "=" + XpubText(derived.at(k).at(i));
        }
    }
    const ModernSigProgramMap programs = cache.ModernSigPrograms();
    for (const uint32_t k : SortedKeys(programs)) {
        text += " program" + std::to_string(k) + "=" + programs.at(k).program.GetHex() + "/" +
                std::to_string(int{programs.at(k).kind_tag});
    }
    return text;
}

// Walks the containers in their own order, without the sorting CacheText does. For scripts, public
// keys and private keys only the values are written, not the ids they are stored under.
inline std::string ProviderText(const FlatSigningProvider& p)
{
    std::string text;
    for (const auto& [id, script] : p.scripts) text += " script=" + ScriptHex(script);
    for (const auto& [id, pubkey] : p.pubkeys) text += " pubkey=" + ExpansionHex(pubkey);
    for (const auto& [id, origin] : p.origins) {
        text += " origin=" + ExpansionHex(origin.first) + "[" + ExpansionHex(origin.second.fingerprint);
        // Steps are plain decimal numbers with the hardened bit included: deadbeef/84h/0h is
        // written as [deadbeef/2147483732/2147483648].
        for (const uint32_t step : origin.second.path) text += "/" + std::to_string(step);
        text += "]";
    }
    for (const auto& [id, key] : p.keys) {
        // These are the raw secret bytes; whether the key is compressed isn't part of the text.
        text += " key=" + ExpansionHex(std::span<const unsigned char>{key.begin(), key.size()});
    }
    for (const auto& [program, info] : p.modernsig_key_info) {
        text += " info=" + program.GetHex() + "/" + std::to_string(int{info.kind_tag}) + "/" +
                ExpansionHex(info.key_id);
    }
    // Only the number is written, even when it is zero, so the result is never empty.
    text += " unresolved=" + std::to_string(p.modernsig_unresolved.size());
    for (const auto& [program, seed] : p.modernsig_key_seeds) {
        text += " seed=" + program.GetHex() + ":" + ExpansionHex(seed);
    }
    return text;
}

/** Everything expanding desc at pos with provider gives, its private data included, as text. */
inline std::string ExpansionText(const Descriptor& desc, uint32_t pos, const SigningProvider& provider)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache cache;
    // The cache starts empty and is filled here, for the replay below. Two failing expansions
    // compare equal, since both give only this marker.
    if (!desc.ExpandScripts(pos, provider, scripts, out, &cache)) return "<expansion failed>";
    std::string text = "scripts:";
    for (const CScript& script : scripts) text += " " + ScriptHex(script);
    text += "\nout:" + ProviderText(out) + "\ncache:" + CacheText(cache);
    // A separate provider keeps what the private expansion adds apart from the output above.
    FlatSigningProvider priv;
    desc.ExpandPrivateKeys(pos, provider, priv);
    text += "\nprivate:" + ProviderText(priv);
    std::vector<CScript> from_cache;
    FlatSigningProvider cached_out;
    // The replay gets no signing provider, only the cache. Just the scripts are compared;
    // cached_out is dropped.
    if (!desc.ExpandScriptsFromCache(pos, cache, from_cache, cached_out) || from_cache != scripts) {
        text += "\n<cache does not reproduce the scripts>";
    }
    return text;
}

} // namespace expansion_text

#endif // ORRINDEL_TEST_DESCRIPTORS_EXPANSION_TEXT_UTIL_H
