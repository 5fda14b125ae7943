// The descriptor checksum, the common descriptor implementation (expansion, text, queries) and the classic
// descriptor classes with the scripts they build.

#include <script/descriptor_impl.h>

#include <crypto/cleanse.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <key_io.h>
#include <script/solver.h>
#include <script/taprootbuilder.h>
#include <textformat.h>
#include <util/string.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <string_view>

// --- Checksum ------------------------------------------------------------------------------------------------------

namespace {

/** The 95 printable ASCII characters, ordered so that a character's position groups it for the checksum. */
constexpr std::string_view DESCRIPTOR_INPUT_CHARSET{
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "};
// The 32 symbols of the checksum, five bits each: the index into this string is the symbol's
// value.
constexpr std::string_view DESCRIPTOR_CHECKSUM_CHARSET{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};

/** The position of every byte in the input character set, -1 for bytes outside it: one lookup per character. */
constexpr std::array<int8_t, 256> DESCRIPTOR_CHARSET_POSITIONS = [] {
    std::array<int8_t, 256> positions{};
    // Zero is a real position (that of '0'), so the table must start at -1 for unlisted bytes to
    // be told apart.
    positions.fill(-1);
    for (size_t i = 0; i < DESCRIPTOR_INPUT_CHARSET.size(); ++i) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        // The largest position, 94, fits in int8_t.
        positions[static_cast<unsigned char>(DESCRIPTOR_INPUT_CHARSET[i])] = static_cast<int8_t>(i);
    }
    return positions;
}();

/** For each value of the five bits shifted out, the XOR of the generators they select: one lookup per step instead
 *  of five data-dependent branches, which the processor mispredicts about half the time. */
constexpr std::array<uint64_t, 32> DESCRIPTOR_POLYMOD_FEEDBACK = [] {
    constexpr uint64_t GENERATORS[5]{0xf5dee51989ULL, 0xa9fdca3312ULL, 0x1bab10e32dULL, 0x3706b1677aULL,
                                     0x644d626ffdULL};
    std::array<uint64_t, 32> feedback{};
    for (size_t bits = 0; bits < feedback.size(); ++bits) {
        for (size_t i = 0; i < 5; ++i) {
            // Bit i of the index selects generator i: entry 0 stays 0, and entry 3 is
            // GENERATORS[0] ^ GENERATORS[1].
            if (bits >> i & 1) feedback[bits] ^= GENERATORS[i];
        }
    }
    return feedback;
}();

// Feeds one five-bit symbol into the checksum state. The state is 40 bits wide and stays so: the
// mask keeps the low 35 bits, the shift brings them back to 40, and the generators are 40 bits
// wide too. Because of this c >> 35 is at most 31 and a valid index into the feedback table. val
// must lie in 0..31, or it would spill into the neighbouring symbol.
uint64_t DescriptorPolyMod(uint64_t c, int val)
{
    const uint8_t c0 = static_cast<uint8_t>(c >> 35);
    return ((c & 0x7ffffffffULL) << 5) ^ static_cast<uint64_t>(val) ^ DESCRIPTOR_POLYMOD_FEEDBACK[c0];
}

} // namespace

// Computes the eight-character checksum of a descriptor without its '#' suffix. A character's
// position gives two parts: the low five bits go in at once as a symbol, and the group number (0
// to 2) is collected in base 3, with one extra symbol for three characters. "pkh" has positions
// 71, 66 and 25, so the symbols are 7, 2, 25 and then (2 * 3 + 2) * 3 + 0 = 24. An empty result
// means a character outside the set; empty text still yields eight characters.
std::string ComputeDescriptorChecksum(std::span<const char> text)
{
    uint64_t c = 1;
    int cls = 0;
    int cls_count = 0;
    for (const char ch : text) {
        const int pos = DESCRIPTOR_CHARSET_POSITIONS[static_cast<unsigned char>(ch)];
        if (pos < 0) return {};
        c = DescriptorPolyMod(c, static_cast<int>(pos & 31));
        cls = cls * 3 + static_cast<int>(pos >> 5);
        if (++cls_count == 3) {
            c = DescriptorPolyMod(c, cls);
            cls = 0;
            cls_count = 0;
        }
    }
    // One or two group numbers can be left over when the length is not a multiple of three.
    // Without this step a change of group in the last characters would go unnoticed.
    if (cls_count > 0) c = DescriptorPolyMod(c, cls);
    // Eight zero symbols push the text through the state and make room for the eight checksum
    // symbols, 8 * 5 = 40 bits.
    for (int j = 0; j < 8; ++j) c = DescriptorPolyMod(c, 0);
    c ^= 1;
    std::string ret(8, ' ');
    // The highest symbol comes first: j = 0 reads bits 35 to 39, j = 7 reads bits 0 to 4.
    for (int j = 0; j < 8; ++j) ret[j] = DESCRIPTOR_CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31];
    return ret;
}

