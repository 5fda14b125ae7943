// The ML-DSA descriptors mldsa(), mldsa87(), mldsapolicy() and mldsapolicy87(): at each position an ML-DSA key pair
// is generated from a seed hashed from private key material of a secp256k1 key expression; the output script commits
// to the key's 32-byte program, which is also cached so that watch-only and locked wallets expand known positions.

#include <script/descriptor_impl.h>

#include <consensus/mldsa_seed.h>
#include <consensus/modern_sig_kind.h>
#include <crypto/cleanse.h>
#include <script/modern_sig_script.h>
#include <textformat.h>

#include <array>

namespace descriptors {

namespace {

constexpr uint32_t MLDSA_SCRIPT_VERSION = 1;
constexpr size_t MLDSA_POLICY_KEY_LIMIT = 12;
//! The largest position whose policy cache keys (12 x position + key index) stay below 2^31.
constexpr uint32_t MLDSA_POLICY_MAX_POSITION = 178956969;

/** The ML-DSA type of an output type: 2 (ML-DSA-87) for mldsa87, else 1 (ML-DSA-44). Also the kind tag. */
uint8_t MlDsaTypeOf(OutputType type) { return type == OutputType::MLDSA87 ? 2 : 1; }

/** A cached tag names this type: the tag itself or its long form (44, 87). */
bool MlDsaTagAccepted(uint8_t tag, uint8_t type) { return tag == type || tag == (type == 2 ? 87 : 44); }

/** A 32-byte seed that wipes itself. */
struct MlDsaSeedBytes {
    std::array<uint8_t, 32> bytes{};
    MlDsaSeedBytes() = default;
    MlDsaSeedBytes(const MlDsaSeedBytes&) = delete;
    MlDsaSeedBytes& operator=(const MlDsaSeedBytes&) = delete;
    ~MlDsaSeedBytes() { CleanseMemory(bytes.data(), bytes.size()); }
};

/** The program of the key generated from seed; false when generation fails. The secret key is wiped at once. */
bool MlDsaProgramFromSeed(const ModernSigKind& kind, const MlDsaSeedBytes& seed, uint256& program)
{
    std::vector<uint8_t> pubkey;
    std::vector<uint8_t> seckey;
    const bool generated = kind.KeyFromSeed(seed.bytes, pubkey, seckey);
    if (!seckey.empty()) CleanseMemory(seckey.data(), seckey.size());
    if (!generated) return false;
    return kind.KeyId(pubkey, program);
}

/** The program of material at (variant, index); the material is wiped. */
bool MlDsaKeyProgram(const ModernSigKind& kind, SecureBytes& material, uint8_t variant, uint32_t index,
                     uint256& program)
{
    MlDsaSeedBytes seed;
    const bool derived = DeriveMlDsaSeed(material, variant, index, seed.bytes);
    SecureBytes().swap(material);
    return derived && MlDsaProgramFromSeed(kind, seed, program);
}

/** id is pubkey.GetID(), which the caller has already computed: it hashes the key. */
void AddMlDsaKeyData(FlatSigningProvider& out, const CPubKey& pubkey, const CKeyID& id, const KeyOriginInfo& info)
{
    out.origins.emplace(id, std::make_pair(pubkey, info));
    out.pubkeys.emplace(id, pubkey);
}

/**
 * The private-data step for one key: stores the seed of the program that out already knows for the key (or that
 * the seed generates) in modernsig_key_seeds. False when a step fails.
 */
bool StoreMlDsaKeySeed(const PubkeyProvider& key, const ModernSigKind& kind, uint8_t tag, uint8_t variant,
                       uint32_t pos, uint32_t index, bool policy, const SigningProvider& provider,
                       FlatSigningProvider& out)
{
    CPubKey pubkey;
    KeyOriginInfo info;
    if (!key.DerivePubKey(pos, provider, pubkey, info)) return false;
    SecureBytes material;
    const bool have = policy ? key.ModernSigPolicySeedMaterial(pos, provider, material)
                             : key.ModernSigSeedMaterial(pos, provider, material);
    if (!have) return false;
    const CKeyID id = pubkey.GetID();
    std::optional<uint256> program;
    for (const auto& [known, key_info] : out.modernsig_key_info) {
        if (key_info.key_id == id) {
            program = known;
            break;
        }
    }
    MlDsaSeedBytes seed;
    const bool derived = DeriveMlDsaSeed(material, variant, MlDsaSeedIndex(index, info.path), seed.bytes);
    SecureBytes().swap(material);
    if (!derived) return false;
    if (!program) {
        uint256 generated;
        if (!MlDsaProgramFromSeed(kind, seed, generated)) return false;
        program = generated;
        out.modernsig_key_info.insert_or_assign(generated, ModernSigKeyInfo{tag, id});
    }
    out.modernsig_key_seeds.insert_or_assign(*program, SecureBytes(seed.bytes.begin(), seed.bytes.end()));
    return true;
}

/** What the ML-DSA classes share: the output type, the kind it names, and the expansion of one key. */
class MlDsaDescriptorBase : public DescriptorImpl
{
public:
    MlDsaDescriptorBase(PubkeyProviders keys, OutputType type, std::string name)
        : DescriptorImpl(std::move(keys), std::move(name)), m_output_type{type} {}

