// The inside of the descriptor module, shared by its units (key expressions and their providers, the common
// descriptor implementation, the classic and ML-DSA descriptor classes, and the parser built on them). Outside code
// uses script/descriptor.h only; tests include this header to build descriptors piece by piece.

#ifndef ORRINDEL_SCRIPT_DESCRIPTOR_IMPL_H
#define ORRINDEL_SCRIPT_DESCRIPTOR_IMPL_H

#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace descriptors {

/** Where a script or key expression is read; the values are compared numerically (uncompressed keys only at most
 *  P2SH, x-only keys only in P2TR). */
enum class ParseScriptContext : uint8_t {
    TOP = 0,    //!< the whole text; also the key of combo()
    P2SH = 1,   //!< directly inside sh()
    P2WPKH = 2, //!< the key of wpkh() and the keys of the ML-DSA functions
    P2WSH = 3,  //!< directly inside wsh()
    P2TR = 4,   //!< the keys and leaves of tr(), the key of rawtr()
};

/** The range marker of an extended key. */
enum class DeriveType : uint8_t {
    NON_RANGED = 0,
    UNHARDENED = 1, //!< "*"
    HARDENED = 2,   //!< "*'" or "*h"
};

/** How a key expression prints its hardened markers. */
enum class PubkeyTextStyle : uint8_t {
    PLAIN = 0,  //!< as written ("'" or "h", remembered per expression)
    COMPAT = 1, //!< always "'"
};

/** The text forms of a descriptor. */
enum class DescriptorTextForm : uint8_t {
    PUBLIC = 0,
    PRIVATE = 1,    //!< private keys where the signing provider has them; may fail
    NORMALIZED = 2, //!< hardened steps moved into key origins; may fail
    COMPAT = 3,     //!< as PUBLIC with every hardened marker "'"
};

/** Positions at or above this are refused by every derivation. */
inline constexpr uint32_t DESCRIPTOR_POSITION_LIMIT = 0x80000000U;

/**
 * The parsed form of one key expression: which public key (and origin) it stands for at a position, its private
 * key, and its texts. Immutable; the caches and providers passed in belong to the caller.
 */
class PubkeyProvider
{
public:
    explicit PubkeyProvider(uint32_t key_index) : m_key_index{key_index} {}
    virtual ~PubkeyProvider() = default;

    /** The key and origin at pos; reads read_cache when given (then needs no private key), records into write_cache
     *  when given. False for a position of 2^31 or more when the key is ranged or derived. */
    virtual bool DerivePubKey(uint32_t pos, const SigningProvider& provider, CPubKey& key, KeyOriginInfo& info,
                              const DescriptorCache* read_cache = nullptr,
                              DescriptorCache* write_cache = nullptr) const = 0;
    virtual bool IsRanged() const = 0;
    /** Bytes of the serialized public key (33 or 65). */
    virtual size_t KeySize() const = 0;
    virtual std::string ToText(PubkeyTextStyle style = PubkeyTextStyle::PLAIN) const = 0;
    virtual bool ToPrivateText(const SigningProvider& provider, std::string& out) const = 0;
    virtual bool ToNormalizedText(const SigningProvider& provider, std::string& out,
                                  const DescriptorCache* cache = nullptr) const = 0;
    virtual bool DerivePrivKey(uint32_t pos, const SigningProvider& provider, CKey& key) const = 0;
    /** Adds to out the keys derived along the key's path from a root private key that provider holds, for
     *  Descriptor::ExpandPathKeys; nothing for a key without a path to derive along. */
    virtual void ExpandPathKeys(const SigningProvider& provider, FlatSigningProvider& out) const {}
    virtual std::optional<CPubKey> RootPubKey() const = 0;
    virtual std::optional<ExtPubKey> RootExtendedPubKey() const = 0;
    virtual std::unique_ptr<PubkeyProvider> Clone() const = 0;

    /** The 32 secret bytes of the root extended key's private key, when provider holds it. */
    bool RootPrivKeyBytes(const SigningProvider& provider, SecureBytes& out) const;
    /** ML-DSA seed material for the single-key functions: the provider-wide seed, else RootPrivKeyBytes, else (for a
     *  key that is not ranged) the private key at pos. */
    bool ModernSigSeedMaterial(uint32_t pos, const SigningProvider& provider, SecureBytes& out) const;
    /** As ModernSigSeedMaterial without the provider-wide seed (the policy functions). */
    bool ModernSigPolicySeedMaterial(uint32_t pos, const SigningProvider& provider, SecureBytes& out) const;

    uint32_t KeyIndex() const { return m_key_index; }

protected:
    //! Position of the key expression in its descriptor; the caches are keyed by it.
    const uint32_t m_key_index;
};

using PubkeyProviders = std::vector<std::unique_ptr<PubkeyProvider>>;

/** A list holding just key. */
PubkeyProviders SinglePubkeyArg(std::unique_ptr<PubkeyProvider> key);

