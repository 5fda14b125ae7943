// Output descriptors: short texts that name sets of output scripts (pk(), wpkh(), sh(), tr(), mldsa(), ...), their
// 8-character checksum, the immutable descriptor objects that expand at a derivation position into output scripts
// and signing data, print themselves back as text, and the cache of derived keys and ML-DSA programs that lets a
// descriptor expand again without private keys.

#ifndef ORRINDEL_SCRIPT_DESCRIPTOR_H
#define ORRINDEL_SCRIPT_DESCRIPTOR_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// --- Checksum ------------------------------------------------------------------------------------------------------

/** The 8 checksum characters of text, or the empty string when text holds a character outside the 95 printable
 *  ASCII characters. */
std::string ComputeDescriptorChecksum(std::span<const char> text);

/**
 * Checks the optional "#checksum" suffix of sp. On success sp is narrowed to the part before "#", the computed
 * checksum goes to out_checksum (when given) and the result is true. On failure sp is unchanged and error receives
 * one message, tested in this order: "Multiple '#' symbols", "Missing checksum" (only with require_checksum),
 * "Expected 8 character checksum, not %u characters", "Invalid characters in payload", "Provided checksum '%s' does
 * not match computed checksum '%s'".
 */
bool CheckDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error,
                             std::string* out_checksum = nullptr);

/** The checksum text should carry (that of the part before "#"), or empty when the check fails. */
std::string DescriptorChecksum(const std::string& text);

/** text + "#" + its checksum (a lone "#" when text holds an invalid character). */
std::string AppendDescriptorChecksum(const std::string& text);

// --- Cache ---------------------------------------------------------------------------------------------------------

/** An ML-DSA program kept in a descriptor cache, with its kind tag (1 ML-DSA-44, 2 ML-DSA-87; 44 and 87 are read
 *  too). */
struct ModernSigCacheEntry {
    uint256 program;
    uint8_t kind_tag{0};
    friend bool operator==(const ModernSigCacheEntry&, const ModernSigCacheEntry&) = default;
};

using ExtPubKeyMap = std::unordered_map<uint32_t, ExtPubKey>;
using ExtPubKeyMapMap = std::unordered_map<uint32_t, ExtPubKeyMap>;
using ModernSigProgramMap = std::unordered_map<uint32_t, ModernSigCacheEntry>;

/**
 * The extended public keys and ML-DSA programs that expanding one descriptor produced, keyed by key-expression
 * position (and child index for keys under a hardened range), respectively by program key. A value type; its owner
 * serialises writes, while any number of readers may expand from it when nobody writes.
 */
class DescriptorCache
{
public:
    /** Writers replace an existing entry under the same key. */
    void CacheParentExtendedPubKey(uint32_t key_exp_pos, const ExtPubKey& xpub);
    void CacheLastHardenedExtendedPubKey(uint32_t key_exp_pos, const ExtPubKey& xpub);
    void CacheDerivedExtendedPubKey(uint32_t key_exp_pos, uint32_t der_index, const ExtPubKey& xpub);
    void CacheModernSigProgram(uint32_t program_key, const uint256& program, uint8_t kind_tag);

    /** Readers: false with the output untouched when absent. */
    bool GetCachedParentExtendedPubKey(uint32_t key_exp_pos, ExtPubKey& xpub) const;
    bool GetCachedLastHardenedExtendedPubKey(uint32_t key_exp_pos, ExtPubKey& xpub) const;
    bool GetCachedDerivedExtendedPubKey(uint32_t key_exp_pos, uint32_t der_index, ExtPubKey& xpub) const;
    bool GetCachedModernSigProgram(uint32_t program_key, uint256& program, uint8_t& kind_tag) const;

    ExtPubKeyMap ParentExtendedPubKeys() const { return m_parent_xpubs; }
    ExtPubKeyMap LastHardenedExtendedPubKeys() const { return m_last_hardened_xpubs; }
    ExtPubKeyMapMap DerivedExtendedPubKeys() const { return m_derived_xpubs; }
    ModernSigProgramMap ModernSigPrograms() const { return m_modernsig_programs; }

    /**
     * Adds every entry of other that this cache lacks and returns a cache of exactly those entries. An entry that
     * this cache holds with another value is a conflict: std::runtime_error "MergeAndDiff: New cached ... does not
     * match ..." is thrown and this cache is left exactly as it was (every entry is checked before any is added).
     * Extended keys compare without their version prefix.
     */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);

    /**
     * Erases every entry whose key entries holds, whatever its value: given the caches MergeAndDiff returned (which
     * hold only what was new to this cache), it takes back exactly what they added. A child map left empty goes too;
     * the writers never leave one empty, so this cache is then as it was before the merges.
     */
    void EraseEntries(const DescriptorCache& entries);