// Verifies the optional "#checksum" suffix and, on success, narrows sp to the text before it,
// still pointing into the caller's buffer. On failure it sets error and leaves both sp and
// out_checksum as they were, so a caller can still report the full input.
bool CheckDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error,
                             std::string* out_checksum)
{
    const std::vector<std::span<const char>> parts =
        util::SplitStringView<std::span<const char>>(std::string_view{sp.data(), sp.size()}, "#");
    // '#' belongs to the input character set, so the checksum computation alone would not reject a
    // stray one; the count of parts does.
    if (parts.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    if (parts.size() == 1 && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    if (parts.size() == 2 && parts[1].size() != 8) {
        error = textformat::format("Expected 8 character checksum, not %u characters", parts[1].size());
        return false;
    }
    // Computed even when the input carries no checksum: this is also the character check, and it
    // supplies the value for out_checksum.
    const std::string checksum = ComputeDescriptorChecksum(parts[0]);
    if (checksum.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (parts.size() == 2) {
        const std::string provided{parts[1].begin(), parts[1].end()};
        if (provided != checksum) {
            error = textformat::format("Provided checksum '%s' does not match computed checksum '%s'", provided,
                                       checksum);
            return false;
        }
    }
    if (out_checksum) *out_checksum = checksum;
    sp = parts[0];
    return true;
}

// Accepts text with or without a checksum. The result is empty if the text has invalid characters
// or if the checksum it carries is malformed or wrong.
std::string DescriptorChecksum(const std::string& text)
{
    std::span<const char> sp{text};
    std::string error;
    std::string checksum;
    if (!CheckDescriptorChecksum(sp, false, error, &checksum)) return {};
    return checksum;
}

// Expects text without a checksum and made of the allowed characters. '#' is itself allowed, so an
// existing suffix would be hashed along with the rest and a second one added.
std::string AppendDescriptorChecksum(const std::string& text)
{
    return text + "#" + ComputeDescriptorChecksum(text);
}

// The id is one SHA-256 over the compatible text form, the '#' and checksum included. Any change
// in how that form is written, in a key's COMPAT text for instance, gives the same descriptor a
// different id.
uint256 DescriptorIdOf(const Descriptor& descriptor)
{
    const std::string text = descriptor.ToText(true);
    uint256 id;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(id.data());
    return id;
}

namespace descriptors {

// --- Common implementation -------------------------------------------------------------------------------------------

DescriptorImpl::DescriptorImpl(PubkeyProviders pubkeys, std::string name)
    : m_pubkey_args{std::move(pubkeys)}, m_name{std::move(name)} {}

namespace {
// A braced initializer list would have to copy its elements, which unique_ptr forbids, so the
// vector is filled by a move.
std::vector<std::unique_ptr<DescriptorImpl>> OneSubDescriptor(std::unique_ptr<DescriptorImpl> script)
{
    std::vector<std::unique_ptr<DescriptorImpl>> subs;
    subs.push_back(std::move(script));
    return subs;
}
} // namespace

DescriptorImpl::DescriptorImpl(PubkeyProviders pubkeys, std::unique_ptr<DescriptorImpl> script, std::string name)
    : m_pubkey_args{std::move(pubkeys)}, m_name{std::move(name)}, m_subdescriptor_args{OneSubDescriptor(std::move(script))} {}

DescriptorImpl::DescriptorImpl(PubkeyProviders pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts,
                               std::string name)
    : m_pubkey_args{std::move(pubkeys)}, m_name{std::move(name)}, m_subdescriptor_args{std::move(scripts)} {}

// One ranged key anywhere in the tree is enough, since the scripts then depend on the position
// passed to the expansion.
bool DescriptorImpl::IsRange() const
{
    for (const auto& key : m_pubkey_args) {
        if (key->IsRanged()) return true;
    }
    for (const auto& sub : m_subdescriptor_args) {
        if (sub->IsRange()) return true;
    }
    return false;
}

// Without sub-descriptors the answer is true; addr() and raw() override it with false. The
// recursion carries that false up through whatever wraps them.
bool DescriptorImpl::IsSolvable() const
{
    for (const auto& sub : m_subdescriptor_args) {
        if (!sub->IsSolvable()) return false;
    }
    return true;
}

// Writes one key in the requested form. The public forms need no provider and cannot fail here.
// The private and normalized forms return false on a null provider or when the key cannot produce
// the text. The cache matters for the normalized form alone.
bool DescriptorImpl::KeyText(const PubkeyProvider& key, const SigningProvider* provider, std::string& out,
                             DescriptorTextForm form, const DescriptorCache* cache)
{
    switch (form) {
    case DescriptorTextForm::PUBLIC:
        out = key.ToText(PubkeyTextStyle::PLAIN);
        return true;
    case DescriptorTextForm::COMPAT:
        out = key.ToText(PubkeyTextStyle::COMPAT);
        return true;
    case DescriptorTextForm::PRIVATE:
        return provider && key.ToPrivateText(*provider, out);
    case DescriptorTextForm::NORMALIZED:
        return provider && key.ToNormalizedText(*provider, out, cache);
    }
    // Reached only with a value outside the enumeration; the return serves builds in which assert
    // is disabled.
    assert(false);
    return false;
}

// Joins the sub-descriptors with commas; tr() overrides this to add the braces of its tree. On
// failure out may already hold the first parts, which is why ToTextAs passes a local string.
bool DescriptorImpl::SubScriptsToText(const SigningProvider* provider, std::string& out, DescriptorTextForm form,
                                      const DescriptorCache* cache) const
{
    for (size_t i = 0; i < m_subdescriptor_args.size(); ++i) {
        std::string text;
        if (!m_subdescriptor_args[i]->ToTextAs(provider, text, form, cache)) return false;
        if (i > 0) out += ",";
        out += text;
    }
    return true;
}

// Builds name(extra,keys,subs) without the checksum, and writes out only on success. separator
// records whether something already stands inside the parentheses: multi() starts with its
// threshold and gives "multi(2,A,B)", pkh() has no extra argument and gives "pkh(A)", and sh()
// goes straight to its sub-descriptor without a leading comma.
bool DescriptorImpl::ToTextAs(const SigningProvider* provider, std::string& out, DescriptorTextForm form,
                              const DescriptorCache* cache) const
{
    const std::string extra = ExtraArgText();
    bool separator = !extra.empty();
    std::string text = m_name + "(" + extra;
    for (const auto& key : m_pubkey_args) {
        if (separator) text += ",";
        separator = true;
        std::string key_text;
        if (!KeyText(*key, provider, key_text, form, cache)) return false;
        text += key_text;
    }
    std::string sub;
    if (!SubScriptsToText(provider, sub, form, cache)) return false;
    // tr() without leaves yields an empty sub text and must not end in a comma: "tr(K)", but
    // "tr(K,A)" with one leaf.
    if (separator && !sub.empty()) text += ",";
    out = std::move(text) + sub + ")";
    return true;
}

std::string DescriptorImpl::ToText(bool compat) const
{
    std::string text;
    // The result is not checked because the two public forms do not fail in KeyText, so a null
    // provider is enough here.
    ToTextAs(nullptr, text, compat ? DescriptorTextForm::COMPAT : DescriptorTextForm::PUBLIC, nullptr);
    return AppendDescriptorChecksum(text);
}

// One key that cannot give its private text fails the whole call and leaves out unchanged; there
// is no mixed output of private and public keys from this level.
bool DescriptorImpl::ToPrivateText(const SigningProvider& provider, std::string& out) const
{
    std::string text;
    if (!ToTextAs(&provider, text, DescriptorTextForm::PRIVATE, nullptr)) return false;
    out = AppendDescriptorChecksum(text);
    return true;
}

bool DescriptorImpl::ToNormalizedText(const SigningProvider& provider, std::string& out,
                                      const DescriptorCache* cache) const
{
    std::string text;
    if (!ToTextAs(&provider, text, DescriptorTextForm::NORMALIZED, cache)) return false;
    out = AppendDescriptorChecksum(text);
    return true;
}

// The common path of both expansions: derive the keys, expand the sub-descriptors, then let
// BuildScripts of the concrete class combine them. A false result leaves output_scripts and out
// untouched, though write_cache may already have gained entries. True means that the derivation
// worked; the list can still be empty, as when tr() gets an internal key that is not on the curve.
bool DescriptorImpl::ExpandWorker(uint32_t pos, const SigningProvider& provider, const DescriptorCache* read_cache,
                                  std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                                  DescriptorCache* write_cache) const
{
    std::vector<std::pair<CPubKey, KeyOriginInfo>> entries;
    entries.reserve(m_pubkey_args.size());
    for (const auto& key : m_pubkey_args) {
        entries.emplace_back();
        if (!key->DerivePubKey(pos, provider, entries.back().first, entries.back().second, read_cache, write_cache)) {
            return false;
        }
    }
    // Sub-descriptors write into a separate provider, so that a later one that fails leaves
    // nothing of the earlier ones in out.
    FlatSigningProvider sub_provider;
    std::vector<CScript> sub_scripts;
    sub_scripts.reserve(m_subdescriptor_args.size());
    for (const auto& sub : m_subdescriptor_args) {
        std::vector<CScript> scripts;
        if (!sub->ExpandWorker(pos, provider, read_cache, scripts, sub_provider, write_cache)) return false;
        // A nested descriptor must yield exactly one script, because wrappers and leaves pair
        // scripts with sub-descriptors by index. combo(), with two or four scripts, therefore
        // cannot be nested, nor can one that returns an empty list.
        assert(scripts.size() == 1);
        sub_scripts.push_back(std::move(scripts[0]));
    }
    out.MergeFrom(std::move(sub_provider));

    std::vector<CPubKey> pubkeys;
    pubkeys.reserve(entries.size());
    for (auto& [pubkey, origin] : entries) {
        pubkeys.push_back(pubkey);
        // The public keys keep the order of the key arguments, on which BuildScripts relies. The
        // origin can be moved since it is not used again, while the key is still needed. An origin
        // already stored under the same id stays.
        out.origins.emplace(pubkey.GetID(), std::make_pair(pubkey, std::move(origin)));
    }
    output_scripts = BuildScripts(pubkeys, sub_scripts, out);
    return true;
}

// Derives from the provider without reading a cache; what the keys choose to record goes to
// write_cache, ready for ExpandScriptsFromCache.
bool DescriptorImpl::ExpandScripts(uint32_t pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                                   FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    return ExpandWorker(pos, provider, nullptr, output_scripts, out, write_cache);
}

// Runs with an empty provider, so a key that needs data found neither in itself nor in the cache
// makes the call fail.
bool DescriptorImpl::ExpandScriptsFromCache(uint32_t pos, const DescriptorCache& read_cache,
                                            std::vector<CScript>& output_scripts, FlatSigningProvider& out) const
{
    return ExpandWorker(pos, g_empty_signing_provider, &read_cache, output_scripts, out, nullptr);
}

// Looks at the structure and not at the keys: with no sub-descriptors all_of is true without
// consulting the cache. True is thus no promise that ExpandScriptsFromCache will succeed.
bool DescriptorImpl::MayExpandFromCache(uint32_t pos, const DescriptorCache& read_cache) const
{
    return std::all_of(m_subdescriptor_args.begin(), m_subdescriptor_args.end(),
                       [&](const auto& sub) { return sub->MayExpandFromCache(pos, read_cache); });
}

// Collects what private keys the provider can give. A key that cannot be derived is skipped and
// not treated as an error, so with one of three multisig keys at hand out receives just that one.
void DescriptorImpl::ExpandPrivateKeys(uint32_t pos, const SigningProvider& provider, FlatSigningProvider& out) const
{
    for (const auto& key : m_pubkey_args) {
        CKey priv;
        if (!key->DerivePrivKey(pos, provider, priv)) continue;
        out.keys.emplace(priv.ComputePubKey().GetID(), priv);
        // The map holds its own copy by now; this clears the local one.
        priv.ClearKey();
    }
    for (const auto& sub : m_subdescriptor_args) sub->ExpandPrivateKeys(pos, provider, out);
    ExpandModernSigPrivate(pos, provider, out);
}

void DescriptorImpl::ExpandPathKeys(const SigningProvider& provider, FlatSigningProvider& out) const
{
    for (const auto& key : m_pubkey_args) key->ExpandPathKeys(provider, out);
    for (const auto& sub : m_subdescriptor_args) sub->ExpandPathKeys(provider, out);
}

// Gathers the root keys of the whole tree. As the targets are sets, a key used in several leaves
// is reported once.
void DescriptorImpl::CollectRootKeys(std::set<CPubKey>& pubkeys, std::set<ExtPubKey>& ext_pubs) const
{
    for (const auto& key : m_pubkey_args) {
        if (const auto root = key->RootPubKey()) pubkeys.insert(*root);
        if (const auto root = key->RootExtendedPubKey()) ext_pubs.insert(*root);
    }
    for (const auto& sub : m_subdescriptor_args) sub->CollectRootKeys(pubkeys, ext_pubs);
}

// Exists for the same reason as OneSubDescriptor: the move-only pointer cannot go through an
// initializer list.
PubkeyProviders SinglePubkeyArg(std::unique_ptr<PubkeyProvider> key)
{
    PubkeyProviders keys;
    keys.push_back(std::move(key));
    return keys;
}

// Deep copies in the same order, which matters because the position of a key is part of a multisig
// script.
PubkeyProviders DescriptorImpl::ClonePubkeyArgs() const
{
    PubkeyProviders keys;
    keys.reserve(m_pubkey_args.size());
    for (const auto& key : m_pubkey_args) keys.push_back(key->Clone());
    return keys;
}

// --- Classic classes -------------------------------------------------------------------------------------------------

namespace {

/** Adds the key under its id unless one is there. */
void AddDescriptorPubKey(FlatSigningProvider& out, const CPubKey& key)
{
    out.pubkeys.emplace(key.GetID(), key);
}

// Stores the script under its hash so that it can be found again from an output that commits to
// it; an entry already present stays.
void AddDescriptorScript(FlatSigningProvider& out, const CScript& script)
{
    out.scripts.emplace(ScriptId(script), script);
}

/** Bytes of the push of a small number in a script. */
int64_t ScriptNumberPushSize(int64_t value)
{
    // Measured on a real push, so the result follows PushInteger. In script the numbers 1 to 16
    // have one-byte opcodes, while 20 takes a length byte and a value byte.
    CScript script;
    script.PushInteger(value);
    return static_cast<int64_t>(script.size());
}

/** Bytes of the length prefix of a serialized byte string of len bytes. */
int64_t CompactSizePrefixLength(int64_t len)
{
    // The first byte holds lengths up to 252 itself; 253, 254 and 255 announce a 2-, 4- or 8-byte
    // length. A length of 253 therefore takes 1 + 2 = 3 bytes.
    if (len <= 252) return 1;
    if (len <= 0xffff) return 3;
    if (len <= 0xffffffffLL) return 5;
    return 9;
}

// Drops the parity byte of a compressed key and pushes the remaining 32-byte X coordinate. The key
// must hold at least 33 bytes, as the span is not checked.
CScript XOnlyPush(const CPubKey& key)
{
    return BuildScriptFrom(std::span<const unsigned char>{key.begin() + 1, 32});
}

// addr(): a fixed destination without keys. It can be watched but not solved, since an address
// reveals neither the script nor the keys behind it; hence also no private text.
class AddressDescriptor final : public DescriptorImpl
{
public:
    explicit AddressDescriptor(CTxDestination destination)
        : DescriptorImpl({}, "addr"), m_destination{std::move(destination)} {}
    bool IsSolvable() const override { return false; }
    bool ToPrivateText(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> ProducedOutputType() const override { return OutputTypeOfDestination(m_destination); }
    std::optional<int64_t> OutputScriptSize() const override
    {
        return static_cast<int64_t>(ScriptForDestination(m_destination).size());
    }
    std::string ExtraArgText() const override { return EncodeAddress(m_destination); }
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript>,
                                      FlatSigningProvider&) const override
    {
        return {ScriptForDestination(m_destination)};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<AddressDescriptor>(m_destination);
    }

private:
    const CTxDestination m_destination;
};

// raw(): a fixed script given in hex, watched but not solvable. Its output type is known only if
// the script matches a destination form.
class RawDescriptor final : public DescriptorImpl
{
public:
    explicit RawDescriptor(CScript script) : DescriptorImpl({}, "raw"), m_script{std::move(script)} {}
    bool IsSolvable() const override { return false; }
    bool ToPrivateText(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> ProducedOutputType() const override
    {
        CTxDestination dest;
        if (!DestinationFromScript(m_script, dest)) return std::nullopt;
        return OutputTypeOfDestination(dest);
    }
    std::optional<int64_t> OutputScriptSize() const override { return static_cast<int64_t>(m_script.size()); }
    std::string ExtraArgText() const override
    {
        return EncodeHex(std::span<const uint8_t>{m_script.data(), m_script.size()});
    }
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript>,
                                      FlatSigningProvider&) const override
    {
        return {m_script};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override { return std::make_unique<RawDescriptor>(m_script); }

private:
    const CScript m_script;
};

// pk(): the key stands in the script itself. With xonly set it takes the tapscript form, a 32-byte
// key and a 64-byte Schnorr signature; otherwise the full key and a DER signature.
class PKDescriptor final : public DescriptorImpl
{
public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> key, bool xonly)
        : DescriptorImpl(SinglePubkeyArg(std::move(key)), "pk"), m_xonly{xonly} {}
    std::optional<int64_t> OutputScriptSize() const override
    {
        // X-only: push byte, 32 key bytes and OP_CHECKSIG make 34. Otherwise the key plus the same
        // two bytes: 35 for a 33-byte key, 67 for a 65-byte one.
        return m_xonly ? 34 : static_cast<int64_t>(m_pubkey_args[0]->KeySize()) + 2;
    }
    // A DER signature with its hash type byte takes 71 bytes when R is low and 72 at most, plus
    // one push byte: 72 or 73. The Schnorr form is a length byte, 64 signature bytes and a hash
    // type byte: 66.
    std::optional<int64_t> MaxSpendSize(bool use_max_sig) const override { return m_xonly ? 66 : 72 + use_max_sig; }
    std::optional<int64_t> MaxSpendWeight(bool use_max_sig) const override
    {
        return m_xonly ? 264 : 4 * (72 + int64_t{use_max_sig});
    }
    std::optional<int64_t> MaxSpendStackItems() const override { return 1; }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider& out) const override
    {
        AddDescriptorPubKey(out, keys[0]);
        if (m_xonly) return {BuildScriptFrom(XOnlyPush(keys[0]), OP_CHECKSIG)};
        return {ScriptForRawPubKey(keys[0])};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<PKDescriptor>(m_pubkey_args[0]->Clone(), m_xonly);
    }

private:
    const bool m_xonly;
};

class PKHDescriptor final : public DescriptorImpl
{
public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> key) : DescriptorImpl(SinglePubkeyArg(std::move(key)), "pkh") {}
    std::optional<OutputType> ProducedOutputType() const override { return OutputType::LEGACY; }
    // OP_DUP, OP_HASH160, a push of 20 bytes (21), OP_EQUALVERIFY and OP_CHECKSIG: 25 bytes.
    std::optional<int64_t> OutputScriptSize() const override { return 25; }
    std::optional<int64_t> MaxSpendSize(bool use_max_sig) const override
    {
        // The pushed signature takes 72 or 73 bytes, and the key adds its size and a push byte:
        // 106 or 107 for a compressed key. All of it lies in scriptSig, where a byte weighs four
        // units, hence the factor in MaxSpendWeight.
        return static_cast<int64_t>(m_pubkey_args[0]->KeySize()) + 73 + use_max_sig;
    }
    std::optional<int64_t> MaxSpendWeight(bool use_max_sig) const override { return 4 * *MaxSpendSize(use_max_sig); }
    std::optional<int64_t> MaxSpendStackItems() const override { return 2; }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider& out) const override
    {
        AddDescriptorPubKey(out, keys[0]);
        return {ScriptForDestination(PKHashFromKeyId(keys[0].GetID()))};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<PKHDescriptor>(m_pubkey_args[0]->Clone());
    }
};

// wpkh(): the signature and key move to the witness. A witness byte weighs one unit, so size and
// weight are the same number.
class WPKHDescriptor final : public DescriptorImpl
{
public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> key)
        : DescriptorImpl(SinglePubkeyArg(std::move(key)), "wpkh") {}
    std::optional<OutputType> ProducedOutputType() const override { return OutputType::BECH32; }
    std::optional<int64_t> OutputScriptSize() const override { return 22; }
    // 72 for the signature with its length byte, 1 + 33 for the key: 106, or 107 with the largest
    // signature. The key size is fixed because version 0 witness programs take compressed keys;
    // the count of stack items is not included.
    std::optional<int64_t> MaxSpendSize(bool use_max_sig) const override { return 106 + use_max_sig; }
    std::optional<int64_t> MaxSpendWeight(bool use_max_sig) const override { return 106 + use_max_sig; }
    std::optional<int64_t> MaxSpendStackItems() const override { return 2; }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider& out) const override
    {
        AddDescriptorPubKey(out, keys[0]);
        return {ScriptForDestination(WitnessV0KeyHash{uint160{keys[0].GetID()}})};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<WPKHDescriptor>(m_pubkey_args[0]->Clone());
    }
};