/** A fixed key; xonly when it stands for its 32-byte x coordinate (key then is 0x02 followed by it). */
std::unique_ptr<PubkeyProvider> MakeConstPubkeyProvider(uint32_t key_index, const CPubKey& key, bool xonly);
/** An extended key, the path written after it, the range marker and the marker style. */
std::unique_ptr<PubkeyProvider> MakeBIP32PubkeyProvider(uint32_t key_index, const ExtPubKey& xpub,
                                                        std::vector<uint32_t> path, DeriveType derive,
                                                        bool apostrophe);
/** A key origin in brackets around inner. */
std::unique_ptr<PubkeyProvider> MakeOriginPubkeyProvider(uint32_t key_index, KeyOriginInfo info,
                                                         std::unique_ptr<PubkeyProvider> inner, bool apostrophe);

/**
 * Parses one key expression (already cut out of its function's arguments) at position key_index in ctx: one
 * provider, or one per alternative of a multipath element in written order. Private keys found in the text go to
 * out (existing entries stay). Empty with error set on failure.
 */
PubkeyProviders ParseKeyExpression(uint32_t key_index, std::string_view text, ParseScriptContext ctx,
                                   FlatSigningProvider& out, std::string& error);
/** The key without origin brackets; apostrophe is the style flag shared with the origin. */
PubkeyProviders ParseKeyExpressionInner(uint32_t key_index, std::string_view text, ParseScriptContext ctx,
                                        FlatSigningProvider& out, bool& apostrophe, std::string& error);
/** Parses pieces 1.. of a "/"-split key into out (one path per multipath alternative, or exactly one). */
bool ParseKeyPathSegments(std::span<const std::string_view> split, std::vector<std::vector<uint32_t>>& out,
                          bool& apostrophe, std::string& error, bool allow_multipath);
/** One path element: a number below 2^31, optionally hardened by "'" or "h". */
std::optional<uint32_t> ParseKeyPathElement(std::string_view elem, bool& apostrophe, std::string& error);

/** The ML-DSA derivation index of index for a key at origin path: with the top bit set when the second-to-last
 *  element (hardened bit ignored) is 1. */
uint32_t MlDsaSeedIndex(uint32_t index, const std::vector<uint32_t>& path);

/**
 * The common implementation of every descriptor class: key expressions, function name and nested descriptors,
 * with expansion, text and queries built on the per-class BuildScripts and ExtraArgText.
 */
class DescriptorImpl : public Descriptor
{
public:
    DescriptorImpl(PubkeyProviders pubkeys, std::string name);
    DescriptorImpl(PubkeyProviders pubkeys, std::unique_ptr<DescriptorImpl> script, std::string name);
    DescriptorImpl(PubkeyProviders pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts, std::string name);

    bool IsRange() const override;
    bool IsSolvable() const override;
    std::string ToText(bool compat = false) const override;
    bool IsSingleType() const override { return true; }
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override;
    bool ToNormalizedText(const SigningProvider& provider, std::string& out,
                          const DescriptorCache* cache = nullptr) const override;
    bool ExpandScripts(uint32_t pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                       FlatSigningProvider& out, DescriptorCache* write_cache = nullptr) const override;
    bool ExpandScriptsFromCache(uint32_t pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                                FlatSigningProvider& out) const override;
    /** True unless a nested descriptor answers false. */
    bool MayExpandFromCache(uint32_t pos, const DescriptorCache& read_cache) const override;
    void ExpandPrivateKeys(uint32_t pos, const SigningProvider& provider, FlatSigningProvider& out) const override;
    void ExpandPathKeys(const SigningProvider& provider, FlatSigningProvider& out) const override;
    std::optional<OutputType> ProducedOutputType() const override { return std::nullopt; }
    std::optional<int64_t> OutputScriptSize() const override { return std::nullopt; }
    std::optional<int64_t> MaxSpendWeight(bool) const override { return std::nullopt; }
    std::optional<int64_t> MaxSpendStackItems() const override { return std::nullopt; }
    void CollectRootKeys(std::set<CPubKey>& pubkeys, std::set<ExtPubKey>& ext_pubs) const override;

    /** The non-key argument written before the keys (threshold, address, hex script); empty when none. */
    virtual std::string ExtraArgText() const { return {}; }
    /** The output scripts from the keys derived at a position (one per key expression, in order) and the single
     *  script of each nested descriptor; may add signing data to out. */
    virtual std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript> scripts,
                                              FlatSigningProvider& out) const = 0;
    /** Private data beyond the keys' own (the ML-DSA seeds); nothing by default. */
    virtual void ExpandModernSigPrivate(uint32_t pos, const SigningProvider& provider, FlatSigningProvider& out) const {}
    virtual bool SubScriptsToText(const SigningProvider* provider, std::string& out, DescriptorTextForm form,
                                  const DescriptorCache* cache) const;
    /** The text without checksum. */
    virtual bool ToTextAs(const SigningProvider* provider, std::string& out, DescriptorTextForm form,
                          const DescriptorCache* cache) const;
    virtual bool ExpandWorker(uint32_t pos, const SigningProvider& provider, const DescriptorCache* read_cache,
                              std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                              DescriptorCache* write_cache) const;
    /** Bytes of the spending data, when known. */
    virtual std::optional<int64_t> MaxSpendSize(bool use_max_sig) const { return std::nullopt; }
    virtual std::unique_ptr<DescriptorImpl> Clone() const = 0;

    const std::string& Name() const { return m_name; }
    const PubkeyProviders& PubkeyArgs() const { return m_pubkey_args; }
    const std::vector<std::unique_ptr<DescriptorImpl>>& SubDescriptors() const { return m_subdescriptor_args; }