    std::optional<OutputType> ProducedOutputType() const override { return m_output_type; }
    std::optional<int64_t> MaxSpendSize(bool use_max_sig) const override { return MaxSpendWeight(use_max_sig); }
    /** The scripts are built by ExpandWorker, which needs more than the derived keys. */
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript>,
                                      FlatSigningProvider&) const override
    {
        return {};
    }

protected:
    /** The ML-DSA type and kind tag: 2 for ML-DSA-87, else 1. */
    uint8_t Type() const { return MlDsaTypeOf(m_output_type); }
    const ModernSigKind* Kind() const { return GetModernSigKind(MLDSA_SCRIPT_VERSION, Type()); }

    /** The program of this type that cache holds under cache_key. */
    bool CachedProgram(const DescriptorCache& cache, uint32_t cache_key, uint256& program) const
    {
        uint8_t cached_tag = 0;
        return cache.GetCachedModernSigProgram(cache_key, program, cached_tag) && MlDsaTagAccepted(cached_tag, Type());
    }

    /**
     * The program of key at pos: from read_cache under cache_key when it holds one of this type, else generated from
     * the key's seed material (recorded in write_cache). Records the key's data in out; a key without material lands
     * in modernsig_unresolved. False when the key or its program cannot be had.
     */
    bool ExpandMlDsaKey(const PubkeyProvider& key, const ModernSigKind& kind, uint8_t variant, uint32_t pos,
                        uint32_t cache_key, bool policy, const SigningProvider& provider,
                        const DescriptorCache* read_cache, FlatSigningProvider& out, DescriptorCache* write_cache,
                        uint256& program) const
    {
        CPubKey pubkey;
        KeyOriginInfo info;
        if (!key.DerivePubKey(pos, provider, pubkey, info, read_cache, write_cache)) return false;
        const uint8_t type = Type();
        const CKeyID id = pubkey.GetID();
        if (!read_cache || !CachedProgram(*read_cache, cache_key, program)) {
            SecureBytes material;
            const bool have = policy ? key.ModernSigPolicySeedMaterial(pos, provider, material)
                                     : key.ModernSigSeedMaterial(pos, provider, material);
            if (!have) {
                AddMlDsaKeyData(out, pubkey, id, info);
                out.modernsig_unresolved.push_back(ModernSigKeyInfo{type, id});
                return false;
            }
            if (!MlDsaKeyProgram(kind, material, variant, MlDsaSeedIndex(cache_key, info.path), program)) return false;
            if (write_cache) write_cache->CacheModernSigProgram(cache_key, program, type);
            out.modernsig_key_info.insert_or_assign(program, ModernSigKeyInfo{type, id});
        }
        out.modernsig_key_info.emplace(program, ModernSigKeyInfo{type, id});
        AddMlDsaKeyData(out, pubkey, id, info);
        return true;
    }

    const OutputType m_output_type;
};

class MldsaDescriptor final : public MlDsaDescriptorBase
{
public:
    MldsaDescriptor(std::unique_ptr<PubkeyProvider> key, OutputType type, std::string name)
        : MlDsaDescriptorBase(SinglePubkeyArg(std::move(key)), type, std::move(name)) {}

    std::optional<int64_t> OutputScriptSize() const override { return 36; }
    std::optional<int64_t> MaxSpendWeight(bool) const override { return Type() == 2 ? 7225 : 3738; }
    std::optional<int64_t> MaxSpendStackItems() const override { return 2; }

    bool ExpandWorker(uint32_t pos, const SigningProvider& provider, const DescriptorCache* read_cache,
                      std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                      DescriptorCache* write_cache) const override
    {
        // Positions come from callers such as RPC ranges; the seed index has room for 31 bits only.
        const ModernSigKind* kind = Kind();
        if (pos >= DESCRIPTOR_POSITION_LIMIT || !kind) return false;
        uint256 program;
        if (!ExpandMlDsaKey(*m_pubkey_args[0], *kind, Type(), pos, pos, false, provider, read_cache, out, write_cache,
                            program)) {
            return false;
        }
        output_scripts = {MakeModernSigOutputScript(program, MLDSA_SCRIPT_VERSION, Type())};
        return true;
    }