// combo(): the one class here that yields several scripts for one key, which is why IsSingleType
// is false and no single output type is given.
class ComboDescriptor final : public DescriptorImpl
{
public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> key)
        : DescriptorImpl(SinglePubkeyArg(std::move(key)), "combo") {}
    bool IsSingleType() const override { return false; }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider& out) const override
    {
        const CKeyID id = keys[0].GetID();
        AddDescriptorPubKey(out, keys[0]);
        // The order is fixed: P2PK, P2PKH, then for compressed keys P2WPKH and P2SH-P2WPKH. An
        // uncompressed key stops after two, as witness outputs require compressed keys.
        std::vector<CScript> scripts{ScriptForRawPubKey(keys[0]), ScriptForDestination(PKHashFromKeyId(id))};
        if (keys[0].IsCompressed()) {
            const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash{uint160{id}});
            // The P2WPKH script is the redeem script of the P2SH output below, so the provider has
            // to know it for that output to be spent.
            AddDescriptorScript(out, p2wpkh);
            scripts.push_back(p2wpkh);
            scripts.push_back(ScriptForDestination(ScriptHashOfScript(p2wpkh)));
        }
        return scripts;
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<ComboDescriptor>(m_pubkey_args[0]->Clone());
    }
};

// multi() and sortedmulti(): OP_CHECKMULTISIG scripts. Sorting is left to the building of the
// script, so the text form keeps the keys in the order given.
class MultisigDescriptor final : public DescriptorImpl
{
public:
    MultisigDescriptor(int threshold, PubkeyProviders keys, bool sorted)
        : DescriptorImpl(std::move(keys), sorted ? "sortedmulti" : "multi"), m_threshold{threshold},
          m_sorted{sorted} {}
    std::optional<int64_t> OutputScriptSize() const override
    {
        // 2-of-3 with compressed keys: 3 * 34 for the pushed keys, one byte each for the numbers 3
        // and 2, and one for the opcode, 105 in all.
        int64_t size = 0;
        for (const auto& key : m_pubkey_args) size += static_cast<int64_t>(key->KeySize()) + 1;
        return size + ScriptNumberPushSize(static_cast<int64_t>(m_pubkey_args.size())) +
               ScriptNumberPushSize(m_threshold) + 1;
    }
    std::optional<int64_t> MaxSpendSize(bool use_max_sig) const override
    {
        // The leading byte is the dummy element that OP_CHECKMULTISIG pops in addition to the
        // signatures: 2-of-3 needs 1 + 2 * 72 = 145 bytes, or 147 with the largest signatures. The
        // same dummy is the extra item in MaxSpendStackItems.
        return 1 + int64_t{m_threshold} * (72 + use_max_sig);
    }
    std::optional<int64_t> MaxSpendWeight(bool use_max_sig) const override { return 4 * *MaxSpendSize(use_max_sig); }
    std::optional<int64_t> MaxSpendStackItems() const override { return int64_t{m_threshold} + 1; }
    std::string ExtraArgText() const override { return textformat::format("%i", m_threshold); }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider&) const override
    {
        // The provider is not used here: the keys of a multisig reach it through the origins that
        // ExpandWorker records, not through pubkeys.
        return {ScriptForMultisig(m_threshold, std::vector<CPubKey>(keys.begin(), keys.end()), m_sorted)};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<MultisigDescriptor>(m_threshold, ClonePubkeyArgs(), m_sorted);
    }