protected:
    /** The text of one key expression in form; false when the private or normalized text is not available. */
    static bool KeyText(const PubkeyProvider& key, const SigningProvider* provider, std::string& out,
                        DescriptorTextForm form, const DescriptorCache* cache);
    PubkeyProviders ClonePubkeyArgs() const;

    //! The key expressions directly in this function, in text order.
    const PubkeyProviders m_pubkey_args;
    //! The function name as written.
    const std::string m_name;
    //! The nested descriptors: one for sh() and wsh(), one per leaf for tr().
    const std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;
};

using DescriptorPtr = std::unique_ptr<DescriptorImpl>;

// The factories of the descriptor classes. Callers (the parser, inference, tests) decide which class may appear
// where; the classes do not check their context.
DescriptorPtr MakeAddressDescriptor(const CTxDestination& destination);
DescriptorPtr MakeRawDescriptor(CScript script);
DescriptorPtr MakePKDescriptor(std::unique_ptr<PubkeyProvider> key, bool xonly = false);
DescriptorPtr MakePKHDescriptor(std::unique_ptr<PubkeyProvider> key);
DescriptorPtr MakeWPKHDescriptor(std::unique_ptr<PubkeyProvider> key);
DescriptorPtr MakeComboDescriptor(std::unique_ptr<PubkeyProvider> key);
DescriptorPtr MakeMultisigDescriptor(int threshold, PubkeyProviders keys, bool sorted = false);
DescriptorPtr MakeMultiADescriptor(int threshold, PubkeyProviders keys, bool sorted = false);
DescriptorPtr MakeSHDescriptor(DescriptorPtr sub);
DescriptorPtr MakeWSHDescriptor(DescriptorPtr sub);
/** depths: one per leaf, as many as leaves (asserted). */
DescriptorPtr MakeTRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<DescriptorPtr> leaves,
                               std::vector<int> depths);
DescriptorPtr MakeRawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key);
/** mldsa() (type MLDSA44) or mldsa87() (MLDSA87); name is the function name. */
DescriptorPtr MakeMldsaDescriptor(std::unique_ptr<PubkeyProvider> key, OutputType type, std::string name);
/** mldsapolicy() or mldsapolicy87(): threshold of 1 to 12 keys. */
DescriptorPtr MakeMldsaPolicyDescriptor(uint8_t threshold, PubkeyProviders keys, OutputType type, std::string name);

/**
 * Parses one script expression from the front of sp in ctx (TOP, P2SH, P2WSH or P2TR) and leaves sp after it: one
 * descriptor, or one per multipath alternative. key_exp_index numbers the key expressions in text order and is
 * advanced past each one parsed. Empty with error set on failure.
 */
std::vector<DescriptorPtr> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                                       FlatSigningProvider& out, std::string& error);

/**
 * The miniscript step of ParseScript for an expression that is no descriptor function: nothing when the text is no
 * miniscript at all; else the descriptors (one per multipath alternative), or an empty list with error set when the
 * miniscript is refused (outside wsh() and tr(), conditional fragments in tapscript, unsound, bad keys).
 */
std::optional<std::vector<DescriptorPtr>> ParseMiniscriptExpression(uint32_t& key_exp_index, std::span<const char> expr,
                                                                    ParseScriptContext ctx, FlatSigningProvider& out,
                                                                    std::string& error);
/** The miniscript descriptor of a P2WSH (ctx P2WSH) or tapscript (ctx P2TR) script, or null when it decodes to no
 *  sane miniscript. */
DescriptorPtr InferMiniscriptDescriptor(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider);

/** A key expression for a key met in a script of ctx (its origin from provider when known); null for a key that ctx
 *  does not allow (uncompressed outside TOP and P2SH, hybrid, invalid). */
std::unique_ptr<PubkeyProvider> InferPubKey(const CPubKey& key, ParseScriptContext ctx, const SigningProvider& provider);
/** A key expression for an x-only key, with its origin when provider knows one for either parity. */
std::unique_ptr<PubkeyProvider> InferXOnlyPubKey(const XOnlyPublicKey& key, const SigningProvider& provider);
/** The descriptor of script in ctx, or null when none applies below the top level. */
DescriptorPtr InferScriptDescriptor(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider);

} // namespace descriptors

#endif // ORRINDEL_SCRIPT_DESCRIPTOR_IMPL_H