    void ExpandModernSigPrivate(uint32_t pos, const SigningProvider& provider, FlatSigningProvider& out) const override
    {
        const ModernSigKind* kind = Kind();
        if (pos >= DESCRIPTOR_POSITION_LIMIT || !kind) return;
        StoreMlDsaKeySeed(*m_pubkey_args[0], *kind, Type(), Type(), pos, pos, false, provider, out);
    }

    bool MayExpandFromCache(uint32_t pos, const DescriptorCache& read_cache) const override
    {
        uint256 program;
        return pos < DESCRIPTOR_POSITION_LIMIT && Kind() && CachedProgram(read_cache, pos, program);
    }

    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<MldsaDescriptor>(m_pubkey_args[0]->Clone(), m_output_type, m_name);
    }
};

class MldsaPolicyDescriptor final : public MlDsaDescriptorBase
{
public:
    MldsaPolicyDescriptor(uint8_t threshold, PubkeyProviders keys, OutputType type, std::string name)
        : MlDsaDescriptorBase(std::move(keys), type, std::move(name)), m_threshold{threshold} {}

    std::optional<int64_t> OutputScriptSize() const override { return 33 * KeyCount() + 5; }
    std::optional<int64_t> MaxSpendWeight(bool) const override { return (Type() == 2 ? 7222 : 3735) * KeyCount(); }
    std::optional<int64_t> MaxSpendStackItems() const override { return KeyCount(); }
    std::string ExtraArgText() const override { return textformat::format("%i", int{m_threshold}); }

    bool ExpandWorker(uint32_t pos, const SigningProvider& provider, const DescriptorCache* read_cache,
                      std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                      DescriptorCache* write_cache) const override
    {
        const ModernSigKind* kind = Kind();
        const size_t n = m_pubkey_args.size();
        if (!PositionInBounds(pos) || m_threshold < 1 || m_threshold > n || !kind) return false;
        std::vector<uint256> programs(n);
        for (size_t j = 0; j < n; ++j) {
            if (!ExpandMlDsaKey(*m_pubkey_args[j], *kind, Variant(), pos, CacheKey(pos, j), true, provider, read_cache,
                                out, write_cache, programs[j])) {
                return false;
            }
        }
        std::optional<CScript> script = MakeModernSigPolicy(m_threshold, programs, MLDSA_SCRIPT_VERSION, Type());
        if (!script) return false;
        output_scripts = {std::move(*script)};
        return true;
    }

    void ExpandModernSigPrivate(uint32_t pos, const SigningProvider& provider, FlatSigningProvider& out) const override
    {
        const ModernSigKind* kind = Kind();
        if (!PositionInBounds(pos) || !kind) return;
        for (size_t j = 0; j < m_pubkey_args.size(); ++j) {
            if (!StoreMlDsaKeySeed(*m_pubkey_args[j], *kind, Type(), Variant(), pos, CacheKey(pos, j), true, provider,
                                   out)) {
                return;
            }
        }
    }

    bool MayExpandFromCache(uint32_t pos, const DescriptorCache& read_cache) const override
    {
        if (!PositionInBounds(pos) || m_threshold < 1 || m_threshold > m_pubkey_args.size() || !Kind()) return false;
        uint256 program;
        for (size_t j = 0; j < m_pubkey_args.size(); ++j) {
            if (!CachedProgram(read_cache, CacheKey(pos, j), program)) return false;
        }
        return true;
    }

    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<MldsaPolicyDescriptor>(m_threshold, ClonePubkeyArgs(), m_output_type, m_name);
    }

private:
    int64_t KeyCount() const { return static_cast<int64_t>(m_pubkey_args.size()); }
    uint8_t Variant() const { return Type() == 2 ? 4 : 3; }
    /** Where key j of position pos keeps its program, and its seed index before the path bit. */
    static uint32_t CacheKey(uint32_t pos, size_t j) { return 12 * pos + static_cast<uint32_t>(j); }
    /** The position and key count keep every cache key 12 x position + j below 2^31. */
    bool PositionInBounds(uint32_t pos) const
    {
        return pos <= MLDSA_POLICY_MAX_POSITION && !m_pubkey_args.empty() &&
               m_pubkey_args.size() <= MLDSA_POLICY_KEY_LIMIT;
    }

    const uint8_t m_threshold;
};

} // namespace

DescriptorPtr MakeMldsaDescriptor(std::unique_ptr<PubkeyProvider> key, OutputType type, std::string name)
{
    return std::make_unique<MldsaDescriptor>(std::move(key), type, std::move(name));
}

DescriptorPtr MakeMldsaPolicyDescriptor(uint8_t threshold, PubkeyProviders keys, OutputType type, std::string name)
{
    return std::make_unique<MldsaPolicyDescriptor>(threshold, std::move(keys), type, std::move(name));
}

} // namespace descriptors