private:
    const int m_threshold;
    const bool m_sorted;
};

// multi_a() and sortedmulti_a(): the tapscript multisig, which counts valid signatures one key at
// a time because tapscript has no OP_CHECKMULTISIG.
class MultiADescriptor final : public DescriptorImpl
{
public:
    MultiADescriptor(int threshold, PubkeyProviders keys, bool sorted)
        : DescriptorImpl(std::move(keys), sorted ? "sortedmulti_a" : "multi_a"), m_threshold{threshold},
          m_sorted{sorted} {}
    std::optional<int64_t> OutputScriptSize() const override
    {
        // A key costs a push byte, 32 bytes and one opcode, 34 together. 2-of-3 gives 102 + 1 for
        // the threshold + 1 for OP_NUMEQUAL = 104.
        return 34 * static_cast<int64_t>(m_pubkey_args.size()) + ScriptNumberPushSize(m_threshold) + 1;
    }
    std::optional<int64_t> MaxSpendSize(bool) const override
    {
        // Every key needs a stack item: an empty one is just its length byte, a signature adds up
        // to 65 bytes. 2-of-3 takes 3 + 2 * 65 = 133.
        return static_cast<int64_t>(m_pubkey_args.size()) + 65 * int64_t{m_threshold};
    }
    std::optional<int64_t> MaxSpendStackItems() const override { return static_cast<int64_t>(m_pubkey_args.size()); }
    std::string ExtraArgText() const override { return textformat::format("%i", m_threshold); }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider&) const override
    {
        std::vector<XOnlyPublicKey> xkeys;
        xkeys.reserve(keys.size());
        for (const CPubKey& key : keys) xkeys.emplace_back(key);
        // Sorted after the conversion to x-only. Sorting the full keys would compare the parity
        // byte first and put 02ff.. before 0301.., whereas the X coordinates order the other way.
        if (m_sorted) std::sort(xkeys.begin(), xkeys.end());
        CScript script;
        for (size_t i = 0; i < xkeys.size(); ++i) {
            script.PushData(std::span<const unsigned char>{xkeys[i].begin(), XOnlyPublicKey::SIZE});
            // The first OP_CHECKSIG leaves 0 or 1 as the running count, and each OP_CHECKSIGADD
            // adds its own result to it.
            script.AppendOpcode(i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
        }
        script.PushInteger(m_threshold);
        // The count must equal the threshold, so a spender with more keys than needed supplies
        // empty items for the rest.
        script.AppendOpcode(OP_NUMEQUAL);
        return {script};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<MultiADescriptor>(m_threshold, ClonePubkeyArgs(), m_sorted);
    }

private:
    const int m_threshold;
    const bool m_sorted;
};