private:
    ExtPubKeyMapMap m_derived_xpubs;
    ExtPubKeyMap m_parent_xpubs;
    ExtPubKeyMap m_last_hardened_xpubs;
    ModernSigProgramMap m_modernsig_programs;
};

// --- Descriptors ---------------------------------------------------------------------------------------------------

/**
 * An immutable tree that describes a set of output scripts. Every operation is const and writes only to objects its
 * caller passes in, so one descriptor may be used from several threads at once. Positions are derivation indexes
 * below 2^31; a larger one makes every expansion that needs it fail (false), never abort.
 */
class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** Some key expression, at any depth, derives per position. */
    virtual bool IsRange() const = 0;
    /** Enough is known to sign for its scripts (false for addr() and raw()). */
    virtual bool IsSolvable() const = 0;
    /** The text with checksum; compat writes every hardened marker as "'". */
    virtual std::string ToText(bool compat = false) const = 0;
    /** Its scripts are all of one type (false only for combo()). */
    virtual bool IsSingleType() const = 0;
    /** The text with private keys from provider; false when one key has none there (or for addr() and raw()). */
    virtual bool ToPrivateText(const SigningProvider& provider, std::string& out) const = 0;
    /** The text with every hardened step moved into key origins, so that it expands without private keys; keys come
     *  from cache when it holds them, else from provider. False when neither has them. */
    virtual bool ToNormalizedText(const SigningProvider& provider, std::string& out,
                                  const DescriptorCache* cache = nullptr) const = 0;
    /** The scripts at pos, with the public data to sign for them in out; write_cache, when given, receives what
     *  a later ExpandScriptsFromCache needs. False (output_scripts and out untouched) when a key cannot be
     *  derived. */
    virtual bool ExpandScripts(uint32_t pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                               FlatSigningProvider& out, DescriptorCache* write_cache = nullptr) const = 0;
    /** As ExpandScripts, from read_cache alone. */
    virtual bool ExpandScriptsFromCache(uint32_t pos, const DescriptorCache& read_cache,
                                        std::vector<CScript>& output_scripts, FlatSigningProvider& out) const = 0;
    /** False when ExpandScriptsFromCache at pos fails for certain because read_cache lacks an ML-DSA program it
     *  needs: a lookup that spares callers with private keys a key derivation before they derive anyway. True
     *  otherwise, though the expansion may still fail. */
    virtual bool MayExpandFromCache(uint32_t pos, const DescriptorCache& read_cache) const = 0;
    /** Adds the private keys (and ML-DSA seeds) at pos that provider can produce; others are skipped silently. */
    virtual void ExpandPrivateKeys(uint32_t pos, const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    /**
     * Adds to out (secret data) the extended keys derived along the path written after each extended key whose root
     * private key provider holds. ExpandScripts and ExpandPrivateKeys with a provider that also holds them derive
     * each position from the end of the path instead of from the root, with the same results: for many positions
     * that saves all but one step of each derivation.
     */
    virtual void ExpandPathKeys(const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    virtual std::optional<OutputType> ProducedOutputType() const = 0;
    /** Bytes of the output script, when known. */
    virtual std::optional<int64_t> OutputScriptSize() const = 0;
    /** Weight units of the spending data, when known; use_max_sig assumes the largest signatures. */
    virtual std::optional<int64_t> MaxSpendWeight(bool use_max_sig) const = 0;
    virtual std::optional<int64_t> MaxSpendStackItems() const = 0;
    /** Adds the root keys of every key expression: plain keys to pubkeys, extended keys to ext_pubs. */
    virtual void CollectRootKeys(std::set<CPubKey>& pubkeys, std::set<ExtPubKey>& ext_pubs) const = 0;
};

/**
 * Parses descriptor text (with its checksum, which require_checksum makes mandatory): one descriptor, or one per
 * alternative when its keys carry multipath elements. Private keys in the text go to out. Empty on failure, with one
 * message in error.
 */
std::vector<std::unique_ptr<Descriptor>> ParseDescriptors(std::string_view text, FlatSigningProvider& out,
                                                          std::string& error, bool require_checksum = false);

/** The most specific descriptor of script that provider's knowledge supports; addr() or raw() when nothing more
 *  is known. Never null. */
std::unique_ptr<Descriptor> InferDescriptorFromScript(const CScript& script, const SigningProvider& provider);

/** SHA-256 of the descriptor's compatibility text with its checksum: what the wallet identifies it by. */
uint256 DescriptorIdOf(const Descriptor& descriptor);

#endif // ORRINDEL_SCRIPT_DESCRIPTOR_H