/** sh() and wsh(): one sub-descriptor whose script becomes a redeem or witness script. */
class ScriptWrapperDescriptor : public DescriptorImpl
{
public:
    ScriptWrapperDescriptor(std::unique_ptr<DescriptorImpl> sub, std::string name)
        : DescriptorImpl({}, std::move(sub), std::move(name)) {}
    std::optional<int64_t> MaxSpendStackItems() const override
    {
        const std::optional<int64_t> items = m_subdescriptor_args[0]->MaxSpendStackItems();
        if (!items) return std::nullopt;
        // The redeem or witness script itself is the additional, last item.
        return *items + 1;
    }
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript> scripts,
                                      FlatSigningProvider& out) const override
    {
        // The output holds just a hash of the sub-script, so the script has to be recorded for a
        // spender. scripts[0] exists because the single sub-descriptor must have produced exactly
        // one script in ExpandWorker.
        AddDescriptorScript(out, scripts[0]);
        return {ScriptForDestination(Wrap(scripts[0]))};
    }

protected:
    /** The destination that pays to the sub-script. */
    virtual CTxDestination Wrap(const CScript& script) const = 0;
    /** The sub-descriptor's satisfaction size and script length, when it knows both. */
    std::optional<std::pair<int64_t, int64_t>> SubSpendParts(bool use_max_sig) const
    {
        const DescriptorImpl& sub = *m_subdescriptor_args[0];
        const std::optional<int64_t> sat = sub.MaxSpendSize(use_max_sig);
        const std::optional<int64_t> len = sub.OutputScriptSize();
        if (!sat || !len) return std::nullopt;
        return std::make_pair(*sat, *len);
    }
};

class SHDescriptor final : public ScriptWrapperDescriptor
{
public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> sub) : ScriptWrapperDescriptor(std::move(sub), "sh") {}
    std::optional<OutputType> ProducedOutputType() const override
    {
        assert(m_subdescriptor_args.size() == 1);
        // sh() around a version 0 witness program counts as P2SH-SegWit, around anything else as
        // legacy.
        return IsWitnessSub() ? OutputType::P2SH_SEGWIT : OutputType::LEGACY;
    }
    // OP_HASH160, a push of 20 bytes (21) and OP_EQUAL: 23 bytes.
    std::optional<int64_t> OutputScriptSize() const override { return 23; }
    // For sh(wpkh()) the sub-script has 22 bytes and its satisfaction 106, which gives 4 * 23 +
    // 106 = 198. For sh(pkh()) with a compressed key everything is in scriptSig: 4 * (106 + 25 +
    // 1) = 528.
    std::optional<int64_t> MaxSpendWeight(bool use_max_sig) const override
    {
        const auto parts = SubSpendParts(use_max_sig);
        if (!parts) return std::nullopt;
        const auto [sat, len] = *parts;
        // A witness sub-script's satisfaction is witness data (weight 1), only the pushed script is in scriptSig.
        if (IsWitnessSub()) return 4 * (len + 1) + sat;
        return 4 * (sat + len + 1);
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<SHDescriptor>(m_subdescriptor_args[0]->Clone());
    }

private:
    CTxDestination Wrap(const CScript& script) const override { return ScriptHashOfScript(script); }
    // True for wpkh() and wsh(). A sub-descriptor without a known output type compares unequal and
    // is treated as legacy.
    bool IsWitnessSub() const { return m_subdescriptor_args[0]->ProducedOutputType() == OutputType::BECH32; }
};

class WSHDescriptor final : public ScriptWrapperDescriptor
{
public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> sub) : ScriptWrapperDescriptor(std::move(sub), "wsh") {}
    std::optional<OutputType> ProducedOutputType() const override { return OutputType::BECH32; }
    std::optional<int64_t> OutputScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSpendSize(bool use_max_sig) const override
    {
        const auto parts = SubSpendParts(use_max_sig);
        if (!parts) return std::nullopt;
        // The witness script is a stack item with its own length prefix: a 2-of-3 multi() has 145
        // + 105 + 1 = 251 bytes, while a script of 253 bytes or more needs a longer prefix. All of
        // it is witness data, so MaxSpendWeight returns the same number.
        return parts->first + parts->second + CompactSizePrefixLength(parts->second);
    }
    std::optional<int64_t> MaxSpendWeight(bool use_max_sig) const override { return MaxSpendSize(use_max_sig); }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<WSHDescriptor>(m_subdescriptor_args[0]->Clone());
    }

private:
    CTxDestination Wrap(const CScript& script) const override { return WitnessV0ScriptHashOfScript(script); }
};

// tr(): an internal key and an optional tree of script leaves. The tree is kept flat, with leaf i
// at depth m_depths[i] in left-to-right order; the two lists must stay parallel, and together they
// determine the tree's shape.
class TRDescriptor final : public DescriptorImpl
{
public:
    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> leaves,
                 std::vector<int> depths)
        : DescriptorImpl(SinglePubkeyArg(std::move(internal_key)), std::move(leaves), "tr"), m_depths{std::move(depths)}
    {
        assert(m_subdescriptor_args.size() == m_depths.size());
    }
    std::optional<OutputType> ProducedOutputType() const override { return OutputType::BECH32M; }
    std::optional<int64_t> OutputScriptSize() const override { return 34; }
    // Covers a key path spend, one Schnorr signature of 65 bytes with its hash type plus a length
    // byte; the leaves do not enter into it.
    std::optional<int64_t> MaxSpendWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSpendStackItems() const override { return 1; }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript> scripts,
                                      FlatSigningProvider& out) const override
    {
        assert(m_depths.size() == scripts.size());
        TaprootBuilder builder;
        for (size_t i = 0; i < scripts.size(); ++i) {
            // Leaves go in from left to right with their depths, from which the builder finds the
            // branches. 0xc0 is the leaf version of tapscript.
            builder.AddLeaf(m_depths[i], std::span<const unsigned char>{scripts[i].data(), scripts[i].size()}, 0xc0,
                            true);
        }
        // Depths that do not form a full binary tree give no script, as does an internal key below
        // that is not on the curve. Callers see an empty list.
        if (!builder.IsComplete()) return {};
        assert(keys.size() == 1);
        const XOnlyPublicKey xpk(keys[0]);
        if (!xpk.ParsesOnCurve()) return {};
        // Must come before OutputKey(): the output key is the internal key tweaked with the root
        // of the tree.
        builder.FinalizeWithInternalKey(xpk);
        const WitnessV1Taproot output{builder.OutputKey()};
        // Signing needs the internal key and the tree, neither of which can be recovered from the
        // output, so the finished builder is stored under the output key.
        out.taproot_builders.insert_or_assign(output, builder);
        AddDescriptorPubKey(out, keys[0]);
        return {ScriptForDestination(output)};
    }
    // Turns the flat depth list back into nested braces. path has one entry per level from the
    // root down to the current node: false while in a first child, true once in the second. Depths
    // 1, 2, 2 give "{A,{B,C}}": A opens one brace, B a second, and after C both close. A single
    // leaf at depth 0 gets no braces.
    bool SubScriptsToText(const SigningProvider* provider, std::string& out, DescriptorTextForm form,
                          const DescriptorCache* cache) const override
    {
        std::vector<bool> path;
        for (size_t i = 0; i < m_depths.size(); ++i) {
            if (i > 0) out += ",";
            while (path.size() <= static_cast<size_t>(m_depths[i])) {
                // The root entry stands for the whole tree and opens no brace; the check for size
                // > 1 when closing is its counterpart.
                if (!path.empty()) out += "{";
                path.push_back(false);
            }
            std::string text;
            if (!m_subdescriptor_args[i]->ToTextAs(provider, text, form, cache)) return false;
            out += text;
            // A finished second child completes its parent, which may itself be a second child, so
            // several braces can close at once.
            while (!path.empty() && path.back()) {
                if (path.size() > 1) out += "}";
                path.pop_back();
            }
            // The first child at this level is done; the next leaf belongs to the second.
            if (!path.empty()) path.back() = true;
        }
        return true;
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        std::vector<std::unique_ptr<DescriptorImpl>> leaves;
        leaves.reserve(m_subdescriptor_args.size());
        for (const auto& leaf : m_subdescriptor_args) leaves.push_back(leaf->Clone());
        return std::make_unique<TRDescriptor>(m_pubkey_args[0]->Clone(), std::move(leaves), m_depths);
    }

private:
    const std::vector<int> m_depths;
};

// rawtr(): the key is the output key itself, used without a tweak. No internal key or tree is
// known, so BuildScripts adds no builder to the provider.
class RawTRDescriptor final : public DescriptorImpl
{
public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key)
        : DescriptorImpl(SinglePubkeyArg(std::move(output_key)), "rawtr") {}
    std::optional<OutputType> ProducedOutputType() const override { return OutputType::BECH32M; }
    std::optional<int64_t> OutputScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSpendWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSpendStackItems() const override { return 1; }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider&) const override
    {
        assert(keys.size() == 1);
        const XOnlyPublicKey xpk(keys[0]);
        // An X coordinate that is not on the curve gives an empty list, as in tr().
        if (!xpk.ParsesOnCurve()) return {};
        return {ScriptForDestination(WitnessV1Taproot{xpk})};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<RawTRDescriptor>(m_pubkey_args[0]->Clone());
    }
};

} // namespace

DescriptorPtr MakeAddressDescriptor(const CTxDestination& destination)
{
    return std::make_unique<AddressDescriptor>(destination);
}
DescriptorPtr MakeRawDescriptor(CScript script) { return std::make_unique<RawDescriptor>(std::move(script)); }
// xonly selects the tapscript form of the script and of the size estimates, so it has to match the
// context the descriptor is used in.
DescriptorPtr MakePKDescriptor(std::unique_ptr<PubkeyProvider> key, bool xonly)
{
    return std::make_unique<PKDescriptor>(std::move(key), xonly);
}
DescriptorPtr MakePKHDescriptor(std::unique_ptr<PubkeyProvider> key)
{
    return std::make_unique<PKHDescriptor>(std::move(key));
}
DescriptorPtr MakeWPKHDescriptor(std::unique_ptr<PubkeyProvider> key)
{
    return std::make_unique<WPKHDescriptor>(std::move(key));
}
DescriptorPtr MakeComboDescriptor(std::unique_ptr<PubkeyProvider> key)
{
    return std::make_unique<ComboDescriptor>(std::move(key));
}
// The threshold is taken as given, so the caller makes sure that it fits the number of keys.
DescriptorPtr MakeMultisigDescriptor(int threshold, PubkeyProviders keys, bool sorted)
{
    return std::make_unique<MultisigDescriptor>(threshold, std::move(keys), sorted);
}
DescriptorPtr MakeMultiADescriptor(int threshold, PubkeyProviders keys, bool sorted)
{
    return std::make_unique<MultiADescriptor>(threshold, std::move(keys), sorted);
}
// Takes ownership of the sub-descriptor, which must not be null, since expansion and text output
// dereference it.
DescriptorPtr MakeSHDescriptor(DescriptorPtr sub) { return std::make_unique<SHDescriptor>(std::move(sub)); }
DescriptorPtr MakeWSHDescriptor(DescriptorPtr sub) { return std::make_unique<WSHDescriptor>(std::move(sub)); }
// depths needs one entry per leaf, which the constructor asserts. Leaves A, B, C with depths 1, 2,
// 2 describe {A,{B,C}}; without leaves both lists are empty.
DescriptorPtr MakeTRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<DescriptorPtr> leaves,
                               std::vector<int> depths)
{
    return std::make_unique<TRDescriptor>(std::move(internal_key), std::move(leaves), std::move(depths));
}
DescriptorPtr MakeRawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key)
{
    return std::make_unique<RawTRDescriptor>(std::move(output_key));
}

} // namespace descriptors
